/*
 * Drives the service-info reporter from its inputs to the messages a test monitor receives.
 * Instance, rule and mesh changes, breaker updates and routed clusters reach it through the
 * cache's event subscribers, ReportCycle drains what was recorded, and the tests compare the
 * received messages and the captured log lines. The ServiceCacheTest fixture holds the rig, the
 * logs and the reporter, and its Start must run before the raising helpers, which go through the
 * cache. Tests that check exact contents call ReportCycle themselves, so they decide which changes
 * share a report. Expiry is tested by advancing the rig's clock by hours instead of waiting. Two
 * tests outside the fixture check the report interval's default and lower bound.
 */
#include "vestrel/pkg/plugin/statreporter/serviceinfo/reporter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/flow/cbcheck/status.h"
#include "vestrel/pkg/model/rules.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/monitor_rig_testing.h"

namespace vestrel::plugin::statreporter::serviceinfo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::PeerOptions;
namespace v1m = ::api::v1::model;

const model::ServiceKey kSvc{"ns", "svc"};
const model::ServiceEventKey kInst{kSvc, model::EventInstances};

using recordtest::Answer;
using recordtest::CountLines;

// Keeps the list's order, so one ElementsAre on the result checks both the numbering and the order
// of the revisions.
std::vector<uint32_t> Seqs(const google::protobuf::RepeatedPtrField<v1::RevisionHistory>& list) {
  std::vector<uint32_t> out;
  for (const auto& r : list) out.push_back(r.change_seq());
  return out;
}

// A router that hands back a copy of its input, in recover-all or not as the test says.
class FlagRouter final : public servicerouter::ServiceRouter, public PluginBase {
 public:
  std::string Name() const override { return "flagRouter"; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const servicerouter::RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override { return true; }
  cx_common::Result<servicerouter::RouteResult> GetFilteredInstances(servicerouter::RouteInfo&,
                                                                     const std::shared_ptr<model::ServiceClusters>& clusters,
                                                                     const model::ClusterPtr& within) override {
    // Each call makes its own cluster object, so threads routing at the same time set the flag on
    // separate objects and not on the one they were handed.
    model::ClusterPtr out = model::NewCluster(clusters, within.get());
    out->HasLimitedInstances = limited.load();
    return servicerouter::RouteResult{nullptr, out, servicerouter::Normal};
  }
  // Set by the test thread and read by the routing threads. A wave sets it before it starts its
  // threads, so all calls of one wave see the same value.
  std::atomic<bool> limited{false};
};

class ServiceCacheTest : public ::testing::Test {
 protected:
  // The log capture begins before the reporter exists, so lines logged during its Init are caught
  // too.
  void SetUp() override {
    recordtest::RegisterKinds();
    logs = testsupport::CaptureReporterLogs();
  }
  // Brings up the rig, then creates and initialises the reporter. It does not start the reporter's
  // own tasks: a test that wants the timed upload and clean-up calls reporter->Start() itself, and
  // the others run cycles by hand. `adjust` lets a test change the configuration.
  void Start(PeerOptions o = {}, const std::function<void(config::ConfigurationImpl&)>& adjust = {}) {
    rig.Start(o, adjust);
    // A fatal assertion inside rig.Start ends just that function, so this check keeps the lines
    // below from using a cache that was not set up.
    if (::testing::Test::HasFatalFailure()) return;
    reporter = std::make_unique<Reporter>();
    auto st = reporter->Init(cache->Context(21, peers.mgr.get()));
    ASSERT_TRUE(st) << st.error().Text();
    // The engine gets a raw pointer while the fixture keeps ownership, so the reporter has to
    // outlive the engine's use of it. TearDown's order depends on this.
    cache->engine->Add(reporter.get());
  }
  void TearDown() override {
    // A failed test shows what the client logged, the reason a cycle sent nothing among it.
    if (HasFailure() && logs) {
      for (const std::string& line : logs->Take()) std::cerr << "  logged: " << line << "\n";
    }
    // The reporter is null when Start gave up early. The order matters: the reporter is ended
    // first, then the rig stops, and the object is freed last because the engine still holds its
    // raw pointer. A test that has called Destroy itself gets a second call here.
    if (reporter) (void)reporter->Destroy();
    rig.Stop();
    reporter.reset();
  }
  // Hands an event straight to the subscribers in the calling thread, without going through the
  // cache's own update. The test thereby picks the old value, the new value and the difference
  // freely. A handler that fails ends this helper, not the test that called it.
  void Raise(model::PluginEventType type, model::ServiceEventObject obj) {
    const model::PluginEvent event{type, std::move(obj)};
    for (const auto& h : cache->supplier.GetEventSubscribers(type)) ASSERT_TRUE(h.Callback(event));
  }
  // Reports a cluster as the outcome of a routed call without running a router chain, so a test
  // controls exactly how often and with which flag the reporter sees it.
  void Route(const model::ClusterPtr& cluster) {
    const model::PluginEvent event{model::OnRoutedClusterReturned, cluster};
    for (const auto& h : cache->supplier.GetEventSubscribers(model::OnRoutedClusterReturned)) ASSERT_TRUE(h.Callback(event));
  }
  // Builds a new cluster over the service's cached instances, so the service must have been put in
  // the cache first. If it was not, the expectation fails and null is returned.
  model::ClusterPtr Cluster(const model::ServiceKey& key, bool limited, std::string match = "") {
    auto list = cache->List(key);
    EXPECT_NE(list, nullptr);
    if (!list) return nullptr;
    model::ClusterPtr c = model::NewCluster(list->GetServiceClusters());
    // The match text is part of the cluster's key: clusters of one service with different texts
    // are followed separately, and the text comes back in the report, "env:a" as "env:a-" and an
    // empty one as "-".
    c->Key.ComposeMetaNeedToMatch = std::move(match);
    c->HasLimitedInstances = limited;
    return c;
  }
  // Sends the status through the registry's update, so the breaker event comes from the cache and
  // not from the test. An error from the reporter does not come back in the returned status; it is
  // found in cache->engine->Errors().
  cx_common::Status Breaker(const model::ServiceKey& key, const std::string& id, model::Status status) {
    localregistry::ServiceUpdateRequest req;
    req.ServiceKey = key;
    localregistry::InstanceProperties p;
    p.ID = id;
    // The name "errorCount" given to the status is what the report later shows as the reason of
    // the change.
    p.Properties[std::string(localregistry::PropertyCircuitBreakerStatus)] = model::CircuitBreakerStatusPtr(
        flow::cbcheck::NewCircuitBreakerStatus("errorCount", status, peers.clock->WallNow(), 10, 30s, peers.clock));
    req.Properties.push_back(std::move(p));
    return cache->Registry().UpdateInstances(req);
  }

