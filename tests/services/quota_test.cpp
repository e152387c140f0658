// The quota checker on a migrated database: each resource key against its
// package column and its reseller pool, the permission flags, the load
// failures, the overuse policy and the default subscription.

#include <gtest/gtest.h>

#include <limits>

#include <string>

#include "db/record.h"
#include "models/rules.h"
#include "services/provisioning/quota.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using models::Package;
using models::ResellerPlan;
using services::ErrPermissionDenied;
using services::ErrQuotaExceeded;
using services::QuotaChecker;

class QuotaTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    // The base class prepares the database first. Only then can the rows left by an earlier test
    // be cleared through it.
    MigratedDbTest::SetUp();
    h.clear();
  }

  // Makes a new checker for each call, so no result can come from something an earlier check
  // remembered. An empty perm skips the flag and an empty resource skips the count.
  Status check(uint64_t sub, std::string_view perm, std::string_view resource) {
    return QuotaChecker(pool()).CheckCreateAllowed(sub, perm, resource);
  }

  // A failed load comes back as its message in angle brackets, so it shows up in the comparison as
  // a wrong status instead of ending the test here.
  std::string status_of(uint64_t sub) {
    auto s = db::find<models::Subscription>(pool(), sub);
    return s ? s->status : "<" + s.error().message() + ">";
  }

  Hosting h{pool()};
};

// Pairs a resource key with a pointer to the column, so one loop can set the limit of any resource
// through limited.*l.column.
struct Limited {
  std::string_view key;
  int64_t Package::*column;
};

// The package column of every key; the table is the test's own, so a key
// wired to the wrong column fails here.
constexpr Limited kPackageLimits[] = {
    {"site", &Package::max_sites},
    {"container", &Package::max_containers},
    {"domain", &Package::max_domains},
    {"subdomain", &Package::max_subdomains},
    {"domain_alias", &Package::max_domain_aliases},
    {"database", &Package::max_databases},
    {"postgres_database", &Package::max_postgres_databases},
    {"mailbox", &Package::max_mailboxes},
    {"forwarder", &Package::max_forwarders},
    {"ftp", &Package::max_ftp_accounts},
    {"cronjob", &Package::max_cron_jobs},
    {"backup", &Package::max_backup_count},
    {"wordpress", &Package::max_wordpress_installs},
    {"joomla", &Package::max_joomla_installs},
    {"uptime", &Package::max_uptime_monitors},
};

// Two rows of the subscription fill a limit of 2; rows of another
// subscription of the same customer never count; 0 is no limit.
TEST_F(QuotaTest, EachResourceAgainstItsPackageLimit) {
  for (const Limited& l : kPackageLimits) {
    SCOPED_TRACE(std::string(l.key));
    // A fresh package per key with just one limit set. If a key read some other column it would
    // find no limit there, and the check that expects a refusal would fail.
    Package limited;
    limited.*l.column = 2;
    const auto pkg = h.package(limited);
    const auto unlimited = h.package();
    const auto cust = h.customer();
    const auto sub = h.subscription(cust, pkg);
    const auto other = h.subscription(cust, pkg);
    const auto free_sub = h.subscription(cust, unlimited);
    // Three rows would exceed the limit of 2, and they belong to the same customer and the same
    // package. Counting by either of those instead of by subscription would refuse the next check.
    h.add(l.key, other, 3);
    h.add(l.key, sub, 1);
    // The check asks whether one more row may be added: with 1 of 2 used it may, with 2 of 2 it is
    // refused.
    EXPECT_TRUE(check(sub.id, "", l.key));
    h.add(l.key, sub, 1);
    // Callers tell the two refusals apart by error kind, so a full quota must match only its own
    // kind. The text also names the key and the limit.
    auto st = check(sub.id, "", l.key);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrQuotaExceeded));
    EXPECT_FALSE(st.error().is(ErrPermissionDenied));
    EXPECT_EQ(st.error().message(), "quota exceeded: " + std::string(l.key) + "-Limit (2) erreicht");
    // Without a resource key only the permission is asked.
    EXPECT_TRUE(check(sub.id, "perm_create_domains", ""));
    // The same three rows that were over the limit elsewhere pass here, as the column holds 0.
    h.add(l.key, free_sub, 3);
    EXPECT_TRUE(check(free_sub.id, "", l.key));
  }
}

