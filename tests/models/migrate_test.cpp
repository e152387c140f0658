// The start-up migration against a real server: a fresh database, a second
// start that must change nothing, a database in the shape older versions
// left behind (tests/models/fixtures/legacy_migrate.sql), the default DNS
// template and the PHP workers heal.

#include "models/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/record.h"
#include "fixtures/legacy_migrate.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/packages.h"
#include "models/registry.h"
#include "models/servers.h"
#include "models/sites.h"
#include "support/log_capture.h"
#include "support/statement_calls.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Returns each row as one line with a separator after every column, the last included: a row of
// legacy, 3 and 5 becomes "legacy | 3 | 5 | ". A failing query is recorded as a test failure and
// gives an empty list, so an IsEmpty expectation on the result cannot hide it.
std::vector<std::string> lines_of(db::Executor& ex, db::Sql sql,
                                  std::initializer_list<db::Param> params = {}) {
  std::vector<std::string> out;
  auto r = ex.exec(sql, params);
  EXPECT_TRUE(r) << sql.text << ": " << (r ? "" : r.error().message());
  if (!r) return out;
  for (int i = 0; i < r->size(); ++i) {
    std::string line;
    for (int c = 0; c < r->columns(); ++c) line.append(r->text(i, c)).append(" | ");
    out.push_back(std::move(line));
  }
  return out;
}

// Columns, indexes and constraints as the catalogue shows them.
std::vector<std::string> catalogue(db::Executor& ex) {
  auto out = lines_of(ex,
                      "SELECT table_name, column_name, data_type, character_maximum_length, column_default, "
                      "is_nullable FROM information_schema.columns WHERE table_schema = current_schema() "
                      "ORDER BY 1, 2");
  for (auto& l : lines_of(ex,
                          "SELECT tablename, indexname, indexdef FROM pg_indexes "
                          "WHERE schemaname = current_schema() ORDER BY 1, 2"))
    out.push_back(std::move(l));
  // No oid is selected, so a constraint dropped and added again with the same definition compares
  // equal; the check of the second start relies on this for the site keys. With convalidated among
  // the columns, a constraint left NOT VALID shows up as a difference.
  for (auto& l : lines_of(ex,
                          "SELECT conrelid::regclass::text, conname, contype, convalidated, "
                          "pg_get_constraintdef(oid) FROM pg_constraint "
                          "WHERE connamespace = current_schema()::regnamespace ORDER BY 1, 2"))
    out.push_back(std::move(l));
  return out;
}

// Views are left out by the BASE TABLE condition, on which the test with a view in the place of
// packages depends.
std::vector<std::string> table_names(db::Executor& ex) {
  std::vector<std::string> out;
  auto r = ex.exec(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
      "AND table_type = 'BASE TABLE' ORDER BY 1");
  EXPECT_TRUE(r);
  if (r)
    for (int i = 0; i < r->size(); ++i) out.push_back(r->get<std::string>(i, 0));
  return out;
}

// Every row of every table, as a count and a digest per table.
std::map<std::string, std::string> data_digest(db::Executor& ex) {
  std::map<std::string, std::string> out;
  for (const auto& t : table_names(ex)) {
    // The rows are aggregated in the order of their text, so the digest does not depend on how the
    // server happens to return them: rows b and a are digested as a|b either way. An empty table
    // has no aggregate, and without COALESCE its NULL would make the whole value NULL. The text of
    // x holds all columns of a row, so a timestamp written anew changes the digest too.
    db::DynamicSql sql(
        "SELECT COUNT(*)::text || ' ' || md5(COALESCE(string_agg(x::text, '|' ORDER BY x::text), "
        "'')) "
        "FROM ");
    auto r = ex.exec(sql.ident(t).add(" x"));
    EXPECT_TRUE(r) << t;
    if (r) out[t] = r->get<std::string>(0, 0);
  }
  return out;
}

// Returns null when no database could be made, with the failure already recorded. ASSERT cannot be
// used in a function that returns a value, so callers assert on the pointer before they use it.
std::unique_ptr<TestDatabase> fresh_database() {
  auto d = TestDatabase::create();
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? *std::move(d) : nullptr;
}

Status load_fixture(db::Executor& ex) { return ex.exec_script(kLegacyMigrateFixture); }

// A failed query and an absent key both give the same marker text, which matches no value the
// tests expect.
std::string setting(db::Executor& ex, std::string_view key) {
  auto r = ex.exec("SELECT value FROM panel_settings WHERE key = $1", {key});
  if (!r || r->empty()) return "<missing>";
  return r->get<std::string>(0, 0);
}

bool logged_with_prefix(const LogCapture& logs, std::string_view prefix) {
  for (const auto& m : logs.messages())
    if (m.starts_with(prefix)) return true;
  return false;
}

