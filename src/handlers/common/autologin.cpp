/*
 * Produces HTML pages whose script logs the browser into a database or webmail tool and then moves
 * on to it. Each page is a constant text with {{.Name}} placeholders, cut once into literal and
 * named pieces and kept for the life of the process. A render walks these pieces and writes each
 * value as a quoted JSON string, which is also a JavaScript string. Placeholders are accepted only
 * inside the script element, because that quoting is right only there. The password arrives as
 * JSON already and takes its own path, so that it is encoded once.
 */
#include "handlers/common/autologin.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <string_view>

#include "json/json.h"

namespace zorvik::handlers {
namespace {

// Shared look of both pages: a centred spinner with one line of text.
#define ZORVIK_AUTOLOGIN_HEAD(TITLE)                                                            \
  "<!DOCTYPE html>\n"                                                                           \
  "<html lang=\"de\">\n"                                                                        \
  "<head>\n"                                                                                    \
  "<meta charset=\"utf-8\">\n"                                                                  \
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"                  \
  "<meta name=\"referrer\" content=\"no-referrer\">\n"                                          \
  "<title>" TITLE "</title>\n"                                                                  \
  "<style>\n"                                                                                   \
  "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"      \
  "font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;background:#f4f6f9;color:#333}\n" \
  ".box{text-align:center}\n"                                                                   \
  ".spinner{width:42px;height:42px;margin:0 auto 16px;border:4px solid #d5dae1;"                \
  "border-top-color:#2f6fde;border-radius:50%;animation:spin .9s linear infinite}\n"            \
  "@keyframes spin{to{transform:rotate(360deg)}}\n"                                             \
  ".error{color:#c62828;font-weight:600}\n"                                                     \
  "</style>\n"                                                                                  \
  "</head>\n"                                                                                   \
  "<body>\n"                                                                                    \
  "<div class=\"box\"><div class=\"spinner\"></div><p>" TITLE "</p></div>\n"

// The error text goes in through textContent: whatever the tool answered,
// it stays text.
#define ZORVIK_AUTOLOGIN_FAIL(PREFIX)                                             \
  "  } catch (err) {\n"                                                           \
  "    const line = document.createElement(\"p\");\n"                             \
  "    line.className = \"error\";\n"                                             \
  "    line.textContent = " PREFIX " + (err && err.message ? err.message : String(err));\n" \
  "    document.body.replaceChildren(line);\n"                                    \
  "  }\n"                                                                         \
  "})();\n"                                                                       \
  "</script>\n"                                                                   \
  "</body>\n"                                                                     \
  "</html>\n"

// The tool's login form carries a CSRF token; without one the post still
// goes out, with an empty token.
#define ZORVIK_AUTOLOGIN_TOKEN(URL, NAME)                                              \
  "    let token = \"\";\n"                                                            \
  "    const login = await fetch(" URL ", {credentials: \"include\"});\n"              \
  "    const doc = new DOMParser().parseFromString(await login.text(), \"text/html\");\n" \
  "    const input = doc.querySelector('input[name=\"" NAME "\"]');\n"                \
  "    if (input) token = input.value;\n"

// The placeholders stand without quotes, since the inserted value brings its own. The script
// fetches the login page first, with cookies, so that token and session belong together, and then
// posts the form. A redirected reply gives the address to open; otherwise the address is built
// from host, user and database, without the password. location.replace takes this page out of the
// browser history.
constexpr std::string_view kAdminerTemplate =
    ZORVIK_AUTOLOGIN_HEAD("Adminer wird geladen…")
    "<script>\n"
    "(async function () {\n"
    "  const base = {{.Base}};\n"
    "  const user = {{.User}};\n"
    "  const db = {{.DB}};\n"
    "  const host = {{.DBHost}};\n"
    "  const pass = {{.PassJSON}};\n"
    "  try {\n"
    ZORVIK_AUTOLOGIN_TOKEN("base + \"/\"", "token")
    "    const form = new URLSearchParams();\n"
    "    form.append(\"auth[driver]\", \"pgsql\");\n"
    "    form.append(\"auth[server]\", host);\n"
    "    form.append(\"auth[username]\", user);\n"
    "    form.append(\"auth[password]\", pass);\n"
    "    form.append(\"auth[db]\", db);\n"
    "    form.append(\"auth[permanent]\", \"1\");\n"
    "    form.append(\"token\", token);\n"
    "    const res = await fetch(base + \"/adminer.php\", {method: \"POST\", body: form,\n"
    "      credentials: \"include\", redirect: \"follow\"});\n"
    "    if (res.redirected) {\n"
    "      location.replace(res.url);\n"
    "      return;\n"
    "    }\n"
    "    location.replace(base + \"/adminer.php?pgsql=\" + encodeURIComponent(host) +\n"
    "      \"&username=\" + encodeURIComponent(user) + \"&db=\" + encodeURIComponent(db));\n"
    ZORVIK_AUTOLOGIN_FAIL("\"Adminer-Login fehlgeschlagen: \"");

// Follows the same steps as the page above, but posts the webmail's field names, and falls back to
// the start page under base when the reply was not redirected.
constexpr std::string_view kRcTemplate =
    ZORVIK_AUTOLOGIN_HEAD("Webmail wird geladen…")
    "<script>\n"
    "(async function () {\n"
    "  const base = {{.RcBase}};\n"
    "  const user = {{.User}};\n"
    "  const pass = {{.PassJSON}};\n"
    "  try {\n"
    ZORVIK_AUTOLOGIN_TOKEN("base + \"/?_task=login\"", "_token")
    "    const form = new URLSearchParams();\n"
    "    form.append(\"_task\", \"login\");\n"
    "    form.append(\"_action\", \"login\");\n"
    "    form.append(\"_timezone\", \"auto\");\n"
    "    form.append(\"_url\", \"\");\n"
    "    form.append(\"_user\", user);\n"
    "    form.append(\"_pass\", pass);\n"
    "    form.append(\"_token\", token);\n"
    "    const res = await fetch(base + \"/?_task=login&_action=login\", {method: \"POST\",\n"
    "      body: form, credentials: \"include\", redirect: \"follow\"});\n"
    "    location.replace(res.redirected ? res.url : base + \"/\");\n"
    ZORVIK_AUTOLOGIN_FAIL("\"Webmail-Login fehlgeschlagen: \"");

#undef ZORVIK_AUTOLOGIN_HEAD
#undef ZORVIK_AUTOLOGIN_FAIL
#undef ZORVIK_AUTOLOGIN_TOKEN

// Each template keeps its own result, so a mistake in one does not stop the other page from
// rendering.
struct Parsed {
  Result<std::vector<detail::TemplatePiece>> adminer;
  Result<std::vector<detail::TemplatePiece>> rc;
};

// The first call parses both templates, and the static's initialisation is thread-safe. A parse
// error is kept as well, so each later render of that page reports it again. The lists name what
// each template may use and must agree with the lookups in the render functions below.
const Parsed& parsed() {
  static const Parsed p{
      detail::ParseTemplate(kAdminerTemplate, {"Base", "User", "DB", "DBHost", "PassJSON"}),
      detail::ParseTemplate(kRcTemplate, {"RcBase", "User", "PassJSON"}),
  };
  return p;
}

// PassJSON is trusted to be JSON, not to be safe inside a script: it is read
// back to the password and written again by the one JSON writer, which
// escapes <, >, &, U+2028 and U+2029. The script thus sees the password
// itself, once encoded.
Result<std::string> passLiteral(std::string_view pass_json) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(pass_json, ec);
  // Valid JSON is not enough: 123 or {"a":1} parses but is refused, because the script needs a
  // string. The error text leaves the input out, as it holds a password.
  if (ec || !v.is_string()) return fail("PassJSON is not a JSON string literal");
  std::string out;
  // For the password a"b the input "a\"b" is read to a"b and written as "a\"b" again, quotes
  // included.
  json::append_quoted(out, std::string_view(v.get_string()));
  return out;
}

// Joins the pieces in order. lookup gives the raw value for a name and is never asked for
// PassJSON, which is handled here.
template <class Lookup>
Result<std::string> render(const Result<std::vector<detail::TemplatePiece>>& pieces,
                           std::string_view pass_json, Lookup lookup) {
  if (!pieces) return fail(pieces.error());
  auto pass = passLiteral(pass_json);
  if (!pass) return fail(pass.error());
  std::string out;
  // Only a starting size to save reallocations; a longer page still grows.
  out.reserve(4096);
  for (const auto& piece : *pieces) {
    // An empty name marks a literal piece. The password is already quoted and goes in as it is;
    // passing it through append_quoted would encode it twice.
    if (piece.name.empty())
      out += piece.literal;
    else if (piece.name == "PassJSON")
      out += *pass;
    else
      json::append_quoted(out, lookup(piece.name));
  }
  return out;
}

}  // namespace

