// The DMARC report reader on hostile attachments: a gzip and a ZIP bomb
// (256 MiB of blanks each, a few hundred KiB packed) and a document of
// nested entity declarations, against an ordinary report. Each run reports
// how far the peak resident memory rose above the memory before it
// (VmHWM after resetting it through /proc/self/clear_refs): the reader
// stops at its 32 MiB cap, so the bombs must stay near that, not near the
// 256 MiB they unpack to.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "services/dmarc_reports.h"
#include "support/dmarc_samples.h"

namespace {

using namespace zorvik;

// kB of a "VmRSS:"/"VmHWM:" line of /proc/self/status.
long statusKB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string& bombXML() {
  static const std::string x = "<feedback>" + std::string(256u << 20, ' ') + "</feedback>";
  return x;
}

template <class Fn>
void measure(benchmark::State& state, Fn fn) {
  long growth = 0;
  for (auto _ : state) {
    resetPeak();
    const long before = statusKB("VmRSS:");
    fn();
    growth = std::max(growth, statusKB("VmHWM:") - before);
  }
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1024.0;
}

void BM_DMARCGzipBomb(benchmark::State& state) {
  static const std::string gz = zorvik::testing::gzipOf(bombXML());
  state.counters["packed_KB"] = static_cast<double>(gz.size()) / 1024.0;
  measure(state, [] { benchmark::DoNotOptimize(services::DecompressDMARCAttachment(gz)); });
}
BENCHMARK(BM_DMARCGzipBomb)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DMARCZipBomb(benchmark::State& state) {
  static const std::string zip = [] {
    // The writer of the test helper has a 1 MiB buffer: enough for the
    // packed blanks.
    return zorvik::testing::zipOf({{"report.xml", bombXML()}});
  }();
  state.counters["packed_KB"] = static_cast<double>(zip.size()) / 1024.0;
  measure(state, [] { benchmark::DoNotOptimize(services::DecompressDMARCAttachment(zip)); });
}
BENCHMARK(BM_DMARCZipBomb)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DMARCEntityDocument(benchmark::State& state) {
  static const std::string doc = [] {
    std::string d = "<?xml version=\"1.0\"?>\n<!DOCTYPE feedback [\n<!ENTITY a0 \"lol\">\n";
    for (int i = 1; i <= 12; ++i) {
      d += "<!ENTITY a" + std::to_string(i) + " \"";
      for (int k = 0; k < 10; ++k) d += "&a" + std::to_string(i - 1) + ";";
      d += "\">\n";
    }
    return d + "]>\n<feedback><report_metadata><org_name>&a12;</org_name><report_id>1"
               "</report_id></report_metadata></feedback>";
  }();
  measure(state, [] { benchmark::DoNotOptimize(services::ParseDMARCReport(doc)); });
}
BENCHMARK(BM_DMARCEntityDocument)->Unit(benchmark::kMicrosecond);

void BM_DMARCOrdinaryReport(benchmark::State& state) {
  static const std::string gz = zorvik::testing::gzipOf(zorvik::testing::kReport);
  measure(state, [] {
    auto xml = services::DecompressDMARCAttachment(gz);
    benchmark::DoNotOptimize(services::ParseDMARCReport(*xml));
  });
}
BENCHMARK(BM_DMARCOrdinaryReport)->Unit(benchmark::kMicrosecond);

}  // namespace
