// The binding's GetRoute on a warm server list, from one thread and from eight at once: each
// thread fetches its list from the route agent's stand-in once, before the timing, and then hands
// servers out locally (the weighted round robin, the registered-pairs lookup, the request record
// and the counted route use). Exits 1 when a lookup fails or gives a server not in the list.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ruvoapi/client_state.h"
#include "ruvoapi/transport.h"
#include "tavesk/components/nameservice/ruvo/cruvo.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"

namespace {

namespace agent = testing_ruvoagent;

struct World {
  std::unique_ptr<agent::Agent> standin;
  std::unique_ptr<ruvoapi::ClientState> state;
  std::unique_ptr<ruvoapi::Transport> transport;
  std::unique_ptr<cruvo::Binding> binding;
};

// A stand-in answering every batch get of 1:2 with two servers of a billion uses each, valid
// for 20 days; one-way reports go unanswered. The agent files' directory is empty.
World& Shared() {
  static World* world = [] {
    auto* w = new World;
    auto started = agent::Agent::Start({});
    if (!started) {
      std::fprintf(stderr, "ruvo_route_bench: %s\n", started.error().Text().c_str());
      std::exit(1);
    }
    w->standin = std::move(*started);
    agent::BatchAnswer list;
    list.modid = 1;
    list.cmd = 2;
    list.route_expire = 2000000000;
    list.valid_ms = 20 * 24 * 3600 * 1000;
    list.servers = {{"10.0.0.1", 80, 1000000000}, {"10.0.0.2", 81, 1000000000}};
    w->standin->Push(agent::kBatchGet, agent::Answering(agent::Encode(list), 0));
    w->standin->Push(agent::kAnyCommand, agent::Silence());
    char dir[] = "/tmp/ruvo_route_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::exit(1);
    ruvoapi::Options o;
    o.baseDir = dir;
    o.agentPort = w->standin->BasePort();
    w->state = std::make_unique<ruvoapi::ClientState>(o);
    w->transport = std::make_unique<ruvoapi::Transport>(*w->state);
    w->binding = std::make_unique<cruvo::Binding>(*w->transport);
    return w;
  }();
  return *world;
}

bool Lookup(cruvo::Binding& binding, uint16_t& port) {
  std::string host;
  if (!binding.GetRoute(1, 2, host, port)) return false;
  return (host == "10.0.0.1" && port == 80) || (host == "10.0.0.2" && port == 81);
}

void BM_GetRouteWarm(benchmark::State& state) {
  cruvo::Binding& binding = *Shared().binding;
  uint16_t port = 0;
  // The thread's list, fetched once.
  if (!Lookup(binding, port)) {
    state.SkipWithError("the first lookup failed");
    std::exit(1);
  }
  for (auto _ : state) {
    if (!Lookup(binding, port)) {
      state.SkipWithError("a lookup failed");
      std::exit(1);
    }
    benchmark::DoNotOptimize(port);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRouteWarm)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
