// Packages, customers, resellers and reseller plans against a real server:
// what a bare insert stores, the JSON form of each record, and what the
// declared sizes and unique indexes refuse.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/schema.h"
#include "json/json.h"
#include "models/customers.h"
#include "models/packages.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using models::Customer;
using models::Package;
using models::Reseller;
using models::ResellerPlan;

// Fixture that gives each test four empty tables built from the record declarations, so the counts
// and unique keys checked in one test owe nothing to rows left by another.
class CustomersPackagesTest : public DbTest {
 protected:
  // The base set-up has to come first, since pool() is used right after it. A failed ASSERT here
  // is fatal, and GoogleTest then skips the test body instead of running it against missing
  // tables.
  void SetUp() override {
    DbTest::SetUp();
    // Dropping first makes the sync below build the tables from nothing, and rows of the previous
    // test go with them. IF EXISTS lets the first run on an empty database pass.
    ASSERT_TRUE(pool().exec_script(
        "DROP TABLE IF EXISTS packages; DROP TABLE IF EXISTS customers; "
        "DROP TABLE IF EXISTS resellers; DROP TABLE IF EXISTS reseller_plans"));
    // This list must name the model of each table dropped above; a table dropped but not listed
    // would be missing when a test inserts into it.
    const db::Model* models[] = {&db::model<Package>(), &db::model<Customer>(),
                                 &db::model<Reseller>(), &db::model<ResellerPlan>()};
    auto s = db::sync_schema(pool(), models);
    // The text after << is evaluated only when the check fails, so error() is not asked of a
    // successful result. The same pattern is used throughout the tests.
    ASSERT_TRUE(s) << s.error().message();
  }

  // The stored row as the database itself shows it, keyed by column.
  boost::json::object stored_row(std::string_view table, uint64_t id) {
    // A table name cannot be a bound parameter, because $1 can stand only for a value, so it is
    // added as an identifier and just the id is bound. row_to_json turns the row into one JSON
    // text, whatever columns the table has.
    db::DynamicSql sql("SELECT row_to_json(t)::text FROM ");
    sql.ident(table).add(" t WHERE id = $1");
    auto rows = pool().exec(sql, {id});
    // EXPECT rather than ASSERT: a fatal assertion returns without a value and would not compile
    // in a function that returns an object.
    EXPECT_TRUE(rows) << rows.error().message();
    // A failed query or an id that matches no row gives an empty object. Callers notice it through
    // their size check, or through at(), which throws on a missing key.
    if (!rows || rows->size() != 1) return {};
    return boost::json::parse(rows->get<std::string>(0, 0)).as_object();
  }
};

// Collects the keys in the order in which they were parsed, which Boost.JSON keeps. Comparing the
// result with a list therefore checks the order of the keys as well as their names.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// The JSON keys of a package in the order of its columns.
const std::vector<std::string> kPackageKeys = {
    "id", "name", "owner_type", "owner_id", "disk_quota_mb", "max_inodes", "max_sites",
    "max_domains", "max_subdomains", "max_domain_aliases", "max_databases",
    "max_postgres_databases", "max_mailboxes", "max_mailbox_quota_mb", "max_mail_quota_total_mb",
    "max_forwarders", "max_db_quota_mb", "max_db_connections", "max_db_queries_per_hour",
    "max_db_statement_timeout_ms", "max_ftp_accounts", "max_cron_jobs", "max_backup_count",
    "max_wordpress_installs", "max_joomla_installs", "max_prestashop_installs",
    "max_uptime_monitors", "php_workers", "slice_memory_max_mb", "slice_cpu_quota_pct",
    "slice_tasks_max", "slice_io_read_mbps", "slice_io_write_mbps", "slice_io_read_iops",
    "slice_io_write_iops", "max_php_memory_mb", "max_php_upload_mb", "max_php_post_mb",
    "max_php_exec_time", "max_php_input_vars", "default_php_memory_mb", "default_php_upload_mb",
    "default_php_post_mb", "default_php_exec_time", "default_php_input_vars",
    "perm_create_domains", "perm_create_subdomains", "perm_create_databases",
    "perm_create_mailboxes", "perm_create_forwarders", "perm_create_ftp", "perm_create_cronjobs",
    "perm_manage_dns", "perm_manage_backup", "perm_custom_backup_target",
    "perm_require_custom_backup_target", "perm_manage_ssl", "perm_manage_php_settings",
    "perm_manage_php_version", "perm_access_filemanager", "perm_access_phpmyadmin",
    "perm_access_webmail", "perm_access_logs", "perm_create_domain_aliases",
    "perm_manage_spam_filter", "perm_manage_htpasswd", "perm_access_web_stats",
    "perm_wordpress_toolkit", "perm_joomla_toolkit", "perm_uptime_monitor", "perm_preview_url",
    "perm_docker", "max_containers", "max_container_ram_mb", "max_container_cpus",
    "extension_permissions", "perm_composer", "perm_nodejs_python", "perm_create_postgres",
    "perm_staging", "perm_catch_all", "default_php_version", "allowed_php_versions",
    "ssl_enabled", "redirect_http_to_https", "ssh_access", "cgi_enabled", "suspended_site_status",
    "mail_enabled", "max_outgoing_per_hour", "max_outgoing_per_mailbox_per_hour",
    "max_outgoing_per_domain_per_hour", "overuse_policy", "disk_alert_pct", "validity_period_days",
    "default_cpu_quota_percent", "default_memory_max_mb", "default_tasks_max", "max_traffic_gb",
    "bandwidth_limit_mbps", "backup_enabled", "created_at", "updated_at",
};

