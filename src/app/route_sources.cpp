/*
 * Finds where each route's handler is defined by scanning the source text, and prints the routes
 * with those places. Read walks the tree and passes each file to add, which records definitions,
 * table entries that tie a type and name to a member, and relay rows. Once filled, the index
 * answers through find, which ListRouteSources asks for every route. The scan is not a C++ parser:
 * regexes work mostly line by line and rely on layout, such as top-level code starting in column
 * zero.
 */
#include "app/route_sources.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "app/route_table.h"

namespace zorvik::app {

namespace {

// A function whose first parameter is the request context, or one that
// returns a handler (a factory bound in place).
const std::regex kTakesContext(R"(^(?:[\w:<>,*&]+\s+)+((?:\w+::)*~?\w+)\s*\(\s*(?:const\s+)?(?:http::)?Context\s*&)");
// As in the pattern above, capture 1 is the name with its qualifiers. Return type and name must
// share a line.
const std::regex kReturnsHandler(R"(^(?:[\w:<>,*&]+\s+)*(?:http::)?HandlerFunc\s+((?:\w+::)*\w+)\s*\()");
// Refusing any semicolon keeps out forward declarations: "class A {" yields A, "class A;" yields
// nothing.
const std::regex kClassHead(R"(^(?:class|struct)\s+(\w+)\b[^;]*$)");
// {"Name", &Class::Member …} or {"Name", Gate::kGated, &Class::Member}.
const std::regex kEntry(R"re(\{\s*"(\w+)"\s*,\s*(?:[\w:]+\s*,\s*)?&(?:\w+::)*(\w+)::(\w+))re");
const std::regex kMacroHead(R"(^#define\s+(\w+)\(\s*(\w+))");
const std::regex kRelayTable(R"(\bRelayTool\s+\w+\[\]\s*=)");
const std::regex kRelayRow(R"re(\{\s*\.name\s*=\s*"(\w+)")re");
const std::regex kKitType(R"re(^\s*\.type\s*=\s*"(\w+)")re");
const std::regex kKitPrefix(R"re(^\s*\.prefix\s*=\s*"(\w+)")re");

// Whether the parameter list that opens at lines[i][col] is followed by a
// body rather than by ";" or "= …" (a declaration).
bool opens_body(const std::vector<std::string_view>& lines, size_t i, size_t col) {
  int depth = 0;
  bool closed = false;
  // Gives up after 40 lines and then reports no body. Only the first line starts at col; later
  // ones start at 0.
  for (size_t n = 0; i < lines.size() && n < 40; ++i, ++n, col = 0) {
    const std::string_view l = lines[i];
    for (size_t k = col; k < l.size(); ++k) {
      const char ch = l[k];
      if (!closed) {
        if (ch == '(') ++depth;
        if (ch == ')' && --depth == 0) closed = true;
        // Text inside the parentheses cannot decide the outcome, so the "=" or "{" of a default
        // argument is not mistaken for the end of a declaration.
        continue;
      }
      if (ch == '{') return true;
      if (ch == ';' || ch == '=') return false;
    }
  }
  return false;
}

// The pieces are views into text, which must outlive them. Text ending in a newline yields a last
// empty line: "a\nb\n" gives three pieces.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t from = 0; from <= text.size();) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// A tab counts as one, because the result is used as an offset into the line and not as a visual
// column.
size_t indent_of(std::string_view l) {
  size_t n = 0;
  while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
  return n;
}

std::string str(const std::csub_match& m) { return m.str(); }

}  // namespace

// One pass over the lines; what it keeps is copied, so text may go away afterwards. Macros are
// known only within their own file and from their definition onwards. Relay rows wait until the
// loop is over, since the kit's type and prefix may stand below them.
void HandlerIndex::add(const std::string& file, std::string_view text) {
  const auto lines = split_lines(text);
  std::string cls;  // the class whose body a line lies in (top-level classes only)
  struct Paste {
    std::string qualifier, prefix;
  };
  std::map<std::string, std::vector<Paste>, std::less<>> macros;
  std::vector<std::pair<std::string, size_t>> relay_rows;
  std::string kit_type, kit_prefix;
  bool in_relay_table = false;
  std::cmatch m;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view raw = lines[i];
    const size_t ind = indent_of(raw);
    const std::string_view l = raw.substr(ind);
    if (l.starts_with("//")) continue;
    const char* b = l.data();
    const char* e = l.data() + l.size();
    if (ind == 0 && std::regex_search(b, e, m, kClassHead)) cls = str(m[1]);
    // Only a closing "};" in column zero ends the class or relay table, so nested types do not end
    // it early.
    if (ind == 0 && l.starts_with("};")) {
      cls.clear();
      in_relay_table = false;
    }
    // A macro that pastes a handler's name: Class::Admin##Name(http::Context&.
    if (l.starts_with("#define") && std::regex_search(b, e, m, kMacroHead)) {
      const std::string name = str(m[1]), param = str(m[2]);
      std::string body(l);
      // Joins the continuation lines, so a paste further down in the macro is found. The index i
      // does not move, so those lines are scanned again as ordinary ones.
      for (size_t k = i; k + 1 < lines.size() && lines[k].ends_with("\\"); ++k)
        body.append("\n").append(lines[k + 1]);
      // Built per macro, around its first parameter. For H(Name) with
      // Svc::Admin##Name(http::Context& in its body, the qualifier is "Svc::" and the prefix
      // "Admin".
      const std::regex paste("((?:\\w+::)*)(\\w*)##" + param +
                             R"(\s*\(\s*(?:const\s+)?(?:http::)?Context\s*&)");
      for (std::sregex_iterator it(body.begin(), body.end(), paste), end; it != end; ++it)
        macros[name].push_back({(*it)[1].str(), (*it)[2].str()});
      continue;
    }
    if (ind == 0 && !macros.empty()) {
      const size_t paren = l.find('(');
      if (paren != std::string_view::npos) {
        // A use such as H(List) is then recorded as Svc::AdminList, at the line of the use and not
        // of the macro.
        auto mac = macros.find(l.substr(0, paren));
        if (mac != macros.end()) {
          std::string_view arg = l.substr(paren + 1);
          arg = arg.substr(0, arg.find_first_of(",) "));
          for (const auto& p : mac->second)
            defs_[p.qualifier + p.prefix + std::string(arg)].push_back({file, i + 1});
          continue;
        }
      }
    }
    if (std::regex_search(b, e, m, kRelayTable)) in_relay_table = true;
    if (in_relay_table && std::regex_search(b, e, m, kRelayRow)) relay_rows.emplace_back(str(m[1]), i + 1);
    if (std::regex_search(b, e, m, kKitType)) kit_type = str(m[1]);
    if (std::regex_search(b, e, m, kKitPrefix)) kit_prefix = str(m[1]);
    // A cheap test that spares most lines the regex. An entry {"List", &Svc::DoList} maps the pair
    // Svc, List to Svc::DoList; the first entry for a pair wins.
    if (l.find('&') != std::string_view::npos && l.find('"') != std::string_view::npos) {
      for (std::cregex_iterator it(b, e, kEntry), end; it != end; ++it)
        entries_.try_emplace({(*it)[2].str(), (*it)[1].str()},
                             (*it)[2].str() + "::" + (*it)[3].str());
    }
    if (l.find("Context") == std::string_view::npos && l.find("HandlerFunc") == std::string_view::npos)
      continue;
    if (!std::regex_search(b, e, m, kTakesContext) && !std::regex_search(b, e, m, kReturnsHandler))
      continue;
    // The match is relative to the trimmed line while opens_body reads untrimmed ones, so the
    // indent is added back: indent 2 and a name ending at 9 give column 11.
    const size_t open = ind + size_t(m[1].second - b);
    if (!opens_body(lines, i, open)) continue;
    std::string name = str(m[1]);
    // A member defined in its class body.
    if (ind > 0 && !cls.empty() && name.find("::") == std::string::npos) name = cls + "::" + name;
    // Every place is kept, so that find can notice a name defined more than once.
    defs_[name].push_back({file, i + 1});
  }
  // As the toolkit binds them: a row "<prefix>X" is AdminX and CustomerX.
  if (kit_type.empty() || kit_prefix.empty()) return;
  for (const auto& [row, line] : relay_rows) {
    if (!row.starts_with(kit_prefix)) continue;
    // With type Dns, prefix "dns_" and row "dns_Add", the rest is "Add", filed as AdminAdd and
    // CustomerAdd, both at the row's line.
    const std::string op = row.substr(kit_prefix.size());
    for (const char* group : {"Admin", "Customer"})
      relay_.try_emplace({kit_type, group + op}, SourcePlace{file, line});
  }
}

