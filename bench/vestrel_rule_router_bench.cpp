// One lookup through the rule-based router over a warm cluster cache of 100 instances (ten values
// of "env"): a route whose destinations take the REGEX of their condition from the rule cache
// (TEXT), and one whose REGEX is the caller's own metadata value (PARAMETER), compiled within the
// per-call bounds on every lookup. The router's output cluster goes back to the pool each time, as
// the chain does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"
#include "vestrel/pkg/plugin/servicerouter/rulebase/rulebase.h"

namespace {

using namespace vestrel;
namespace rt = plugin::servicerouter::common::routertest;
using plugin::servicerouter::RouteInfo;

std::vector<rt::Row> Table() {
  std::vector<rt::Row> rows;
  for (int i = 0; i < 100; ++i) {
    rows.push_back({.id = "i" + std::to_string(i), .metadata = {{"env", "env-" + std::to_string(i % 10)}}});
  }
  return rows;
}

void RouteOnce(benchmark::State& state, const char* rule, model::StringMap callerMeta) {
  rt::Service svc("ns", "callee", Table());
  auto parsed = rt::RouteRule("ns", "callee", rule);
  if (!parsed) {
    state.SkipWithError("the rule does not parse");
    return;
  }
  rt::PluginEnv env;
  plugin::servicerouter::rulebase::RuleBasedInstancesFilter router;
  if (!router.Init(env.Context(1))) {
    state.SkipWithError("Init failed");
    return;
  }
  const model::ServiceInfo dst = svc.Info();
  const model::ServiceInfo caller("caller", "ns", std::move(callerMeta));
  RouteInfo info;
  info.DestService = &dst;
  info.SourceService = &caller;
  info.DestRouteRule = *parsed;
  const model::ClusterPtr whole = svc.Whole();
  (void)whole->GetClusterValue();
  for (auto _ : state) {
    auto r = router.GetFilteredInstances(info, svc.Clusters(), whole);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->OutputCluster.get());
    model::PoolPut(r->OutputCluster);
  }
}

constexpr const char* kTextRegex =
    R"({"inbounds":[{"destinations":[{"metadata":{"env":{"type":"REGEX","value":"^env-[0-4]$"}},"weight":100},)"
    R"({"metadata":{"env":{"type":"REGEX","value":"^env-[5-9]$"}},"weight":100}]}]})";
constexpr const char* kParameterRegex =
    R"({"inbounds":[{"destinations":[{"metadata":{"env":{"type":"REGEX","valueType":"PARAMETER"}},"weight":100}]}]})";

void BM_RuleWithTextRegex(benchmark::State& state) { RouteOnce(state, kTextRegex, {}); }
void BM_RuleWithParameterRegex(benchmark::State& state) { RouteOnce(state, kParameterRegex, {{"env", "^env-[0-4]$"}}); }

}  // namespace

BENCHMARK(BM_RuleWithTextRegex);
BENCHMARK(BM_RuleWithParameterRegex);
BENCHMARK_MAIN();
