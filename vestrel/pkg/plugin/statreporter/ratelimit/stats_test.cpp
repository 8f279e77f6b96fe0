// The rate-limit record reporter's counting: statistics attached to new windows, gauges taken in,
// and the records of a pass, with windows of a real quota assistant and scripted plugins.
#include "vestrel/pkg/plugin/statreporter/ratelimit/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "vestrel/pkg/flow/quota/quota_testing.h"
#include "vestrel/pkg/model/pb/pb_testing.h"
#include "vestrel/pkg/plugin/statreporter/ratelimit/config.h"

namespace vestrel::plugin::statreporter::ratelimit {
namespace {

using namespace std::chrono_literals;
using namespace flow::quota::testing;
// Before the plugin layer's names of the same spelling.
using Engine = flow::quota::testing::Engine;
using Registry = flow::quota::testing::Registry;
using Supplier = flow::quota::testing::Supplier;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Slot of the window's plugin data in which the counters keep their statistics; the test that
// reads a window's data directly must use the same number.
constexpr int32_t kPluginIndex = 7;

// Joins a real quota assistant to the counters under test: a request sent with Ask makes the
// assistant emit gauges, the engine hook hands them to Intake, and Pass drains them into records.
// The hooks capture `this`, so a fixture has to stay where it was built; the non-copyable counters
// member rules out copies.
struct Fixture {
  Fixture() {
    cfg = config::NewDefaultConfiguration({"127.0.0.1:8091"});
    cfg->GetProvider()->GetRateLimit()->SetEnable(true);
    engine.forward = [this](model::MetricType t, const model::InstanceGauge& g) { counters.Intake(t, g); };
    // Subscribed before the first request, because a window gets its statistics only from its
    // creation event, and gauges are counted into those statistics.
    supplier.RegisterEventSubscriber(model::OnRateLimitWindowCreated,
                                     {[this](const model::PluginEvent& e) { return counters.OnWindowCreated(e); }});
    // The environment holds plain pointers to fixture members, so these must outlive the
    // assistant; the member order below sees to that.
    flow::quota::AssistantEnv env{&engine, &supplier, nullptr, &registry, nullptr, clock, &base, &base};
    EXPECT_TRUE(assistant.Init(*cfg, env).has_value());
    // The token is left without an address on purpose, so that the records show the one passed to
    // CollectPass.
    token.set_uid("UID-1");
  }

  // Waits for the answer and returns it; a refusal is an answer too and comes back non-null. Null
  // means that GetQuota itself failed, which is also recorded as a test failure. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  model::QuotaResponsePtr Ask(model::StringMap labels, uint32_t amount = 1) {
    flow::quota::CommonRateLimitRequest req;
    req.DstService = kSvc;
    req.Labels = std::move(labels);
    req.AcquireAmount = amount;
    auto f = assistant.GetQuota(req);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
    return f ? (*f)->Get() : nullptr;
  }
  // Gives the service an empty rule list before asking, so the request takes the path without a
  // rule and its units land in the per-service counter instead of a window.
  void AskOther(const std::string& service, uint32_t amount) {
    flow::quota::CommonRateLimitRequest req;
    req.DstService = {"ns", service};
    req.AcquireAmount = amount;
    registry.Set(req.DstService, Rules("[]"));
    auto f = assistant.GetQuota(req);
    ASSERT_TRUE(f.has_value());
  }
  // Runs one pass over the window sets the assistant has now. It drains, so a second call shows
  // only what was counted in between.
  std::vector<::v1::RateLimitRecord> Pass() {
    return counters.CollectPass(assistant.GetAllWindowSets(), token, "10.0.0.1", *clock, PassLogs{&stat});
  }

