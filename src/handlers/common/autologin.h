#pragma once
// The two auto-login pages of the tool sign-on: a page that signs the browser
// into Adminer or the webmail with the browser's own cookies for that tool.
//
// The pages carry a password. The route that serves one must answer with
// "Cache-Control: no-store" so that no cache keeps it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::handlers {

// Placeholders of the "adminer" page. PassJSON is the password as a JSON
// string literal (json::encode(password)); the others are plain text.
struct AdminerPage {
  std::string Base;  // Adminer's base URL, without trailing "/"
  std::string User;
  std::string DB;
  std::string DBHost;
  std::string PassJSON;
};

// Placeholders of the "rc" (webmail) page.
struct RcPage {
  std::string RcBase;  // webmail base URL, without trailing "/"
  std::string User;
  std::string PassJSON;
};

// The rendered HTML. Fails only when PassJSON is not one JSON string literal.
Result<std::string> RenderAdminerPage(const AdminerPage& page);
Result<std::string> RenderRcPage(const RcPage& page);

namespace detail {

// A page template: literal text and "{{.Name}}" placeholders. Every value is
// written as a JavaScript string literal, so placeholders are only allowed
// inside the page's <script> element, where that is the value's context.
struct TemplatePiece {
  std::string_view literal;
  std::string_view name;  // empty for a literal piece
};
Result<std::vector<TemplatePiece>> ParseTemplate(std::string_view text,
                                                 const std::vector<std::string_view>& names);

// Parses both page templates; InitTables stops start-up on an error.
Status CheckAutologinTemplates();

}  // namespace detail
}  // namespace zorvik::handlers