  // Must stay above `peers` and `cache`: these are references to its members, and members are
  // initialised in the order they are declared.
  recordtest::Rig rig;
  testsupport::MonitorPeers& peers = rig.peers;
  // Refers to the owning pointer and not to the cache behind it, so a cache the rig creates or
  // replaces later is seen here without rebinding.
  std::unique_ptr<recordtest::Cache>& cache = rig.cache;
  std::shared_ptr<testsupport::Lines> logs;
  std::unique_ptr<Reporter> reporter;
};

// ---- settings ---------------------------------------------------------------------

TEST(ServiceCacheConfig, IntervalRules) {
  // One row gives the interval set by the user, the value expected after SetDefault, and a piece
  // of the expected error, where an empty text means that Verify must pass.
  struct Case {
    std::optional<std::chrono::nanoseconds> interval;
    std::chrono::nanoseconds want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 180s, ""},
      {1s, 1s, ""},
      {500ms, 500ms, "invalid reportInterval 500ms for statReporter serviceCache, which must be greater than or equal to 1s"},
      {999ms, 999ms, "invalid reportInterval 999ms for statReporter serviceCache, which must be greater than or equal to 1s"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.ReportInterval = c.interval;
    // Fills in 180s when the interval is unset and leaves a given value alone even if it is too
    // small. 500ms therefore stays 500ms and is refused by Verify, not raised to the bound. 999ms
    // and 1s sit on either side of that bound.
    cfg.SetDefault();
    EXPECT_EQ(cfg.ReportInterval, c.want);
    auto st = cfg.Verify();
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
      // Callers tell errors apart by code, so the error must still unwrap to an SDK error and not
      // just carry the right text.
      const model::SDKError* sdk = model::AsSDKError(st.error());
      ASSERT_NE(sdk, nullptr);
      EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInvalidConfig);
    }
  }
  // Without SetDefault the interval is still unset, which has its own message, different from the
  // one for a value below the bound.
  Config absent;
  auto st = absent.Verify();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("reportInterval of statReporter serviceCache not configured"));
}

TEST(ServiceCacheConfig, HalfASecondFailsInitWith1002AndASecondIsAccepted) {
  // These tests do not use the fixture, so its SetUp has not registered the kinds for them.
  recordtest::RegisterKinds();
  for (auto [interval, ok] : {std::pair{500ms, false}, std::pair{1000ms, true}}) {
    recordtest::Cache cache;
    ASSERT_TRUE(cache.Init());
    // The settings are found under the plugin's name and changed in place, before Init reads them
    // through the same configuration.
    auto record = cache.setup.cfg->GetGlobal()->GetStatReporter()->GetPluginConfig(kName);
    auto* own = dynamic_cast<Config*>(record.get());
    ASSERT_NE(own, nullptr) << "the settings kind is registered with the plugin";
    own->ReportInterval = std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
    Reporter r;
    auto st = r.Init(cache.Context(5));
    EXPECT_EQ(st.has_value(), ok);
    if (!st) {
      EXPECT_EQ(model::AsSDKError(st.error())->ErrorCode(), model::ErrCodeAPIInvalidConfig);
      EXPECT_THAT(st.error().Text(), HasSubstr("invalid reportInterval 500ms for statReporter serviceCache"));
    }
    (void)cache.Registry().Destroy();
  }
  // The same bound reached through a configuration text: loading 500ms succeeds, since the value
  // is well formed, and it is the later Verify that refuses it and names the plugin.
  auto loaded = config::LoadConfiguration(
      "global:\n  statReporter:\n    plugin:\n      serviceCache:\n        reportInterval: 500ms\n");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  (*loaded)->SetDefault();
  auto st = (*loaded)->Verify();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("fail to verify plugin serviceCache config"));
}

// ---- cache events -----------------------------------------------------------------

