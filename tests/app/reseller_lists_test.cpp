// The reseller lists through the assembled API and the usage counters
// behind them (table reseller_usage, kept by the migration's triggers):
// every counter equals a fresh count of its reseller's customers' rows
// after every kind of write, rolled back ones included, also while writers
// race a move of a customer; the administrator's page reads the counters
// in one statement that costs the same whatever the resellers hold; and
// every sort key of both lists reads its page through an index.
#include <gtest/gtest.h>
#include <map>

#include <memory>
#include <string>
#include <vector>

#include "handlers/common/reseller_usage.h"
#include "json/json.h"
#include "models/customers.h"
#include "models/migrate.h"
#include "support/api_fixture.h"
#include "support/eventually.h"
#include "support/hosting.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

// The counters against a count of the rows, per reseller id that either
// names (a customer may name a reseller that is gone): the rows where
// they differ.
constexpr db::Sql kDrift =
    "WITH fresh AS (SELECT c.reseller_id AS r, count(*) AS c, "
    "sum((SELECT count(*) FROM sites WHERE customer_id = c.id)) AS s, "
    "sum((SELECT count(*) FROM domains WHERE customer_id = c.id)) AS d, "
    "sum((SELECT count(*) FROM databases WHERE customer_id = c.id)) AS b, "
    "sum((SELECT count(*) FROM mailboxes WHERE customer_id = c.id)) AS m, "
    "sum((SELECT count(*) FROM subscriptions WHERE customer_id = c.id)) AS u "
    "FROM customers c WHERE c.reseller_id IS NOT NULL GROUP BY 1), "
    "kept AS (SELECT reseller_id AS r, sum(customers) AS c, sum(sites) AS s, sum(domains) AS d, "
    "sum(databases) AS b, sum(mailboxes) AS m, sum(subscriptions) AS u FROM reseller_usage GROUP BY 1) "
    "SELECT coalesce(f.r, k.r) || ': counted ' || concat_ws('/', coalesce(f.c, 0), coalesce(f.s, 0), "
    "coalesce(f.d, 0), coalesce(f.b, 0), coalesce(f.m, 0), coalesce(f.u, 0)) || ', kept ' || "
    "concat_ws('/', coalesce(k.c, 0), coalesce(k.s, 0), coalesce(k.d, 0), coalesce(k.b, 0), "
    "coalesce(k.m, 0), coalesce(k.u, 0)) "
    "FROM fresh f FULL JOIN kept k ON k.r = f.r "
    "WHERE (coalesce(f.c, 0), coalesce(f.s, 0), coalesce(f.d, 0), coalesce(f.b, 0), coalesce(f.m, 0), "
    "coalesce(f.u, 0)) IS DISTINCT FROM (coalesce(k.c, 0), coalesce(k.s, 0), coalesce(k.d, 0), "
    "coalesce(k.b, 0), coalesce(k.m, 0), coalesce(k.u, 0))";

// What the list answered before the counters: a count of the rows.
constexpr db::Sql kCountedUsage =
    "SELECT r.id, (SELECT count(*) FROM customers c WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM sites s JOIN customers c ON c.id = s.customer_id WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM domains d JOIN customers c ON c.id = d.customer_id WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM databases d JOIN customers c ON c.id = d.customer_id WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM mailboxes m JOIN customers c ON c.id = m.customer_id WHERE c.reseller_id = r.id), "
    "(SELECT count(*) FROM subscriptions s JOIN customers c ON c.id = s.customer_id WHERE c.reseller_id = r.id) "
    "FROM resellers r ORDER BY r.id";

// n subscriptions of customer $1 with a site, two domains (the second an
// alias), a database and a mailbox each; $2 the package, $3 how many, $4 a
// prefix of the names.
constexpr db::Sql kSeed =
    "WITH s AS (INSERT INTO subscriptions (customer_id, package_id, status, home_dir, main_domain, "
    "created_at, updated_at) SELECT $1, $2, 'active', '/var/www/' || $4 || g, $4 || g || '.example', "
    "now(), now() FROM generate_series(1, $3::int) g RETURNING id, main_domain), "
    "t AS (INSERT INTO sites (subscription_id, customer_id, linux_username, domain, document_root, "
    "created_at, updated_at) SELECT id, $1, 'u' || replace(main_domain, '.', ''), main_domain, "
    "'/var/www/' || main_domain, now(), now() FROM s RETURNING 1), "
    "d AS (INSERT INTO domains (subscription_id, customer_id, name, status, is_alias, created_at, "
    "updated_at) SELECT id, $1, p || main_domain, 'active', p = 'x.', now(), now() "
    "FROM s, (VALUES (''), ('x.')) v(p) RETURNING 1), "
    "m AS (INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, "
    "updated_at) SELECT id, $1, 'info@' || main_domain, main_domain, now(), now() FROM s "
    "RETURNING 1), "
    "b AS (INSERT INTO databases (subscription_id, customer_id, name, db_user, created_at, "
    "updated_at) SELECT id, $1, 'db_' || replace(main_domain, '.', '_'), 'u', now(), now() FROM s "
    "RETURNING 1) "
    "SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM d) + (SELECT count(*) FROM m) + "
    "(SELECT count(*) FROM b)";

