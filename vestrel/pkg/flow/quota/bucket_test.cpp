/*
 * Checks the token buckets and their front on a fake clock that a test moves by hand, so stage
 * changes and stale quota come about without waiting. Fixture builds a rule and a front for it,
 * with a recording logger and engine behind them. Tests feed server answers in through Remote, ask
 * for tokens through Take or Granted, and read the outcome from the buckets, gauges and log lines.
 * Both recorders empty themselves when read, so a test that wants the lines of one step must first
 * take the earlier ones. The last two tests run takes on eight threads to check that totals hold
 * under contention.
 */
#include "vestrel/pkg/flow/quota/bucket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/model/engine.h"

namespace vestrel::flow::quota {
namespace {

using api::v1::model::Rule;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A minute boundary, so that 1 s and 60 s stages start together at the test's start.
constexpr int64_t kStartMilli = 1'700'000'040'000;

// Keeps log lines in memory as "<level> <message>", which is why expected texts in the tests can
// start with "2 " or "3 ". The mutex is needed because the concurrency tests allocate, and so may
// log, from several threads.
class Lines final : public log::Logger {
 public:
  // Reports each level as on, so that no line is held back before Write sees it.
  bool IsLevelEnabled(int) const override { return true; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int level, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::to_string(level) + " " + std::string(message));
  }
  // Moves the lines out and leaves the list empty, so the next call returns just what was written
  // since.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// An engine that stores the reported rate-limit gauges. It copies each one, because the reference
// is known to be good only during the call; the other two engine calls fail, so a bucket that came
// to depend on them would show up.
class Gauges final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType type, const model::InstanceGauge& stat) override {
    EXPECT_EQ(type, model::RateLimitStat);
    // The cast checks the dynamic type: a gauge of another type fails the test and is not stored,
    // rather than being read as a RateLimitGauge.
    const auto* g = dynamic_cast<const RateLimitGauge*>(&stat);
    EXPECT_NE(g, nullptr);
    if (g != nullptr) {
      std::lock_guard lock(mu);
      seen.push_back(*g);
    }
    return cx_common::Ok();
  }
  std::vector<RateLimitGauge> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "the buckets look nothing up");
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "the buckets report no call");
  }
  std::mutex mu;
  std::vector<RateLimitGauge> seen;
};

// A rate-limit window of plain fields. The front keeps a pointer to it, so it must outlive the
// front; the fields can be set freely until the front is made.
class Window final : public RateLimitWindow {
 public:
  const std::string& GetUniqueKey() const override { return key; }
  // Together with the key this gives the "svc#ns-7" that the tests look for in the log lines.
  int64_t GetID() const override { return 7; }
  const Rule& GetRule() const override { return rule; }
  uint32_t InstanceCount() const override { return instances; }
  model::Engine* GetEngine() const override { return engine; }

  std::string key = "svc#ns";
  Rule rule;
  uint32_t instances = 1;
  model::Engine* engine = nullptr;
};

// One rule amount: at most `max` tokens in each stage of length `duration`.
struct AmountSpec {
  uint32_t max;
  std::chrono::milliseconds duration;
};

// A window of one rule with its buckets on a fake clock at kStartMilli.
struct Fixture {
  // The rule, instance count and engine are all set before the front is made, since the buckets
  // take their amounts and count at construction. Amounts may come in any order; the front sorts
  // them.
  explicit Fixture(Rule::Type type, std::vector<AmountSpec> amounts, uint32_t instances = 1,
                   Rule::AmountMode mode = Rule::GLOBAL_TOTAL, Rule::FailoverType failover = Rule::FAILOVER_LOCAL,
                   bool degradeWithTotal = false) {
    window.rule.set_type(type);
    window.rule.set_amount_mode(mode);
    window.rule.set_failover(failover);
    for (const auto& a : amounts) {
      auto* amount = window.rule.add_amounts();
      amount->mutable_maxamount()->set_value(a.max);
      // The protobuf duration wants whole seconds and a nanosecond rest: 1500 ms becomes 1 s and
      // 500,000,000 ns.
      amount->mutable_validduration()->set_seconds(a.duration.count() / 1000);
      amount->mutable_validduration()->set_nanos(static_cast<int32_t>(a.duration.count() % 1000 * 1000000));
    }
    window.instances = instances;
    window.engine = &gauges;
    auto made = NewRemoteAwareQpsBucket(&window, degradeWithTotal, BucketEnv{clock, &lines});
    // An EXPECT and not an ASSERT, as ASSERT returns from the function and cannot be used in a
    // constructor. On failure `front` stays null.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    if (made) front = *made;
  }