// Table, name and ON DELETE action of every foreign key on site_id of the
// seven tables whose keys the migration itself keeps.
std::vector<std::string> site_foreign_keys(db::Executor& ex) {
  const std::vector<std::string> tables = {"wordpress_installations", "joomla_installations", "cron_jobs",
                                           "protected_dirs", "error_documents", "subdomains", "domains"};
  // Keys are found by column and target table, not by name, so a second key on site_id adds a line
  // of its own and a leftover one cannot go unnoticed. confdeltype is a single letter: c stands
  // for CASCADE and n for SET NULL.
  return lines_of(ex,
                  "SELECT c.conrelid::regclass::text, c.conname, c.confdeltype FROM pg_constraint c "
                  "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
                  "WHERE c.contype = 'f' AND a.attname = 'site_id' AND c.confrelid = 'sites'::regclass "
                  "AND c.connamespace = current_schema()::regnamespace "
                  "AND c.conrelid::regclass::text = ANY($1) ORDER BY 1, 2",
                  {tables});
}

TEST(MigrateEmpty, CreatesEverythingAndASecondStartChangesNothing) {
  auto d = fresh_database();
  ASSERT_TRUE(d);
  auto& db = d->pool();
  {
    LogCapture logs;
    auto st = models::Migrate(db);
    ASSERT_TRUE(st) << st.error().message();
    models::SeedDefaultDNSTemplate(db);

    EXPECT_EQ(models::AllModels().size(), 73u);
    // Every record type's table, and the list and reseller usage counters
    // beside them.
    EXPECT_EQ(table_names(db).size(), models::AllModels().size() + 2);
    // Both marks are set even on an empty database, where no package needed a repair. The test of
    // the legacy packages below shows what they are for: a restriction made on purpose survives
    // the next start.
    EXPECT_EQ(setting(db, "pg_create_perm_backfilled"), "1");
    EXPECT_EQ(setting(db, "legacy_package_perms_fixed"), "1");
    EXPECT_THAT(site_foreign_keys(db),
                ElementsAre("cron_jobs | fk_sites_cron_cascade | c | ",
                            "domains | fk_sites_domain_setnull | n | ",
                            "error_documents | fk_sites_error_document_cascade | c | ",
                            "joomla_installations | fk_sites_joomla_cascade | c | ",
                            "protected_dirs | fk_sites_protected_dir_cascade | c | ",
                            "subdomains | fk_sites_subdomain_cascade | c | ",
                            "wordpress_installations | fk_sites_wordpress_cascade | c | "));
    EXPECT_EQ(logs.with_msg("migrate: enforced ON DELETE behavior on site-child foreign keys").size(), 1u);
    EXPECT_THAT(logs.with_msg("migrate: fixed legacy packages with missing permissions"), IsEmpty());
    EXPECT_FALSE(logged_with_prefix(logs, "migrate: synthesized"));
    EXPECT_THAT(logs.with_msg("migrate: failed to enforce site FK"), IsEmpty());

    auto seeded = logs.with_msg("default DNS template seeded");
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded[0].at("name").as_string(), "Standard");
    EXPECT_EQ(lines_of(db, "SELECT name, description, is_default FROM dns_templates"),
              std::vector<std::string>{
                  "Standard | Standard-Records für neue Domains (A, MX, SPF, DMARC, Webmail, FTP) | t | "});
    EXPECT_THAT(
        lines_of(db,
                 "SELECT r.name, r.type, r.ttl, r.priority, r.content FROM dns_template_records r "
                 "JOIN dns_templates t ON t.id = r.template_id ORDER BY r.id"),
        ElementsAre("@ | A | 3600 | 0 | {ip} | ", "www | A | 3600 | 0 | {ip} | ", "mail | A | 3600 | 0 | {ip} | ",
                    "webmail | A | 3600 | 0 | {ip} | ", "ftp | A | 3600 | 0 | {ip} | ",
                    "@ | MX | 3600 | 10 | mail.{domain}. | ", "@ | TXT | 3600 | 0 | v=spf1 a mx ~all | ",
                    "_dmarc | TXT | 3600 | 0 | v=DMARC1; p=none; rua=mailto:postmaster@{domain} | ",
                    "autoconfig | CNAME | 3600 | 0 | mail.{domain}. | ",
                    "autodiscover | CNAME | 3600 | 0 | mail.{domain}. | ",
                    "@ | CAA | 3600 | 0 | 0 issue \"letsencrypt.org\" | "));
    EXPECT_EQ(logs.with_msg("failed to seed default DNS template").size(), 0u);
    EXPECT_THAT(logs.with_msg("constraint migration failed"), IsEmpty());
    // 46 keys of the integrity step and the 7 site keys; 45 enumeration and
    // 82 bound checks; 7 composite uniques (site and path of the
    // installations are partial unique indexes, not constraints).
    EXPECT_EQ(lines_of(db,
                       "SELECT contype, count(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                       "WHERE n.nspname = current_schema() AND contype IN ('f', 'c', 'u') GROUP BY contype "
                       "ORDER BY contype"),
              (std::vector<std::string>{"c | 127 | ", "f | 53 | ", "u | 7 | "}));
  }

  const auto schema = catalogue(db);
  const auto data = data_digest(db);
  LogCapture logs;
  ASSERT_TRUE(models::Migrate(db));
  models::SeedDefaultDNSTemplate(db);
  EXPECT_EQ(catalogue(db), schema);
  EXPECT_EQ(data_digest(db), data);
  EXPECT_THAT(logs.with_msg("default DNS template seeded"), IsEmpty());
  EXPECT_THAT(logs.with_msg("migrate: fixed legacy packages with missing permissions"), IsEmpty());
  EXPECT_THAT(logs.with_msg("migrate: moved legacy extension permission into JSONB"), IsEmpty());
  EXPECT_FALSE(logged_with_prefix(logs, "migrate: synthesized"));
  // The site keys are dropped and added again, and say so.
  EXPECT_EQ(logs.with_msg("migrate: enforced ON DELETE behavior on site-child foreign keys").size(), 1u);
}

