// A body value that a column's check constraint forbids is the client's
// fault: the create and update routes answer 400 before they write or call
// an agent, and leave every row as it was. Values compare exactly, as the
// database compares them ("slave" is not "Slave"). Values the constraint
// allows still pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

// The tables a refused request must leave as they were.
constexpr const char* kWatched[] = {
    "packages",       "dns_zones",         "domains",          "domain_aliases",
    "ip_addresses",   "subscriptions",     "audit_logs",       "servers",
    "sites",          "backup_schedules",  "reseller_plans",   "dns_template_records",
    "resource_limits"};

// Seeds one valid row for every route that needs an existing id, then sends requests through the
// admin API and looks at the database afterwards. SetUp runs before each test and keeps the ids in
// the members below, from which the tests build their paths and bodies. The refusal test brackets
// each request with snapshot() and the number of calls agent_ has recorded, so a stray write or
// agent call shows up even when the answer is right. The acceptance test sends allowed values and
// reads the stored columns back.
class RefusedValuesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // seeding would go on against a half-built fixture.
    if (HasFatalFailure()) return;
    // CASCADE also empties the tables whose foreign keys point at these, so this has to run before
    // any row is seeded below.
    ASSERT_TRUE(pool().exec(
        "TRUNCATE audit_logs, domain_aliases, backup_schedules, reseller_plans, dns_templates, "
        "dns_template_records, resource_limits RESTART IDENTITY CASCADE"));
    web_ = agent_server(agent_, "web1", "web,dns", "192.0.2.10");
    subscription_ = subscription(web_.id);
    // The domain starts with an allowed status and redirect type, so a refused PUT can be blamed
    // on the one value its body changes.
    models::Domain d{.subscription_id = subscription_,
                     .customer_id = customer_id_,
                     .name = "shop.example",
                     .status = "active",
                     .redirect_type = 301,
                     .mail_enabled = true};
    ASSERT_TRUE(db::insert(pool(), d));
    // The id is read from the same object after the insert, which fills it in.
    domain_ = d.id;
    // No statement here inserts this address: the row has to exist once the server with that
    // address has been set up. Exactly one match is required, because the id goes into the request
    // path.
    auto ip = pool().exec("SELECT id FROM ip_addresses WHERE address = '192.0.2.10'");
    ASSERT_TRUE(ip && ip->size() == 1);
    ip_ = ip->get<uint64_t>(0, 0);
    // The package is looked up by name and has to be there before this point; a missing or doubled
    // one stops the setup.
    auto pkg = pool().exec("SELECT id FROM packages WHERE name = 'Basic'");
    ASSERT_TRUE(pkg && pkg->size() == 1);
    package_ = pkg->get<uint64_t>(0, 0);
    site(subscription_, web_.id, "web_1_abcd");
    // The site's id is found again through its Linux user name, so the name here must match the
    // one given to site() above.
    site_ = first_id("SELECT id FROM sites WHERE linux_username = 'web_1_abcd'");
    schedule_ = first_id(
        "INSERT INTO backup_schedules (name, customer_id, subscription_id, backup_type, scope, "
        "frequency, target, created_at, updated_at) VALUES ('nightly', $1, $2, 'customer', "
        "'full', 'daily', 'local', now(), now()) RETURNING id",
        {customer_id_, subscription_});
    plan_ = first_id(
        "INSERT INTO reseller_plans (name, created_at, updated_at) VALUES ('Silver', now(), "
        "now()) RETURNING id");
    template_ = first_id(
        "INSERT INTO dns_templates (name, description, is_default, created_at, updated_at) "
        "VALUES ('Mail', '', false, now(), now()) RETURNING id");
    // The template gets a record of its own so that a refused PUT of its record list has something
    // to lose: dropping the old record before checking the new one would change the snapshot.
    ASSERT_TRUE(pool().exec(
        "INSERT INTO dns_template_records (template_id, name, type, ttl, priority, content) "
        "VALUES ($1, '@', 'MX', 3600, 10, 'mail.example.')",
        {template_}));
    // The DNS server takes any zone: only the panel's own check can refuse.
    agent_.otherwise({});
  }

  // Runs a statement that must yield exactly one row and returns its first column. An error or
  // another row count records a test failure and gives 0. The check is EXPECT because gtest's
  // ASSERT macros return without a value and cannot be used in a function that returns one.
  uint64_t first_id(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    auto rows = pool().exec(sql, params);
    EXPECT_TRUE(rows && rows->size() == 1) << (rows ? "" : rows.error().message());
    return rows && rows->size() == 1 ? rows->get<uint64_t>(0, 0) : 0;
  }

  // Builds one string with a digest per watched table. Each whole row is cast to text, so a change
  // in any column counts, timestamps included, and the rows are sorted by that text, so their
  // physical order does not matter. string_agg over no rows is NULL; coalesce turns it into an
  // empty string, so an empty table has a stable digest too.
  std::string snapshot() {
    std::string out;
    for (const char* t : kWatched) {
      // A table name cannot be a bind parameter, so it is added as an identifier. The alias t is
      // what lets t::text mean the whole row.
      auto rows = pool().exec(
          db::DynamicSql("SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM ")
              .ident(t)
              .add(" t"));
      EXPECT_TRUE(rows) << rows.error().message();
      // A failed query leaves its table out of the string, but the EXPECT above has already failed
      // the test.
      if (rows) out += std::string(t) + "=" + std::string(rows->text(0, 0)) + " ";
    }
    return out;
  }

  StandInAgent agent_;
  models::Server web_;
  // Ids of the seeded rows, 0 until SetUp fills them; 0 is also what first_id returns on failure.
  uint64_t subscription_ = 0, domain_ = 0, ip_ = 0, package_ = 0, site_ = 0, schedule_ = 0,
           plan_ = 0, template_ = 0;
};

