// The load balancers' cost: one choice of each balancer over a warm instance set of 10, 100 and
// 1,000 instances (weights 50 to 200; the hash-based ones with a new hash value each call, so
// every choice searches), from one thread and from eight; and the build of a maglev table
// (65537 slots), a Ketama ring (10 virtual nodes for the heaviest) and a route-service ring (one
// point per unit of weight) over the same sets.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/plugin/loadbalancer/hash/hash.h"
#include "vestrel/pkg/plugin/loadbalancer/maglev/maglev.h"
#include "vestrel/pkg/plugin/loadbalancer/ringhash/ringhash.h"
#include "vestrel/pkg/plugin/loadbalancer/weightedrandom/weightedrandom.h"

namespace {

using namespace vestrel;
using plugin::loadbalancer::Criteria;
using plugin::loadbalancer::LoadBalancer;

std::shared_ptr<model::testsupport::TestInstances> List(int n) {
  std::vector<model::InstancePtr> nodes;
  for (int i = 0; i < n; ++i) {
    auto node = model::testsupport::MakeInstance("instance-" + std::to_string(i), 50 + 50 * (i % 4));
    node->host = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    nodes.push_back(node);
  }
  return model::testsupport::MakeList(std::move(nodes));
}

// One balancer and one list per balancer type and size, shared by the threads of a run.
template <typename B>
struct Setup {
  std::shared_ptr<model::testsupport::TestInstances> list;
  B lb;
};

template <typename B>
Setup<B>& SetupFor(int n) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Setup<B>>> setups;
  std::lock_guard lock(mu);
  auto& s = setups[n];
  if (!s) {
    s = std::make_unique<Setup<B>>();
    s->list = List(n);
    plugin::InitContext ctx;
    ctx.PluginIndex = 1;
    (void)s->lb.Init(ctx);  // default settings only, which cannot fail
  }
  return *s;
}

template <typename B>
void BM_Choose(benchmark::State& state) {
  Setup<B>& setup = SetupFor<B>(static_cast<int>(state.range(0)));
  const auto& list = setup.list;
  B* lb = &setup.lb;
  Criteria criteria;
  criteria.Cluster = model::NewCluster(list->clusters);
  criteria.Cluster->IncludeHalfOpen.store(true);
  uint64_t h = static_cast<uint64_t>(state.thread_index() + 1) * 0x9E3779B97F4A7C15ull;
  for (auto _ : state) {
    criteria.HashValue = h += 0x9E3779B97F4A7C15ull;
    auto got = lb->ChooseInstance(criteria, list);
    if (!got) state.SkipWithError("choice failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->Arg(1000);
}

BENCHMARK_TEMPLATE(BM_Choose, plugin::loadbalancer::weightedrandom::WRLoadBalancer)->Apply(Sizes)->ThreadRange(1, 8);
BENCHMARK_TEMPLATE(BM_Choose, plugin::loadbalancer::hash::LoadBalancer)->Apply(Sizes)->ThreadRange(1, 8);
BENCHMARK_TEMPLATE(BM_Choose, plugin::loadbalancer::maglev::MaglevLoadBalancer)->Apply(Sizes)->ThreadRange(1, 8);
BENCHMARK_TEMPLATE(BM_Choose, plugin::loadbalancer::ringhash::KetamaLoadBalancer)->Apply(Sizes)->ThreadRange(1, 8);
BENCHMARK_TEMPLATE(BM_Choose, plugin::loadbalancer::ringhash::RuvoCSTLoadBalancer)->Apply(Sizes)->ThreadRange(1, 8);
BENCHMARK_TEMPLATE(BM_Choose, plugin::loadbalancer::ringhash::BrpcMurmurLoadBalancer)->Apply(Sizes)->ThreadRange(1, 8);

const model::InstanceSet& SetOf(const std::shared_ptr<model::testsupport::TestInstances>& list) {
  static std::shared_ptr<model::ClusterValue> keep;
  auto cluster = model::NewCluster(list->clusters);
  keep = cluster->GetClusterValue();
  return keep->healthyInstances;
}

void BM_BuildMaglev(benchmark::State& state) {
  auto list = List(static_cast<int>(state.range(0)));
  const model::InstanceSet& set = SetOf(list);
  for (auto _ : state) {
    auto table = plugin::loadbalancer::maglev::NewTable(set, 65537, &algorithm::hash::Murmur3, 1);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_BuildMaglev)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_BuildKetama(benchmark::State& state) {
  auto list = List(static_cast<int>(state.range(0)));
  const model::InstanceSet& set = SetOf(list);
  for (auto _ : state) {
    auto ring = plugin::loadbalancer::ringhash::NewContinuum(set, 10, &algorithm::hash::Murmur3, 1);
    benchmark::DoNotOptimize(ring);
  }
}
BENCHMARK(BM_BuildKetama)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_BuildRuvoRing(benchmark::State& state) {
  auto list = List(static_cast<int>(state.range(0)));
  const model::InstanceSet& set = SetOf(list);
  for (auto _ : state) {
    auto ring = plugin::loadbalancer::ringhash::NewRuvoContinuum(set, 1, false);
    benchmark::DoNotOptimize(ring);
  }
}
BENCHMARK(BM_BuildRuvoRing)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