// The flags that a new package has switched on; every other perm_ flag is off.
const std::set<std::string> kPermsOnByDefault = {
    "perm_create_domains",      "perm_create_subdomains",  "perm_create_databases",
    "perm_create_mailboxes",    "perm_create_forwarders",  "perm_create_ftp",
    "perm_create_cronjobs",     "perm_manage_dns",         "perm_manage_backup",
    "perm_manage_ssl",          "perm_manage_php_settings", "perm_manage_php_version",
    "perm_access_filemanager",  "perm_access_php_my_admin", "perm_access_webmail",
    "perm_access_logs",         "perm_create_domain_aliases", "perm_manage_htpasswd",
    "perm_preview_url",
};

// Inserts a package with only a name, then checks the result three ways: the raw row in the
// database, the record that insert filled in, and a fresh read through find.
TEST_F(CustomersPackagesTest, BarePackageStoresTheColumnDefaults) {
  Package p{.name = "Basic"};
  // insert writes back into p: the id used for the lookup below and the defaults checked at the
  // end both come from this call.
  auto s = db::insert(pool(), p);
  ASSERT_TRUE(s) << s.error().message();

  // Everything not listed here is 0, false or NULL in the stored row.
  const std::map<std::string, boost::json::value> nonzero = {
      {"owner_type", "admin"},
      {"max_mailbox_quota_mb", 512},
      {"php_workers", 1},
      {"slice_memory_max_mb", 2048},
      {"slice_cpu_quota_pct", 100},
      {"slice_tasks_max", 1024},
      {"disk_alert_pct", 80},
      {"default_tasks_max", 512},
      {"default_php_version", "8.4"},
      {"allowed_php_versions", "8.1,8.2,8.3,8.4"},
      {"suspended_site_status", "disabled"},
      {"overuse_policy", "block"},
      {"ssl_enabled", true},
      {"mail_enabled", true},
  };
  // Read as plain JSON and not through the Package record, so a mistake in the record's own
  // mapping cannot hide a wrong stored value.
  const boost::json::object row = stored_row("packages", p.id);
  // Only the number of columns is compared, because a few columns are spelled differently from
  // their JSON keys. An empty object from a failed lookup also stops the test here, before the
  // loop could pass over nothing.
  ASSERT_EQ(row.size(), kPackageKeys.size());
  int perms = 0;
  for (const auto& kv : row) {
    const std::string col(kv.key());
    // The id and the timestamps differ from run to run and the name was given by the test, so none
    // of them is a column default.
    if (col == "id" || col == "name" || col == "created_at" || col == "updated_at") continue;
    if (col == "extension_permissions") {
      EXPECT_EQ(kv.value(), boost::json::object()) << "an empty map is stored as {}";
      continue;
    }
    // Counted as well as compared, so that the total after the loop shows that the expected number
    // of flags came through here.
    if (col.starts_with("perm_")) {
      ++perms;
      // The set holds column names, hence perm_access_php_my_admin, where the JSON list has
      // perm_access_phpmyadmin. For perm_manage_dns, which is in the set, true is expected; for
      // perm_docker, which is not, false is.
      EXPECT_EQ(kv.value(), boost::json::value(kPermsOnByDefault.contains(col))) << col;
      continue;
    }
    // A column with a listed default must match it exactly: php_workers has to be 1, and a 0 there
    // fails here instead of reaching the looser check below.
    if (auto it = nonzero.find(col); it != nonzero.end()) {
      EXPECT_EQ(kv.value(), it->second) << col;
      continue;
    }
    const boost::json::value& v = kv.value();
    // The check for all remaining columns. A new column with a default other than 0, false or NULL
    // fails here by name until it is added to the map above.
    EXPECT_TRUE(v.is_null() || v == boost::json::value(0) || v == boost::json::value(false))
        << col << " = " << boost::json::serialize(v);
  }
  // 19 flags are on and 13 are off, 32 in all. Adding or removing a perm_ column means changing
  // this number together with the key list and, if it starts switched on, the set.
  EXPECT_EQ(perms, 32);
  EXPECT_TRUE(row.at("owner_id").is_null());
  EXPECT_EQ(row.at("name"), "Basic");

  // The record read back holds what was stored.
  EXPECT_EQ(p.owner_type, "admin");
  EXPECT_EQ(p.php_workers, 1);
  EXPECT_EQ(p.slice_tasks_max, 1024);
  EXPECT_TRUE(p.perm_access_php_my_admin);
  // The member splits the word as word_press, while its JSON key is perm_wordpress_toolkit; the
  // next test pins down that difference.
  EXPECT_FALSE(p.perm_word_press_toolkit);
  EXPECT_EQ(p.extension_permissions.text, "{}");
  EXPECT_FALSE(p.owner_id.has_value());
  EXPECT_FALSE(p.created_at.is_zero());
  auto back = db::find<Package>(pool(), p.id);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the encoded text covers each field that JSON shows, timestamps included, so after
  // insert p must already hold the values that the columns hold.
  EXPECT_EQ(json::encode(*back), json::encode(p));
}

