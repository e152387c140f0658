/*
 * Splits a customer's nginx text into statements and looks for directives that the customer may
 * not use. Reader walks the text once and passes the words of each statement to a callback, which
 * compares the first word, and for parameter directives the second, with the lists below. Block
 * openers count as statements too, so directives inside a block are checked like those outside.
 * Text that cannot be read yields a problem instead of a forbidden name.
 */
#include "handlers/sites/nginx_directives.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace zorvik::handlers {

namespace {

// Compared as whole names in lower case: "server" does not catch "server_tokens". The array size
// must match the number of names; surplus places would be empty strings and match an empty quoted
// word.
constexpr std::array<std::string_view, 28> kForbidden = {"proxy_pass",
                                                         "fastcgi_pass",
                                                         "uwsgi_pass",
                                                         "scgi_pass",
                                                         "grpc_pass",
                                                         "memcached_pass",
                                                         "upstream",
                                                         "root",
                                                         "alias",
                                                         "access_log",
                                                         "error_log",
                                                         "rewrite_log",
                                                         "include",
                                                         "load_module",
                                                         "ssl_certificate",
                                                         "ssl_certificate_key",
                                                         "ssl_trusted_certificate",
                                                         "listen",
                                                         "server_name",
                                                         "server",
                                                         "http",
                                                         "events",
                                                         "stream",
                                                         "user",
                                                         "worker_processes",
                                                         "worker_connections",
                                                         "pid",
                                                         "perl"};
// Modules that run code of their own (Lua, mruby, njs, Perl).
constexpr std::array<std::string_view, 4> kForbiddenPrefixes = {"lua_", "mruby_", "js_", "perl"};
// Parameters through which PHP takes ini settings, open_basedir included.
constexpr std::array<std::string_view, 3> kParamDirectives = {"fastcgi_param", "uwsgi_param",
                                                              "scgi_param"};
// Lower case, because the parameter name is lowered before the comparison.
constexpr std::array<std::string_view, 2> kPHPIniParams = {"php_value", "php_admin_value"};

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// lower is words[0] in lower case and words the whole statement, which must not be empty. Whole
// names are tried first, then prefixes, then fragments and endings.
bool forbiddenStatement(const std::string& lower, const std::vector<std::string>& words) {
  if (std::ranges::find(kForbidden, lower) != kForbidden.end()) return true;
  if (std::ranges::any_of(kForbiddenPrefixes,
                          [&](std::string_view p) { return lower.starts_with(p); }))
    return true;
  // content_by_lua_block, set_by_lua and their kin; temp paths write where
  // the worker may; symlinks would lead out of the web space.
  if (lower.find("_by_lua") != std::string::npos || lower.ends_with("_temp_path") ||
      lower == "disable_symlinks")
    return true;
  // Only the parameter's name decides: "fastcgi_param PHP_VALUE x" is forbidden, "fastcgi_param
  // HTTPS on" is not. The size check guards words[1] when the directive stands alone.
  if (std::ranges::find(kParamDirectives, lower) != kParamDirectives.end() && words.size() > 1)
    return std::ranges::find(kPHPIniParams, text::to_lower_ascii(words[1])) != kPHPIniParams.end();
  return false;
}

// Reads statements as nginx's configuration reader does and hands each
// statement's words to on_statement; false (with why) where nginx
// would refuse the text.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  // Good for one pass per Reader, as the position is not reset. Statements before an error have
  // already been handed over when false is returned, so the caller has to discard what it gathered
  // from them.
  template <class F>
  bool read(F&& on_statement, std::string& why) {
    std::vector<std::string> words;
    // Ends the statement at ";" or "{" and refuses one without words, so the callback can rely on
    // a first word.
    auto end_statement = [&](bool block) -> bool {
      if (words.empty()) {
        why = block ? "unexpected \"{\"" : "unexpected \";\"";
        return false;
      }
      // The vector is cleared right after the call; a callback that wants to keep words must copy
      // them.
      on_statement(words);
      words.clear();
      return true;
    };
    // Every branch moves i_ forward or returns, which is what ends the loop. "location /a { root
    // /b; }" gives the statements [location, /a] and [root, /b].
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (space(c)) {
        ++i_;
      } else if (c == ';' || c == '{') {
        ++i_;
        if (!end_statement(c == '{')) return false;
      } else if (c == '}') {
        ++i_;
        // Words are still waiting for their ";" here, as in "root /b }". Without the space the
        // brace would belong to the word "/b}".
        if (!words.empty()) {
          why = "unexpected \"}\"";
          return false;
        }
      } else if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else {
        std::string word;
        if (!readWord(word, why)) return false;
        words.push_back(std::move(word));
      }
    }
    // A last statement without its ";" is still a statement to look at; the
    // server will refuse it on its own.
    if (!words.empty()) on_statement(words);
    return true;
  }

 private:
  // One escaped character after a backslash, as nginx keeps it.
  void escape(std::string& out) {
    // Reads the character after the backslash without a check; callers make sure that there is
    // one.
    const char n = t_[i_ + 1];
    switch (n) {
      case '"':
      case '\'':
      case '\\':
        out += n;
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        // The backslash stays for other characters, so "\d" in a regular expression survives, and
        // "\;" becomes part of the word instead of ending the statement.
        out += '\\';
        out += n;
    }
    i_ += 2;
  }

  // Called on the first character of a word, never on a space, ";", "{", "}" or "#". A leading
  // quote is dropped, so "root" in quotes compares equal to plain root; a quote further inside an
  // unquoted word is an ordinary character.
  bool readWord(std::string& out, std::string& why) {
    const char first = t_[i_];
    if (first == '"' || first == '\'') {
      ++i_;
      while (i_ < t_.size() && t_[i_] != first) {
        if (t_[i_] == '\\') {
          if (i_ + 1 >= t_.size()) break;
          escape(out);
        } else {
          out += t_[i_++];
        }
      }
      if (i_ >= t_.size()) {
        why = "unterminated quoted string";
        return false;
      }
      ++i_;  // the closing quote
      // A ")" may follow directly, as in if ($a = "x"), and then starts a word of its own.
      if (i_ < t_.size() && !space(t_[i_]) && t_[i_] != ';' && t_[i_] != '{' && t_[i_] != ')') {
        why = "unexpected \"" + std::string(1, t_[i_]) + "\" after a quoted string";
        return false;
      }
      return true;
    }
    bool variable = false;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      // variable is true only directly after a "$". In "${name}" the brace therefore joins the
      // word, while in "$name{" it ends the word and opens a block.
      if (c == '{' && variable) {  // "${name}" stays in the word
        out += c;
        ++i_;
        variable = false;
        continue;
      }
      variable = false;
      if (space(c) || c == ';' || c == '{') break;
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) {
          why = "unexpected end of text after \"\\\"";
          return false;
        }
        escape(out);
        continue;
      }
      if (c == '$') variable = true;
      out += c;
      ++i_;
    }
    return true;
  }

  // A view only: the text must outlive the Reader.
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

// The callback fills forbidden while the reader fills problem; the result is settled only after
// the whole text has been read.
NginxDirectiveCheck checkCustomerNginxDirectives(std::string_view text) {
  NginxDirectiveCheck out;
  Reader reader(text);
  const bool ok = reader.read(
      [&](const std::vector<std::string>& words) {
        // The first hit is kept, but reading goes on, since a later error still makes the text
        // unreadable.
        if (!out.forbidden.empty()) return;
        const std::string lower = text::to_lower_ascii(words.front());
        if (forbiddenStatement(lower, words)) out.forbidden = lower;
      },
      out.problem);
  // A name found before the error is dropped: "root /x; ;" first records root, then fails at the
  // second ";" and reports only the problem.
  if (!ok) {
    out.readable = false;
    out.forbidden.clear();
  }
  return out;
}

}  // namespace zorvik::handlers
