// GET /quota-status and /admin/quota-status/:customer_id through the
// assembled API: the ten usage rows, the permission flags and the answers
// without a subscription or a customer record.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "app/router.h"
#include "config/config.h"
#include "db/record.h"
#include "http/dispatch.h"
#include "http/engine.h"
#include "services/services.h"
#include "worker/lifecycle.h"
#include "support/hosting.h"
#include "support/identity.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using models::Package;

// Runs requests through the full router with real sessions, so authentication, role checks and the
// quota query are tested together. Rows are written straight to the database the services use, and
// the next request reads them from there.
class QuotaStatusTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    h.clear();
    services_ = services::make_services(database().pool_ptr());
    services::SetAPIKeyDB(*services_, database().pool_ptr());
    config::Config cfg;
    // The router must verify tokens with the same secret the test identities sign with, or each
    // request would end in 401.
    cfg.JWTSecret = std::string(kTestJwtSecret);
    cfg.PanelBaseURL = "https://panel.example";
    // The callback stands for a lookup that finds nothing: it returns an empty optional for
    // whatever name is asked.
    engine_ = app::buildRouter(cfg, services_,
                               [](std::string_view) -> std::optional<std::string> { return {}; });
    // The start-up tasks and the first worker passes read the servers at
    // once: let them finish before the test adds its own.
    ASSERT_TRUE(services_->lifecycle->wait_settled(std::chrono::seconds(20)));
  }
  // Background workers share the database pool, so they are stopped before the fixture's members
  // are destroyed. The outcome of the stop is dropped on purpose and does not fail a test.
  void TearDown() override { (void)services_->lifecycle->stop(std::chrono::seconds(10)); }

  // The bearer header of a fresh session of the user.
  std::string bearer_of(uint64_t user_id) {
    auto user = db::find<models::User>(pool(), user_id);
    EXPECT_TRUE(user);
    Identity id(pool());
    auto token = id.login_token(*user);
    // A failed login is recorded here, and the helper then returns a header without a token, so
    // the request that follows fails on its status too.
    EXPECT_TRUE(token) << token.error().message();
    return "Bearer " + token.value_or("");
  }

  // Checks the status, then parses the body whatever the status was, so refusals can be inspected
  // as JSON. The bearer is sent as given; an empty string stands for a caller without a token.
  boost::json::value get(const std::string& target, const std::string& bearer, int status = 200) {
    auto res = http::testing::call(*engine_, {.target = "/api/v1" + target,
                                              .headers = {{"Authorization", bearer}}});
    EXPECT_EQ(res.status, status) << target << " " << res.body;
    boost::system::error_code ec;
    // The overload with an error code does not throw: malformed JSON is reported with the body as
    // a test failure.
    auto v = boost::json::parse(res.body, ec);
    EXPECT_FALSE(ec) << res.body;
    return v;
  }

  std::string admin_bearer() {
    Identity id(pool());
    auto admin = id.user({.role = "admin"});
    EXPECT_TRUE(admin);
    return bearer_of(admin->id);
  }

  // "resource:used/limit/can_create" for each row, in order.
  static std::vector<std::string> rows(const boost::json::value& v) {
    // Flattening each row to one string lets a test compare the whole list at once, order
    // included, and a mismatch prints readable rows. A missing key or a value of another type
    // throws and fails the test.
    std::vector<std::string> out;
    for (const auto& q : v.at("data").at("quotas").as_array()) {
      const auto& o = q.as_object();
      out.push_back(std::string(o.at("resource").as_string()) + ":" +
                    std::to_string(o.at("used").as_int64()) + "/" +
                    std::to_string(o.at("limit").as_int64()) + "/" +
                    (o.at("can_create").as_bool() ? "yes" : "no"));
    }
    return out;
  }

  Hosting h{pool()};
  std::shared_ptr<services::Services> services_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_F(QuotaStatusTest, UsageSummedOverActiveSubscriptionsOrOfTheChosenOne) {
  // Limits left out here stay at their default of 0, which means unlimited: the postgres_database
  // row below shows 2/0 and can still create.
  Package gold{.name = "Gold", .disk_quota_mb = 2048, .max_sites = 5, .max_domains = 3,
               .max_databases = 1, .max_mailboxes = 10};
  gold.max_wordpress_installs = 1;
  gold.perm_manage_spam_filter = true;
  const auto first_pkg = h.package(gold);
  ASSERT_TRUE(db::update_id<Package>(pool(), first_pkg.id,
                                     {{&Package::perm_create_ftp, false},
                                      {&Package::perm_manage_spam_filter, true}}));
  const auto second_pkg = h.package({.name = "Silver", .max_sites = 4});
  const auto cust = h.customer();
  // Creation order matters: the Gold subscription gets the lower id, and its package supplies the
  // name and limits even when usage is summed over both.
  const auto first = h.subscription(cust, first_pkg);
  const auto second = h.subscription(cust, second_pkg);
  const auto suspended = h.subscription(cust, second_pkg, "suspended");
  h.add("site", first, 3);
  h.add("site", second, 4);
  h.add("site", suspended, 5);  // not an active subscription: not counted
  h.add("domain", first, 2);
  // The alias row counts neither as a domain, which stays at 2, nor under domain_alias, which
  // stays at 0.
  h.add("domain", first, 1, {.is_alias = true});
  h.add("database", second, 1);
  h.add("postgres_database", first, 2);
  h.add("wordpress", first, 1);
  // An install in the error state is left out, so wordpress shows 1 of 1 rather than 2.
  h.add("wordpress", first, 1, {.status = "error"});
  h.add("forwarder", first, 4);  // no row for forwarders
  h.add("ftp", h.subscription(h.customer(), first_pkg), 2);  // another customer's

  const std::string me = bearer_of(cust.user_id);
  // Without a chosen subscription, usage is summed over both active ones but held against the Gold
  // limits: 8 sites against 5, and one database from Silver that fills Gold's limit of 1. The ftp
  // row says yes although its flag is off, because can_create reflects count and limit, not
  // permission.
  auto all = get("/quota-status", me);
  const auto& d = all.at("data").as_object();
  EXPECT_EQ(all.at("message").as_string(), "OK");
  EXPECT_TRUE(d.at("has_subscription").as_bool());
  EXPECT_EQ(d.at("package_name").as_string(), "Gold");
  EXPECT_EQ(d.at("disk_quota_mb").as_int64(), 2048);
  // 3 + 4 sites, and the site the WordPress rows live on.
  EXPECT_EQ(rows(all), (std::vector<std::string>{
                           "site:8/5/no", "domain:2/3/yes", "subdomain:0/0/yes",
                           "domain_alias:0/0/yes", "database:1/1/no",
                           "postgres_database:2/0/yes", "mailbox:0/10/yes", "ftp:0/0/yes",
                           "cronjob:0/0/yes", "wordpress:1/1/no"}));
  const auto& perms = d.at("permissions").as_object();
  // The exact size makes an added or dropped flag visible. The set is a selection: perm_docker,
  // for one, is not reported.
  EXPECT_EQ(perms.size(), 22u);
  EXPECT_FALSE(perms.at("perm_create_ftp").as_bool());
  EXPECT_TRUE(perms.at("perm_manage_spam_filter").as_bool());
  EXPECT_TRUE(perms.at("perm_access_phpmyadmin").as_bool());
  EXPECT_FALSE(perms.at("perm_wordpress_toolkit").as_bool());
  EXPECT_FALSE(perms.contains("perm_docker"));

  // The second subscription alone, with its own package's limits.
  auto one = get("/quota-status?subscription_id=" + std::to_string(second.id), me);
  EXPECT_EQ(one.at("data").at("package_name").as_string(), "Silver");
  // Four of 4 is already full, so can_create turns false at the limit itself. The database row is
  // unlimited here because Silver sets no limit for it.
  EXPECT_EQ(rows(one)[0], "site:4/4/no");
  EXPECT_EQ(rows(one)[4], "database:1/0/yes");
  // A leading zero, an inactive or a foreign id choose nothing: all active ones.
  for (const std::string& q : {"0" + std::to_string(second.id), std::to_string(suspended.id),
                               std::string("abc"), std::string("")}) {
    // An unusable choice is not an error: the answer is 200 with the summed figures, so a client
    // cannot tell from the status that its id was ignored.
    auto v = get("/quota-status?subscription_id=" + q, me);
    EXPECT_EQ(rows(v)[0], "site:8/5/no") << q;
  }

  // The administrator's view of the same customer.
  const std::string admin = admin_bearer();
  auto seen = get("/admin/quota-status/" + std::to_string(cust.id), admin);
  // The complete list is compared, so both routes must agree on usage, limits and row order for
  // the same customer.
  EXPECT_EQ(rows(seen), rows(all));
  auto chosen = get("/admin/quota-status/" + std::to_string(cust.id) +
                        "?subscription_id=" + std::to_string(second.id),
                    admin);
  EXPECT_EQ(rows(chosen)[0], "site:4/4/no");
}

