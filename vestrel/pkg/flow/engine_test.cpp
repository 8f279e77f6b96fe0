#include "vestrel/pkg/flow/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "vestrel/pkg/flow/engine_test_support.h"
#include "vestrel/pkg/model/pb/pb_test_support.h"

namespace vestrel::flow {
namespace {

using namespace std::chrono_literals;
using enginetest::Client;
using enginetest::Inst;
using enginetest::MakeInstances;
using enginetest::Script;
using model::ServiceKey;
using ::testing::HasSubstr;

const ServiceKey kSvc{"ns", "svc"};

std::string DetailOf(const cx_common::Error& e) {
  const auto* sdk = model::AsSDKError(e);
  return sdk ? sdk->ErrorDetail() : "not a client error: " + e.Message();
}
model::ErrCode CodeOf(const cx_common::Error& e) { return model::GetErrorCodeFromError(&e); }

model::GetOneInstanceRequest One(const ServiceKey& key, std::optional<cx_common::Duration> timeout = 50ms) {
  model::GetOneInstanceRequest r;
  r.Namespace = key.Namespace;
  r.Service = key.Service;
  r.Timeout = timeout;
  return r;
}

std::vector<std::string> Ids(const std::vector<model::InstancePtr>& list) {
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i->GetId());
  return ids;
}

struct EngineTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message(); }
  Script& script() { return *client.script; }
  std::vector<cx_common::Duration> Sleeps() const { return clock->Sleeps(); }

  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  std::shared_ptr<model::pb::testing::Lines> lines = model::pb::testing::CaptureBaseLog();
  Client client{clock};
};

// ---- assembly ------------------------------------------------------------------------------------

TEST_F(EngineTest, AssemblyPublishesTheEngineAndItsPlugins) {
  EXPECT_EQ(client.valueCtx->GetEngine().get(), client.engine.get());
  ASSERT_NE(client.engine->Registry(), nullptr);
  EXPECT_EQ(client.engine->Registry()->Name(), "inmemory");
  EXPECT_EQ(client.engine->RouterChain().Chain.size(), 2u);
  ASSERT_NE(client.engine->SubscribePlugin(), nullptr);
  EXPECT_FALSE(client.engine->ServerServices().empty());
  EXPECT_TRUE(client.engine->Destroy().has_value());
  EXPECT_EQ(client.valueCtx->GetEngine(), nullptr);
}

TEST(EngineAssemblyTest, AMissingPluginEndsTheAssembly) {
  Client client(nullptr, [](config::ConfigurationImpl& cfg) { cfg.GetConsumer()->GetLoadbalancer()->SetType("nope"); });
  ASSERT_FALSE(client.initStatus.has_value());
  EXPECT_EQ(client.valueCtx->GetEngine(), nullptr);
}

TEST_F(EngineTest, SyncReportStatRefusesAnUnknownMetricType) {
  model::APICallResult r(model::ApiGetOneInstance);
  auto st = client.engine->SyncReportStat(9, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()), model::ErrCodeAPIInvalidArgument);
  EXPECT_EQ(DetailOf(st.error()), "invalid report metric type");
  EXPECT_EQ(script().apiStats.load(), 0);
}

// ---- loading ----------------------------------------------------------------------------------------

TEST_F(EngineTest, NeverAnsweredWaitsSleepsWaitsThenFallsBackAndTimesOut) {
  auto req = One(kSvc);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPITimeoutError);
  EXPECT_EQ(DetailOf(got.error()),
            "retry times exceed 1 in SyncGetResources, serviceKey: {namespace: \"ns\", service: \"svc\"}, timeout is "
            "50ms");
  // Wait, sleep, wait; the fall-back asks once more and finds no persisted value.
  EXPECT_EQ(Sleeps(), (std::vector<cx_common::Duration>{50ms, 1s, 50ms}));
  EXPECT_EQ(script().Loads(kSvc), 3);
  EXPECT_EQ(script().instances.cachedGets, 1);
  auto calls = script().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].RetStatus, model::RetFail);
  EXPECT_EQ(calls[0].RetCode, model::ErrCodeAPITimeoutError);
}