// Pages read are measured: on a cluster of its own.
class ResellerListsTest : public OnOwnCluster<ApiTest> {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    h_.clear();
    package_ = h_.package();
    admin_ = bearer_of_new("admin");
  }

  // No counter differs from its count, and the list's statement answers
  // what a count answers; where says after what.
  void expect_exact(const std::string& where) {
    auto drift = pool().exec(kDrift);
    ASSERT_TRUE(drift) << drift.error().message();
    for (int i = 0; i < drift->size(); ++i) ADD_FAILURE() << where << ": reseller " << drift->text(i, 0);
    auto counted = pool().exec(kCountedUsage);
    ASSERT_TRUE(counted) << counted.error().message();
    std::vector<int64_t> ids;
    for (int i = 0; i < counted->size(); ++i) ids.push_back(counted->get<int64_t>(i, 0));
    auto read = handlers::resellerUsageOf(pool(), ids);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), ids.size()) << where;
    for (int i = 0; i < counted->size(); ++i) {
      const auto& u = (*read)[counted->get<uint64_t>(i, 0)];
      EXPECT_EQ((std::vector<int64_t>{u.customers_used, u.sites_used, u.domains_used, u.databases_used,
                                      u.mailboxes_used, u.subscriptions}),
                (std::vector<int64_t>{counted->get<int64_t>(i, 1), counted->get<int64_t>(i, 2),
                                      counted->get<int64_t>(i, 3), counted->get<int64_t>(i, 4),
                                      counted->get<int64_t>(i, 5), counted->get<int64_t>(i, 6)}))
          << where << ": reseller " << ids[i];
    }
  }

  void seed(db::Executor& db, uint64_t customer, int n, const std::string& prefix) {
    auto r = db.exec(kSeed, {customer, package_.id, n, prefix});
    ASSERT_TRUE(r) << r.error().message();
  }

  boost::json::object page(const HeaderList& auth, const std::string& target) {
    auto r = call("GET", "/api/v1" + target, {}, auth);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto v = parse(r);
    if (!v.is_object() || !v.as_object()["data"].is_object()) return {};
    return v.as_object()["data"].as_object();
  }

  HeaderList bearer_of(uint64_t user_id) {
    Identity id(pool());
    auto u = db::find<models::User>(pool(), user_id);
    EXPECT_TRUE(u);
    auto t = u ? id.login_token(*u) : Result<std::string>(fail("no user"));
    EXPECT_TRUE(t);
    return {{"Authorization", "Bearer " + (t ? *t : std::string())}};
  }

  Hosting h_{pool()};
  models::Package package_;
  HeaderList admin_;
};