  // The clock's wall time without the window's time difference; a test that sets one has to add it
  // itself.
  int64_t Now() const { return WallMilli(*clock); }
  model::QuotaResponsePtr Take(uint32_t amount = 1) { return front->Allocate(amount); }
  // How many of `n` single-token requests are granted.
  int Granted(int n) {
    // Goes on after a refusal, so all `n` requests are made and refused ones leave their gauges
    // and limited counts too.
    int granted = 0;
    for (int i = 0; i < n; ++i) granted += Take()->Code == model::QuotaResultOk ? 1 : 0;
    return granted;
  }
  // The index follows the sorted order, shortest duration first, not the order in which the test
  // listed the amounts.
  TokenBucket& Bucket(size_t i) { return *front->GetTokenBuckets().at(i); }
  // Plays a server answer. The duration picks the bucket, and `serverTime` decides which stage the
  // answer belongs to.
  void Remote(int64_t left, int64_t serverTime, std::chrono::milliseconds d, uint32_t clients = 1) {
    front->SetRemoteQuota(RemoteQuotaResult{left, clients, serverTime, d.count()});
  }

  std::shared_ptr<cx_common::FakeClock> clock =
      std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::milliseconds(kStartMilli)));
  Lines lines;
  Gauges gauges;
  Window window;
  // Declared last and so destroyed first, while the window, engine and logger it points to still
  // exist.
  std::shared_ptr<RemoteAwareQpsBucket> front;
};