TEST_F(EngineTest, ValuesDeliveredInTheFirstAttemptNeedNoSleep) {
  script().instances.onLoad[kSvc] = Script::OnLoad::Deliver;
  script().instances.deliver[kSvc] = MakeInstances(kSvc, {{"a"}});
  auto req = One(kSvc);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(script().Loads(kSvc), 1);
  EXPECT_EQ(lines->Count("equals maxRetryTimes"), 0);
}

TEST_F(EngineTest, NoRetryAndDeliveredSucceedsThroughTheFallBackWithItsWarning) {
  script().instances.onLoad[kSvc] = Script::OnLoad::Deliver;
  script().instances.deliver[kSvc] = MakeInstances(kSvc, {{"a"}});
  auto req = One(kSvc);
  req.RetryCount = 0;
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(lines->Count("retryTimes 0 equals maxRetryTimes 0, get {namespace: \"ns\", service: \"svc\"} from cache"),
            1);
}

TEST_F(EngineTest, FileRestoredInstancesAreUsedAtOnceWhileALoadStillGoesOut) {
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"fromfile"}}, "r0", {}, true));
  auto req = One(kSvc);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"fromfile"}));
  // The first attempt still waited for an answer; the second did not ask for the instances again.
  EXPECT_EQ(Sleeps(), (std::vector<cx_common::Duration>{50ms, 1s}));
  EXPECT_EQ(script().Loads(kSvc), 1);
}

TEST_F(EngineTest, TwoFailedValuesGiveTwoFailedStatisticsAndOneMultiError) {
  script().routesByDefault = false;
  script().instances.onLoad[kSvc] = Script::OnLoad::Fail;
  script().instances.failWith.emplace(kSvc,
                                      model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "no service"));
  script().routes.onLoad[kSvc] = Script::OnLoad::Fail;
  script().routes.failWith.emplace(kSvc,
                                   model::NewSDKError(model::ErrCodeInvalidResponse, std::nullopt, "bad rule answer"));
  auto req = One(kSvc);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeServerUserError);
  EXPECT_EQ(DetailOf(got.error()),
            "multierrs received for GetInstances request, serviceKey: {namespace: \"ns\", service: \"svc\"}");
  EXPECT_THAT(got.error().Message(), HasSubstr("Operation: destinationInstances}, detail is"));
  EXPECT_THAT(got.error().Message(), HasSubstr("no service"));
  EXPECT_THAT(got.error().Message(), HasSubstr("Operation: destinationRoute}, detail is"));
  EXPECT_THAT(got.error().Message(), HasSubstr("bad rule answer"));
  // No retry, no fall-back.
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(script().instances.cachedGets, 0);
  std::vector<model::ErrCode> codes;
  for (const auto& c : script().Calls()) codes.push_back(c.RetCode);
  std::sort(codes.begin(), codes.end() - 1);
  EXPECT_EQ(codes, (std::vector<model::ErrCode>{model::ErrCodeInvalidResponse, model::ErrCodeServiceNotFound,
                                                model::ErrCodeServerUserError}));
}

TEST_F(EngineTest, ALoadErrorIsATimeOutWithThatCauseAndNoFallBack) {
  script().instances.loadError.emplace(kSvc, model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt,
                                                                "registry destroyed"));
  auto req = One(kSvc);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPITimeoutError);
  const auto* sdk = model::AsSDKError(got.error());
  ASSERT_NE(sdk, nullptr);
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(CodeOf(*sdk->Cause()), model::ErrCodeInvalidStateError);
  EXPECT_EQ(DetailOf(got.error()),
            "retry times exceed -1 in SyncGetResources, serviceKey: {namespace: \"ns\", service: \"svc\"}, timeout is "
            "50ms");
  EXPECT_EQ(script().Loads(kSvc), 1);
  EXPECT_EQ(script().instances.cachedGets, 0);
  EXPECT_TRUE(Sleeps().empty());
}

// ---- lookups ---------------------------------------------------------------------------------------

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(EngineTest, AWarmLookupMakesNoThreadNoWaitAndNoLoad) {
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"a"}, {"b"}}));
  auto req = One(kSvc);
  ASSERT_TRUE(client.engine->SyncGetOneInstance(req).has_value());
  const int threads = Threads();
  for (int i = 0; i < 100; ++i) {
    auto r = One(kSvc);
    ASSERT_TRUE(client.engine->SyncGetOneInstance(r).has_value());
  }
  EXPECT_EQ(Threads(), threads);
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(script().Loads(kSvc), 0);
  EXPECT_EQ(script().apiStats.load(), 101);
}

