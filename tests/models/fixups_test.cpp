// The data fix-ups of every start against the full schema: orphan domain
// rows linked to their sites, sites and databases put on their servers, the
// default DNS template seeded, and a failing step not stopping the rest.

#include "models/fixups.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/schema.h"
#include "models/registry.h"
#include "support/log_capture.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

// One database with every table for the suite; each test empties the
// tables it uses.
class FixupsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto d = TestDatabase::create();
    if (!d) {
      error_ = d.error().message();
      return;
    }
    database_ = *std::move(d);
    if (auto s = db::sync_schema(database_->pool(), models::AllModels()); !s)
      error_ = "schema: " + s.error().message();
  }
  static void TearDownTestSuite() { database_.reset(); }

 protected:
  void SetUp() override {
    ASSERT_TRUE(database_ && error_.empty()) << error_;
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE sites, subscriptions, domains, databases, dns_templates, dns_template_records, "
        "wordpress_installations"));
  }
  static db::Pool& pool() { return database_->pool(); }

  void exec(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    auto r = pool().exec(sql, params);
    ASSERT_TRUE(r) << sql.text << ": " << r.error().message();
  }
  void add_subscription(uint64_t id, std::optional<uint64_t> server_id) {
    exec("INSERT INTO subscriptions (id, customer_id, package_id, home_dir, main_domain, server_id)"
         " VALUES ($1, 1, 1, '/home/x', $2, $3)",
         {id, "sub" + std::to_string(id) + ".example",
          server_id ? db::Param(*server_id) : db::Param(std::nullopt)});
  }
  void add_site(uint64_t id, std::optional<uint64_t> subscription_id, uint64_t server_id,
                std::string domain) {
    exec("INSERT INTO sites (id, subscription_id, customer_id, server_id, linux_username, domain,"
         " document_root) VALUES ($1, $2, 1, $3, $4, $5, '/srv')",
         {id, subscription_id ? db::Param(*subscription_id) : db::Param(std::nullopt), server_id,
          "u" + std::to_string(id), std::move(domain)});
  }
  void add_domain(uint64_t id, std::string name, std::optional<uint64_t> site_id) {
    exec("INSERT INTO domains (id, subscription_id, customer_id, name, site_id)"
         " VALUES ($1, 1, 1, $2, $3)",
         {id, std::move(name), site_id ? db::Param(*site_id) : db::Param(std::nullopt)});
  }
  void add_database(uint64_t id, uint64_t subscription_id, std::optional<uint64_t> server_id) {
    exec("INSERT INTO databases (id, subscription_id, customer_id, name, db_user, server_id)"
         " VALUES ($1, $2, 1, $3, $3, $4)",
         {id, subscription_id, "db" + std::to_string(id),
          server_id ? db::Param(*server_id) : db::Param(std::nullopt)});
  }

  // id -> column value, NULL as nullopt.
  std::map<uint64_t, std::optional<uint64_t>> column(db::Sql sql) {
    std::map<uint64_t, std::optional<uint64_t>> out;
    auto rows = pool().exec(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (int i = 0; i < rows->size(); ++i)
      out[rows->get<uint64_t>(i, 0)] = rows->get<std::optional<uint64_t>>(i, 1);
    return out;
  }

 private:
  static inline std::unique_ptr<TestDatabase> database_;
  static inline std::string error_;
};

using Ids = std::map<uint64_t, std::optional<uint64_t>>;