  // Members are destroyed in reverse order: the assistant goes before the counters, supplier,
  // registry, engine and loggers it was given pointers to.
  model::pb::testing::Lines base, stat;
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>();
  std::unique_ptr<config::ConfigurationImpl> cfg;
  Engine engine;
  Registry registry;
  Supplier supplier;
  RateLimitCounters counters{kPluginIndex};
  flow::quota::FlowQuotaAssistant assistant;
  ::v1::SDKToken token;
};

// The limit is inclusive: 999ms is refused and exactly 1s passes. A missing interval is an error
// in Verify, and SetDefault is what fills in 60s.
TEST(RateLimitRecordConfig, TheIntervalMustBeAtLeastOneSecond) {
  struct Case {
    std::optional<std::chrono::nanoseconds> interval;
    const char* error;  // none: valid
  };
  const std::vector<Case> cases{
      {std::nullopt, "reportInterval of statReporter rateLimitRecord not configured"},
      {999ms, "invalid reportInterval 999ms for statReporter rateLimitRecord, which must be greater than or equal to 1s"},
      {1s, nullptr},
      {60s, nullptr},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.ReportInterval = c.interval;
    auto st = cfg.Verify();
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(model::GetErrorCodeFromError(&st.error()), model::ErrCodeAPIInvalidConfig);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
  }
  Config absent;
  absent.SetDefault();
  EXPECT_EQ(absent.ReportInterval, std::chrono::nanoseconds(60s));
}

// The window is made by the first matching request, so a single Ask both creates it and counts
// into it; a count found afterwards shows that the statistics were attached in time.
TEST(RateLimitRecordStats, NewWindowsGetTheirStatisticsBeforeAnyGauge) {
  Fixture f;
  // Two amounts of 1 s: the later one's reason holds for that length.
  f.registry.Set(kSvc, Rules("[" + Rule("a", R"({"k":{"value":"v"}})", "",
                                        R"([{"maxAmount":5,"validDuration":"1s"},{"maxAmount":9,"validDuration":"1s"},)"
                                        R"({"maxAmount":100,"validDuration":"60s"}])") +
                             "]"));
  // The label must match the rule, otherwise no window of this rule would be made; it is also the
  // source of the "k:v" text checked below.
  ASSERT_NE(f.Ask({{"k", "v"}}), nullptr);
  auto sets = f.assistant.GetAllWindowSets();
  ASSERT_EQ(sets.size(), 1u);
  auto windows = sets.begin()->second->GetRateLimitWindows();
  ASSERT_EQ(windows.size(), 1u);
  const std::any* any = windows[0]->GetPluginData(kPluginIndex);
  ASSERT_NE(any, nullptr);
  // The cast copies the shared pointer into a temporary, but the reference stays valid: the window
  // holds its own pointer to the same data, and `windows` holds the window.
  const statData& data = *std::any_cast<statDataPtr>(*any);
  EXPECT_EQ(data.ruleMatchLabels, "k:v");
  ASSERT_EQ(data.trafficShapingLimited.size(), 2u);
  EXPECT_EQ(data.trafficShapingLimited.at(flow::quota::LimitGlobalMode)->reason, "rateLimiter: reject");
  EXPECT_EQ(data.amountStats.size(), 8u) << "four modes for each of two lengths";
  EXPECT_EQ(data.amountStats.at({1, flow::quota::LimitLocalMode})->reason, "amount:9/1s");
  EXPECT_EQ(data.amountStats.at({60, flow::quota::LimitDegradeMode})->reason, "amount:100/60s");
  // The request itself was counted as a grant of every amount: twice under the shared 1 s key.
  EXPECT_EQ(data.amountStats.at({1, flow::quota::LimitLocalMode})->passNum.load(), 2);
  EXPECT_EQ(data.amountStats.at({60, flow::quota::LimitLocalMode})->passNum.load(), 1);
}

// The clock is a fake one that nobody advances, so all five requests fall into the same 60s period
// and the amount of 3 is used up by the first three.
TEST(RateLimitRecordStats, APassSendsWhatWasCountedOnceAndIdleWindowsNothing) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", "", R"([{"maxAmount":3,"validDuration":"60s"}])") + "]"));
  for (int i = 0; i < 5; ++i) ASSERT_NE(f.Ask({}, 1), nullptr);  // 3 granted, 2 refused
  auto records = f.Pass();
  ASSERT_EQ(records.size(), 1u);
  const ::v1::RateLimitRecord& r = records[0];
  EXPECT_THAT(r.id(), ::testing::MatchesRegex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$"));
  EXPECT_EQ(r.sdk_token().uid(), "UID-1");
  EXPECT_EQ(r.sdk_token().ip(), "10.0.0.1") << "a token without address gets the client's";
  EXPECT_EQ(r.namespace_(), "ns");
  EXPECT_EQ(r.service(), "svc");
  EXPECT_EQ(r.rule_id(), "a");
  EXPECT_EQ(r.rate_limiter(), "reject");
  EXPECT_FALSE(r.has_requests_count());
  // Grants and refusals share the entry for 60s and local mode; the entries of the other modes
  // stayed at zero and are left out.
  ASSERT_EQ(r.limit_stats_size(), 1);
  const ::v1::LimitStat& s = r.limit_stats(0);
  EXPECT_EQ(s.pass(), 3u);
  EXPECT_EQ(s.period_times(), 2u);
  EXPECT_EQ(s.reason(), "amount:3/60s");
  EXPECT_EQ(s.limit_duration(), 60u);
  EXPECT_EQ(s.mode(), ::v1::LocalMode);
  EXPECT_TRUE(f.Pass().empty()) << "nothing since the last pass: an idle window sends nothing";
}