TEST_F(ServiceCacheTest, InstanceListEventsGiveRevisionsWithTheirDifferences) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}, {"b"}})));
  // The values after the id are healthy, isolate and weight, then a metadata text. Here r2 changes
  // the health of "a" and nothing else, while r3 changes just its metadata.
  cache->Update(kInst, Answer("svc", "r2", {{"a", false}, {"b"}}));
  cache->Update(kInst, Answer("svc", "r3", {{"a", false, false, 100, "blue"}, {"b"}}));
  reporter->ReportCycle();
  // Sent returns everything received on that method so far, not just the last cycle's messages.
  // Tests that run several cycles therefore index into it.
  auto infos = rig.Sent<v1::ServiceInfo>("CollectSDKCache");
  ASSERT_EQ(infos.size(), 1u);
  const v1::ServiceInfo& info = infos[0];
  EXPECT_EQ(info.namespace_(), "ns");
  EXPECT_EQ(info.service(), "svc");
  // The id has the form of a random UUID, whose third group begins with the version digit 4.
  EXPECT_THAT(info.id(), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(info.sdk_token().uid(), peers.token.UID);
  EXPECT_FALSE(info.sdk_token().ip().empty()) << "the client's address stands in for an empty token address";
  const auto& revs = info.instances_history().revision();
  ASSERT_EQ(revs.size(), 3);
  EXPECT_THAT(Seqs(revs), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(revs[0].revision(), "r1");
  // An exact second can be expected because the time comes from the rig's clock, which this test
  // does not advance.
  EXPECT_EQ(revs[0].time().seconds(), 1700000000);
  const auto& added = revs[0].instance_change();
  EXPECT_EQ(added.old_count(), 0u);
  EXPECT_EQ(added.new_count(), 2u);
  ASSERT_EQ(added.added_instances_size(), 2);
  EXPECT_EQ(added.added_instances(0).info(), "healthy:true;isolate:false;weight:100");
  EXPECT_EQ(added.added_instances(0).host(), "10.0.0.1");
  EXPECT_EQ(added.added_instances(0).port(), 8080u);
  // A modified instance shows "old to new" for the field that differs and the plain value for the
  // others. An added instance has no old side and shows plain values throughout.
  const auto& modified = revs[1].instance_change();
  ASSERT_EQ(modified.modified_instances_size(), 1);
  EXPECT_EQ(modified.modified_instances(0).info(), "healthy:true to false;isolate:false;weight:100");
  // A metadata change still makes a revision, because the list's revision moved from r2 to r3, but
  // it lists no instance: health, isolation and weight are the same on both sides, and the count
  // stays at 2.
  const auto& metaOnly = revs[2].instance_change();
  EXPECT_EQ(revs[2].revision(), "r3");
  EXPECT_EQ(metaOnly.old_count(), 2u);
  EXPECT_EQ(metaOnly.new_count(), 2u);
  EXPECT_EQ(metaOnly.modified_instances_size() + metaOnly.added_instances_size() + metaOnly.deleted_instances_size(), 0);
  EXPECT_FALSE(info.instance_eliminated());
  EXPECT_TRUE(info.routing_eliminated()) << "a list that never changed counts as eliminated";
  EXPECT_TRUE(info.rate_limit_eliminated());
  EXPECT_TRUE(logs->Has("service instances of {namespace: \"ns\", service: \"svc\"} change, oldRevision r1, newRevision r2"));
  EXPECT_TRUE(logs->Has("modify instance of {namespace: \"ns\", service: \"svc\"}: 10.0.0.1:8080, status: healthy:true to false"));
  reporter->ReportCycle();
  EXPECT_EQ(peers.Records("CollectSDKCache").size(), 1u) << "nothing new, nothing sent";
}

// The info texts of the instances of a change, by host.
std::map<std::string, std::string> InfosByHost(const google::protobuf::RepeatedPtrField<v1::ChangeInstance>& list) {
  // Keyed by host so that a comparison does not depend on the order in which the instances are
  // listed in the change.
  std::map<std::string, std::string> out;
  for (const auto& i : list) out[i.host()] = i.info();
  return out;
}

TEST_F(ServiceCacheTest, AServiceAddedAndDeletedInOneCycleIsOneReportWithBothChanges) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a", false, true, 50}, {"b"}})));
  // Removed before any cycle has run, so the addition and the deletion are both still pending and
  // have to travel in the same message, in order.
  cache->Remove(kInst);
  reporter->ReportCycle();
  auto infos = rig.Sent<v1::ServiceInfo>("CollectSDKCache");
  ASSERT_EQ(infos.size(), 1u);
  const auto& revs = infos[0].instances_history().revision();
  ASSERT_EQ(revs.size(), 2);
  EXPECT_THAT(Seqs(revs), ElementsAre(1u, 2u));
  // A deletion has no new version, so its revision text is empty while its sequence number still
  // goes up.
  EXPECT_EQ(revs[1].revision(), "");
  EXPECT_EQ(revs[1].instance_change().old_count(), 2u);
  // A deleted instance carries its whole last status, as an added one does.
  const std::map<std::string, std::string> whole{{"10.0.0.1", "healthy:false;isolate:true;weight:50"},
                                                 {"10.0.0.2", "healthy:true;isolate:false;weight:100"}};
  EXPECT_EQ(InfosByHost(revs[0].instance_change().added_instances()), whole);
  EXPECT_EQ(InfosByHost(revs[1].instance_change().deleted_instances()), whole);
  // The flag describes the state at report time, not the history: it is true although the same
  // message also holds the addition. Once the service is loaded again, the next report has it
  // false.
  EXPECT_TRUE(infos[0].instance_eliminated());
  EXPECT_TRUE(infos[0].routing_eliminated());
  EXPECT_TRUE(infos[0].rate_limit_eliminated());
  // Loaded again, the service's next change is numbered 1 again.
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r5", {{"a"}})));
  reporter->ReportCycle();
  infos = rig.Sent<v1::ServiceInfo>("CollectSDKCache");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_THAT(Seqs(infos[1].instances_history().revision()), ElementsAre(1u));
  EXPECT_FALSE(infos[1].instance_eliminated());
}

