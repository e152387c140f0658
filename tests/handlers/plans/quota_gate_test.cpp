// The permission and quota gate as a handler sees it (status and envelope
// of every refusal), its subscription helpers, and the two quota status
// routes through the assembled API.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "app/router.h"
#include "base/text.h"
#include "config/config.h"
#include "db/record.h"
#include "handlers/common/quota_gate.h"
#include "http/context.h"
#include "http/dispatch.h"
#include "http/engine.h"
#include "models/sites.h"
#include "services/services.h"
#include "support/hosting.h"
#include "support/identity.h"
#include "support/pg.h"
#include "support/statement_faults.h"

namespace zorvik::testing {
namespace {

using handlers::quotaCheckSub;
using models::Package;

// The gate writes its own refusal and the test route writes a body just when the gate returns
// true, so one response shows either the refusal or the pass. Each request thus checks both the
// return value and what was written.
class GateTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    h.clear();
    // The lambda captures the fixture, which also owns the engine, so the route cannot outlive
    // what it uses. An id that is missing or does not parse becomes 0, the value that asks the
    // gate to pick the customer's default subscription.
    gate_.GET("/gate", [this](http::Context& c) {
      auto customer = text::parse_id(c.query("customer"));
      auto sub = text::parse_id(c.query("sub"));
      // On false nothing more may be written here: the response already holds the refusal that the
      // tests compare byte for byte.
      if (quotaCheckSub(c, pool(), customer.value_or(0), sub.value_or(0), c.query("perm"),
                        c.query("resource")))
        c.ok("passed");
    });
  }

  // The gate's answer for these arguments: passing writes {"data":"passed"}.
  http::Response gate(uint64_t customer, uint64_t sub, std::string_view perm,
                      std::string_view resource) {
    // The arguments go into the query string without percent-encoding, so a new key must consist
    // of characters that are plain in a URL, as the lower-case names with underscores used below
    // are.
    return http::testing::get(gate_, "/gate?customer=" + std::to_string(customer) +
                                         "&sub=" + std::to_string(sub) + "&perm=" +
                                         std::string(perm) + "&resource=" +
                                         std::string(resource));
  }

  // The object keeps its insertion order when serialised, so comparing strings also fixes the
  // order of data, error and message. A refusal carries a null data field.
  static std::string envelope(std::string_view error, std::string_view message) {
    return boost::json::serialize(boost::json::object{
        {"data", nullptr}, {"error", error}, {"message", message}});
  }

  Hosting h{pool()};
  http::Engine gate_;
};

constexpr std::string_view kPassed = R"({"data":"passed","error":null,"message":"OK"})";

