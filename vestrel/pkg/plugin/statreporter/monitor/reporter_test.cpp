/*
 * Drives a Stat2MonitorReporter against test peers, with a scripted monitor and a clock moved by
 * hand, and checks what reaches the monitor and the log. Two plain tests cover the defaults and
 * checks of the settings. The fixture tests feed results through ReportStat, then call UploadStat
 * directly or start the upload task and advance the clock by a window. The configuration tests use
 * the same ReportStat with SDKCfgStat, which sends within the call instead of counting for a later
 * upload. Start has to come before MakeReporter, because the reporter is initialised from the
 * peers' context.
 */
#include "framework/cx_common/json.h"
#include "vestrel/pkg/plugin/statreporter/monitor/reporter.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/monitor_testing.h"
#include "vestrel/pkg/plugin/statreporter/monitor/config_report.h"

namespace vestrel::plugin::statreporter::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::PeerOptions;

// This is 2023-11-14T22:13:20Z, the report time the configuration test expects; the times set in
// the value context lie 1 s and 2.5 s after it.
const cx_common::WallTime kStart{std::chrono::seconds(1700000000)};

// Both the plain configuration test and each fixture set-up call this, so the work sits in a
// static initialiser that runs once per process, however many tests ask for it.
void RegisterKind() {
  static const bool done = [] {
    Registry registry;  // records the settings kind in the process-wide table
    statreporter::Register(registry);
    RegisterPlugin(registry);
    return true;
  }();
  (void)done;
}

TEST(Stat2MonitorConfig, DefaultsAndChecks) {
  // An unset optional and an explicit zero are different inputs here, which is why the two
  // settings are optionals and the wanted values are not.
  struct Case {
    std::optional<std::chrono::nanoseconds> window;
    std::optional<int32_t> buckets;
    std::chrono::nanoseconds wantWindow;
    int32_t wantBuckets;
    std::vector<std::string> errors;
  };
  // Zero is treated differently by the two settings: 0 buckets is replaced by the default 12,
  // while a window of 0s is kept and then refused. Negative values survive SetDefault in both, and
  // when both are bad the window's message comes first.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 60s, 12, {}},
      {5s, 0, 5s, 12, {}},
      {5s, 3, 5s, 3, {}},
      {5s, -1, 5s, -1, {"stat2Monitor.metricsNumBuckets must be greater than 0, current is: -1"}},
      {0s, 3, 0s, 3, {"stat2Monitor.metricsReportWindow must be greater than 0, current is: 0s"}},
      {-1s, -2, -1s, -2,
       {"stat2Monitor.metricsReportWindow must be greater than 0, current is: -1s",
        "stat2Monitor.metricsNumBuckets must be greater than 0, current is: -2"}},
  };
  for (const Case& k : cases) {
    Config c;
    c.MetricsReportWindow = k.window;
    c.MetricsNumBuckets = k.buckets;
    // The defaults have to be filled in before Verify, as in the first case, where two unset
    // values become 60s and 12 and pass.
    c.SetDefault();
    EXPECT_EQ(c.MetricsReportWindow, k.wantWindow);
    EXPECT_EQ(c.MetricsNumBuckets, k.wantBuckets);
    auto outcome = model::testutil::OutcomeOf(c.Verify());
    EXPECT_EQ(outcome.ok, k.errors.empty());
    if (!k.errors.empty()) {
      EXPECT_EQ(outcome.messages, k.errors);
    }
  }
}

// Uses -1 because a bucket count of 0 would be replaced by the default and pass. The check has to
// surface through the whole client configuration, with the plugin's name wrapped around the
// plugin's own message.
TEST(Stat2MonitorConfig, MinusOneBucketsFailsTheClientsConfiguration) {
  RegisterKind();
  auto loaded = config::LoadConfiguration("global:\n  statReporter:\n    plugin:\n      stat2Monitor:\n        metricsNumBuckets: -1\n");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  (*loaded)->SetDefault();
  auto st = (*loaded)->Verify();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("fail to verify plugin stat2Monitor config"));
  EXPECT_THAT(st.error().Text(), HasSubstr("stat2Monitor.metricsNumBuckets must be greater than 0, current is: -1"));
}

nlohmann::json Parse(const testing_vestrel::MonitorRecord& r) { return nlohmann::json::parse(r.json); }

