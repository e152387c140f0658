// A start over a database that needs repairs, and the start after it: the
// first repairs each kind of damage as it always did, the second finds
// nothing to do and therefore changes nothing, neither the schema (no
// ALTER, CREATE, DROP or COMMENT reaches the database, functions aside)
// nor any row (the
// UPDATE and DELETE statements, as pg_stat_statements counts their rows,
// change none).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "models/fixups.h"
#include "models/migrate.h"
#include "support/log_capture.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using ::testing::IsEmpty;

// Turns a query's answer into one string per row: each column's text is followed by " | ", the
// last column's too. A row of 77, false and true thus reads "77 | f | t | ", the form in which the
// expected rows are written, trailing separator included.
std::vector<std::string> lines_of(db::Executor& ex, db::Sql sql) {
  std::vector<std::string> out;
  auto r = ex.exec(sql);
  EXPECT_TRUE(r) << sql.text << ": " << (r ? "" : r.error().message());
  // EXPECT only records the failure and goes on, so this return keeps r from being read without a
  // result. The empty list also fails the caller's comparison, since each expected list has at
  // least one row.
  if (!r) return out;
  for (int i = 0; i < r->size(); ++i) {
    std::string line;
    for (int c = 0; c < r->columns(); ++c) line.append(r->text(i, c)).append(" | ");
    out.push_back(std::move(line));
  }
  return out;
}

// The start-up's work on the database: the migration and the fix-ups.
void start(db::Executor& ex) {
  // The migration goes first, and its failure skips the fix-ups. ASSERT_TRUE leaves only this
  // function, not the test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  auto st = models::Migrate(ex);
  ASSERT_TRUE(st) << st.error().message();
  models::RunStartupFixups(ex);
}

// One customer on server 2 with a site and its domain.
constexpr db::Sql kOwner =
    "INSERT INTO servers (id, name, hostname, agent_url, agent_token) VALUES "
    "(1, 'one', 'one.test', 'https://127.0.0.1:1', 't'), (2, 'two', 'two.test', 'https://127.0.0.1:2', 't');"
    "INSERT INTO users (id, email, password) VALUES (1, 'c@example.test', 'x');"
    "INSERT INTO customers (id, user_id, first_name, last_name, email) VALUES (1, 1, 'C', 'D', 'c@example.test');"
    "INSERT INTO packages (id, name) VALUES (1, 'p');"
    "INSERT INTO subscriptions (id, customer_id, package_id, home_dir, main_domain, server_id) "
    "VALUES (1, 1, 1, '/h', 'a.example', 2);"
    "INSERT INTO sites (id, subscription_id, customer_id, server_id, linux_username, domain, document_root) "
    "VALUES (1, 1, 1, 2, 'u1', 'a.example', '/var/www/u1');"
    "INSERT INTO domains (id, subscription_id, customer_id, site_id, name) VALUES (1, 1, 1, 1, 'a.example')";

// Every DDL command that reaches the database, by its tag. The functions
// the migration keeps are replaced at every start (CREATE OR REPLACE
// FUNCTION, no table lock, no table read): not counted.
constexpr db::Sql kNoteDDL =
    "CREATE TABLE ddl_seen (tag text NOT NULL, query text NOT NULL);"
    "CREATE FUNCTION note_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$ "
    "BEGIN IF tg_tag <> 'CREATE FUNCTION' THEN INSERT INTO ddl_seen VALUES (tg_tag, current_query()); "
    "END IF; END $$;"
    "CREATE EVENT TRIGGER note_ddl ON ddl_command_start EXECUTE FUNCTION note_ddl()";

// One kind of damage and the proof of its repair. The damage runs on a fully migrated database
// that already holds the rows of kOwner, so it can drop constraints by name and refer to customer,
// subscription and site 1.
struct Damage {
  // Also the source of the test's name, which keeps only letters and digits. Two entries must
  // therefore still differ once spaces and punctuation are gone.
  const char* what;
  db::Sql damage;
  db::Sql result;  // what the repaired database shows
  // Rows in the order the query gives them, each in the format of lines_of. The query runs after
  // the repairing start and again after the next one, so its answer must not depend on how often a
  // start has run.
  std::vector<std::string> want;
};

