/*
 * Tests the reporter that counts router runs and uploads them to the monitor, from the inside out.
 * Configuration rules, text helpers and the counter with its swapped generations are tested on
 * their own. The fixture tests then drive the whole path: a scripted router runs through its
 * proxy, the reporter counts the outcome, and uploadRouteRecord drains the counts into a record
 * read back from the rig. Start has to come before RouteOnce, because it fills the cache, adds the
 * reporter to the engine and puts the router behind the proxy.
 */
#include "vestrel/pkg/plugin/statreporter/serviceroute/reporter.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/plugin/statreporter/serviceinfo/monitor_rig_testing.h"

namespace vestrel::plugin::statreporter::serviceroute {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::PeerOptions;

const model::ServiceKey kSvc{"ns", "svc"};

// A router whose outcome the test sets: an error with a code, or a cluster and a status.
class ScriptRouter final : public servicerouter::ServiceRouter, public PluginBase {
 public:
  std::string Name() const override { return "scriptRouter"; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const servicerouter::RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override { return true; }
  cx_common::Result<servicerouter::RouteResult> GetFilteredInstances(servicerouter::RouteInfo&,
                                                                     const std::shared_ptr<model::ServiceClusters>& clusters,
                                                                     const model::ClusterPtr& within) override {
    std::lock_guard lock(mu);
    if (failWith) {
      // Code 0 takes a path without NewSDKError, so the error carries no SDK code. That lets a
      // test tell an uncoded failure from a coded one whose code has no name.
      if (*failWith == 0) return cx_common::Fail(cx_common::ErrorKind::kInternal, "plain failure");
      return std::unexpected(model::NewSDKError(*failWith, std::nullopt, "scripted failure"));
    }
    model::ClusterPtr out = model::NewCluster(clusters, within.get());
    // Overwrites whatever key the new cluster has, so the cluster text in a record depends only on
    // the `key` set by the test.
    out->Key = key;
    return servicerouter::RouteResult{nullptr, out, status};
  }
  std::mutex mu;
  std::optional<model::ErrCode> failWith;  // 0: an error without a code
  model::ClusterKey key;
  servicerouter::RouteStatus status = servicerouter::Normal;
};

using recordtest::CountLines;

class ServiceRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recordtest::RegisterKinds();
    logs = testsupport::CaptureReporterLogs();
  }
  // Brings up rig, reporter, router and cache contents in that order. Tests that need a signed
  // upload or an unreachable monitor pass their own options; the others use the defaults.
  void Start(PeerOptions o = {}) {
    rig.Start(o);
    // A fatal assertion inside rig.Start returns only from that function, so it has to be looked
    // for here. Going on would dereference a cache that may not have been made.
    if (::testing::Test::HasFatalFailure()) return;
    reporter = std::make_unique<Reporter>();
    auto st = reporter->Init(cache->Context(31, peers.mgr.get()));
    ASSERT_TRUE(st) << st.error().Text();
    cache->engine->Add(reporter.get());
    router = std::make_shared<ScriptRouter>();
    ASSERT_TRUE(router->Init(cache->Context(3)));
    // The router was initialised with index 3, and the supplier must hold it under the same
    // number. The counts identify a router by plugin ID, and the upload test expects the name
    // behind it, "scriptRouter".
    cache->supplier.ids[3] = router.get();
    proxy.SetRealPlugin(router, cache->engine.get());
    // Both services are cached but the tests route only to "svc". "quiet" is there to show that a
    // cached service without runs produces no record.
    for (const char* name : {"svc", "quiet"}) {
      ASSERT_TRUE(cache->Put({{"ns", name}, model::EventInstances}, recordtest::inmem::InstancesAnswer(name, 3)));
    }
  }
  void TearDown() override {
    // The reporter is missing if Start stopped early. It may also have been destroyed by the test
    // itself, so the result of this second Destroy is ignored.
    if (reporter) (void)reporter->Destroy();
    rig.Stop();
    // The engine was given a raw pointer to the reporter, so the object is freed only after the
    // rig has stopped.
    reporter.reset();
  }
  // One run of the router over the service's whole cluster, through its wrapper.
  void RouteOnce(const model::ServiceKey& key = kSvc, const model::ServiceKey& src = {},
                 servicerouter::RuleType type = servicerouter::UnknownRule) {
    auto list = cache->List(key);
    ASSERT_NE(list, nullptr);
    const model::ServiceInfo dest(key.Service, key.Namespace);
    const model::ServiceInfo source(src.Service, src.Namespace);
    servicerouter::RouteInfo info;
    info.DestService = &dest;
    // With an empty source the pointer stays unset, and the run is counted under an empty source
    // service and namespace. `dest` and `source` live on this stack frame, which is enough for the
    // call below.
    if (!src.Service.empty()) info.SourceService = &source;
    info.MatchRuleType = type;
    (void)proxy.GetFilteredInstances(info, list->GetServiceClusters(), model::NewCluster(list->GetServiceClusters()));
  }

