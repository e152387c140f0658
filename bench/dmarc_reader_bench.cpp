// The DMARC report reader on hostile attachments: a gzip and a ZIP bomb
// (256 MiB of blanks each, a few hundred KiB packed) and a document of
// nested entity declarations, against an ordinary report. Each run reports
// how far the peak resident memory rose above the memory before it
// (VmHWM after resetting it through /proc/self/clear_refs): the reader
// stops at its 32 MiB cap, so the bombs must stay near that, not near the
// 256 MiB they unpack to. Reports of millions of tiny or nested elements
// are refused before a tree of them is built ("refused" 1), within the
// same bound.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "services/mail/dmarc_reports.h"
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

// What the reader does with an attachment: unpack, then read the report.
bool readAttachment(const std::string& packed) {
  auto xml = services::DecompressDMARCAttachment(packed);
  return xml && services::ParseDMARCReport(*xml);
}

template <class Build>
void hostileReport(benchmark::State& state, Build build) {
  static const std::string gz = zorvik::testing::gzipOf(build());
  state.counters["packed_KB"] = static_cast<double>(gz.size()) / 1024.0;
  bool read = true;
  measure(state, [&] { read = readAttachment(gz); });
  state.counters["refused"] = read ? 0 : 1;
}

std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// 32 MiB of empty elements after the report's head: a few dozen KB packed.
void BM_DMARCTinyElements(benchmark::State& state) {
  hostileReport(state, [] {
    std::string x = "<feedback><report_metadata><report_id>1</report_id></report_metadata>";
    x += repeated("<x/>", ((32u << 20) - x.size() - 16) / 4);
    return x + "</feedback>";
  });
}
BENCHMARK(BM_DMARCTinyElements)->Unit(benchmark::kMillisecond)->Iterations(3);

// Elements opened and never closed, millions deep.
void BM_DMARCNestedElements(benchmark::State& state) {
  hostileReport(state, [] { return "<feedback>" + repeated("<a>", 8u << 20); });
}
BENCHMARK(BM_DMARCNestedElements)->Unit(benchmark::kMillisecond)->Iterations(3);

// The largest report still read: the record cap's worth of small records.
void BM_DMARCLargestAcceptedReport(benchmark::State& state) {
  hostileReport(state, [] {
    std::string x =
        "<feedback><report_metadata><report_id>1</report_id></report_metadata>"
        "<policy_published><domain>a.example</domain></policy_published>";
    x += repeated("<record><row><source_ip>192.0.2.1</source_ip><count>1</count></row></record>",
                  services::kDMARCMaxRecords);
    return x + "</feedback>";
  });
}
BENCHMARK(BM_DMARCLargestAcceptedReport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DMARCOrdinaryReport(benchmark::State& state) {
  static const std::string gz = zorvik::testing::gzipOf(zorvik::testing::kReport);
  measure(state, [] {
    auto xml = services::DecompressDMARCAttachment(gz);
    benchmark::DoNotOptimize(services::ParseDMARCReport(*xml));
  });
}
BENCHMARK(BM_DMARCOrdinaryReport)->Unit(benchmark::kMicrosecond);

}  // namespace