TEST_F(ResellerListsTest, CountersFollowEveryWriteThatChangesAResellersUsage) {
  const auto a = h_.reseller();
  const auto b = h_.reseller();
  const auto a1 = h_.customer(a.id);
  const auto a2 = h_.customer(a.id);
  const auto b1 = h_.customer(b.id);
  const auto loose = h_.customer();
  seed(pool(), a1.id, 6, "a1x");
  seed(pool(), a2.id, 4, "a2x");
  seed(pool(), b1.id, 3, "b1x");
  seed(pool(), loose.id, 2, "lx");
  expect_exact("bulk inserts");
  // The ids the steps name: every table starts from 1.
  ASSERT_EQ((std::vector<uint64_t>{a.id, b.id, a1.id, a2.id, b1.id, loose.id}),
            (std::vector<uint64_t>{1, 2, 1, 2, 3, 4}));
  // Resellers A = 1, B = 2; customers A1 = 1, A2 = 2 (of A), B1 = 3 (of B),
  // L = 4 (of none).
  struct Step {
    const char* what;
    db::Sql script;
  };
  const Step steps[] = {
      {"one row of each kind deleted",
       "DELETE FROM sites WHERE id = (SELECT min(id) FROM sites WHERE customer_id = 1); "
       "DELETE FROM domains WHERE id = (SELECT min(id) FROM domains WHERE customer_id = 2); "
       "DELETE FROM databases WHERE id = (SELECT min(id) FROM databases WHERE customer_id = 3); "
       "DELETE FROM mailboxes WHERE id = (SELECT min(id) FROM mailboxes WHERE customer_id = 1)"},
      {"one row of each kind created",
       "INSERT INTO sites (subscription_id, customer_id, linux_username, domain, document_root, "
       "created_at, updated_at) SELECT id, customer_id, 'one', 'one.example', '/', now(), now() "
       "FROM subscriptions WHERE customer_id = 3 LIMIT 1; "
       "INSERT INTO domains (subscription_id, customer_id, name, status, created_at, updated_at) "
       "SELECT id, customer_id, 'one.example', 'active', now(), now() FROM subscriptions "
       "WHERE customer_id = 1 LIMIT 1; "
       "INSERT INTO databases (subscription_id, customer_id, name, db_user, created_at, updated_at) "
       "SELECT id, customer_id, 'db_one', 'u', now(), now() FROM subscriptions WHERE customer_id = 2 LIMIT 1; "
       "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, updated_at) "
       "SELECT id, customer_id, 'one@one.example', 'one.example', now(), now() FROM subscriptions "
       "WHERE customer_id = 3 LIMIT 1"},
      {"a customer moved to another reseller", "UPDATE customers SET reseller_id = 2 WHERE id = 2"},
      {"a customer's reseller removed", "UPDATE customers SET reseller_id = NULL WHERE id = 1"},
      {"a customer given a reseller", "UPDATE customers SET reseller_id = 1 WHERE id = 4"},
      {"a customer saved with its reseller unchanged",
       "UPDATE customers SET reseller_id = reseller_id, first_name = 'x' WHERE id = 3"},
      {"rows of each kind given to another customer",
       "UPDATE sites SET customer_id = 3 WHERE id = (SELECT min(id) FROM sites WHERE customer_id = 4); "
       "UPDATE domains SET customer_id = 1 WHERE customer_id = 3; "
       "UPDATE databases SET customer_id = 4 WHERE customer_id = 2; "
       "UPDATE mailboxes SET customer_id = 2 WHERE id % 2 = 0; "
       "UPDATE subscriptions SET customer_id = 4 WHERE id = (SELECT max(id) FROM subscriptions "
       "WHERE customer_id = 1)"},
      {"writes of every kind rolled back",
       "BEGIN; DELETE FROM sites WHERE customer_id = 3; "
       "UPDATE customers SET reseller_id = 1 WHERE id = 1; "
       "INSERT INTO domains (subscription_id, customer_id, name, status, created_at, updated_at) "
       "SELECT subscription_id, customer_id, 'r' || name, 'active', now(), now() FROM domains; "
       "DELETE FROM customers WHERE id = 4; ROLLBACK"},
      {"a subscription deleted with its rows",
       "DELETE FROM subscriptions WHERE id = (SELECT min(id) FROM subscriptions WHERE customer_id = 2)"},
      {"a customer deleted with everything of it", "DELETE FROM customers WHERE id = 3"},
      {"a customer's login deleted, and the customer with it",
       "DELETE FROM users WHERE id = (SELECT user_id FROM customers WHERE id = 4)"},
      {"the sites truncated (and the domains that name them)", "TRUNCATE sites CASCADE"},
      {"the subscriptions truncated, and every row that names one", "TRUNCATE subscriptions CASCADE"},
  };
  for (const auto& s : steps) {
    auto st = pool().exec_script(s.script);
    ASSERT_TRUE(st) << s.what << ": " << st.error().message();
    expect_exact(s.what);
  }

  // Through the routes: a reseller's own new customer, and a reseller
  // deleted (its customers stay, without a reseller).
  auto made = call("POST", "/api/v1/reseller/customers",
                   R"({"first_name":"N","last_name":"C","email":"new-customer@example.com"})",
                   bearer_of(b.user_id));
  ASSERT_EQ(made.status, 201) << made.body;
  expect_exact("a customer created by its reseller");
  seed(pool(), a2.id, 2, "a2y");
  auto gone = call("DELETE", "/api/v1/admin/resellers/2", {}, admin_);
  ASSERT_EQ(gone.status, 200) << gone.body;
  expect_exact("a reseller deleted");
  EXPECT_EQ(scalar("SELECT count(*) FROM reseller_usage WHERE reseller_id = 2"), 0)
      << "the deleted reseller's counters stayed";

  ASSERT_TRUE(pool().exec_script("TRUNCATE customers CASCADE"));
  expect_exact("the customers truncated");
  seed(pool(), h_.customer(a.id).id, 2, "after");
  expect_exact("inserts after the truncation");
}