// What each count leaves out: alias domains, the other engine, failed
// installs, sites that are not containers, monitors without a site.
TEST_F(QuotaTest, CountConditions) {
  struct Case {
    std::string_view key;
    // The fields that make a row of this key one the count must skip, such as is_alias for a
    // domain.
    Variant uncounted;
  };
  const Case cases[] = {
      {"site", {}},  // nothing is left out of sites; control row below
      {"container", {.app_type = "php"}},
      {"domain", {.is_alias = true}},
      {"database", {.engine = "postgres"}},
      {"wordpress", {.status = "error"}},
      {"joomla", {.status = "error"}},
      {"uptime", {.site_id = 999999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    Package limited;
    // Finds the column through the table above, so the limit of 1 lands on the key under test and
    // the other columns keep their defaults.
    for (const Limited& l : kPackageLimits)
      if (l.key == c.key) limited.*l.column = 1;
    const auto sub = h.subscription(h.customer(), h.package(limited));
    // Sites have no row to leave out, so this case is turned around: a container must fill the
    // site limit of 1 and the next site is refused.
    if (c.key == "site") {
      h.add("site", sub, 1, {.app_type = "container"});  // a container is a site too
      EXPECT_FALSE(check(sub.id, "", "site"));
      continue;
    }
    // The "container" rows for the site key are plain sites.
    h.add(c.key == "container" ? "site" : c.key, sub, 2, c.uncounted);
    // Two rows are stored against a limit of 1, so this passes only if neither of them is counted.
    EXPECT_TRUE(check(sub.id, "", c.key));
  }
  // A postgres database counts against its own limit, not the other one.
  const auto sub = h.subscription(h.customer(), h.package({.max_postgres_databases = 1}));
  h.add("database", sub, 1);
  EXPECT_TRUE(check(sub.id, "", "postgres_database"));
  // The row of the other engine left this limit untouched. The first postgres row fills it and the
  // next one is refused.
  h.add("postgres_database", sub, 1);
  EXPECT_FALSE(check(sub.id, "", "postgres_database"));
}

TEST_F(QuotaTest, KeysWithoutLimitPass) {
  const auto sub = h.subscription(h.customer(), h.package({.max_sites = 1}));
  // The site limit is already full, so a key that fell back to the site count would be refused
  // here. Unknown keys pass rather than fail, so a misspelled key is not limited at all.
  h.add("site", sub, 1);
  for (std::string_view key : {"prestashop", "customer", "subscription", "nonsense"})
    EXPECT_TRUE(check(sub.id, "", key)) << key;
}

TEST_F(QuotaTest, PermissionFlagsAndExtensionKeys) {
  Package p;
  p.perm_staging = false;
  p.perm_docker = true;
  p.perm_require_custom_backup_target = true;
  // Keys without a column of their own are looked up in this JSON. Only the boolean true allows:
  // the string "true" and the number 1 are refused, and so is a key that is not there.
  p.extension_permissions.text =
      R"({"perm_git_deploy": true, "perm_malware_scan": "true", "perm_other": 1})";
  const auto pkg = h.package(p);
  // The stored flags as written: a create that sends false stores false.
  ASSERT_TRUE(db::update_id<Package>(pool(), pkg.id, {{&Package::perm_staging, false}}));
  const auto sub = h.subscription(h.customer(), pkg);
  struct Case {
    std::string_view key;
    bool allowed;
  };
  for (const Case& c : {Case{"perm_docker", true}, Case{"perm_staging", false},
                        Case{"perm_custom_backup_target", true}, Case{"perm_git_deploy", true},
                        Case{"perm_malware_scan", false}, Case{"perm_other", false},
                        Case{"perm_unknown", false}}) {
    auto st = check(sub.id, c.key, "");
    EXPECT_EQ(bool(st), c.allowed) << c.key;
    // An allowed key has no error to look at, so the checks on kind and text are for refusals
    // only.
    if (st) continue;
    EXPECT_TRUE(st.error().is(ErrPermissionDenied)) << c.key;
    EXPECT_EQ(st.error().message(),
              "permission denied: " + std::string(c.key) + " ist in diesem Paket nicht erlaubt");
  }
  // The flag is asked before the count.
  auto both = check(sub.id, "perm_staging", "site");
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is(ErrPermissionDenied));
}

// The status is not looked at; a missing package row passes the flags and
// the package counts, but the reseller pool still applies.
TEST_F(QuotaTest, SuspendedAndPackageLessSubscriptions) {
  const auto suspended = h.subscription(h.customer(), h.package({.max_sites = 1}), "suspended");
  // Passing while suspended shows that this check is about limits only. A caller that wants to
  // refuse suspended subscriptions has to test the status itself.
  EXPECT_TRUE(check(suspended.id, "", "site"));
  h.add("site", suspended, 1);
  EXPECT_FALSE(check(suspended.id, "", "site"));

  // Pool and package both allow one site, so the text of the refusal is what tells which of the
  // two limits spoke.
  const auto plan = h.plan({.max_sites = 1});
  const auto reseller = h.reseller(plan.id);
  const auto gone = h.package({.max_sites = 1});
  const auto sub = h.subscription(h.customer(reseller.id), gone);
  // Removes the package row while the subscription still refers to it.
  ASSERT_TRUE(pool().exec("DELETE FROM packages WHERE id = $1", {gone.id}));
  // Without the package row no flag refuses, and the pool still has room for its one site.
  EXPECT_TRUE(check(sub.id, "perm_staging", "site"));
  h.add("site", sub, 1);
  auto st = check(sub.id, "perm_staging", "site");
  ASSERT_FALSE(st);
  // The pool is named, so the refusal did not come from the deleted package's limit of 1.
  EXPECT_EQ(st.error().message(), "quota exceeded: Reseller-Pool site-Limit (1) erreicht");
}

TEST_F(QuotaTest, LoadFailures) {
  auto missing = check(4242, "perm_staging", "site");
  ASSERT_FALSE(missing);
  // A failed load is an error of its own kind. Callers must not report it as a full quota or a
  // forbidden action.
  EXPECT_EQ(missing.error().message(), "load subscription: record not found");
  EXPECT_FALSE(missing.error().is(ErrQuotaExceeded));
  EXPECT_FALSE(missing.error().is(ErrPermissionDenied));

  // A reseller id that no reseller row has refuses, but only with a key.
  const auto cust = h.customer();
  const auto sub = h.subscription(cust, h.package());
  // The foreign key would reject a reseller id that no row has, so it is dropped before the
  // customer is pointed at 777.
  ASSERT_TRUE(pool().exec("ALTER TABLE customers DROP CONSTRAINT IF EXISTS fk_customers_reseller"));
  ASSERT_TRUE(pool().exec("UPDATE customers SET reseller_id = 777 WHERE id = $1", {cust.id}));
  // With a permission alone the reseller is not loaded, so the dangling id goes unnoticed. The
  // site check that follows does need the pool and fails.
  EXPECT_TRUE(check(sub.id, "perm_create_domains", ""));
  auto st = check(sub.id, "", "site");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "load reseller: record not found");
  EXPECT_FALSE(st.error().is(ErrQuotaExceeded));
}