TEST_F(FixupsTest, OrphanDomainRowsAreLinkedToTheSiteOfTheirName) {
  add_site(1, 1, 1, "a.example");
  add_site(2, 1, 1, "b.example");
  add_site(3, 1, 1, "");
  add_domain(10, "a.example", std::nullopt);  // orphan of site 1
  add_domain(11, "b.example", 7);             // already linked: left alone
  add_domain(12, "c.example", std::nullopt);  // no site of that name
  add_domain(13, "", std::nullopt);           // an empty name links nothing
  add_domain(14, "A.EXAMPLE", std::nullopt);  // names compare exactly

  LogCapture logs;
  models::BackfillDomainSiteIDs(pool());
  EXPECT_EQ(column("SELECT id, site_id FROM domains ORDER BY id"),
            (Ids{{10, 1}, {11, 7}, {12, std::nullopt}, {13, std::nullopt}, {14, std::nullopt}}));
  auto linked = logs.with_msg("BackfillDomainSiteIDs: linked orphan domain rows to their sites");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].at("level").as_string(), "INFO");
  EXPECT_EQ(linked[0].at("rows").as_int64(), 1);

  // Nothing left to link: silent.
  models::BackfillDomainSiteIDs(pool());
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(FixupsTest, SitesAndDatabasesAreMovedOntoTheirSubscriptionsServers) {
  add_subscription(20, std::nullopt);
  add_subscription(21, 5);
  add_subscription(22, 6);
  add_site(1, 20, 0, "s1.example");         // no server anywhere: 1
  add_site(2, 21, 1, "s2.example");         // default server: follows the subscription
  add_site(3, 21, 7, "s3.example");         // chosen server: left alone
  add_site(4, 99, 0, "s4.example");         // missing subscription: 1
  add_site(5, 22, 0, "s5.example");         // placeholder server: the subscription's
  add_site(6, std::nullopt, 1, "s6.example");
  add_site(7, 20, 1, "s7.example");

  add_database(30, 21, std::nullopt);  // sites 2 and 3: the lower id, once moved to 5
  add_database(31, 23, std::nullopt);  // subscription without sites: stays without
  add_database(32, 21, 9);             // has a server
  add_database(33, 0, std::nullopt);   // no subscription
  add_database(34, 22, std::nullopt);

  LogCapture logs;
  models::RunStartupFixups(pool());
  EXPECT_EQ(column("SELECT id, server_id FROM sites ORDER BY id"),
            (Ids{{1, 1}, {2, 5}, {3, 7}, {4, 1}, {5, 6}, {6, 1}, {7, 1}}));
  EXPECT_EQ(column("SELECT id, server_id FROM databases ORDER BY id"),
            (Ids{{30, 5}, {31, std::nullopt}, {32, 9}, {33, std::nullopt}, {34, 6}}));
  auto templates = pool().exec("SELECT count(*) FROM dns_templates WHERE is_default");
  ASSERT_TRUE(templates) << templates.error().message();
  EXPECT_EQ(templates->get<int64_t>(0, 0), 1);

  // A second start changes nothing and seeds no second template.
  models::RunStartupFixups(pool());
  EXPECT_EQ(column("SELECT id, server_id FROM sites ORDER BY id"),
            (Ids{{1, 1}, {2, 5}, {3, 7}, {4, 1}, {5, 6}, {6, 1}, {7, 1}}));
  templates = pool().exec("SELECT count(*) FROM dns_templates");
  ASSERT_TRUE(templates);
  EXPECT_EQ(templates->get<int64_t>(0, 0), 1);
}

TEST_F(FixupsTest, AFailingStepLeavesTheOthersToRun) {
  add_subscription(21, 5);
  add_site(1, 21, 0, "s1.example");
  add_database(30, 21, std::nullopt);
  exec("ALTER TABLE domains RENAME TO domains_away");

  LogCapture logs;
  models::RunStartupFixups(pool());
  exec("ALTER TABLE domains_away RENAME TO domains");

  auto failed = logs.with_msg("BackfillDomainSiteIDs: update failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level").as_string(), "WARN");
  EXPECT_NE(std::string(failed[0].at("error").as_string()).find("domains"), std::string::npos);
  EXPECT_EQ(column("SELECT id, server_id FROM sites"), (Ids{{1, 5}}));
  EXPECT_EQ(column("SELECT id, server_id FROM databases"), (Ids{{30, 5}}));
  auto templates = pool().exec("SELECT count(*) FROM dns_templates WHERE is_default");
  ASSERT_TRUE(templates);
  EXPECT_EQ(templates->get<int64_t>(0, 0), 1);
}

// Only a running process writes "installing" and "migrating": after a stop
// those rows are failed installs, and the others keep their status.
TEST_F(FixupsTest, InterruptedInstallsBecomeErrors) {
  for (auto [id, status] : {std::pair{1, "installing"}, {2, "migrating"}, {3, "active"},
                            {4, "error"}})
    exec("INSERT INTO wordpress_installations (id, site_id, subscription_id, customer_id, wp_path,"
         " admin_user, admin_email, status) VALUES ($1, 1, 1, 1, $2, 'wpadmin', '', $3)",
         {uint64_t(id), "/p" + std::to_string(id), std::string(status)});
  models::RunStartupFixups(pool());
  auto rows = pool().exec("SELECT status FROM wordpress_installations ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (int r = 0; r < rows->size(); ++r) got.emplace_back(rows->text(r, 0));
  EXPECT_EQ(got, (std::vector<std::string>{"error", "error", "active", "error"}));
}

}  // namespace
}  // namespace zorvik::testing