TEST_F(QuotaStatusTest, WithoutSubscriptionPackageOrCustomer) {
  const auto cust = h.customer();
  const std::string me = bearer_of(cust.user_id);
  const auto empty = R"({"data":{"has_subscription":false,"quotas":[]},"error":null,"message":"OK"})";
  // Called directly instead of through the get helper, because the exact body is compared and not
  // a parsed value.
  auto none = http::testing::call(*engine_, {.target = "/api/v1/quota-status",
                                             .headers = {{"Authorization", me}}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, empty);

  h.subscription(cust, h.package(), "suspended");
  EXPECT_FALSE(get("/quota-status", me).at("data").at("has_subscription").as_bool());

  // The first active subscription's package row is gone.
  const auto gone = h.package();
  // This one must be created before the intact one below: the first active subscription decides,
  // and there is no fallback to the second when its package cannot be found.
  h.subscription(cust, gone);
  h.subscription(cust, h.package());
  ASSERT_TRUE(pool().exec("DELETE FROM packages WHERE id = $1", {gone.id}));
  // The customer still counts as subscribed, but the quota list is empty and the package name and
  // permissions are left out altogether.
  auto bare = http::testing::call(*engine_, {.target = "/api/v1/quota-status",
                                             .headers = {{"Authorization", me}}});
  EXPECT_EQ(bare.body,
            R"({"data":{"has_subscription":true,"quotas":[]},"error":null,"message":"OK"})");

  // An administrator has no customer record of its own; an unknown customer
  // id is simply one without subscriptions.
  const std::string admin = admin_bearer();
  // The customer's own route needs a customer record for the session's user, hence 404. The
  // administrator route takes the id from the path and does not check that the customer exists.
  auto v = get("/quota-status", admin, 404);
  EXPECT_EQ(boost::json::serialize(v),
            R"({"data":null,"error":"customer not found","message":""})");
  auto unknown = http::testing::call(*engine_, {.target = "/api/v1/admin/quota-status/987654",
                                                .headers = {{"Authorization", admin}}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, empty);
  // Zero is rejected as malformed before any lookup, unlike the well-formed but unknown id above,
  // which gets 200.
  auto bad = get("/admin/quota-status/0", admin, 400);
  EXPECT_EQ(bad.at("error").as_string(), "invalid id");
  // The administrator route refuses a customer; no token answers 401.
  get("/admin/quota-status/" + std::to_string(cust.id), me, 403);
  get("/quota-status", "", 401);
}

}  // namespace
}  // namespace zorvik::testing