// Works on records in memory only, with no insert, so each value in the output is one set here or
// the initial value of its member.
TEST_F(CustomersPackagesTest, PackageJsonKeysFollowTheColumns) {
  Package p{.name = "Pro", .owner_type = "reseller", .owner_id = 7};
  p.perm_access_php_my_admin = true;
  p.perm_word_press_toolkit = true;
  // The member holds raw JSON text. If it were encoded like an ordinary string, the output would
  // contain an escaped string in place of a nested object.
  p.extension_permissions.text = R"({"perm_ai_assistant":true,"max_ai_requests":25})";
  // One time with a fraction and one without, to show below that .5 is written back without
  // padding zeros and that a whole second gets no fraction at all.
  p.created_at = *Time::parse_rfc3339("2026-03-04T05:06:07.5Z");
  p.updated_at = *Time::parse_rfc3339("2026-03-04T05:06:08Z");

  const std::string text = json::encode(p);
  const boost::json::object o = boost::json::parse(text).as_object();
  // Fails on a missing, extra or misplaced key. It needs owner_id to be set, because that key is
  // left out when the member is empty.
  EXPECT_EQ(keys_of(o), kPackageKeys);
  EXPECT_EQ(o.at("owner_id"), 7);
  EXPECT_EQ(o.at("perm_access_phpmyadmin"), true);
  EXPECT_EQ(o.at("perm_wordpress_toolkit"), true);
  // The member spelling must not appear next to the public one, or clients would see the same
  // switch under two names.
  EXPECT_FALSE(o.contains("perm_access_php_my_admin"));
  EXPECT_FALSE(o.contains("perm_word_press_toolkit"));
  // The map is sent as the object it holds, not as a string.
  EXPECT_EQ(o.at("extension_permissions"),
            boost::json::parse(R"({"perm_ai_assistant":true,"max_ai_requests":25})"));
  EXPECT_EQ(o.at("created_at"), "2026-03-04T05:06:07.5Z");
  EXPECT_EQ(o.at("updated_at"), "2026-03-04T05:06:08Z");

  // An administrator's package has no owner_id key at all.
  Package admin{.name = "Admin"};
  const boost::json::object a = boost::json::parse(json::encode(admin)).as_object();
  EXPECT_FALSE(a.contains("owner_id"));
  std::vector<std::string> without_owner = kPackageKeys;
  // Removes the single matching entry and leaves the order of the others alone, so the comparison
  // also shows that no other key disappears along with the owner.
  std::erase(without_owner, "owner_id");
  EXPECT_EQ(keys_of(a), without_owner);
}

