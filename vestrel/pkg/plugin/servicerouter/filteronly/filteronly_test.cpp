/*
 * Checks the filter-only router in two ways. The table test calls the free function directly with
 * chosen settings and compares the mark on the copy, while making sure that the incoming cluster
 * and the set of ids stay as they were. The second test takes the settings through Init and wraps
 * the plugin in a counting router, to show that a chain that already contains it does not run it
 * again at its end.
 */
#include "vestrel/pkg/plugin/servicerouter/filteronly/filteronly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"

namespace vestrel::plugin::servicerouter::filteronly {
namespace {

namespace rt = common::routertest;

struct Case {
  std::string name;
  std::vector<rt::Row> rows;
  // A fraction and not a percentage: 0.5 stands for half.
  double percent;
  bool recoverAll;
  // The mark is set on the cluster before the call, as if an earlier router had left it.
  bool incomingMarked;
  bool wantMarked;
};

// Gives the healthy rows ids with prefix h and the others prefix u, so the two groups cannot share
// an id.
std::vector<rt::Row> Healthy(int healthy, int unhealthy) {
  return rt::Concat(rt::Rows(healthy, "h"), rt::Rows(unhealthy, "u", {.healthy = false}));
}

TEST(FilterOnlyRouter, MarksAClusterWhoseHealthyShareIsTooSmall) {
  // The limit is inclusive. With 10 selectable and 0.5 it is 5, so 5 healthy are marked and 6 are
  // not; with share 0 only a cluster with no healthy instance is marked. Isolated and zero-weight
  // rows are not selectable, so those clusters stay unmarked.
  const Case cases[] = {
      {"defaults, 1 of 10 healthy", Healthy(1, 9), 0, true, false, false},
      {"defaults, none of 10 healthy", Healthy(0, 10), 0, true, false, true},
      {"half, 5 of 10 healthy", Healthy(5, 5), 0.5, true, false, true},
      {"half, 6 of 10 healthy", Healthy(6, 4), 0.5, true, false, false},
      {"half, 1 of 3 healthy (limit 1.5 cut to 1)", Healthy(1, 2), 0.5, true, false, true},
      {"half, 2 of 3 healthy", Healthy(2, 1), 0.5, true, false, false},
      {"open breakers are not healthy", rt::Concat(rt::Rows(1, "h"), rt::Rows(9, "o", {.breaker = model::Status::Open})),
       0.5, true, false, true},
      {"half-open breakers are not healthy", rt::Rows(4, "o", {.breaker = model::Status::HalfOpen}), 0, true, false, true},
      {"no selectable instance: all isolated",
       rt::Rows(3, "i", {.healthy = false, .isolated = true}), 0.5, true, false, false},
      {"no selectable instance: all weight 0", rt::Rows(3, "z", {.weight = 0, .healthy = false}), 0.5, true, false, false},
      {"recover-all off", Healthy(0, 10), 0.5, false, false, false},
      {"an incoming mark stays", Healthy(10, 0), 0, true, true, true},
      {"an incoming mark stays with recover-all off", Healthy(10, 0), 0, false, true, true},
  };
  for (const auto& c : cases) {
    rt::Service svc("ns", "callee", c.rows);
    auto in = svc.Whole();
    in->HasLimitedInstances = c.incomingMarked;
    RouteInfo info;
    // Kept in a local because the RouteInfo stores only its address.
    const auto dst = svc.Info();
    info.DestService = &dst;
    RouteResult r = GetFilteredInstances(info, svc.Clusters(), in, c.recoverAll, c.percent);
    ASSERT_TRUE(r.OutputCluster) << c.name;
    EXPECT_NE(r.OutputCluster, in) << c.name << ": the router works on its own copy";
    EXPECT_EQ(r.OutputCluster->HasLimitedInstances, c.wantMarked) << c.name;
    EXPECT_EQ(in->HasLimitedInstances, c.incomingMarked) << c.name << ": the incoming cluster is left alone";
    EXPECT_FALSE(r.RedirectDestService) << c.name;
    EXPECT_EQ(r.Status, Normal) << c.name;
    EXPECT_TRUE(info.IgnoreFilterOnlyOnEndChain()) << c.name;
    EXPECT_EQ(rt::Ids(*r.OutputCluster), rt::Ids(*in)) << c.name << ": nothing is narrowed";
  }
}

// A router that counts its calls and forwards them.
class Counting final : public ServiceRouter, public PluginBase {
 public:
  // Holds a reference, so the wrapped router must outlive this object.
  explicit Counting(ServiceRouter& real) : real_(real) {}
  bool Enable(const RouteInfo& i, const std::shared_ptr<model::ServiceClusters>& c) override { return real_.Enable(i, c); }
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& i, const std::shared_ptr<model::ServiceClusters>& c,
                                                      const model::ClusterPtr& w) override {
    ++calls;
    return real_.GetFilteredInstances(i, c, w);
  }
  int calls = 0;

 private:
  ServiceRouter& real_;
};

TEST(FilterOnlyRouter, InitReadsTheRouterSectionAndTheChainRunsItOnce) {
  rt::PluginEnv env;
  // The setting has to be changed before Init, which reads it once.
  env.Router().SetPercentOfMinInstances(0.5);
  InstancesFilter plugin;
  ASSERT_TRUE(plugin.Init(env.Context(3)));
  EXPECT_EQ(plugin.ID(), 3);
  EXPECT_EQ(plugin.Name(), "filterOnlyRouter");
  EXPECT_EQ(plugin.Type(), 4099);
  rt::Service svc("ns", "callee", Healthy(5, 5));
  RouteInfo info;
  const auto dst = svc.Info();
  info.DestService = &dst;
  EXPECT_TRUE(plugin.Enable(info, svc.Clusters()));

  Counting counted(plugin);
  info.FilterOnlyRouter = &counted;
  // The same wrapper is both the chain's only router and its closing step; a chain that ignored
  // the flag would count 2.
  auto routed = processServiceRouters({&counted}, info, svc.Clusters(), svc.Whole());
  ASSERT_TRUE(routed) << routed.error().Text();
  ASSERT_TRUE(*routed);
  EXPECT_EQ(counted.calls, 1) << "the router ran in the chain, so the end of the chain leaves it out";
  EXPECT_TRUE((*routed)->OutputCluster->HasLimitedInstances) << "5 of 10 healthy is at the configured half";

  // The change reaches only a plugin initialised afterwards, hence a second instance.
  env.Router().SetEnableRecoverAll(false);
  InstancesFilter off;
  ASSERT_TRUE(off.Init(env.Context(4)));
  // A fresh RouteInfo, as the first one already carries the flag set by the chain.
  RouteInfo again;
  again.DestService = &dst;
  auto r = off.GetFilteredInstances(again, svc.Clusters(), svc.Whole());
  ASSERT_TRUE(r);
  // The same 5 of 10 were marked above, so only the recover-all switch makes the difference.
  EXPECT_FALSE(r->OutputCluster->HasLimitedInstances);
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::filteronly