// Polls `done` until it holds or 10 s of real time pass.
template <class F>
bool Eventually(F done) {
  // Real time is used on purpose: the peers' clock stands still unless a test advances it, so a
  // limit measured on that clock would not expire while another thread is being waited for.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Holds the peers, the captured log and the reporter for one test. Tests call Start and
// MakeReporter themselves, so that they can change the peer options, the configuration or the
// context in between.
class Stat2MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterKind();
    // Capturing begins before the peers and the reporter exist, so lines written during their
    // start are in the log too.
    logs = testsupport::CaptureReporterLogs();
  }
  // Installs the creation hook after connecting and before the test adds instances. An instance
  // added to the registry earlier would miss the hook, and service calls on it would have no
  // counters to go to.
  void Start(PeerOptions o = {}) {
    // A fixed wall time makes the report time predictable; a test that sets its own start keeps
    // it.
    if (!o.wallStart) o.wallStart = kStart;
    peers.Start(o);
    peers.Connect();
    // Every cached instance gets its counters the moment the cache makes its local value.
    peers.registry.SetOnCreated([this](model::local::DefaultInstanceLocalValue& lv) { peers.supplier.AnnounceLocalValue(lv); });
  }
  void MakeReporter() {
    reporter = std::make_unique<Stat2MonitorReporter>();
    ASSERT_TRUE(reporter->Init(peers.ctx));
  }
  // The reporter is destroyed and released before the peers stop, since it works with their
  // context and clock. It may be null when a test made none, and the result of Destroy is dropped
  // because a test may already have destroyed it.
  void TearDown() override {
    if (reporter) (void)reporter->Destroy();
    reporter.reset();
    peers.Stop();
  }

  // Reports one finished API call. The status of ReportStat is handed back, so callers can assert
  // that the result was accepted.
  cx_common::Status Api(model::ApiOperation op, model::ErrCode code, std::chrono::nanoseconds delay) {
    model::APICallResult r(op);
    if (code == model::ErrCodeSuccess) {
      r.SetSuccess(delay);
    } else {
      r.SetFail(code, delay);
    }
    return reporter->ReportStat(model::SDKAPIStat, r);
  }
  // The code and the request count are set on the result only when given, which lets a test see
  // what the reporter assumes for a result that lacks them.
  cx_common::Status Call(const model::InstancePtr& inst, std::optional<int32_t> code, model::RetStatus status,
                         std::chrono::nanoseconds delay, std::optional<int> count = std::nullopt) {
    model::ServiceCallResult r;
    r.SetCalledInstance(inst).SetRetStatus(status).SetDelay(delay);
    if (code) r.SetRetCode(*code);
    if (count) r.SetRequestCount(*count);
    return reporter->ReportStat(model::ServiceStat, r);
  }

  testsupport::MonitorPeers peers;
  std::shared_ptr<testsupport::Lines> logs;
  std::unique_ptr<Stat2MonitorReporter> reporter;
};