TEST_F(EngineTest, OneRedirectAnswersUnderTheTargetsNameASecondFails) {
  const ServiceKey target{"ns2", "target"};
  const ServiceKey third{"ns3", "third"};
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"a"}}));
  script().SetInstances(target, MakeInstances(target, {{"t"}}, "rt"));
  script().SetInstances(third, MakeInstances(third, {{"x"}}));
  script().redirects[kSvc] = target;
  auto req = One(kSvc);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Service, "target");
  EXPECT_EQ((*got)->Namespace, "ns2");
  EXPECT_EQ((*got)->Revision, "rt");
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"t"}));

  script().redirects[target] = third;
  auto again = One(kSvc);
  auto failed = client.engine->SyncGetOneInstance(again);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), model::ErrCodeInvalidRule);
  EXPECT_EQ(DetailOf(failed.error()), "redirect times exceed 1 in route rule, service third, namespace ns3");
  EXPECT_EQ(script().Calls().back().RetCode, model::ErrCodeInvalidRule);
}

TEST_F(EngineTest, ASliceOfTheRequestNamesTheAnswer) {
  const ServiceKey sliced{"ns", "svc.s1"};
  script().SetInstances(sliced, MakeInstances(sliced, {{"a"}}));
  auto req = One(kSvc);
  req.Slice = "s1";
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Service, "svc.s1");
}

TEST_F(EngineTest, SlicedServicesConcatenateUnderTheParent) {
  const model::StringMap slicing{{"internal-service-slice-enable", "true"}};
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"p1", "svc.s1"}, {"p2", "svc.s2"}, {"p3", "svc.s3"}}, "parent-rev",
                                            slicing));
  const ServiceKey s1{"ns", "svc.s1"}, s2{"ns", "svc.s2"}, s3{"ns", "svc.s3"};
  script().SetInstances(s1, MakeInstances(s1, {{"a", "", 10}, {"b", "", 20}}, "r1"));
  script().SetInstances(s2, MakeInstances(s2, {{"c", "", 5}}, "r2"));
  script().SetInstances(s3, MakeInstances(s3, {}, "r3"));

  model::GetInstancesRequest multi;
  multi.Namespace = "ns";
  multi.Service = "svc";
  auto got = client.engine->SyncGetInstances(multi);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*got)->TotalWeight, 35);
  EXPECT_EQ((*got)->Service, "svc");
  EXPECT_EQ((*got)->Revision, "parent-rev");
  ASSERT_NE((*got)->Cluster, nullptr);
  EXPECT_FALSE((*got)->Cluster->IsReusable());

  model::GetAllInstancesRequest all;
  all.Namespace = "ns";
  all.Service = "svc";
  auto every = client.engine->SyncGetAllInstances(all);
  ASSERT_TRUE(every.has_value()) << every.error().Message();
  EXPECT_EQ(Ids((*every)->Instances), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*every)->TotalWeight, 35);
  EXPECT_EQ((*every)->Service, "svc");
  EXPECT_EQ((*every)->Revision, "parent-rev");
  EXPECT_EQ((*every)->Cluster, nullptr);

  const ServiceKey empty{"ns", "emptysliced"};
  script().SetInstances(empty, MakeInstances(empty, {}, "e", slicing));
  model::GetInstancesRequest none;
  none.Namespace = "ns";
  none.Service = "emptysliced";
  auto nothing = client.engine->SyncGetInstances(none);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().Message();
  EXPECT_TRUE((*nothing)->Instances.empty());
  EXPECT_EQ((*nothing)->TotalWeight, 0);
}

