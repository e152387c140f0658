/*
 * Checks the CORS decision without a database. originHost cuts an origin down to host and port,
 * and OriginAllowed accepts an origin whose host matches the request's or which is in the list
 * passed to it.
 */
#include "handlers/auth/cors_origins.h"

#include <gtest/gtest.h>

namespace zorvik::handlers {
namespace {

TEST(CORSOrigins, OriginHost) {
  EXPECT_EQ(originHost("https://panel.example:8443/x"), "panel.example:8443");
  EXPECT_EQ(originHost("http://panel.example"), "panel.example");
  // Both http prefixes are removed, one after the other.
  EXPECT_EQ(originHost("https://http://odd"), "odd");
  // Other schemes are not stripped: the text is cut at its first "/", which leaves "ftp:".
  EXPECT_EQ(originHost("ftp://x"), "ftp:");
  EXPECT_EQ(originHost(""), "");
}

TEST(CORSOrigins, Decision) {
  const std::vector<std::string> allowed{"https://panel.example", "https://admin.example:8443"};
  struct Case {
    std::string origin, host;
    bool want;
  };
  const Case cases[] = {
      // Same host: scheme, port and letter case do not matter.
      {"http://Panel.Example:9999", "panel.example", true},
      {"https://panel.example", "PANEL.EXAMPLE:3000", true},
      {"http://[::1]:8080", "[::1]:3000", true},
      // Members of the set, trailing "/" of the origin removed.
      {"https://panel.example/", "other.example", true},
      {"https://admin.example:8443", "other.example", true},
      // Exact, case-sensitive membership otherwise.
      {"https://PANEL.example", "other.example", false},
      {"http://panel.example", "other.example", false},
      {"https://admin.example", "other.example", false},
      {"https://evil.example", "other.example", false},
      {"", "", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(OriginAllowed(tc.origin, tc.host, allowed), tc.want) << tc.origin;
  // With an empty list only equal hosts could allow the origin, and these differ.
  EXPECT_FALSE(OriginAllowed("https://panel.example", "other.example", {}));
}

}  // namespace
}  // namespace zorvik::handlers
