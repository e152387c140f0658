#pragma once
// Request-target pieces, decoded the way the router and handlers need them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::http {

// Decodes %XX escapes ("+" stays a plus, as in paths). nullopt when an
// escape is malformed.
std::optional<std::string> percent_decode(std::string_view s);

// Appends the decoded form of s to out; false (out unspecified) on a
// malformed escape.
bool percent_decode_append(std::string_view s, std::string& out);

// Query parameters in order. As in browsers' form encoding "+" is a space;
// a pair with a malformed escape or a ";" is skipped and the rest kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);

}  // namespace zorvik::http