Result<HandlerIndex> HandlerIndex::Read(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  HandlerIndex index;
  std::error_code ec;
  const fs::path src = root / "src";
  fs::recursive_directory_iterator it(src, ec), end;
  if (ec) return fail("route sources: " + src.string() + ": " + ec.message());
  size_t files = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("route sources: " + src.string() + ": " + ec.message());
    const fs::path& p = it->path();
    if (!it->is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Stored relative to root with forward slashes, so listings do not depend on where the tree
    // lies.
    index.add(p.lexically_relative(root).generic_string(), text.view());
    ++files;
  }
  // An empty scan is an error; otherwise a wrong root would give an index that finds nothing.
  if (files == 0) return fail("route sources: no source files below " + src.string());
  return index;
}

// Relay rows win. Failing that, an entry replaces the name by its member, and an empty type means
// a free function.
std::optional<SourcePlace> HandlerIndex::find(std::string_view type, std::string_view name) const {
  const std::pair<std::string, std::string> key{type, name};
  if (auto r = relay_.find(key); r != relay_.end()) return r->second;
  std::string q = type.empty() ? key.second : key.first + "::" + key.second;
  if (auto en = entries_.find(key); en != entries_.end()) q = en->second;
  auto d = defs_.find(q);
  // An ambiguous name is answered like an unknown one, not with a guess at the first place.
  if (d == defs_.end() || d->second.size() != 1) return std::nullopt;
  return d->second.front();
}

