// One sequential pass of the server metrics collection over 200 stand-in
// agents, against the test PostgreSQL: a metrics call per server, its
// count, lookup and two writes, and the history pruning. The first pass
// (rows inserted, TLS connections opened) is made before timing; the timed
// passes update rows in place, as every pass after the first does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "db/pool.h"
#include "log/log.h"
#include "models/migrate.h"
#include "services/fleet/fleet_workers.h"
#include "services/services.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace {

using namespace zorvik;

struct Quiet : log::Sink {
  void write(std::string_view) override {}
};

constexpr int kServers = 200;

void BM_MetricsPass200Servers(benchmark::State& state) {
  Quiet quiet;
  log::set_sink(&quiet);
  auto d = zorvik::testing::TestDatabase::create();
  if (!d || !models::Migrate((*d)->pool())) {
    state.SkipWithError("no test database");
    log::set_sink(nullptr);
    return;
  }
  std::vector<std::unique_ptr<zorvik::testing::StandInAgent>> agents;
  for (int i = 0; i < kServers; ++i) {
    auto a = std::make_unique<zorvik::testing::StandInAgent>();
    a->on("GET", "/api/v1/system/metrics",
          {.body = R"({"data":{"cpu":{"usage_pct":12.5},"memory":{"usage_pct":40},"load":{"load1":0.7},)"
                   R"("disk":[{"mount_point":"/","total_bytes":100000000000,"free_bytes":60000000000,"usage_pct":40}]}})"});
    if (!(*d)->pool().exec("INSERT INTO servers (name, hostname, agent_url, agent_token, active, "
                           "created_at, updated_at) VALUES ($1, 'h', $2, 't', true, now(), now())",
                           {"s" + std::to_string(i), a->url()})) {
      state.SkipWithError("insert server");
      break;
    }
    agents.push_back(std::move(a));
  }
  auto svc = services::make_services((*d)->pool_ptr());
  services::MetricsWorker worker(svc);
  worker.collectAllMetrics(CallContext::background());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) worker.collectAllMetrics(CallContext::background());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["ms_per_server"] = ms / double(state.iterations()) / kServers;
  (void)svc->lifecycle->stop(std::chrono::seconds(5));
  log::set_sink(nullptr);
}
BENCHMARK(BM_MetricsPass200Servers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