  recordtest::Rig rig;
  testsupport::MonitorPeers& peers = rig.peers;
  std::unique_ptr<recordtest::Cache>& cache = rig.cache;
  std::shared_ptr<testsupport::Lines> logs;
  std::unique_ptr<Reporter> reporter;
  std::shared_ptr<ScriptRouter> router;
  servicerouter::Proxy proxy;
};

TEST(ServiceRouteConfig, IntervalRules) {
  struct Case {
    std::optional<std::chrono::nanoseconds> interval;
    std::chrono::nanoseconds want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 300s, ""},
      {1s, 1s, ""},
      {999ms, 999ms, "invalid reportInterval 999ms for statReporter serviceRoute, which must be greater than or equal to 1s"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.ReportInterval = c.interval;
    // SetDefault fills in only an absent interval. 999ms stays 999ms, so it is Verify that refuses
    // it and not the default that hides it.
    cfg.SetDefault();
    EXPECT_EQ(cfg.ReportInterval, c.want);
    auto st = cfg.Verify();
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
    }
  }
  // Without SetDefault an absent interval is an error with its own text, so defaults have to be
  // applied before Verify.
  Config absent;
  ASSERT_FALSE(absent.Verify());
  EXPECT_THAT(absent.Verify().error().Text(), HasSubstr("reportInterval of statReporter serviceRoute not configured"));

  recordtest::RegisterKinds();
  recordtest::Cache cache;
  ASSERT_TRUE(cache.Init());
  auto record = cache.setup.cfg->GetGlobal()->GetStatReporter()->GetPluginConfig(kName);
  auto* own = dynamic_cast<Config*>(record.get());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->ReportInterval, 300s) << "the defaulted configuration";
  // `own` points into the configuration tree the context hands out, so this write, made after the
  // defaults were applied, is what Init sees. The error must carry both the plugin's own prefix
  // and the reason from Verify.
  own->ReportInterval = 999ms;
  Reporter r;
  auto st = r.Init(cache.Context(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(model::AsSDKError(st.error())->ErrorCode(), model::ErrCodeAPIInvalidConfig);
  EXPECT_THAT(st.error().Text(), HasSubstr("invalid config of statReporter serviceRoute"));
  EXPECT_THAT(st.error().Text(), HasSubstr("invalid reportInterval 999ms"));
}

TEST(RouteRecordTexts, CodesAndClusters) {
  EXPECT_EQ(RetCodeName(0), "Success");
  EXPECT_EQ(RetCodeName(1001), "ErrCodeAPIInvalidArgument");
  // 1021 and 1022 pin the edge of the named codes: the first still has a name, the next falls back
  // to "ErrCodeUnknown", as does 2001.
  EXPECT_EQ(RetCodeName(1021), "ErrCodeConsumerInitCalleeError");
  EXPECT_EQ(RetCodeName(1022), "ErrCodeUnknown");
  EXPECT_EQ(RetCodeName(2001), "ErrCodeUnknown");
  EXPECT_EQ(ClusterText({}), "-----");
  // The key lists need and noNeed first, while the text starts with match and disMatch. Six parts
  // are joined by five dashes, so an empty key prints as "-----".
  model::ClusterKey k{"need", "noNeed", "match", "disMatch", "loc", "plug"};
  EXPECT_EQ(ClusterText(k), "match-disMatch-need-noNeed-loc-plug");
}

TEST(RouteStatData, ACountInTheSwappedOutGenerationComesOnePassLaterUnderTheSameKeys) {
  routeStatData data;
  const ruleKey rule{3, {"src-ns", "src"}, servicerouter::DestRule};
  const resultKey result{0, servicerouter::Normal, {}};
  data.putNewStat(rule, result);
  // Holding this pointer plays a router that has fetched the generation but not yet counted. It
  // keeps the generation usable after the pass below has swapped it out.
  std::shared_ptr<routeStatData::Generation> loaded = data.Current();  // a router about to count
  RouteCounts first = data.getRouteRecord();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[rule][result], 1u);
  routeStatData::CountInto(*loaded, rule, result);  // it counts after the swap
  routeStatData::CountInto(*loaded, rule, result);
  data.putNewStat(rule, result);
  const resultKey other{1012, servicerouter::Normal, {}};
  data.putNewStat(rule, other);
  RouteCounts second = data.getRouteRecord();
  ASSERT_EQ(second.size(), 1u);
  // Two late counts from the old generation plus one from the current generation make 3. They must
  // be merged under one key, not overwrite each other.
  EXPECT_EQ(second[rule][result], 3u) << "the late counts join this pass's under the same keys";
  EXPECT_EQ(second[rule][other], 1u);
  // Two empty passes in a row show that neither generation still holds counts and that nothing is
  // reported twice.
  EXPECT_TRUE(data.getRouteRecord().empty());
  EXPECT_TRUE(data.getRouteRecord().empty());
}

