// The registry client's hot helpers: murmur3 on the key sizes of hash-balanced lookups, and the
// weighted choice of the weighted balancers over small and large instance sets, each from one
// thread and, for the choice, from several at once (the random source's pool is what keeps those
// apart).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/algorithm/hash/hash.h"

namespace {

void BM_Murmur3(benchmark::State& state) {
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  vestrel::algorithm::hash::HashFunc fn = *vestrel::algorithm::hash::GetHashFunc("murmur3");
  uint32_t seed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(key, seed));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Murmur3)->Arg(16)->Arg(64);

void BM_HashStr(benchmark::State& state) {
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(vestrel::algorithm::HashStr(key));
}
BENCHMARK(BM_HashStr)->Arg(16)->Arg(64);

vestrel::algorithm::ScalableRand& Rand() {
  static vestrel::algorithm::ScalableRand r;
  return r;
}

void BM_SelectWeightedRandItem(benchmark::State& state) {
  std::vector<uint64_t> weights;
  for (int64_t i = 0; i < state.range(0); ++i) weights.push_back(static_cast<uint64_t>(i % 7 == 0 ? 0 : 100 + i % 13));
  const vestrel::algorithm::CumulativeWeights slice(weights);
  for (auto _ : state) benchmark::DoNotOptimize(vestrel::algorithm::SelectWeightedRandItem(Rand(), slice));
}
BENCHMARK(BM_SelectWeightedRandItem)->Arg(10)->Arg(1000);
BENCHMARK(BM_SelectWeightedRandItem)->Arg(10)->Arg(1000)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