// A site written for a customer holds the customer's row against a move to
// another reseller until it commits, so the move counts it; writers of one
// reseller's rows do not wait for each other.
TEST_F(ResellerListsTest, WritersBesideAMoveOfTheirCustomerStayCounted) {
  const auto a = h_.reseller();
  const auto b = h_.reseller();
  const auto c1 = h_.customer(a.id);
  const auto c2 = h_.customer(a.id);
  seed(pool(), c1.id, 2, "base");
  std::vector<std::shared_ptr<db::Pool>> pools;
  auto open = [&]() -> db::Tx {
    auto p = db::Pool::open(database().dsn(), TestDatabase::pool_options());
    EXPECT_TRUE(p) << p.error().message();
    pools.push_back(*p);
    auto tx = pools.back()->begin();
    EXPECT_TRUE(tx) << tx.error().message();
    EXPECT_TRUE(tx->exec("SET LOCAL lock_timeout = '50ms'"));
    return std::move(*tx);
  };
  // Three writers of the same reseller's rows at once: the last one first,
  // taking the one counter row there is, then two on backends whose own
  // slot is the same one. Any of them waiting for another's counter row
  // would fail at once.
  std::vector<db::Tx> writers;
  std::map<int64_t, db::Tx> by_slot;
  while (writers.empty()) {
    auto tx = open();
    if (HasFailure()) return;
    auto own = tx.exec("SELECT pg_backend_pid() % 16");
    ASSERT_TRUE(own) << own.error().message();
    auto [seen, fresh] = by_slot.try_emplace(own->get<int64_t>(0, 0), std::move(tx));
    if (fresh) continue;
    writers.push_back(std::move(seen->second));
    writers.push_back(std::move(tx));
    by_slot.erase(seen);
  }
  writers.push_back(by_slot.empty() ? open() : std::move(by_slot.begin()->second));
  if (HasFailure()) return;
  for (int i : {2, 0, 1}) seed(writers[i], i == 2 ? c2.id : c1.id, 1 + i, "w" + std::to_string(i) + "x");
  auto mover = open();
  if (HasFailure()) return;
  auto moved = mover.exec("UPDATE customers SET reseller_id = $1 WHERE id = $2", {b.id, c1.id});
  EXPECT_FALSE(moved) << "the move did not wait for the open writers of the customer's rows";
  ASSERT_TRUE(mover.rollback());
  ASSERT_TRUE(writers[1].rollback());
  for (int i : {0, 2}) ASSERT_TRUE(writers[i].commit()) << i;
  expect_exact("two writers committed, one rolled back");
  auto slots = pool().exec("SELECT count(*) FROM reseller_usage WHERE reseller_id = $1 AND sites <> 0", {a.id});
  ASSERT_TRUE(slots);
  EXPECT_GE(slots->get<int64_t>(0, 0), 2) << "open writers shared a slot";
  ASSERT_TRUE(pool().exec("UPDATE customers SET reseller_id = $1 WHERE id = $2", {b.id, c1.id}));
  expect_exact("the move after them");
}

// Domains and subscriptions carry their customer's reseller after every
// write of either table, and a start fills the copy of a database from
// before it.
TEST_F(ResellerListsTest, DomainsAndSubscriptionsCarryTheirCustomersReseller) {
  const auto a = h_.reseller();
  const auto b = h_.reseller();
  const auto a1 = h_.customer(a.id);
  const auto b1 = h_.customer(b.id);
  const auto loose = h_.customer();
  seed(pool(), a1.id, 3, "a1x");
  seed(pool(), b1.id, 2, "b1x");
  seed(pool(), loose.id, 2, "lx");
  // Customers A1 = 1 (of reseller 1), B1 = 2 (of 2), L = 3 (of none).
  ASSERT_EQ((std::vector<uint64_t>{a.id, b.id, a1.id, b1.id, loose.id}),
            (std::vector<uint64_t>{1, 2, 1, 2, 3}));
  auto astray = [&](const std::string& where) {
    for (const char* table : {"domains", "subscriptions"}) {
      auto n = pool().exec(db::DynamicSql("SELECT count(*) FROM ")
                               .ident(table)
                               .add(" x LEFT JOIN customers c ON c.id = x.customer_id "
                                    "WHERE x.reseller_id IS DISTINCT FROM c.reseller_id"));
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(n->get<int64_t>(0, 0), 0) << where << ": " << table;
    }
  };
  astray("inserts");
  struct Step {
    const char* what;
    db::Sql script;
  };
  const Step steps[] = {
      {"a customer moved to another reseller", "UPDATE customers SET reseller_id = 2 WHERE id = 1"},
      {"a customer's reseller removed", "UPDATE customers SET reseller_id = NULL WHERE id = 2"},
      {"a customer given a reseller", "UPDATE customers SET reseller_id = 1 WHERE id = 3"},
      {"rows given to another customer",
       "UPDATE subscriptions SET customer_id = 2 WHERE id = (SELECT min(id) FROM subscriptions "
       "WHERE customer_id = 3); UPDATE domains SET customer_id = 1 WHERE id = (SELECT min(id) "
       "FROM domains WHERE customer_id = 2)"},
      {"the copy written itself",
       "UPDATE subscriptions SET reseller_id = 1 WHERE customer_id = 1; "
       "UPDATE domains SET reseller_id = NULL WHERE customer_id = 1"},
      {"rows inserted", "INSERT INTO subscriptions (customer_id, package_id, status, home_dir, main_domain, "
                        "created_at, updated_at) SELECT id, (SELECT min(id) FROM packages), 'active', '/h', "
                        "'n.example', now(), now() FROM customers"},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(pool().exec_script(step.script)) << step.what;
    astray(step.what);
  }
  // A database from before the copy on subscriptions.
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER subscription_reseller ON subscriptions; "
                                 "DROP TRIGGER customer_reseller_subscriptions ON customers; "
                                 "ALTER TABLE subscriptions DROP COLUMN reseller_id"));
  ASSERT_TRUE(models::Migrate(pool()));
  astray("the migration");
  auto listed = page(bearer_of(a.user_id), "/reseller/subscriptions");
  EXPECT_EQ(listed["total"].as_int64(), 2) << "customer L's two, less the one given away, and the one inserted";
}

