// One-time login links through the assembled routes: the administrator's
// link into a customer account, its single redemption (also in parallel),
// expiry and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "handlers/auth/access_fixture.h"

namespace zorvik::testing {
namespace {

// Issues one-time login links as an administrator and redeems them as the customer, checking the
// replies, the stored tokens, the sessions and the audit entries. SetUp creates the administrator
// and signs it in; a test then makes a user, gives it a subscription through subscription_for,
// gets the token from link_token and spends it with redeem. A token works for one redemption
// within its lifetime, and the tests reach that limit by a second use, by moving the clock and by
// racing threads.
class SSOTest : public AccessTest {
 protected:
  // A subscription of a customer whose user is `wanted`; its id.
  uint64_t subscription_for(const models::User& u) {
    // The names given to the customer record are the ones the sign-in reply has to return as
    // first_name and last_name.
    auto c = make_customer(u, std::nullopt, "Carla", "Kunde");
    return make_subscription(c.id, make_package().id).id;
  }
  // The token text of the link the administrator gets.
  std::string link_token(uint64_t subscription_id) {
    auto r = as(admin_bearer_, "POST",
                "/api/v1/admin/subscriptions/" + std::to_string(subscription_id) + "/sso");
    EXPECT_EQ(r.status, 200) << r.body;
    // The EXPECT above does not stop the function, and ASSERT cannot be used where a value is
    // returned. Leaving here avoids looking for login_url in an error reply.
    if (r.status != 200) return {};
    const std::string url(data_of(parse(r)).at("login_url").as_string());
    const std::string_view prefix = "https://panel.example/auto-login?token=";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return url.substr(prefix.size());
  }
  // Sent without a bearer header: the token in the body is the only credential for this route.
  HttpResponse redeem(std::string_view token) {
    return call("POST", "/api/v1/auth/sso-login",
                boost::json::serialize(boost::json::object{{"token", token}}));
  }
  void SetUp() override {
    // The base fixture has to be set up first, since creating and signing in the administrator
    // depends on it. That login is also why the session counts below filter by user.
    AccessTest::SetUp();
    admin_ = make_user({.role = "admin"});
    admin_bearer_ = login_bearer(admin_);
  }
  models::User admin_;
  std::string admin_bearer_;
};

TEST_F(SSOTest, LinkSignsTheCustomerInOnceWithoutSecondFactor) {
  // The account has a second factor switched on, yet redeeming the link has to return a working
  // session at once.
  auto cu = make_user({.totp_enabled = true});
  const uint64_t sub = subscription_for(cu);
  auto r = as(admin_bearer_, "POST", "/api/v1/admin/subscriptions/" + std::to_string(sub) + "/sso");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto d_body = parse(r);
  const auto& d = data_of(d_body);
  EXPECT_EQ(d.at("expires_in").as_int64(), 300);
  const std::string url(d.at("login_url").as_string());
  // The 6 is the length of "token=", so the text starts right after the equals sign.
  const std::string token = url.substr(url.find("token=") + 6);
  ASSERT_EQ(token.size(), 64u);
  // The row is found by the SHA-256 of the token, not by its text. It names both the customer and
  // the administrator who made the link, and used_at stays NULL until the link is redeemed.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_tokens WHERE token_hash = $1 AND user_id = $2 AND "
                   "created_by = $3 AND used_at IS NULL",
                   {sha256_hex(token), cu.id, admin_.id}),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'sso_issue' AND "
                   "resource_type = 'subscription' AND resource_id = $1 AND resource_name = $2 "
                   "AND details = $3",
                   {sub, cu.email, "actor=" + std::to_string(admin_.id)}),
            1);

  auto in = redeem(token);
  ASSERT_EQ(in.status, 200) << in.body;
  auto body = parse(in);
  EXPECT_EQ(body.at("message"), "OK");
  const auto& ld = data_of(body);
  EXPECT_EQ(ld.at("user"), (boost::json::object{{"id", cu.id},
                                                {"email", cu.email},
                                                {"role", "customer"},
                                                {"first_name", "Carla"},
                                                {"last_name", "Kunde"},
                                                {"language", "de"}}));
  // An ordinary login: the token names a session and works.
  const std::string bearer = "Bearer " + std::string(ld.at("token").as_string());
  auto who = as(bearer, "GET", "/api/v1/auth/me");
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(data_of(parse(who)).at("id").as_int64(), int64_t(cu.id));
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE user_id = $1", {cu.id}), 1);
  // $1 appears twice because the customer is both the acting user and the resource of this entry,
  // while the issuing entry above names the subscription.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'sso_login' AND user_id = $1 "
                   "AND user_email = $2 AND resource_id = $1",
                   {cu.id, cu.email}),
            1);

  auto again = redeem(token);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_of(again), "invalid_token");
  EXPECT_EQ(parse(again).at("message"), "Login-Link ist ungültig oder abgelaufen");
}

