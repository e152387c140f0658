// The migration runs at every start before the server listens: on a new
// installation it creates the whole schema, on every later start it checks
// it again. Both are measured against the test PostgreSQL
// (scripts/pg-cluster.sh test-env, or a cluster of its own), and so is a
// start over data: the migration and the start-up fix-ups over a database
// seeded with the rows of bench/seed_lists.sql, whose cost must not grow
// with the rows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "db/sql.h"
#include "log/log.h"
#include "models/fixups.h"
#include "models/migrate.h"
#include "support/pg.h"

namespace {

using zorvik::testing::TestDatabase;

struct Quiet : zorvik::log::Sink {
  void write(std::string_view) override {}
};

void BM_MigrateEmptyDatabase(benchmark::State& state) {
  Quiet quiet;
  zorvik::log::set_sink(&quiet);
  auto server = zorvik::testing::shared_server();
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    zorvik::log::set_sink(nullptr);
    return;
  }
  std::vector<std::unique_ptr<TestDatabase>> done;
  for (auto _ : state) {
    state.PauseTiming();
    auto d = TestDatabase::create(*server);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    if (auto st = zorvik::models::Migrate((*d)->pool()); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    zorvik::models::SeedDefaultDNSTemplate((*d)->pool());
    state.PauseTiming();
    done.push_back(*std::move(d));
    state.ResumeTiming();
  }
  done.clear();  // after the loop: not timed
  zorvik::log::set_sink(nullptr);
}
BENCHMARK(BM_MigrateEmptyDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MigrateAgain(benchmark::State& state) {
  Quiet quiet;
  zorvik::log::set_sink(&quiet);
  auto d = TestDatabase::create();
  if (!d || !zorvik::models::Migrate((*d)->pool())) {
    state.SkipWithError("no migrated database");
    zorvik::log::set_sink(nullptr);
    return;
  }
  for (auto _ : state) {
    if (auto st = zorvik::models::Migrate((*d)->pool()); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  zorvik::log::set_sink(nullptr);
}
BENCHMARK(BM_MigrateAgain)->Unit(benchmark::kMillisecond)->Iterations(10);

// The rows of bench/seed_lists.sql that the start-up reads: $1 rows in
// each table a site or subscription owns, a tenth as many customers. Every
// row as the seed writes it, so the first start has what it would repair
// there (databases without a server).
constexpr zorvik::db::Sql kSeedOwners =
    "INSERT INTO users (email, password, role) VALUES ('admin@bench.test', 'x', 'admin');"
    "INSERT INTO packages (name) VALUES ('bench')";
constexpr zorvik::db::Sql kSeed[] = {
    "INSERT INTO users (email, password, role) SELECT 'c' || g || '@seed.test', 'x', 'customer' "
    "FROM generate_series(1, $1::int / 10) g",
    "INSERT INTO customers (id, user_id, first_name, last_name, email) SELECT g, u.id, 'F', 'L', u.email "
    "FROM generate_series(1, $1::int / 10) g JOIN users u ON u.email = 'c' || g || '@seed.test'",
    "INSERT INTO subscriptions (id, customer_id, package_id, status, home_dir, main_domain) "
    "SELECT g, (g - 1) / 10 + 1, (SELECT id FROM packages WHERE name = 'bench'), 'active', "
    "'/var/www/s' || g, 'd' || g || '.example' FROM generate_series(1, $1::int) g",
    "INSERT INTO sites (id, subscription_id, customer_id, linux_username, domain, document_root) "
    "SELECT g, g, (g - 1) / 10 + 1, 'u' || g, 'd' || g || '.example', '/var/www/u' || g "
    "FROM generate_series(1, $1::int) g",
    "INSERT INTO domains (id, subscription_id, customer_id, site_id, name, status) "
    "SELECT g, g, (g - 1) / 10 + 1, g, 'd' || g || '.example', 'active' FROM generate_series(1, $1::int) g",
    "INSERT INTO domain_aliases (id, domain_id, subscription_id, customer_id, name) "
    "SELECT g, g, g, (g - 1) / 10 + 1, 'alias' || g || '.example' FROM generate_series(1, $1::int) g",
    "INSERT INTO mailboxes (id, subscription_id, customer_id, email, domain) SELECT g, g, (g - 1) / 10 + 1, "
    "'info@d' || g || '.example', 'd' || g || '.example' FROM generate_series(1, $1::int) g",
    "INSERT INTO databases (id, subscription_id, customer_id, name, db_user) SELECT g, g, (g - 1) / 10 + 1, "
    "'db' || g, 'db' || g FROM generate_series(1, $1::int) g",
    "INSERT INTO wordpress_installations (id, site_id, subscription_id, customer_id, wp_path, admin_user, "
    "admin_email, status) SELECT g, g, g, (g - 1) / 10 + 1, '/', 'admin', 'a@d' || g || '.example', "
    "'active' FROM generate_series(1, $1::int) g",
    "INSERT INTO joomla_installations (id, site_id, subscription_id, customer_id, joomla_path, admin_user, "
    "admin_email, status) SELECT g, g, g, (g - 1) / 10 + 1, '/', 'admin', 'a@d' || g || '.example', "
    "'active' FROM generate_series(1, $1::int) g",
    "INSERT INTO subdomains (id, domain_id, site_id, subscription_id, customer_id, name, full_name, "
    "document_root) SELECT g, g, g, g, (g - 1) / 10 + 1, 'www', 'www.d' || g || '.example', 'sub' "
    "FROM generate_series(1, $1::int) g",
    "INSERT INTO protected_dirs (id, subscription_id, customer_id, site_id, path, realm) "
    "SELECT g, g, (g - 1) / 10 + 1, g, '/private', 'Private' FROM generate_series(1, $1::int) g",
    "INSERT INTO error_documents (id, subscription_id, customer_id, site_id, status_code, document_path) "
    "SELECT g, g, (g - 1) / 10 + 1, g, 404, '/404.html' FROM generate_series(1, $1::int) g",
    "INSERT INTO ftp_accounts (id, subscription_id, customer_id, username, home_dir) "
    "SELECT g, g, (g - 1) / 10 + 1, 'ftp' || g, '/var/www/u' || g FROM generate_series(1, $1::int) g",
    "INSERT INTO cron_jobs (id, subscription_id, customer_id, site_id, label, schedule, command) "
    "SELECT g, g, (g - 1) / 10 + 1, g, 'nightly', '0 3 * * *', 'php cron.php' "
    "FROM generate_series(1, $1::int) g",
    "INSERT INTO backup_schedules (id, subscription_id, customer_id, name, scope, frequency) "
    "SELECT g, g, g, 'nightly', 'full', 'daily' FROM generate_series(1, $1::int / 10) g",
    "INSERT INTO backup_jobs (id, schedule_id, customer_id, type, status) SELECT g, (g - 1) % ($1::int / 10) "
    "+ 1, (g - 1) % ($1::int / 10) + 1, 'backup', 'success' FROM generate_series(1, $1::int) g",
    "INSERT INTO audit_logs (id, user_email, user_role, action, resource_type, resource_name, ip_address) "
    "SELECT g, 'admin@bench.test', 'admin', 'site.update', 'site', 'd' || g || '.example', '127.0.0.1' "
    "FROM generate_series(1, $1::int) g",
};

// Empty when seeded, else why not.
std::string seed(zorvik::db::Executor& db, int64_t rows) {
  if (auto st = db.exec_script(kSeedOwners); !st) return st.error().message();
  for (zorvik::db::Sql st : kSeed)
    if (auto r = db.exec(st, {rows}); !r) return r.error().message();
  auto r = db.exec("VACUUM ANALYZE");
  return r ? "" : r.error().message();
}

// A start over range(0) rows a table: the first start after the seed (the
// one that repairs what the seed left, e.g. databases without a server) as
// the counter first_start_ms, then the starts after it, timed.
void BM_StartOverSeededDatabase(benchmark::State& state) {
  Quiet quiet;
  zorvik::log::set_sink(&quiet);
  auto d = TestDatabase::create();
  const std::string failed = !d                                ? d.error().message()
                             : !zorvik::models::Migrate((*d)->pool()) ? "migration failed"
                                                                     : seed((*d)->pool(), state.range(0));
  if (!failed.empty()) {
    state.SkipWithError(("no seeded database: " + failed).c_str());
    zorvik::log::set_sink(nullptr);
    return;
  }
  auto& db = (*d)->pool();
  const auto t0 = std::chrono::steady_clock::now();
  if (auto st = zorvik::models::Migrate(db); !st) {
    state.SkipWithError(st.error().message().c_str());
    zorvik::log::set_sink(nullptr);
    return;
  }
  zorvik::models::RunStartupFixups(db);
  state.counters["first_start_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (auto _ : state) {
    if (auto st = zorvik::models::Migrate(db); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    zorvik::models::RunStartupFixups(db);
  }
  zorvik::log::set_sink(nullptr);
}
BENCHMARK(BM_StartOverSeededDatabase)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
