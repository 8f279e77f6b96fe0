/*
 * Drives the cached clock with a fake source for exact tick timing and with the real one for
 * staleness and concurrent reads. The fake-clock test moves time only after the refresh task is
 * asleep, and reads the new time only after it sleeps again.
 */
#include "vestrel/pkg/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vestrel::clock {
namespace {

using namespace std::chrono_literals;

TEST(ClockImpl, NowIsTheStoredTimeRefreshedEveryPeriod) {
  auto fake = std::make_shared<cx_common::FakeClock>();
  ClockImpl clk(fake, 10ms);
  const cx_common::TimePoint t0 = fake->Now();
  const cx_common::WallTime w0 = fake->WallNow();
  EXPECT_EQ(clk.Now(), t0);
  EXPECT_FALSE(clk.Started());

  EXPECT_TRUE(clk.InitClock());
  EXPECT_FALSE(clk.InitClock()) << "only the first call starts the task";
  EXPECT_TRUE(clk.Started());
  // If time moved before the task slept, its 10 ms wait would start from a later time and the 5 ms
  // + 5 ms below would not reach its end.
  ASSERT_TRUE(fake->WaitForSleepers(1));
  const uint64_t entries = fake->SleepEntries();

  // Time moved on but no tick yet: the stored time stays.
  fake->Advance(5ms);
  EXPECT_EQ(clk.Now(), t0);
  // The tick stores the source's time.
  fake->Advance(5ms);
  // The task stores the time before it goes back to sleep, so one more sleep entry shows that the
  // store is done.
  ASSERT_TRUE(fake->WaitForSleepEntries(entries + 1));
  EXPECT_EQ(clk.Now(), t0 + 10ms);
  EXPECT_EQ(clk.WallNow(), w0 + 10ms);
}

TEST(ClockImpl, RealClockIsAtMostAFewPeriodsStale) {
  ClockImpl clk;
  ASSERT_TRUE(clk.InitClock());
  std::this_thread::sleep_for(50ms);
  const auto lag = std::chrono::steady_clock::now() - clk.Now();
  EXPECT_GE(lag, 0ns);
  EXPECT_LT(lag, 500ms) << "generous bound for a loaded sanitizer build";
}

TEST(GlobalClock, VersionsAreIndependentAndStartAtTheirOwnTime) {
  ClockImpl& cur = GlobalClock(model::Version::kCurrent);
  ClockImpl& old = GlobalClock(model::Version::kOlder);
  EXPECT_NE(&cur, &old);
  EXPECT_TRUE(old.Started()) << "the older clock runs from process start";
  // This holds only while nothing earlier in the process has started the current clock.
  EXPECT_FALSE(cur.Started()) << "the current clock waits for its first client";
  EXPECT_FALSE(InitClock(model::Version::kOlder));
  EXPECT_TRUE(InitClock(model::Version::kCurrent));
  EXPECT_FALSE(InitClock(model::Version::kCurrent));
  EXPECT_TRUE(cur.Started());
}

TEST(ClockImpl, ManyReadersOneWriter) {
  ClockImpl clk(nullptr, 1ms);
  ASSERT_TRUE(clk.InitClock());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] {
    cx_common::TimePoint last = clk.Now();
    while (!stop.load()) {
      cx_common::TimePoint now = clk.Now();
      // Successive loads of one atomic by one thread follow its order of writes even when relaxed,
      // and the single writer stores steady times, so a reader does not see time go back.
      EXPECT_GE(now, last);
      last = now;
      (void)clk.WallNow();
    }
  });
  std::this_thread::sleep_for(30ms);
  stop.store(true);
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace vestrel::clock