TEST_F(ServiceCacheTest, AnInstanceGoneFromAnAnswerIsDeletedWithItsWholeStatus) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"b"}, {"a", false, true, 50}})));
  cache->Update(kInst, Answer("svc", "r2", {{"b"}}));
  reporter->ReportCycle();
  auto infos = rig.Sent<v1::ServiceInfo>("CollectSDKCache");
  ASSERT_EQ(infos.size(), 1u);
  const auto& revs = infos[0].instances_history().revision();
  ASSERT_EQ(revs.size(), 2);
  const auto& change = revs[1].instance_change();
  EXPECT_EQ(change.old_count(), 2u);
  EXPECT_EQ(change.new_count(), 1u);
  EXPECT_EQ(change.added_instances_size() + change.modified_instances_size(), 0);
  ASSERT_EQ(change.deleted_instances_size(), 1);
  EXPECT_EQ(change.deleted_instances(0).host(), "10.0.0.2");
  EXPECT_EQ(change.deleted_instances(0).info(), "healthy:false;isolate:true;weight:50");
}

TEST_F(ServiceCacheTest, RuleEventsGiveServiceAndPerRuleHistoriesAndMeshEventsGoPerType) {
  Start();
  // Makes a rule value with just the type, service and revision. It is returned as a pointer to a
  // const base value, the form in which an event carries it.
  auto rule = [](model::EventType type, std::string revision) {
    auto v = std::make_shared<model::ServiceRuleResponse>();
    v->Type = type;
    v->Service = kSvc;
    v->Revision = std::move(revision);
    return std::shared_ptr<const model::RegistryValue>(v);
  };
  // The event's parts are the key, the old value, the new value and the difference. The history is
  // expected to hold the new revision, rt-2, and not rt-1.
  Raise(model::OnServiceUpdated, {{kSvc, model::EventRouting}, rule(model::EventRouting, "rt-1"), rule(model::EventRouting, "rt-2"), {}});
  model::RateLimitDiffInfo diff;
  // An updated rule carries its old and new revision, a deleted one just its last. So rule-1 must
  // be recorded with "b", the new side, and rule-2 with an empty text in place of "x".
  diff.UpdatedRules["rule-1"] = {"a", "b"};
  diff.DeletedRules["rule-2"] = "x";
  Raise(model::OnServiceUpdated,
        {{kSvc, model::EventRateLimiting}, rule(model::EventRateLimiting, "rl-1"), rule(model::EventRateLimiting, "rl-2"), diff});
  auto mesh = [](std::string revision) {
    auto v = std::make_shared<model::KeyedValueResponse<model::MeshConfig>>();
    v->Type = model::EventMeshConfig;
    v->Revision = std::move(revision);
    return std::shared_ptr<const model::RegistryValue>(v);
  };
  model::MeshResourceDiffInfo added;
  added.MeshID = "mesh-1";
  added.ResourceType = "VirtualService";
  // The empty old revision marks a resource that was not there before. The history then starts
  // with its new revision, "ra1".
  added.UpdatedResources["res-a"] = {"", "ra1"};
  const model::ServiceEventKey meshKey{{"ns", "mesh"}, model::EventMeshConfig};
  Raise(model::OnServiceAdded, {meshKey, {}, mesh("m1"), added});
  model::MeshResourceDiffInfo gone = added;
  // `gone` starts as a copy of `added`, so without this the resource would be listed as updated
  // and as deleted in the same difference.
  gone.UpdatedResources.clear();
  gone.DeletedResources["res-a"] = "ra1";
  Raise(model::OnServiceDeleted, {meshKey, mesh("m1"), {}, gone});
  // The cache's expiry deletes a mesh configuration without a difference: not recorded.
  Raise(model::OnServiceDeleted, {meshKey, mesh("m1"), {}, {}});

  reporter->ReportCycle();
  auto infos = rig.Sent<v1::ServiceInfo>("CollectSDKCache");
  // Routing and rate-limit changes of one service are merged into one message. The mesh events add
  // none here; they go out under CollectMeshResource.
  ASSERT_EQ(infos.size(), 1u);
  const v1::ServiceInfo& info = infos[0];
  ASSERT_EQ(info.routing_history().revision_size(), 1);
  EXPECT_EQ(info.routing_history().revision(0).revision(), "rt-2");
  EXPECT_FALSE(info.routing_eliminated());
  ASSERT_EQ(info.rate_limit_history().revision_size(), 1);
  EXPECT_EQ(info.rate_limit_history().revision(0).revision(), "rl-2");
  ASSERT_EQ(info.single_rate_limit_histories_size(), 2);
  // Gathered by rule id, since the order of the per-rule histories is not part of what is checked.
  std::map<std::string, std::vector<std::string>> rules;
  for (const auto& h : info.single_rate_limit_histories()) {
    for (const auto& r : h.revision()) rules[h.rule_id()].push_back(r.revision());
  }
  EXPECT_EQ(rules["rule-1"], std::vector<std::string>{"b"});
  EXPECT_EQ(rules["rule-2"], std::vector<std::string>{""}) << "a deleted rule records the empty revision";
  // No instance event was raised for this service, so the instance list counts as eliminated and
  // its history is absent, not present and empty.
  EXPECT_TRUE(info.instance_eliminated());
  EXPECT_FALSE(info.has_instances_history());

  auto meshes = rig.Sent<v1::MeshResourceInfo>("CollectMeshResource");
  ASSERT_EQ(meshes.size(), 1u);
  EXPECT_EQ(meshes[0].mesh_id(), "mesh-1");
  EXPECT_EQ(meshes[0].type_url(), "VirtualService");
  // Three mesh events were raised but two revisions are expected: the last deletion came without a
  // difference and takes no sequence number.
  ASSERT_EQ(meshes[0].revision_size(), 2);
  EXPECT_EQ(meshes[0].revision(0).revision(), "m1");
  EXPECT_THAT(Seqs(meshes[0].revision()), ElementsAre(1u, 2u));
  EXPECT_TRUE(meshes[0].mesh_config_deleted());
  ASSERT_EQ(meshes[0].single_mesh_resource_history_size(), 1);
  const auto& res = meshes[0].single_mesh_resource_history(0);
  EXPECT_EQ(res.name(), "res-a");
  ASSERT_EQ(res.revision_size(), 2);
  EXPECT_EQ(res.revision(0).revision(), "ra1");
  EXPECT_EQ(res.revision(1).revision(), "");
  EXPECT_TRUE(res.mesh_resource_deleted());
  EXPECT_TRUE(logs->Has("sdk mesh cache stat:"));
}

