// The integrity constraints step against a real server: what a fresh schema
// gets, a second run that changes nothing, rows of older versions repaired
// (fixtures/legacy_constraints.sql), keys that existing rows break, names
// already taken, missing tables, and the package de-duplication that must
// not delete packages in use.

#include "models/constraints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pool.h"
#include "db/schema.h"
#include "db/sql.h"
#include "fixtures/legacy_constraints.h"
#include "models/registry.h"
#include "support/log_capture.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives models::EnforceIntegrityConstraints against tables that sync_schema has just built, and
// judges it by the catalogue, the surviving rows and the log. A typical test puts rows or
// constraints in place with plain SQL, starts a LogCapture, runs the step and then reads the
// results back as text. Many tests run the step again, because it has to settle: a later run
// either completes what bad rows held up or leaves everything as it is. The message below is the
// one by which failed parts of a run are picked out of the log.
constexpr std::string_view kFailed = "constraint migration failed";

class ConstraintsTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("DROP SCHEMA public CASCADE; CREATE SCHEMA public"));
    // Only the tables are made here. Each test calls the constraints step itself, so that it can
    // first insert rows which the constraints would refuse.
    auto s = db::sync_schema(pool(), models::AllModels());
    ASSERT_TRUE(s) << s.error().message();
  }

  // The first cell of a one-row answer, as text ("" for NULL).
  std::string value(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    // A function that returns a value cannot use ASSERT, so a failed query is reported and "<no
    // row>" returned. That text also keeps an empty answer apart from a NULL, which reads as "".
    auto r = pool().exec(sql, params);
    EXPECT_TRUE(r) << sql.text << ": " << (r ? "" : r.error().message());
    if (!r || r->empty()) return "<no row>";
    return std::string(r->text(0, 0));
  }

  void run(db::Sql sql) {
    // The script may hold several statements. A failed ASSERT leaves only this helper, so the
    // calling test goes on after the failure is recorded.
    auto s = pool().exec_script(sql);
    ASSERT_TRUE(s) << sql.text << ": " << s.error().message();
  }

  void load_fixture() { run(kLegacyConstraintsFixture); }

  // The label of every failure logged while `capture` was alive.
  static std::vector<std::string> failures(const LogCapture& capture) {
    std::vector<std::string> out;
    // A label joins the kind of work and the constraint's name, as in
    // "fk:fk_mailboxes_customer_cascade". The sequence of the captured entries is kept, and
    // ElementsAre compares it as well.
    for (const auto& o : capture.with_msg(kFailed))
      out.emplace_back(o.at("constraint").as_string());
    return out;
  }

  // Our constraints as the catalogue shows them, one line each.
  std::string catalogue() {
    // Primary keys are left out because they come with the tables. The validated flag is part of
    // each line, so a check that became validated would count as a change. With no constraints at
    // all string_agg gives NULL, which arrives here as "".
    return value(
        "SELECT string_agg(conrelid::regclass::text || ' ' || conname || ' ' || contype::text || ' ' || "
        "convalidated || ' ' || pg_get_constraintdef(oid), E'\\n' ORDER BY conrelid::regclass::text, "
        "conname) FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND contype <> 'p'");
  }

  std::string count_of(std::string_view contype) {
    // The quoted "char" is PostgreSQL's one-byte type, the one contype has; f stands for foreign
    // keys, c for checks and u for unique constraints. The count covers the whole schema,
    // including constraints that a test added by hand.
    return value(
        "SELECT count(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace "
        "AND contype = $1::\"char\"",
        {contype});
  }

  std::string index_def(std::string_view name) {
    // The view also lists the index behind a unique constraint, so finding a name does not prove a
    // plain index; the tests look at the WHERE clause too.
    return value("SELECT indexdef FROM pg_indexes WHERE indexname = $1", {name});
  }

  bool has_constraint(std::string_view name) {
    // PostgreSQL allows the same constraint name on different tables. A name found twice gives "2"
    // and therefore reads as false.
    return value("SELECT count(*) FROM pg_constraint WHERE conname = $1", {name}) == "1";
  }

  // The SQLSTATE of a statement that must fail.
  std::string refused(db::Sql sql) {
    // The statement is really run: one that is accepted changes the data for the rest of the test.
    // The codes expected below are 23505 for a unique key, 23503 for a foreign key and 23514 for a
    // check.
    auto r = pool().exec(sql);
    if (r) return "accepted";
    return r.error().sqlstate();
  }
};

TEST_F(ConstraintsTest, FreshSchemaGetsEveryConstraintAndLogsNothing) {
  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(capture.messages(), IsEmpty());

  // These 46 are split by delete action further down: 38 cascade (c), 6 set null (n) and 2
  // restrict (r).
  EXPECT_EQ(count_of("f"), "46");
  EXPECT_EQ(count_of("c"), "127");
  // The site and path rules are partial unique indexes, which are not constraints in the
  // catalogue, so the 7 do not include them.
  EXPECT_EQ(count_of("u"), "7");
  // Site and path are unique among live installations only.
  EXPECT_EQ(index_def("uq_wordpress_site_path"),
            "CREATE UNIQUE INDEX uq_wordpress_site_path ON public.wordpress_installations USING "
            "btree (site_id, wp_path) WHERE (staging_of_id IS NULL)");
  EXPECT_EQ(index_def("uq_joomla_site_path"),
            "CREATE UNIQUE INDEX uq_joomla_site_path ON public.joomla_installations USING btree "
            "(site_id, joomla_path) WHERE (staging_of_id IS NULL)");

  // Delete actions by kind: a wrong one would silently lose or keep rows.
  EXPECT_EQ(value("SELECT string_agg(k.action || '=' || k.n, ',' ORDER BY k.action) FROM "
                  "(SELECT confdeltype::text AS action, count(*) AS n FROM pg_constraint "
                  "WHERE connamespace = 'public'::regnamespace AND contype = 'f' "
                  "GROUP BY confdeltype) k"),
            "c=38,n=6,r=2");
  // With RESTRICT, PostgreSQL refuses to delete a servers row while a subscription names it. With
  // the CASCADE below, settings disappear together with their extension.
  EXPECT_EQ(value("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                  "WHERE conname = 'fk_subscriptions_server_restrict'"),
            "FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE RESTRICT");
  EXPECT_EQ(value("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                  "WHERE conname = 'fk_extension_settings_extension_cascade'"),
            "FOREIGN KEY (extension_id) REFERENCES extensions(id) ON DELETE CASCADE");

  // Checks are added without validating old rows.
  EXPECT_EQ(value("SELECT count(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace "
                  "AND contype = 'c' AND convalidated"), "0");
  // NOT VALID spares only the rows already stored; each later insert or update is checked. Both
  // bounds are inclusive, so 0 and 100 pass.
  EXPECT_EQ(value("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                  "WHERE conname = 'chk_server_metrics_cpu_usage_pct_range'"),
            "CHECK (((cpu_usage_pct >= (0)::numeric) AND (cpu_usage_pct <= (100)::numeric))) NOT VALID");
  EXPECT_TRUE(has_constraint("chk_packages_max_container_cpus_nonneg"));
  EXPECT_TRUE(has_constraint("chk_traffic_requests_nonneg"));
  EXPECT_TRUE(has_constraint("chk_reseller_plans_max_dedicated_ips_nonneg"));

  // Administrator packages have a NULL owner_id. Under the default rule NULLs count as different,
  // and two rows ('admin', NULL, 'Basic') would both be accepted.
  EXPECT_EQ(value("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                  "WHERE conname = 'uq_packages_owner_name'"),
            "UNIQUE NULLS NOT DISTINCT (owner_type, owner_id, name)");
  EXPECT_EQ(value("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                  "WHERE conname = 'uq_dns_template_records_template_name_type_content'"),
            "UNIQUE (template_id, name, type, content)");
}

TEST_F(ConstraintsTest, SecondRunChangesNothingAndLogsNothing) {
  models::EnforceIntegrityConstraints(pool());
  const std::string before = catalogue();
  // Two empty catalogues would also be equal, so this makes sure the first run added something
  // worth comparing.
  ASSERT_THAT(before, HasSubstr("fk_customers_user_cascade"));

  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(capture.messages(), IsEmpty());
  EXPECT_EQ(catalogue(), before);
}

TEST_F(ConstraintsTest, OlderRowsAreRepairedAndBadRowsRefusedAfterwards) {
  // The older rows have to be in place before the step runs, since afterwards the constraints
  // would refuse many of them.
  load_fixture();
  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());

  struct Case {
    const char* what;
    db::Sql sql;
    const char* want;
  };
  // The answers are compared as text, so a true boolean is "t". The two schedules each pair a
  // broken field with a good one: row 1 has its retention reset but keeps hour 3, row 2 has its
  // hour reset but keeps retention 5. A repair that reset the whole row would fail here.
  const Case cases[] = {
      {"unknown role becomes customer", "SELECT role FROM users WHERE id = 2", "customer"},
      {"known role kept", "SELECT role FROM users WHERE id = 1", "admin"},
      {"retention 0 becomes 7", "SELECT retention FROM backup_schedules WHERE id = 1", "7"},
      {"valid hour kept", "SELECT hour FROM backup_schedules WHERE id = 1", "3"},
      {"hour 25 becomes 2", "SELECT hour FROM backup_schedules WHERE id = 2", "2"},
      {"valid retention kept", "SELECT retention FROM backup_schedules WHERE id = 2", "5"},
      {"status code 302 becomes 404", "SELECT status_code FROM error_documents WHERE id = 1", "404"},
      {"cpu 130 becomes 100", "SELECT cpu_usage_pct FROM server_metrics WHERE id = 1", "100"},
      {"cpu -5 becomes 0", "SELECT cpu_usage_pct FROM server_metrics WHERE id = 2", "0"},
      {"expiry moves 90 days past obtained",
       "SELECT expires_at = obtained_at + interval '90 days' FROM cert_registry WHERE id = 1", "t"},
      {"redirect 307 on a redirect domain becomes 301",
       "SELECT redirect_type FROM domains WHERE id = 1", "301"},
      {"redirect 307 on an active domain stays",
       "SELECT redirect_type FROM domains WHERE id = 2", "307"},
      {"older duplicate traffic record deleted",
       "SELECT string_agg(id::text, ',' ORDER BY id) FROM traffic_records", "2,3"},
      {"orphan FTP account deleted, the other kept",
       "SELECT string_agg(id::text, ',' ORDER BY id) FROM ftp_accounts", "1"},
      {"orphan mailbox is not deleted", "SELECT count(*) FROM mailboxes", "1"},
      {"mailbox quota 0 becomes 1", "SELECT quota_mb FROM mailboxes WHERE id = 1", "1"},
      {"older redirect check dropped",
       "SELECT count(*) FROM pg_constraint WHERE conname = 'chk_domains_redirect_type'", "0"},
  };
  // EXPECT lets the loop go on, so one run reports all the repairs that went wrong.
  for (const auto& c : cases) EXPECT_EQ(value(c.sql), c.want) << c.what;

  // The mailbox orphan keeps its key from being added; nothing else fails.
  EXPECT_THAT(failures(capture), ElementsAre("fk:fk_mailboxes_customer_cascade"));
  auto logged = capture.with_msg(kFailed);
  // The size is asserted because the first entry is read right after it.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(std::string(logged[0].at("err").as_string()), HasSubstr("SQLSTATE 23503"));
  EXPECT_EQ(std::string(logged[0].at("level").as_string()), "WARN");
  EXPECT_FALSE(has_constraint("fk_mailboxes_customer_cascade"));
  EXPECT_TRUE(has_constraint("fk_ftp_accounts_customer_cascade"));
  EXPECT_TRUE(has_constraint("uq_traffic_subscription_date"));
  // The 46 of a fresh schema less the mailbox key that the orphan held up.
  EXPECT_EQ(count_of("f"), "45");

  // What the checks, keys and uniques refuse from now on.
  EXPECT_EQ(refused("INSERT INTO users (id, email, password, role) "
                    "VALUES (4, 'new@example.test', 'x', 'superuser')"),
            "23514");
  // The check ties redirect_type to status. Domain 1 is a redirect and may not go back to 307;
  // domain 2 holds 307 and so may not become a redirect. Domain 2 may still take 308, because the
  // refused update before it left its status alone.
  EXPECT_EQ(refused("UPDATE domains SET redirect_type = 307 WHERE id = 1"), "23514");
  EXPECT_EQ(refused("UPDATE domains SET status = 'redirect' WHERE id = 2"), "23514");
  EXPECT_EQ(refused("UPDATE domains SET redirect_type = 308 WHERE id = 2"), "accepted");
  // Row 1 was brought down to 100 by the repair, and a value just above the bound is now refused
  // even though the check was never validated.
  EXPECT_EQ(refused("UPDATE server_metrics SET cpu_usage_pct = 100.5 WHERE id = 1"), "23514");
  EXPECT_EQ(refused("INSERT INTO traffic_records (subscription_id, date) "
                    "VALUES (1, '2026-03-02 00:00:00+00')"),
            "23505");
  // No customer 98 exists, so the key whose orphans were deleted above now stops new ones.
  EXPECT_EQ(refused("INSERT INTO ftp_accounts (id, customer_id, username, home_dir) "
                    "VALUES (9, 98, 'late', '/tmp')"),
            "23503");

  // Once the orphan is gone, the next start adds the key.
  run("DELETE FROM mailboxes WHERE id = 1");
  // A second capture is needed because the first still holds the warning about the mailbox key.
  LogCapture next;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(next.messages(), IsEmpty());
  EXPECT_TRUE(has_constraint("fk_mailboxes_customer_cascade"));
  EXPECT_EQ(count_of("f"), "46");
}

TEST_F(ConstraintsTest, EveryBackupScopeSurvivesARestartAndRewrittenRowsAreTold) {
  models::EnforceIntegrityConstraints(pool());
  // Rows written while the rule was away (an older start, or by hand).
  run("ALTER TABLE backup_schedules DROP CONSTRAINT chk_backup_schedules_scope");
  // Rows 1 to 8 hold one accepted scope each; only row 9, with 'weekly', breaks the rule. They can
  // be inserted only while the check is dropped.
  run("INSERT INTO backup_schedules (id, name, scope, frequency, hour, retention) VALUES "
      "(1, 'full', 'full', 'daily', 3, 7), (2, 'web', 'web', 'daily', 3, 7),"
      "(3, 'db', 'db', 'daily', 3, 7), (4, 'mail', 'mail', 'daily', 3, 7),"
      "(5, 'ssl', 'ssl', 'daily', 3, 7), (6, 'config', 'config', 'daily', 3, 7),"
      "(7, 'panel', 'panel', 'daily', 3, 7), (8, 'node', 'node', 'daily', 3, 7),"
      "(9, 'odd', 'weekly', 'daily', 3, 7)");
  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());
  // In id order the first eight scopes come back as written, and row 9 has turned from 'weekly'
  // into 'full', which is why the list ends with a second full.
  EXPECT_EQ(value("SELECT string_agg(scope, ',' ORDER BY id) FROM backup_schedules"),
            "full,web,db,mail,ssl,config,panel,node,full");
  auto told = capture.with_msg("schema repair rewrote rows");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::string(told[0].at("constraint").as_string()), "chk_backup_schedules_scope");
  EXPECT_EQ(std::string(told[0].at("table").as_string()), "backup_schedules");
  // The entry counts the rows that were rewritten, 1 of the 9, not the rows that were looked at.
  EXPECT_EQ(told[0].at("rows").as_int64(), 1);
  EXPECT_EQ(std::string(told[0].at("level").as_string()), "WARN");
  EXPECT_THAT(failures(capture), IsEmpty());
  // The check is back after the run. The two inserts differ only in id and scope, so the scope
  // alone decides between refusal and acceptance.
  EXPECT_EQ(refused("INSERT INTO backup_schedules (id, name, scope, frequency) "
                    "VALUES (10, 'n', 'weekly', 'daily')"),
            "23514");
  EXPECT_EQ(refused("INSERT INTO backup_schedules (id, name, scope, frequency) "
                    "VALUES (11, 'n', 'config', 'daily')"),
            "accepted");

  // The start after it rewrites nothing, and says nothing.
  LogCapture next;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(next.messages(), IsEmpty());
}

// Customer 1 with subscription 1 on server 1 and package 1.
constexpr db::Sql kOwnerRows =
    "INSERT INTO users (id, email, password, role) VALUES (1, 'a@example.test', 'x', 'customer');"
    "INSERT INTO customers (id, user_id, first_name, last_name, email) "
    "  VALUES (1, 1, 'A', 'B', 'a@example.test');"
    "INSERT INTO servers (id, name, hostname, agent_url, agent_token) "
    "  VALUES (1, 's', 's.example.test', 'https://s.example.test', 't');"
    "INSERT INTO packages (id, name) VALUES (1, 'Basic');"
    "INSERT INTO subscriptions (id, customer_id, package_id, server_id, home_dir, main_domain) "
    "  VALUES (1, 1, 1, 1, '/h', 'a.example.test')";

TEST_F(ConstraintsTest, ZeroInANullableReferenceMeansNoneAndIsKept) {
  run(kOwnerRows);
  // The rows cover each state of a nullable reference: 0, the id of an existing row, an id that
  // names nothing (77) and NULL. They go in before the keys exist, which would refuse both 0 and
  // 77.
  run("INSERT INTO ftp_accounts (id, customer_id, subscription_id, username, home_dir) VALUES "
      "  (1, 1, 0, 'none', '/h'), (2, 1, 1, 'live', '/h'), (3, 1, 77, 'gone', '/h'),"
      "  (4, 1, NULL, 'null', '/h');"
      "INSERT INTO databases (id, customer_id, subscription_id, name, db_user) VALUES "
      "  (1, 1, 0, 'db_none', 'u1'), (2, 1, 1, 'db_live', 'u2'), (3, 1, 77, 'db_gone', 'u3');"
      // Not-null references have no "none": 0 names no row.
      "INSERT INTO traffic_records (id, subscription_id, date) VALUES "
      "  (1, 0, '2026-01-01 00:00:00+00'), (2, 1, '2026-01-01 00:00:00+00');"
      "INSERT INTO server_metrics (id, server_id) VALUES (1, 0), (2, 1);");

  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());
  // Rows are changed and deleted in this run, yet nothing is logged, unlike the rewritten backup
  // scope above, which gives a warning.
  EXPECT_THAT(capture.messages(), IsEmpty());

  // Account 1 keeps its row and has 0 turned into NULL, account 2 is untouched, account 3 is
  // deleted with its dead reference to 77, and account 4 stays NULL.
  EXPECT_EQ(value("SELECT string_agg(id || ':' || coalesce(subscription_id::text, 'null'), ',' "
                  "ORDER BY id) FROM ftp_accounts"),
            "1:null,2:1,4:null");
  EXPECT_EQ(value("SELECT string_agg(id || ':' || coalesce(subscription_id::text, 'null'), ',' "
                  "ORDER BY id) FROM databases"),
            "1:null,2:1");
  // Where the column cannot be NULL there is nothing to turn 0 into, so the row itself goes:
  // record 1 is deleted and record 2 stays. The metrics below follow the same rule.
  EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM traffic_records"), "2");
  EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM server_metrics"), "2");
  EXPECT_TRUE(has_constraint("fk_ftp_accounts_subscription_cascade"));
  EXPECT_TRUE(has_constraint("fk_databases_subscription_cascade"));
}

TEST_F(ConstraintsTest, PackagesInUseSurviveDeduplicationAndAdminNamesStayUnique) {
  run("INSERT INTO users (id, email, password, role) VALUES (1, 'a@example.test', 'x', 'customer');"
      "INSERT INTO servers (id, name, hostname, agent_url, agent_token) "
      "  VALUES (1, 's', 's.example.test', 'https://s.example.test', 't');"
      // Administrator packages (no owner): Basic three times, Pro twice;
      // a reseller's Gold twice.
      "INSERT INTO packages (id, name, owner_type, owner_id) VALUES "
      "  (10, 'Basic', 'admin', NULL), (11, 'Basic', 'admin', NULL), (12, 'Basic', 'admin', NULL),"
      "  (20, 'Gold', 'reseller', 5), (21, 'Gold', 'reseller', 5), (22, 'Gold', 'reseller', 6),"
      "  (30, 'Pro', 'admin', NULL), (31, 'Pro', 'admin', NULL);"
      "INSERT INTO customers (id, user_id, first_name, last_name, email, package_id) "
      "  VALUES (1, 1, 'A', 'B', 'a@example.test', 30);"
      "INSERT INTO subscriptions (id, customer_id, package_id, server_id, home_dir, main_domain) "
      "  VALUES (1, 1, 10, 1, '/h', 'a.example.test');");

  // The newest of a group is the one with the highest id. Of Basic, 12 is newest and 10 is named
  // by the subscription, so only 11 goes. Of Gold, 20 gives way to 21, while 22 belongs to another
  // reseller and is no duplicate. Of Pro, 31 is newest and 30 is named by the customer, so both
  // stay.
  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());

  // Of each group the newest and every package still named survive.
  EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM packages"),
            "10,12,21,22,30,31");
  // The join finds a row only if package 10 and the subscription that names it are both still
  // there.
  EXPECT_EQ(value("SELECT count(*) FROM subscriptions s JOIN packages p ON p.id = s.package_id"),
            "1");
  // Duplicates in use remain, so the constraint waits for the next start.
  EXPECT_THAT(failures(capture), ElementsAre("unique:uq_packages_owner_name"));
  EXPECT_FALSE(has_constraint("uq_packages_owner_name"));

  // With the references moved to the newest packages the next start
  // removes the rest and adds the constraint.
  run("UPDATE subscriptions SET package_id = 12; UPDATE customers SET package_id = 31");
  LogCapture next;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(next.messages(), IsEmpty());
  // Nothing names 10 and 30 any more, so they go, and one package is left for each owner and name.
  EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM packages"), "12,21,22,31");
  EXPECT_TRUE(has_constraint("uq_packages_owner_name"));

  // Two administrator packages of one name are refused like a reseller's.
  EXPECT_EQ(refused("INSERT INTO packages (name, owner_type) VALUES ('Basic', 'admin')"), "23505");
  EXPECT_EQ(refused("INSERT INTO packages (name, owner_type, owner_id) "
                    "VALUES ('Gold', 'reseller', 5)"),
            "23505");
  // Reseller 7 has no Gold yet, and the key includes the owner, so this row is accepted and stays
  // for the count below.
  EXPECT_EQ(refused("INSERT INTO packages (name, owner_type, owner_id) "
                    "VALUES ('Gold', 'reseller', 7)"),
            "accepted");

  // A later start deletes no package.
  LogCapture third;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(third.messages(), IsEmpty());
  // Four packages survived the second run, and the Gold of reseller 7 makes five; the refused
  // inserts left nothing behind.
  EXPECT_EQ(value("SELECT count(*) FROM packages"), "5");
}