// Five calls of one operation differ only in their code, so they have to collapse into two records
// whose counts are 2 and 3.
TEST_F(Stat2MonitorTest, OneWindowOfLookupsGoesAsOneApiRecordPerCode) {
  Start();
  MakeReporter();
  // 60ms here and 99ms below both lie in the range from 50ms up to 100ms, so the delay does not
  // split the records any further.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Api(model::ApiGetOneInstance, model::ErrCodeAPITimeoutError, 60ms));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Api(model::ApiGetOneInstance, model::ErrCodeSuccess, 99ms));
  reporter->UploadStat();
  auto records = peers.Records("CollectSDKAPIStatistics");
  ASSERT_EQ(records.size(), 2u);
  struct Want {
    std::string code, result;
    bool success;
    int count;
  };
  // Success is expected first although the timeouts were reported first: the records do not follow
  // the order of reporting.
  const std::vector<Want> want = {{"Success", "Success", true, 2}, {"ErrCodeAPITimeoutError", "VestrelFail", false, 3}};
  for (size_t i = 0; i < want.size(); ++i) {
    auto j = Parse(records[i]);
    // The prefix is followed by an upper-case version 4 UUID: the third group starts with 4 and
    // the fourth with 8, 9, A or B.
    EXPECT_THAT(j["id"].get<std::string>(), MatchesRegex("sdk[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_EQ(j["key"]["sdkApi"], "Consumer::GetOneInstance");
    EXPECT_EQ(j["key"]["resCode"], want[i].code);
    EXPECT_EQ(j["key"]["success"], want[i].success);
    EXPECT_EQ(j["key"]["result"], want[i].result);
    EXPECT_EQ(j["key"]["delayRange"], "[50ms,100ms)");
    EXPECT_EQ(j["key"]["uid"], peers.token.UID);
    EXPECT_EQ(j["key"]["clientVersion"], "2.5.12");
    EXPECT_EQ(j["value"]["totalRequestPerMinute"], want[i].count);
    EXPECT_EQ(records[i].answeredCode, 200000u);
  }
  EXPECT_TRUE(logs->Has("Success to report sdk stat, resp is"));
  EXPECT_TRUE(logs->Has("| ret_code: ErrCodeAPITimeoutError | success: false | result_type: VestrelFail | "
                        "delay_range: [50ms,100ms) | total_requests_in_minute: 3"));
  // Drained: the next window sends nothing.
  reporter->UploadStat();
  // The peers keep the records of earlier uploads, so an unchanged total of 2 means the second
  // upload added none.
  EXPECT_EQ(peers.Records("CollectSDKAPIStatistics").size(), 2u);
}

TEST_F(Stat2MonitorTest, DelayRangesAndCodesOutsideTheTable) {
  Start();
  MakeReporter();
  struct Case {
    std::chrono::nanoseconds delay;
    int32_t code;
    std::string range, resCode;
  };
  // The first two cases sit on either side of a boundary: 200ms belongs to the open last range and
  // 199ms to the one below it, so lower bounds are inclusive. The last three use codes without a
  // name of their own, which are all reported as ErrCodeUnknown.
  const std::vector<Case> cases = {
      {200ms, 0, "[200ms,)", "Success"},
      {199ms, 0, "[150ms,200ms)", "Success"},
      {10ms, 2003, "[0ms,50ms)", "ErrCodePluginError"},
      {10ms, 999, "[0ms,50ms)", "ErrCodeUnknown"},
      {20ms, 1022, "[0ms,50ms)", "ErrCodeUnknown"},
      {30ms, 1999, "[0ms,50ms)", "ErrCodeUnknown"},
  };
  for (const Case& k : cases) {
    model::APICallResult r(model::ApiRegister);
    // For code 0 the failure set here is replaced by SetSuccess on the next line, so one path
    // serves both kinds of case.
    r.SetFail(k.code, k.delay);
    if (k.code == 0) r.SetSuccess(k.delay);
    ASSERT_TRUE(reporter->ReportStat(model::SDKAPIStat, r));
    // Uploading inside the loop gives each case a window of its own. Without it the three
    // ErrCodeUnknown cases would share an operation, a range and a code, and could not be told
    // apart.
    reporter->UploadStat();
    auto records = peers.Records("CollectSDKAPIStatistics");
    ASSERT_FALSE(records.empty());
    auto j = Parse(records.back());
    EXPECT_EQ(j["key"]["sdkApi"], "Provider::Register") << k.code;
    EXPECT_EQ(j["key"]["delayRange"], k.range) << k.code;
    EXPECT_EQ(j["key"]["resCode"], k.resCode) << k.code;
    EXPECT_EQ(j["value"]["totalRequestPerMinute"], 1) << k.code;
  }
  EXPECT_EQ(peers.Records("CollectSDKAPIStatistics").size(), cases.size());
}

// Checks the split of service calls by result code and the order of the two kinds of record within
// one upload.
TEST_F(Stat2MonitorTest, ServiceCallsGoPerInstanceAndCodeBeforeTheApiRecords) {
  Start();
  MakeReporter();
  auto a = circuitbreaker::testsupport::NewInstance("inst-a", "ns", "svc");
  a->host = "10.1.1.1";
  a->port = 8080;
  peers.registry.Add(a);
  ASSERT_TRUE(Api(model::ApiGetOneInstance, model::ErrCodeSuccess, 1ms));
  // The delay has a fraction of a millisecond so that the point of rounding shows: two calls add
  // up to 3.2 ms and are sent as 3, while cutting each call first would give 2.
  ASSERT_TRUE(Call(a, 0, model::RetSuccess, 1600us));
  ASSERT_TRUE(Call(a, 0, model::RetSuccess, 1600us));
  // One result stands for four requests. Its count goes up by 4, but its delay is added once, so
  // the total expected below is 10 ms and not 40.
  ASSERT_TRUE(Call(a, 500, model::RetFail, 10ms, 4));
  ASSERT_TRUE(Call(a, std::nullopt, model::RetSuccess, 0ns));  // no code, no count: one call under 0

  // This instance is not added to the registry, so the reporter has to refuse the result. The
  // record count of 3 below also shows that nothing was sent for it.
  auto unknown = circuitbreaker::testsupport::NewInstance("inst-x", "ns", "svc");
  auto st = Call(unknown, 0, model::RetSuccess, 1ms);
  auto outcome = model::testutil::OutcomeOf(st);
  EXPECT_EQ(outcome.code, model::ErrCodeInstanceInfoError);
  EXPECT_EQ(outcome.detail, "report instance not found");
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"instance id inst-x not exist"});

  reporter->UploadStat();
  // These are the records of both streams in one list, which is what lets the test compare the
  // order between services and API calls.
  auto all = peers.Monitor().Records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "/v1.GrpcAPI/CollectServiceStatistics");
  EXPECT_EQ(all[1].method, "/v1.GrpcAPI/CollectServiceStatistics");
  EXPECT_EQ(all[2].method, "/v1.GrpcAPI/CollectSDKAPIStatistics");
  // The service records are keyed by code before they are checked, because the order of the codes
  // within one upload is not promised.
  std::map<int, nlohmann::json> byCode;
  for (int i = 0; i < 2; ++i) {
    auto j = Parse(all[i]);
    EXPECT_THAT(j["id"].get<std::string>(), MatchesRegex("svc[0-9A-F-]{36}"));
    byCode[j["key"]["resCodeInt32"].get<int>()] = j;
  }
  ASSERT_EQ(byCode.size(), 2u);
  EXPECT_EQ(byCode[0]["key"]["success"], true);
  EXPECT_EQ(byCode[0]["key"]["instanceHost"], "10.1.1.1:8080");
  EXPECT_EQ(byCode[0]["key"]["namespace"], "ns");
  // Two calls with an explicit code 0 and one without a code make 3.
  EXPECT_EQ(byCode[0]["value"]["totalRequestPerMinute"], 3);
  EXPECT_EQ(byCode[0]["value"]["totalDelayPerMinute"], "3");  // 2 × 1.6 ms, in whole milliseconds
  EXPECT_EQ(byCode[0]["sdkToken"]["uid"], peers.token.UID);
  EXPECT_FALSE(byCode[0]["sdkToken"]["ip"].get<std::string>().empty());
  EXPECT_EQ(byCode[500]["key"]["success"], false);
  EXPECT_EQ(byCode[500]["value"]["totalRequestPerMinute"], 4);
  EXPECT_EQ(byCode[500]["value"]["totalDelayPerMinute"], "10");
  EXPECT_TRUE(logs->Has("uid: " + peers.token.UID + " | id: svc"));
  EXPECT_TRUE(logs->Has("Success to report service stat, resp is"));
}

