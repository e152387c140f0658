// The permission catalogue through the assembled route: the administrator's
// and the reseller's fixed answers, a customer's plan with its extension
// grants, the choice of subscription and the usage figures.
#include <gtest/gtest.h>

#include "handlers/auth/access_fixture.h"
#include "models/notify.h"

namespace zorvik::testing {
namespace {

// Seeds users, plans and extensions in the database, asks /api/v1/my/permissions as a logged-in
// caller, and checks the role, the permission flags and the limits in the answer. The rows go in
// first, through the fixture's make_ functions and extension(), because the route builds its
// answer from them. permissions() then sends the request and hands back a copy of its data object.
// The tests compare whole sizes as well as single keys, so an entry too many fails just as a wrong
// value does.
class PermissionsTest : public AccessTest {
 protected:
  // The ASSERT returns from this helper only, so after a failed insert the calling test runs on
  // with the failure recorded. The administrator's test relies on a stored false for enabled, the
  // field named in as_given, to keep ext_beta out of the answer.
  void extension(std::string id, bool enabled, std::string manifest) {
    models::Extension e{.id = std::move(id),
                        .name = "ext",
                        .type = "http",
                        .enabled = enabled,
                        .manifest = std::move(manifest)};
    auto st = db::insert(pool(), e, {.as_given = {&models::Extension::enabled}});
    ASSERT_TRUE(st) << st.error().message();
  }
  static std::string manifest(std::string_view key, bool def) {
    return boost::json::serialize(boost::json::object{
        {"permissions", boost::json::object{{"package_key", key}, {"default", def}}}});
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The object is
  // copied out of the parsed body, so references a test takes into the result stay valid as long
  // as its own variable lives.
  boost::json::object permissions(const std::string& auth, std::string query = {}) {
    auto r = as(auth, "GET", "/api/v1/my/permissions" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    return v.is_object() ? v.at("data").as_object() : boost::json::object{};
  }
  // The comparison binds tighter than +=, so n grows by one for each match. as_bool() throws on
  // any other JSON type, which makes the count also a check that every entry is a boolean.
  static int count_value(const boost::json::object& perms, bool value) {
    int n = 0;
    for (const auto& kv : perms) n += kv.value().as_bool() == value;
    return n;
  }
};

// The administrator gets ext_alpha as true although its manifest defaults to false: being enabled
// is enough. A manifest that is not JSON, or is empty, adds no key and does not fail the request.
TEST_F(PermissionsTest, AdministratorGetsTheCatalogueAndEveryEnabledExtension) {
  extension("alpha", true, manifest("ext_alpha", false));
  extension("beta", false, manifest("ext_beta", true));
  extension("gamma", true, "not json");
  extension("delta", true, "");
  auto d = permissions(login_bearer(make_user({.role = "admin"})));
  EXPECT_EQ(d.at("role"), "admin");
  EXPECT_FALSE(d.contains("allowed_php_versions"));
  EXPECT_EQ(d.at("limits"), boost::json::object{});
  const auto& perms = d.at("permissions").as_object();
  // 35 catalogue keys plus ext_alpha. Two of the 36 are false, perm_require_custom_backup_target
  // and ssh_access, which leaves the 34 counted as true.
  EXPECT_EQ(perms.size(), 36u);
  EXPECT_EQ(count_value(perms, true), 34);
  EXPECT_FALSE(perms.at("perm_require_custom_backup_target").as_bool());
  EXPECT_FALSE(perms.at("ssh_access").as_bool());
  EXPECT_TRUE(perms.at("perm_access_phpmyadmin").as_bool());
  EXPECT_TRUE(perms.at("ext_alpha").as_bool());
  EXPECT_FALSE(perms.contains("ext_beta"));
}

// Four callers share one answer: a reseller, a user without a customer row, a customer without a
// subscription, and one whose only subscription is suspended. ext_alpha defaults to true and is
// still absent, so extension keys do not appear without a plan.
TEST_F(PermissionsTest, ResellerAndCustomerWithoutPlanGetNothing) {
  extension("alpha", true, manifest("ext_alpha", true));
  auto plain_customer = make_user();
  make_customer(plain_customer);
  auto suspended = make_user();
  auto sc = make_customer(suspended);
  make_subscription(sc.id, make_package().id, "suspended");
  for (const auto& u : {make_user({.role = "reseller"}), make_user(), plain_customer, suspended}) {
    auto d = permissions(login_bearer(u));
    EXPECT_EQ(d.at("role").as_string(), u.role);
    EXPECT_FALSE(d.contains("allowed_php_versions"));
    EXPECT_EQ(d.at("limits"), boost::json::object{});
    const auto& perms = d.at("permissions").as_object();
    EXPECT_EQ(perms.size(), 35u) << u.email;
    EXPECT_EQ(count_value(perms, false), 35);
  }
}

TEST_F(PermissionsTest, CustomerPlanWithExtensionGrants) {
  // First read decides a shared key; a catalogue key cannot be taken over.
  extension("a-granted", true, manifest("ext_granted", true));
  // This and the next extension declare the same key with opposite defaults. The answer must be
  // true, the default of b-default, and the key is counted once.
  extension("b-default", true, manifest("ext_default", true));
  extension("c-shadow", true, manifest("ext_default", false));
  // Claims a catalogue key with a default of true. The plan below does not set ssh_access, and the
  // answer must stay false.
  extension("d-catalogue", true, manifest("ssh_access", true));
  extension("e-off", true, manifest("ext_off", false));
  // The extension map overrides manifest defaults in both directions: ext_granted goes from true
  // to false and ext_off from false to true. ext_default is not named in it and so keeps its
  // default.
  models::Package p{.name = "Gold",
                    .max_sites = 3,
                    .max_databases = 5,
                    .max_postgres_databases = 2,
                    .perm_create_domains = true,
                    .perm_require_custom_backup_target = true,
                    .extension_permissions = {R"({"ext_granted":false,"ext_off":true})"},
                    .allowed_php_versions = "8.2,8.3",
                    .max_traffic_gb = 10};
  // Reassigned because the stored package carries the id that the subscription needs.
  p = make_package(p);
  auto cu = make_user();
  auto c = make_customer(cu);
  auto sub = make_subscription(c.id, p.id);

  auto d = permissions(login_bearer(cu));
  EXPECT_EQ(d.at("role"), "customer");
  EXPECT_EQ(d.at("allowed_php_versions"), "8.2,8.3");
  const auto& perms = d.at("permissions").as_object();
  // Five extensions add only three keys, ext_granted, ext_default and ext_off: c-shadow repeats a
  // key and d-catalogue names one that is already among the 35.
  EXPECT_EQ(perms.size(), 35u + 3u);
  EXPECT_TRUE(perms.at("perm_create_domains").as_bool());
  // The plan above names only perm_require_custom_backup_target, yet this permission is expected
  // to be true as well.
  EXPECT_TRUE(perms.at("perm_custom_backup_target").as_bool());
  EXPECT_TRUE(perms.at("perm_require_custom_backup_target").as_bool());
  EXPECT_FALSE(perms.at("ssh_access").as_bool());
  EXPECT_FALSE(perms.at("ext_granted").as_bool());
  EXPECT_TRUE(perms.at("ext_default").as_bool());
  EXPECT_TRUE(perms.at("ext_off").as_bool());
  const auto& limits = d.at("limits").as_object();
  // The limits object mixes the plan's ceilings with the usage figures, so adding either kind
  // changes this number.
  EXPECT_EQ(limits.size(), 25u);
  EXPECT_EQ(limits.at("max_sites").as_int64(), 3);
  EXPECT_EQ(limits.at("max_postgres_databases").as_int64(), 2);
  EXPECT_EQ(limits.at("max_traffic_gb").as_int64(), 10);
  EXPECT_EQ(limits.at("sites_used").as_int64(), 0);
  EXPECT_EQ(limits.at("traffic_used_mb").as_int64(), 0);
  (void)sub;
}

// Each package has its own max_sites, so the value in the answer shows which subscription was
// chosen: 1 for low, 2 for high, 9 for off and 7 for foreign.
TEST_F(PermissionsTest, ChoosesTheLowestActiveSubscriptionUnlessNamed) {
  auto cu = make_user();
  auto c = make_customer(cu);
  auto low = make_subscription(c.id, make_package({.name = "low", .max_sites = 1}).id);
  auto high = make_subscription(c.id, make_package({.name = "high", .max_sites = 2}).id);
  auto off = make_subscription(c.id, make_package({.name = "off", .max_sites = 9}).id, "suspended");
  auto other_user = make_user();
  auto foreign = make_subscription(make_customer(other_user).id,
                                   make_package({.name = "foreign", .max_sites = 7}).id);
  const std::string me = login_bearer(cu);
  // A named subscription that is suspended, belongs to another customer or is not a number gives
  // the answer without a plan. It neither falls back to the default choice, which would show 1,
  // nor turns into an error status, since permissions() expects 200.
  const struct {
    std::string query;
    int64_t max_sites;  // -1: the answer without a plan
  } cases[] = {
      {"", 1},
      {"?subscription_id=" + std::to_string(high.id), 2},
      {"?subscription_id=" + std::to_string(low.id), 1},
      {"?subscription_id=" + std::to_string(off.id), -1},
      {"?subscription_id=" + std::to_string(foreign.id), -1},
      {"?subscription_id=abc", -1},
  };
  for (const auto& k : cases) {
    auto d = permissions(me, k.query);
    const auto& limits = d.at("limits").as_object();
    if (k.max_sites < 0) {
      EXPECT_TRUE(limits.empty()) << k.query;
      EXPECT_FALSE(d.contains("allowed_php_versions")) << k.query;
    } else {
      ASSERT_TRUE(limits.contains("max_sites")) << k.query;
      EXPECT_EQ(limits.at("max_sites").as_int64(), k.max_sites) << k.query;
    }
  }
}

// Both subscriptions belong to one customer, so a figure summed per customer instead of per
// subscription would come out too high.
TEST_F(PermissionsTest, UsageCountsTheChosenSubscription) {
  auto cu = make_user();
  auto c = make_customer(cu);
  auto sub = make_subscription(c.id, make_package().id);
  auto other = make_subscription(c.id, make_package().id);
  const Time now = Time::now();
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(now.time_point())};
  // Midnight UTC on the first of the current month: a now of 17 May at 15:00 gives 1 May 00:00.
  // The traffic rows are placed around this boundary.
  const Time month = Time::from_unix_micros(
      duration_cast<microseconds>(sys_days{ymd.year() / ymd.month() / 1}.time_since_epoch())
          .count());
  auto ok = [](const Result<db::Rows>& r) { ASSERT_TRUE(r) << r.error().message(); };
  // 1.5 MiB this month (1 MiB after truncation), 10 MiB the month before,
  // 4 MiB on another subscription.
  ok(
      pool().exec("INSERT INTO traffic_records (subscription_id, date, outbound_bytes) VALUES "
                  "($1, $2, 1048576), ($1, $5, 524288), ($1, $3, 10485760), ($4, $2, 4194304)",
                  {sub.id, month, month + duration_cast<Time::Micros>(-seconds(1)), other.id,
                   month + duration_cast<Time::Micros>(hours(1))}));
  // Two mysql databases and one postgres database go to the chosen subscription, and the figures
  // count the engines apart, 2 and 1. x1 on the other subscription would make the first figure 3.
  for (const auto& [name, engine, on] :
       {std::tuple{"d1", "mysql", sub.id}, std::tuple{"d2", "mysql", sub.id},
        std::tuple{"p1", "postgres", sub.id}, std::tuple{"x1", "mysql", other.id}})
    ok(
        pool().exec("INSERT INTO databases (subscription_id, customer_id, name, db_user, engine) "
                    "VALUES ($1, $2, $3, $3, $4)",
                    {on, c.id, name, engine}));
  for (const auto& [name, alias] : {std::pair{"a.example", false}, std::pair{"b.example", true}})
    ok(
        pool().exec("INSERT INTO domains (subscription_id, customer_id, name, is_alias) "
                    "VALUES ($1, $2, $3, $4)",
                    {sub.id, c.id, name, alias}));

  auto d = permissions(login_bearer(cu), "?subscription_id=" + std::to_string(sub.id));
  const auto& limits = d.at("limits").as_object();
  // The row dated exactly at the start of the month counts, the one a second earlier does not.
  // 1048576 + 524288 bytes are 1.5 MiB, reported as 1; letting in the older row would give 11.
  EXPECT_EQ(limits.at("traffic_used_mb").as_int64(), 1);
  EXPECT_EQ(limits.at("databases_used").as_int64(), 2);
  EXPECT_EQ(limits.at("postgres_databases_used").as_int64(), 1);
  // b.example is an alias and does not count towards the domains used.
  EXPECT_EQ(limits.at("domains_used").as_int64(), 1);
  EXPECT_EQ(limits.at("mailboxes_used").as_int64(), 0);
}

}  // namespace
}  // namespace zorvik::testing