// The administrator's view of a reseller's customers is answered whole, in
// id order, however many there are: past one write, the same bytes as one
// encoded answer.
TEST_F(ResellerListsTest, TheAdministratorSeesEveryCustomerOfAReseller) {
  const auto a = h_.reseller();
  const auto other = h_.reseller();
  auto made = pool().exec(
      "WITH u AS (INSERT INTO users (email, password, role, active, created_at, updated_at) "
      "SELECT 'wc' || g || '@x.test', '!', 'customer', true, now(), now() "
      "FROM generate_series(1, 600) g RETURNING id, email) "
      "INSERT INTO customers (user_id, reseller_id, first_name, last_name, email, active, notes, "
      "created_at, updated_at) SELECT u.id, CASE WHEN u.id % 5 = 0 THEN $2::bigint ELSE $1::bigint END, "
      "'F', 'L', u.email, true, repeat('n', 200), now(), now() FROM u",
      {a.id, other.id});
  ASSERT_TRUE(made) << made.error().message();
  auto all = db::list(pool(), db::Query<models::Customer>()
                                  .where_eq(&models::Customer::reseller_id, a.id)
                                  .order_by(&models::Customer::id));
  ASSERT_TRUE(all);
  ASSERT_GT(all->size(), 400u);
  auto r = call("GET", "/api/v1/admin/resellers/" + std::to_string(a.id) + "/customers", {}, admin_);
  ASSERT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), size_t{64} << 10);
  EXPECT_TRUE(r.body == R"({"data":)" + json::encode(*all) + R"(,"error":null,"message":"OK"})")
      << r.body.substr(0, 300);
  r = call("GET", "/api/v1/admin/resellers/999/customers", {}, admin_);
  EXPECT_EQ(r.status, 404) << r.body;
}

TEST_F(ResellerListsTest, TheMigrationFillsTheCountersAndTheListCountsUntilThen) {
  const auto a = h_.reseller();
  seed(pool(), h_.customer(a.id).id, 3, "old");
  // A database from before the counters: rows, no triggers, no counters.
  ASSERT_TRUE(pool().exec_script(
      "DROP TABLE reseller_usage; DROP FUNCTION reseller_usage_add, reseller_usage_add_rows, "
      "reseller_usage_rows, reseller_usage_row_moved, reseller_usage_customer_rows, "
      "reseller_usage_customers, reseller_usage_gone CASCADE; "
      "CREATE TABLE reseller_usage (reseller_id bigint, slot smallint, customers bigint, sites bigint, "
      "domains bigint, databases bigint, mailboxes bigint, subscriptions bigint)"));
  seed(pool(), h_.customer(a.id).id, 2, "older");
  // Without the counters the statement counts, and answers the same.
  auto listed = page(admin_, "/admin/resellers");
  ASSERT_TRUE(listed["data"].is_array());
  ASSERT_EQ(listed["data"].as_array().size(), 1u);
  const auto& row = listed["data"].as_array()[0].as_object();
  EXPECT_EQ(row.at("customers_used").as_int64(), 2);
  EXPECT_EQ(row.at("sites_used").as_int64(), 5);
  EXPECT_EQ(row.at("domains_used").as_int64(), 10);
  ASSERT_TRUE(pool().exec("DROP TABLE reseller_usage"));
  ASSERT_TRUE(models::Migrate(pool()));
  expect_exact("the migration");
  ASSERT_TRUE(models::Migrate(pool()));
  expect_exact("a second start");
  seed(pool(), h_.customer(a.id).id, 1, "new");
  ASSERT_TRUE(pool().exec("DELETE FROM domains WHERE id % 2 = 0"));
  expect_exact("writes after the migration");
}

// The blocks that one request's statements of fragment touch, read once
// before: the first plan after a seeding reads the catalogue, which the
// module counts with the statement.
struct Measured {
  int64_t calls = 0, blocks = 0;
};

class ResellerPagesTest : public ResellerListsTest {
 protected:
  Measured measure(const HeaderList& auth, const std::string& target, const std::string& fragment) {
    page(auth, target);
    const auto blocks_before = StatementBlocksBefore(pool(), fragment);
    const auto calls_before = StatementCalls(pool(), fragment);
    EXPECT_TRUE(blocks_before && calls_before) << fragment;
    auto got = page(auth, target);
    EXPECT_TRUE(got["data"].is_array()) << target;
    const auto blocks = StatementBlocks(pool(), fragment);
    const auto calls = StatementCalls(pool(), fragment);
    EXPECT_TRUE(blocks && calls) << fragment;
    if (!blocks || !calls || !blocks_before || !calls_before) return {};
    return {*calls - *calls_before, *blocks - *blocks_before};
  }
};

