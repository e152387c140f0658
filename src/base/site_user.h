#pragma once
// The one check of a site's Linux user name before it reaches an agent,
// where it is a path segment and a system account.

#include <string_view>

namespace zorvik::text {

// 1 to 32 ASCII letters, digits, "_", "." and "-" (the longest name
// useradd takes), not beginning with "." or "-"; stored rows (importers
// included) are checked before they reach an agent.
constexpr bool IsSiteUser(std::string_view s) {
  if (s.empty() || s.size() > 32 || s.front() == '.' || s.front() == '-') return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '_' || ch == '.' || ch == '-'))
      return false;
  return true;
}

}  // namespace zorvik::text