struct Pooled {
  std::string_view key;
  int64_t ResellerPlan::*column;
};

// These are the keys with a pool column that also count per subscription. The customer and
// subscription pools have their own test below, as does the pass for forwarder, wordpress, joomla
// and uptime, which have no pool.
constexpr Pooled kPoolLimits[] = {
    {"site", &ResellerPlan::max_sites},
    {"container", &ResellerPlan::max_containers},
    {"domain", &ResellerPlan::max_domains},
    {"subdomain", &ResellerPlan::max_subdomains},
    {"domain_alias", &ResellerPlan::max_domain_aliases},
    {"database", &ResellerPlan::max_databases},
    {"postgres_database", &ResellerPlan::max_postgres_databases},
    {"mailbox", &ResellerPlan::max_mailboxes},
    {"ftp", &ResellerPlan::max_ftp_accounts},
    {"cronjob", &ResellerPlan::max_cron_jobs},
    {"backup", &ResellerPlan::max_backup_count},
};

// Rows of all the reseller's customers, of subscriptions in any status,
// fill the pool; another reseller's rows do not.
TEST_F(QuotaTest, ResellerPoolPerResource) {
  for (const Pooled& l : kPoolLimits) {
    SCOPED_TRACE(std::string(l.key));
    ResellerPlan wanted;
    wanted.*l.column = 2;
    const auto reseller = h.reseller(h.plan(wanted).id);
    // Has a plan with the same limit but its own customers, and its three rows would overfill the
    // pool if they were counted here.
    const auto stranger = h.reseller(h.plan(wanted).id);
    // The package sets no limit, so a refusal further down can only come from the pool.
    const auto pkg = h.package();
    const auto mine = h.subscription(h.customer(reseller.id), pkg);
    // Belongs to another customer of the same reseller and is suspended, yet its one row takes a
    // place in the pool. With the later row of mine that makes 2 of 2.
    const auto sibling = h.subscription(h.customer(reseller.id), pkg, "suspended");
    h.add(l.key, h.subscription(h.customer(stranger.id), pkg), 3);
    h.add(l.key, sibling, 1);
    EXPECT_TRUE(check(mine.id, "", l.key));
    // The pool can also be asked directly by reseller, without a subscription, and must agree with
    // the full check.
    EXPECT_TRUE(QuotaChecker(pool()).CheckResellerPool(reseller.id, l.key));
    h.add(l.key, mine, 1);
    auto st = check(mine.id, "", l.key);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrQuotaExceeded));
    EXPECT_EQ(st.error().message(),
              "quota exceeded: Reseller-Pool " + std::string(l.key) + "-Limit (2) erreicht");
  }
}

