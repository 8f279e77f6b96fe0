// A started registry client against the registry stand-in: call results fed back from 1 and 8
// threads (reporters, breakers' windows, the real-time check), and the threads each client adds
// to the process (its own, and gRPC's that all clients share), printed before the runs.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "vestrel/api/client_testing.h"

namespace {

using namespace std::chrono_literals;
namespace api = vestrel::api;
namespace model = vestrel::model;
namespace ts = vestrel::api::testing;

struct World {
  ts::StandinClients clients;
  std::vector<api::ConsumerAPIImplPtr> consumers;
  model::InstancePtr instance;
};

// Two clients, so that the second shows what one more client costs once gRPC's threads exist.
World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    for (int i = 0; i < 2; ++i) {
      const int own = ts::Threads();
      const size_t all = ts::ThreadNameList().size();
      auto consumer = api::newConsumerAPIByConfig(w->clients.Config("client-" + std::to_string(i)));
      if (!consumer) {
        std::fprintf(stderr, "client %d: %s\n", i, consumer.error().Text().c_str());
        std::exit(1);
      }
      model::GetOneInstanceRequest one;
      one.Namespace = ts::kNamespace;
      one.Service = ts::kService;
      auto got = (*consumer)->GetOneInstance(&one);
      if (!got || (*got)->Instances.empty()) {
        std::fprintf(stderr, "client %d: no instance\n", i);
        std::exit(1);
      }
      if (!w->instance) w->instance = (*got)->Instances[0];
      std::this_thread::sleep_for(200ms);  // the client's background tasks are up
      std::printf("client %d adds %d threads of its own, %d in all (gRPC's included)\n", i + 1, ts::Threads() - own,
                  static_cast<int>(ts::ThreadNameList().size() - all));
      w->consumers.push_back(std::move(*consumer));
    }
    std::fflush(stdout);
    return w;
  }();
  return *world;
}

void BM_UpdateServiceCallResult(benchmark::State& state) {
  World& w = TheWorld();
  model::ServiceCallResult result;
  result.SetCalledInstance(w.instance).SetRetStatus(model::RetSuccess).SetRetCode(0).SetDelay(1ms);
  api::consumerAPI& consumer = *w.consumers.front();
  for (auto _ : state) {
    if (auto st = consumer.UpdateServiceCallResult(&result); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateServiceCallResult)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  World& w = TheWorld();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& c : w.consumers) c->Destroy();
  return 0;
}