TEST_F(EngineTest, AServiceWithoutInstances) {
  script().SetInstances(kSvc, MakeInstances(kSvc, {}, "r9"));
  model::GetAllInstancesRequest all;
  all.Namespace = "ns";
  all.Service = "svc";
  auto every = client.engine->SyncGetAllInstances(all);
  ASSERT_TRUE(every.has_value()) << every.error().Message();
  EXPECT_TRUE((*every)->Instances.empty());
  EXPECT_EQ((*every)->Revision, "r9");
  auto req = One(kSvc);
  auto one = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(CodeOf(one.error()), model::ErrCodeAPIInstanceNotFound);
  EXPECT_EQ(DetailOf(one.error()), "no instance available in cluster");
  auto calls = script().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].RetStatus, model::RetSuccess);
  EXPECT_EQ(calls[1].RetStatus, model::RetFail);
  EXPECT_EQ(calls[1].RetCode, model::ErrCodeAPIInstanceNotFound);
}

TEST_F(EngineTest, ReplicasFromARingBalancerFollowTheChosenInstance) {
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"a"}, {"b"}, {"c"}, {"d"}}));
  auto req = One(kSvc);
  req.LbPolicy = "ringHash";
  req.ReplicateCount = 2;
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*got)->TotalWeight, 0);
  EXPECT_EQ((*got)->Cluster, nullptr);
}

TEST_F(EngineTest, AnUnknownBalancerIsTheSuppliersError) {
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"a"}}));
  auto req = One(kSvc);
  req.LbPolicy = "noSuchBalancer";
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPIInvalidConfig);
  EXPECT_EQ(script().Calls().back().RetCode, model::ErrCodeAPIInvalidConfig);
}

TEST(VerifyClusterTest, AClusterOfAnOlderRevisionIsRebuiltWithItsConditions) {
  auto lines = model::pb::testing::CaptureBaseLog();
  auto old = MakeInstances(kSvc, {{"a"}, {"b"}}, "revA");
  auto now = MakeInstances(kSvc, {{"a"}, {"b"}, {"c"}}, "revB");
  model::ClusterPtr stale = model::NewCluster(old->GetServiceClusters());
  stale->HasLimitedInstances = true;
  model::ClusterPtr same = verifyCluster(*old, stale);
  EXPECT_EQ(same, stale);
  EXPECT_EQ(lines->Count("cluster invalid"), 0);
  model::ClusterPtr rebuilt = verifyCluster(*now, stale);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, stale);
  EXPECT_TRUE(rebuilt->HasLimitedInstances);
  EXPECT_EQ(rebuilt->GetClusters(), now->GetServiceClusters());
  EXPECT_EQ(lines->Count("cluster invalid, namespace: ns, service:svc cluster revision revA,   namespace: ns, "
                         "service:svc services revision revB, rebuild cluster"),
            1);
}

TEST_F(EngineTest, InitCalleeServiceWritesTheTimeOutAndWrapsFailures) {
  model::InitCalleeServiceRequest req;
  req.Namespace = "ns";
  req.Service = "svc";
  auto st = client.engine->InitCalleeService(req);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(req.Timeout, 1s);
  EXPECT_EQ(CodeOf(st.error()), model::ErrCodeConsumerInitCalleeError);
  const auto* sdk = model::AsSDKError(st.error());
  ASSERT_NE(sdk, nullptr);
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(CodeOf(*sdk->Cause()), model::ErrCodeAPITimeoutError);
  EXPECT_EQ(sdk->ErrorDetail(), sdk->Cause()->Message());
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"a"}}));
  model::InitCalleeServiceRequest ok;
  ok.Namespace = "ns";
  ok.Service = "svc";
  ok.Timeout = 20ms;
  EXPECT_TRUE(client.engine->InitCalleeService(ok).has_value());
  EXPECT_EQ(ok.Timeout, 20ms);
  auto calls = script().Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& tables = model::Tables::Of(model::Version::kCurrent);
  for (const auto& c : calls) EXPECT_EQ(tables.ApiOperationString(c.APIName), "Consumer::InitCalleeServices");
  EXPECT_EQ(calls[0].RetCode, model::ErrCodeConsumerInitCalleeError);
  EXPECT_EQ(calls[1].RetStatus, model::RetSuccess);
}