// ---- breakers ------------------------------------------------------------------------

TEST_F(ServiceCacheTest, BreakerTransitionsFromTheCacheAreNumberedPerInstance) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}, {"b"}})));
  // "a" has no breaker status before this, which counts as closed, so a first Open is reported as
  // CloseToOpen. Each of the following updates is paired with the status before it.
  ASSERT_TRUE(Breaker(kSvc, "a", model::Status::Open));
  ASSERT_TRUE(Breaker(kSvc, "a", model::Status::HalfOpen));
  ASSERT_TRUE(Breaker(kSvc, "a", model::Status::Close));
  ASSERT_TRUE(Breaker(kSvc, "b", model::Status::Open));
  reporter->ReportCycle();
  auto reports = rig.Sent<v1::ServiceCircuitbreak>("CollectCircuitBreak");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].recover_all_size(), 0);
  ASSERT_EQ(reports[0].instance_circuitbreak_size(), 2);
  const auto& a = reports[0].instance_circuitbreak(0);
  EXPECT_EQ(a.ip(), "10.0.0.1");
  EXPECT_EQ(a.port(), 8080u);
  ASSERT_EQ(a.changes_size(), 3);
  EXPECT_EQ(a.changes(0).change(), v1::CloseToOpen);
  EXPECT_EQ(a.changes(1).change(), v1::OpenToHalfOpen);
  EXPECT_EQ(a.changes(2).change(), v1::HalfOpenToClose);
  EXPECT_EQ(a.changes(0).change_seq(), 1u);
  EXPECT_EQ(a.changes(1).change_seq(), 2u);
  EXPECT_EQ(a.changes(2).change_seq(), 3u);
  EXPECT_EQ(a.changes(2).reason(), "errorCount");
  EXPECT_EQ(reports[0].instance_circuitbreak(1).ip(), "10.0.0.2");

  // Close straight after Open cannot happen: 1001 naming status 3, nothing recorded.
  ASSERT_TRUE(Breaker(kSvc, "a", model::Status::Open));
  ASSERT_TRUE(Breaker(kSvc, "a", model::Status::Close)) << "the cache logs the reporter's error and goes on";
  auto errors = cache->engine->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Vestrel-1001"));
  EXPECT_THAT(errors[0], HasSubstr("invalid circuitbreak status change"));
  EXPECT_THAT(errors[0], HasSubstr("invalid pre cb status for the current status 3"));
  reporter->ReportCycle();
  reports = rig.Sent<v1::ServiceCircuitbreak>("CollectCircuitBreak");
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[1].instance_circuitbreak_size(), 1);
  // Just the Open of this round was recorded. Its number is 4 because sequence numbers run on from
  // one cycle to the next: 1 to 3 went out with the first report.
  ASSERT_EQ(reports[1].instance_circuitbreak(0).changes_size(), 1);
  EXPECT_EQ(reports[1].instance_circuitbreak(0).changes(0).change(), v1::CloseToOpen);
  EXPECT_EQ(reports[1].instance_circuitbreak(0).changes(0).change_seq(), 4u);
}

TEST_F(ServiceCacheTest, ASendErrorOnTheBreakerStreamIsLoggedWithItsFullWidthComma) {
  Start();
  // Two services give two breaker reports in one cycle, so there is one still to be sent when the
  // scripted error ends the stream.
  for (const char* name : {"svc-a", "svc-b"}) {
    ASSERT_TRUE(cache->Put({{"ns", name}, model::EventInstances}, Answer(name, "r1", {{"a"}})));
    ASSERT_TRUE(Breaker({"ns", name}, "a", model::Status::Open));
  }
  // The reply has to be queued before the cycle, so that the monitor has it ready when the first
  // breaker report arrives.
  peers.Monitor().AddReply({"CollectCircuitBreak", testing_vestrel::MonitorReplyKind::kStreamError});
  reporter->ReportCycle();
  EXPECT_TRUE(logs->Has("fail to report circuitbreak status, resp is"));
  // The escape is the full-width comma that is part of the logged text. An ordinary comma in its
  // place would not match.
  EXPECT_TRUE(logs->Has("\uFF0C monitor server is {ID:")) << "the send error's line";
}

// ---- recover-all ---------------------------------------------------------------------