// Passes are counted in quota units, not in requests: one request for 4 units gives a pass count
// of 4. The reason is filled in only when there were refusals.
TEST(RateLimitRecordStats, GrantsOnlyLeaveTheReasonEmpty) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", "", R"([{"maxAmount":30,"validDuration":"60s"}])") + "]"));
  ASSERT_NE(f.Ask({}, 4), nullptr);
  auto records = f.Pass();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].limit_stats_size(), 1);
  EXPECT_EQ(records[0].limit_stats(0).pass(), 4u);
  EXPECT_EQ(records[0].limit_stats(0).period_times(), 0u);
  EXPECT_EQ(records[0].limit_stats(0).reason(), "");
}

TEST(RateLimitRecordStats, ShapingRefusalsNameTheLimiterAndTheInstanceCount) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", R"("action":"scripted")") + "]"));
  // The limiter named by the rule's action now refuses each request, so the refused units add up
  // to 2 + 3 = 5. Shaping has no period, hence the duration of 0 below.
  f.supplier.scripted.answer = {model::QuotaResultLimited, "full", 0ns};
  ASSERT_NE(f.Ask({}, 2), nullptr);
  ASSERT_NE(f.Ask({}, 3), nullptr);
  auto records = f.Pass();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].limit_stats_size(), 1);
  EXPECT_EQ(records[0].limit_stats(0).reason(), "rateLimiter: scripted instance_count:1");
  EXPECT_EQ(records[0].limit_stats(0).period_times(), 5u);
  EXPECT_EQ(records[0].limit_stats(0).limit_duration(), 0u);
  EXPECT_EQ(records[0].limit_stats(0).mode(), ::v1::LocalMode);
}

// A rule without an action runs on the "reject" limiter, and its shaping refusals are reported under
// that name with the window's instance count.
TEST(RateLimitRecordStats, AShapingRefusalOfARuleWithoutActionNamesTheRejectLimiter) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", "", R"([{"maxAmount":30,"validDuration":"60s"}])") + "]"));
  // This grant creates the window and also adds one pass to the 60s amount, so the record will
  // hold an amount entry beside the shaping one.
  ASSERT_NE(f.Ask({}, 1), nullptr);
  auto sets = f.assistant.GetAllWindowSets();
  ASSERT_EQ(sets.size(), 1u);
  auto window = sets.begin()->second->GetRateLimitWindows().at(0);
  ASSERT_EQ(window->Rule->action().value(), "reject");
  // Built by hand and given straight to Intake, so that the refusal is counted as shaping and not
  // against the amount. The gauge carries a raw window pointer; `window` keeps the object alive
  // during the call.
  flow::quota::RateLimitGauge refused;
  refused.Window = window.get();
  refused.Type = flow::quota::TrafficShapingLimited;
  refused.LimitModeType = flow::quota::LimitLocalMode;
  refused.Amount = 2;
  f.counters.Intake(model::RateLimitStat, refused);
  auto records = f.Pass();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rate_limiter(), "reject");
  const ::v1::LimitStat* shaping = nullptr;
  for (const auto& s : records[0].limit_stats()) {
    // A duration of 0 tells the shaping entry from the 60s amount entry, whatever their order.
    if (s.limit_duration() == 0) shaping = &s;
  }
  ASSERT_NE(shaping, nullptr);
  EXPECT_EQ(shaping->reason(), "rateLimiter: reject instance_count:1");
  EXPECT_EQ(shaping->period_times(), 2u);
  EXPECT_EQ(shaping->mode(), ::v1::LocalMode);
}

