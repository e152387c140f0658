// The second-factor policy: a failed read is the route's 500, never a user
// told that no second factor is required.

#include <gtest/gtest.h>

#include "models/packages.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

using AuthReadFaultTest = ReadFaultTest;

// Each Case pairs a fragment of SQL with the request that issues it and the error message expected
// once that read fails. The policy is set to all beforehand, so an answer that treated the failed
// read as no policy would be wrong for this user.
TEST_F(AuthReadFaultTest, AFailedReadOfTheSecondFactorPolicyIsNoExemption) {
  set_setting("force_2fa", "all");
  const auto cust = h_.customer();
  const Case cases[] = {
      {"me: the second-factor policy", "FROM panel_settings", "GET", "/api/v1/auth/me", "",
       "failed to read the second-factor policy"},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
}

// The route needs three reads for a plan: the subscription, its package and the usage. The
// customer really has a subscription, so the later two are reached, and each must end in the same
// message instead of the all-false answer of a customer without a plan.
TEST_F(AuthReadFaultTest, AFailedReadOfThePlanIsNoPlanWithoutPermissions) {
  models::Package pkg;
  pkg.perm_create_mailboxes = true;
  const auto package = h_.package(pkg);
  const auto cust = h_.customer();
  (void)h_.subscription(cust, package);
  const Case cases[] = {
      {"my permissions: the subscription", R"(FROM "subscriptions")", "GET", "/api/v1/my/permissions",
       "", "failed to read the caller's plan"},
      {"my permissions: the package", R"(FROM "packages")", "GET", "/api/v1/my/permissions", "",
       "failed to read the caller's plan"},
      {"my permissions: the usage", "SELECT (SELECT count(*) FROM sites WHERE subscription_id",
       "GET", "/api/v1/my/permissions", "", "failed to read the caller's plan"},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
}

TEST_F(AuthReadFaultTest, AFailedReadOfTheImpersonatorIsNoInactiveAccount) {
  watched_.push_back("user_sessions");
  const auto reseller = h_.reseller();
  // The customer is created under the reseller, so one account can serve as the target of both
  // impersonation routes.
  const auto cust = h_.customer(reseller.id);
  // The administrator's route takes the target's user id, while the reseller's route below takes
  // the customer id.
  const Case admin[] = {
      {"admin impersonation: the administrator's account", R"(FROM "users")", "POST",
       "/api/v1/admin/impersonate/" + std::to_string(cust.user_id), "",
       "failed to re-read the impersonating account"},
  };
  expect_each_fails(admin, auth_);
  const Case by_reseller[] = {
      {"reseller impersonation: the reseller's account", R"(FROM "users")", "POST",
       "/api/v1/reseller/impersonate/" + std::to_string(cust.id), "",
       "failed to re-read the impersonating account"},
  };
  expect_each_fails(by_reseller, bearer_of(reseller.user_id));
}

// A login's token is made from reads: a failed one is the login's 500 (503
// for a lost connection, whose client may come back), never a token
// without the customer or a second factor waved through.
TEST_F(AuthReadFaultTest, AFailedReadOfWhatALoginIssuesIsNoTokenAndNoWrongAccount) {
  watched_.push_back("user_sessions");
  constexpr std::string_view kPassword = "Kx8#vT2!pQ7zMw";
  const auto user = user_with_password({.email = "rf@example.test", .role = "customer"}, kPassword);
  // Gives the login's lookup of the customer a row to find, so that only the failed read can keep
  // the id out of the token.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
      "VALUES ($1, 'R', 'F', $2, now(), now())",
      {user.id, user.email}));
  const std::string body = R"({"email":"rf@example.test","password":")" + std::string(kPassword) + R"("})";
  const Case login[] = {
      {"login: the customer of the token", "SELECT id FROM customers WHERE user_id", "POST",
       "/api/v1/auth/login", body, "failed to generate JWT", 0, 503},
  };
  // Has to run before the second factor is switched on: from then on the same login answers with a
  // temp_token, and the token step is no longer what it reaches.
  expect_each_fails(login, "");
  // With a second factor on, the code's check re-reads the user.
  ASSERT_TRUE(pool().exec("UPDATE users SET totp_enabled = true, totp_secret = 'JBFHX9CSUMMI2IFV' "
                          "WHERE id = $1",
                          {user.id}));
  auto first = call("POST", "/api/v1/auth/login", body, {});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string temp(json_of(first).at("data").at("temp_token").as_string());
  // The code need not match the stored TOTP secret, because the expected error comes from loading
  // the user and not from a refused code.
  const Case verify[] = {
      {"2FA verify: the user", R"(FROM "users")", "POST", "/api/v1/auth/2fa/verify",
       R"({"temp_token":")" + temp + R"(","code":"123456"})", "failed to load user for 2FA"},
  };
  expect_each_fails(verify, "");
}

}  // namespace
}  // namespace zorvik::testing