TEST(QuotaBuckets, StageStartIsTheTimeLessItsRemainder) {
  struct Case {
    int64_t t, d, start;
  };
  // The last case needs rounding down: in C++ -1 % 1000 is -1, so a plain t - t % d would give 0,
  // a start later than the time itself. The true start is -1000.
  const Case cases[] = {{1500, 1000, 1000}, {1000, 1000, 1000}, {999, 1000, 0}, {61000, 60000, 60000}, {-1, 1000, -1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(StageStart(c.t, c.d), c.start);
  }
}

TEST(RateLimitGaugeRecord, NumbersTheReportersSend) {
  struct Case {
    int got, want;
  };
  // The values are pinned one by one because reordering the enums would compile and yet change the
  // numbers sent. Note the gap: 3 is not among the checked types, and QuotaGranted is 4.
  const Case cases[] = {{TrafficShapingLimited, 0}, {QuotaLimited, 1}, {WindowDeleted, 2}, {QuotaGranted, 4},
                        {LimitUnknownMode, 0},      {LimitGlobalMode, 1}, {LimitLocalMode, 2}, {LimitDegradeMode, 3}};
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A rate-limit record names no instance.
  RateLimitGauge g;
  EXPECT_EQ(g.GetCalledInstance(), nullptr);
  EXPECT_EQ(g.GetPort(), -1);
  EXPECT_EQ(g.GetNamespace(), "");
}

TEST(QuotaBuckets, BucketsAreSortedShortestFirstWithTheirAmounts) {
  Fixture f(Rule::LOCAL, {{1000, 60s}, {10, 1s}, {100, 10s}});
  ASSERT_EQ(f.front->GetTokenBuckets().size(), 3u);
  EXPECT_EQ(f.Bucket(0).ValidDurationMilli(), 1000);
  EXPECT_EQ(f.Bucket(0).RuleTokenAmount(), 10u);
  EXPECT_EQ(f.Bucket(1).ValidDurationSecond(), 10u);
  EXPECT_EQ(f.Bucket(2).ValidDurationMilli(), 60000);
  // A local bucket is full from construction, before any take has started a stage.
  EXPECT_EQ(f.Bucket(2).TokenLeft(), 1000);
}

// With no bucket to ask there is none that could refuse, so the request is granted, and the info
// text tells this apart from a normal grant.
TEST(QuotaBuckets, NoAmountGrantsWithItsInfo) {
  Fixture f(Rule::GLOBAL, {});
  auto r = f.Take();
  EXPECT_EQ(r->Code, model::QuotaResultOk);
  EXPECT_EQ(r->Info, "rule has no amount config");
}

TEST(QuotaBuckets, AnAmountWithoutAUsableDurationFailsTheWindow) {
  for (int64_t nanos : {0, 500000}) {  // none, and half a millisecond
    SCOPED_TRACE(nanos);
    Window w;
    auto* a = w.rule.add_amounts();
    a->mutable_maxamount()->set_value(5);
    // For 0 the duration field is left unset, which tests an absent duration and not one that is
    // present and zero.
    if (nanos > 0) a->mutable_validduration()->set_nanos(static_cast<int32_t>(nanos));
    // Half a millisecond would be cut to 0 ms, and a stage start cannot be worked out with a
    // remainder by 0, so the window has to fail here and not at the first take.
    auto made = NewRemoteAwareQpsBucket(&w, false, {});
    ASSERT_FALSE(made.has_value());
    EXPECT_THAT(made.error().Message(), HasSubstr("invalid rateLimit rule duration"));
  }
}

// 1 s and 60 s amounts where the 60 s one limits: the token the 1 s bucket gave goes back in the
// same call, and one limit gauge names the 60 s bucket.
TEST(QuotaBuckets, TheLongerAmountLimitsAndTheShorterGetsItsTokenBack) {
  struct Case {
    const char* what;
    Rule::Type type;
    bool remote;
    LimitMode mode;
  };
  const Case cases[] = {
      {"local", Rule::LOCAL, false, LimitLocalMode},
      {"global with fresh remote quota", Rule::GLOBAL, true, LimitGlobalMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 60 s amount is listed first, yet Bucket(0) below is the 1 s one, because the front has
    // sorted them.
    Fixture f(c.type, {{60, 60s}, {10, 1s}});
    if (c.remote) {
      f.Remote(10, f.Now(), 1s);
      f.Remote(2, f.Now(), 60s);
    } else {
      // Drain the local 60 s bucket to 2 tokens without touching the 1 s one.
      UpdateIdentifier id;
      // Takes 58 of 60 straight from the bucket. Going through the front would also use up the 1 s
      // bucket and leave gauges that upset the counts below.
      for (int i = 0; i < 58; ++i) (void)f.Bucket(1).TryAllocateToken(1, f.Now(), id, TokenBucketMode::Local);
    }
    // Two requests take from both buckets: the 1 s one goes from 10 to 8, the 60 s one from 2 to
    // 0.
    EXPECT_EQ(f.Granted(2), 2);
    EXPECT_EQ(f.Bucket(0).TokenLeft(), 8);
    std::vector<RateLimitGauge> granted = f.gauges.Take();
    ASSERT_EQ(granted.size(), 4u) << "one grant gauge per bucket and request";
    EXPECT_EQ(granted[0].Type, QuotaGranted);
    EXPECT_EQ(granted[0].Duration, 1u);
    EXPECT_EQ(granted[1].Duration, 60u);
    EXPECT_EQ(granted[1].LimitModeType, c.mode);

    // The 1 s bucket is asked first and drops to 7; the 60 s bucket then refuses, and the front
    // returns the token, making it 8 again.
    auto r = f.Take();
    EXPECT_EQ(r->Code, model::QuotaResultLimited);
    EXPECT_EQ(f.Bucket(0).TokenLeft(), 8) << "the 1 s token came back";
    // The refused take leaves no debt: the count is back at 0 and not at -1, so a later give-back
    // is not swallowed.
    EXPECT_EQ(f.Bucket(1).TokenLeft(), 0);
    std::vector<RateLimitGauge> limited = f.gauges.Take();
    // The 1 s bucket had agreed, but a request that fails as a whole must not report a grant for
    // it.
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0].Type, QuotaLimited);
    EXPECT_EQ(limited[0].Duration, 60u);
    EXPECT_EQ(limited[0].LimitModeType, c.mode);
    EXPECT_EQ(limited[0].Amount, 1u);
    EXPECT_EQ(limited[0].Window, &f.window);

    UsageInfo usage = f.front->GetQuotaUsed(f.Now());
    // Counted only when the remote quota was used.
    EXPECT_EQ(usage.Passed[1s], c.remote ? 2u : 0u);
    EXPECT_EQ(usage.Limited[60s], c.remote ? 1u : 0u);
    EXPECT_EQ(usage.Limited[1s], 0u);
  }
}