TEST_F(CustomersPackagesTest, ExtensionPermissionsRoundTripAsAnObject) {
  Package p{.name = "Ext", .owner_type = "reseller", .owner_id = 3};
  // The spaces are deliberate input: jsonb keeps neither spacing nor key order, which is why the
  // later check compares parsed objects and not text.
  p.extension_permissions.text =
      R"({"perm_malware_scan": false, "max_ai_requests": 10, "perm_prestashop_toolkit": true})";
  ASSERT_TRUE(db::insert(pool(), p));
  auto typ = pool().exec("SELECT jsonb_typeof(extension_permissions), "
                         "extension_permissions->>'max_ai_requests' FROM packages WHERE id = $1",
                         {p.id});
  ASSERT_TRUE(typ) << typ.error().message();
  // Had the text been stored as a JSON string, the type would read "string" and the ->> lookup
  // beside it would give NULL.
  EXPECT_EQ(typ->get<std::string>(0, 0), "object");
  // The ->> operator returns text, so the number 10 arrives as "10".
  EXPECT_EQ(typ->get<std::string>(0, 1), "10");

  auto back = db::find<Package>(pool(), p.id);
  ASSERT_TRUE(back);
  const boost::json::object o = boost::json::parse(json::encode(*back)).as_object();
  EXPECT_EQ(o.at("extension_permissions"),
            boost::json::parse(
                R"({"perm_malware_scan":false,"max_ai_requests":10,"perm_prestashop_toolkit":true})"));
  EXPECT_EQ(o.at("owner_id"), 3);

  // Text that is no JSON is refused by the column and leaves nothing behind.
  Package bad{.name = "Broken"};
  bad.extension_permissions.text = "{perm_ai_assistant: yes";
  EXPECT_FALSE(db::insert(pool(), bad));
  // The one row counted is the package named Ext inserted at the start.
  EXPECT_EQ(*db::count<Package>(pool()), 1);

  // Clearing the map by update keeps it an object.
  ASSERT_TRUE(db::update_id<Package>(pool(), p.id, {{&Package::extension_permissions, "{}"}}));
  // Read again because update_id is given only the id and the changes, so p still holds the old
  // map.
  auto cleared = db::find<Package>(pool(), p.id);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->extension_permissions.text, "{}");
}

TEST_F(CustomersPackagesTest, FalseSwitchesAsGivenOverrideTheirDefaults) {
  // A new package takes true for a switch left false unless the caller
  // names the switch as given.
  Package p{.name = "Locked"};
  // Both switches are false in the record and true by default, so a false afterwards can only come
  // from naming them in as_given.
  ASSERT_TRUE(
      db::insert(pool(), p, {.as_given = {&Package::perm_create_domains, &Package::mail_enabled}}));
  EXPECT_FALSE(p.perm_create_domains);
  EXPECT_FALSE(p.mail_enabled);
  // Also false before the insert but not named, so it takes its default. Naming some switches does
  // not turn the defaults off for the rest.
  EXPECT_TRUE(p.perm_create_subdomains);
  auto row = stored_row("packages", p.id);
  EXPECT_EQ(row.at("perm_create_domains"), false);
  EXPECT_EQ(row.at("mail_enabled"), false);
}

