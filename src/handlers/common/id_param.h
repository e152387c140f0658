#pragma once
// A path id where 0 is a value like any other: a route that looks the row
// up answers its own 404 for it, rather than the 400 of Context::path_id.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// The text as an unsigned decimal 64-bit number (0 included); nullopt for
// anything else. For routes that answer a bad id in their own words.
std::optional<uint64_t> unsignedID(std::string_view text);

// The parameter as an unsigned decimal 64-bit number (0 included). Anything
// else answers 400 {"data":null,"error":"invalid id","message":"ID must be a
// positive integer"} and gives nullopt.
std::optional<uint64_t> parseIDParam(http::Context& c, std::string_view name = "id");

}  // namespace zorvik::handlers