TEST(QuotaBuckets, RemoteQuotaLessThePassesSinceTheReport) {
  Fixture f(Rule::GLOBAL, {{100, 1s}});
  f.Remote(20, f.Now(), 1s);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 20);
  EXPECT_EQ(f.Granted(3), 3);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 17);
  // The server's 10 does not yet know of the 3 local passes, which have not been reported. They
  // are taken off, 10 - 3 = 7; otherwise these tokens would be handed out twice.
  f.Remote(10, f.Now(), 1s);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 7);
  EXPECT_EQ(f.Bucket(0).LastRemoteUpdateMilli(), f.Now());
  std::vector<RateLimitGauge> g = f.gauges.Take();
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g.back().LimitModeType, LimitGlobalMode);
}

TEST(QuotaBuckets, AnAnswerOfTheStageJustEndedStartsFromTheTotal) {
  Fixture f(Rule::GLOBAL, {{100, 1s}});
  f.clock->Advance(300ms);
  f.Remote(50, f.Now(), 1s);
  EXPECT_EQ(f.Granted(3), 3);
  f.lines.Take();
  // The server time is 700 ms before the current stage began, so it falls in the stage just
  // before. Its 5 says nothing about the new stage, which starts from the rule total less the
  // passes already made: 100 - 3 = 97.
  f.Remote(5, f.Now() - 1000, 1s);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 97);
  EXPECT_EQ(f.Bucket(0).LastRemoteUpdateMilli(), kStartMilli) << "the current stage's start";
  std::vector<std::string> lines = f.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[RateLimit]reset remote quota, clientTime " + std::to_string(kStartMilli + 300)));
  EXPECT_THAT(lines[0], HasSubstr("remoteLeft is 5, reset to 100"));
}

TEST(QuotaBuckets, OlderAndLaterAnswersAreDroppedWithTheirWarning) {
  // With 1 s stages, -2000 lies two stages back and 1000 one stage ahead. One stage back is left
  // out because that answer is not dropped but resets the quota.
  for (int64_t offset : {-2000, 1000}) {
    SCOPED_TRACE(offset);
    Fixture f(Rule::GLOBAL, {{100, 1s}});
    f.Remote(50, f.Now(), 1s);
    f.lines.Take();
    f.Remote(5, f.Now() + offset, 1s);
    EXPECT_EQ(f.Bucket(0).TokenLeft(), 50);
    std::vector<std::string> lines = f.lines.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("3 [RateLimit]Drop remote quota"));
    EXPECT_THAT(lines[0], HasSubstr("remoteLeft 5"));
  }
}

TEST(QuotaBuckets, AnswersForNoBucketAreIgnored) {
  Fixture f(Rule::GLOBAL, {{100, 1s}});
  // Neither duration has a bucket. The time of the last update stays 0, so such an answer cannot
  // make stale quota look fresh.
  f.Remote(5, f.Now(), 2s);
  f.Remote(5, f.Now(), 0ms);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 100);
  EXPECT_EQ(f.Bucket(0).LastRemoteUpdateMilli(), 0);
}