TEST(RouteStatData, CountingFromManyThreadsWhilePassesDrainLosesNothing) {
  routeStatData data;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::atomic<int> running{kThreads};
  uint64_t total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // t % 2 and i % 3 give two rules with three results each, so the eight threads keep meeting
      // on the same six counters.
      const ruleKey rule{t % 2, {}, servicerouter::UnknownRule};
      for (int i = 0; i < kEach; ++i) data.putNewStat(rule, resultKey{i % 3, servicerouter::Normal, {}});
      // Lowered only after the thread's last count, so once the main thread reads 0 no more counts
      // can arrive.
      running.fetch_sub(1);
    });
  }
  auto pass = [&] {
    // Only the main thread runs passes, so `total` needs no lock.
    for (const auto& [rule, results] : data.getRouteRecord()) {
      for (const auto& [result, n] : results) total += n;
    }
  };
  while (running.load() > 0) pass();
  for (auto& t : threads) t.join();
  pass();
  // A count may have landed in a generation that was already swapped out, and such counts come out
  // one pass later. The second pass collects them; the sum must be 8 * 20000 = 160000.
  pass();
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * kEach);
}

TEST_F(ServiceRouteTest, OnePassSendsARecordPerServiceWithItsOutcomesSignedAndAccepted) {
  PeerOptions o;
  o.appId = "app-9";
  o.appToken = "tok-9";
  Start(o);
  router->key = model::ClusterKey{"need", "", "env:a", "", "sh", ""};
  const model::ServiceKey src{"src-ns", "caller"};
  // These three runs share one source and rule type, so they form one route record. Two end as
  // Normal and the third, after the status change, becomes a second result.
  RouteOnce(kSvc, src, servicerouter::DestRule);
  RouteOnce(kSvc, src, servicerouter::DestRule);
  router->status = servicerouter::LocalNearbyFail;
  RouteOnce(kSvc, src, servicerouter::DestRule);
  router->failWith = model::ErrCodeRouteRuleNotMatch;
  // 7 is outside the known rule types. The three failing runs share it and the empty source, so
  // they form the second route record, with one result per error code.
  RouteOnce(kSvc, {}, static_cast<servicerouter::RuleType>(7));
  router->failWith = model::ErrCodeConnectError;
  RouteOnce(kSvc, {}, static_cast<servicerouter::RuleType>(7));
  router->failWith = 0;
  RouteOnce(kSvc, {}, static_cast<servicerouter::RuleType>(7));
  reporter->uploadRouteRecord();

  auto records = rig.Sent<v1::ServiceRouteRecord>("CollectRouteRecord");
  ASSERT_EQ(records.size(), 1u) << "the service without router runs sends nothing";
  const v1::ServiceRouteRecord& r = records[0];
  EXPECT_EQ(r.namespace_(), "ns");
  EXPECT_EQ(r.service(), "svc");
  EXPECT_EQ(r.time().seconds(), 1700000000);
  EXPECT_EQ(r.sdk_token().uid(), peers.token.UID);
  EXPECT_FALSE(r.sdk_token().ip().empty());
  ASSERT_EQ(r.records_size(), 2);
  // The records are looked up by source service because their order is not part of the check.
  std::map<std::string, v1::RouteRecord> bySource;
  for (const auto& rec : r.records()) bySource[rec.src_service()] = rec;
  const v1::RouteRecord& withSource = bySource["caller"];
  EXPECT_EQ(withSource.plugin_name(), "scriptRouter");
  EXPECT_EQ(withSource.src_namespace(), "src-ns");
  EXPECT_EQ(withSource.rule_type(), v1::RouteRecord::DestRule);
  std::map<std::string, v1::RouteResult> results;
  for (const auto& res : withSource.results()) results[res.route_status()] = res;
  // The size is checked before the lookups, since operator[] on the map would add missing entries.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results["Normal"].period_times(), 2u);
  EXPECT_EQ(results["Normal"].ret_code(), "Success");
  // match "env:a", need "need" and location "sh" are set and the other three parts are empty,
  // which gives "env:a--need--sh-".
  EXPECT_EQ(results["Normal"].cluster(), "env:a--need--sh-");
  EXPECT_EQ(results[""].period_times(), 1u) << "status 11 has no name";

  const v1::RouteRecord& failures = bySource[""];
  EXPECT_EQ(failures.rule_type(), v1::RouteRecord::Unknown) << "a rule type out of range";
  // Outcomes are kept by code: 2001 (no name) and 1000 (an error without a code) are two results
  // that both print as "ErrCodeUnknown".
  std::multimap<std::string, v1::RouteResult> codes;
  for (const auto& res : failures.results()) codes.emplace(res.ret_code(), res);
  ASSERT_EQ(codes.size(), 3u);
  ASSERT_EQ(codes.count("ErrCodeRouteRuleNotMatch"), 1u);
  const v1::RouteResult& noResult = codes.find("ErrCodeRouteRuleNotMatch")->second;
  // The router's status is still LocalNearbyFail here, but a failed run returns no result to take
  // it from. Such a run is counted as Normal with an empty cluster.
  EXPECT_EQ(noResult.route_status(), "Normal");
  EXPECT_EQ(noResult.cluster(), "-----");
  EXPECT_EQ(noResult.period_times(), 1u);
  EXPECT_EQ(codes.count("ErrCodeUnknown"), 2u);

  auto wire = peers.Records("CollectRouteRecord");
  EXPECT_TRUE(wire[0].hasSignature);
  EXPECT_TRUE(wire[0].signatureValid);
  EXPECT_EQ(wire[0].answeredCode, 200000u);
  EXPECT_EQ(peers.Monitor().StreamsOpened("CollectRouteRecord"), 1);
  auto lines = logs->Take();
  EXPECT_EQ(CountLines(lines, "sdk route record: id:"), 1u);
  EXPECT_EQ(CountLines(lines, "Success to report route record, resp is"), 1u);
  EXPECT_EQ(CountLines(lines, "start to upload service route record to monitor"), 1u);
  EXPECT_EQ(CountLines(lines, "end upload service route record to monitor"), 1u);
  // The app token signs the upload and must not show up in the log.
  EXPECT_EQ(CountLines(lines, "tok-9"), 0u);
  reporter->uploadRouteRecord();
  EXPECT_EQ(rig.Sent<v1::ServiceRouteRecord>("CollectRouteRecord").size(), 1u) << "a pass without runs sends nothing";
}

