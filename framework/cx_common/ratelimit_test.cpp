/*
 * Checks the limiter's spacing, its saved-up idle allowance, the queueing of waiting takers,
 * cancellation and the unlimited case. The sequential tests use StepClock and read back the sleeps
 * it recorded. The threaded ones use FakeClock, where takers stay blocked until the test advances
 * the time or cancels, so they first wait for the expected number of sleepers.
 */
#include "framework/cx_common/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace cx_common {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, AfterIdleSlackPlusOnePassAtOnceThenOnePerPeriod) {
  auto clock = std::make_shared<StepClock>();  // a sleep returns at once and is recorded
  RateLimiter limiter(10, RateLimiter::kDefaultSlack, clock);
  ASSERT_TRUE(limiter.Take(nullptr).has_value());  // the first request goes at once
  (void)clock->SleepFor(nullptr, 10s);             // a long idle time
  clock->ClearSleeps();
  // Ten idle seconds are clamped to an allowance of -1s; each further take adds 100ms, so the
  // eleventh reaches exactly zero and still passes.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(limiter.Take(nullptr).has_value());
  EXPECT_TRUE(clock->Sleeps().empty()) << "eleven must pass without waiting";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.Take(nullptr).has_value());
  ASSERT_EQ(clock->Sleeps().size(), 3u);
  for (Duration d : clock->Sleeps()) EXPECT_EQ(d, 100ms);
}

TEST(RateLimiter, WithoutIdleTimeRequestsAreSpacedFromTheStart) {
  auto clock = std::make_shared<StepClock>();
  RateLimiter limiter(4, RateLimiter::kDefaultSlack, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.Take(nullptr).has_value());
  // The first take only starts the count, so the second and third each owe a full period of 1s /
  // 4.
  ASSERT_EQ(clock->Sleeps().size(), 2u);
  EXPECT_EQ(clock->Sleeps()[0], 250ms);
  EXPECT_EQ(clock->Sleeps()[1], 250ms);
}

TEST(RateLimiter, ConcurrentTakersGetConsecutiveSlots) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(10, 0, clock);
  ASSERT_TRUE(limiter.Take(nullptr).has_value());
  std::atomic<int> passed{0};
  std::vector<std::jthread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      EXPECT_TRUE(limiter.Take(nullptr).has_value());
      ++passed;
    });
  }
  ASSERT_TRUE(clock->WaitForSleepers(3));  // all three wait at once, none holds the lock
  // The slots lie 100, 200 and 300ms after the start, so this step frees one taker and the later
  // 200ms the other two.
  clock->Advance(100ms);
  ASSERT_TRUE(clock->WaitForSleepers(2));
  // Real time, for the freed taker to count itself and for one freed too early to show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passed.load(), 1);
  clock->Advance(200ms);
  // Destroying the jthreads joins them, so the count is final when read.
  takers.clear();
  EXPECT_EQ(passed.load(), 3);
}

TEST(RateLimiter, EndedContextEndsTheWait) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1, 0, clock);
  ASSERT_TRUE(limiter.Take(nullptr).has_value());
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&, c = ctx] {
    const auto st = limiter.Take(c);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled));
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
}

TEST(RateLimiter, RateOfZeroLimitsNothing) {
  auto clock = std::make_shared<StepClock>();
  RateLimiter limiter(0, RateLimiter::kDefaultSlack, clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Take(nullptr).has_value());
  EXPECT_TRUE(clock->Sleeps().empty());
}

}  // namespace
}  // namespace cx_common
