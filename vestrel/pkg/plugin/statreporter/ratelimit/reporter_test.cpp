// The rate-limit record reporter as a plugin: its settings at Init, its upload task and passes
// against the registry stand-in's monitor, with windows of a real quota assistant whose gauges
// the reporter takes in as the engine would hand them on.
#include "framework/cx_common/json.h"
#include "vestrel/pkg/plugin/statreporter/ratelimit/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/flow/quota/assistant.h"
#include "vestrel/pkg/flow/quota/quota_testing.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/monitor_testing.h"

namespace vestrel::plugin::statreporter::ratelimit {
namespace {

using namespace std::chrono_literals;
using namespace flow::quota::testing;
using ::testing::HasSubstr;
using testsupport::PeerOptions;
namespace quota = flow::quota;

const cx_common::WallTime kStart{std::chrono::seconds(1700000000)};
constexpr char kMethod[] = "CollectRateLimitRecord";

// The function-local static runs the registration once per process, however many tests call it. It
// has to happen before a Client is built, because the client expects the default configuration to
// carry the reporter's settings.
void RegisterKind() {
  static const bool done = [] {
    Registry registry;  // records the settings kind in the process-wide table
    statreporter::Register(registry);
    RegisterPlugin(registry);
    return true;
  }();
  (void)done;
}

nlohmann::json Parse(const testing_vestrel::MonitorRecord& r) { return nlohmann::json::parse(r.json); }

bool Saw(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A client's parts around the reporter: the stand-in, a connection manager, a quota assistant
// published in the value context as the engine publishes it, and scripted rules.
struct Client {
  // The order of the steps counts. The interval is written before the reporter's Init, which
  // copies it. The reporter is set up before any quota is asked for, so its window-created handler
  // is in place when the first window appears; a window without the counters attached by that
  // handler would have its gauges ignored.
  explicit Client(PeerOptions o = {}, std::chrono::nanoseconds interval = 60s) {
    if (!o.wallStart) o.wallStart = kStart;
    peers.Start(o);
    peers.cfg->GetProvider()->GetRateLimit()->SetEnable(true);
    auto own = std::dynamic_pointer_cast<Config>(peers.cfg->GetGlobal()->GetStatReporter()->GetPluginConfig(kName));
    EXPECT_NE(own, nullptr) << "the default configuration carries the reporter's settings";
    if (own) own->ReportInterval = interval;
    peers.Connect();
    peers.supplier.Put(model::TypeRateLimiter, "reject", &reject);
    reporter = std::make_unique<RateLimitRecordReporter>();
    EXPECT_TRUE(reporter->Init(peers.ctx));
    // Closes the loop between the two sides: a gauge that the assistant hands to the scripted
    // engine lands in the reporter's counters.
    engine.forward = [this](model::MetricType t, const model::InstanceGauge& g) { (void)reporter->ReportStat(t, g); };
    quota::AssistantEnv env{&engine, &peers.supplier, peers.valueCtx.get(), &registry, nullptr, peers.clock, &base, &base};
    EXPECT_TRUE(assistant.Init(*peers.cfg, env));
    // UploadPass looks the assistant up under this key; without it a pass would see no live
    // windows.
    peers.valueCtx->SetValue(quota::kContextKeyQuotaAssistant, &assistant);
  }
  // The upload task ends first, because its passes read the assistant through the value context;
  // the peers, which supply the clock and the monitor, stop last.
  ~Client() {
    (void)reporter->Destroy();
    reporter.reset();
    assistant.Destroy();
    peers.Stop();
  }

  // Makes separate requests of the given amount: Ask(kSvc, 1, 7) is seven requests for 1, while
  // Ask(kSvc, 4) is a single request for 4.
  void Ask(const model::ServiceKey& svc, uint32_t amount, int times = 1) {
    for (int i = 0; i < times; ++i) {
      quota::CommonRateLimitRequest req;
      req.DstService = svc;
      req.AcquireAmount = amount;
      auto f = assistant.GetQuota(req);
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      ASSERT_NE((*f)->Get(), nullptr);
    }
  }
  // Null both when the service has no window set and when its set is empty, so a test can use it
  // to show that a window is gone.
  quota::RateLimitWindowPtr Window() {
    auto set = assistant.GetRateLimitWindowSet(kSvc, false);
    return set && !set->GetRateLimitWindows().empty() ? set->GetRateLimitWindows().front() : nullptr;
  }
  // The records of one more pass.
  std::vector<nlohmann::json> Pass() {
    // The monitor keeps the records of earlier passes too, so only those past this count belong to
    // the new one.
    const size_t before = peers.Records(kMethod).size();
    reporter->UploadPass();
    std::vector<nlohmann::json> out;
    auto all = peers.Records(kMethod);
    for (size_t i = before; i < all.size(); ++i) out.push_back(Parse(all[i]));
    return out;
  }
  // Replaces the service's rules by a single one with the id "a", which the records have to give
  // back as ruleId; only the amounts differ between cases.
  void SetRule(const std::string& amounts) { registry.Set(kSvc, Rules("[" + Rule("a", "{}", "", amounts) + "]")); }

  // Declared first and therefore destroyed last, since the members below use its clock, context
  // and configuration.
  testsupport::MonitorPeers peers;
  ratelimiter::reject::RateLimiterReject reject;
  Engine engine;
  flow::quota::testing::Registry registry;
  testsupport::Lines base;  // the assistant's log
  quota::FlowQuotaAssistant assistant;
  std::unique_ptr<RateLimitRecordReporter> reporter;
};

class RateLimitRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterKind();
    // Take hands over the lines captured so far, so a test that discards its result starts the
    // checked part with an empty log.
    logs = testsupport::CaptureReporterLogs();
  }
  std::shared_ptr<testsupport::Lines> logs;
};

TEST_F(RateLimitRecordTest, InitTakesTheIntervalFromItsSettings) {
  struct Case {
    std::optional<std::chrono::nanoseconds> interval;
    const char* error;  // none: Init passes
    std::chrono::nanoseconds want;
  };
  // The values sit around the lower bound: 999 ms just misses it and 1 s meets it. The absent
  // interval shows that Init applies the 60 s default itself, as nothing here calls SetDefault.
  const std::vector<Case> cases{
      {999ms, "invalid reportInterval 999ms for statReporter rateLimitRecord, which must be greater than or equal to 1s", 0s},
      {1s, nullptr, 1s},
      {std::nullopt, nullptr, 60s},
  };
  Client c;
  auto own = std::dynamic_pointer_cast<Config>(c.peers.cfg->GetGlobal()->GetStatReporter()->GetPluginConfig(kName));
  ASSERT_NE(own, nullptr);
  for (const Case& k : cases) {
    // The configuration shares this record, so a change made here is what the next reporter's Init
    // reads.
    own->ReportInterval = k.interval;
    RateLimitRecordReporter r;
    auto st = r.Init(c.peers.ctx);
    if (k.error == nullptr) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(r.GetConfig().ReportInterval, k.want);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(model::GetErrorCodeFromError(&st.error()), model::ErrCodeAPIInvalidConfig);
    EXPECT_THAT(st.error().Message(), HasSubstr(k.error));
  }
}

// What one pass sends for each kind of count, and that the next pass sends none of it again.
TEST_F(RateLimitRecordTest, APassSendsEachCountOnceOverTheMonitorStream) {
  // act produces the counts and check looks at the first pass's records; what the second pass must
  // show is the same for the cases and is tested in the loop below.
  struct Case {
    const char* name;
    std::function<void(Client&)> act;
    std::function<void(const std::vector<nlohmann::json>&)> check;
    const char* logged = nullptr;  // a stat-log line of the second pass
  };
  const std::vector<Case> cases{
      {"grants only",
       [](Client& c) {
         c.SetRule(R"([{"maxAmount":30,"validDuration":"60s"}])");
         // One request for 4 out of 30 is granted whole. pass must be 4, because the amount is
         // counted and not the number of requests.
         c.Ask(kSvc, 4);
       },
       [](const std::vector<nlohmann::json>& records) {
         ASSERT_EQ(records.size(), 1u);
         const auto& r = records[0];
         EXPECT_EQ(r.value("ruleId", ""), "a");
         EXPECT_EQ(r.value("rateLimiter", ""), "reject");
         EXPECT_EQ(r["sdkToken"].value("uid", ""), "5D2F1C8E-0000-4000-8000-00000000C0DE");
         ASSERT_EQ(r["limitStats"].size(), 1u);
         const auto& s = r["limitStats"][0];
         EXPECT_EQ(s.value("pass", 0), 4);
         EXPECT_FALSE(s.contains("periodTimes")) << "no refusal: period_times 0";
         EXPECT_FALSE(s.contains("reason"));
         EXPECT_EQ(s.value("limitDuration", 0), 60);
         EXPECT_EQ(s.value("mode", ""), "LocalMode");
       }},
      {"two amounts of one duration keep the last one's reason",
       [](Client& c) {
         // Both amounts share the key of 1 s and mode, so the second replaces the first's entry
         // when the window's counters are made. One statistic results, and its reason names 9
         // although the limit of 5 does the refusing.
         c.SetRule(R"([{"maxAmount":5,"validDuration":"1s"},{"maxAmount":9,"validDuration":"1s"}])");
         c.Ask(kSvc, 1, 7);  // the client's clock stands still: one stage, 5 granted and 2 refused
       },
       [](const std::vector<nlohmann::json>& records) {
         ASSERT_EQ(records.size(), 1u);
         ASSERT_EQ(records[0]["limitStats"].size(), 1u);
         const auto& s = records[0]["limitStats"][0];
         EXPECT_EQ(s.value("periodTimes", 0), 2);
         EXPECT_EQ(s.value("reason", ""), "amount:9/1s");
         EXPECT_EQ(s.value("limitDuration", 0), 1);
       }},
      {"a shaping refusal names the limiter and the instance count",
       [](Client& c) {
         c.SetRule(R"([{"maxAmount":30,"validDuration":"60s"}])");
         c.Ask(kSvc, 1);
         auto w = c.Window();
         ASSERT_NE(w, nullptr);
         quota::RateLimitGauge g;  // as the window reports a refusal of its shaping plugin
         g.Window = w.get();
         g.Type = quota::TrafficShapingLimited;
         g.LimitModeType = quota::LimitLocalMode;
         // The gauge is handed over directly, so this amount of 3 has to come back as periodTimes
         // 3.
         g.Amount = 3;
         ASSERT_TRUE(c.reporter->ReportStat(model::RateLimitStat, g));
       },
       [](const std::vector<nlohmann::json>& records) {
         ASSERT_EQ(records.size(), 1u);
         ASSERT_EQ(records[0]["limitStats"].size(), 2u) << "the shaping refusal first, then the grant";
         // ReportWindows walks the shaping counters before the amount counters, which puts the
         // refusal at index 0.
         const auto& s = records[0]["limitStats"][0];
         EXPECT_EQ(s.value("reason", ""), "rateLimiter: reject instance_count:1");
         EXPECT_EQ(s.value("periodTimes", 0), 3);
         // A shaping statistic has the duration 0, and the JSON form leaves zero fields out.
         EXPECT_FALSE(s.contains("limitDuration"));
         EXPECT_EQ(records[0]["limitStats"][1].value("pass", 0), 1);
       }},
      {"a deleted window is reported once more",
       [](Client& c) {
         c.SetRule(R"([{"maxAmount":30,"validDuration":"60s"}])");
         c.Ask(kSvc, 2);
         auto w = c.Window();
         ASSERT_NE(w, nullptr);
         // With the window gone from the set, its count of 2 can reach a record only through the
         // map that the WindowDeleted gauge fills.
         c.assistant.Cache().Remove(w->ID);
         ASSERT_EQ(c.Window(), nullptr) << "the set no longer lists it";
       },
       [](const std::vector<nlohmann::json>& records) {
         ASSERT_EQ(records.size(), 1u);
         EXPECT_EQ(records[0]["limitStats"][0].value("pass", 0), 2);
       }},
      {"a service without rule sends what it asked for",
       [](Client& c) {
         // With an empty rule list the gauges come without a window and are summed per service,
         // here 3 + 4 = 7.
         c.registry.Set(kSvc, Rules("[]"));
         c.Ask(kSvc, 3);
         c.Ask(kSvc, 4);
       },
       [](const std::vector<nlohmann::json>& records) {
         ASSERT_EQ(records.size(), 1u);
         EXPECT_FALSE(records[0].contains("limitStats"));
         EXPECT_EQ(records[0]["requestsCount"].value("totalRequests", 0), 7);
         // Equal to the total, because without a rule nothing is refused.
         EXPECT_EQ(records[0]["requestsCount"].value("passRequests", 0), 7);
       },
       R"(found no rule service {namespace: "ns", service: "svc"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client for each case, so that no counts, records or stream totals carry over.
    Client c;
    k.act(c);
    (void)logs->Take();
    auto first = c.Pass();
    for (const auto& r : first) {
      EXPECT_EQ(r.value("namespace", ""), "ns");
      EXPECT_EQ(r.value("service", ""), "svc");
      // The fixed 4 at the head of the third group is the version digit of a random UUID; capital
      // letters would fail the match.
      EXPECT_THAT(r.value("id", ""), ::testing::MatchesRegex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    }
    k.check(first);
    EXPECT_TRUE(Saw(logs->Take(), "Success to report ratelimit record, resp is "));
    EXPECT_TRUE(c.Pass().empty()) << "nothing since the last pass";
    auto lines = logs->Take();
    EXPECT_FALSE(Saw(lines, "sdk ratelimit record:"));
    // Set for the service without a rule: its counter stays in the map at zero after the first
    // pass, so the second pass still logs the service but makes no record.
    if (k.logged != nullptr) {
      EXPECT_TRUE(Saw(lines, k.logged));
    }
    EXPECT_EQ(c.peers.Monitor().StreamsOpened(kMethod), 2) << "an empty pass still opens its stream";
    EXPECT_EQ(c.peers.Monitor().StreamsClosed(kMethod), 2);
  }
}

TEST_F(RateLimitRecordTest, WithTheMonitorDownEveryPassDrainsAndLogsItsRecords) {
  PeerOptions o;
  o.monitorReachable = false;
  Client c(o);
  c.SetRule(R"([{"maxAmount":30,"validDuration":"60s"}])");
  c.Ask(kSvc, 5);
  (void)logs->Take();
  EXPECT_TRUE(c.Pass().empty());
  auto lines = logs->Take();
  EXPECT_TRUE(Saw(lines, "fail to connect to monitor to report ratelimit Record, error "));
  EXPECT_TRUE(Saw(lines, "sdk ratelimit record:id: \"")) << "the record still goes to the stat log";
  EXPECT_TRUE(Saw(lines, "pass: 5"));
  EXPECT_TRUE(Saw(lines, "Skip to report ratelimit record to monitor for connection problem, id: "));
  // The counts were drained: with the monitor back, nothing of them is sent.
  c.peers.engine->Set("vestrel.monitor", "127.0.0.1", static_cast<uint32_t>(c.peers.standin->Port()));
  // This time a stream does open, so the empty result comes from drained counters and not from a
  // failed connection. The total below is 1 because the first pass got no stream.
  EXPECT_TRUE(c.Pass().empty());
  EXPECT_EQ(c.peers.Monitor().StreamsOpened(kMethod), 1);
  EXPECT_FALSE(Saw(logs->Take(), "sdk ratelimit record:"));
}

// Time moves only through Advance, so the edge can be hit exactly: with an interval of 2 s nothing
// has run at 1.999 s, and the pass runs at 2 s.
TEST_F(RateLimitRecordTest, TheTaskRunsOnePassPerIntervalAndEndsAtDestroy) {
  Client c({}, 2s);
  c.SetRule(R"([{"maxAmount":30,"validDuration":"60s"}])");
  c.Ask(kSvc, 1);
  ASSERT_TRUE(c.reporter->Start());
  // The task has to be asleep before the clock moves, or its interval would be measured from the
  // advanced time.
  ASSERT_TRUE(c.peers.clock->WaitForSleepers(1));
  // Read before the clock moves, so that the sleep entered after the pass can be told from the one
  // already under way.
  const uint64_t entries = c.peers.clock->SleepEntries();
  c.peers.clock->Advance(1999ms);
  EXPECT_EQ(c.peers.Monitor().StreamsOpened(kMethod), 0) << "the first pass comes one interval after Start";
  c.peers.clock->Advance(1ms);
  ASSERT_TRUE(c.peers.clock->WaitForSleepEntries(entries + 1)) << "the pass ran and the task sleeps again";
  EXPECT_EQ(c.peers.Records(kMethod).size(), 1u);
  EXPECT_EQ(c.peers.Monitor().StreamsClosed(kMethod), 1);
  // Destroy waits for the task, so the closing line is in the log by the time it is read.
  ASSERT_TRUE(c.reporter->Destroy());
  EXPECT_TRUE(Saw(logs->Take(), "uploadRateLimitRecord of rateLimitRecord stat_monitor has been terminated"));
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::ratelimit