// Streams are opened and closed even when there is nothing to send, so an upload with no records
// can still be seen at the monitor.
TEST_F(Stat2MonitorTest, AnEmptyWindowStillOpensAndClosesBothStreams) {
  Start();
  MakeReporter();
  reporter->UploadStat();
  EXPECT_EQ(peers.Monitor().Records().size(), 0u);
  for (const char* m : {"CollectSDKAPIStatistics", "CollectServiceStatistics"}) {
    EXPECT_EQ(peers.Monitor().StreamsOpened(m), 1) << m;
    EXPECT_EQ(peers.Monitor().StreamsClosed(m), 1) << m;
  }
  EXPECT_TRUE(logs->Has("start to upload stat info to monitor"));
  EXPECT_TRUE(logs->Has("finish to upload stat info to monitor"));
}

// With no connection the counts are not saved up: each record goes to the log in full, followed by
// a line saying that it was skipped, and the next window starts from zero.
TEST_F(Stat2MonitorTest, AMonitorThatIsDownGetsEveryRecordIntoTheStatLogAndTheCountersDrained) {
  PeerOptions o;
  o.monitorReachable = false;
  Start(o);
  MakeReporter();
  auto a = circuitbreaker::testsupport::NewInstance("inst-a", "ns", "svc");
  peers.registry.Add(a);
  ASSERT_TRUE(Api(model::ApiHeartbeat, model::ErrCodeNetworkError, 1ms));
  ASSERT_TRUE(Call(a, 7, model::RetFail, 1ms));
  (void)logs->Take();
  reporter->UploadStat();
  auto lines = logs->Take();
  // Captures the list by reference, so after lines is assigned again further down the same helper
  // counts in the new lines.
  auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("fail to connect to monitor, err: "), 1);
  EXPECT_EQ(count("| api: Provider::Heartbeat | ret_code: ErrCodeNetworkError | success: false"), 1);
  EXPECT_EQ(count("| namespace: ns | service: svc | instance_host: 127.0.0.1:8080 | resCode: 7 | success: false"), 1);
  EXPECT_EQ(count("Skip to report sdk stat to monitor for connection problem, req id: sdk"), 1);
  EXPECT_EQ(count("Skip to report service stat to monitor for connection problem, req id:svc"), 1);
  // Nothing was reported in between, so a skip line now could only come from counts left over by
  // the first upload.
  reporter->UploadStat();
  lines = logs->Take();
  EXPECT_EQ(count("Skip to report"), 0) << "counts were kept for the next window";
}