TEST(QuotaBuckets, StaleRemoteQuotaFallsBackToALocalShare) {
  struct Case {
    const char* what;
    uint32_t max;
    uint32_t clients;
    Rule::AmountMode mode;
    bool degradeWithTotal;
    int share;
  };
  // The share is the total divided by the clients, rounded up: 100 / 3 gives 34. Sharing equally
  // first multiplies, 10 * 4 = 40, and then divides by 4 to 10. Rounding up also keeps a small
  // total from becoming 0, while a total of 0 stays 0.
  const Case cases[] = {
      {"100 over 3 clients, rounded up", 100, 3, Rule::GLOBAL_TOTAL, false, 34},
      {"the whole total when degrading with it", 100, 3, Rule::GLOBAL_TOTAL, true, 100},
      {"share equally: 10 each for 4 clients", 10, 4, Rule::SHARE_EQUALLY, false, 10},
      {"1 over 3 clients is still 1", 1, 3, Rule::GLOBAL_TOTAL, false, 1},
      {"a total of 0 limits everything", 0, 3, Rule::GLOBAL_TOTAL, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(Rule::GLOBAL, {{c.max, 1s}}, c.clients, c.mode, Rule::FAILOVER_LOCAL, c.degradeWithTotal);
    EXPECT_EQ(f.Bucket(0).GetRuleTotal(), c.mode == Rule::SHARE_EQUALLY ? c.max * c.clients : c.max);
    // No server answer was ever given, so the remote quota counts as stale from the first request.
    // 200 requests are more than the largest share, so the number granted is the share itself.
    EXPECT_EQ(f.Granted(200), c.share);
    std::vector<RateLimitGauge> g = f.gauges.Take();
    ASSERT_FALSE(g.empty());
    // In the case with a total of 0 this first gauge is a refusal, so the degrade mode is checked
    // for refusals as well as grants.
    EXPECT_EQ(g.front().LimitModeType, LimitDegradeMode);
    // The next stage makes its share afresh.
    f.clock->Advance(1s);
    EXPECT_EQ(f.Granted(200), c.share);
  }
}

TEST(QuotaBuckets, TheDegradeWarningAtMostOnceInTenSeconds) {
  Fixture f(Rule::GLOBAL, {{100, 1s}});
  EXPECT_EQ(f.Granted(5), 5);
  f.clock->Advance(9s);
  EXPECT_EQ(f.Granted(1), 1);
  // Exactly 10 s after the first warning, which is enough for a second. The takes at 0 s and 9 s
  // add none beyond the first.
  f.clock->Advance(1s);
  EXPECT_EQ(f.Granted(1), 1);
  std::vector<std::string> warnings;
  for (const auto& l : f.lines.Take()) {
    if (l.find("from remote degrade to local") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("window svc#ns-7 from remote degrade to local, last remote update time: "));
}

TEST(QuotaBuckets, FailoverByPassingLetsEverythingThroughUncounted) {
  Fixture f(Rule::GLOBAL, {{1, 1s}, {2, 60s}}, 1, Rule::GLOBAL_TOTAL, Rule::FAILOVER_PASS);
  // Far above both amounts, 1 and 2, so a bucket that still counted would refuse at once.
  EXPECT_EQ(f.Granted(1000), 1000);
  UsageInfo usage = f.front->GetQuotaUsed(f.Now());
  EXPECT_EQ(usage.Passed[1s], 0u);
  EXPECT_EQ(usage.Passed[60s], 0u);
  EXPECT_EQ(f.Bucket(0).RemoteToLocalTokenLeft(), 0);
  // A give-back adds nothing where nothing was taken.
  auto r = f.Take();
  // The grant is real but took no tokens. Adding its amount back would raise the count to 1 and
  // create a token from nothing.
  f.front->ReturnToken(1, r->Grant.get());
  EXPECT_EQ(f.Bucket(0).RemoteToLocalTokenLeft(), 0);
}

TEST(QuotaBuckets, LocalInstanceAverageSplitsByIntegerDivision) {
  Fixture f(Rule::LOCAL, {{100, 1s}}, 3, Rule::INSTANCE_AVERAGE);
  // 100 / 3 is cut to 33, unlike the degrade share, which rounds up to 34.
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 33);
  EXPECT_EQ(f.Granted(100), 33);
  f.clock->Advance(1s);
  EXPECT_EQ(f.Granted(100), 33) << "each stage";
  // Two instances now: 50 a stage, so 17 more in this one.
  f.front->OnInstancesChanged(2);
  // The 33 tokens already taken in this stage still count against the new share: 50 - 33 = 17.
  EXPECT_EQ(f.Granted(100), 17);
  EXPECT_THAT(f.lines.Take(), testing::Contains(HasSubstr("window svc#ns-7 token bucket instance num changed: 3 to 2 ")));
  // A count of 0 is ignored and the last good count kept, as there would be nothing to divide the
  // amount by.
  f.front->OnInstancesChanged(0);
  EXPECT_EQ(f.Bucket(0).InstanceCount(), 2u);
}

TEST(QuotaBuckets, ALocalRuleRefillsEachStage) {
  Fixture f(Rule::LOCAL, {{5, 1s}});
  EXPECT_EQ(f.Granted(10), 5);
  // The last millisecond of the stage; one more brings the next stage and a full bucket.
  f.clock->Advance(999ms);
  EXPECT_EQ(f.Granted(10), 0) << "still the same stage";
  f.clock->Advance(1ms);
  EXPECT_EQ(f.Granted(10), 5);
}

// A task that read its time just before another task started the next stage must not fill the
// old stage again: that would grant a second total.
TEST(QuotaBuckets, StagesOnlyMoveForward) {
  struct Case {
    const char* what;
    Rule::Type type;
    TokenBucketMode mode;
  };
  const Case cases[] = {{"local", Rule::LOCAL, TokenBucketMode::Local},
                        {"remote to local", Rule::GLOBAL, TokenBucketMode::RemoteToLocal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.type, {{5, 1s}});
    // Times are passed to the bucket directly, since the test needs a take whose time is older
    // than the one before it. `old` lies in the first stage, `next` in the second.
    const int64_t old = f.Now() + 500;
    const int64_t next = f.Now() + 1500;
    UpdateIdentifier id;
    int granted = 0;
    for (int i = 0; i < 5; ++i) granted += f.Bucket(0).TryAllocateToken(1, next, id, c.mode).left >= 0;
    EXPECT_EQ(granted, 5);
    // A negative `left` means refused. The late take is measured against the newer stage, which is
    // already empty.
    EXPECT_LT(f.Bucket(0).TryAllocateToken(1, old, id, c.mode).left, 0) << "the old stage filled again";
    // The record names the stage the bucket is in, not the one of the late caller's time, so a
    // give-back would go to the right stage.
    EXPECT_EQ(id.stageStartMilli, kStartMilli + 1000);
  }
}

TEST(QuotaBuckets, AGiveBackAfterANewStageIsDropped) {
  Fixture f(Rule::LOCAL, {{5, 1s}});
  auto first = f.Take();
  ASSERT_EQ(first->Code, model::QuotaResultOk);
  f.front->ReturnToken(1, first->Grant.get());
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 5) << "same stage: given back";
  auto older = f.Take();
  f.clock->Advance(1s);
  auto newer = f.Take();
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 4);
  // The bucket holds 4 of 5, so a wrongly accepted token would show as 5 and not be hidden by a
  // full bucket.
  f.front->ReturnToken(1, older->Grant.get());
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 4) << "a grant of the last stage gives nothing to this one";
  f.front->ReturnToken(1, newer->Grant.get());
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 5);
}

