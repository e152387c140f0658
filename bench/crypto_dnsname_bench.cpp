// Secret sealing and name conversion sit on request paths (two-factor login,
// every vhost and certificate name); these report their throughput.
//
// Encrypt/65536 holds about 150 KiB at once, just over glibc's default trim
// threshold, so each iteration shrinks and regrows the heap and the figure is
// mostly page faults; MALLOC_TRIM_THRESHOLD_=1000000 shows the cipher's own
// cost. Real secrets are a few dozen bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dnsname/dnsname.h"

namespace {

namespace crypto = zorvik::crypto;
namespace dnsname = zorvik::dnsname;

void BM_DeriveKey(benchmark::State& state) {
  const std::string secret(64, 's');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::DeriveKey(secret));
}
BENCHMARK(BM_DeriveKey);

void BM_Encrypt(benchmark::State& state) {
  const auto key = crypto::DeriveKey("bench-secret");
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto r = crypto::Encrypt(key, plain);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(16)->Arg(256)->Arg(64 << 10);

void BM_Decrypt(benchmark::State& state) {
  const auto key = crypto::DeriveKey("bench-secret");
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'p');
  const auto stored = crypto::Encrypt(key, plain).value();
  for (auto _ : state) {
    auto r = crypto::Decrypt(key, stored);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(16)->Arg(256)->Arg(64 << 10);

void run_names(benchmark::State& state, const std::vector<std::string>& names,
               std::string (*convert)(std::string_view)) {
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(convert(n));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}

void BM_ToASCII_Ascii(benchmark::State& state) {
  run_names(state, {"www.example.com", "Mail.Example.ORG.", "shop.customer-site.co.uk"},
            dnsname::ToASCII);
}
BENCHMARK(BM_ToASCII_Ascii);

void BM_ToASCII_Unicode(benchmark::State& state) {
  run_names(state, {"Bücher.Example.", "faß.de", "例え.テスト"}, dnsname::ToASCII);
}
BENCHMARK(BM_ToASCII_Unicode);

// The fallback path: STD3 failure and lower-casing of the input.
void BM_ToASCII_Fallback(benchmark::State& state) {
  run_names(state, {"_dmarc.Example.com", "_domainkey.Bücher.de"}, dnsname::ToASCII);
}
BENCHMARK(BM_ToASCII_Fallback);

void BM_ToUnicode(benchmark::State& state) {
  run_names(state, {"xn--bcher-kva.example", "www.example.com", "xn--r8jz45g.xn--zckzah"},
            dnsname::ToUnicode);
}
BENCHMARK(BM_ToUnicode);

}  // namespace
