/*
 * Tests the balancer and its update handler against fakes for the connector, the local registry
 * and the plugin supplier. The two halves are checked apart. The choice tests script the random
 * draw or the connector's refusals and look at the chosen position, the requested total or the
 * registrations. The handler tests pass an answer straight to OnServiceUpdate and read the request
 * that the fake registry recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "v1/model/dynamicweightapi.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/loadbalancer/common/lb_testing.h"
#include "vestrel/pkg/plugin/loadbalancer/dynamicweightrandom/dynamicweightrandom.h"

namespace vestrel::plugin::loadbalancer::dynamicweightrandom {
namespace {

using lbtest::CriteriaOf;
using lbtest::MakeList;
using lbtest::MakeNode;
using lbtest::PositionOf;
using ::testing::HasSubstr;

// Records registrations; refuses the first `refusals` of them.
class FakeConnector final : public serverconnector::DynamicWeightConnector {
 public:
  explicit FakeConnector(int refusals = 0) : refusals_(refusals) {}
  cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey&) override { return cx_common::Ok(); }
  cx_common::Status RegisterServiceHandler(const std::shared_ptr<serverconnector::ServiceEventHandler>& h) override {
    // The concurrent test calls this from the balancer while several choices run, so attempts and
    // refusals_ change under the lock.
    std::lock_guard lock(mu);
    // Recorded before the refusal is decided, so attempts also counts the refused calls.
    attempts.push_back(h);
    if (refusals_ > 0) {
      --refusals_;
      return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "not now");
    }
    return cx_common::Ok();
  }
  cx_common::Status Report(const model::DynamicWeightReportRequest&) override { return cx_common::Ok(); }

  std::mutex mu;
  std::vector<std::shared_ptr<serverconnector::ServiceEventHandler>> attempts;

 private:
  int refusals_;
};

// Answers one list for one service and records every update.
class FakeRegistry final : public localregistry::InstancesRegistry, public PluginBase {
 public:
  std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(const model::Instance&) override {
    return nullptr;
  }
  std::shared_ptr<const model::ServiceInstances> GetInstances(const model::ServiceKey& key, bool includeCache,
                                                              bool internal) override {
    // Folds the two flags into one value that is true only when both are set, which is how the
    // handler asks.
    lookups.push_back({key.Namespace + "/" + key.Service, includeCache && internal});
    // A service other than "svc" looks unknown, and so does "svc" itself while no list is set.
    return key.Service == "svc" ? list : nullptr;
  }
  std::set<model::ServiceKey> GetServices() override { return {}; }
  cx_common::Result<localregistry::NotifierPtr> LoadInstances(const model::ServiceKey&) override { return nullptr; }
  cx_common::Status LoadPersistedMessage(const std::string&, google::protobuf::Message*) override {
    return cx_common::Ok();
  }
  cx_common::Status PersistMessage(const std::string&, const google::protobuf::Message&) override {
    return cx_common::Ok();
  }
  // Accepts any request, also one for a service without a list, so a test sees exactly what the
  // handler sent.
  cx_common::Status UpdateInstances(const localregistry::ServiceUpdateRequest& request) override {
    updates.push_back(request);
    return cx_common::Ok();
  }
  cx_common::Status WatchService(const model::ServiceEventKey&) override { return cx_common::Ok(); }

  std::shared_ptr<const model::ServiceInstances> list;
  std::vector<std::pair<std::string, bool>> lookups;
  std::vector<localregistry::ServiceUpdateRequest> updates;
};

TEST(DynamicWeightedRandomTest, SubscribesOncePerServiceAndRetriesARefusal) {
  auto connector = std::make_shared<FakeConnector>(1);
  DWRLoadBalancer lb;
  // The registry can be null here: a choice does not use it, and the fake connector never calls
  // the handler that would.
  lb.SetDependencies(connector, nullptr);
  auto svc = MakeList(lbtest::Nodes({1, 1}));
  auto other = MakeList(lbtest::Nodes({1}));
  // Both lists are in namespace "ns", so the service name alone makes the second subscription key
  // different.
  other->service = "other";
  // The first choice is refused and leaves no mark, the second registers and marks the service,
  // and the third and fourth find the mark: two attempts for four choices.
  for (int i = 0; i < 4; ++i) {
    Criteria criteria = CriteriaOf(svc);
    ASSERT_TRUE(lb.ChooseInstance(criteria, svc)) << "a refused subscription does not fail the choice";
  }
  ASSERT_EQ(connector->attempts.size(), 2u) << "refused once, then subscribed, then never again";
  Criteria criteria = CriteriaOf(other);
  ASSERT_TRUE(lb.ChooseInstance(criteria, other));
  ASSERT_EQ(connector->attempts.size(), 3u);
  for (const auto& h : connector->attempts) {
    EXPECT_EQ(h->ServiceEventKey.Type, model::EventDynamicWeightQuery);
    EXPECT_EQ(h->ServiceEventKey.Key.Namespace, "ns");
    // Subscribe does not set the interval, so this also pins its default of zero.
    EXPECT_EQ(h->RefreshInterval, std::chrono::nanoseconds(0));
    EXPECT_NE(h->Handler, nullptr);
  }
  EXPECT_EQ(connector->attempts[0]->ServiceEventKey.Key.Service, "svc");
  EXPECT_EQ(connector->attempts[2]->ServiceEventKey.Key.Service, "other");
}

TEST(DynamicWeightedRandomTest, DrawsOverDynamicWeightsWhenTheSetHasThemElseStaticOnes) {
  struct Case {
    const char* name;
    bool dynamicList;
    std::vector<int> statics, dynamics;
    // What the scripted source returns; total is the bound it must have been asked for, and
    // expected is the chosen position in the list.
    int64_t draw;
    int64_t total;
    int expected;
  };
  // The same draw of 15 is past the first static weight of 10 and so picks the second node, but
  // lies within the first dynamic weight of 90 and so picks the first. In the last case the list
  // has a dynamic version while its dynamic weights add up to 0: the total has to decide, so the
  // draw is out of 10 + 30 = 40.
  const std::vector<Case> cases = {
      {"no dynamic weights: static", false, {10, 30}, {0, 0}, 15, 40, 1},
      {"dynamic weights", true, {10, 30}, {90, 10}, 15, 100, 0},
      {"dynamic weights, last", true, {10, 30}, {90, 10}, 95, 100, 1},
      {"dynamic list without any weight: static", true, {10, 30}, {0, 0}, 9, 40, 0},
  };
  for (const Case& c : cases) {
    std::vector<model::InstancePtr> nodes;
    for (size_t i = 0; i < c.statics.size(); ++i) {
      auto n = MakeNode("d" + std::to_string(i), c.statics[i]);
      n->dynamicWeight = c.dynamics[i];
      nodes.push_back(n);
    }
    auto list = MakeList(nodes);
    list->dynamicWeightVersion = c.dynamicList ? 1 : 0;
    DWRLoadBalancer lb;
    lb.SetDependencies(std::make_shared<FakeConnector>(), nullptr);
    auto rand = std::make_unique<lbtest::ScriptedRand>(std::deque<int64_t>{c.draw});
    // Taken before the move, because lastN is read after the source belongs to the balancer; the
    // pointer is good for as long as lb keeps that source.
    auto* script = rand.get();
    lb.SetRandSource(std::move(rand));
    Criteria criteria = CriteriaOf(list);
    auto got = lb.ChooseInstance(criteria, list);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(PositionOf(list, *got), c.expected) << c.name;
    // The bound shows which weights were used even where both kinds would pick the same node, as
    // in the last case.
    EXPECT_EQ(script->lastN, c.total) << c.name;
  }
}

TEST(DynamicWeightedRandomTest, BothTotalsZeroFails1010) {
  auto list = MakeList(lbtest::Nodes({0, 0}));
  DWRLoadBalancer lb;
  lb.SetDependencies(std::make_shared<FakeConnector>(), nullptr);
  Criteria criteria = CriteriaOf(list);
  auto got = lb.ChooseInstance(criteria, list);
  ASSERT_FALSE(got);
  const auto* sdk = model::AsSDKError(got.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInstanceNotFound);
  EXPECT_THAT(sdk->ErrorDetail(), HasSubstr("instances of " + model::ServiceKey{"ns", "svc"}.String() + " in cluster {"));
  // The count is that of the set's weighted slice, not of the list: two nodes of weight 0 give a
  // count of 0.
  EXPECT_THAT(sdk->ErrorDetail(), HasSubstr("} all static weight 0 (instance count 0) in load balance, includeHalfOpen: true"));
}

// With nullopt the code field stays unset, so has_code() is false in the handler. Each tuple holds
// host, port, vpc and weight.
std::shared_ptr<::api::v1::model::DynamicWeightResponse> Answer(std::optional<uint32_t> code,
                                                                 std::vector<std::tuple<std::string, uint32_t, std::string, uint32_t>> weights) {
  auto a = std::make_shared<::api::v1::model::DynamicWeightResponse>();
  if (code) a->mutable_code()->set_value(*code);
  for (const auto& [host, port, vpc, value] : weights) {
    auto* w = a->add_weights();
    w->mutable_key()->set_host(host);
    w->mutable_key()->set_port(port);
    w->mutable_key()->set_vpcid(vpc);
    w->set_value(value);
  }
  return a;
}

TEST(DynamicWeightUpdateTest, AnswersBecomeInstanceProperties) {
  auto a = MakeNode("a", 10, "10.0.0.1", 80);
  auto b = MakeNode("b", 20, "10.0.0.2", 80);
  // Only b is in a vpc, so an answer has to name "vpc-1" as well as the host and port to reach it.
  b->vpc = "vpc-1";
  auto c = MakeNode("c", 30, "10.0.0.3", 80);
  struct Case {
    const char* name;
    std::shared_ptr<::api::v1::model::DynamicWeightResponse> answer;
    bool withError;
    std::optional<std::map<std::string, uint32_t>> weights;  // none: no update
  };
  const std::vector<Case> cases = {
      {"200000: by host:port:vpc, the others static",
       Answer(200000, {{"10.0.0.1", 80, "", 77}, {"10.0.0.2", 80, "vpc-1", 5}, {"10.0.0.3", 81, "", 9}}),
       false,
       std::map<std::string, uint32_t>{{"a", 77}, {"b", 5}, {"c", 30}}},
      {"200000: a weight for another vpc does not apply", Answer(200000, {{"10.0.0.2", 80, "", 5}}), false,
       std::map<std::string, uint32_t>{{"a", 10}, {"b", 20}, {"c", 30}}},
      {"200101: every instance static", Answer(200101, {{"10.0.0.1", 80, "", 77}}), false,
       std::map<std::string, uint32_t>{{"a", 10}, {"b", 20}, {"c", 30}}},
      {"400301: nothing", Answer(400301, {{"10.0.0.1", 80, "", 77}}), false, std::nullopt},
      {"no code: nothing", Answer(std::nullopt, {{"10.0.0.1", 80, "", 77}}), false, std::nullopt},
      {"an event error: nothing", Answer(200000, {{"10.0.0.1", 80, "", 77}}), true, std::nullopt},
  };
  for (const Case& tc : cases) {
    FakeRegistry registry;
    registry.list = MakeList({a, b, c});
    EventHandler handler(&registry);
    localregistry::common::ServiceEvent event;
    event.Key = model::ServiceEventKey{{"ns", "svc"}, model::EventDynamicWeightQuery};
    event.RealValue = tc.answer;
    // The answer in this case would otherwise be applied, so the error alone has to stop the
    // update.
    if (tc.withError) event.Error = model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "service gone");
    // The result is false whether the answer was applied or dropped, so the outcome has to be read
    // from the recorded updates.
    EXPECT_FALSE(handler.OnServiceUpdate(event)) << tc.name;
    if (!tc.weights) {
      EXPECT_TRUE(registry.updates.empty()) << tc.name;
      continue;
    }
    ASSERT_EQ(registry.updates.size(), 1u) << tc.name;
    ASSERT_EQ(registry.lookups.size(), 1u);
    EXPECT_TRUE(registry.lookups[0].second) << "cached and internal";
    const auto& update = registry.updates[0];
    EXPECT_EQ(update.ServiceKey, (model::ServiceKey{"ns", "svc"}));
    std::map<std::string, uint32_t> got;
    for (const auto& p : update.Properties) {
      ASSERT_NE(p.Service, nullptr);
      EXPECT_EQ(*p.Service, (model::ServiceKey{"ns", "svc"}));
      ASSERT_EQ(p.Properties.size(), 1u);
      // any_cast throws unless the stored type is exactly uint32_t, so this pins the type of the
      // property as well as its value.
      got[p.ID] = std::any_cast<uint32_t>(p.Properties.at(std::string(localregistry::PropertyDynamicWeight)));
    }
    EXPECT_EQ(got, *tc.weights) << tc.name;
  }
}

TEST(DynamicWeightUpdateTest, AServiceTheRegistryDoesNotKnowGetsAnEmptyUpdate) {
  FakeRegistry registry;
  EventHandler handler(&registry);
  localregistry::common::ServiceEvent event;
  event.Key = model::ServiceEventKey{{"ns", "unknown"}, model::EventDynamicWeightQuery};
  // An empty success answer for a known service would still give each instance its static weight;
  // here it is the missing list that leaves the request without properties.
  event.RealValue = Answer(200000, {});
  EXPECT_FALSE(handler.OnServiceUpdate(event));
  ASSERT_EQ(registry.updates.size(), 1u);
  EXPECT_TRUE(registry.updates[0].Properties.empty());
}

// Finds plugins from a table; any other lookup fails with 1002.
class TableSupplier final : public Supplier {
 public:
  // The pointers are not owned, so a plugin in the table has to live as long as it can be looked
  // up.
  std::map<std::pair<PluginType, std::string>, Plugin*> plugins;
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType) const override {
    return none_;
  }
  cx_common::Result<Plugin*> GetPlugin(PluginType type, std::string_view name) const override {
    auto it = plugins.find({type, std::string(name)});
    if (it == plugins.end()) {
      return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt, "no plugin {}", name));
    }
    return it->second;
  }
  cx_common::Result<Plugin*> GetPluginById(int32_t) const override { return nullptr; }
  std::vector<std::string> GetPluginsByType(PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType, model::PluginEventHandler) override {}

 private:
  // GetEventSubscribers returns a reference, so the empty list has to be a member and not a local.
  std::vector<model::PluginEventHandler> none_;
};

TEST(DynamicWeightedRandomTest, InitFailsWithTheLookupsError) {
  auto cfg = config::NewDefaultConfiguration({});
  // Both names are read from the default configuration, so the table keys match what Init looks up
  // even if a default changes.
  const std::string protocol = cfg->GetGlobal()->GetServerConnector()->GetProtocol();
  const std::string cache = cfg->GetConsumer()->GetLocalCache()->GetType();
  FakeRegistry registry;
  TableSupplier supplier;
  InitContext ctx;
  ctx.Config = cfg.get();
  ctx.Plugins = &supplier;
  DWRLoadBalancer noConnector;
  auto st = noConnector.Init(ctx);
  ASSERT_FALSE(st);
  // The same lookup made directly gives the expected text: Init has to pass the supplier's error
  // on unchanged.
  EXPECT_EQ(st.error().Message(), supplier.GetPlugin(model::TypeServerConnector, protocol).error().Message());
  // The local registry is looked up after the connector: a wrong plugin under the connector's
  // name is refused before it.
  supplier.plugins[{model::TypeServerConnector, protocol}] = &registry;
  DWRLoadBalancer wrongConnector;
  // FakeRegistry is a Plugin, so this time the lookup succeeds and it is the cast to
  // ServerConnector that fails.
  EXPECT_FALSE(wrongConnector.Init(ctx));
  // Neither Init above gets as far as the cache lookup; this checks only that the default
  // configuration names a cache type.
  EXPECT_FALSE(cache.empty());
}

TEST(DynamicWeightedRandomTest, ConcurrentChoicesWhileTheListIsRebuilt) {
  DWRLoadBalancer lb;
  // With three refusals the service cannot be marked before the fourth attempt, so more than one
  // choice has to go through the registration.
  lb.SetDependencies(std::make_shared<FakeConnector>(3), nullptr);
  lbtest::ChooseWhileRebuilt(lb);
}

}  // namespace
}  // namespace vestrel::plugin::loadbalancer::dynamicweightrandom