TEST_F(ConstraintsTest, NamesTakenElsewhereAreSkipped) {
  // An administrator's own constraints under two of our names, on other tables.
  run("ALTER TABLE users ADD CONSTRAINT fk_mailboxes_subscription_cascade CHECK (id > 0);"
      "ALTER TABLE users ADD CONSTRAINT uq_webhook_endpoints_user_url UNIQUE (email, id)");

  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());
  // A taken name is passed over silently; it is not logged as a failure.
  EXPECT_THAT(capture.messages(), IsEmpty());

  // The search goes by column rather than by name, so a key on subscription_id alone would be
  // found under whatever name it had been given.
  EXPECT_EQ(value("SELECT count(*) FROM pg_constraint WHERE conrelid = 'mailboxes'::regclass "
                  "AND contype = 'f' AND conkey = ARRAY[(SELECT attnum FROM pg_attribute WHERE "
                  "attrelid = 'mailboxes'::regclass AND attname = 'subscription_id')]"),
            "0");
  EXPECT_EQ(value("SELECT count(*) FROM pg_constraint WHERE conrelid = 'webhook_endpoints'::regclass "
                  "AND contype = 'u'"),
            "0");
  // The name still belongs to the constraint on users, so the step did not drop it to make room
  // for its own.
  EXPECT_EQ(value("SELECT conrelid::regclass::text FROM pg_constraint "
                  "WHERE conname = 'fk_mailboxes_subscription_cascade'"),
            "users");
  // One key fewer than the usual 46. The constraint that holds its name is a check and does not
  // count as a foreign key.
  EXPECT_EQ(count_of("f"), "45");
}

