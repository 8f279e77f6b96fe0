/*
 * Checks the uniform-rate limiter on a fake clock, then its settings, its plugin wrapper and the
 * neighbouring reject limiter. Bucket tests build a rule with MakeRule and give it to a Shaper,
 * which keeps rule, clock and window together. Time moves only when a test advances it, so the
 * expected waits are exact multiples of the interval between two tokens. The plugin tests go
 * through Load, so the YAML keys, the defaults and Verify are exercised together.
 */
#include "vestrel/pkg/plugin/ratelimiter/unirate/unirate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/plugin/builtin/builtin.h"
#include "vestrel/pkg/plugin/ratelimiter/reject/reject.h"

namespace vestrel::plugin::ratelimiter::unirate {
namespace {

using api::v1::model::Rule;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct AmountSpec {
  uint32_t max;
  nanoseconds duration;
};

// Splits each duration into the whole seconds and leftover nanoseconds of a protobuf Duration:
// 1500ms would become 1 s and 500000000 ns. A duration of 0 is still a field that is set, unlike
// the absent one that a test below makes by clearing it.
Rule MakeRule(std::vector<AmountSpec> amounts, Rule::Type type = Rule::GLOBAL) {
  Rule r;
  r.set_type(type);
  for (const auto& a : amounts) {
    auto* amount = r.add_amounts();
    amount->mutable_maxamount()->set_value(a.max);
    amount->mutable_validduration()->set_seconds(a.duration.count() / 1000000000);
    amount->mutable_validduration()->set_nanos(static_cast<int32_t>(a.duration.count() % 1000000000));
  }
  return r;
}

// The order of the fields matters: clock is built from start, and the constructor body needs both
// clock and rule. The window is declared last and so is dropped first, before the rule it was made
// from.
struct Shaper {
  Shaper(Rule r, nanoseconds maxQueuing, uint32_t instances = 1) : rule(std::move(r)) {
    // The criteria take the address of the member, not of the parameter r, which has been moved
    // from and ends with the constructor.
    auto made = NewQuotaWindow(InitCriteria{&rule, instances}, maxQueuing, clock);
    // A constructor cannot use ASSERT, which returns from the function, so a failure is recorded
    // here and window stays null.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    if (made) window = *made;
  }
  // Returns a value, so it cannot use ASSERT either; a failed call is recorded and yields a
  // default result.
  QuotaResult Get(uint32_t amount = 1) {
    auto r = window->GetQuota(amount);
    EXPECT_TRUE(r.has_value());
    return r.value_or(QuotaResult{});
  }
  // The start as nanoseconds since the epoch, the unit in which LastGrantTime counts.
  int64_t StartNanos() const { return std::chrono::duration_cast<nanoseconds>(start.time_since_epoch()).count(); }