// Where a row would break a constraint, the damage drops that constraint first, or PostgreSQL
// would refuse the row. In the key queries confdeltype is c for CASCADE and n for SET NULL, and
// convalidated is t once existing rows have been checked. The wanted rows also fix which data
// survives: of duplicates 1 and 2 the higher id stays, a child of missing site 77 gets an inactive
// site 77, and a database without a server takes server 2 from its subscription.
const Damage kDamages[] = {
    {"a site key dropped", "ALTER TABLE cron_jobs DROP CONSTRAINT fk_sites_cron_cascade",
     "SELECT conname, confdeltype, convalidated FROM pg_constraint WHERE conrelid = 'cron_jobs'::regclass "
     "AND conname LIKE 'fk_sites%'",
     {"fk_sites_cron_cascade | c | t | "}},
    {"a site key with another deletion rule",
     "ALTER TABLE domains DROP CONSTRAINT fk_sites_domain_setnull;"
     "ALTER TABLE domains ADD CONSTRAINT fk_sites_domain_setnull FOREIGN KEY (site_id) REFERENCES sites(id) "
     "ON DELETE CASCADE",
     "SELECT conname, confdeltype, convalidated FROM pg_constraint WHERE conrelid = 'domains'::regclass "
     "AND conname LIKE 'fk_sites%'",
     {"fk_sites_domain_setnull | n | t | "}},
    {"a site key of another name beside none",
     "ALTER TABLE subdomains DROP CONSTRAINT fk_sites_subdomain_cascade;"
     "ALTER TABLE subdomains ADD CONSTRAINT subdomains_site_fkey FOREIGN KEY (site_id) REFERENCES sites(id) "
     "ON DELETE CASCADE",
     "SELECT conname, confdeltype, convalidated FROM pg_constraint WHERE conrelid = 'subdomains'::regclass "
     "AND contype = 'f' AND conname LIKE '%site%'",
     {"fk_sites_subdomain_cascade | c | t | "}},
    {"a site key not validated",
     "ALTER TABLE joomla_installations DROP CONSTRAINT fk_sites_joomla_cascade;"
     "ALTER TABLE joomla_installations ADD CONSTRAINT fk_sites_joomla_cascade FOREIGN KEY (site_id) "
     "REFERENCES sites(id) ON DELETE CASCADE NOT VALID",
     "SELECT conname, confdeltype, convalidated FROM pg_constraint "
     "WHERE conrelid = 'joomla_installations'::regclass AND conname LIKE 'fk_sites%'",
     {"fk_sites_joomla_cascade | c | t | "}},
    {"children of a site that is gone",
     "ALTER TABLE protected_dirs DROP CONSTRAINT fk_sites_protected_dir_cascade;"
     "INSERT INTO protected_dirs (id, subscription_id, customer_id, site_id, path, realm) VALUES (1, 1, 1, 77, '/p', 'r')",
     "SELECT s.id, s.active, EXISTS (SELECT 1 FROM pg_constraint WHERE conname = "
     "'fk_sites_protected_dir_cascade') FROM sites s WHERE s.id = 77",
     {"77 | f | t | "}},
    {"a domain row naming a site that is gone",
     "ALTER TABLE domains DROP CONSTRAINT fk_sites_domain_setnull;"
     "INSERT INTO domains (id, subscription_id, customer_id, site_id, name) VALUES (2, 1, 1, 88, 'stale.example')",
     "SELECT site_id IS NULL FROM domains WHERE id = 2", {"t | "}},
    {"duplicates under a dropped unique constraint",
     "ALTER TABLE error_documents DROP CONSTRAINT uq_error_documents_site_status;"
     "INSERT INTO error_documents (id, subscription_id, customer_id, site_id, status_code, document_path) "
     "VALUES (1, 1, 1, 1, 404, '/a'), (2, 1, 1, 1, 404, '/b')",
     "SELECT string_agg(id || document_path, ','), EXISTS (SELECT 1 FROM pg_constraint "
     "WHERE conname = 'uq_error_documents_site_status') FROM error_documents",
     {"2/b | t | "}},
    {"duplicate live installations under a dropped unique index",
     "DROP INDEX uq_wordpress_site_path;"
     "INSERT INTO wordpress_installations (id, site_id, subscription_id, customer_id, wp_path, admin_user, "
     "admin_email) VALUES (1, 1, 1, 1, '/', 'a', 'a@example.test'), (2, 1, 1, 1, '/', 'a', 'a@example.test')",
     "SELECT string_agg(id::text, ','), EXISTS (SELECT 1 FROM pg_indexes WHERE indexname = "
     "'uq_wordpress_site_path') FROM wordpress_installations",
     {"2 | t | "}},
    {"a check dropped over rows that break it",
     "ALTER TABLE sites DROP CONSTRAINT chk_sites_php_handler; UPDATE sites SET php_handler = 'cgi'",
     "SELECT php_handler, EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'chk_sites_php_handler') "
     "FROM sites",
     {"fpm | t | "}},
    {"a check of another condition",
     "ALTER TABLE sites DROP CONSTRAINT chk_sites_perf_gzip_level;"
     "ALTER TABLE sites ADD CONSTRAINT chk_sites_perf_gzip_level CHECK (perf_gzip_level > 0) NOT VALID;"
     "UPDATE sites SET perf_gzip_level = 12",
     "SELECT perf_gzip_level, (SELECT pg_get_constraintdef(oid) FROM pg_constraint "
     "WHERE conname = 'chk_sites_perf_gzip_level') FROM sites",
     {"5 | CHECK (((perf_gzip_level >= 1) AND (perf_gzip_level <= 9))) NOT VALID | "}},
    {"a row a key would refuse, under the dropped key",
     "ALTER TABLE ftp_accounts DROP CONSTRAINT fk_ftp_accounts_customer_cascade;"
     "INSERT INTO ftp_accounts (id, customer_id, username, home_dir) VALUES (1, 999, 'f', '/h')",
     "SELECT count(*), EXISTS (SELECT 1 FROM pg_constraint WHERE conname = "
     "'fk_ftp_accounts_customer_cascade') FROM ftp_accounts",
     {"0 | t | "}},
    {"a database without a server",
     "INSERT INTO databases (id, subscription_id, customer_id, name, db_user) VALUES (1, 1, 1, 'db1', 'db1')",
     "SELECT server_id FROM databases", {"2 | "}},
    {"a site on the placeholder server", "UPDATE sites SET server_id = 0", "SELECT server_id FROM sites",
     {"2 | "}},
    {"a site on the default server, its subscription elsewhere", "UPDATE sites SET server_id = 1",
     "SELECT server_id FROM sites", {"2 | "}},
    {"a domain row without its site", "UPDATE domains SET site_id = NULL", "SELECT site_id FROM domains",
     {"1 | "}},
    {"an alias's domain row unmarked, from an older version",
     "DELETE FROM panel_settings WHERE key = 'alias_domain_rows_marked';"
     "INSERT INTO domain_aliases (id, domain_id, subscription_id, customer_id, name) "
     "VALUES (1, 1, 1, 1, 'b.example');"
     "INSERT INTO domains (id, subscription_id, customer_id, site_id, name) VALUES (3, 1, 1, 1, 'b.example')",
     "SELECT is_alias FROM domains WHERE id = 3", {"t | "}},
    {"an installation a stopped process left running",
     "INSERT INTO wordpress_installations (id, site_id, subscription_id, customer_id, wp_path, admin_user, "
     "admin_email, status) VALUES (5, 1, 1, 1, '/', 'a', 'a@example.test', 'installing')",
     "SELECT status FROM wordpress_installations", {"error | "}},
};

