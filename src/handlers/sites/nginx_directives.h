#pragma once
// The customer's denylist of nginx directives. The text is read the way
// nginx reads it (quotes and escapes, comments only where a word could
// start), so that a quoted directive name, a "#" inside quotes or a
// directive after a comment-looking argument cannot hide from the list.

#include <string>
#include <string_view>

namespace zorvik::handlers {

struct NginxDirectiveCheck {
  bool readable = true;  // false: the text cannot be tokenised (see problem)
  std::string problem;
  std::string forbidden;  // the first forbidden directive name, lower case
  bool passed() const { return readable && forbidden.empty(); }
};

// Every statement's directive name (the first word, quotes removed) against
// the forbidden names, the script modules ("lua_", "mruby_", "js_", "perl"
// and "_by_lua" anywhere), every "*_temp_path", disable_symlinks, and the
// *_param directives that set PHP_VALUE or PHP_ADMIN_VALUE.
NginxDirectiveCheck checkCustomerNginxDirectives(std::string_view text);

}  // namespace zorvik::handlers