TEST_F(ServiceRouteTest, AGaugeOverAnotherInstanceListIsRefusedAndNothingCounted) {
  Start();
  servicerouter::RouteGauge gauge;
  gauge.PluginID = 3;
  gauge.ServiceInstances = std::make_shared<model::InstancesResponse>();
  // The gauge carries a plain InstancesResponse instead of the list type kept by the cache, so
  // ReportStat refuses it as an invalid argument. The same gauge passes below as ServiceStat,
  // which shows that the metric type is checked first.
  auto st = reporter->ReportStat(model::RouteStat, gauge);
  ASSERT_FALSE(st);
  EXPECT_EQ(model::AsSDKError(st.error())->ErrorCode(), model::ErrCodeAPIInvalidArgument);
  EXPECT_THAT(st.error().Text(), HasSubstr("ServiceInstances of route record gauge is not expected type"));
  EXPECT_TRUE(reporter->ReportStat(model::ServiceStat, gauge)) << "other metric types are not looked at";
  reporter->uploadRouteRecord();
  EXPECT_EQ(rig.Sent<v1::ServiceRouteRecord>("CollectRouteRecord").size(), 0u);
  EXPECT_FALSE(logs->Has("sdk route record:"));
}

TEST_F(ServiceRouteTest, AMonitorThatIsDownGetsTheRecordIntoTheStatLogAndTheCountsDrained) {
  PeerOptions o;
  o.monitorReachable = false;
  Start(o);
  RouteOnce();
  (void)logs->Take();
  // The pass drains the counts before it is known whether they can be sent. With no monitor the
  // record goes only to the log, and the next pass has nothing left to send.
  reporter->uploadRouteRecord();
  auto lines = logs->Take();
  EXPECT_EQ(CountLines(lines, "fail to connect monitor, err: "), 1u);
  EXPECT_EQ(CountLines(lines, ", skip upload record"), 1u);
  EXPECT_EQ(CountLines(lines, "sdk route record: id:"), 1u);
  EXPECT_EQ(peers.Monitor().Records().size(), 0u);
  rig.ReachMonitor();
  reporter->uploadRouteRecord();
  EXPECT_EQ(rig.Sent<v1::ServiceRouteRecord>("CollectRouteRecord").size(), 0u) << "the counts of the pass without a monitor are gone";
}

TEST_F(ServiceRouteTest, TheUploadTaskRunsEveryIntervalAndEndsAtDestroy) {
  Start();
  RouteOnce();
  ASSERT_TRUE(reporter->Start());
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The task may not be waiting on the clock yet when it is first advanced, so a single step could
  // be missed. The loop repeats the step until a record arrives, with ten seconds of real time as
  // the limit.
  while (rig.Sent<v1::ServiceRouteRecord>("CollectRouteRecord").empty() && std::chrono::steady_clock::now() < until) {
    peers.clock->Advance(300s);
    std::this_thread::sleep_for(5ms);
  }
  // Extra steps may have caused more passes, but those find no counts, so there is still exactly
  // one record.
  EXPECT_EQ(rig.Sent<v1::ServiceRouteRecord>("CollectRouteRecord").size(), 1u);
  ASSERT_TRUE(reporter->Destroy());
  EXPECT_TRUE(logs->Has("client-1, uploadRouteRecord of statReporter serviceRoute terminated"));
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::serviceroute