TEST_F(CustomersPackagesTest, CustomerAndResellerJson) {
  Customer c{.id = 4, .user_id = 9, .first_name = "Ada", .last_name = "Lovelace",
             .email = "ada@example.com", .active = true};
  c.created_at = *Time::parse_rfc3339("2026-01-02T03:04:05.125Z");
  // Compared as exact text to fix the order and the form of empty values: an empty string is sent
  // as "", while an update time that was never set is sent as year 1.
  EXPECT_EQ(json::encode(c),
            "{\"id\":4,\"user_id\":9,\"first_name\":\"Ada\",\"last_name\":\"Lovelace\","
            "\"company\":\"\",\"email\":\"ada@example.com\",\"phone\":\"\",\"street\":\"\","
            "\"city\":\"\",\"zip\":\"\",\"country\":\"\",\"notes\":\"\",\"active\":true,"
            "\"created_at\":\"2026-01-02T03:04:05.125Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}")
      << "reseller_id and package_id are omitted when empty";
  c.reseller_id = 2;
  c.package_id = 5;
  const boost::json::object o = boost::json::parse(json::encode(c)).as_object();
  // The inner parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into extra macro arguments. Once set, reseller_id follows user_id and
  // package_id follows active.
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{
                            "id", "user_id", "reseller_id", "first_name", "last_name", "company",
                            "email", "phone", "street", "city", "zip", "country", "notes",
                            "active", "package_id", "created_at", "updated_at"}));

  Reseller r{.id = 1, .user_id = 3, .first_name = "R", .last_name = "S", .email = "r@example.com"};
  const boost::json::object ro = boost::json::parse(json::encode(r)).as_object();
  EXPECT_FALSE(ro.contains("reseller_plan_id"));
  // 20 keys without a plan and 21 with one, so the plan id is the only key that depends on being
  // set here. A new reseller field changes both numbers.
  EXPECT_EQ(ro.size(), 20u);
  r.reseller_plan_id = 8;
  const boost::json::object with_plan = boost::json::parse(json::encode(r)).as_object();
  EXPECT_EQ(with_plan.size(), 21u);
  EXPECT_EQ(with_plan.at("reseller_plan_id"), 8);

  ResellerPlan plan{.name = "Gold"};
  const boost::json::object po = boost::json::parse(json::encode(plan)).as_object();
  EXPECT_TRUE(po.contains("allow_phpmyadmin"));
  EXPECT_FALSE(po.contains("allow_php_my_admin"));
  EXPECT_EQ(po.size(), 42u);
}

