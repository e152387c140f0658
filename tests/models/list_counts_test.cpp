// The row counters of the administrator's lists (list_counts, kept by the
// triggers of the migration) against count(*) of what each stands for:
// after bulk and single writes, deletes direct and cascaded, alias flips,
// status changes, rollbacks and truncation; concurrent writers that do not
// wait for each other; and the fill of a database counted for the first
// time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "models/migrate.h"
#include "support/hosting.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

// Pairs a counter's name in list_counts with a query that counts the same rows directly; a new
// counter is covered by one more entry in kCounted.
struct Counted {
  std::string_view counter;
  db::Sql count;
};
// What each counter must equal: the unfiltered totals of the lists.
constexpr Counted kCounted[] = {
    {"customers", "SELECT count(*) FROM customers"},
    {"subscriptions", "SELECT count(*) FROM subscriptions"},
    {"sites", "SELECT count(*) FROM sites"},
    {"mailboxes", "SELECT count(*) FROM mailboxes"},
    {"domains", "SELECT count(*) FROM domains"},
    {"domains.not_alias", "SELECT count(*) FROM domains WHERE is_alias = false"},
    {"databases", "SELECT count(*) FROM databases"},
    {"wordpress_installations", "SELECT count(*) FROM wordpress_installations"},
    {"joomla_installations", "SELECT count(*) FROM joomla_installations"},
    {"ftp_accounts", "SELECT count(*) FROM ftp_accounts"},
    {"cron_jobs", "SELECT count(*) FROM cron_jobs"},
    {"subdomains", "SELECT count(*) FROM subdomains"},
    {"domain_aliases", "SELECT count(*) FROM domain_aliases"},
    {"protected_dirs", "SELECT count(*) FROM protected_dirs"},
    {"error_documents", "SELECT count(*) FROM error_documents"},
    {"audit_logs", "SELECT count(*) FROM audit_logs"},
    {"notification_logs", "SELECT count(*) FROM notification_logs"},
    {"forwarders", "SELECT count(*) FROM forwarders"},
};

// The number of slots tells a counter that has no rows in list_counts from one that stands at
// zero, because coalesce turns the NULL sum of no rows into 0 as well. The cast makes the total a
// bigint, which expect_exact reads as int64_t.
constexpr db::Sql kCounterSum =
    "SELECT count(*), coalesce(sum(n), 0)::bigint FROM list_counts WHERE counter = $1";

// n subscriptions of customer c with a site, a mailbox and two domains
// each (every third second domain an alias); $1 the customer, $2 the
// package, $3 how many, $4 a prefix of the names.
constexpr db::Sql kSeed =
    "WITH s AS (INSERT INTO subscriptions (customer_id, package_id, status, home_dir, main_domain, "
    "created_at, updated_at) SELECT $1, $2, 'active', '/var/www/' || $4 || g, $4 || g || '.example', "
    "now(), now() FROM generate_series(1, $3::int) g RETURNING id, main_domain), "
    "t AS (INSERT INTO sites (subscription_id, customer_id, linux_username, domain, document_root, "
    "created_at, updated_at) SELECT id, $1, 'u' || replace(main_domain, '.', ''), main_domain, "
    "'/var/www/' || main_domain, now(), now() FROM s RETURNING id, subscription_id), "
    "d AS (INSERT INTO domains (subscription_id, customer_id, name, status, is_alias, created_at, "
    "updated_at) SELECT id, $1, p || main_domain, 'active', p = 'x.' AND id % 3 = 0, now(), now() "
    "FROM s, (VALUES (''), ('x.')) v(p) RETURNING 1), "
    "m AS (INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, "
    "updated_at) SELECT id, $1, 'info@' || main_domain, main_domain, now(), now() FROM s "
    "RETURNING 1), "
    "b AS (INSERT INTO databases (subscription_id, customer_id, name, db_user, created_at, "
    "updated_at) SELECT id, $1, 'db_' || replace(main_domain, '.', '_'), 'u', now(), now() FROM s "
    "RETURNING 1), "
    "w AS (INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, admin_user, "
    "admin_email, created_at, updated_at) SELECT id, subscription_id, $1, 'a', 'a@x.test', now(), "
    "now() FROM t RETURNING 1), "
    "j AS (INSERT INTO joomla_installations (site_id, subscription_id, customer_id, admin_user, "
    "admin_email, created_at, updated_at) SELECT id, subscription_id, $1, 'a', 'a@x.test', now(), "
    "now() FROM t RETURNING 1), "
    "fa AS (INSERT INTO ftp_accounts (subscription_id, customer_id, username, home_dir, "
    "created_at, updated_at) SELECT subscription_id, $1, 'f' || id || $4, '/', now(), now() "
    "FROM t RETURNING 1), "
    "cj AS (INSERT INTO cron_jobs (subscription_id, customer_id, site_id, label, schedule, "
    "command, created_at, updated_at) SELECT subscription_id, $1, id, 'l', '* * * * *', 'true', "
    "now(), now() FROM t RETURNING 1), "
    "pd AS (INSERT INTO protected_dirs (subscription_id, customer_id, site_id, path, realm, "
    "created_at, updated_at) SELECT subscription_id, $1, id, '/p', 'r', now(), now() FROM t "
    "RETURNING 1), "
    "ed AS (INSERT INTO error_documents (subscription_id, customer_id, site_id, status_code, "
    "document_path, created_at, updated_at) SELECT subscription_id, $1, id, 404, '/e.html', "
    "now(), now() FROM t RETURNING 1), "
    "al AS (INSERT INTO audit_logs (action, resource_name, created_at) SELECT 'seed', $4 || id, "
    "now() FROM t RETURNING 1) "
    "SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM d) + (SELECT count(*) FROM m) + "
    "(SELECT count(*) FROM b) + (SELECT count(*) FROM w) + (SELECT count(*) FROM j) + "
    "(SELECT count(*) FROM fa) + (SELECT count(*) FROM cj) + (SELECT count(*) FROM pd) + "
    "(SELECT count(*) FROM ed) + (SELECT count(*) FROM al)";

class ListCountsTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    h_.clear();
    // CASCADE is needed because PostgreSQL refuses to truncate a table that another one refers to
    // unless that one is truncated with it.
    ASSERT_TRUE(pool().exec("TRUNCATE subscriptions, sites, domains, mailboxes, databases, "
                          "wordpress_installations, joomla_installations, ftp_accounts, "
                          "cron_jobs, audit_logs, notification_logs CASCADE"));
    package_ = h_.package();
  }

  // Every counter equals its count; where says after what.
  void expect_exact(std::string_view where) {
    for (const auto& c : kCounted) {
      // The two numbers come from separate statements, so no other connection may commit between
      // them. Rows of transactions still open are missing from both, which lets the check run
      // while writers are at work.
      auto sum = pool().exec(kCounterSum, {c.counter});
      auto count = pool().exec(c.count);
      ASSERT_TRUE(sum && count) << where;
      // Sixteen slots are expected before and after any write: a write may change n in a slot but
      // must not add or lose one. Only the total over the slots has a meaning that can be checked.
      EXPECT_EQ(sum->get<int64_t>(0, 0), 16) << c.counter << " slots, " << where;
      EXPECT_EQ(sum->get<int64_t>(0, 1), count->get<int64_t>(0, 0)) << c.counter << ", " << where;
    }
  }

  // Runs kSeed as one statement, on the pool or within an open transaction. Besides the
  // subscription it writes 12 rows for each, since domains get two: n = 30 gives 30 subscriptions
  // and 60 domains. Names are built from the prefix and a running number, as in a1.example, so
  // calls within a test need different prefixes. A failed ASSERT here leaves seed but not the test
  // that called it.
  void seed(db::Executor& db, const models::Customer& c, int n, const std::string& prefix) {
    auto r = db.exec(kSeed, {c.id, package_.id, n, prefix});
    ASSERT_TRUE(r) << r.error().message();
  }

  Hosting h_{pool()};
  models::Package package_;
};

TEST_F(ListCountsTest, CountersFollowEveryWriteThatChangesWhatTheListsShow) {
  const auto a = h_.customer();
  const auto b = h_.customer();
  seed(pool(), a, 30, "a");
  seed(pool(), b, 12, "b");
  expect_exact("bulk inserts");

  struct Step {
    const char* what;
    db::Sql script;
  };
  // The steps build on each other: each works on the rows the earlier ones left. Choosing domains
  // by id hits aliases and others alike, so domains and domains.not_alias have to move separately.
  // The customer to delete is taken from subscriptions, so it is one that still has rows to
  // cascade to.
  const Step steps[] = {
      {"single rows deleted", "DELETE FROM domains WHERE id % 5 = 0; DELETE FROM mailboxes WHERE id % 2 = 0; "
                              "DELETE FROM databases WHERE id % 3 = 0; "
                              "DELETE FROM wordpress_installations WHERE id % 2 = 1; "
                              "DELETE FROM cron_jobs WHERE id % 2 = 0; "
                              "DELETE FROM protected_dirs WHERE id % 3 = 0; "
                              "DELETE FROM audit_logs WHERE id % 4 = 0"},
      {"aliases flipped both ways", "UPDATE domains SET is_alias = NOT is_alias WHERE id % 4 = 1"},
      {"one flipped, then back in the same transaction",
       "BEGIN; UPDATE domains SET is_alias = true WHERE id = (SELECT min(id) FROM domains "
       "WHERE NOT is_alias); UPDATE domains SET is_alias = false WHERE is_alias AND id = "
       "(SELECT min(id) FROM domains WHERE is_alias); COMMIT"},
      {"status changes", "UPDATE domains SET status = 'disabled'; UPDATE subscriptions SET status = 'suspended'"},
      {"a rolled back insert and delete",
       "BEGIN; DELETE FROM sites; INSERT INTO domains (subscription_id, customer_id, name, status, "
       "created_at, updated_at) SELECT subscription_id, customer_id, 'r' || name, 'active', now(), now() "
       "FROM domains; ROLLBACK"},
      {"a subscription deleted with its rows",
       "DELETE FROM subscriptions WHERE id = (SELECT min(id) FROM subscriptions)"},
      {"a customer deleted with everything of it",
       "DELETE FROM customers WHERE id = (SELECT min(customer_id) FROM subscriptions)"},
      {"a single alias flip",
       "UPDATE domains SET is_alias = true WHERE id = (SELECT max(id) FROM domains WHERE NOT is_alias)"},
  };
  for (const auto& s : steps) {
    // The script runs as one text, which the steps with BEGIN and COMMIT or ROLLBACK depend on.
    // Checking after each step names the one that broke a counter.
    auto st = pool().exec_script(s.script);
    ASSERT_TRUE(st) << s.what << ": " << st.error().message();
    expect_exact(s.what);
  }

  // TRUNCATE fires no DELETE triggers in PostgreSQL, so the counters need handling of their own
  // for it. Without that they would keep the old totals for tables that are now empty.
  ASSERT_TRUE(pool().exec_script("TRUNCATE customers CASCADE"));
  expect_exact("truncated through the customers");
  seed(pool(), h_.customer(), 4, "c");
  expect_exact("inserts after the truncation");
}