// Each grant gives back into the stage it took from, even when a later grant of the same window
// came in between (the latest allocation's identifiers would put the old grant's tokens into the
// new stage).
TEST(QuotaBuckets, ReturnTokenUsesItsOwnGrantNotTheLatest) {
  Fixture f(Rule::LOCAL, {{5, 1s}, {50, 60s}});
  auto older = f.Take();
  f.clock->Advance(1s);
  auto newer = f.Take();
  ASSERT_EQ(newer->Code, model::QuotaResultOk);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 4);
  // Both grants fall into the same 60 s stage, 50 - 2 = 48, while the 1 s bucket has refilled in
  // between. One give-back must therefore be decided bucket by bucket.
  EXPECT_EQ(f.Bucket(1).TokenLeft(), 48);
  f.front->ReturnToken(1, older->Grant.get());
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 4) << "the 1 s stage moved on";
  EXPECT_EQ(f.Bucket(1).TokenLeft(), 49) << "the 60 s stage is the same";
}

TEST(QuotaBuckets, AGrantOfAnotherWindowOrNoneGivesNothingBack) {
  Fixture a(Rule::LOCAL, {{5, 1s}});
  Fixture b(Rule::LOCAL, {{5, 1s}});
  auto fromB = b.Take();
  a.Take();
  // Both fixtures start at the same time, so the stage and mode in b's grant match a's bucket.
  // Only the grant's owner tells them apart.
  a.front->ReturnToken(1, fromB->Grant.get());
  a.front->ReturnToken(1, nullptr);
  EXPECT_EQ(a.Bucket(0).TokenLeft(), 4);
}

