#pragma once
// What a test reads out of a gzip body the panel sent.

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::testing {

// The bytes of one whole gzip stream; nullopt for a cut or broken stream,
// or one followed by more bytes.
std::optional<std::string> Inflated(std::string_view gz);
// Inflated, failing the running test unless gz is one whole stream.
std::string Gunzip(std::string_view gz);

}  // namespace zorvik::testing
