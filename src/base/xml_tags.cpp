/*
 * Walks raw XML text once from one "<" to the next and reports each start tag with its nesting
 * depth, building no tree. What follows the "<" picks the branch, and each branch moves i past its
 * construct so that markup inside it is not seen. The depth counter rises at a start tag and falls
 * at an end tag, and the callback can stop the scan.
 */
#include "base/xml_tags.h"

#include <cctype>

namespace zorvik::xml {

Status ScanStartTags(std::string_view x, const std::function<Status(const StartTag&)>& on_start) {
  size_t depth = 0;
  // An unterminated construct runs to the end of the text, which ends the loop.
  auto skip_past = [&](size_t from, std::string_view end) {
    const size_t at = x.find(end, from);
    return at == std::string_view::npos ? x.size() : at + end.size();
  };
  for (size_t i = x.find('<'); i < x.size(); i = x.find('<', i)) {
    const std::string_view rest = x.substr(i);
    // Comments and CDATA must be tested before the general "<!" case, which shares their first
    // characters.
    if (rest.starts_with("<!--")) {
      i = skip_past(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_past(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_past(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // A DOCTYPE with an internal subset ends at the first "]>" (or ">"
      // without one): the parser reads no further declarations.
      const size_t open = x.find('[', i), close = x.find('>', i);
      i = open < close ? skip_past(open, "]>") : skip_past(i, ">");
    } else if (rest.starts_with("</")) {
      // A stray end tag must not wrap the unsigned counter.
      if (depth > 0) --depth;
      i = skip_past(i + 2, ">");
    } else {
      // To the tag's ">" outside quoted attribute values.
      size_t j = i + 1;
      char quote = 0;
      for (; j < x.size(); ++j) {
        if (quote) {
          if (x[j] == quote) quote = 0;
        } else if (x[j] == '"' || x[j] == '\'') {
          quote = x[j];
        } else if (x[j] == '>') {
          break;
        }
      }
      size_t name_end = i + 1;
      while (name_end < j && !std::isspace(static_cast<unsigned char>(x[name_end])) &&
             x[name_end] != '/' && x[name_end] != '>')
        ++name_end;
      const bool empty = j < x.size() && j > i + 1 && x[j - 1] == '/';
      // With a root holding one empty element, the root is reported at 1 and the element at 2,
      // while depth stays 1.
      if (!empty) ++depth;
      if (auto st = on_start({.name = x.substr(i + 1, name_end - i - 1),
                              .depth = empty ? depth + 1 : depth,
                              .empty = empty});
          !st)
        return st;
      i = j < x.size() ? j + 1 : x.size();
    }
  }
  return {};
}

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace zorvik::xml