TEST(QuotaBuckets, ARemoteGiveBackAfterNewerQuotaIsDropped) {
  Fixture f(Rule::GLOBAL, {{100, 1s}});
  f.Remote(10, f.Now(), 1s);
  auto r = f.Take();
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 9);
  // Gives the second answer a different timestamp within the same stage, so it is the newer quota
  // and not a new stage that makes the give-back void.
  f.clock->Advance(10ms);
  f.Remote(30, f.Now(), 1s);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 29) << "30 less the one pass";
  // The new 30 was already reduced by this pass. Accepting the token would give 30, although the
  // server's figure has been corrected for it once.
  f.front->ReturnToken(1, r->Grant.get());
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 29);
}

TEST(QuotaBuckets, ClientCountsFromTheServer) {
  Fixture f(Rule::GLOBAL, {{100, 1s}});
  f.Remote(10, f.Now(), 1s, 4);
  EXPECT_EQ(f.Bucket(0).InstanceCount(), 4u);
  EXPECT_THAT(f.lines.Take(), testing::Contains(HasSubstr("[RateLimit]clientCount change from 1 to 4, windowKey svc#ns-7\n")));
  // An older answer does not change the count; a count of 0 is read as 1.
  f.Remote(10, f.Now() - 1, 1s, 9);
  EXPECT_EQ(f.Bucket(0).InstanceCount(), 4u);
  f.Remote(10, f.Now() + 1, 1s, 0);
  EXPECT_EQ(f.Bucket(0).InstanceCount(), 1u);
}

TEST(QuotaBuckets, TimeDifferenceShiftsEveryTime) {
  Fixture f(Rule::GLOBAL, {{100, 1s}});
  f.front->UpdateTimeDiff(-400);
  f.front->UpdateTimeDiff(-400);
  std::vector<std::string> lines = f.lines.Take();
  ASSERT_EQ(lines.size(), 1u) << "logged only when it changes";
  EXPECT_EQ(lines[0], "2 [RateLimit] bucket svc#ns has updated timeDiff to -400");
  // A server 400 ms behind us: an answer stamped with its time of now is of the current stage.
  f.clock->Advance(200ms);
  // The wall time is 200 ms into a stage, but the adjusted time is 200 ms before it, in the
  // previous one. Without the shift this answer would look like one of the stage just ended, and
  // the bucket would be reset to 100 instead of 10.
  f.Remote(10, f.Now() - 400, 1s);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 10);
  UsageInfo usage = f.front->GetQuotaUsed(f.Now());
  // GetQuotaUsed is given the plain wall time and adds the difference itself; passing an adjusted
  // time would apply it twice.
  EXPECT_EQ(usage.CurTimeMilli, f.Now() - 400);
}

