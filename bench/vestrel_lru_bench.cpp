// The rate limiter's window cache: Get and Set on the LRU from one thread and from eight at once
// (every operation takes the one exclusive lock, since a hit reorders the list), over 20,000
// windows, the largest number the rate-limit settings allow.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "vestrel/pkg/metric/lru/lru.h"

namespace {

constexpr int kWindows = 20000;

using Cache = vestrel::metric::lru::LRUCache<int64_t, int64_t>;

Cache& Shared() {
  static Cache* cache = [] {
    auto* c = new Cache(kWindows, nullptr, [](const int64_t& v) { return v < 0; });
    for (int64_t i = 0; i < kWindows; ++i) c->Set(i, i);
    return c;
  }();
  return *cache;
}

// Mostly hits, one Set in eight (a re-set of a present window or a new one evicting the oldest).
void BM_LRUGetSet(benchmark::State& state) {
  Cache& cache = Shared();
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(state.thread_index() + 1);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int64_t key = static_cast<int64_t>(x % (kWindows + kWindows / 8));
    if ((x & 7) == 0) {
      cache.Set(key, key);
    } else {
      benchmark::DoNotOptimize(cache.Get(key));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUGetSet)->Threads(1)->Threads(8)->UseRealTime();

void BM_LRUHas(benchmark::State& state) {
  Cache& cache = Shared();
  int64_t key = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Has(key));
    key = (key + 7919) % kWindows;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUHas)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
