#pragma once
// Decoders of agent answers that may be far larger than the panel should
// hold (a file's text, a directory listing): the answer is read as it
// arrives, only what the caller keeps is held, and the exchange ends as
// soon as that passes the caller's bound.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "base/error.h"

namespace zorvik::agent {

// What is kept passed its bound; told apart by identity through wraps.
inline constexpr ErrorValue kErrAnswerTooLarge{"the answer passes its bound", ErrorKind::kInvalid};

// The text at data.<member> (data matched without letter case, the member
// as written; null or absent: empty) into out, at most max_bytes of it.
PieceDecoder textInData(std::string_view member, size_t max_bytes, std::string& out);

// The items of the list at data (null or absent: none), each handed to
// take as its own JSON text, at most max_items of them.
PieceDecoder listInData(size_t max_items, std::function<Status(std::string_view item)> take);

}  // namespace zorvik::agent