TEST_F(ConstraintsTest, MissingTablesAndColumnsAreSkippedAndOnlyTheirRepairsFail) {
  run("DROP TABLE feedback_submissions; DROP TABLE traffic_records;"
      "ALTER TABLE mailboxes DROP COLUMN subscription_id");

  LogCapture capture;
  // One failing statement must not end the run: six parts fail here, and the counts below show
  // that the constraints on the other tables were still added.
  models::EnforceIntegrityConstraints(pool());

  // Repairs name the table and fail; keys, checks and uniques skip it.
  EXPECT_THAT(failures(capture),
              ElementsAre("heal:fk_traffic_subscription", "heal:chk_feedback_submissions_type",
                          "heal:chk_traffic_inbound_bytes_nonneg",
                          "heal:chk_traffic_outbound_bytes_nonneg",
                          "heal:chk_traffic_requests_nonneg", "dedup:uq_traffic_subscription_date"));
  // Two keys are missing from the 46, those on the subscription of traffic_records and of
  // mailboxes. The dropped mailboxes column shows only in this count, as no repair failed over it.
  EXPECT_EQ(count_of("f"), "44");
  // Four checks are missing from the 127: the feedback type and the three traffic counters named
  // in the failures above.
  EXPECT_EQ(count_of("c"), "123");
  // The one missing from the 7 is the unique key on subscription and date of traffic_records.
  EXPECT_EQ(count_of("u"), "6");
}

