#pragma once
// Letter case beyond ASCII, as names and addresses of a source need it
// (Müller and MÜLLER are one name): each code point mapped on its own;
// bytes that are no UTF-8 stay as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::handlers::imports {

std::string LowerUnicode(std::string_view s);
// Equal after simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// The first n code points of s (all of s when it has fewer).
std::string_view FirstChars(std::string_view s, size_t n);

}  // namespace zorvik::handlers::imports