// The cases share one database and run in order. That works because a refused request changes
// nothing, so each case meets the rows that SetUp left.
TEST_F(RefusedValuesTest, AValueOutsideTheColumnsSetIsA400WithNoWriteAndNoAgentCall) {
  const std::string cust = std::to_string(customer_id_);
  const std::string domain = "/domains/" + std::to_string(domain_);
  const std::string ip = "/ip-addresses/" + std::to_string(ip_);
  const std::string pkg = "/packages/" + std::to_string(package_);
  const std::string server = "/settings/servers/" + std::to_string(web_.id);
  const std::string schedule = "/backup/schedules/" + std::to_string(schedule_);
  const std::string plan = "/reseller-plans/" + std::to_string(plan_);
  // head is the whole text that head(r) must equal: the status, the error, a bar and the message.
  // Where the message is empty the text still ends in the bar and a space.
  struct Case {
    std::string method, path, body, head;
  };
  const std::vector<Case> cases = {
      {"POST", "/packages", R"({"name":"Contract","owner_type":"contract"})",
       "400 invalid owner_type | Ungültige Anfrage"},
      {"POST", "/packages", R"({"name":"Upper","owner_type":"Admin"})",
       "400 invalid owner_type | Ungültige Anfrage"},
      {"POST", "/packages", R"({"name":"Negative","max_sites":-1})",
       "400 invalid max_sites | Ungültige Anfrage"},
      {"PUT", pkg, R"({"disk_quota_mb":-5})", "400 invalid disk_quota_mb | Ungültige Anfrage"},
      {"POST", "/dns/zones",
       R"({"customer_id":)" + cust + R"(,"zone_name":"shop.example","kind":"Producer"})",
       "400 kind must be Native, Master or Slave | Bad Request"},
      {"POST", "/dns/zones",
       R"({"customer_id":)" + cust +
           R"(,"zone_name":"shop.example","kind":"slave","masters":["192.0.2.1"]})",
       "400 kind must be Native, Master or Slave | Bad Request"},
      {"PUT", domain, R"({"status":"suspended"})",
       "400 invalid_status | Ungültiger Status — erlaubt sind active, disabled und redirect"},
      {"PUT", domain, R"({"status":"redirect","redirect_url":"https://a.example/","redirect_type":307})",
       "400 invalid_redirect_type | Ungültiger Weiterleitungstyp — erlaubt sind 301 und 302"},
      {"POST", "/domains",
       R"({"name":"new.example","customer_id":)" + cust + R"(,"status":"Active"})",
       "400 invalid_status | Ungültiger Status — erlaubt sind active, disabled und redirect"},
      {"POST", "/domains",
       R"({"name":"new.example","customer_id":)" + cust +
           R"(,"status":"redirect","redirect_url":"https://a.example/","redirect_type":308})",
       "400 invalid_redirect_type | Ungültiger Weiterleitungstyp — erlaubt sind 301 und 302"},
      {"PUT", ip, R"({"type":"private"})", "400 type must be shared or dedicated | "},
      {"POST", "/ip-addresses",
       R"({"server_id":)" + std::to_string(web_.id) + R"(,"address":"192.0.2.77","type":"Shared"})",
       "400 type must be shared or dedicated | "},
      {"PUT", server, R"({"panel_ssl_mode":"selfsigned"})",
       "400 invalid panel_ssl_mode | Panel-SSL-Modus muss leer, 'letsencrypt', 'custom' oder "
       "'none' sein"},
      {"PUT", server, R"({"panel_ssl_mode":"panel"})",
       "400 invalid panel_ssl_mode | Panel-SSL-Modus muss leer, 'letsencrypt', 'custom' oder "
       "'none' sein"},
      {"PUT", server, R"({"mail_ssl_mode":"Panel"})",
       "400 invalid mail_ssl_mode | Mail-SSL-Modus muss leer, 'letsencrypt', 'custom', 'panel' "
       "oder 'none' sein"},
      {"PUT", server, R"({"max_accounts":-1})",
       "400 invalid max_accounts | max_accounts darf nicht negativ sein"},
      {"POST", "/settings/servers",
       R"({"name":"web2","hostname":"web2.example","agent_url":")" + agent_.url() +
           R"(","agent_token":"t","max_accounts":-1})",
       "400 invalid max_accounts | max_accounts darf nicht negativ sein"},
      {"POST", server + "/ssl", R"({"service":"panel","mode":"snakeoil"})",
       "400 mode must be letsencrypt, custom or none | "},
      {"POST", server + "/ssl", R"({"service":"both","mode":"panel"})",
       "400 mode must be letsencrypt, custom or none | "},
      {"POST", server + "/ssl", R"({"service":"mail","mode":"Custom"})",
       "400 mode must be letsencrypt, custom, panel or none | "},
      {"POST", "/sites",
       R"({"domain":"ruby.example","php_version":"8.3","customer_id":)" + cust +
           R"(,"app_type":"ruby"})",
       "400 invalid_app_type | Ungültiger App-Typ — erlaubt sind php, nodejs, python, static "
       "und container"},
      {"PUT", "/sites/" + std::to_string(site_),
       R"({"document_root":"public","php_version":"8.3","php_workers":0})",
       "400 invalid php_workers | Mindestens ein PHP-Worker"},
      {"PUT", schedule, R"({"name":"nightly","scope":"full","frequency":"daily","hour":24})",
       "400 hour must be 0-23 | Bad Request"},
      {"PUT", schedule,
       R"({"name":"nightly","scope":"full","frequency":"daily","hour":3,"target":"nfs"})",
       "400 invalid target | Bad Request"},
      {"POST", "/reseller-plans", R"({"name":"Gold","overuse_policy":"ignore"})",
       "400 invalid overuse_policy | "},
      {"POST", "/reseller-plans", R"({"name":"Gold","max_sites":-1})", "400 invalid max_sites | "},
      {"PUT", plan, R"({"name":"Silver","max_dedicated_ips":-2})",
       "400 invalid max_dedicated_ips | "},
      {"PUT", "/dns/templates/" + std::to_string(template_) + "/records",
       R"({"records":[{"name":"@","type":"MX","ttl":3600,"priority":-1,"content":"mx.example."}]})",
       "400 priority must be 0 or more | Bad Request"},
      {"PUT", "/subscriptions/" + std::to_string(subscription_) + "/resource-limits",
       R"({"cpu_quota_percent":50,"memory_max_mb":-1})", "400 invalid memory_max_mb | "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    // Taken afresh for each case, so a write by one case is not reported again for those after it.
    const std::string before = snapshot();
    // The list of calls keeps growing over the test, so only the difference across this request
    // matters.
    const size_t calls = agent_.calls().size();
    auto r = admin(k.method, k.path, k.body);
    // The comparison includes the error text, so a 400 given for some other field fails the case.
    // EXPECT lets the remaining cases run.
    EXPECT_EQ(head(r), k.head) << r.body;
    // audit_logs is among the watched tables, so even a log entry about the refused request counts
    // as a write.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(agent_.calls().size(), calls);
  }
}

