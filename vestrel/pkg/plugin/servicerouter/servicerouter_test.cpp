/*
 * Runs scripted routers through GetFilterCluster and Proxy and checks which routers are asked, in
 * what order, and what comes back. The fixture owns the routers, the route info and one shared
 * log; each scripted router appends "enable:" and "route:" entries to that log, so a single list
 * shows the order of calls across the whole chain. A subscriber in the fixture gathers the events
 * that the chain publishes. The later tests cover RouteInfo's switches, the status texts and the
 * statistic that Proxy hands to the engine after a router has run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::plugin::servicerouter {
namespace {

using model::testsupport::MakeInstance;
using model::testsupport::MakeList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Skip is the one script that declines in Enable; the others take part. Fail returns an SDK error
// with its own code, while FailPlain returns a general error without one, which lets the proxy
// test tell the two apart.
enum class Act { Skip, Narrow, Redirect, Fail, FailPlain };

// A router that does what its script says and writes down what it was asked.
class ScriptedRouter final : public ServiceRouter, public PluginBase {
 public:
  ScriptedRouter(int32_t id, std::string name, Act act, std::vector<std::string>* log)
      : id_(id), name_(std::move(name)), act_(act), log_(log) {}
  int32_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  PluginType Type() const override { return model::TypeServiceRouter; }

  // Logs before answering, so a router that declines still leaves an "enable:" entry. A missing
  // entry therefore means the chain did not ask at all.
  bool Enable(const RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override {
    log_->push_back("enable:" + name_);
    return act_ != Act::Skip;
  }
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& within) override {
    log_->push_back("route:" + name_);
    // Keeps the input handle so that a test can compare it with what other routers received.
    inputs.push_back(within);
    switch (act_) {
      case Act::Narrow: {
        // Writes to the caller's RouteInfo, so the change is still there after the chain returns
        // and a test can read it from info_.
        info.MatchRuleType = DestRule;
        return RouteResult{nullptr, model::NewCluster(clusters, within.get()), DegradeToCity};
      }
      case Act::Redirect:
        // Passes the input cluster on beside the redirect, so OutputCluster is not null even
        // though the chain is meant to end here.
        return RouteResult{std::make_shared<model::ServiceInfo>("other", "ns2"), within, Normal};
      case Act::Fail:
        return std::unexpected(model::NewSDKError(model::ErrCodeRouteRuleNotMatch, std::nullopt, "no rule matched"));
      case Act::FailPlain:
        return std::unexpected(cx_common::Error(cx_common::ErrorKind::kInternal, "router broke"));
      case Act::Skip:
        break;
    }
    // Reached for Skip only. If the chain ran a router that had declined, the lookup would fail
    // with this error instead of passing unnoticed.
    return std::unexpected(cx_common::Error("a skipped router was run"));
  }

  std::vector<model::ClusterPtr> inputs;

 private:
  int32_t id_;
  std::string name_;
  Act act_;
  std::vector<std::string>* log_;
};

// The subscribers of an initialised client, without the manager.
class Subscribers final : public Supplier {
 public:
  std::vector<model::PluginEventHandler> routed;
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const override {
    // Static because the method returns a reference; a local empty vector would be gone before the
    // caller could read it.
    static const std::vector<model::PluginEventHandler> kNone;
    return event == model::OnRoutedClusterReturned ? routed : kNone;
  }
  cx_common::Result<Plugin*> GetPlugin(PluginType, std::string_view) const override { return nullptr; }
  cx_common::Result<Plugin*> GetPluginById(int32_t) const override { return nullptr; }
  std::vector<std::string> GetPluginsByType(PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType, model::PluginEventHandler) override {}
};

// Holds a valid lookup by default: two instances, a destination and a filter-only router, with an
// empty chain. Tests add routers with Router() and then call Run(). RouteInfo keeps plain pointers
// to dest_ and filterOnly_, so those members are declared before info_ and outlive it.
class RouterChainTest : public ::testing::Test {
 protected:
  RouterChainTest() {
    list_ = MakeList({MakeInstance("1"), MakeInstance("2")});
    clusters_ = list_->clusters;
    dest_ = model::ServiceInfo("svc", "ns");
    info_.DestService = &dest_;
    info_.FilterOnlyRouter = &filterOnly_;
    subscribers_.routed.push_back({[this](const model::PluginEvent& e) {
      // Records the event first and then returns an error, so each test that expects both an event
      // and a successful result also shows that a subscriber's failure does not fail the lookup.
      events_.push_back(e);
      return cx_common::Fail(cx_common::ErrorKind::kInternal, "subscriber errors are ignored");
    }});
  }

  // Ids follow the order of creation and start at 1, so the second call gives id 2 and the name
  // "r2". Tests rely on this when they switch routers by id. The reference stays valid as more
  // routers are added, because the vector holds pointers.
  ScriptedRouter& Router(Act act) {
    const int32_t id = static_cast<int32_t>(routers_.size()) + 1;
    routers_.push_back(std::make_unique<ScriptedRouter>(id, "r" + std::to_string(id), act, &log_));
    return *routers_.back();
  }
  // The chain borrows the routers; routers_ keeps owning them. The filter-only router is left out
  // because it reaches the chain through info_.
  std::vector<ServiceRouter*> Chain() const {
    std::vector<ServiceRouter*> chain;
    for (const auto& r : routers_) chain.push_back(r.get());
    return chain;
  }
  cx_common::Result<RouteResult> Run() { return GetFilterCluster(subscribers_, Chain(), info_, clusters_); }

  std::shared_ptr<model::testsupport::TestInstances> list_;
  std::shared_ptr<model::ServiceClusters> clusters_;
  model::ServiceInfo dest_;
  std::vector<std::string> log_;
  // Id 100 keeps it clear of the small ids that Router() hands out. It narrows, so a result that
  // passed through it carries DegradeToCity.
  ScriptedRouter filterOnly_{100, "filterOnly", Act::Narrow, &log_};
  std::vector<std::unique_ptr<ScriptedRouter>> routers_;
  RouteInfo info_;
  Subscribers subscribers_;
  std::vector<model::PluginEvent> events_;
};

// With no routers the filter-only router is not run either, as the empty log shows, and no event
// is published. The cluster has an empty key, meaning no narrowing, and is marked limited.
TEST_F(RouterChainTest, AnEmptyChainGivesTheWholeServiceMarkedLimited) {
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_NE(result->OutputCluster, nullptr);
  EXPECT_TRUE(result->OutputCluster->HasLimitedInstances);
  EXPECT_EQ(result->OutputCluster->GetClusterKey(), model::ClusterKey{});
  EXPECT_EQ(result->OutputCluster->GetClusters(), clusters_);
  EXPECT_THAT(log_, IsEmpty());
  EXPECT_THAT(events_, IsEmpty());
  // The value is built before the answer leaves.
  EXPECT_NE(result->OutputCluster->ResolvedValue(), nullptr);
}

// Tells apart the two ways of being left out: r1 is switched off by id and is not even asked,
// while r2 and r3 are asked and decline. The filter-only router then runs without an "enable:"
// entry of its own.
TEST_F(RouterChainTest, SkippedRoutersStillEndWithTheFilterOnlyRouter) {
  Router(Act::Narrow);  // switched off for this lookup
  Router(Act::Skip);    // declines when asked
  Router(Act::Skip);    // switched on explicitly, still asked
  info_.SetRouterEnable(1, false);
  info_.SetRouterEnable(3, true);
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_THAT(log_, ElementsAre("enable:r2", "enable:r3", "route:filterOnly"));
  ASSERT_EQ(filterOnly_.inputs.size(), 1u);
  // The filter-only router saw the whole-service cluster, not marked limited.
  EXPECT_EQ(filterOnly_.inputs[0]->GetClusterKey(), model::ClusterKey{});
  EXPECT_FALSE(filterOnly_.inputs[0]->HasLimitedInstances);
  // The status is the one the filter-only router returned, not a default set by the chain.
  EXPECT_EQ(result->Status, DegradeToCity);
  ASSERT_EQ(events_.size(), 1u);
  // The event carries the very cluster that is returned, so a subscriber sees the final result and
  // not a step on the way to it.
  EXPECT_EQ(std::any_cast<model::ClusterPtr>(events_[0].EventObject), result->OutputCluster);
  EXPECT_NE(result->OutputCluster->ResolvedValue(), nullptr);
}

// Checks the hand-over by identity: each narrowing router builds a new cluster, so three inputs
// that differ from one to the next show that no router was given its predecessor's input again.
TEST_F(RouterChainTest, EachRouterGetsTheClusterOfTheOneBefore) {
  ScriptedRouter& first = Router(Act::Narrow);
  ScriptedRouter& second = Router(Act::Narrow);
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_THAT(log_, ElementsAre("enable:r1", "route:r1", "enable:r2", "route:r2", "route:filterOnly"));
  ASSERT_EQ(first.inputs.size(), 1u);
  ASSERT_EQ(second.inputs.size(), 1u);
  ASSERT_EQ(filterOnly_.inputs.size(), 1u);
  EXPECT_NE(second.inputs[0], first.inputs[0]);
  EXPECT_NE(filterOnly_.inputs[0], second.inputs[0]);
  EXPECT_EQ(info_.MatchRuleType, DestRule);
}

// The log stops at r2: neither r3 nor the filter-only router is asked once a redirect is returned.
// No event is published, and the cluster's value is left unbuilt, unlike in the runs that end
// normally.
TEST_F(RouterChainTest, ARedirectEndsTheChain) {
  Router(Act::Narrow);
  Router(Act::Redirect);
  Router(Act::Narrow);
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_NE(result->RedirectDestService, nullptr);
  EXPECT_EQ(result->RedirectDestService->Service, "other");
  EXPECT_THAT(log_, ElementsAre("enable:r1", "route:r1", "enable:r2", "route:r2"));
  EXPECT_EQ(result->OutputCluster->ResolvedValue(), nullptr);
  EXPECT_THAT(events_, IsEmpty());
}

// The filter-only step is left out although nobody narrowed the cluster. The result is the whole
// service with status Normal and, unlike with an empty chain, it is not marked limited and one
// event is published.
TEST_F(RouterChainTest, LeavingOutTheFilterOnlyRouterWithEveryRouterSkipped) {
  Router(Act::Skip);
  info_.SetIgnoreFilterOnlyOnEndChain(true);
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_NE(result->OutputCluster, nullptr);
  EXPECT_FALSE(result->OutputCluster->HasLimitedInstances);
  EXPECT_EQ(result->OutputCluster->GetClusterKey(), model::ClusterKey{});
  EXPECT_EQ(result->Status, Normal);
  EXPECT_THAT(log_, ElementsAre("enable:r1"));
  EXPECT_EQ(events_.size(), 1u);
}

// The router's own code reaches the caller, and the chain asks neither the next router nor the
// filter-only one.
TEST_F(RouterChainTest, ARouterErrorStopsTheChainUnchanged) {
  Router(Act::Fail);
  Router(Act::Narrow);
  auto result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(model::GetErrorCodeFromError(&result.error()), model::ErrCodeRouteRuleNotMatch);
  EXPECT_THAT(log_, ElementsAre("enable:r1", "route:r1"));
  EXPECT_THAT(events_, IsEmpty());
}

// Validation gathers its findings instead of stopping at the first, so both missing parts appear
// in one cause, destination first. The empty log shows that it happens before any router is asked.
TEST_F(RouterChainTest, AnInvalidRouteInfoNamesBothMissingParts) {
  info_.DestService = nullptr;
  info_.FilterOnlyRouter = nullptr;
  Router(Act::Narrow);
  auto result = Run();
  ASSERT_FALSE(result);
  const auto* sdk = model::AsSDKError(result.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInvalidArgument);
  EXPECT_EQ(sdk->ErrorDetail(), "fail to validate routeInfo");
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(sdk->Cause()->Message(),
            "2 errors occurred:\n\t* routeInfo: destService is required\n\t* routeInfo: filterOnlyRouter is required\n\n");
  EXPECT_THAT(log_, IsEmpty());
}

// Routers count as enabled until switched off, both before and after Init. ClearValue resets the
// switches, the end-of-chain flag and the matched rule, but leaves Canary as it was.
TEST(RouteInfoTest, SwitchesAndClearing) {
  RouteInfo info;
  EXPECT_TRUE(info.IsRouterEnable(7));
  info.Init(4);
  EXPECT_TRUE(info.IsRouterEnable(7));
  info.SetRouterEnable(7, false);
  info.SetIgnoreFilterOnlyOnEndChain(true);
  info.MatchRuleType = SrcRule;
  info.Canary = "blue";
  EXPECT_FALSE(info.IsRouterEnable(7));
  info.ClearValue();
  EXPECT_TRUE(info.IsRouterEnable(7));
  EXPECT_FALSE(info.IgnoreFilterOnlyOnEndChain());
  EXPECT_EQ(info.MatchRuleType, UnknownRule);
  EXPECT_EQ(info.Canary, "blue");
}

// Values past either end, such as 11 and -1, give an empty text. The number is streamed into the
// failure message because several entries share that empty text.
TEST(RouteStatusTest, Texts) {
  const std::map<int, std::string_view> texts = {{0, "Normal"},          {1, "RecoverAll"},
                                                 {4, "DegradeToAll"},    {5, "DegradeToNotMatchCanary"},
                                                 {10, "DegradeToFilterOnly"}, {11, ""}, {12, ""}, {-1, ""}};
  for (const auto& [value, text] : texts) EXPECT_EQ(RouteStatusText(static_cast<RouteStatus>(value)), text) << value;
}

// Keeps what the route statistics said.
class RecordingEngine final : public model::Engine {
 public:
  struct Seen {
    model::MetricType type;
    int32_t plugin;
    model::ErrCode code;
    model::ServiceKey src;
    RouteStatus status;
    bool hasCluster;
    bool hasInstances;
  };
  std::vector<Seen> seen;
  // Copies plain values and two presence flags, so a record does not point back into the gauge.
  // The cast to a reference throws if something other than a route gauge is reported.
  cx_common::Status SyncReportStat(model::MetricType type, const model::InstanceGauge& gauge) override {
    const auto& g = dynamic_cast<const RouteGauge&>(gauge);
    seen.push_back({type, g.PluginID, g.RetCode, g.SrcService, g.Status, g.Cluster != nullptr, g.ServiceInstances != nullptr});
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "reporter errors are ignored");
  }
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "the router chain looks nothing up");
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "the router chain reports no call");
  }
};

// Calls the proxy directly, without the chain. A statistic is due for failures as well as
// successes: an SDK error reports its own code, and a plain error reports ErrCodeUnknown. Both
// failures report status Normal and no cluster, yet still carry the service's instances.
TEST_F(RouterChainTest, TheProxyReportsARouteStatisticForEveryRun) {
  struct Case {
    Act act;
    model::ErrCode code;
    RouteStatus status;
    bool hasCluster;
  };
  const std::vector<Case> cases = {
      {Act::Narrow, 0, DegradeToCity, true},
      {Act::Fail, model::ErrCodeRouteRuleNotMatch, Normal, false},
      {Act::FailPlain, model::ErrCodeUnknown, Normal, false},
  };
  const model::ServiceInfo source("caller", "src-ns");
  info_.SourceService = &source;
  for (const Case& c : cases) {
    // A new engine for each case keeps the count at exactly one report. It is declared before the
    // proxy, which holds a pointer to it, and so is destroyed after it.
    RecordingEngine engine;
    Proxy proxy;
    proxy.SetRealPlugin(std::make_shared<ScriptedRouter>(42, "scripted", c.act, &log_), &engine);
    auto result = proxy.GetFilteredInstances(info_, clusters_, model::NewCluster(clusters_));
    // The engine answers each report with an error, so the success of the Narrow case also shows
    // that a failed report does not change the router's result.
    EXPECT_EQ(static_cast<bool>(result), c.code == 0);
    ASSERT_EQ(engine.seen.size(), 1u);
    const auto& s = engine.seen[0];
    EXPECT_EQ(s.type, model::RouteStat);
    EXPECT_EQ(s.plugin, 42);
    EXPECT_EQ(s.code, c.code);
    // The order is reversed between the two types: ServiceInfo was built as service then
    // namespace, while the key lists the namespace first.
    EXPECT_EQ(s.src, (model::ServiceKey{"src-ns", "caller"}));
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.hasCluster, c.hasCluster);
    EXPECT_TRUE(s.hasInstances);
  }
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter
