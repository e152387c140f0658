// The migration runs at every start before the server listens: on a new
// installation it creates the whole schema, on every later start it checks
// it again and re-adds the site foreign keys. Both are measured against the
// test PostgreSQL (scripts/pg-cluster.sh test-env, or a cluster of its own).

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <vector>

#include "log/log.h"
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

}  // namespace