// Every refusal with its status, code and text, for a package limit of 2
// and a pool limit of 3 per resource; limits of 0 never refuse.
TEST_F(GateTest, RefusalsPerResourceAndLimit) {
  // The member pointers let one loop body set a different limit column for each resource, with no
  // branch per key. A new resource needs a row here and, if its flag is on by default, an entry in
  // the update that switches flags off.
  struct Case {
    std::string_view resource;
    std::string_view perm;
    int64_t Package::*column;
    int64_t models::ResellerPlan::*pool;  // nullptr: no pool for the key
  };
  using models::ResellerPlan;
  // The forwarder, wordpress, joomla and uptime rows have no reseller pool. Site and domain share
  // one permission flag but have separate limits and counts.
  const Case cases[] = {
      {"site", "perm_create_domains", &Package::max_sites, &ResellerPlan::max_sites},
      {"container", "perm_docker", &Package::max_containers, &ResellerPlan::max_containers},
      {"domain", "perm_create_domains", &Package::max_domains, &ResellerPlan::max_domains},
      {"subdomain", "perm_create_subdomains", &Package::max_subdomains,
       &ResellerPlan::max_subdomains},
      {"domain_alias", "perm_create_domain_aliases", &Package::max_domain_aliases,
       &ResellerPlan::max_domain_aliases},
      {"database", "perm_create_databases", &Package::max_databases,
       &ResellerPlan::max_databases},
      {"postgres_database", "perm_create_postgres", &Package::max_postgres_databases,
       &ResellerPlan::max_postgres_databases},
      {"mailbox", "perm_create_mailboxes", &Package::max_mailboxes, &ResellerPlan::max_mailboxes},
      {"forwarder", "perm_create_forwarders", &Package::max_forwarders, nullptr},
      {"ftp", "perm_create_ftp", &Package::max_ftp_accounts, &ResellerPlan::max_ftp_accounts},
      {"cronjob", "perm_create_cronjobs", &Package::max_cron_jobs, &ResellerPlan::max_cron_jobs},
      {"backup", "perm_manage_backup", &Package::max_backup_count,
       &ResellerPlan::max_backup_count},
      {"wordpress", "perm_wordpress_toolkit", &Package::max_wordpress_installs, nullptr},
      {"joomla", "perm_joomla_toolkit", &Package::max_joomla_installs, nullptr},
      {"uptime", "perm_uptime_monitor", &Package::max_uptime_monitors, nullptr},
  };
  // Each pass creates its own plan, reseller, package and customers. Nothing is cleared between
  // passes, so sharing a reseller or a subscription would let the usage of one resource leak into
  // the limits of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource));
    const std::string key(c.resource), perm(c.perm);
    // Flag on, package limit 2, pool limit 3.
    ResellerPlan plan;
    // Just the pool under test gets a limit; the other pools keep the plan's defaults. A 409 can
    // then be traced to this resource alone.
    if (c.pool) plan.*c.pool = 3;
    const auto reseller = h.reseller(h.plan(plan).id);
    Package limited;
    limited.*c.column = 2;
    // The flags that are off by default.
    limited.perm_docker = limited.perm_create_postgres = limited.perm_word_press_toolkit =
        limited.perm_joomla_toolkit = limited.perm_uptime_monitor = true;
    const auto pkg = h.package(limited);
    const auto cust = h.customer(reseller.id);
    const auto sub = h.subscription(cust, pkg);

    // One of 2 is used, so there is room for one more. The check runs by explicit id and with id
    // 0, which must resolve to the same subscription because it is the customer's only one so far.
    h.add(key, sub, 1);
    EXPECT_EQ(gate(cust.id, sub.id, perm, key).body, kPassed);
    EXPECT_EQ(gate(cust.id, 0, perm, key).body, kPassed);
    // Usage is now 2 against a limit of 2: the gate refuses when the count reaches the limit, not
    // when it passes it. The reseller's pool stands at 2 of 3 here, so this refusal can come from
    // the package limit alone.
    h.add(key, sub, 1);
    auto full = gate(cust.id, 0, perm, key);
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(full.body, envelope("quota_exceeded", "quota exceeded: " + key + "-Limit (2) erreicht"));

    // The pool fills from a sibling customer's subscription on an unlimited package.
    const auto sibling = h.subscription(h.customer(reseller.id), h.package());
    // The third unit under this reseller: 2 from the first customer plus 1 here reaches the pool
    // limit of 3, although the sibling's own package sets no limit.
    h.add(key, sibling, 1);
    // The permission key is empty, which skips the flag step. The sibling's default package lacks
    // flags such as perm_docker, so naming the key would give a 403 before the pool is looked at.
    auto pooled = gate(sibling.customer_id, sibling.id, "", key);
    if (c.pool) {
      EXPECT_EQ(pooled.status, 409);
      EXPECT_EQ(pooled.body, envelope("quota_exceeded",
                                      "quota exceeded: Reseller-Pool " + key + "-Limit (3) erreicht"));
    } else {
      EXPECT_EQ(pooled.body, kPassed);
    }

    // The flag off refuses before any count.
    auto off = h.package();
    // A second subscription of the same customer, so the ownership step passes and the flag is
    // what is left to refuse.
    const auto flagless = h.subscription(cust, off);
    // These nine flags are on by default. With the five that are off by default they cover each
    // permission key in the table, so the one package serves all rows. The update changes the
    // stored row; the test goes on using just the id of the local copy.
    ASSERT_TRUE(db::update_id<Package>(pool(), off.id, {{&Package::perm_create_domains, false},
                                                        {&Package::perm_create_subdomains, false},
                                                        {&Package::perm_create_databases, false},
                                                        {&Package::perm_create_mailboxes, false},
                                                        {&Package::perm_create_forwarders, false},
                                                        {&Package::perm_create_ftp, false},
                                                        {&Package::perm_create_cronjobs, false},
                                                        {&Package::perm_manage_backup, false},
                                                        {&Package::perm_create_domain_aliases,
                                                         false}}));
    // For pooled resources the pool is already full at 3 of 3, so counting first would answer 409.
    // The 403 shows that the flag is checked before the limits.
    auto refused = gate(cust.id, flagless.id, perm, key);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, envelope("permission_denied",
                                     "permission denied: " + perm + " ist in diesem Paket nicht erlaubt"));
  }
}