TEST(QuotaBuckets, UsageIsTakenOnceAndKeyedByDuration) {
  Fixture f(Rule::GLOBAL, {{2, 1s}, {100, 60s}});
  f.Remote(2, f.Now(), 1s);
  f.Remote(100, f.Now(), 60s);
  EXPECT_EQ(f.Granted(3), 2);
  UsageInfo first = f.front->GetQuotaUsed(f.Now());
  // The third request is refused by the 1 s bucket, which is asked first, so it appears in that
  // bucket's limited count alone. The second reading finds zeros because the first one cleared the
  // counts, but the keys remain.
  EXPECT_EQ(first.Passed, (std::map<DurationKey, uint32_t>{{1s, 2}, {60s, 2}}));
  EXPECT_EQ(first.Limited, (std::map<DurationKey, uint32_t>{{1s, 1}, {60s, 0}}));
  UsageInfo second = f.front->GetQuotaUsed(f.Now());
  EXPECT_EQ(second.Passed, (std::map<DurationKey, uint32_t>{{1s, 0}, {60s, 0}}));
}

// Many tasks take from one local stage: never more grants than the stage holds, whatever
// stage the clock moves to meanwhile (each grant names its stage).
TEST(QuotaBucketsConcurrency, LocalStagesNeverGrantMoreThanTheirTotal) {
  Fixture f(Rule::LOCAL, {{50, 1s}});
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int64_t, int> perStage;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Counted per thread and merged at the end, so that the lock does not slow the takes down
        // and hide a race between them.
        std::map<int64_t, int> mine;
        for (int i = 0; i < 3000 && !stop.load(); ++i) {
          auto r = f.Take();
          if (r->Code != model::QuotaResultOk) continue;
          const auto* g = dynamic_cast<const BucketGrant*>(r->Grant.get());
          ASSERT_NE(g, nullptr);
          // Uses the stage the grant names. The clock may have moved since the take, and reading
          // it here could charge a grant to the wrong stage.
          ++mine[g->identifiers[0].stageStartMilli];
        }
        std::lock_guard lock(mu);
        for (auto [s, n] : mine) perStage[s] += n;
      });
    }
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(2ms);
      f.clock->Advance(1s);
    }
    // Must come before the block ends: the threads are joined there, and this flag lets them leave
    // their loop early. After the join `perStage` can be read without the lock.
    stop.store(true);
  }
  ASSERT_FALSE(perStage.empty());
  for (auto [stage, n] : perStage) {
    SCOPED_TRACE(stage);
    // At most and not exactly 50, since the clock may leave a stage before it is used up.
    EXPECT_LE(n, 50);
  }
}

// Allocations and give-backs at once in one stage: the tokens held never exceed the total, and
// when all is over the bucket holds exactly the total less what is still held.
TEST(QuotaBucketsConcurrency, GiveBacksNeverOverGrant) {
  // The clock stands still, so all takes and give-backs meet in one stage and none is dropped for
  // being late. The 1 s amount of 40 is the one that limits; 400 is never reached.
  Fixture f(Rule::LOCAL, {{40, 1s}, {400, 60s}});
  std::atomic<int> held{0};
  std::atomic<int> maxHeld{0};
  std::atomic<int> kept{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          auto r = f.Take();
          if (r->Code != model::QuotaResultOk) continue;
          const int now = held.fetch_add(1) + 1;
          int seen = maxHeld.load();
          // Raises the maximum without a lock. A failed exchange loads the current value into
          // `seen`, and the loop ends once another thread has stored one at least as high.
          while (now > seen && !maxHeld.compare_exchange_weak(seen, now)) {
          }
          // About one grant in seven is kept for good. When 40 are kept the bucket is empty and
          // the remaining requests are refused.
          if ((i + t) % 7 == 0) {
            kept.fetch_add(1);
            continue;
          }
          // Count it as given back before the tokens are free for others.
          held.fetch_sub(1);
          f.front->ReturnToken(1, r->Grant.get());
        }
      });
    }
  }
  EXPECT_LE(maxHeld.load(), 40);
  EXPECT_EQ(f.Bucket(0).TokenLeft(), 40 - kept.load());
  // Requests refused by the 1 s bucket must leave no trace here, so both buckets are short by the
  // same number of kept grants.
  EXPECT_EQ(f.Bucket(1).TokenLeft(), 400 - kept.load());
}

}  // namespace
}  // namespace vestrel::flow::quota
