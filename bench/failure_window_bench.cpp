// The webmail's failure window under guesses at many addresses: each guess
// at an unknown address adds a key that lives for the whole window. Timed:
// one reservation with that many live keys in the map; the counter
// bytes_per_key is the heap the live keys hold.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>

#include "handlers/mail/failure_window.h"

namespace {

using zorvik::handlers::FailureWindow;

void BM_FailureWindowReserveManyKeys(benchmark::State& state) {
  const auto keys = static_cast<size_t>(state.range(0));
  const auto now = FailureWindow::Clock::now();
  const size_t heap_before = mallinfo2().uordblks;
  auto window = std::make_unique<FailureWindow>(5, std::chrono::minutes(15));
  for (size_t i = 0; i < keys; ++i) (void)window->reserve("guess" + std::to_string(i) + "@x.example", now);
  state.counters["bytes_per_key"] =
      static_cast<double>(mallinfo2().uordblks - heap_before) / static_cast<double>(keys);
  size_t n = 0;
  for (auto _ : state) {
    // A new address each time, forgotten again so the map keeps its size.
    const std::string key = "next" + std::to_string(n++) + "@x.example";
    benchmark::DoNotOptimize(window->reserve(key, now));
    window->clear(key);
  }
}
BENCHMARK(BM_FailureWindowReserveManyKeys)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