// The root is a macro, so it is fixed when the program is built.
std::filesystem::path SourceRoot() { return ZORVIK_SOURCE_ROOT; }

namespace {

void list_target(std::string& out, const HandlerIndex& index, std::string_view type,
                 std::string_view name) {
  out.append(Bindings::pair_name(type, name)).append(" ");
  auto at = index.find(type, name);
  if (!at) {
    // A missing handler is written into the line, so one gap does not stop the listing.
    out.append("not found");
    return;
  }
  out.append(at->file).append(":").append(std::to_string(at->line));
}

// Engine routes print their path as it stands; the others get the /api/v1 prefix. A route with an
// alternative handler shows both on one line.
void list_route(std::string& out, const HandlerIndex& index, const Route& r, bool engine) {
  out.append(r.method).append(" ");
  if (!engine) out.append("/api/v1");
  out.append(r.path).append("  ").append(ChainName(r.chain)).append("  ");
  list_target(out, index, r.type, r.name);
  if (!r.alt_name.empty()) {
    out.append("  ");
    list_target(out, index, r.alt_type, r.alt_name);
  }
  out.append("\n");
}

}  // namespace

// Engine routes come first, then the API parts, each in table order.
std::string ListRouteSources(const HandlerIndex& index) {
  std::string out;
  for (const Route& r : EngineRoutes()) list_route(out, index, r, true);
  for (auto part : ApiRouteParts())
    for (const Route& r : part) list_route(out, index, r, false);
  return out;
}

}  // namespace zorvik::app