// The DDL commands seen, newest first, for a failure message.
std::string ddl_seen(db::Executor& ex) {
  // ctid is the row's physical place in the table. The trigger only appends to ddl_seen, so
  // descending ctid serves as newest first without a sequence or time column. Used as a streamed
  // failure message, this query runs only when the expectation has failed.
  std::string out;
  for (const auto& l : lines_of(ex, "SELECT tag, left(query, 120) FROM ddl_seen ORDER BY ctid DESC LIMIT 100"))
    out.append(l).append("\n");
  return out;
}

// DDL commands and the rows UPDATE and DELETE statements changed, so far.
struct Meter {
  // Both numbers are running totals, so only the difference between two readings says what a start
  // did.
  int64_t ddl = 0;
  int64_t rows = 0;
};

// Needs the ddl_seen table and the pg_stat_statements extension in this database, so both are
// created before the first reading. A query that fails is recorded as a test failure and leaves
// its total at 0.
Meter read_meter(db::Executor& ex) {
  Meter m;
  auto d = ex.exec("SELECT count(*) FROM ddl_seen");
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  if (d) m.ddl = d->get<int64_t>(0, 0);
  // The view covers the whole server, hence the filter on the current database. Only statements
  // whose text begins with UPDATE or DELETE count, in either case and after leading white space.
  // COALESCE turns the NULL sum of no matching statement into 0, and the cast is needed because
  // sum over bigint gives numeric.
  auto r = ex.exec(
      "SELECT COALESCE(sum(rows), 0)::bigint FROM pg_stat_statements WHERE dbid = (SELECT oid FROM "
      "pg_database WHERE datname = current_database()) AND query ~* '^\\s*(UPDATE|DELETE)'");
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (r) m.rows = r->get<int64_t>(0, 0);
  return m;
}