// Databases of older versions hold site and path as unique constraints,
// which refuse every second staging copy of a site (all stand at "/").
TEST_F(ConstraintsTest, OlderSitePathConstraintsBecomePartialIndexes) {
  run(kOwnerRows);
  // The old constraints carry the very names that the new indexes are to have. A unique constraint
  // owns an index of its own name, so it has to go before the partial index can be created. Copy 3
  // sits at '/x' because the old rule would refuse it at '/'.
  run("ALTER TABLE wordpress_installations ADD CONSTRAINT uq_wordpress_site_path "
      "UNIQUE (site_id, wp_path);"
      "ALTER TABLE joomla_installations ADD CONSTRAINT uq_joomla_site_path "
      "UNIQUE (site_id, joomla_path);"
      "INSERT INTO wordpress_installations (id, site_id, subscription_id, customer_id, wp_path, "
      "  admin_user, admin_email, staging_of_id) VALUES "
      "  (1, 1, 1, 1, '/', 'a', 'a@example.test', NULL), (2, 1, 1, 1, '/blog', 'a', 'a', NULL),"
      "  (3, 1, 1, 1, '/x', 'a', 'a', 1)");
  // Shows that the old rule really is in force before the step runs; otherwise the acceptance
  // further down would prove nothing.
  EXPECT_EQ(refused("INSERT INTO wordpress_installations (id, site_id, subscription_id, "
                    "customer_id, wp_path, admin_user, admin_email, staging_of_id) "
                    "VALUES (9, 1, 1, 1, '/', 'a', 'a', 1)"),
            "23505");

  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(failures(capture), IsEmpty());
  // The name is gone from the constraints but still found among the indexes, which shows that the
  // one was replaced by the other.
  EXPECT_FALSE(has_constraint("uq_wordpress_site_path"));
  EXPECT_FALSE(has_constraint("uq_joomla_site_path"));
  EXPECT_THAT(index_def("uq_wordpress_site_path"), HasSubstr("WHERE (staging_of_id IS NULL)"));
  EXPECT_THAT(index_def("uq_joomla_site_path"), HasSubstr("WHERE (staging_of_id IS NULL)"));

  // Copies share their site's root; a second live one at a path does not.
  EXPECT_EQ(refused("INSERT INTO wordpress_installations (id, site_id, subscription_id, "
                    "customer_id, wp_path, admin_user, admin_email, staging_of_id) "
                    "VALUES (10, 1, 1, 1, '/', 'a', 'a', 1)"),
            "accepted");
  // Row 11 is the second copy at '/', next to live row 1 and copy 10. Rows with staging_of_id set
  // are not in the partial index, so they collide neither with each other nor with the live row.
  EXPECT_EQ(refused("INSERT INTO wordpress_installations (id, site_id, subscription_id, "
                    "customer_id, wp_path, admin_user, admin_email, staging_of_id) "
                    "VALUES (11, 1, 1, 1, '/', 'a', 'a', 2)"),
            "accepted");
  // Without staging_of_id the row counts as live and enters the index, where it meets live row 2
  // at '/blog'.
  EXPECT_EQ(refused("INSERT INTO wordpress_installations (id, site_id, subscription_id, "
                    "customer_id, wp_path, admin_user, admin_email) "
                    "VALUES (12, 1, 1, 1, '/blog', 'a', 'a')"),
            "23505");

  // The next start finds the index and changes nothing.
  const std::string before = catalogue() + index_def("uq_wordpress_site_path");
  LogCapture next;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(next.messages(), IsEmpty());
  // The constraint listing does not show plain indexes, so the index definition is appended to
  // bring it into the comparison.
  EXPECT_EQ(catalogue() + index_def("uq_wordpress_site_path"), before);
}

