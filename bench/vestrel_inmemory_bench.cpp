// The local registry's warm instance lookup: a service of 10, 1,000 or 10,000 instances that the
// server has answered, looked up by a caller (the visit time counts) from 1 and 8 threads.
// Reports ns per lookup and heap allocations per lookup (counted by this program's own
// operator new). Every lookup checks that it got the list it should, and the program exits 1
// on a wrong result, so the smoke run cannot pass a broken lookup.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory_testing.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ 12 takes the free() in a replacing operator delete for a mismatched pair with the
// replaced operator new it inlines; the pair here is malloc/free on both sides.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace t = vestrel::plugin::localregistry::inmemory::testing;
using vestrel::model::ServiceEventKey;
using vestrel::model::ServiceKey;

bool g_failed = false;

// One registry per instance count, fed once and kept for every run.
struct Warm {
  explicit Warm(int n)
      : setup(std::shared_ptr<vestrel::clock::ClockImpl>(&vestrel::clock::GlobalClock(vestrel::model::Version::kCurrent),
                                                         [](vestrel::clock::ClockImpl*) {})),
        key{"ns", "svc-" + std::to_string(n)} {
    vestrel::clock::InitClock(vestrel::model::Version::kCurrent);
    setup.LocalCacheSection().SetPersistDir(std::string("/tmp/vestrel-inmemory-bench-") + std::to_string(::getpid()));
    count = n;
    if (!setup.Init() || !setup.registry->LoadInstances(key)) {
      g_failed = true;
      return;
    }
    (void)t::Deliver(setup.connector, ServiceEventKey{key, vestrel::model::EventInstances}, t::InstancesAnswer(key.Service, n));
    if (setup.registry->GetInstances(key, false, false)->GetInstances().size() != static_cast<size_t>(n)) g_failed = true;
  }
  t::Setup setup;
  ServiceKey key;
  int count = 0;
};

Warm& WarmOf(int n) {
  static Warm w10(10), w1000(1000), w10000(10000);
  return n == 10 ? w10 : (n == 1000 ? w1000 : w10000);
}

void BM_WarmGetInstances(benchmark::State& state) {
  Warm& w = WarmOf(static_cast<int>(state.range(0)));
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto list = w.setup.registry->GetInstances(w.key, false, false);
    if (!list->IsInitialized() || list->GetInstances().size() != static_cast<size_t>(w.count)) {
      g_failed = true;
      state.SkipWithError("the lookup did not serve the answered list");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  // Threads share the counter: each reports the whole count over its own iterations, averaged.
  state.counters["allocs/lookup"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.threads()),
                                                       benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WarmGetInstances)->Arg(10)->Arg(1000)->Arg(10000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)vestrel::log::Loggers(vestrel::model::Version::kCurrent).GetBaseLogger()->SetLogLevel(vestrel::log::ErrorLog);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