TEST_F(ListCountsTest, ConcurrentWritersTakeSlotsOfTheirOwnAndWaitForNoOne) {
  const auto a = h_.customer();
  seed(pool(), a, 3, "base");
  // Four transactions open at once on connections of their own, each with
  // rows of every counter; any of them waiting for another's counter row
  // would fail at once.
  std::vector<std::shared_ptr<db::Pool>> pools;
  // Declared after pools so that it is destroyed first: when an ASSERT leaves the test early, the
  // open transactions end before their pools go.
  std::vector<db::Tx> open;
  for (int i = 0; i < 4; ++i) {
    auto p = db::Pool::open(database().dsn(), TestDatabase::pool_options());
    ASSERT_TRUE(p) << p.error().message();
    pools.push_back(*p);
    auto tx = pools.back()->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    // SET LOCAL holds until this transaction ends and turns a lock wait of over 50 ms into an
    // error that seed reports. Without it a writer blocked by an earlier one could hang, since
    // this same thread ends all four transactions after the loop.
    ASSERT_TRUE(tx->exec("SET LOCAL lock_timeout = '50ms'"));
    // The writers add 2, 3, 4 and 5 subscriptions. With the second rolled back, the base 3 and the
    // committed 2, 4 and 5 leave 14.
    seed(*tx, a, 2 + i, "t" + std::to_string(i) + "x");
    open.push_back(std::move(*tx));
  }
  expect_exact("four writers still open");
  ASSERT_TRUE(open[1].rollback());
  for (int i : {0, 2, 3}) ASSERT_TRUE(open[i].commit()) << i;
  expect_exact("three committed, one rolled back");
  // Writers 0, 2 and 3 were open together, so each must have left its total in a slot of its own.
  // The base rows may share one of those slots or hold a fourth, hence a lower bound and no exact
  // number.
  auto taken = pool().exec("SELECT count(*) FROM list_counts WHERE counter = 'sites' AND n <> 0");
  ASSERT_TRUE(taken);
  EXPECT_GE(taken->get<int64_t>(0, 0), 3) << "open writers shared a slot";
}

TEST_F(ListCountsTest, TheMigrationFillsTheCountersOfRowsWrittenBefore) {
  seed(pool(), h_.customer(), 7, "old");
  // A database from before the counters: rows, no triggers, no counters.
  ASSERT_TRUE(pool().exec_script(
      "DROP TABLE list_counts; "
      "DROP FUNCTION list_count_rows, list_count_domains, list_count_add CASCADE"));
  // CASCADE above took the triggers along with their functions, so these 5 subscriptions reach no
  // counter. The migration has to count the rows it finds: 7 and 5 make 12 sites and 24 domains.
  seed(pool(), h_.customer(), 5, "older");
  ASSERT_TRUE(models::Migrate(pool()));
  expect_exact("the migration");
  // This run finds the counters already filled; adding the rows once more would give 24 sites in
  // place of 12.
  ASSERT_TRUE(models::Migrate(pool()));
  expect_exact("a second start");
  // An insert and a delete show that the migration also put the triggers back and that they go on
  // from the filled totals.
  seed(pool(), h_.customer(), 2, "new");
  ASSERT_TRUE(pool().exec("DELETE FROM domains WHERE id % 2 = 0"));
  expect_exact("writes after the migration");
}

}  // namespace
}  // namespace zorvik::testing