// Only live installations are reduced to the newest of a site and path;
// copies are never deleted.
TEST_F(ConstraintsTest, SitePathDeduplicationLeavesStagingCopies) {
  run(kOwnerRows);
  run("INSERT INTO wordpress_installations (id, site_id, subscription_id, customer_id, wp_path, "
      "  admin_user, admin_email, staging_of_id) VALUES "
      "  (1, 1, 1, 1, '/', 'a', 'a', NULL), (2, 1, 1, 1, '/', 'a', 'a', NULL),"
      "  (3, 1, 1, 1, '/', 'a', 'a', 2), (4, 1, 1, 1, '/', 'a', 'a', 2), (5, 2, 1, 1, '/', 'a', 'a', NULL);"
      "INSERT INTO joomla_installations (id, site_id, subscription_id, customer_id, joomla_path, "
      "  admin_user, admin_email, staging_of_id) VALUES "
      "  (1, 1, 1, 1, '/', 'a', 'a', NULL), (2, 1, 1, 1, '/', 'a', 'a', 1), (3, 1, 1, 1, '/', 'a', 'a', 1)");
  LogCapture capture;
  models::EnforceIntegrityConstraints(pool());
  EXPECT_THAT(capture.messages(), IsEmpty());
  // Rows 1 and 2 are both live at '/' of site 1, and the newer 2 stays. Copies 3 and 4 share that
  // path but are not counted as duplicates, and row 5 belongs to site 2.
  EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM wordpress_installations"),
            "2,3,4,5");
  // Row 1 is the only live one and stays, although copies 2 and 3 at the same path have higher
  // ids. Comparing ids without regard to staging_of_id would have deleted it.
  EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM joomla_installations"),
            "1,2,3");
  EXPECT_THAT(index_def("uq_wordpress_site_path"), HasSubstr("WHERE (staging_of_id IS NULL)"));
}

