// The second-factor policy: a failed read is the route's 500, never a user
// told that no second factor is required.

#include <gtest/gtest.h>

#include "models/packages.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

using AuthReadFaultTest = ReadFaultTest;

TEST_F(AuthReadFaultTest, AFailedReadOfTheSecondFactorPolicyIsNoExemption) {
  set_setting("force_2fa", "all");
  const auto cust = h_.customer();
  const Case cases[] = {
      {"me: the second-factor policy", "FROM panel_settings", "GET", "/api/v1/auth/me", "",
       "failed to read the second-factor policy"},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
}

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
  const auto cust = h_.customer(reseller.id);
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

}  // namespace
}  // namespace zorvik::testing