// Two refused replies and one good one must yield three sent records: a bad answer is logged and
// the loop goes on with the next record.
TEST_F(Stat2MonitorTest, RefusedRepliesAreLoggedAndTheNextRecordStillGoes) {
  Start();
  MakeReporter();
  // Scripts two bad answers for the API stream, one with a different id and one with an error
  // code. The third record finds no scripted answer left and succeeds.
  peers.Monitor().AddReply({"CollectSDKAPIStatistics", testing_vestrel::MonitorReplyKind::kOtherId, 0, 14, "", 1});
  peers.Monitor().AddReply({"CollectSDKAPIStatistics", testing_vestrel::MonitorReplyKind::kCode, 400001, 14, "", 1});
  // Three different operations are needed to get three records; repeated calls of one operation
  // would be merged into a single record.
  ASSERT_TRUE(Api(model::ApiGetOneInstance, model::ErrCodeSuccess, 1ms));
  ASSERT_TRUE(Api(model::ApiGetInstances, model::ErrCodeSuccess, 1ms));
  ASSERT_TRUE(Api(model::ApiGetRouteRule, model::ErrCodeSuccess, 1ms));
  reporter->UploadStat();
  ASSERT_EQ(peers.Records("CollectSDKAPIStatistics").size(), 3u);
  auto lines = logs->Take();
  auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("fail to receive resp for id sdk"), 2);
  EXPECT_EQ(count("Success to report sdk stat"), 1);
}

// Goes through the task started by Start, with the clock moved by hand, where most tests call
// UploadStat themselves.
TEST_F(Stat2MonitorTest, TheUploadTaskRunsOncePerWindowAndEndsAtDestroy) {
  Start();
  MakeReporter();
  ASSERT_TRUE(Api(model::ApiGetOneInstance, model::ErrCodeSuccess, 1ms));
  // Other sleepers may already be waiting on the shared clock, so the new task is recognised by
  // one more than this number.
  const size_t others = peers.clock->Sleepers();
  ASSERT_TRUE(reporter->Start());
  // The task must be asleep before the clock moves. If the clock advanced first, the task would
  // begin its 60 s wait afterwards and the upload would not come.
  ASSERT_TRUE(peers.clock->WaitForSleepers(others + 1));
  // One second short of the default window of 60 s, so no stream may be open yet; the next second
  // completes it.
  peers.clock->Advance(59s);
  EXPECT_EQ(peers.Monitor().StreamsOpened("CollectSDKAPIStatistics"), 0);
  peers.clock->Advance(1s);
  // The upload runs on the task's own thread, so the test waits for the closing of the service
  // stream, the last step of a cycle, before it counts.
  ASSERT_TRUE(Eventually([&] { return peers.Monitor().StreamsClosed("CollectServiceStatistics") == 1; }));
  EXPECT_EQ(peers.Records("CollectSDKAPIStatistics").size(), 1u);
  EXPECT_EQ(peers.Monitor().StreamsOpened("CollectSDKAPIStatistics"), 1);
  ASSERT_TRUE(reporter->Destroy());
  // The log is read straight after Destroy, so the line about the end of the task has to be
  // written by the time Destroy returns.
  EXPECT_TRUE(logs->Has("uploadStat of statReporter stat_monitor has been terminated"));
}