TEST_F(EngineTest, WatchServiceNeedsTheSubscriptionPlugin) {
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"a"}, {"b"}}));
  auto watched = client.engine->WatchService({kSvc});
  ASSERT_TRUE(watched.has_value()) << watched.error().Message();
  ASSERT_NE(watched->EventChannel, nullptr);
  ASSERT_NE(watched->GetAllInstancesResp, nullptr);
  EXPECT_EQ(Ids(watched->GetAllInstancesResp->Instances), (std::vector<std::string>{"a", "b"}));
  {
    std::lock_guard lock(script().mu);
    ASSERT_EQ(script().watched.size(), 1u);
    EXPECT_EQ(script().watched[0], (model::ServiceEventKey{kSvc, model::EventInstances}));
  }
  client.engine->SetSubscribePlugin(nullptr);
  auto off = client.engine->WatchService({kSvc});
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(CodeOf(off.error()), model::ErrCodeInternalError);
  EXPECT_EQ(DetailOf(off.error()), "engine subscribe is nil");
}

TEST_F(EngineTest, EachCallReportsExactlyOneApiStatistic) {
  script().SetInstances(kSvc, MakeInstances(kSvc, {{"a"}}));
  struct Case {
    std::string name;
    std::function<bool()> call;
    model::ApiOperation op;
    bool ok;
  };
  auto one = [&](std::string lb) {
    return [this, lb] {
      auto r = One(kSvc);
      r.LbPolicy = lb;
      return client.engine->SyncGetOneInstance(r).has_value();
    };
  };
  const Case cases[] = {
      {"one instance", one(""), model::ApiGetOneInstance, true},
      {"one instance, bad balancer", one("nope"), model::ApiGetOneInstance, false},
      {"instances",
       [this] {
         model::GetInstancesRequest r;
         r.Namespace = "ns";
         r.Service = "svc";
         return client.engine->SyncGetInstances(r).has_value();
       },
       model::ApiGetInstances, true},
      {"all instances, unknown service",
       [this] {
         model::GetAllInstancesRequest r;
         r.Namespace = "ns";
         r.Service = "unknown";
         r.Timeout = 10ms;
         r.RetryCount = 0;
         return client.engine->SyncGetAllInstances(r).has_value();
       },
       model::ApiGetAllInstances, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = script().apiStats.load();
    EXPECT_EQ(c.call(), c.ok);
    EXPECT_EQ(script().apiStats.load(), before + 1);
    const auto last = script().Calls().back();
    EXPECT_EQ(last.APIName, c.op);
    EXPECT_EQ(last.RetStatus, c.ok ? model::RetSuccess : model::RetFail);
  }
}

}  // namespace
}  // namespace vestrel::flow

namespace vestrel::flow {
namespace {

// Lookups from 32 threads while the service's instances change under them and a cold service's
// answer arrives from another thread: every lookup answers an instance of some version, and the
// cold ones wake when the answer comes.
TEST(EngineConcurrencyTest, LookupsWhileTheServiceChanges) {
  Client client;
  ASSERT_TRUE(client.initStatus.has_value());
  auto& script = *client.script;
  const ServiceKey cold{"ns", "cold"};
  script.SetInstances(kSvc, MakeInstances(kSvc, {{"v0-a"}, {"v0-b"}}, "rev0"));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> coldAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        if (t % 8 == 0 && i == 0) {
          auto r = One(cold, 30s);
          auto got = client.engine->SyncGetOneInstance(r);
          if (got && (*got)->Service == "cold") coldAnswers.fetch_add(1);
          else failures.fetch_add(1);
          continue;
        }
        if (i % 3 == 0) {
          model::GetInstancesRequest r;
          r.Namespace = "ns";
          r.Service = "svc";
          auto got = client.engine->SyncGetInstances(r);
          if (!got || (*got)->Instances.size() != 2) failures.fetch_add(1);
          continue;
        }
        auto r = One(kSvc);
        auto got = client.engine->SyncGetOneInstance(r);
        if (!got || got.value()->Instances.size() != 1) failures.fetch_add(1);
      }
    });
  }
  std::thread changer([&] {
    for (int v = 1; v <= 50; ++v) {
      script.SetInstances(kSvc, MakeInstances(kSvc, {{"v" + std::to_string(v) + "-a"}, {"v" + std::to_string(v) + "-b"}},
                                              "rev" + std::to_string(v)));
      if (v == 10) script.Deliver(script.instances, cold, MakeInstances(cold, {{"c"}}));
      std::this_thread::yield();
    }
  });
  changer.join();
  for (auto& th : threads) th.join();
  stop = true;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(coldAnswers.load(), 4);
}

}  // namespace
}  // namespace vestrel::flow
