// Record rules that need no database: package permissions, extension
// permission map, server roles, certificate names, names and roles of
// people, and which addresses may serve a domain.

#include "models/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::models {
namespace {

using Strings = std::vector<std::string>;

TEST(ExtensionMap, BooleansArePermissionsAndNumbersAreLimits) {
  const std::string map = R"({"perm_ai_assistant": true, "max_sites_x": 3, "off": false,
                              "frac": 2.9, "neg": -2.9, "text": "5", "nested": {"a": true},
                              "list": [true], "nothing": null, "huge": 1e300,
                              "big": 18446744073709551615})";
  struct Case {
    std::string_view key;
    bool permission;
    int64_t limit;
  };
  const Case cases[] = {
      {"perm_ai_assistant", true, 0},
      {"max_sites_x", false, 3},
      {"off", false, 0},
      {"frac", false, 2},
      {"neg", false, -2},
      {"text", false, 0},
      {"nested", false, 0},
      {"list", false, 0},
      {"nothing", false, 0},
      {"missing", false, 0},
      {"PERM_AI_ASSISTANT", false, 0},
      {"huge", false, INT64_MAX},
      {"big", false, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ExtensionPermissionIn(map, c.key), c.permission);
    EXPECT_EQ(ExtensionLimitIn(map, c.key), c.limit);
  }
}

TEST(ExtensionMap, TextThatIsNoObjectAnswersNothing) {
  for (std::string_view text :
       {"", "{}", "{", R"({"a": tru})", "[true]", "true", "3", R"("a")", "null", "{\"a\":true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ExtensionPermissionIn(text, "a"));
    EXPECT_EQ(ExtensionLimitIn(text, "a"), 0);
  }
}

TEST(Roles, ListIsTrimmedAndFallsBackToStandalone) {
  struct Case {
    std::string_view roles;
    Strings want;
  };
  const Case cases[] = {
      {" web , mail ", {"web", "mail"}},
      {"web,,dns,", {"web", "dns"}},
      {"Web", {"Web"}},
      {"\tweb\n", {"web"}},
      {"web\u00a0", {"web"}},  // no-break space is white space too
      {"", {"standalone"}},
      {" , ", {"standalone"}},
      {",,,", {"standalone"}},
      {"standalone", {"standalone"}},
      {"mail, standalone", {"mail", "standalone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    EXPECT_EQ(ParseRoleList(c.roles), c.want);
  }
}

TEST(ServingAddress, OnlyPublicIPv4Qualifies) {
  struct Case {
    std::string_view address;
    bool servable;
  };
  const Case cases[] = {
      {"203.0.113.7", true},
      {"8.8.8.8", true},
      {"172.15.255.255", true},  // just below 172.16.0.0/12
      {"172.32.0.1", true},      // just above it
      {"172.217.16.14", true},   // public, though it starts with "172."
      {"11.0.0.1", true},
      {"192.169.0.1", true},
      {"169.255.0.1", true},
      {"128.0.0.1", true},
      {"10.0.0.5", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.254", false},
      {"192.168.1.10", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.254.169.254", false},
      {"2001:db8::1", false},
      {"::ffff:203.0.113.7", false},
      {"", false},
      {"example.com", false},
      {"203.0.113", false},
      {"203.0.113.7.1", false},
      {"203.0.113.256", false},
      {" 203.0.113.7", false},
      {"203.0.113.07", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsServableAddress(c.address), c.servable);
  }
}

}  // namespace
}  // namespace zorvik::models