TEST_F(SSOTest, ExpiresAfterFiveMinutes) {
  auto cu = make_user();
  const std::string token = link_token(subscription_for(cu));
  // One second past the 300 the link is valid for. The test moves the clock forward and does not
  // wait.
  advance(std::chrono::seconds(301));
  auto r = redeem(token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "invalid_token");
}

TEST_F(SSOTest, DeactivatedUserSpendsTheToken) {
  auto cu = make_user();
  const std::string token = link_token(subscription_for(cu));
  // Switched off after the link was made, so the refusal comes from redeeming. The first attempt
  // reports the user and the second an invalid token, which shows that a refused redemption uses
  // the token up as well.
  ASSERT_TRUE(pool().exec("UPDATE users SET active = false WHERE id = $1", {cu.id}));
  auto first = redeem(token);
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(error_of(first), "user_unavailable");
  EXPECT_EQ(error_of(redeem(token)), "invalid_token");
}

TEST_F(SSOTest, TwentyParallelRedemptionsSignInOnce) {
  auto cu = make_user();
  const std::string token = link_token(subscription_for(cu));
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      // All 20 threads send the same token. Checking that it is unused and marking it used must be
      // one step, otherwise two requests could both find it free and both sign in.
      auto r = redeem(token);
      (r.status == 200 ? ok : r.status == 401 ? refused : other)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 19);
  EXPECT_EQ(other.load(), 0);
  // The replies alone would not reveal a session opened by a losing request, so the rows are
  // counted too.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE user_id = $1", {cu.id}), 1);
}

TEST_F(SSOTest, LinkRefusals) {
  auto inactive = make_user({.active = false});
  auto admin_customer = make_user({.role = "admin"});
  const uint64_t inactive_sub = subscription_for(inactive);
  const uint64_t admin_sub = subscription_for(admin_customer);
  // "999999" is a valid id without a subscription and gives 404, while "0" and "abc" are refused
  // as ids. The other two subscriptions exist, but their users may not be signed in to: one is
  // inactive, the other an administrator.
  const struct {
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {"999999", 404, "not_found"},
      {std::to_string(inactive_sub), 403, "user_inactive"},
      {std::to_string(admin_sub), 403, "forbidden_target"},
      {"0", 400, "invalid id"},
      {"abc", 400, "invalid id"},
  };
  for (const auto& c : cases) {
    auto r = as(admin_bearer_, "POST", "/api/v1/admin/subscriptions/" + c.id + "/sso");
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.id;
  }
  // Each refusal has to come before a token is stored, so the table is still empty after all five.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_tokens"), 0);
  // Only administrators make links.
  auto cu = make_user();
  auto by_customer = as(login_bearer(cu), "POST",
                        "/api/v1/admin/subscriptions/" + std::to_string(admin_sub) + "/sso");
  EXPECT_EQ(by_customer.status, 403);
}

TEST_F(SSOTest, RedemptionRefusesBodiesWithoutToken) {
  // An empty body, a missing, empty or numeric token and a body that is no object all get the same
  // 400.
  for (std::string body : {"", "{}", R"({"token":""})", R"({"token":7})", "[1]"}) {
    auto r = call("POST", "/api/v1/auth/sso-login", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
    EXPECT_EQ(error_of(r), "invalid_body") << body;
    EXPECT_EQ(parse(r).at("message"), "token erforderlich");
  }
  // This token has the right length but was never issued, so it passes the body check and fails
  // with 401 at the lookup.
  auto unknown = redeem(std::string(64, 'a'));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(error_of(unknown), "invalid_token");
}

}  // namespace
}  // namespace zorvik::testing