class RestartTest : public ::testing::TestWithParam<Damage> {};

TEST_P(RestartTest, TheFirstStartRepairsAndTheNextOneChangesNothing) {
  const Damage& c = GetParam();
  // Each case has a database of its own, so one case's damage cannot reach another, and the
  // meter's filter by database keeps out statements run elsewhere on the server.
  auto d = TestDatabase::create();
  ASSERT_TRUE(d) << d.error().message();
  auto& ex = (*d)->pool();
  // The first of three starts builds the schema, which the rows of kOwner and the damage both
  // need.
  ASSERT_NO_FATAL_FAILURE(start(ex));
  ASSERT_TRUE(ex.exec_script(kOwner));
  ASSERT_TRUE(ex.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
  auto damaged = ex.exec_script(c.damage);
  ASSERT_TRUE(damaged) << damaged.error().message();
  // Installed after the damage and the extension, so that neither one's DDL is noted as the work
  // of a start.
  ASSERT_TRUE(ex.exec_script(kNoteDDL));

  // Rows changed by the damage itself are already in this reading. With "UPDATE sites SET
  // server_id = 0", its one row counts here, and the repair has to raise the total beyond it.
  const Meter before = read_meter(ex);
  {
    LogCapture logs;
    ASSERT_NO_FATAL_FAILURE(start(ex));
    EXPECT_THAT(logs.with_msg("constraint migration failed"), IsEmpty());
  }
  EXPECT_EQ(lines_of(ex, c.result), c.want);
  // The check that follows adds both totals because a repair may show in just one of them: a
  // restored key may be DDL alone, a corrected server_id a row change alone.
  const Meter healed = read_meter(ex);
  // The meter sees the repair itself.
  EXPECT_GT(healed.ddl + healed.rows, before.ddl + before.rows);

  // Measured against the reading after the repair, not the one before it: the repair's own work is
  // allowed, and anything on top of it fails.
  ASSERT_NO_FATAL_FAILURE(start(ex));
  const Meter again = read_meter(ex);
  EXPECT_EQ(again.ddl, healed.ddl) << ddl_seen(ex);
  EXPECT_EQ(again.rows, healed.rows);
  // Asked again because unchanged totals do not cover everything: an INSERT, for one, is not
  // metered.
  EXPECT_EQ(lines_of(ex, c.result), c.want);
  ASSERT_TRUE(ex.exec_script("DROP EVENT TRIGGER note_ddl"));
}

// Makes one test of each entry in kDamages.
INSTANTIATE_TEST_SUITE_P(Damages, RestartTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                           // GoogleTest accepts no spaces or punctuation in a parameter's name, so
                           // "a site key dropped" becomes "asitekeydropped".
                           std::string name;
                           // Walks to the terminating zero. The cast to unsigned char matters
                           // because isalnum is undefined for negative char values.
                           for (const char* p = i.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
                           return name;
                         });

// A database written by today's build, started twice more: the second and
// third starts do no DDL and change no row.
TEST(Restart, ASettledDatabaseIsLeftAsItIs) {
  auto d = TestDatabase::create();
  ASSERT_TRUE(d) << d.error().message();
  auto& ex = (*d)->pool();
  ASSERT_NO_FATAL_FAILURE(start(ex));
  ASSERT_TRUE(ex.exec_script(kOwner));
  ASSERT_TRUE(ex.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
  // This start comes before the trigger and the first reading, so whatever it does about the newly
  // inserted rows of kOwner stays out of the measurement.
  ASSERT_NO_FATAL_FAILURE(start(ex));
  ASSERT_TRUE(ex.exec_script(kNoteDDL));
  const Meter before = read_meter(ex);
  // Captures from here on, so the two measured starts are the only ones whose log lines are
  // counted below.
  LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(start(ex));
  ASSERT_NO_FATAL_FAILURE(start(ex));
  // One reading covers both starts, as a change made by either would show in the difference.
  const Meter after = read_meter(ex);
  EXPECT_EQ(after.ddl, before.ddl) << ddl_seen(ex);
  EXPECT_EQ(after.rows, before.rows);
  // The log lines of every start stay.
  EXPECT_EQ(logs.with_msg("migrate: enforced ON DELETE behavior on site-child foreign keys").size(), 2u);
  ASSERT_TRUE(ex.exec_script("DROP EVENT TRIGGER note_ddl"));
}

}  // namespace
}  // namespace zorvik::testing
