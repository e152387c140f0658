#pragma once
// Private to the json library.

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::json {

// Go's decoder error for the first JSON value of body ("EOF", "unexpected
// EOF", "invalid character 'x' looking for beginning of value" ...), or
// nullopt when that value is well formed.
std::optional<std::string> go_syntax_error(std::string_view body);

// Go reads an escaped lone surrogate ("\ud800") as U+FFFD, Boost.JSON
// rejects it; this rewrites such escapes to "\ufffd". body must be valid JSON
// apart from them.
std::string replace_lone_surrogates(std::string_view body);

}  // namespace zorvik::json