TEST_F(ServiceCacheTest, ConcurrentRoutedCallsRecordOneStartAndOneEnd) {
  // The ratio set here shows up in both reason texts, so a value chosen by the test proves that
  // they are built from the configuration.
  Start({}, [](config::ConfigurationImpl& cfg) { cfg.GetConsumer()->GetServiceRouter()->SetPercentOfMinInstances(0.35); });
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}, {"b"}})));
  auto clusters = cache->List(kSvc)->GetServiceClusters();
  ASSERT_NE(clusters, nullptr);
  FlagRouter router;
  const model::ServiceInfo dest("svc", "ns");
  auto wave = [&](bool limited) {
    router.limited = limited;
    constexpr int kCalls = 32;
    // Holds the threads until all 32 have arrived, so that their calls overlap. Without it the
    // early ones could finish before the last had started, and the race for the single record
    // would hardly be exercised.
    std::latch go(kCalls);
    std::atomic<int> routed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&] {
        // One per thread, because the router chain takes it by non-const reference; `dest`,
        // `router` and `clusters` are shared by all calls.
        servicerouter::RouteInfo info;
        info.DestService = &dest;
        info.FilterOnlyRouter = &router;
        info.SetIgnoreFilterOnlyOnEndChain(true);
        go.arrive_and_wait();
        // Counted here and checked after the joins, so that a failed call shows up as a total
        // below 32 in the test's own thread.
        if (servicerouter::GetFilterCluster(cache->supplier, {&router}, info, clusters)) routed.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(routed.load(), kCalls);
  };
  // All 32 calls of this wave see a limited cluster, yet just the change from not limited to
  // limited is recorded. The second wave gives one End in the same way, which makes the two
  // records checked below.
  wave(true);
  wave(false);
  EXPECT_EQ(reporter->StartReason(), "available instances ratio less than or equal to 0.35");
  EXPECT_EQ(reporter->EndReason(), "available instances ratio greater than 0.35");
  reporter->ReportCycle();
  auto reports = rig.Sent<v1::ServiceCircuitbreak>("CollectCircuitBreak");
  ASSERT_EQ(reports.size(), 1u) << "recover-all records alone make a report";
  EXPECT_EQ(reports[0].instance_circuitbreak_size(), 0);
  ASSERT_EQ(reports[0].recover_all_size(), 2);
  EXPECT_EQ(reports[0].recover_all(0).change(), v1::Start);
  EXPECT_EQ(reports[0].recover_all(0).reason(), "available instances ratio less than or equal to 0.35");
  EXPECT_EQ(reports[0].recover_all(0).instance_info(), "-");
  EXPECT_EQ(reports[0].recover_all(1).change(), v1::End);
  EXPECT_EQ(reports[0].recover_all(1).reason(), "available instances ratio greater than 0.35");
  EXPECT_TRUE(logs->Has("recover all starts, allInstances: {count: 2"));
  EXPECT_TRUE(logs->Has("recover all stops"));
}

TEST_F(ServiceCacheTest, TheThreeHourCleanUpDropsAnIdleClusterAndKeepsAnActiveOne) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}})));
  Route(Cluster(kSvc, true, "env:a"));
  Route(Cluster(kSvc, true, "env:b"));
  peers.clock->Advance(2h);
  Route(Cluster(kSvc, true, "env:b"));
  // The extra second takes "env:a" past the limit: it has been idle for 3h and 1s. "env:b" was
  // routed again at 2h and has been idle for 1h and 1s, so it stays.
  peers.clock->Advance(1h + 1s);
  // Called directly, since the reporter's own tasks were not started in this test.
  reporter->cleanExpiredClusterRecoverAllRecord();
  // The idle cluster starts again from no recover-all; the active one is still in it.
  Route(Cluster(kSvc, true, "env:a"));
  Route(Cluster(kSvc, true, "env:b"));
  reporter->ReportCycle();
  auto reports = rig.Sent<v1::ServiceCircuitbreak>("CollectCircuitBreak");
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> starts;
  for (const auto& c : reports[0].recover_all()) {
    EXPECT_EQ(c.change(), v1::Start);
    starts.push_back(c.instance_info());
  }
  // Traced: both clusters start at first, the repeat of "env:b" at 2h records nothing, and after
  // the clean-up "env:a" starts anew while "env:b" is still known as limited. That gives a, b, a.
  EXPECT_THAT(starts, ElementsAre("env:a-", "env:b-", "env:a-"));
}

TEST_F(ServiceCacheTest, WithoutAConnectionTheFirstPendingServiceIsDroppedAndTheRestWait) {
  PeerOptions o;
  o.monitorReachable = false;
  Start(o);
  for (const char* name : {"svc-a", "svc-b"}) {
    ASSERT_TRUE(cache->Put({{"ns", name}, model::EventInstances}, Answer(name, "r1", {{"a"}})));
    // A limited cluster on its own is enough to make the service pending for a breaker report.
    Route(Cluster({"ns", name}, true));
  }
  (void)logs->Take();
  // The connection fails while the first pending service is handled: its record goes to the log
  // and is lost, and the cycle stops there with svc-b still waiting. The log was emptied just
  // before, so the counts below cover this cycle alone.
  reporter->ReportCycle();
  auto lines = logs->Take();
  EXPECT_EQ(CountLines(lines, "circuitbreak status record:"), 1u);
  EXPECT_EQ(CountLines(lines, "Skip to report circuitbreak status to monitor for connection problem, id: "), 1u);
  EXPECT_EQ(CountLines(lines, "fail to connect to monitor to report service info, error"), 1u);
  EXPECT_EQ(peers.Monitor().Records().size(), 0u);
  // With the monitor reachable, the next cycle sends what was kept. The single report names svc-b,
  // so svc-a was neither put back nor sent late.
  rig.ReachMonitor();
  reporter->ReportCycle();
  auto reports = rig.Sent<v1::ServiceCircuitbreak>("CollectCircuitBreak");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].service(), "svc-b");
  EXPECT_EQ(reports[0].recover_all_size(), 1);
}

// ---- the cycle against the monitor -----------------------------------------------------