// Guards against checks that refuse too much. The status codes alone would not show what was
// stored, so the columns are read back at the end.
TEST_F(RefusedValuesTest, TheValuesTheColumnsAllowStillPass) {
  auto r = admin("PUT", "/ip-addresses/" + std::to_string(ip_), R"({"type":"dedicated"})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = admin("POST", "/packages", R"({"name":"For resellers","owner_type":"reseller"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // This body leaves owner_type out; the stored value is expected to be "admin".
  r = admin("POST", "/packages", R"({"name":"Plain"})");
  EXPECT_EQ(r.status, 201) << r.body;
  r = admin("PUT", "/domains/" + std::to_string(domain_), R"({"status":"disabled"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The same word is refused for panel_ssl_mode in the test above, so the two columns must not
  // share one list of allowed modes.
  r = admin("PUT", "/settings/servers/" + std::to_string(web_.id), R"({"mail_ssl_mode":"panel"})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = admin("POST", "/reseller-plans", R"({"name":"Gold","overuse_policy":"notify"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // One row with a column per request, in the order checked below. A subquery that finds no row
  // gives NULL, and one that finds several makes the whole statement fail, so a package or plan
  // created twice is caught here as well.
  auto rows = pool().exec(
      "SELECT (SELECT type FROM ip_addresses WHERE id = $1), "
      "(SELECT owner_type FROM packages WHERE name = 'For resellers'), "
      "(SELECT owner_type FROM packages WHERE name = 'Plain'), "
      "(SELECT status FROM domains WHERE id = $2), "
      "(SELECT mail_ssl_mode FROM servers WHERE id = $3), "
      "(SELECT overuse_policy FROM reseller_plans WHERE name = 'Gold')",
      {ip_, domain_, web_.id});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->text(0, 0), "dedicated");
  EXPECT_EQ(rows->text(0, 1), "reseller");
  EXPECT_EQ(rows->text(0, 2), "admin");
  EXPECT_EQ(rows->text(0, 3), "disabled");
  EXPECT_EQ(rows->text(0, 4), "panel");
  EXPECT_EQ(rows->text(0, 5), "notify");
}

}  // namespace
}  // namespace zorvik::testing