TEST(MigrateEmpty, AFailedSchemaSyncFailsMigrateAndNothingAfterItRuns) {
  auto d = fresh_database();
  ASSERT_TRUE(d);
  auto& db = d->pool();
  // A view where the first table should be: its creation fails.
  ASSERT_TRUE(db.exec_script("CREATE VIEW packages AS SELECT 1 AS id"));
  LogCapture logs;
  auto st = models::Migrate(db);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("automigrate failed for models.Package: "));
  // The view is not a base table, so an empty list means that neither packages nor a table after
  // it was left behind.
  EXPECT_THAT(table_names(db), IsEmpty());
  EXPECT_THAT(logs.with_msg("migrate: enforced ON DELETE behavior on site-child foreign keys"), IsEmpty());
}

// --- a database that older versions left behind ---------------------------

class LegacyMigrateTest : public ::testing::Test {
 public:
  // The fixture is loaded and migrated once for the suite, and its tests share that one database,
  // so a test that writes must leave intact what the others read. Failures are kept in error_,
  // which SetUp turns into a failure of each test, so none goes on with a half-migrated database.
  static void SetUpTestSuite() {
    auto d = TestDatabase::create();
    if (!d) {
      error_ = d.error().message();
      return;
    }
    database_ = *std::move(d);
    if (auto s = load_fixture(database_->pool()); !s) {
      error_ = "fixture: " + s.error().message();
      return;
    }
    LogCapture logs;
    if (auto s = models::Migrate(database_->pool()); !s) {
      error_ = "migrate: " + s.error().message();
      return;
    }
    // Copied into a static member, because logs goes at the end of this function while the tests
    // read the lines later. The capture began after the fixture was loaded, so these are the
    // messages of the migration alone.
    first_run_ = logs.lines();
  }
  static void TearDownTestSuite() { database_.reset(); }

 protected:
  // The log lines of the first migration.
  struct Lines {
    const std::vector<std::string>& lines;
    std::vector<boost::json::object> with_msg(std::string_view msg) const {
      std::vector<boost::json::object> out;
      for (const auto& l : lines)
        if (auto o = boost::json::parse(l).as_object(); o.at("msg").as_string() == msg) out.push_back(std::move(o));
      return out;
    }
  };

  void SetUp() override { ASSERT_TRUE(database_ && error_.empty()) << error_; }
  static db::Pool& db() { return database_->pool(); }
  static Lines first_run() { return {first_run_}; }

  static inline std::unique_ptr<TestDatabase> database_;
  static inline std::string error_;
  static inline std::vector<std::string> first_run_;
};

TEST_F(LegacyMigrateTest, LegacyColumnsCarryTheirValuesUnderTheNewNames) {
  EXPECT_EQ(lines_of(db(), "SELECT name, max_wordpress_installs, max_prestashop_installs FROM packages ORDER BY id"),
            (std::vector<std::string>{"legacy | 3 | 5 | ", "open | 7 | 9 | "}));
  EXPECT_EQ(lines_of(db(), "SELECT redirect_http_to_https FROM sites WHERE id = 1"), std::vector<std::string>{"t | "});
  EXPECT_EQ(lines_of(db(), "SELECT attempt_count_24h FROM cert_registry"), std::vector<std::string>{"4 | "});
  // Gone: the legacy names, the former flags and the columns the fixed
  // statements drop.
  EXPECT_THAT(lines_of(db(),
                       "SELECT table_name || '.' || column_name FROM information_schema.columns "
                       "WHERE table_schema = current_schema() AND column_name IN ("
                       "'redirect_http_to_http_s', 'slice_io_read_m_bps', 'slice_io_write_m_bps', "
                       "'attempt_count24h', 'max_word_press_installs', 'max_presta_shop_installs', "
                       "'perm_ai_assistant', 'perm_presta_shop_toolkit', 'perm_prestashop_toolkit', "
                       "'perm_malware_scan', 'perm_git_deploy') "
                       "OR (table_name = 'subscriptions' AND column_name = 'linux_username')"),
              IsEmpty());
}

