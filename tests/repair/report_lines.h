#pragma once
// A report as "entity | reason" lines, then "error entity | message" ones,
// so that a test compares what a pass found in one expression.

#include <string>
#include <vector>

#include "repair/registry.h"

namespace zorvik::testing {

inline std::vector<std::string> lines(const repair::Report& r) {
  std::vector<std::string> out;
  for (auto& d : r.diffs) out.push_back(d.entity + " | " + d.reason);
  if (r.errors)
    for (auto& e : *r.errors) out.push_back("error " + e.entity + " | " + e.message);
  return out;
}

}  // namespace zorvik::testing
