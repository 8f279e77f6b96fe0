// The flow engine's hot path: a warm GetOneInstance (values in the local registry, record from
// the pool, the router chain of pass-through routers behind their proxies, the filter-only
// router, the first-instance balancer, one API statistic to a recording reporter) over 10, 1,000
// and 10,000 instances from 1, 8 and 32 threads. The plugins do no work of their own, so the
// figures are what the engine, the proxies and the clusters cost per call. Besides ns/op each run
// reports the 99th percentile of the calls' latencies (p99_ns, each
// thread's own, averaged over the threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vestrel/pkg/flow/engine_test_support.h"

namespace {

using namespace vestrel;
using flow::enginetest::Client;
using flow::enginetest::Inst;

const model::ServiceKey kSvc{"bench", "svc"};

struct World {
  explicit World(int instances) {
    std::vector<Inst> rows;
    rows.reserve(static_cast<size_t>(instances));
    for (int i = 0; i < instances; ++i) rows.push_back({"i" + std::to_string(i)});
    client = std::make_unique<Client>();
    client->script->recordCalls = false;
    client->script->SetInstances(kSvc, flow::enginetest::MakeInstances(kSvc, rows));
  }
  std::unique_ptr<Client> client;
};

std::mutex worldMu;
std::unique_ptr<World> world;
int worldSize = -1;

void BM_WarmGetOneInstance(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    std::lock_guard lock(worldMu);
    if (worldSize != instances) {
      world = std::make_unique<World>(instances);
      worldSize = instances;
    }
  }
  std::vector<int64_t> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    model::GetOneInstanceRequest req;
    req.Namespace = kSvc.Namespace;
    req.Service = kSvc.Service;
    const auto start = std::chrono::steady_clock::now();
    auto got = world->client->engine->SyncGetOneInstance(req);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
    if (mine.size() < (1u << 20)) mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  }
  // Each thread's own 99th percentile; the report shows their average.
  if (!mine.empty()) {
    const size_t k = mine.size() * 99 / 100;
    std::nth_element(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(k), mine.end());
    state.counters["p99_ns"] = benchmark::Counter(static_cast<double>(mine[k]), benchmark::Counter::kAvgThreads);
  }
}

BENCHMARK(BM_WarmGetOneInstance)->Arg(10)->Arg(1000)->Arg(10000)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