// Switching the chain off does not disable this reporter: it is made, its task runs, and its
// cycles open and close streams without records. The system mode set at the end is what makes
// IsEnable false.
TEST_F(Stat2MonitorTest, WithTheChainSwitchedOffTheReporterIsMadeAndItsCyclesRunEmpty) {
  Start();
  peers.cfg->GetGlobal()->GetStatReporter()->SetEnable(false);
  // Asked on a temporary reporter without Init, so the answer comes from the configuration passed
  // in.
  ASSERT_TRUE(Stat2MonitorReporter().IsEnable(*peers.cfg));
  MakeReporter();
  const size_t others = peers.clock->Sleepers();
  ASSERT_TRUE(reporter->Start());
  ASSERT_TRUE(peers.clock->WaitForSleepers(others + 1));
  peers.clock->Advance(60s);
  // The service stream is closed last.
  ASSERT_TRUE(Eventually([&] { return peers.Monitor().StreamsClosed("CollectServiceStatistics") == 1; }));
  EXPECT_EQ(peers.Monitor().StreamsOpened("CollectSDKAPIStatistics"), 1);
  EXPECT_EQ(peers.Monitor().StreamsClosed("CollectSDKAPIStatistics"), 1);
  EXPECT_EQ(peers.Monitor().Records().size(), 0u);
  peers.cfg->GetGlobal()->GetSystem()->SetMode(1);
  EXPECT_FALSE(Stat2MonitorReporter().IsEnable(*peers.cfg));
}

// Init and counting succeed without a registry. It is the upload cycle that finds it absent, logs
// that it will wait for the next period and opens no stream.
TEST_F(Stat2MonitorTest, WithoutALocalRegistryEveryCycleIsSkippedAndCountingGoesOn) {
  Start();
  // Works on a copy of the context, so that replacing the plugin supplier leaves the peers' own
  // context as it was.
  InitContext ctx = peers.ctx;
  testsupport::MapSupplier none;
  ctx.Plugins = &none;
  reporter = std::make_unique<Stat2MonitorReporter>();
  ASSERT_TRUE(reporter->Init(ctx));
  ASSERT_TRUE(Api(model::ApiGetOneInstance, model::ErrCodeSuccess, 1ms));
  const size_t others = peers.clock->Sleepers();
  ASSERT_TRUE(reporter->Start());
  ASSERT_TRUE(peers.clock->WaitForSleepers(others + 1));
  peers.clock->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return logs->Has("registry not ready, wait for next period"); }));
  EXPECT_EQ(peers.Monitor().StreamsOpened("CollectSDKAPIStatistics"), 0);
}

// Checks totals and not single records, because how the calls are divided between uploads depends
// on thread timing.
TEST_F(Stat2MonitorTest, ThreadsCountingWhileTheUploadDrainsLoseAndDuplicateNothing) {
  Start();
  MakeReporter();
  auto a = circuitbreaker::testsupport::NewInstance("inst-a", "ns", "svc");
  peers.registry.Add(a);
  constexpr int kThreads = 6;
  constexpr int kCalls = 300;
  // Holds the threads back until all of them exist, so that they count at the same time instead of
  // one after the other.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        (void)Api(t % 13, i % 3 == 0 ? model::ErrCodeNetworkError : model::ErrCodeSuccess, std::chrono::milliseconds(i % 250));
        (void)Call(a, i % 4, i % 5 == 0 ? model::RetFail : model::RetSuccess, 1ms);
      }
    });
  }
  go = true;
  std::atomic<bool> done{false};
  // Uploads without pause while the threads count, to make drains fall between additions as often
  // as possible.
  std::thread uploader([&] {
    while (!done.load()) reporter->UploadStat();
  });
  for (auto& t : threads) t.join();
  // Set after the counting threads have been joined, so uploads overlap with the whole of the
  // counting.
  done = true;
  uploader.join();
  // Picks up what was added after the uploader's last drain; without it the sums could fall short.
  reporter->UploadStat();
  int64_t api = 0, svc = 0;
  for (const auto& r : peers.Records("CollectSDKAPIStatistics")) api += Parse(r)["value"]["totalRequestPerMinute"].get<int64_t>();
  for (const auto& r : peers.Records("CollectServiceStatistics")) svc += Parse(r)["value"]["totalRequestPerMinute"].get<int64_t>();
  // 6 threads with 300 calls each make 1800 on both sides: a smaller sum means a lost addition, a
  // larger one a count sent twice.
  EXPECT_EQ(api, kThreads * kCalls);
  EXPECT_EQ(svc, kThreads * kCalls);
}

// ---- the configuration report ----

class ConfigReportTest : public Stat2MonitorTest {};

