#pragma once
// The start tags of XML text as a parser meets them, found on the raw text
// before any tree is built, so that the shape of outside XML (nesting,
// element counts) is bounded before a parser or a walk over its tree
// spends memory or stack on it.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace zorvik::xml {

struct StartTag {
  std::string_view name;  // as written, prefix included
  size_t depth = 0;       // the root element is 1; an empty-element tag opens no level
  bool empty = false;     // <x/>
};

// Calls on_start for each start tag in order; its first failure ends the
// scan and is returned. Comments, CDATA, processing instructions and the
// DOCTYPE are skipped as the parser skips them; a ">" inside a quoted
// attribute value does not end its tag. Anything malformed is left for the
// parser to refuse.
Status ScanStartTags(std::string_view x, const std::function<Status(const StartTag&)>& on_start);

// The name without its namespace prefix.
std::string_view LocalName(std::string_view name);

}  // namespace zorvik::xml