TEST_F(ServiceCacheTest, OneCycleArrivesSignedAndAccepted) {
  PeerOptions o;
  // The app id and token are what the reports are signed with. The token itself must not show up
  // in the log, which the last check looks for.
  o.appId = "app-7";
  o.appToken = "tok-7";
  Start(o);
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}})));
  ASSERT_TRUE(Breaker(kSvc, "a", model::Status::Open));
  model::MeshResourceDiffInfo diff;
  diff.MeshID = "mesh-1";
  diff.ResourceType = "VirtualService";
  auto meshValue = std::make_shared<model::KeyedValueResponse<model::MeshConfig>>();
  meshValue->Type = model::EventMeshConfig;
  meshValue->Revision = "m1";
  Raise(model::OnServiceAdded,
        {{{"ns", "mesh"}, model::EventMeshConfig}, {}, std::shared_ptr<const model::RegistryValue>(meshValue), diff});
  reporter->ReportCycle();
  for (const char* method : {"CollectSDKCache", "CollectCircuitBreak", "CollectMeshResource"}) {
    SCOPED_TRACE(method);
    auto records = peers.Records(method);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].answeredCode, 200000u);
    // One stream per method and cycle, even though three kinds of report go to the same monitor.
    EXPECT_EQ(peers.Monitor().StreamsOpened(method), 1);
  }
  // The signature is checked for these two methods; the mesh report is checked for its arrival and
  // its answer code above.
  for (const char* method : {"CollectSDKCache", "CollectCircuitBreak"}) {
    EXPECT_TRUE(peers.Records(method)[0].hasSignature) << method;
    EXPECT_TRUE(peers.Records(method)[0].signatureValid) << method;
  }
  EXPECT_TRUE(logs->Has("Success to report sdk cache, resp is"));
  EXPECT_TRUE(logs->Has("Success to report circuitbreak status, resp is"));
  EXPECT_TRUE(logs->Has("Success to report sdk mesh cache, resp is"));
  EXPECT_FALSE(logs->Has("tok-7"));
}

TEST_F(ServiceCacheTest, AMonitorThatIsDownLeavesEveryReportInTheStatLog) {
  PeerOptions o;
  o.monitorReachable = false;
  Start(o);
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}})));
  ASSERT_TRUE(Breaker(kSvc, "a", model::Status::Open));
  model::MeshResourceDiffInfo diff;
  diff.MeshID = "mesh-1";
  auto meshValue = std::make_shared<model::KeyedValueResponse<model::MeshConfig>>();
  meshValue->Type = model::EventMeshConfig;
  meshValue->Revision = "m1";
  Raise(model::OnServiceAdded,
        {{{"ns", "mesh"}, model::EventMeshConfig}, {}, std::shared_ptr<const model::RegistryValue>(meshValue), diff});
  (void)logs->Take();
  reporter->ReportCycle();
  auto lines = logs->Take();
  // Each kind has a single pending report here, so one cycle without a connection uses up
  // everything, and each report is found once in the log.
  EXPECT_EQ(CountLines(lines, "sdk cache stat:id:"), 1u);
  EXPECT_EQ(CountLines(lines, "circuitbreak status record:id:"), 1u);
  EXPECT_EQ(CountLines(lines, "sdk mesh cache stat:id:"), 1u);
  EXPECT_EQ(CountLines(lines, "Skip to report sdk cache to monitor for connection problem"), 1u);
  EXPECT_EQ(CountLines(lines, "Skip to report sdk mesh cache to monitor for connection problem"), 1u);
  EXPECT_EQ(peers.Monitor().Records().size(), 0u);
  rig.ReachMonitor();
  reporter->ReportCycle();
  EXPECT_EQ(peers.Monitor().Records().size(), 0u) << "the changes of a cycle without a monitor are gone";
}

TEST_F(ServiceCacheTest, TheEntryOfADeletedServiceIsGoneAfterThreeHoursWithNothingElseToSend) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}})));
  cache->Remove(kInst);
  model::MeshResourceDiffInfo diff;
  diff.MeshID = "mesh-1";
  auto meshValue = std::make_shared<model::KeyedValueResponse<model::MeshConfig>>();
  meshValue->Type = model::EventMeshConfig;
  meshValue->Revision = "m1";
  const model::ServiceEventKey meshKey{{"ns", "mesh"}, model::EventMeshConfig};
  Raise(model::OnServiceAdded, {meshKey, {}, std::shared_ptr<const model::RegistryValue>(meshValue), diff});
  Raise(model::OnServiceDeleted, {meshKey, std::shared_ptr<const model::RegistryValue>(meshValue), {}, diff});
  reporter->ReportCycle();
  ASSERT_EQ(peers.Records("CollectSDKCache").size(), 1u);
  ASSERT_EQ(peers.Records("CollectMeshResource").size(), 1u);
  // An entry outlives its deletion and its last report, and goes when three hours have passed.
  // Until then a cycle with nothing to send leaves it in place.
  EXPECT_EQ(reporter->ServiceEntries(), 1u) << "too young to go with its last report";
  EXPECT_EQ(reporter->MeshEntries(), 1u);
  peers.clock->Advance(1h);
  reporter->ReportCycle();
  EXPECT_EQ(reporter->ServiceEntries(), 1u);
  // 1h and 2h add up to exactly 3h, and that is already enough for these entries. The clean-up of
  // routed clusters differs: there exactly three hours is still kept.
  peers.clock->Advance(2h);
  reporter->ReportCycle();
  EXPECT_EQ(reporter->ServiceEntries(), 0u);
  EXPECT_EQ(reporter->MeshEntries(), 0u);
  EXPECT_EQ(peers.Records("CollectSDKCache").size(), 1u);
}

