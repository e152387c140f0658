// The user's own account settings through the assembled routes.
#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace zorvik::testing {
namespace {

constexpr std::string_view kOld = "the old long password";
constexpr std::string_view kNew = "the new long password";

// Each test starts with one reseller whose password is kOld and a bearer token for that account.
// The token comes from Identity and not from the login route.
class AccountPreferencesTest : public ApiTest {
 protected:
  void configure(config::Config& cfg) override { cfg.RoundcubeURL = "/mail-web"; }
  void SetUp() override {
    ApiTest::SetUp();
    user_ = user_with_password({.email = "me@example.test", .role = "reseller"}, kOld);
    Identity id(pool());
    auth_ = {{"Authorization", "Bearer " + *id.login_token(user_)}};
  }
  HttpResponse change(std::string body) {
    return call("POST", "/api/v1/auth/change-password", std::move(body), auth_);
  }
  std::string hash() {
    auto r = pool().exec("SELECT password FROM users WHERE id = $1", {user_.id});
    return r && !r->empty() ? std::string(r->text(0, 0)) : "";
  }
  models::User user_;
  HeaderList auth_;
};

// First sends changes that must be refused and leave the hash alone, then one that succeeds,
// watched from two logins of the same user.
TEST_F(AccountPreferencesTest, ChangePasswordKeepsTheCallersLoginOnly) {
  const std::string before = hash();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The cases also fix the order of the checks: a short new password gives 400 even with a wrong
  // current one, and only an acceptable new password gets as far as the 401. The last case is 73
  // one-byte characters, one over the limit of 72.
  const Case cases[] = {
      {R"({"current_password":"the old long password"})", 400,
       "Key: 'new_password' Error:Field validation for 'new_password' failed on the 'required' tag"},
      // The policy is asked before the current password.
      {R"({"current_password":"wrong","new_password":"short"})", 400,
       "password policy: minimum 12 characters required"},
      {R"({"current_password":"wrong","new_password":"the new long password"})", 401,
       "wrong password"},
      {R"({"current_password":"the old long password","new_password":")" + std::string(73, 'x') +
           R"("})",
       400, "password policy: maximum 72 bytes allowed"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    auto r = change(cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    EXPECT_EQ(error_of(r), cs.error);
  }
  EXPECT_EQ(hash(), before);
  // The wrong current password above is not recorded as a failed login.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts"), 0);

  // Stands for a second device. It has to log in before the change, as its token is the one that
  // must stop working.
  auto other = login("me@example.test", kOld);
  ASSERT_EQ(other.status, 200);
  const std::string other_token(parse(other).at("data").at("token").as_string());
  auto r = change(R"({"current_password":"the old long password","new_password":"the new long password"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Passwort erfolgreich geändert"})");
  // The caller's login stays; the other device's ends with the old password.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", auth_).status, 200);
  auto ended = call("GET", "/api/v1/auth/me", "", {{"Authorization", "Bearer " + other_token}});
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(error_of(ended), "token_invalidated");
  EXPECT_EQ(login("me@example.test", kNew, "192.0.2.3").status, 200);
  // Four refused changes and one success leave one entry, so refusals are not logged as updates.
  // The count is taken before the second successful change below.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'update' AND "
                   "resource_type = 'password' AND user_id = $1",
                   {user_.id}),
            1);
  // The same password again is accepted.
  EXPECT_EQ(change(R"({"current_password":"the new long password","new_password":"the new long password"})")
                .status,
            200);
  // Without a token the answer is 401, although the empty object also lacks the required fields:
  // the login is checked before the body.
  EXPECT_EQ(call("POST", "/api/v1/auth/change-password", "{}").status, 401);
}

TEST_F(AccountPreferencesTest, LanguageAndClientConfig) {
  auto set = [&](std::string body) {
    return call("PUT", "/api/v1/auth/language", std::move(body), auth_);
  };
  auto upper = set(R"({"language":"DE"})");
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(upper.body, R"({"error":"unsupported language"})");
  auto empty = set(R"({"language":""})");
  EXPECT_EQ(empty.status, 400);
  // A refusal holds the error alone, without the data and message keys of the success answer.
  EXPECT_EQ(parse(empty).as_object().size(), 1u);
  auto ok = set(R"({"language":"ja"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"data":{"language":"ja"},"error":null,"message":"OK"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE language = 'ja'"), 1);

  auto cfg = call("GET", "/api/v1/settings/config", "", auth_);
  // The address is the one set in configure(), passed on unchanged.
  EXPECT_EQ(cfg.body, R"({"data":{"roundcube_url":"/mail-web"},"error":null,"message":"OK"})");
  EXPECT_EQ(call("GET", "/api/v1/settings/config").status, 401);
}

}  // namespace
}  // namespace zorvik::testing