// Sets an application id and a token to show that the id is sent and the token is not.
TEST_F(ConfigReportTest, TheReportCarriesTheSortedConfigurationWithoutSecretsAndTheZeroTime) {
  PeerOptions o;
  o.appId = "app-1";
  o.appToken = "s3cret";
  Start(o);
  MakeReporter();
  ASSERT_TRUE(reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()));
  auto records = peers.Records("CollectSDKConfiguration");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].signatureValid);
  EXPECT_EQ(records[0].id, peers.token.UID);
  auto j = Parse(records[0]);
  const std::string configText = j["config"].get<std::string>();
  // The text that is sent must equal what ConfigReportText gives for the same configuration, so
  // the checks on its content below hold for both.
  EXPECT_EQ(configText, *ConfigReportText(*peers.cfg));
  // Keys in ascending order at the top and inside "global".
  EXPECT_LT(configText.find("\"consumer\""), configText.find("\"global\""));
  // Compared by position in the raw text, because parsing it into a JSON object would hide the
  // order in which the keys were sent.
  EXPECT_LT(configText.find("\"global\""), configText.find("\"provider\""));
  EXPECT_LT(configText.find("\"api\""), configText.find("\"authority\""));
  auto config = nlohmann::json::parse(configText);
  // The key stays in the report and its value is emptied, so the shape of the configuration does
  // not change.
  EXPECT_EQ(config["global"]["authority"]["appToken"], "");
  EXPECT_EQ(config["global"]["authority"]["appId"], "app-1");
  // No times were put into the value context, so both fields carry the zero time of year 1 instead
  // of being left out. The location below, in contrast, is absent when unset.
  EXPECT_EQ(j["takeEffectTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["initFinishTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["reportTime"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["version"], "2.5.12");
  EXPECT_FALSE(j.contains("location"));
  // Looks for the token in everything the monitor received and, below, in the captured log, not
  // just in the field where it belongs.
  for (const auto& r : peers.Monitor().Records()) EXPECT_THAT(r.json, Not(HasSubstr("s3cret")));
  for (const auto& l : logs->Take()) EXPECT_THAT(l, Not(HasSubstr("s3cret")));
}

TEST_F(ConfigReportTest, TimesAndLocationFromTheValueContext) {
  Start();
  MakeReporter();
  peers.valueCtx->SetValue(model::ContextKeyTakeEffectTime, cx_common::WallTime(std::chrono::seconds(1700000001)));
  // The half second shows that fractions are kept: 1700000002500 ms becomes 22:13:22.500Z, while
  // the whole second above is written without a fraction.
  peers.valueCtx->SetValue(model::ContextKeyFinishInitTime, cx_common::WallTime(std::chrono::milliseconds(1700000002500)));
  peers.valueCtx->SetCurrentLocation(model::Location{"r1", "z1", "c1", ""}, std::nullopt);
  (void)logs->Take();
  ASSERT_TRUE(reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()));
  auto records = peers.Records("CollectSDKConfiguration");
  ASSERT_EQ(records.size(), 1u);
  auto j = Parse(records[0]);
  EXPECT_EQ(j["takeEffectTime"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(j["initFinishTime"], "2023-11-14T22:13:22.500Z");
  EXPECT_EQ(j["location"], "{region: r1, zone: z1, campus: c1}");
  EXPECT_TRUE(logs->Has("Config of "));
  EXPECT_TRUE(logs->Has("Success to report sdk Config, resp is"));
}

// Unlike the counted statistics, a configuration report hands a bad answer back to the caller as
// an error.
TEST_F(ConfigReportTest, RepliesOtherThanTheTokensUidWithSuccessFail) {
  Start();
  MakeReporter();
  struct Case {
    testing_vestrel::MonitorReplyKind kind;
    uint32_t code;
  };
  for (const Case& k : {Case{testing_vestrel::MonitorReplyKind::kOtherId, 0},
                        Case{testing_vestrel::MonitorReplyKind::kCode, 400001},
                        Case{testing_vestrel::MonitorReplyKind::kStreamError, 0}}) {
    peers.Monitor().AddReply({"CollectSDKConfiguration", k.kind, k.code, 14, "gone", 1});
    auto outcome = model::testutil::OutcomeOf(reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()));
    EXPECT_EQ(outcome.code, model::ErrCodeInvalidResponse) << static_cast<int>(k.kind);
    EXPECT_EQ(outcome.detail, "invalid resp from monitor");
    // Only the broken stream brings an error of its own to attach as the cause; in the other two
    // cases a reply did arrive and was merely not acceptable.
    EXPECT_EQ(outcome.hasCause, k.kind == testing_vestrel::MonitorReplyKind::kStreamError);
  }
  EXPECT_TRUE(logs->Has("fail to reveice resp for Config of  "));
  // With the scripted replies used up the same call succeeds, so earlier failures leave nothing
  // behind in the reporter.
  EXPECT_TRUE(reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()));
}

