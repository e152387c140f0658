// Reading a list of 10,000 sites through the record mapping and writing it
// as the JSON of an answer, on the real PostgreSQL of the test fixture.

#include <benchmark/benchmark.h>

#include "db/record.h"
#include "db/schema.h"
#include "json/json.h"
#include "models/registry.h"
#include "models/sites.h"
#include "support/pg.h"

namespace {

using namespace zorvik;

// Times the path from a PostgreSQL table to JSON text, first as a whole and then in its two
// halves, so that a change in the total can be traced to the query with its row mapping or to the
// encoder. The three benchmarks share one seeded database, built by whichever runs first. They
// only read from it, so their order does not matter.
constexpr int kSites = 10000;

zorvik::testing::TestDatabase* database() {
  // Runs once, on the first call; a failed step is kept as a null pointer and not tried again, so
  // each benchmark then skips.
  static std::unique_ptr<zorvik::testing::TestDatabase> db = [] {
    auto d = zorvik::testing::TestDatabase::create();
    if (!d) return std::unique_ptr<zorvik::testing::TestDatabase>();
    auto st = db::sync_schema((*d)->pool(), models::AllModels());
    if (!st) return std::unique_ptr<zorvik::testing::TestDatabase>();
    // With $1 = 10000, row 7 becomes user7 with site7.example, subscription 7 and customer 7, on
    // server 1.
    auto ins = (*d)->pool().exec(
        "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, document_root, "
        "php_version, nginx_directives, created_at, updated_at) "
        "SELECT g, g, 1, 'user' || g, 'site' || g || '.example', '/var/www/customers/user' || g || '/public_html', "
        "'8.3', 'client_max_body_size 64m;', now(), now() FROM generate_series(1, $1) g",
        {kSites});
    if (!ins) return std::unique_ptr<zorvik::testing::TestDatabase>();
    return std::move(*d);
  }();
  return db.get();
}

void BM_ListSitesAsJSON(benchmark::State& state) {
  auto* db = database();
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto sites = db::list(db->pool(), db::Query<models::Site>().order_by(&models::Site::id));
    // The rate below multiplies by kSites, so a shorter list would falsify it.
    if (!sites || sites->size() != size_t(kSites)) {
      state.SkipWithError("list failed");
      break;
    }
    const std::string out = json::encode(*sites);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // kIsRate divides by the measured time, which UseRealTime makes wall time: 50 rounds in one
  // second read as 500,000 rows/s.
  state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kSites, benchmark::Counter::kIsRate);
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_ListSitesAsJSON)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves apart: the query with the row mapping, and the encoding.
void BM_ListSitesOnly(benchmark::State& state) {
  auto* db = database();
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    auto sites = db::list(db->pool(), db::Query<models::Site>().order_by(&models::Site::id));
    benchmark::DoNotOptimize(sites);
  }
  state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kSites, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListSitesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeSitesOnly(benchmark::State& state) {
  auto* db = database();
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  // Loaded ahead of the loop, so that the query stays out of the timing.
  auto sites = db::list(db->pool(), db::Query<models::Site>().order_by(&models::Site::id));
  for (auto _ : state) {
    const std::string out = json::encode(*sites);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kSites, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeSitesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