namespace detail {

// Splits text at its placeholders and fails on the first one it cannot accept. For
// "<script>f({{.User}})</script>" it gives the literal "<script>f(", the name User and the literal
// ")</script>". Names must not contain an empty string, since render reads an empty name as a
// literal.
Result<std::vector<TemplatePiece>> ParseTemplate(std::string_view text,
                                                 const std::vector<std::string_view>& names) {
  const size_t script_open = text.find("<script>");
  // npos is passed on unchanged, as adding 8, the length of the tag, would wrap it round to a
  // small valid offset. Without a script element script_close thus ends up as npos too, and any
  // placeholder is refused below.
  const size_t script_body = script_open == std::string_view::npos ? script_open : script_open + 8;
  const size_t script_close =
      script_body == std::string_view::npos ? script_body : text.find("</script>", script_body);

  std::vector<TemplatePiece> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    // No further placeholder: the rest of the text is the last literal.
    if (open == std::string_view::npos) {
      pieces.push_back({text.substr(pos), {}});
      break;
    }
    // Adjacent placeholders, or one at the very start, leave no text between them, so no empty
    // literal is stored.
    if (open > pos) pieces.push_back({text.substr(pos, open - pos), {}});
    // The search starts behind the opening braces, so a "}}" in the style sheet ahead of them is
    // plain text and does no harm.
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      return fail("template: unclosed action at offset " + std::to_string(open));
    const std::string_view action = text.substr(open + 2, close - open - 2);
    // The dot must follow the braces directly: "{{ .User }}" is refused here for its space, and
    // "{{.User }}" below as an unknown name.
    if (!action.starts_with('.'))
      return fail("template: unsupported action \"" + std::string(action) + "\"");
    const std::string_view name = action.substr(1);
    if (std::ranges::find(names, name) == names.end())
      return fail("template: unknown placeholder \"" + std::string(name) + "\"");
    // Only the first script element counts. Both ends of the placeholder are checked, so it can
    // neither begin before the script's content nor run past its closing tag.
    if (script_close == std::string_view::npos || open < script_body || close > script_close)
      return fail("template: placeholder \"" + std::string(name) + "\" outside the script");
    pieces.push_back({{}, name});
    pos = close + 2;
  }
  return pieces;
}

// Forces the parse without rendering, so a broken template can be found before a page is asked
// for. The adminer error is reported first and hides one in the other template.
Status CheckAutologinTemplates() {
  const Parsed& p = parsed();
  if (!p.adminer) return fail(p.adminer.error().wrap("adminer page"));
  if (!p.rc) return fail(p.rc.error().wrap("rc page"));
  return {};
}

}  // namespace detail

Result<std::string> RenderAdminerPage(const AdminerPage& page) {
  return render(parsed().adminer, page.PassJSON, [&](std::string_view name) -> std::string_view {
    if (name == "Base") return page.Base;
    if (name == "User") return page.User;
    if (name == "DB") return page.DB;
    // The last name needs no test, because the parser admits only the listed ones. A placeholder
    // added to the list without a branch here would silently render as DBHost.
    return page.DBHost;
  });
}

Result<std::string> RenderRcPage(const RcPage& page) {
  return render(parsed().rc, page.PassJSON, [&](std::string_view name) -> std::string_view {
    if (name == "RcBase") return page.RcBase;
    // As above, whatever is not RcBase can only be User, and a new placeholder needs its own
    // branch.
    return page.User;
  });
}

}  // namespace zorvik::handlers