TEST(RateLimitRecordStats, ADeletedWindowIsReportedOnceMoreThenNever) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", "", R"([{"maxAmount":30,"validDuration":"60s"}])") + "]"));
  ASSERT_NE(f.Ask({}, 2), nullptr);
  auto sets = f.assistant.GetAllWindowSets();
  auto window = sets.begin()->second->GetRateLimitWindows().at(0);
  // Removal from the cache reaches the counters through the engine hook, which puts the window on
  // the deleted list.
  f.assistant.Cache().Remove(window->ID);
  // Gives up the test's own pointer; the deleted list shares ownership, so the two units granted
  // earlier can still be reported.
  window.reset();
  EXPECT_EQ(f.counters.DeletedWindows(), 1u);
  auto records = f.Pass();
  ASSERT_EQ(records.size(), 1u) << "from the deleted list; the set no longer lists it";
  EXPECT_EQ(records[0].limit_stats(0).pass(), 2u);
  EXPECT_EQ(f.counters.DeletedWindows(), 0u);
  EXPECT_TRUE(f.Pass().empty());
}

TEST(RateLimitRecordStats, ServicesWithoutRuleAreCountedAndLoggedEveryPass) {
  Fixture f;
  f.AskOther("lone", 3);
  f.AskOther("lone", 4);
  f.AskOther("other", 1);
  auto records = f.Pass();
  ASSERT_EQ(records.size(), 2u);
  // Keyed by name, so the checks do not depend on the order in which the services are reported.
  std::map<std::string, ::v1::RateLimitRecord> byService;
  for (const auto& r : records) byService[r.service()] = r;
  const ::v1::LimitRequestsCount& lone = byService.at("lone").requests_count();
  // The two requests add up to 3 + 4 = 7 units, all counted as passed because no rule could refuse
  // them.
  EXPECT_EQ(lone.total_requests(), 7u);
  EXPECT_EQ(lone.pass_requests(), 7u);
  EXPECT_EQ(lone.reject_requests(), 0u);
  EXPECT_EQ(lone.mode(), ::v1::UnknownMode);
  EXPECT_TRUE(byService.at("lone").rule_id().empty());
  EXPECT_EQ(byService.at("lone").limit_stats_size(), 0);
  // Nothing asked since: logged, not sent.
  f.stat.Take();
  EXPECT_TRUE(f.Pass().empty());
  EXPECT_EQ(f.stat.Count(R"(found no rule service {namespace: "ns", service: "lone"})"), 1);

  // A deleted instance list sends the rest once and forgets the service.
  f.AskOther("lone", 2);
  model::ServiceEventObject gone;
  // The event kind matters: it is the deletion of the instance list that marks the no-rule counter
  // for removal.
  gone.SvcEventKey = {{"ns", "lone"}, model::EventInstances};
  ASSERT_TRUE(f.counters.OnServiceDeleted(model::PluginEvent{model::OnServiceDeleted, gone}).has_value());
  // The mark alone drops nothing: this pass sends the remaining 2 units and then forgets the
  // service.
  records = f.Pass();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].requests_count().total_requests(), 2u);
  EXPECT_EQ(f.counters.NoRuleServices(), 1u) << "only the other service is left";
}

// Eight threads ask 200 times for one unit, far below the amount of 1000000, so each request is a
// grant and the total must be 1600.
TEST(RateLimitRecordStats, CountsFromManyThreadsAreDrainedExactlyOnce) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", "", R"([{"maxAmount":1000000,"validDuration":"60s"}])") + "]"));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> drained{0};
  std::thread passer([&] {
    while (!stop.load()) {
      for (const auto& r : f.Pass())
        for (const auto& s : r.limit_stats()) drained.fetch_add(s.pass());
    }
  });
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)f.Ask({}, 1);
    });
  }
  for (auto& t : askers) t.join();
  // Stopped only after the askers have ended, and joined before the last pass, since passes must
  // not overlap.
  stop.store(true);
  passer.join();
  // Collects the units added after the background thread's last pass.
  for (const auto& r : f.Pass())
    for (const auto& s : r.limit_stats()) drained.fetch_add(s.pass());
  // A lost unit would make the sum smaller, one drained twice would make it larger.
  EXPECT_EQ(drained.load(), 1600);
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::ratelimit
