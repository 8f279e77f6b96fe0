// The flow engine's hot path: a warm GetOneInstance over 10, 1,000 and 10,000 instances from 1, 8
// and 32 threads, two ways in one run so that they can be set side by side:
//
// - "real": a client assembled from the built-in plugins over the registry stand-in (the "grpc"
//   connector, the "inmemory" local registry holding the stand-in's answers, the built-in router
//   chain, the "weightedRandom" balancer), one API statistic per call to a counting reporter;
// - "doubles": the same engine over a scripted local registry, pass-through routers and a
//   first-instance balancer, so that its figure is what the engine, the plugin proxies and the
//   clusters cost per call, and the difference to "real" what the routers and the balancer add.
//
// Besides ns/op each run reports the 99th percentile of the calls' latencies (p99_ns, each
// thread's own, averaged over the threads). Every lookup checks that it got one instance of the
// service it asked for, and before the runs the real client must have spread its choices over
// the instances (a first-instance balancer would not); the program exits 1 on a wrong result, so
// the smoke run cannot pass a broken path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vestrel/pkg/flow/engine_standin_testing.h"
#include "vestrel/pkg/log/registry.h"

namespace {

using namespace vestrel;
using flow::enginetest::Inst;

std::atomic<bool> g_failed{false};

const std::vector<int> kSizes{10, 1000, 10000};

model::ServiceKey KeyOf(int instances) { return {"bench", "svc-" + std::to_string(instances)}; }
std::string IdPrefixOf(int instances) { return "n" + std::to_string(instances) + "-"; }

std::vector<Inst> RowsOf(int instances) {
  std::vector<Inst> rows;
  rows.reserve(static_cast<size_t>(instances));
  for (int i = 0; i < instances; ++i) rows.push_back({IdPrefixOf(instances) + std::to_string(i)});
  return rows;
}

model::GetOneInstanceRequest One(const model::ServiceKey& key) {
  model::GetOneInstanceRequest req;
  req.Namespace = key.Namespace;
  req.Service = key.Service;
  req.Timeout = std::chrono::seconds(10);
  return req;
}

// Whether an answer is one instance of the service of `instances` instances.
bool RightAnswer(const model::InstancesResponse* got, int instances) {
  if (got == nullptr || got->Instances.size() != 1 || !got->Instances[0]) return false;
  const std::string& id = got->Instances[0]->GetId();
  return id.starts_with(IdPrefixOf(instances));
}

// One client with every service warm: its engine, and the script whose reporter counts.
struct World {
  virtual ~World() = default;
  virtual flow::Engine& engine() = 0;
  virtual std::shared_ptr<flow::enginetest::Script> script() = 0;
};

struct DoublesWorld final : World {
  DoublesWorld() {
    client = std::make_unique<flow::enginetest::Client>();
    client->script->recordCalls = false;
    if (!client->initStatus) {
      std::fprintf(stderr, "doubles: %s\n", client->initStatus.error().Text().c_str());
      g_failed = true;
      return;
    }
    for (int n : kSizes) client->script->SetInstances(KeyOf(n), flow::enginetest::MakeInstances(KeyOf(n), RowsOf(n)));
  }
  flow::Engine& engine() override { return *client->engine; }
  std::shared_ptr<flow::enginetest::Script> script() override { return client->script; }
  std::unique_ptr<flow::enginetest::Client> client;
};

struct RealWorld final : World {
  RealWorld() {
    std::vector<testing_vestrel::SeedService> seed;
    for (int n : kSizes) seed.push_back(flow::enginetest::SeedOf(KeyOf(n), RowsOf(n)));
    auto started = testing_vestrel::Standin::Start({}, std::move(seed));
    if (!started) {
      std::fprintf(stderr, "stand-in: %s\n", started.error().Text().c_str());
      g_failed = true;
      return;
    }
    standin = std::move(*started);
    // The stand-in's answer of 10,000 instances takes longer to build and read than the test
    // clients' 1 s message time-out in the sanitized build on a loaded machine; a stream cut off
    // at that time-out asks again and never gets the answer.
    flow::enginetest::StandinClientOptions options;
    options.adjust = [](config::ConfigurationImpl& c) {
      c.GetGlobal()->GetServerConnector()->SetMessageTimeout(std::chrono::seconds(30));
    };
    client = std::make_unique<flow::enginetest::StandinClient>(standin->Address(), std::move(options));
    client->script->recordCalls = false;
    if (!client->initStatus) {
      std::fprintf(stderr, "client: %s\n", client->initStatus.error().Text().c_str());
      g_failed = true;
      return;
    }
    // The first lookup of each service loads it; the ones after are served from the cache.
    for (int n : kSizes) {
      const auto key = KeyOf(n);
      auto req = One(key);
      // Loading 10,000 instances is set-up, not what is measured: in the sanitized build on a
      // loaded machine it takes longer than a warm lookup's 10 s.
      req.Timeout = std::chrono::seconds(60);
      auto got = client->engine->SyncGetOneInstance(req);
      if (!got || !RightAnswer(*got, n)) {
        std::fprintf(stderr, "first lookup of %s: %s\n", key.Service.c_str(),
                     got ? "a wrong answer" : got.error().Message().c_str());
        g_failed = true;
        return;
      }
      auto cached = client->Cache().GetInstances(key, false, true);
      if (!cached || cached->GetInstances().size() != static_cast<size_t>(n) ||
          cached->GetRevision() != standin->Revision(key.Namespace, key.Service)) {
        std::fprintf(stderr, "%s: the cache does not hold the stand-in's %d instances\n", key.Service.c_str(), n);
        g_failed = true;
        return;
      }
    }
    // The balancer is the weighted random one: 200 choices over 1,000 equal instances repeat
    // an instance only rarely, a first-instance choice always.
    std::set<std::string> chosen;
    for (int i = 0; i < 200; ++i) {
      auto req = One(KeyOf(1000));
      auto got = client->engine->SyncGetOneInstance(req);
      if (got && RightAnswer(*got, 1000)) chosen.insert((*got)->Instances[0]->GetId());
    }
    if (chosen.size() < 100) {
      std::fprintf(stderr, "200 lookups chose %zu distinct instances of 1,000\n", chosen.size());
      g_failed = true;
    }
  }
  ~RealWorld() override {
    client.reset();
    standin.reset();
  }
  flow::Engine& engine() override { return *client->engine; }
  std::shared_ptr<flow::enginetest::Script> script() override { return client->script; }
  std::unique_ptr<testing_vestrel::Standin> standin;
  std::unique_ptr<flow::enginetest::StandinClient> client;
};

// One world at a time: the doubles and the recorder find their script through the one current
// script, so the other world is torn down before a world of another kind is made.
std::mutex worldMu;
std::unique_ptr<World> world;
bool worldIsReal = false;

template <bool kReal>
void BM_WarmGetOneInstance(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    std::lock_guard lock(worldMu);
    if (!world || worldIsReal != kReal) {
      world.reset();
      if constexpr (kReal) {
        world = std::make_unique<RealWorld>();
      } else {
        world = std::make_unique<DoublesWorld>();
      }
      worldIsReal = kReal;
    }
    flow::enginetest::Script::Current() = world->script();
  }
  // Every thread waits here for thread 0's world.
  std::vector<int64_t> mine;
  mine.reserve(1 << 16);
  bool wrong = false;
  const auto key = KeyOf(instances);
  for (auto _ : state) {
    if (g_failed) {
      state.SkipWithError("the client did not start or warm");
      break;
    }
    model::GetOneInstanceRequest req;
    req.Namespace = key.Namespace;
    req.Service = key.Service;
    const auto start = std::chrono::steady_clock::now();
    auto got = world->engine().SyncGetOneInstance(req);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!got || !RightAnswer(*got, instances)) {
      wrong = true;
      state.SkipWithError(got ? "a wrong instance" : got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
    if (mine.size() < (1u << 20)) mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  }
  if (wrong) g_failed = true;
  // Each thread's own 99th percentile; the report shows their average.
  if (!mine.empty()) {
    const size_t k = mine.size() * 99 / 100;
    std::nth_element(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(k), mine.end());
    state.counters["p99_ns"] = benchmark::Counter(static_cast<double>(mine[k]), benchmark::Counter::kAvgThreads);
  }
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int n : kSizes) b->Arg(n);
  b->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
}
BENCHMARK_TEMPLATE(BM_WarmGetOneInstance, true)->Name("BM_WarmGetOneInstance/real")->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_WarmGetOneInstance, false)->Name("BM_WarmGetOneInstance/doubles")->Apply(Shapes);

}  // namespace

int main(int argc, char** argv) {
  // The client's own lookups and tasks log at info level; the figures should not include that.
  (void)log::Loggers(model::Version::kCurrent).GetBaseLogger()->SetLogLevel(log::ErrorLog);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world.reset();
  return g_failed ? 1 : 0;
}