// Names and logins decided without letter case are looked up through an
// index of the same expression, not a scan of the table.
TEST_F(ConstraintsTest, LowerCaseLookupsUseTheirIndexes) {
  models::EnforceIntegrityConstraints(pool());
  struct Case {
    db::Sql lookup;
    const char* index;
  };
  constexpr Case cases[] = {
      {"SELECT id FROM databases WHERE lower(name) = lower($1) LIMIT 1",
       "idx_databases_name_lower"},
      {"SELECT id FROM ftp_accounts WHERE lower(username) = lower($1) LIMIT 1",
       "idx_ftp_accounts_username_lower"},
      {"SELECT 1 FROM sites WHERE lower(linux_username) = lower($1) LIMIT 1",
       "idx_sites_linux_username_lower"},
      {"SELECT 1 FROM mailboxes WHERE lower(email) = lower($1) LIMIT 1",
       "idx_mailboxes_email_lower"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.index);
    std::string plan;
    // SET LOCAL lasts until the transaction ends and applies to its connection only, so the
    // setting and the EXPLAIN have to share one transaction, and the pool's other users never see
    // it.
    auto st = pool().transaction([&](db::Tx& tx) -> Status {
      // Empty tables: without this any plan would scan them.
      if (auto r = tx.exec("SET LOCAL enable_seqscan = off"); !r) return fail(r.error());
      db::DynamicSql explain("EXPLAIN ");
      // EXPLAIN plans the query without running it, but the $1 in the lookup still needs a value;
      // which string is given does not matter for the name of the index.
      auto r = tx.exec(explain.add(tc.lookup), {std::string("Shop_1")});
      if (!r) return fail(r.error());
      // The plan arrives as one row per line and is joined, so that a single search covers all of
      // it and a failure prints it whole.
      for (int i = 0; i < r->size(); ++i) plan += r->get<std::string>(i, 0) + "\n";
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    // Switching sequential scans off only makes them look expensive. If no index fits the lower()
    // expression the plan still falls back to a scan, the index name is missing and the test
    // fails.
    EXPECT_NE(plan.find(tc.index), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace zorvik::testing
