/*
 * Checks the canary router through real service clusters built by the routertest helpers. The main
 * table runs one lookup per row and compares instances, status, limited flag and end-of-chain
 * flag, and also checks that the input cluster is unchanged. Two further tests cover the service
 * switch with the plugin's identity, and many threads sharing one service's clusters.
 */
#include "vestrel/pkg/plugin/servicerouter/canary/canary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"

namespace vestrel::plugin::servicerouter::canary {
namespace {

namespace rt = common::routertest;
using Ids = std::vector<std::string>;

// An empty canary leaves the label out altogether rather than setting it to an empty value, which
// is what the KeyAbsent step looks for. An open breaker makes the instance selectable but not
// available.
rt::Row Labelled(std::string id, std::string canary, bool open = false) {
  rt::Row r{.id = std::move(id)};
  if (!canary.empty()) r.metadata = {{"canary", canary}};
  if (open) r.breaker = model::Status::Open;
  return r;
}

TEST(CanaryRouter, StatusTableWithoutAnyError) {
  struct Case {
    const char* name;
    std::string canary;
    std::vector<rt::Row> rows;
    std::string inputRequires;  // a canary value the input cluster already requires
    Ids want;
    RouteStatus status;
    bool limited;
  };
  // Rows follow the fall-back order, each removing what the previous step would have chosen.
  // Isolated and zero-weight instances do not even count as selectable, unlike those with an open
  // breaker, so those rows end in DegradeToFilterOnly with both instances. In the last row the
  // input requires B, so a0 and n0 are out of reach and b0 matches only as a value different from
  // A.
  const Case cases[] = {
      {"A with A available", "A", {Labelled("a0", "A"), Labelled("b0", "B"), Labelled("n0", "")}, "", {"a0"}, Normal, false},
      {"A unavailable, unlabelled available", "A", {Labelled("a0", "A", true), Labelled("b0", "B"), Labelled("n0", "")}, "",
       {"n0"}, DegradeToNotCanary, false},
      {"only B available", "A", {Labelled("a0", "A", true), Labelled("b0", "B"), Labelled("b1", "B")}, "", {"b0", "b1"},
       DegradeToNotMatchCanary, false},
      {"A selectable, none available", "A", {Labelled("a0", "A", true), Labelled("b0", "B", true), Labelled("n0", "", true)}, "",
       {"a0"}, LimitedCanary, true},
      {"no value, unlabelled available", "", {Labelled("a0", "A"), Labelled("n0", "")}, "", {"n0"}, Normal, false},
      {"no value, only labelled", "", {Labelled("a0", "A"), Labelled("b0", "B")}, "", {"a0", "b0"}, DegradeToCanary, false},
      {"no value, unlabelled selectable none available", "", {Labelled("a0", "A", true), Labelled("n0", "", true)}, "",
       {"n0"}, LimitedNoCanary, true},
      {"all isolated, with a value", "A",
       {{.id = "a0", .isolated = true, .metadata = {{"canary", "A"}}}, {.id = "n0", .isolated = true}}, "", {"a0", "n0"},
       DegradeToFilterOnly, true},
      {"all of weight 0, without a value", "", {{.id = "a0", .weight = 0, .metadata = {{"canary", "A"}}}, {.id = "n0", .weight = 0}},
       "", {"a0", "n0"}, DegradeToFilterOnly, true},
      {"the input requires another value: the first step is skipped", "A",
       {Labelled("a0", "A"), Labelled("b0", "B"), Labelled("n0", "")}, "B", {"b0"}, DegradeToNotMatchCanary, false},
  };
  CanaryRouterFilter router;
  rt::PluginEnv env;
  ASSERT_TRUE(router.Init(env.Context(5)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Service svc("ns", "svc", c.rows, {{"internal-canary", "true"}});
    auto in = svc.Whole();
    if (!c.inputRequires.empty()) {
      // Narrows the input as an earlier router in the chain could have done. The reload must
      // follow the added condition, just as in the router's own candidates.
      ASSERT_TRUE(in->AddMetadataNeedToMatchWithCheck("canary", c.inputRequires).allowed);
      in->ReloadComposeMetaValueNeedToMatch();
    }
    // RouteInfo keeps only a pointer to the destination, so dst has to outlive info.
    const auto dst = svc.Info();
    RouteInfo info;
    info.DestService = &dst;
    info.Canary = c.canary;
    ASSERT_TRUE(router.Enable(info, svc.Clusters()));
    auto r = router.GetFilteredInstances(info, svc.Clusters(), in);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->OutputCluster);
    // A separate object is expected even when the whole cluster is handed on, since the limited
    // flag is written to the output.
    EXPECT_NE(r->OutputCluster, in);
    EXPECT_EQ(rt::Ids(*r->OutputCluster), c.want);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutputCluster->HasLimitedInstances, c.limited);
    EXPECT_FALSE(in->HasLimitedInstances) << "the input is left alone";
    EXPECT_EQ(info.IgnoreFilterOnlyOnEndChain(), c.status != DegradeToFilterOnly)
        << "the filter-only router runs at the end only after the fall-back";
  }
}

TEST(CanaryRouter, EnabledByTheServiceSwitchAndRegistered) {
  CanaryRouterFilter router;
  EXPECT_EQ(router.Name(), "canaryRouter");
  EXPECT_EQ(router.Type(), 4099);
  RouteInfo info;
  // Both "true" and "1" turn the switch on; "false" and missing metadata leave it off.
  for (const auto& [meta, want] : std::vector<std::pair<model::StringMap, bool>>{
           {{{"internal-canary", "true"}}, true}, {{{"internal-canary", "1"}}, true},
           {{{"internal-canary", "false"}}, false}, {{}, false}}) {
    rt::Service svc("ns", "svc", {{.id = "a"}}, meta);
    EXPECT_EQ(router.Enable(info, svc.Clusters()), want) << rt::Ids(*svc.Whole()).size();
  }
}

// The router is used without Init, which works because routing does not read the settings. Since
// a0 has an open breaker, lookups for A degrade to n0, the same answer as lookups without a value,
// and only B yields b0.
TEST(CanaryRouter, SixteenThreadsOverOneClusterCache) {
  rt::Service svc("ns", "svc", {Labelled("a0", "A", true), Labelled("b0", "B"), Labelled("n0", "")}, {{"internal-canary", "true"}});
  CanaryRouterFilter router;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it; the service, router and counter
    // are shared by reference, so the threads must be joined before those go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto dst = svc.Info();
        RouteInfo info;
        info.DestService = &dst;
        // Mixes the three kinds of lookup across threads: thread 0 starts with no value, then A,
        // then B, while thread 1 starts with A.
        info.Canary = (t + i) % 3 == 0 ? "" : ((t + i) % 3 == 1 ? "A" : "B");
        auto r = router.GetFilteredInstances(info, svc.Clusters(), svc.Whole());
        const Ids want = info.Canary == "B" ? Ids{"b0"} : Ids{"n0"};
        // Mismatches are only counted here and asserted once after the join, over 16 * 300 = 4800
        // lookups.
        if (!r || rt::Ids(*r->OutputCluster) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::canary