TEST_F(ConfigReportTest, TheFirstRequestWaitsOneSecondForDiscoverThenSends) {
  PeerOptions o;
  o.discoverReady = false;
  Start(o);
  MakeReporter();
  const size_t others = peers.clock->Sleepers();
  // The first report pauses on the hand-moved clock, so it needs its own thread; called directly,
  // it would block the test before the clock could be advanced.
  auto first = std::async(std::launch::async, [&] { return reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()); });
  ASSERT_TRUE(peers.clock->WaitForSleepers(others + 1));
  EXPECT_TRUE(logs->Has("sdk-ctx-1, discover not ready, sleep 1s to wait discover ready to report config"));
  // Discover becomes ready before the clock moves, so the check after the pause finds it ready and
  // the report goes out.
  peers.MakeDiscoverReady();
  peers.clock->Advance(1s);
  ASSERT_TRUE(first.get());
  EXPECT_EQ(peers.Records("CollectSDKConfiguration").size(), 1u);
}

// The monitor is unreachable as well, which makes the two outcomes differ: a skipped report
// returns success, while one that is really tried fails with a network error.
TEST_F(ConfigReportTest, AFirstRequestStillNotReadyIsSkippedQuietlyAndLaterOnesDoNotWait) {
  PeerOptions o;
  o.discoverReady = false;
  o.monitorReachable = false;
  Start(o);
  MakeReporter();
  const size_t others = peers.clock->Sleepers();
  auto first = std::async(std::launch::async, [&] { return reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()); });
  ASSERT_TRUE(peers.clock->WaitForSleepers(others + 1));
  peers.clock->Advance(1s);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(logs->Has("sdk-ctx-1, after sleep 1s, discover still not ready, skip first report config"));
  // A later request does not look at readiness: the unreachable monitor fails it at once.
  // Nothing moves the clock now: a pause would not end before the reporter is destroyed.
  auto second = std::async(std::launch::async, [&] { return reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()); });
  // Five seconds of real time is ample for a call that does not pause. If it did pause, it would
  // hang, because the clock stands still.
  const bool atOnce = second.wait_for(5s) == std::future_status::ready;
  // Ends a pause that should not be there, so that the get below returns and the test fails
  // instead of hanging.
  if (!atOnce) (void)reporter->Destroy();
  EXPECT_TRUE(atOnce) << "the second request paused";
  auto outcome = model::testutil::OutcomeOf(second.get());
  EXPECT_EQ(outcome.code, model::ErrCodeNetworkError);
  EXPECT_EQ(outcome.detail, "fail to connect to vestrel.monitor");
  EXPECT_TRUE(logs->Has("fail to connect to monitor, err: "));
  EXPECT_EQ(peers.Records("CollectSDKConfiguration").size(), 0u);
}

// The clock is not advanced here, so the report can return only because Destroy wakes it from its
// pause, and it then has to say that the context is gone.
TEST_F(ConfigReportTest, DestroyDuringThePauseEndsTheReport) {
  PeerOptions o;
  o.discoverReady = false;
  Start(o);
  MakeReporter();
  const size_t others = peers.clock->Sleepers();
  auto first = std::async(std::launch::async, [&] { return reporter->ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()); });
  ASSERT_TRUE(peers.clock->WaitForSleepers(others + 1));
  ASSERT_TRUE(reporter->Destroy());
  auto outcome = model::testutil::OutcomeOf(first.get());
  EXPECT_EQ(outcome.code, model::ErrCodeInvalidStateError);
  EXPECT_EQ(outcome.detail, "SDK context has destroyed");
}

// A reporter without Init refuses a configuration report with an error, accepts a kind of
// statistic it does not handle, and can be destroyed.
TEST_F(ConfigReportTest, BeforeInitTheConfigurationIsNotReady) {
  Stat2MonitorReporter fresh;
  auto outcome = model::testutil::OutcomeOf(fresh.ReportStat(model::SDKCfgStat, model::EmptyInstanceGauge()));
  EXPECT_EQ(outcome.code, model::ErrCodeAPIInvalidArgument);
  EXPECT_EQ(outcome.detail, "global Config info not ready");
  EXPECT_TRUE(fresh.ReportStat(model::RouteStat, model::EmptyInstanceGauge()));
  EXPECT_TRUE(fresh.Destroy());
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::monitor