TEST_F(LegacyMigrateTest, ExtensionFlagsMoveIntoTheMapAndTheLaterToolkitColumnWins) {
  // jsonb prints shorter keys first and keys of equal length in byte order, so the text is stable:
  // the two keys of 17 characters come before perm_prestashop_toolkit with its 23.
  EXPECT_EQ(lines_of(db(), "SELECT name, extension_permissions::text FROM packages ORDER BY id"),
            (std::vector<std::string>{
                "legacy | {\"perm_ai_assistant\": true, \"perm_malware_scan\": true, "
                "\"perm_prestashop_toolkit\": false} | ",
                "open | {} | "}));
  std::vector<std::string> moved;
  // Two columns go into the same key, so the order of the moves decides its value:
  // perm_prestashop_toolkit comes last and its false stays. ElementsAre fixes that order as well,
  // so a swap would fail here even if the values happened to agree.
  for (const auto& l : first_run().with_msg("migrate: moved legacy extension permission into JSONB"))
    moved.push_back(std::string(l.at("column").as_string()) + "->" + std::string(l.at("key").as_string()));
  EXPECT_THAT(moved, ElementsAre("perm_ai_assistant->perm_ai_assistant",
                                 "perm_presta_shop_toolkit->perm_prestashop_toolkit",
                                 "perm_prestashop_toolkit->perm_prestashop_toolkit"));
}

TEST_F(LegacyMigrateTest, AliasDomainRowsAreMarkedAndServedByTheParentSite) {
  // Both rows matter for the key on domains.site_id: PostgreSQL checks the existing rows when it
  // validates a new foreign key, so a reference to a site that does not exist has to be cleared
  // first.
  EXPECT_EQ(lines_of(db(), "SELECT is_alias, site_id FROM domains WHERE name = 'alias.example'"),
            std::vector<std::string>{"t | 1 | "});
  // A domain that names a site which does not exist loses the reference.
  EXPECT_EQ(lines_of(db(), "SELECT site_id IS NULL FROM domains WHERE name = 'stale.example'"),
            std::vector<std::string>{"t | "});
}

// The last query also asks for allow_malware_scan in all tables of the schema. The four expected
// lines do not have it, so the column must be gone, while the customer and user references listed
// there must accept NULL.
TEST_F(LegacyMigrateTest, FixedStatementsRepairOldRows) {
  EXPECT_EQ(lines_of(db(), "SELECT address, pending_ip_migration FROM ip_addresses ORDER BY id"),
            (std::vector<std::string>{"192.0.2.10 | t | ", "192.0.2.11 | f | ", "192.0.2.12 | f | "}));
  EXPECT_EQ(lines_of(db(), "SELECT backup_type FROM backup_schedules ORDER BY id"),
            (std::vector<std::string>{"customer | ", "customer | ", "panel | "}));
  // Panel and node backups belong to no customer.
  EXPECT_EQ(lines_of(db(),
                     "SELECT table_name, column_name, is_nullable FROM information_schema.columns "
                     "WHERE table_schema = current_schema() AND ((table_name IN ('backup_schedules', 'backup_jobs') "
                     "AND column_name = 'customer_id') OR (table_name = 'impersonation_logs' AND column_name IN "
                     "('actor_user_id', 'target_user_id')) OR column_name = 'allow_malware_scan') ORDER BY 1, 2"),
            (std::vector<std::string>{"backup_jobs | customer_id | YES | ", "backup_schedules | customer_id | YES | ",
                                      "impersonation_logs | actor_user_id | YES | ",
                                      "impersonation_logs | target_user_id | YES | "}));
}

