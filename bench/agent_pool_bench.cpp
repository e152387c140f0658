// Agent calls per second through the resolver's pool against the stand-in
// agent on loopback: the pooled client keeps its TLS connection alive, so
// the figure is one HTTPS round trip plus the JSON decode per call.

#include <benchmark/benchmark.h>

#include "agent/resolver.h"
#include "support/stand_in_agent.h"

namespace {

using namespace zorvik;

void BM_AgentCallThroughPool(benchmark::State& state) {
  static testing::StandInAgent agent({.address = "127.0.0.2", .token = "bench"});
  agent.on("GET", "/api/v1/system/info", {.body = "{\"data\":{\"hostname\":\"web1\",\"load\":[0.1,0.2,0.3]}}"});
  agent::Pool pool;
  struct Info {
    std::string hostname;
    std::vector<double> load;
  };
  int64_t calls = 0;
  for (auto _ : state) {
    auto client = pool.Get(1, agent.url(), "bench", agent.fingerprint());
    std::string body;
    auto st = client->DoJSON(CallContext::background(), "GET", "/api/v1/system/info", std::nullopt,
                             [&](std::string_view b) -> Status {
                               body.assign(b);
                               return {};
                             });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
    ++calls;
  }
  state.counters["calls/s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AgentCallThroughPool)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
