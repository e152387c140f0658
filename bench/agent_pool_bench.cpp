// Agent calls per second through the resolver's pool against the stand-in
// agent on loopback: the pooled client keeps its TLS connection alive, so
// the figure is one HTTPS round trip plus the JSON decode per call, for a
// read and for calls that change something (sent once, with a body and
// without). The long-operation client's new connection per call is the
// last. "client_cpu_us" is the CPU of the calling threads per call (the
// stand-in's own threads left out).

#include <benchmark/benchmark.h>

#include <time.h>

#include "agent/resolver.h"
#include "support/stand_in_agent.h"

namespace {

using namespace zorvik;

double threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

testing::StandInAgent& standIn() {
  static testing::StandInAgent agent({.address = "127.0.0.2", .token = "bench"});
  static const bool routed = [] {
    agent.on("GET", "/api/v1/system/info", {.body = "{\"data\":{\"hostname\":\"web1\",\"load\":[0.1,0.2,0.3]}}"});
    agent.otherwise({.body = "{\"data\":{\"id\":7}}"});
    return true;
  }();
  (void)routed;
  return agent;
}

enum class Shape { kRead, kChange, kBodylessChange, kChangeOnNewConnection };

// A database create's body, about the size of the common ones.
const std::string kCreateBody =
    R"({"name":"shop_7f3a","user":"shop_7f3a","password":"Xk4!pQ9#wL2@zR7&bN5*","charset":"utf8mb4"})";

void agentCalls(benchmark::State& state, Shape shape) {
  auto& agent = standIn();
  agent::Pool pool;
  int64_t calls = 0;
  const double cpu_start = threadCpuMicros();
  for (auto _ : state) {
    auto client = pool.Get(1, agent.url(), "bench", agent.fingerprint());
    std::string body;
    const agent::Decoder keep = [&](std::string_view b) -> Status {
      body.assign(b);
      return {};
    };
    const CallContext bg = CallContext::background();
    Status st;
    switch (shape) {
      case Shape::kRead:
        st = client->DoJSON(bg, "GET", "/api/v1/system/info", std::nullopt, keep);
        break;
      case Shape::kChange:
        st = client->DoJSON(bg, "POST", "/api/v1/databases", agent::JSONBody{kCreateBody}, keep);
        break;
      case Shape::kBodylessChange:
        st = client->DoJSON(bg, "DELETE", "/api/v1/databases/shop_7f3a", std::nullopt, keep);
        break;
      case Shape::kChangeOnNewConnection:
        st = client->DoJSONLong(bg, "POST", "/api/v1/databases", agent::JSONBody{kCreateBody}, keep);
        break;
    }
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
    ++calls;
  }
  state.counters["calls/s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
  state.counters["client_cpu_us"] =
      benchmark::Counter(threadCpuMicros() - cpu_start, benchmark::Counter::kAvgIterations);
}

void BM_AgentCallThroughPool(benchmark::State& state) { agentCalls(state, Shape::kRead); }
void BM_AgentChangeThroughPool(benchmark::State& state) { agentCalls(state, Shape::kChange); }
void BM_AgentBodylessChangeThroughPool(benchmark::State& state) {
  agentCalls(state, Shape::kBodylessChange);
}
void BM_AgentChangeOnNewConnection(benchmark::State& state) {
  agentCalls(state, Shape::kChangeOnNewConnection);
}
BENCHMARK(BM_AgentCallThroughPool)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_AgentChangeThroughPool)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_AgentBodylessChangeThroughPool)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_AgentChangeOnNewConnection)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