TEST_F(GateTest, OwnershipAndDefaultSubscription) {
  const auto pkg = h.package();
  const auto me = h.customer();
  const auto other = h.customer();
  // A real, active subscription, so that its owner is the sole reason for the refusal below.
  const auto theirs = h.subscription(other, pkg);
  const auto forbidden = envelope("forbidden", "Subscription gehört nicht zu diesem Kunden");
  // Another customer's subscription and one that does not exist answer alike.
  for (uint64_t id : {theirs.id, uint64_t(987654)}) {
    // Both keys are empty, which leaves ownership as the one step that can refuse. Equal answers
    // keep a customer from learning whether a foreign id exists.
    auto r = gate(me.id, id, "", "");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, forbidden);
  }
  // Only suspended and expired subscriptions: none by default, but one
  // named by id passes the ownership step (and both empty keys: nothing else).
  const auto suspended = h.subscription(me, pkg, "suspended");
  h.subscription(me, pkg, "expired");
  // Id 0 searches active subscriptions only. Finding none has its own code, no_subscription,
  // distinct from the forbidden answer for a foreign id, though both are 403.
  auto none = gate(me.id, 0, "", "");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.body, envelope("no_subscription", "Keine aktive Subscription vorhanden"));
  // Status matters for the default choice, not for an id given by the caller. The flag and limit
  // steps run here too and pass, as the default package allows domains and sets no site limit.
  EXPECT_EQ(gate(me.id, suspended.id, "perm_create_domains", "site").body, kPassed);

  // With id 0 the active subscription with the lowest id is charged.
  const auto first = h.subscription(me, h.package({.max_sites = 1}));
  h.subscription(me, pkg);
  h.add("site", first, 1);
  EXPECT_EQ(gate(me.id, 0, "", "site").status, 409);
  EXPECT_EQ(handlers::getSubscriptionIDForCustomer(pool(), me.id), first.id);
  EXPECT_EQ(handlers::getSubscriptionIDForCustomer(pool(), other.id), theirs.id);
  // An unknown customer yields the value 0, not an error. Callers must tell that 0 apart from a
  // failed read, which the fault cases in SubscriptionHelpers cover.
  EXPECT_EQ(handlers::getSubscriptionIDForCustomer(pool(), 424242), uint64_t{0});
}

TEST_F(GateTest, ExtensionKeysAndLoadFailures) {
  Package p;
  // An extension key grants its permission only when it holds the JSON value true. The number 1 is
  // refused just like a key that is absent.
  p.extension_permissions.text = R"({"perm_git_deploy": true, "perm_malware_scan": 1})";
  const auto cust = h.customer();
  const auto sub = h.subscription(cust, h.package(p));
  EXPECT_EQ(gate(cust.id, sub.id, "perm_git_deploy", "").body, kPassed);
  for (std::string_view key : {"perm_malware_scan", "perm_not_there"}) {
    auto r = gate(cust.id, sub.id, key, "");
    EXPECT_EQ(r.status, 403) << key;
    EXPECT_EQ(r.body, envelope("permission_denied",
                               "permission denied: " + std::string(key) +
                                   " ist in diesem Paket nicht erlaubt"));
  }
  // A customer whose reseller row is gone: the checker's load error is shown
  // as a permission refusal.
  ASSERT_TRUE(pool().exec("ALTER TABLE customers DROP CONSTRAINT IF EXISTS fk_customers_reseller"));
  // No reseller has this id, so the foreign key has to be dropped first or the database would
  // reject the update.
  ASSERT_TRUE(pool().exec("UPDATE customers SET reseller_id = 55555 WHERE id = $1", {cust.id}));
  // With an empty permission key no flag can cause the 403. The default subscription is still
  // found, and the refusal arises afterwards, when the limits for the site resource need the
  // reseller.
  auto r = gate(cust.id, 0, "", "site");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, envelope("permission_denied", "load reseller: record not found"));
}