TEST_F(QuotaTest, ResellerPoolOfCustomersSubscriptionsAndAliases) {
  const auto reseller = h.reseller(h.plan({.max_customers = 2, .max_subscriptions = 2,
                                           .max_domains = 2}).id);
  QuotaChecker q(pool());
  const auto cust = h.customer(reseller.id);
  const auto sub = h.subscription(cust, h.package());
  EXPECT_TRUE(q.CheckResellerPool(reseller.id, "customer"));
  EXPECT_TRUE(q.CheckResellerPool(reseller.id, "subscription"));
  // The second customer and the second subscription fill both limits of 2. The subscription is
  // expired and still takes its place.
  h.customer(reseller.id);
  h.subscription(cust, h.package(), "expired");
  EXPECT_EQ(q.CheckResellerPool(reseller.id, "customer").error().message(),
            "quota exceeded: Reseller-Pool customer-Limit (2) erreicht");
  EXPECT_EQ(q.CheckResellerPool(reseller.id, "subscription").error().message(),
            "quota exceeded: Reseller-Pool subscription-Limit (2) erreicht");
  // Alias domain rows fill the pool although the package does not count them.
  h.add("domain", sub, 2, {.is_alias = true});
  EXPECT_FALSE(q.CheckResellerPool(reseller.id, "domain"));
  // Keys without a pool, an empty key, a reseller without a plan.
  for (std::string_view key : {"forwarder", "wordpress", "joomla", "uptime", "", "nonsense"})
    EXPECT_TRUE(q.CheckResellerPool(reseller.id, key)) << key;
  // A reseller without a plan has no pool to fill, so the key passes.
  EXPECT_TRUE(q.CheckResellerPool(h.reseller().id, "site"));
  EXPECT_EQ(q.CheckResellerPool(9999, "site").error().message(), "load reseller: record not found");
  // The empty key is answered before the reseller is loaded: id 9999 has no row, and the same id
  // with a real key fails one line up.
  EXPECT_TRUE(q.CheckResellerPool(9999, ""));
}

TEST_F(QuotaTest, ResolveSubscriptionForCustomer) {
  QuotaChecker q(pool());
  const auto cust = h.customer();
  const auto pkg = h.package({.name = "Gold"});
  // A suspended subscription is not enough. The lookup must fail while this is the only one the
  // customer has.
  h.subscription(cust, pkg, "suspended");
  auto none = q.ResolveSubscriptionForCustomer(cust.id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no active subscription found for customer " + std::to_string(cust.id) +
                ": record not found");
  const auto first = h.subscription(cust, pkg);
  h.subscription(cust, h.package());
  auto r = q.ResolveSubscriptionForCustomer(cust.id);
  ASSERT_TRUE(r) << r.error().message();
  // Of two active subscriptions the one created first is chosen, and its package name shows that
  // the package belongs to that subscription.
  EXPECT_EQ(r->subscription.id, first.id);
  ASSERT_TRUE(r->package);
  EXPECT_EQ(r->package->name, "Gold");
}