TEST_F(CustomersPackagesTest, AccountDefaultsAndRefusals) {
  // The colour is seven characters long, the longest that fits; the last check of this test tries
  // eight.
  Reseller r{.user_id = 11, .first_name = "Rita", .last_name = "Reseller", .email = "r@example.com",
             .branding_primary_color = "#0a0b0c"};
  ASSERT_TRUE(db::insert(pool(), r));
  EXPECT_TRUE(r.active);
  EXPECT_FALSE(r.reseller_plan_id.has_value());

  Customer c{.user_id = 12, .reseller_id = r.id, .first_name = "Carl", .last_name = "Customer",
             .email = "c@example.com"};
  ASSERT_TRUE(db::insert(pool(), c));
  EXPECT_TRUE(c.active);
  // An empty optional never equals a plain value, so this also proves that the reseller was kept.
  EXPECT_EQ(c.reseller_id, r.id);
  EXPECT_FALSE(c.package_id.has_value());
  EXPECT_FALSE(c.updated_at.is_zero());

  ResellerPlan plan{.name = "Silver"};
  ASSERT_TRUE(db::insert(pool(), plan));
  EXPECT_EQ(plan.overuse_policy, "block");
  EXPECT_TRUE(plan.can_create_plans);
  EXPECT_FALSE(plan.allow_overselling);
  EXPECT_TRUE(plan.allow_php_my_admin);
  EXPECT_FALSE(plan.allow_ssh);
  // Unlike a package, which starts with a list of versions, a plan starts with an empty one.
  EXPECT_EQ(plan.allowed_php_versions, "");
  auto plan_row = stored_row("reseller_plans", plan.id);
  EXPECT_EQ(plan_row.at("allowed_php_versions"), "") << "stored as empty text, not NULL";
  EXPECT_EQ(plan_row.at("max_dedicated_ips"), 0);

  // One account per login, one plan per name.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the connection pool
    // is passed in as their argument.
    Status (*insert)(db::Executor&);
  };
  const Case refused[] = {
      {"second customer of one user",
       [](db::Executor& ex) {
         Customer twin{.user_id = 12, .first_name = "X", .last_name = "Y", .email = "x@example.com"};
         return db::insert(ex, twin);
       }},
      {"second reseller of one user",
       [](db::Executor& ex) {
         Reseller twin{.user_id = 11, .first_name = "X", .last_name = "Y", .email = "x@example.com"};
         return db::insert(ex, twin);
       }},
      {"second plan of one name",
       [](db::Executor& ex) {
         ResellerPlan twin{.name = "Silver"};
         return db::insert(ex, twin);
       }},
  };
  for (const Case& k : refused) {
    auto s = k.insert(pool());
    ASSERT_FALSE(s) << k.what;
    // Tells a duplicate key apart from other refusals. The twins fill in names and an email, so
    // that the repeated user id or plan name is the clash being tested.
    EXPECT_TRUE(db::is_unique_violation(s.error())) << k.what << ": " << s.error().message();
  }
  EXPECT_EQ(*db::count<Customer>(pool()), 1);
  EXPECT_EQ(*db::count<Reseller>(pool()), 1);
  EXPECT_EQ(*db::count<ResellerPlan>(pool()), 1);

  // A customer always has its login: a user id of 0 is none, stored as NULL,
  // which the column refuses.
  Customer orphan{.first_name = "No", .last_name = "Login", .email = "n@example.com"};
  EXPECT_FALSE(db::insert(pool(), orphan));

  // A colour is "#" and six hex digits; the column holds no more.
  Reseller loud{.user_id = 13, .first_name = "L", .last_name = "M", .email = "l@example.com",
                .branding_primary_color = "#0a0b0c0"};
  // "#0a0b0c0" has eight characters, one too many. User 13 has no reseller yet, so the unique
  // index on the user cannot be the reason for the refusal.
  EXPECT_FALSE(db::insert(pool(), loud));
  EXPECT_EQ(*db::count<Reseller>(pool()), 1);
}

TEST_F(CustomersPackagesTest, IndexesCarryTheirNames) {
  // indexdef holds the full CREATE statement, so its first words tell whether an index is unique.
  // The name filter leaves out indexes that do not start with idx, such as those under the
  // server's default primary key names.
  auto rows = pool().exec(
      "SELECT indexname, indexdef LIKE 'CREATE UNIQUE%' FROM pg_indexes "
      "WHERE tablename IN ('packages', 'customers', 'resellers', 'reseller_plans') "
      "AND indexname LIKE 'idx_%' ORDER BY indexname");
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, bool> got;
  for (int i = 0; i < rows->size(); ++i) got[rows->get<std::string>(i, 0)] = rows->get<bool>(i, 1);
  const std::map<std::string, bool> want = {
      {"idx_customers_active_id", false},        {"idx_customers_company_id", false},
      {"idx_customers_created_id", false},       {"idx_customers_email_id", false},
      {"idx_customers_first_name_id", false},    {"idx_customers_last_name_id", false},
      {"idx_customers_package_id", false},       {"idx_customers_reseller_id", false},
      {"idx_customers_reseller_id_id", false},   {"idx_customers_reseller_first_name_id", false},
      {"idx_customers_reseller_last_name_id", false}, {"idx_customers_reseller_email_id", false},
      {"idx_customers_reseller_active_id", false}, {"idx_customers_reseller_created_id", false},
      {"idx_customers_user_id", true},           {"idx_packages_owner_id", false},
      {"idx_reseller_plans_name", true},         {"idx_resellers_reseller_plan_id", false},
      {"idx_resellers_first_name_id", false},    {"idx_resellers_last_name_id", false},
      {"idx_resellers_company_id", false},       {"idx_resellers_email_id", false},
      {"idx_resellers_active_id", false},        {"idx_resellers_created_id", false},
      {"idx_resellers_user_id", true},
  };
  // Whole maps are compared, so an index that is missing, unexpected, renamed or of the wrong
  // uniqueness fails. Three are unique: the user of a customer, the user of a reseller and the
  // name of a plan.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zorvik::testing