TEST_F(ServiceCacheTest, TheUploadTaskReportsEveryIntervalAndEndsAtDestroy) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}})));
  ASSERT_TRUE(reporter->Start());
  // A limit in real time, so that an upload task that does not report makes the test fail instead
  // of looping for ever.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (peers.Records("CollectSDKCache").empty() && std::chrono::steady_clock::now() < until) {
    // Advanced again on each pass, because the task may not yet have been sleeping on the clock at
    // the first advance. Extra intervals do no harm: a cycle with nothing new sends nothing, so
    // the count stays at 1.
    peers.clock->Advance(180s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(peers.Records("CollectSDKCache").size(), 1u);
  ASSERT_TRUE(reporter->Destroy());
  EXPECT_TRUE(logs->Has("uploadStatusHistory of serviceInfo stat_monitor has been terminated"));
}

// The clean-up runs on its own every three hours from Start, beside the report every interval: a
// cluster routed at Start is not yet idle past three hours at the first clean-up, and is dropped
// at the second.
TEST_F(ServiceCacheTest, TheCleanUpTaskRunsEveryThreeHoursBesideTheReports) {
  Start();
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r1", {{"a"}})));
  Route(Cluster(kSvc, true, "env:a"));
  ASSERT_TRUE(reporter->Start());
  // Both tasks, upload and clean-up, must be asleep before the clock moves. One that began its
  // sleep after the first advance would count its interval from a later time, and the steps below
  // would no longer match.
  ASSERT_TRUE(peers.clock->WaitForSleepers(2));
  // Advances the clock and waits until the `woken` tasks have run and sleep again.
  auto advance = [&](cx_common::Duration d, uint64_t woken) {
    // Read before the advance, since a woken task may be back asleep before the next statement
    // runs and its entry would then be missed.
    const uint64_t entries = peers.clock->SleepEntries();
    peers.clock->Advance(d);
    ASSERT_TRUE(peers.clock->WaitForSleepEntries(entries + woken));
  };
  // The cluster was routed at the start, so it has been idle for exactly 3h at this clean-up. The
  // limit is more than three hours, and it stays.
  advance(3h, 2);  // a report and the first clean-up
  EXPECT_FALSE(logs->Has("clean expired clusterKey")) << "routed three hours ago, not more";
  // Stops one second short of 6h. Many 180s intervals pass in this jump, but the test waits for
  // just one new sleep, that of the upload task.
  advance(3h - 1s, 1);  // reports only
  EXPECT_FALSE(logs->Has("clean expired clusterKey")) << "a clean-up before its three hours";
  // 6h is 120 intervals of 180s, so a report falls due at the same second as the clean-up and two
  // tasks wake. The cluster has now been idle for 6h and is dropped.
  advance(1s, 2);  // 6 h: a report and the second clean-up
  const auto lines = logs->Take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("clean expired clusterKey") != std::string::npos && l.find("ComposeMetaNeedToMatch: env:a,") != std::string::npos;
  }));
  EXPECT_FALSE(peers.Records("CollectCircuitBreak").empty()) << "the reports ran meanwhile";
}

// Cache events, breaker changes and routed calls from many tasks while cycles drain: every change
// arrives once.
TEST_F(ServiceCacheTest, ChangesFromManyTasksWhileCyclesDrainArriveOnce) {
  Start();
  // Needed by Cluster, which takes the instances of kSvc from the cache.
  ASSERT_TRUE(cache->Put(kInst, Answer("svc", "r0", {{"a"}})));
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<bool> done{false};
  // Runs cycles without pause, so that changes are recorded while the pending ones are being taken
  // out. It ends after the changing threads have been joined.
  std::thread uploader([&] {
    while (!done.load()) reporter->ReportCycle();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto rule = std::make_shared<model::ServiceRuleResponse>();
      rule->Type = model::EventRouting;
      // Each thread has its own service and, through its match text, its own cluster, so the
      // number of changes it causes does not depend on how the threads interleave.
      rule->Service = {"ns", "rules-" + std::to_string(t)};
      rule->Revision = "x";
      const std::shared_ptr<const model::RegistryValue> value(rule);
      for (int i = 0; i < kEach; ++i) {
        // Old and new are the same value, so the revision text does not change. The event is still
        // expected to be recorded, and just the number of revisions is checked.
        Raise(model::OnServiceUpdated, {{rule->Service, model::EventRouting}, value, value, {}});
        // Even turns are limited and odd ones are not, so a thread's cluster starts at 0, ends at
        // 1, starts at 2 and so on: 40 calls give 40 records.
        Route(Cluster(kSvc, i % 2 == 0, "t" + std::to_string(t)));
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  uploader.join();
  // The uploader may have stopped with changes recorded after its last cycle had drained. This
  // last cycle, with no other thread running, sends them.
  reporter->ReportCycle();
  size_t routing = 0, recoverAll = 0;
  // Summed over all messages, because how the changes are split among the cycles depends on
  // timing. The total must be 6 times 40, or 240: fewer means a change was lost, more that one was
  // sent twice.
  for (const auto& info : rig.Sent<v1::ServiceInfo>("CollectSDKCache")) routing += info.routing_history().revision_size();
  for (const auto& cb : rig.Sent<v1::ServiceCircuitbreak>("CollectCircuitBreak")) recoverAll += cb.recover_all_size();
  EXPECT_EQ(routing, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(recoverAll, static_cast<size_t>(kThreads * kEach)) << "every call flips its cluster";
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::serviceinfo