TEST_F(LegacyMigrateTest, OrphanedChildrenGetInactivePlaceholderSites) {
  // User names are made of rec, the customer id and the site id in hexadecimal: customer 7 and
  // site 42, which is 2a, give rec72a, and site 50 gives rec732. Site 16 of customer 9 would be
  // rec910; with that name taken the user becomes rec16, from the decimal id, while the document
  // root keeps rec910. A site without a subscription is printed with 0.
  EXPECT_THAT(
      lines_of(db(),
               "SELECT id, COALESCE(subscription_id, 0), customer_id, server_id, linux_username, domain, "
               "document_root, php_version, php_handler, active, php_workers FROM sites "
               "WHERE id IN (16, 42, 50) ORDER BY id"),
      ElementsAre(
          // No domain: the user name of the first try was taken, so the
          // fallback names are used.
          "16 | 0 | 9 | 1 | rec16 | recovered-16.local | /var/www/customers/rec910/public_html | 8.3 | fpm | f | 5 | ",
          "42 | 3 | 7 | 1 | rec72a | shop.example | /var/www/customers/rec72a/public_html | 8.3 | fpm | f | 5 | ",
          "50 | 8 | 7 | 1 | rec732 | blog.example | /var/www/customers/rec732/public_html | 8.3 | fpm | f | 5 | "));
  // The child keeps the site_id it had: the placeholder is created under that id, so no child row
  // has to be rewritten.
  EXPECT_EQ(lines_of(db(), "SELECT site_id FROM domains WHERE name = 'shop.example'"),
            std::vector<std::string>{"42 | "});

  std::vector<std::string> synthesized;
  for (const auto& l : first_run().with_msg("migrate: synthesized placeholder site for orphan children")) {
    EXPECT_EQ(l.at("level").as_string(), "WARN");
    EXPECT_EQ(l.at("note").as_string(), "site is inactive — admin should re-provision or remove");
    synthesized.push_back(std::to_string(l.at("site_id").as_int64()) + " " +
                          std::to_string(l.at("subscription_id").as_int64()) + " " +
                          std::to_string(l.at("customer_id").as_int64()) + " " +
                          std::string(l.at("domain").as_string()));
  }
  EXPECT_THAT(synthesized, UnorderedElementsAre("42 3 7 shop.example", "16 0 9 recovered-16.local",
                                                "50 8 7 blog.example"));
  EXPECT_THAT(first_run().with_msg("migrate: failed to synthesize placeholder site"), IsEmpty());

  // With the orphans healed the site keys could be added.
  EXPECT_THAT(first_run().with_msg("migrate: failed to enforce site FK"), IsEmpty());
  EXPECT_EQ(site_foreign_keys(db()).size(), 7u);
}

TEST_F(LegacyMigrateTest, ASubscriptionWithOnlyAMailboxGetsASite) {
  // Here the names come from the subscription, recsub5 for subscription 5, as there is no child
  // that gives a site id to build on. The site is looked up by subscription_id because its own id
  // is not known in advance.
  EXPECT_EQ(lines_of(db(),
                     "SELECT customer_id, linux_username, domain, document_root, active FROM sites "
                     "WHERE subscription_id = 5"),
            std::vector<std::string>{
                "11 | recsub5 | recovered-sub5.local | /var/www/customers/recsub5/public_html | f | "});
  auto l = first_run().with_msg("migrate: synthesized site for subscription with hosting resources but no site");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].at("subscription_id").as_int64(), 5);
  EXPECT_EQ(l[0].at("customer_id").as_int64(), 11);
  EXPECT_EQ(l[0].at("domain").as_string(), "recovered-sub5.local");
  EXPECT_EQ(l[0].at("note").as_string(), "site is inactive — admin should re-provision");
}

TEST_F(LegacyMigrateTest, TheNextNewSiteGetsAnIdAboveThePlaceholders) {
  models::Site s;
  s.customer_id = 7;
  s.subscription_id = 1;
  s.linux_username = "web_7_abcd";
  s.domain = "new.example";
  s.document_root = "/var/www/customers/web_7_abcd/public_html";
  // Rows written with explicit ids, like the placeholders, do not advance a PostgreSQL sequence.
  // Unless the migration moves it past the highest id, at least 50 here, new sites could draw an
  // id already in use and fail on the primary key.
  auto st = db::insert(db(), s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GT(s.id, 50u);
  // The tests share this database, so the extra site is taken out again.
  ASSERT_TRUE(db::remove_id<models::Site>(db(), s.id));
}

TEST_F(LegacyMigrateTest, DuplicatesAreRemovedBeforeTheUniqueConstraints) {
  // A unique constraint cannot be added while duplicates exist. One row is left, the one with 30
  // inbound bytes; a second would add a line here.
  EXPECT_EQ(lines_of(db(), "SELECT inbound_bytes FROM traffic_records"), std::vector<std::string>{"30 | "});
}

TEST_F(LegacyMigrateTest, LegacyPackagePermissionsAreFixedOnceOnly) {
  // The first flag joins the permissions with AND, so a single one left off makes it f. After the
  // repair legacy has all of them. The package open keeps some off, perm_manage_htpasswd among
  // them, so the repair must tell the two apart, while perm_create_postgres is on in both.
  EXPECT_EQ(
      lines_of(db(),
               "SELECT name, perm_create_domains AND perm_create_subdomains AND perm_create_databases AND "
               "perm_create_mailboxes AND perm_create_forwarders AND perm_create_ftp AND perm_create_cronjobs AND "
               "perm_manage_dns AND perm_manage_backup AND perm_manage_ssl AND perm_manage_php_settings AND "
               "perm_manage_php_version AND perm_access_filemanager AND perm_access_php_my_admin AND "
               "perm_access_webmail AND perm_access_logs AND perm_create_domain_aliases AND perm_manage_htpasswd, "
               "perm_manage_htpasswd, perm_create_postgres FROM packages ORDER BY id"),
      (std::vector<std::string>{"legacy | t | t | t | ", "open | f | f | t | "}));
  auto fixed = first_run().with_msg("migrate: fixed legacy packages with missing permissions");
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0].at("count").as_int64(), 1);
  EXPECT_EQ(setting(db(), "legacy_package_perms_fixed"), "1");
  EXPECT_EQ(setting(db(), "pg_create_perm_backfilled"), "1");

  // An administrator now restricts the package on purpose, PostgreSQL
  // included; the next start keeps that.
  ASSERT_TRUE(db().exec(
      "UPDATE packages SET perm_create_domains = false, perm_create_subdomains = false, "
      "perm_create_databases = false, perm_create_ftp = false, perm_access_filemanager = false, "
      "perm_manage_dns = false, perm_create_postgres = false WHERE name = 'legacy'"));
  LogCapture logs;
  // This runs on the shared database and leaves the package restricted; the other tests of the
  // suite read none of these permission columns.
  ASSERT_TRUE(models::Migrate(db()));
  EXPECT_THAT(logs.with_msg("migrate: fixed legacy packages with missing permissions"), IsEmpty());
  // The OR is f only if each permission it joins stayed off; one restored by the second start
  // would make it t. perm_create_mailboxes was not switched off above and has to stay on.
  EXPECT_EQ(lines_of(db(),
                     "SELECT perm_create_domains OR perm_create_subdomains OR perm_create_databases OR "
                     "perm_create_ftp OR perm_access_filemanager OR perm_manage_dns OR perm_create_postgres, "
                     "perm_create_mailboxes FROM packages WHERE name = 'legacy'"),
            std::vector<std::string>{"f | t | "});
  EXPECT_FALSE(logged_with_prefix(logs, "migrate: synthesized"));
}