  cx_common::WallTime start{std::chrono::seconds(1'700'000'000)};
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>(start);
  Rule rule;
  std::shared_ptr<quotaWindow> window;
};

TEST(UniRate, TenPerSecondSpacesABurstByAHundredMilliseconds) {
  Shaper s(MakeRule({{10, 1s}}), 1s);
  // The effective rate is the time between tokens in nanoseconds, not tokens per second: 1 s / 10
  // = 100000000.
  EXPECT_EQ(s.window->EffectiveRate(), 100'000'000);
  QuotaResult first = s.Get();
  EXPECT_EQ(first.Code, model::QuotaResultOk);
  EXPECT_EQ(first.Info, "uniRate RateLimiter: grant quota");
  EXPECT_EQ(first.QueueTime, 0ns);
  QuotaResult second = s.Get();
  EXPECT_EQ(second.Code, model::QuotaResultOk);
  // The text is filled for a grant without a wait and empty for one that has to queue.
  EXPECT_EQ(second.Info, "");
  EXPECT_EQ(second.QueueTime, 100ms);
  EXPECT_EQ(s.Get().QueueTime, 200ms);
  // Idle for a while: the bucket starts again from now.
  s.clock->Advance(5s);
  // The latest slot was start + 200 ms, long past at start + 5 s. The idle time earns no burst:
  // one request passes at once and the next waits a full interval again.
  EXPECT_EQ(s.Get().Info, "uniRate RateLimiter: grant quota");
  EXPECT_EQ(s.Get().QueueTime, 100ms);
}

TEST(UniRate, AWaitBeyondTheMaximumIsRefusedAndItsSlotFreed) {
  Shaper s(MakeRule({{10, 1s}}), 150ms);
  EXPECT_EQ(s.Get().QueueTime, 0ns);
  EXPECT_EQ(s.Get().QueueTime, 100ms);
  // The second round proves the release. Had the first refusal kept its slot, this request would
  // be told 300 ms instead of 200 ms.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    QuotaResult refused = s.Get();
    EXPECT_EQ(refused.Code, model::QuotaResultLimited);
    EXPECT_EQ(refused.Info, "uniRate RateLimiter: queueing time 200000000 exceed maxQueuingTime 150ms");
    EXPECT_EQ(s.window->LastGrantTime(), s.StartNanos() + 100'000'000) << "back at the second request's slot";
  }
  s.clock->Advance(60ms);
  // Now is start + 60 ms and the next slot is start + 200 ms, so the wait is 140 ms, within the
  // maximum of 150 ms.
  EXPECT_EQ(s.Get().QueueTime, 140ms) << "the freed slot is the next one";
}

TEST(UniRate, WaitsBelowTenMillisecondsGoOnAtOnceAndZeroMaximumAllowsNoMore) {
  Shaper s(MakeRule({{1000, 1s}}), 0ns);  // 1 ms a token
  // These waits are 0 to 9 ms, each below the 10 ms threshold, so the maximum of 0 is not held
  // against them. Their slots still move on by 1 ms each.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.Get().Code, model::QuotaResultOk) << i;
  // The eleventh request would wait 10 × 1 ms, which is no longer below the threshold and exceeds
  // 0.
  QuotaResult refused = s.Get();
  EXPECT_EQ(refused.Code, model::QuotaResultLimited);
  EXPECT_EQ(refused.Info, "uniRate RateLimiter: queueing time 10000000 exceed maxQueuingTime 0s");
}

TEST(UniRate, ALargerAcquireWaitsForItsFirstToken) {
  Shaper s(MakeRule({{10, 1s}}), 1s);
  s.Get();
  s.Get();
  // Its five slots end 600 ms from now; the first of them is 400 ms earlier.
  QuotaResult five = s.Get(5);
  EXPECT_EQ(five.Code, model::QuotaResultOk);
  // A single token would wait the same 200 ms here; the size of an acquire is paid for by the
  // requests after it.
  EXPECT_EQ(five.QueueTime, 200ms);
}

TEST(UniRate, TheSlowestAmountSetsTheRate) {
  struct Case {
    const char* what;
    std::vector<AmountSpec> amounts;
    uint32_t amount;
    nanoseconds duration;
  };
  // Compared by time per token. First case: 10 ms against 60 ms. Second: 1 s / 10 and 10 s / 100
  // are both 100 ms. Third: 100 ms, 100 ms and 200 ms.
  const Case cases[] = {
      {"60 s amount is slower", {{100, 1s}, {1000, 60s}}, 1000, 60s},
      {"a tie keeps the first", {{10, 1s}, {100, 10s}}, 10, 1s},
      {"a later slower one wins", {{100, 10s}, {10, 1s}, {5, 1s}}, 5, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shaper s(MakeRule(c.amounts), 1s);
    EXPECT_EQ(s.window->EffectiveAmount(), c.amount);
    EXPECT_EQ(s.window->EffectiveDuration(), c.duration);
  }
}

TEST(UniRate, InstancesMultiplyAGlobalRuleOnly) {
  struct Case {
    Rule::Type type;
    uint32_t instances;
    int64_t rate;
  };
  // Three instances share a GLOBAL rule, so each sends a third as often: 3 × 100 ms. A LOCAL rule
  // ignores the count, and a count of 0 leaves the rate as for one instance.
  const Case cases[] = {{Rule::GLOBAL, 3, 300'000'000}, {Rule::LOCAL, 3, 100'000'000}, {Rule::GLOBAL, 0, 100'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Shaper s(MakeRule({{10, 1s}}, c.type), 1s, c.instances);
    EXPECT_EQ(s.window->EffectiveRate(), c.rate);
  }
  // Rounded half away from zero: 1 s over 3 is 333333333.3 ns, 2 s over 3 is 666666666.7 ns.
  EXPECT_EQ(Shaper(MakeRule({{3, 1s}}), 1s).window->EffectiveRate(), 333'333'333);
  // This case tells rounding from truncation, which would end in 666; the one above gives the same
  // result either way.
  EXPECT_EQ(Shaper(MakeRule({{3, 2s}}), 1s).window->EffectiveRate(), 666'666'667);

  Shaper s(MakeRule({{10, 1s}}, Rule::LOCAL), 1s);
  // The rule's type counts only when the window is made: a later change multiplies a LOCAL rule's
  // rate too, 4 × 100 ms.
  s.window->OnInstancesChanged(4);
  EXPECT_EQ(s.window->EffectiveRate(), 400'000'000);
  s.window->OnInstancesChanged(0);
  EXPECT_EQ(s.window->EffectiveRate(), 400'000'000);
}

TEST(UniRate, AnAmountOfZeroRefusesEverything) {
  // The zero stands between two usable amounts, so the refusal cannot depend on its being first or
  // last.
  Shaper s(MakeRule({{10, 1s}, {0, 1s}, {5, 1s}}), 1s);
  EXPECT_TRUE(s.window->RejectAll());
  for (int i = 0; i < 3; ++i) {
    QuotaResult r = s.Get();
    EXPECT_EQ(r.Code, model::QuotaResultLimited);
    EXPECT_EQ(r.Info, "uniRate RateLimiter: reject for zero rule amount");
  }
}

TEST(UniRate, ARuleWithoutAmountsShapesNothing) {
  // With a maximum of 0 and a clock that stands still, spacing of even 1 ms would refuse the
  // eleventh request.
  Shaper s(MakeRule({}), 0ns);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.Get().Code, model::QuotaResultOk);
}

TEST(UniRate, AnUnreadableDurationFailsTheWindow) {
  Rule absent = MakeRule({{10, 1s}});
  absent.mutable_amounts(0)->clear_validduration();
  Rule zero = MakeRule({{10, 0s}});
  Rule mixedSigns = MakeRule({{10, 1s}});
  // Seconds of 1 with nanos of -5 is malformed, as protobuf wants both parts of a Duration to have
  // the same sign.
  mixedSigns.mutable_amounts(0)->mutable_validduration()->set_nanos(-5);
  for (const Rule* r : {&absent, &zero, &mixedSigns}) {
    auto made = NewQuotaWindow(InitCriteria{r, 1}, 1s, nullptr);
    ASSERT_FALSE(made.has_value());
    EXPECT_THAT(made.error().Message(), ::testing::HasSubstr("): invalid rateLimit rule duration "));
    EXPECT_EQ(model::AsSDKError(made.error())->ErrorCode(), model::ErrCodeAPIInvalidArgument);
  }
}

TEST(UniRate, ConcurrentRequestsEachGetTheirOwnSlot) {
  // The longest wait is 1599 ms, so a maximum of an hour keeps refusals out of the test.
  Shaper s(MakeRule({{1000, 1s}}), 1h);  // 1 ms a token
  constexpr int kThreads = 8, kEach = 200;
  std::mutex mu;
  std::vector<int64_t> waits;
  {
    // The jthreads join at the end of this block, so waits is complete before it is sorted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        std::vector<int64_t> mine;
        for (int i = 0; i < kEach; ++i) mine.push_back(s.Get().QueueTime.count());
        // Results are gathered per thread and merged once, so the mutex does not serialise the
        // GetQuota calls under test.
        std::lock_guard lock(mu);
        waits.insert(waits.end(), mine.begin(), mine.end());
      });
    }
  }
  std::sort(waits.begin(), waits.end());
  // The clock stood still: slots 0..n-1 ms, the first ten granted at once.
  const int n = kThreads * kEach;
  ASSERT_EQ(static_cast<int>(waits.size()), n);
  // Exact equality on the sorted waits catches both a slot given twice and a slot skipped.
  for (int i = 10; i < n; ++i) ASSERT_EQ(waits[i], i * 1'000'000LL) << i;
  // The first request takes the start itself, so 1600 requests end at start + 1599 ms.
  EXPECT_EQ(s.window->LastGrantTime(), s.StartNanos() + (n - 1) * 1'000'000LL);
}

TEST(UniRateConfig, DefaultsAndChecks) {
  struct Case {
    const char* what;
    std::optional<nanoseconds> value;
    bool defaulted;
    const char* error;
  };
  // A null error means that Verify must succeed.
  const Case cases[] = {
      {"absent", std::nullopt, false, "MaxQueuingTime not configured"},
      {"negative", -1ns, false, "Invalid maxQueuingTime: -1ns, it must greater than 0"},
      {"a second negative", -1s, false, "Invalid maxQueuingTime: -1s, it must greater than 0"},
      {"zero", 0ns, false, nullptr},
      {"absent then defaulted", std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    cfg.MaxQueuingTime = c.value;
    if (c.defaulted) cfg.SetDefault();
    auto st = cfg.Verify();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  Config cfg;
  cfg.SetDefault();
  EXPECT_EQ(cfg.MaxQueuingTime, 1s);
  cfg.MaxQueuingTime = 0ns;
  cfg.SetDefault();
  EXPECT_EQ(cfg.MaxQueuingTime, 0ns) << "an explicit 0 stays";
}

// Applies the defaults but leaves Verify to the caller, so that a test can load a bad value and
// look at the error. Registration runs on every call and therefore has to bear repeats.
std::unique_ptr<config::ConfigurationImpl> Load(const std::string& yaml) {
  builtin::RegisterVestrelPlugins();
  auto cfg = config::LoadConfiguration(yaml);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
  if (!cfg) return nullptr;
  (*cfg)->SetDefault();
  return std::move(*cfg);
}

TEST(UniRatePlugin, TakesItsSettingsFromTheRateLimitSection) {
  auto cfg = Load("provider:\n  rateLimit:\n    plugin:\n      unirate:\n        maxQueuingTime: 150ms\n");
  ASSERT_NE(cfg, nullptr);
  ASSERT_TRUE(cfg->Verify().has_value());
  RateLimiterUniformRate plugin;
  InitContext ctx;
  ctx.Config = cfg.get();
  // An arbitrary index, which must come back as the plugin's ID.
  ctx.PluginIndex = 4;
  ASSERT_TRUE(plugin.Init(ctx).has_value());
  EXPECT_EQ(plugin.GetConfig().MaxQueuingTime, 150ms);
  EXPECT_EQ(plugin.ID(), 4);
  EXPECT_EQ(plugin.Name(), "unirate");
  EXPECT_EQ(plugin.Type(), model::TypeRateLimiter);

  auto bad = Load("provider:\n  rateLimit:\n    plugin:\n      unirate:\n        maxQueuingTime: -1s\n");
  ASSERT_NE(bad, nullptr);
  auto st = bad->Verify();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("Invalid maxQueuingTime: -1s, it must greater than 0"));

  // No rateLimit section at all: Init still succeeds and the maximum is the default.
  auto none = Load("global:\n  system:\n    mode: 0\n");
  ASSERT_NE(none, nullptr);
  RateLimiterUniformRate defaulted;
  ctx.Config = none.get();
  ASSERT_TRUE(defaulted.Init(ctx).has_value());
  EXPECT_EQ(defaulted.GetConfig().MaxQueuingTime, 1s);
}

TEST(UniRatePlugin, BucketsThroughTheProxyOnTheirClock) {
  // Two calls on a real clock would lie some time apart and the second wait would fall short of
  // 100 ms; the fake one makes it exact.
  auto clock = std::make_shared<cx_common::FakeClock>();
  Proxy proxy;
  proxy.SetRealPlugin(std::make_shared<RateLimiterUniformRate>(clock), nullptr);
  ASSERT_TRUE(proxy.Init(InitContext{}).has_value());
  Rule rule = MakeRule({{10, 1s}});
  auto bucket = proxy.InitQuota(InitCriteria{&rule, 1});
  ASSERT_TRUE(bucket.has_value());
  EXPECT_EQ((*bucket)->GetQuota(1)->QueueTime, 0ns);
  EXPECT_EQ((*bucket)->GetQuota(1)->QueueTime, 100ms);
  // An error from making the window must come out through the proxy.
  Rule broken = MakeRule({{10, 0s}});
  EXPECT_FALSE(proxy.InitQuota(InitCriteria{&broken, 1}).has_value());
}

TEST(RejectPlugin, GrantsAtOnceWithoutQueueing) {
  reject::RateLimiterReject plugin;
  EXPECT_EQ(plugin.Name(), "reject");
  EXPECT_EQ(plugin.Type(), model::TypeRateLimiter);
  Rule rule = MakeRule({{0, 1s}});  // even a rule that refuses all: the buckets judge, not this
  auto bucket = plugin.InitQuota(InitCriteria{&rule, 1});
  ASSERT_TRUE(bucket.has_value());
  // The size of the acquire plays no part, not even a million against a rule amount of 0.
  for (uint32_t amount : {1u, 5u, 1000000u}) {
    auto r = (*bucket)->GetQuota(amount);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Code, model::QuotaResultOk);
    EXPECT_EQ(r->Info, "");
    EXPECT_EQ(r->QueueTime, 0ns);
  }
}

TEST(RateLimiters, BothAreOffBesideAnAgent) {
  struct Case {
    int mode;
    bool enabled;
  };
  // Of these modes only 1 switches the limiters off.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.mode);
    auto cfg = Load("global:\n  system:\n    mode: " + std::to_string(c.mode) + "\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(reject::RateLimiterReject().IsEnable(*cfg), c.enabled);
    EXPECT_EQ(RateLimiterUniformRate().IsEnable(*cfg), c.enabled);
  }
}

}  // namespace
}  // namespace vestrel::plugin::ratelimiter::unirate
