/*
 * Checks how Load turns environment variables into settings, and how DSN joins the database
 * settings into one connection string. The tests start from the map that required returns, change
 * a few entries, and pass it through env, which wraps the map as the lookup function Load expects.
 * A failed Load carries its reason in error().message().
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>

namespace zorvik::config {
namespace {

// The returned function owns the map, so it can outlive the argument. A missing name gives nullopt
// while a variable set to "" gives an empty string, so Load sees the difference and the tests can
// check that it treats both alike. The std::less<> comparator lets find take a string_view
// directly.
Getenv env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// These are the variables without which Load fails. Each call builds a new map, so a test can
// change its own freely.
std::map<std::string, std::string, std::less<>> required() {
  return {{"DB_HOST", "db"}, {"DB_USER", "panel"}, {"DB_PASSWORD", "pw"},
          {"DB_NAME", "panel"}, {"JWT_SECRET", "s3cret"}};
}

TEST(Config, DefaultsWithOnlyRequiredVariables) {
  auto c = Load(env(required()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->DBPort, "5432");
  EXPECT_EQ(c->DBSSLMode, "disable");
  EXPECT_EQ(c->ServerPort, "3000");
  EXPECT_EQ(c->AppEnv, "development");
  EXPECT_EQ(c->PhpMyAdminURL, "/phpmyadmin");
  EXPECT_EQ(c->RoundcubeURL, "/webmail");
  EXPECT_EQ(c->SMTPPort, "587");
  EXPECT_EQ(c->PanelBaseURL, "http://localhost:3000");
  EXPECT_FALSE(c->DemoMode);
  EXPECT_EQ(c->SMTPHost, "");
  EXPECT_EQ(c->SMTPUser, "");
  EXPECT_EQ(c->SMTPPassword, "");
  EXPECT_EQ(c->SMTPFrom, "");
  EXPECT_EQ(c->DemoStatsToken, "");
}

TEST(Config, VariableRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> extra;
    std::string want_sslmode;
    bool want_demo;
    std::string want_port;
  };
  // An explicit DB_SSLMODE wins over the "require" that production brings, and "Production" with a
  // capital does not count as production. An empty DB_PORT falls back to 5432, but blanks around a
  // port are kept. DEMO_MODE turns on for "true", not for "TRUE" or "1".
  const Case cases[] = {
      {{{"APP_ENV", "production"}}, "require", false, "5432"},
      {{{"APP_ENV", "production"}, {"DB_SSLMODE", "disable"}}, "disable", false, "5432"},
      {{{"APP_ENV", "Production"}}, "disable", false, "5432"},
      {{{"DB_PORT", ""}}, "disable", false, "5432"},
      {{{"DB_PORT", " 6543 "}}, "disable", false, " 6543 "},
      {{{"DEMO_MODE", "TRUE"}}, "disable", false, "5432"},
      {{{"DEMO_MODE", "1"}}, "disable", false, "5432"},
      {{{"DEMO_MODE", "true"}}, "disable", true, "5432"},
  };
  for (const auto& tc : cases) {
    auto vars = required();
    for (const auto& [k, v] : tc.extra) vars[k] = v;
    auto c = Load(env(vars));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->DBSSLMode, tc.want_sslmode);
    EXPECT_EQ(c->DemoMode, tc.want_demo);
    EXPECT_EQ(c->DBPort, tc.want_port);
  }
}

TEST(Config, MissingRequiredVariableIsNamed) {
  for (const char* name : {"DB_HOST", "DB_USER", "DB_PASSWORD", "DB_NAME", "JWT_SECRET"}) {
    auto vars = required();
    // Erasing the end iterator is undefined, so each name in the loop must be a key of required().
    vars.erase(vars.find(name));
    auto c = Load(env(vars));
    ASSERT_FALSE(c) << name;
    EXPECT_EQ(c.error().message(), std::string("config validation failed: required environment variable ") +
                                       name + " is not set");
    // Starting over puts the erased variable back, so the next check differs from a valid setup in
    // one empty value.
    vars = required();
    vars[name] = "";
    EXPECT_FALSE(Load(env(vars))) << name << " empty counts as unset";
  }
}

TEST(Config, DSN) {
  auto vars = required();
  vars["DB_PASSWORD"] = "geheim";
  auto c = Load(env(vars));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DSN(),
            "host=db port=5432 user=panel password=geheim dbname=panel sslmode=disable "
            "TimeZone=UTC client_encoding=UTF8");
}

TEST(Config, DSNQuotesValuesThatNeedIt) {
  auto vars = required();
  // The password is a b'c\d. In the DSN it stands between single quotes, with a backslash before
  // its own quote and before its own backslash.
  vars["DB_PASSWORD"] = "a b'c\\d";
  vars["DB_NAME"] = "x dbname=other";
  auto c = Load(env(vars));
  ASSERT_TRUE(c);
  // A blank inside a value can no longer start a key of its own.
  EXPECT_EQ(c->DSN(),
            "host=db port=5432 user=panel password='a b\\'c\\\\d' dbname='x dbname=other' "
            "sslmode=disable TimeZone=UTC client_encoding=UTF8");
}

}  // namespace
}  // namespace zorvik::config