TEST_F(GateTest, SubscriptionHelpers) {
  const auto pkg = h.package();
  const auto cust = h.customer();
  const auto sub = h.subscription(cust, pkg);
  h.add("site", sub, 1);
  // The query has no filter: it relies on the one site added above being the sole row in the
  // table.
  auto site = db::first(pool(), db::Query<models::Site>());
  ASSERT_TRUE(site);
  EXPECT_EQ(handlers::getSubscriptionIDForSite(pool(), site->id), sub.id);
  EXPECT_EQ(handlers::getSubscriptionIDForSite(pool(), 0), uint64_t{0});
  EXPECT_EQ(handlers::getSubscriptionIDForSite(pool(), 99999), uint64_t{0});

  // The main domain of an active subscription wins over the domain row's own
  // subscription; names compare without letter case and final dot.
  const auto other = h.subscription(cust, pkg);
  // The same name is also stored below as a domain row of the other subscription, so the returned
  // id tells which of the two sources answered.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET main_domain = 'shop.example' WHERE id = $1",
                          {other.id}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (subscription_id, customer_id, name) VALUES ($1, $2, 'shop.example'),"
      " ($1, $2, 'blog.example')",
      {sub.id, cust.id}));
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), cust.id, "shop.example"), other.id);
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), cust.id, "blog.example"), sub.id);
  // The lookup is limited to the given customer: a name that exists for someone else gives 0, the
  // same answer as a name nobody has.
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), h.customer().id, "blog.example"),
            uint64_t{0});
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), cust.id, "news.example"), uint64_t{0});
  // Stored and asked in another letter case or with a final dot.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (subscription_id, customer_id, name) VALUES ($1, $2, 'Mixed.Example.')",
      {sub.id, cust.id}));
  // The main domain is stored in lower case without a dot, so these spellings test the normalising
  // of the asked name. The mixed row tests the stored side as well.
  for (std::string_view asked : {"Shop.example", "SHOP.EXAMPLE.", "shop.example."})
    EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), cust.id, asked), other.id) << asked;
  for (std::string_view asked : {"mixed.example", "MIXED.example.", "Blog.Example."})
    EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), cust.id, asked), sub.id) << asked;
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET main_domain = 'Shop.Example.' WHERE id = $1",
                          {other.id}));
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), cust.id, "shop.example"), other.id);
  // A suspended subscription's main domain falls through to the domain row.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1",
                          {other.id}));
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(pool(), cust.id, "shop.example"), sub.id);

  // checkPackagePermission: no ownership, no limits; a missing package refuses.
  Package p;
  // One field answers to two keys, the name of the column and the shorter
  // perm_custom_backup_target; both are asked below.
  p.perm_require_custom_backup_target = true;
  const auto backup_pkg = h.package(p);
  const auto backup_sub = h.subscription(h.customer(), backup_pkg);
  EXPECT_EQ(handlers::checkPackagePermission(pool(), backup_sub.id, "perm_custom_backup_target"),
            true);
  EXPECT_EQ(handlers::checkPackagePermission(pool(), backup_sub.id,
                                             "perm_require_custom_backup_target"),
            true);
  EXPECT_EQ(handlers::checkPackagePermission(pool(), backup_sub.id, "perm_staging"), false);
  // A missing subscription is a plain false, not an error, both for 0 and for an id without a row.
  EXPECT_EQ(handlers::checkPackagePermission(pool(), 0, "perm_create_domains"), false);
  EXPECT_EQ(handlers::checkPackagePermission(pool(), 777777, "perm_create_domains"), false);
  // The subscription stays behind with a package id that leads nowhere. The key asked next was
  // true a moment ago, so the false comes from the missing package.
  ASSERT_TRUE(pool().exec("DELETE FROM packages WHERE id = $1", {backup_pkg.id}));
  EXPECT_EQ(handlers::checkPackagePermission(pool(), backup_sub.id, "perm_custom_backup_target"),
            false);

  // A failed read is its error, never "none": each statement in turn.
  StatementFaults faults;
  FaultyExecutor failing(pool(), faults);
  // Arms a fault for statements containing the fragment, runs the lookup through the failing
  // executor and expects an error. The hit count is read before clear, and clearing keeps one
  // fault from reaching the next case.
  const auto failed = [&](std::string fragment, auto lookup) {
    SCOPED_TRACE(fragment);
    faults.fail(fragment, ConnectionLost());
    auto r = lookup();
    const int ran = faults.failed();
    faults.clear();
    // Without this count a lookup failing for some other reason would pass, and a reworded
    // statement would go unnoticed.
    EXPECT_GT(ran, 0) << "the statement named never ran";
    EXPECT_FALSE(r.has_value());
  };
  failed(R"(FROM "subscriptions")",
         [&] { return handlers::getSubscriptionIDForCustomer(failing, cust.id); });
  failed("FROM sites", [&] { return handlers::getSubscriptionIDForSite(failing, site->id); });
  // A domain lookup reads main domains first, then domain rows. The name blog.example matches no
  // main domain, so it gets as far as the second statement, which the next case breaks.
  failed("main_domain", [&] {
    return handlers::getSubscriptionIDForDomain(failing, cust.id, "blog.example");
  });
  failed("FROM domains", [&] {
    return handlers::getSubscriptionIDForDomain(failing, cust.id, "blog.example");
  });
  // The permission check reads the subscription, then its package. A missing row in either gives
  // false, but a failed read must surface as an error.
  failed(R"(FROM "subscriptions")",
         [&] { return handlers::checkPackagePermission(failing, sub.id, "perm_create_domains"); });
  failed(R"(FROM "packages")",
         [&] { return handlers::checkPackagePermission(failing, sub.id, "perm_create_domains"); });
}

}  // namespace
}  // namespace zorvik::testing