TEST_F(QuotaTest, OverusePolicy) {
  struct Case {
    std::string policy;
    int64_t alert_pct;
    int64_t usage;
    std::string status = "active";
    std::string status_after;
    std::vector<std::string> lines;  // warnings, in order
    // Stands last with a default, so that only the rows about very large quotas have to name it.
    int64_t quota = 1000;
  };
  const std::string alert = "subscription disk usage exceeds alert threshold";
  const std::string blocked = "subscription suspended due to disk overuse";
  const std::string notified = "subscription disk quota exceeded (notify policy)";
  // With a quota of 1000 and 80 percent the warning starts at exactly 800, so 799 is silent.
  // Blocking needs more than the quota: 1000 stays active, 1001 is suspended. A percentage of 0 or
  // 100 gives no warning. An already suspended subscription logs nothing, and an unknown policy
  // does nothing. For the largest quota 99 percent is 9131138316486228048 rounded down, so one
  // less is silent; multiplying by 99 before dividing would overflow int64_t.
  const Case cases[] = {
      {"block", 80, 799, "active", "active", {}},
      {"block", 80, 800, "active", "active", {alert}},
      {"block", 80, 1000, "active", "active", {alert}},
      {"block", 80, 1001, "active", "suspended", {alert, blocked}},
      {"block", 0, 1001, "expired", "suspended", {blocked}},
      {"block", 100, 5000, "active", "suspended", {blocked}},
      {"block", 80, 5000, "suspended", "suspended", {}},
      {"notify", 99, 1001, "active", "active", {alert, notified}},
      {"allow", 1, 1001, "active", "active", {alert}},
      {"shrug", 0, 1001, "active", "active", {}},
      // A quota near the largest value: its share is no overflow.
      {"block", 80, 0, "active", "active", {}, std::numeric_limits<int64_t>::max()},
      {"block", 99, 9131138316486228047, "active", "active", {}, std::numeric_limits<int64_t>::max()},
      {"block", 99, 9131138316486228048, "active", "active", {alert},
       std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " " + std::to_string(c.alert_pct) + " " + std::to_string(c.usage));
    Package p{.disk_quota_mb = c.quota};
    p.overuse_policy = c.policy;
    p.disk_alert_pct = c.alert_pct;
    const auto pkg = h.package(p);
    // Written once more by id, so the row holds the percentage of the case as it stands, including
    // 0.
    ASSERT_TRUE(db::update_id<Package>(pool(), pkg.id, {{&Package::disk_alert_pct, c.alert_pct}}));
    auto sub = h.subscription(h.customer(), pkg, c.status);
    ASSERT_TRUE(db::update_id<models::Subscription>(
        pool(), sub.id, {{&models::Subscription::disk_usage_mb, c.usage}}));
    // Starts after the rows are set up, so the messages compared below are those of the
    // enforcement alone.
    LogCapture logs;
    // Suspending or warning is a success of the call, not an error. What happened can be read only
    // from the stored status and the log.
    ASSERT_TRUE(QuotaChecker(pool()).EnforceOverusePolicy(sub.id, nullptr, CallContext::background()));
    EXPECT_EQ(status_of(sub.id), c.status_after);
    EXPECT_EQ(logs.messages(), c.lines);
    // Runs zero times for cases without a suspension. The comparison of all messages above already
    // makes sure the line is there when it is expected.
    for (const auto& line : logs.with_msg(blocked)) {
      EXPECT_EQ(line.at("subscription_id").to_number<int64_t>(), int64_t(sub.id));
      EXPECT_EQ(line.at("usage_mb").to_number<int64_t>(), c.usage);
      EXPECT_EQ(line.at("quota_mb").to_number<int64_t>(), c.quota);
    }
    for (const auto& line : logs.with_msg(alert))
      EXPECT_EQ(line.at("alert_pct").to_number<int64_t>(), c.alert_pct);
  }
  // No quota, no package, no subscription.
  const auto unlimited = h.subscription(h.customer(), h.package({.disk_quota_mb = 0}));
  // A disk quota of 0 means unlimited, so there is nothing to enforce and the call succeeds.
  EXPECT_TRUE(QuotaChecker(pool()).EnforceOverusePolicy(unlimited.id, nullptr, CallContext::background()));
  EXPECT_EQ(QuotaChecker(pool()).EnforceOverusePolicy(31337, nullptr, CallContext::background()).error().message(),
            "load subscription: record not found");
}

}  // namespace
}  // namespace zorvik::testing
