// CRC-64 throughput of the folding paths (the one Update picks, and 128-bit folding alone)
// against the table path, on a buffer that fits in cache
// (1 MiB, the size of one upload read) and one that does not (64 MiB). Every uploaded byte is
// checksummed while it is sent, so the fast path must stay well ahead of the network.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "trelkit/crc64/crc64.h"

namespace {

const std::string& Buffer() {
  static const std::string big = [] {
    std::string s(64 << 20, '\0');
    std::mt19937_64 rng(1);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return big;
}

template <uint64_t (*Fn)(uint64_t, const void*, size_t)>
void BM_Crc64(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string& buf = Buffer();
  uint64_t crc = 0;
  for (auto _ : state) {
    crc = Fn(crc, buf.data(), n);
    benchmark::DoNotOptimize(crc);
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  state.SetLabel(trelkit::crc64::HasWidePath()   ? "vpclmulqdq+avx512 and pclmul available"
                 : trelkit::crc64::HasFastPath() ? "pclmul available"
                                                 : "no pclmul: folding falls back to the table");
}

BENCHMARK_TEMPLATE(BM_Crc64, trelkit::crc64::UpdateFast)->Name("crc64/fast")->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK_TEMPLATE(BM_Crc64, trelkit::crc64::UpdateFold128)->Name("crc64/fold128")->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK_TEMPLATE(BM_Crc64, trelkit::crc64::UpdateTable)->Name("crc64/table")->Arg(1 << 20)->Arg(64 << 20);

}  // namespace

BENCHMARK_MAIN();