// --- a migrated database --------------------------------------------------

class MigratedTest : public DbTest {
 public:
  // This static function hides the one of the base, so gtest would not call that by itself. It has
  // to come first because Migrate needs the pool.
  static void SetUpTestSuite() {
    DbTest::SetUpTestSuite();
    auto st = models::Migrate(pool());
    if (!st) migrate_error_ = st.error().message();
  }

 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(migrate_error_.empty()) << migrate_error_;
  }

  // The user is stored first because the customer needs its id, which db::insert writes back into
  // the record; the helpers below return their ids the same way. A failed insert is recorded but
  // does not stop the helper.
  uint64_t customer(std::string_view email) {
    models::User u{.email = std::string(email), .password = "x", .role = "customer"};
    EXPECT_TRUE(db::insert(pool(), u));
    models::Customer c{.user_id = u.id, .first_name = "F", .last_name = "L", .email = std::string(email)};
    auto st = db::insert(pool(), c);
    EXPECT_TRUE(st) << st.error().message();
    return c.id;
  }
  uint64_t package(std::string_view name, int64_t php_workers) {
    models::Package p;
    p.name = std::string(name);
    p.php_workers = php_workers;
    // as_given names php_workers so that the value is stored as passed even when it is 0, which
    // stands for no limit. The first clamping test counts the packages with 0 to make sure of it.
    auto st = db::insert(pool(), p, {.as_given = {&models::Package::php_workers}});
    EXPECT_TRUE(st) << st.error().message();
    return p.id;
  }
  uint64_t subscription(uint64_t customer_id, uint64_t package_id) {
    models::Subscription s{.customer_id = customer_id, .package_id = package_id, .home_dir = "/h", .main_domain = "m"};
    auto st = db::insert(pool(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s.id;
  }
  // The user name also gives the domain and the document root, so different names keep all three
  // distinct. The worker count goes in without as_given; the tests here pass 1 or more.
  uint64_t site(uint64_t customer_id, uint64_t subscription_id, std::string_view user, int64_t workers) {
    models::Site s;
    s.customer_id = customer_id;
    s.subscription_id = subscription_id;
    s.linux_username = std::string(user);
    s.domain = std::string(user) + ".example";
    s.document_root = "/var/www/customers/" + std::string(user) + "/public_html";
    s.php_workers = workers;
    auto st = db::insert(pool(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s.id;
  }
  int64_t workers_of(uint64_t site_id) {
    auto s = db::find<models::Site>(pool(), site_id);
    EXPECT_TRUE(s);
    return s ? s->php_workers : -1;
  }

  static inline std::string migrate_error_;
};

TEST_F(MigratedTest, PHPWorkersAreClampedToTheirPackageUnlessItHasNoLimit) {
  const uint64_t c = customer("php@example.org");
  const uint64_t four = package("four workers", 4), unlimited = package("no limit", 0);
  // Three cases against the limit: 8 over 4 is lowered to 4, 3 under 4 stays, and 8 stays with a
  // package that has 0. A plain comparison would find 8 above 0 and lower that site to no workers
  // at all.
  const uint64_t over = site(c, subscription(c, four), "over", 8);
  const uint64_t under = site(c, subscription(c, four), "under", 3);
  const uint64_t unlimited_site = site(c, subscription(c, unlimited), "nolimit", 8);
  // With another number stored in place of the 0, the case without a limit would pass or fail for
  // the wrong reason.
  ASSERT_EQ(db::count(pool(), db::Query<models::Package>().where("php_workers = 0")).value_or(-1),
            1);

  LogCapture logs;
  auto found = models::HealPHPWorkersDrift(pool());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].site_id, over);
  EXPECT_EQ(found[0].linux_username, "over");
  EXPECT_EQ(found[0].old_value, 8);
  EXPECT_EQ(found[0].new_value, 4);
  EXPECT_EQ(workers_of(over), 4);
  EXPECT_EQ(workers_of(under), 3);
  EXPECT_EQ(workers_of(unlimited_site), 8);
  auto l = logs.with_msg("heal: clamped site.php_workers to package limit");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].at("site_id").as_int64(), int64_t(over));
  EXPECT_EQ(l[0].at("linux_username").as_string(), "over");
  EXPECT_EQ(l[0].at("old").as_int64(), 8);
  EXPECT_EQ(l[0].at("new").as_int64(), 4);

  EXPECT_THAT(models::HealPHPWorkersDrift(pool()), IsEmpty());
}