// The resellers' list runs its four statements once a request whatever
// the page and whatever its resellers hold, and the usage statement reads
// counters: a page of resellers that own 20,000 customers with a site, two
// domains, a database and a mailbox each touches the blocks a page of
// empty resellers touches, give or take a counter page.
TEST_F(ResellerPagesTest, TheResellerPageReadsCountersInAConstantNumberOfStatements) {
  for (int i = 0; i < 30; ++i) h_.reseller();
  const std::string fragments[] = {
      "(SELECT count(*) FROM resellers))",
      R"(FROM "resellers" ORDER BY "id" LIMIT)",
      "LEFT JOIN reseller_usage u ON u.reseller_id = r.id WHERE r.id = ANY($1)",
      "SELECT id, name FROM reseller_plans WHERE id = ANY($1)",
  };
  auto each_once = [&](const std::string& target) {
    for (const auto& f : fragments) {
      SCOPED_TRACE(target + ": " + f);
      EXPECT_EQ(measure(admin_, target, f).calls, 1);
    }
  };
  each_once("/admin/resellers");
  each_once("/admin/resellers?page=2&per_page=10");
  const std::string usage = fragments[2];
  const Measured empty = measure(admin_, "/admin/resellers", usage);

  // The first reseller of the page owns 20,000 customers.
  auto grown = pool().exec(
      "WITH u AS (INSERT INTO users (email, password, role, active, created_at, updated_at) "
      "SELECT 'big' || g || '@x.test', '!', 'customer', true, now(), now() "
      "FROM generate_series(1, 20000) g RETURNING id, email), "
      "c AS (INSERT INTO customers (user_id, reseller_id, first_name, last_name, email, active, "
      "created_at, updated_at) SELECT u.id, (SELECT min(id) FROM resellers), 'F', 'L', u.email, true, "
      "now(), now() FROM u RETURNING id) "
      "SELECT count(*) FROM c");
  ASSERT_TRUE(grown) << grown.error().message();
  auto rows = pool().exec(
      "WITH c AS (SELECT id FROM customers WHERE reseller_id = (SELECT min(id) FROM resellers)), "
      "s AS (INSERT INTO subscriptions (customer_id, package_id, status, home_dir, main_domain, "
      "created_at, updated_at) SELECT c.id, $1, 'active', '/h' || c.id, 'b' || c.id || '.example', now(), "
      "now() FROM c RETURNING id, customer_id, main_domain), "
      "t AS (INSERT INTO sites (subscription_id, customer_id, linux_username, domain, document_root, "
      "created_at, updated_at) SELECT id, customer_id, 'b' || customer_id, main_domain, '/', now(), now() "
      "FROM s RETURNING 1), "
      "d AS (INSERT INTO domains (subscription_id, customer_id, name, status, is_alias, created_at, "
      "updated_at) SELECT id, customer_id, p || main_domain, 'active', p = 'x.', now(), now() FROM s, "
      "(VALUES (''), ('x.')) v(p) RETURNING 1), "
      "b AS (INSERT INTO databases (subscription_id, customer_id, name, db_user, created_at, updated_at) "
      "SELECT id, customer_id, 'db' || customer_id, 'u', now(), now() FROM s RETURNING 1), "
      "m AS (INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, updated_at) "
      "SELECT id, customer_id, 'i@' || main_domain, main_domain, now(), now() FROM s RETURNING 1) "
      "SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM d) + (SELECT count(*) FROM b) + "
      "(SELECT count(*) FROM m)",
      {package_.id});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(pool().exec_script("VACUUM ANALYZE customers, sites, domains, databases, mailboxes, reseller_usage"));
  auto first = page(admin_, "/admin/resellers");
  ASSERT_TRUE(first["data"].is_array());
  const auto& big = first["data"].as_array()[0].as_object();
  EXPECT_EQ(big.at("customers_used").as_int64(), 20000);
  EXPECT_EQ(big.at("sites_used").as_int64(), 20000);
  EXPECT_EQ(big.at("domains_used").as_int64(), 40000);
  EXPECT_EQ(big.at("databases_used").as_int64(), 20000);
  EXPECT_EQ(big.at("mailboxes_used").as_int64(), 20000);
  expect_exact("a big reseller");

  Measured full = measure(admin_, "/admin/resellers", usage);
  // VACUUM cannot clear the counters' old row versions while another
  // test's transaction on the shared cluster still may see them: again
  // once that has ended. Counting the customers reads them every time.
  (void)Eventually(
      [&] {
        if (full.blocks <= empty.blocks + 4) return true;
        EXPECT_TRUE(pool().exec_script("VACUUM reseller_usage"));
        full = measure(admin_, "/admin/resellers", usage);
        return full.blocks <= empty.blocks + 4;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(500));
  EXPECT_EQ(full.calls, 1);
  const auto pages = TablePages(pool(), "customers");
  ASSERT_TRUE(pages);
  EXPECT_LE(full.blocks, empty.blocks + 4)
      << "the usage read grew with the customers: " << empty.blocks << " -> " << full.blocks;
  EXPECT_LT(full.blocks * 4, *pages) << "the usage read the customers: " << full.blocks << " of " << *pages;
  each_once("/admin/resellers?page=3&per_page=10");
}

// Every sort key of the administrator's resellers and of a reseller's own
// customers reads its page through an index of (key, id) — (reseller_id,
// key, id) for the customers — either way round, the id breaking ties in
// the key's direction; the reseller's unfiltered total is its counter.
TEST_F(ResellerPagesTest, TheSortKeysOfBothListsReadAnIndex) {
  // 20,000 resellers, and two of them with 20,000 customers each.
  auto made = pool().exec_script(
      "WITH u AS (INSERT INTO users (email, password, role, active, created_at, updated_at) "
      "SELECT 'rs' || g || '@x.test', '!', 'reseller', true, now(), now() "
      "FROM generate_series(1, 20000) g RETURNING id, email) "
      "INSERT INTO resellers (user_id, first_name, last_name, company, email, active, created_at, "
      "updated_at) SELECT u.id, 'F' || (u.id * 7919 % 20000), 'L' || (u.id % 977), 'C' || (u.id % 89), "
      "u.email, u.id % 3 > 0, now() - (u.id * 7919 % 20000) * interval '1 second', now() FROM u; "
      "WITH u AS (INSERT INTO users (email, password, role, active, created_at, updated_at) "
      "SELECT 'rc' || g || '@x.test', '!', 'customer', true, now(), now() "
      "FROM generate_series(1, 40000) g RETURNING id, email) "
      "INSERT INTO customers (user_id, reseller_id, first_name, last_name, company, email, active, notes, "
      "created_at, updated_at) SELECT u.id, (SELECT min(id) FROM resellers) + u.id % 2, "
      "'F' || (u.id * 7919 % 20000), 'L' || (u.id % 977), 'C', u.email, u.id % 3 > 0, repeat('x', 300), "
      "now() - (u.id * 7919 % 20000) * interval '1 second', now() FROM u");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(pool().exec_script("VACUUM ANALYZE users, resellers, customers"));
  const auto first = scalar("SELECT min(id) FROM resellers");
  const auto reseller = bearer_of(uint64_t(scalar("SELECT user_id FROM resellers ORDER BY id LIMIT 1")));

  struct Sorted {
    bool own;  // a reseller's own customers, else the administrator's resellers
    std::string query, order;
  };
  const Sorted sorted[] = {
      {false, "sort=id&order=desc", R"(ORDER BY "id" DESC LIMIT)"},
      {false, "sort=first_name", R"(ORDER BY "first_name", "id" LIMIT)"},
      {false, "sort=last_name&order=desc", R"(ORDER BY "last_name" DESC, "id" DESC LIMIT)"},
      {false, "sort=company", R"(ORDER BY "company", "id" LIMIT)"},
      {false, "sort=email&order=desc", R"(ORDER BY "email" DESC, "id" DESC LIMIT)"},
      {false, "sort=active", R"(ORDER BY "active", "id" LIMIT)"},
      {false, "sort=active&order=desc", R"(ORDER BY "active" DESC, "id" DESC LIMIT)"},
      {false, "sort=created_at", R"(ORDER BY "created_at", "id" LIMIT)"},
      {true, "", R"(ORDER BY "id" LIMIT)"},
      {true, "sort=id&order=desc", R"(ORDER BY "id" DESC LIMIT)"},
      {true, "sort=first_name", R"(ORDER BY "first_name", "id" LIMIT)"},
      {true, "sort=first_name&order=desc", R"(ORDER BY "first_name" DESC, "id" DESC LIMIT)"},
      {true, "sort=last_name", R"(ORDER BY "last_name", "id" LIMIT)"},
      {true, "sort=email&order=desc", R"(ORDER BY "email" DESC, "id" DESC LIMIT)"},
      {true, "sort=active", R"(ORDER BY "active", "id" LIMIT)"},
      {true, "sort=created_at&order=desc", R"(ORDER BY "created_at" DESC, "id" DESC LIMIT)"},
  };
  for (const auto& s : sorted) {
    const std::string target = std::string(s.own ? "/reseller/customers" : "/admin/resellers") + "?" + s.query;
    SCOPED_TRACE(target);
    const std::string table = s.own ? "customers" : "resellers";
    const std::string fragment = s.own ? R"("reseller_id" = $1 )" + s.order : R"(FROM "resellers" )" + s.order;
    const auto& auth = s.own ? reseller : admin_;
    auto got = page(auth, target);
    ASSERT_TRUE(got["data"].is_array());
    ASSERT_EQ(got["data"].as_array().size(), 25u);
    EXPECT_EQ(got["total"].as_int64(), s.own ? 20000 : 20000);
    // The rows in the order asked for, the id breaking ties.
    const std::string key = s.query.empty() ? "id" : s.query.substr(5, s.query.find('&') - 5);
    const bool desc = s.query.ends_with("desc");
    const auto& items = got["data"].as_array();
    for (size_t i = 1; i < items.size(); ++i) {
      const auto &x = items[i - 1].as_object(), &y = items[i].as_object();
      const std::string kx = boost::json::serialize(x.at(key)), ky = boost::json::serialize(y.at(key));
      if (kx == ky) {
        EXPECT_EQ(x.at("id").as_int64() < y.at("id").as_int64(), !desc) << "tie at " << i;
      }
    }
    const auto pages = TablePages(pool(), table);
    ASSERT_TRUE(pages);
    auto m = measure(auth, target, fragment);
    if (HasFailure()) return;
    if (m.blocks * 2 >= *pages) {
      ASSERT_TRUE(pool().exec_script(db::DynamicSql("ANALYZE ").ident(table)));
      m = measure(auth, target, fragment);
    }
    EXPECT_EQ(m.calls, 1);
    EXPECT_LT(m.blocks * 2, *pages) << "the page sorted the table: " << m.blocks << " of " << *pages
                                    << " pages";
  }
  // The reseller's unfiltered total is its counter; a search is counted.
  const std::string counted = R"(SELECT count(*) FROM "customers" WHERE "reseller_id" = $1)";
  const auto counted_before = StatementCalls(pool(), counted);
  ASSERT_TRUE(counted_before);
  page(reseller, "/reseller/customers");
  EXPECT_EQ(*StatementCalls(pool(), counted), *counted_before) << "the reseller's customers were counted";
  auto searched = page(reseller, "/reseller/customers?search=rc17");
  EXPECT_GT(searched["total"].as_int64(), 0);
  EXPECT_LT(searched["total"].as_int64(), 20000);
  EXPECT_EQ(first, scalar("SELECT min(id) FROM resellers"));
}

// A reseller's subscriptions page and count through their own copy of the
// reseller: the page of a reseller with 2,000 subscriptions reads the
// blocks the page of one with 40 reads, not those of its customers' rows.
TEST_F(ResellerPagesTest, TheResellersSubscriptionsReadTheirOwnIndex) {
  const auto a = h_.reseller();
  const auto b = h_.reseller();
  // 2,000 customers of 20 subscriptions each; every twentieth customer is
  // A's, two are B's.
  auto made = pool().exec(
      "WITH u AS (INSERT INTO users (email, password, role, active, created_at, updated_at) "
      "SELECT 'sc' || g || '@x.test', '!', 'customer', true, now(), now() "
      "FROM generate_series(1, 2000) g RETURNING id, email) "
      "INSERT INTO customers (user_id, reseller_id, first_name, last_name, email, active, "
      "created_at, updated_at) SELECT u.id, CASE WHEN u.id % 20 = 0 THEN $1::bigint "
      "WHEN u.id % 1000 = 1 THEN $2::bigint END, 'F', 'L', u.email, true, now(), now() FROM u",
      {a.id, b.id});
  ASSERT_TRUE(made) << made.error().message();
  made = pool().exec(
      "INSERT INTO subscriptions (customer_id, package_id, status, home_dir, main_domain, created_at, "
      "updated_at) SELECT c.id, $1, 'active', '/h', 's' || c.id || '-' || g || '.example', now(), now() "
      "FROM customers c, generate_series(1, 20) g WHERE c.email LIKE 'sc%'",
      {package_.id});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(pool().exec_script("VACUUM ANALYZE users, customers, subscriptions"));
  const auto own = scalar("SELECT count(*) FROM subscriptions s JOIN customers c ON c.id = s.customer_id "
                          "WHERE c.reseller_id = $1",
                          {a.id});
  ASSERT_GT(own, 1000);
  const auto auth = bearer_of(a.user_id);
  auto got = page(auth, "/reseller/subscriptions");
  ASSERT_TRUE(got["data"].is_array());
  EXPECT_EQ(got["data"].as_array().size(), 25u);
  EXPECT_EQ(got["total"].as_int64(), own);
  const auto newest = scalar("SELECT max(s.id) FROM subscriptions s JOIN customers c ON c.id = s.customer_id "
                             "WHERE c.reseller_id = $1",
                             {a.id});
  EXPECT_EQ(got["data"].as_array()[0].as_object().at("id").as_int64(), newest);
  const std::string paged = "s.reseller_id = $1 ORDER BY s.id DESC LIMIT";
  const auto small = measure(bearer_of(b.user_id), "/reseller/subscriptions", paged);
  auto big = measure(auth, "/reseller/subscriptions", paged);
  // Seen on a loaded machine, now and then: the page read old row versions
  // that VACUUM could not clear while another test's transaction on the
  // shared cluster was open. Again once it has ended; a missing index
  // walks the rows every time.
  (void)Eventually(
      [&] {
        if (big.blocks <= small.blocks + 12) return true;
        EXPECT_TRUE(pool().exec_script("VACUUM ANALYZE subscriptions"));
        big = measure(auth, "/reseller/subscriptions", paged);
        return big.blocks <= small.blocks + 12;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(500));
  EXPECT_EQ(big.calls, 1);
  EXPECT_LE(big.blocks, small.blocks + 12) << "the page walked the reseller's rows: " << small.blocks << " -> "
                                           << big.blocks;
  // The unfiltered total is the reseller's counter; a filter is counted.
  const std::string counted = "SELECT count(*) FROM subscriptions s LEFT JOIN customers c ON c.id = s.customer_id";
  const auto counted_before = StatementCalls(pool(), counted);
  ASSERT_TRUE(counted_before);
  page(auth, "/reseller/subscriptions");
  EXPECT_EQ(*StatementCalls(pool(), counted), *counted_before) << "the reseller's subscriptions were counted";
  auto filtered = page(auth, "/reseller/subscriptions?status=active&search=-7.example");
  EXPECT_EQ(filtered["total"].as_int64(), own / 20);
  EXPECT_EQ(*StatementCalls(pool(), counted), *counted_before + 1);
}

}  // namespace
}  // namespace zorvik::testing