// Over two full batches of sites above their package's count and a part
// of a third, among sites within it: a read and a write a batch, and each
// site lowered to its own package's count, in id order.
TEST_F(MigratedTest, PHPWorkersAreClampedABatchAtATime) {
  const uint64_t c = customer("batch@example.org");
  const uint64_t two = subscription(c, package("two workers", 2));
  const uint64_t three = subscription(c, package("three workers", 3));
  std::vector<std::pair<uint64_t, int64_t>> want;  // site, new count
  // Odd i goes to the package with 2 workers, even i to the one with 3, and 4 + i % 3 gives 4, 5
  // or 6, above both. For i = 5 that is 6 workers, to be lowered to 2. The sites are inserted one
  // after another, so want is in the order of their ids.
  for (int i = 0; i < 1100; ++i) {
    const uint64_t sub = i % 2 ? two : three;
    const uint64_t id = site(c, sub, "b" + std::to_string(i), 4 + i % 3);
    want.emplace_back(id, i % 2 ? 2 : 3);
  }
  // Exactly at its limit: the scan compares with a strict greater-than, so this site must be
  // neither found nor written.
  const uint64_t within = site(c, three, "within", 3);
  // Pieces of the text by which the calls of the two statements are counted. They have to follow
  // any change to the wording of the statements that HealPHPWorkersDrift runs. The condition on
  // s.id carries the scan from one batch to the next.
  constexpr std::string_view kRead = "s.php_workers > p.php_workers AND s.id > $1";
  constexpr std::string_view kWrite = "UPDATE sites SET php_workers = d.new_value";
  // pg_stat_statements adds up calls over time, so the counts are taken before the run and the
  // difference is checked afterwards.
  const auto reads = testing::StatementCalls(pool(), kRead);
  const auto writes = testing::StatementCalls(pool(), kWrite);
  ASSERT_TRUE(reads && writes)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";

  const auto found = models::HealPHPWorkersDrift(pool());
  // Two full batches and a shorter third fit 1100 sites with a batch size from 367 to 549. The
  // short batch has to end the loop, as a fourth read would find nothing.
  EXPECT_EQ(*testing::StatementCalls(pool(), kRead) - *reads, 3);
  EXPECT_EQ(*testing::StatementCalls(pool(), kWrite) - *writes, 3);
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(found[i].site_id, want[i].first) << i;
    EXPECT_EQ(found[i].old_value, 4 + int64_t(i % 3)) << i;
    EXPECT_EQ(found[i].new_value, want[i].second) << i;
    EXPECT_EQ(found[i].linux_username, "b" + std::to_string(i)) << i;
  }
  // Each site costs a query, so a sample is read: the first two for the two packages, 599 for the
  // second batch and the last for the third. The count after it covers all sites of the customer,
  // but against the larger limit of 3.
  for (size_t i : {size_t(0), size_t(1), size_t(599), want.size() - 1})
    EXPECT_EQ(workers_of(want[i].first), want[i].second) << i;
  EXPECT_EQ(db::count(pool(), db::Query<models::Site>()
                                 .where_eq(&models::Site::customer_id, c)
                                 .where("php_workers > 3"))
                .value_or(-1),
            0);
  EXPECT_EQ(workers_of(within), 3);
  EXPECT_THAT(models::HealPHPWorkersDrift(pool()), IsEmpty());
}

TEST_F(MigratedTest, AFailedDriftScanIsLoggedAndFindsNothing) {
  // Without a column of this name the server refuses the scan. The function returns an empty list
  // for that as it does when no site is over its limit, so the log line is what tells the two
  // apart.
  ASSERT_TRUE(pool().exec_script("ALTER TABLE packages RENAME COLUMN php_workers TO php_workers_gone"));
  LogCapture logs;
  EXPECT_THAT(models::HealPHPWorkersDrift(pool()), IsEmpty());
  EXPECT_EQ(logs.with_msg("heal: scan php_workers drift failed").size(), 1u);
  // The schema is migrated once per suite, so the column has to get its name back for the tests
  // that follow.
  ASSERT_TRUE(pool().exec_script("ALTER TABLE packages RENAME COLUMN php_workers_gone TO php_workers"));
}

TEST_F(MigratedTest, ANonDefaultStandardTemplateMakesTheSeedFailAndLog) {
  ASSERT_TRUE(pool().exec_script("DELETE FROM dns_template_records; DELETE FROM dns_templates"));
  // The seed finds no default template and tries to add its own Standard, which collides with the
  // name of this row. 23505 is PostgreSQL's code for a unique violation.
  ASSERT_TRUE(pool().exec("INSERT INTO dns_templates (name, is_default) VALUES ($1, false)", {"Standard"}));
  LogCapture logs;
  models::SeedDefaultDNSTemplate(pool());
  auto l = logs.with_msg("failed to seed default DNS template");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].at("level").as_string(), "ERROR");
  EXPECT_THAT(std::string(l[0].at("error").as_string()), ::testing::HasSubstr("23505"));
  EXPECT_THAT(logs.with_msg("default DNS template seeded"), IsEmpty());
  // Nothing half-made is left behind.
  EXPECT_EQ(lines_of(pool(), "SELECT COUNT(*) FROM dns_template_records"), std::vector<std::string>{"0 | "});
  EXPECT_EQ(lines_of(pool(), "SELECT COUNT(*) FROM dns_templates"), std::vector<std::string>{"1 | "});

  // Once a default exists the seed does nothing, silently.
  ASSERT_TRUE(pool().exec("UPDATE dns_templates SET is_default = true WHERE name = $1", {"Standard"}));
  LogCapture quiet;
  models::SeedDefaultDNSTemplate(pool());
  EXPECT_THAT(quiet.lines(), IsEmpty());
  ASSERT_TRUE(pool().exec_script("DELETE FROM dns_templates"));
}

TEST_F(MigratedTest, SiteKeysOfAnotherNameOrActionAreReplaced) {
  // Two kinds of deviation: the key on cron_jobs has another name and the default action, the one
  // on domains has the right name but the wrong action. A check by name alone would miss the
  // second, and a key merely added beside the old one would leave two on cron_jobs, 8 lines in
  // place of 7.
  ASSERT_TRUE(pool().exec_script(
      "ALTER TABLE cron_jobs DROP CONSTRAINT fk_sites_cron_cascade; "
      "ALTER TABLE cron_jobs ADD CONSTRAINT cron_jobs_site_id_fkey FOREIGN KEY (site_id) REFERENCES sites(id); "
      "ALTER TABLE domains DROP CONSTRAINT fk_sites_domain_setnull; "
      "ALTER TABLE domains ADD CONSTRAINT fk_sites_domain_setnull FOREIGN KEY (site_id) REFERENCES sites(id) "
      "ON DELETE CASCADE"));
  ASSERT_TRUE(models::Migrate(pool()));
  auto keys = site_foreign_keys(pool());
  EXPECT_THAT(keys, ::testing::Contains("cron_jobs | fk_sites_cron_cascade | c | "));
  EXPECT_THAT(keys, ::testing::Contains("domains | fk_sites_domain_setnull | n | "));
  EXPECT_EQ(keys.size(), 7u);

  // And they behave so: deleting a site takes its cron jobs and frees its
  // domains.
  const uint64_t c = customer("fk@example.org");
  const uint64_t sub = subscription(c, package("fk", 1));
  const uint64_t s = site(c, sub, "fksite", 1);
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cron_jobs (subscription_id, customer_id, site_id, label, schedule, command) "
      "VALUES ($1, $2, $3, 'l', '* * * * *', 'true')",
      {sub, c, s}));
  ASSERT_TRUE(pool().exec("INSERT INTO domains (subscription_id, customer_id, site_id, name) VALUES ($1, $2, $3, $4)",
                          {sub, c, s, "fk.example"}));
  // Under the plain key set on cron_jobs above, PostgreSQL would refuse this delete while the cron
  // job exists.
  ASSERT_TRUE(db::remove_id<models::Site>(pool(), s));
  EXPECT_EQ(lines_of(pool(), "SELECT COUNT(*) FROM cron_jobs WHERE site_id = $1", {s}),
            std::vector<std::string>{"0 | "});
  EXPECT_EQ(lines_of(pool(), "SELECT site_id IS NULL FROM domains WHERE name = 'fk.example'"),
            std::vector<std::string>{"t | "});
}

}  // namespace
}  // namespace zorvik::testing
