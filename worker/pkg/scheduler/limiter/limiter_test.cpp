/*
 * Checks three ways of holding work back: slots per big file, process-wide rate limiters, and a
 * controller that admits reads by their size in bytes. The blocking tests park a second thread in
 * a take, then free room or end the context, and join before reading the outcome. Most timing
 * tests pass in a step or fake clock, so minutes or hours go by without waiting. The rate limiters
 * and the installed controller come from global accessors, so a test calls the matching Init
 * first.
 */
#include "worker/pkg/scheduler/limiter/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/support/log_sink.h"
#include "testing/support/poll.h"

namespace worker::scheduler::limiter {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMiB = 1 << 20;
constexpr auto kSettle = 50ms;  // time for a task that should block to have run

TEST(SingleBigFileConcurrentLimiter, TheHundredAndFirstReadWaitsForAFreedSlot) {
  auto sink = std::make_shared<testing_support::LogSink>();
  SingleBigFileConcurrentLimiter l("job-1", "a/b.bin", cx_logger::NewConsoleLogger(sink));
  for (int i = 0; i < kSingleBigFileConcurrency; ++i) ASSERT_TRUE(l.TakeConcurrentTask(nullptr).has_value());
  std::atomic<bool> got{false};
  std::jthread t([&] {
    EXPECT_TRUE(l.TakeConcurrentTask(nullptr).has_value());
    got = true;
  });
  // A slow machine cannot fail the next check falsely: if the thread has not run by then, `got` is
  // still false. It could only hide a take that did not block.
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(got.load());
  l.PutConcurrentTask();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(l.InFlight(), kSingleBigFileConcurrency);
  EXPECT_EQ(sink->Count("BigFileConcurrentLimiter.Num"), 1u);
  EXPECT_EQ(sink->Count("\"num\":99"), 1u) << sink->Text();
  EXPECT_EQ(sink->Count("\"filePath\":\"a/b.bin\""), 1u) << sink->Text();
}

TEST(SingleBigFileConcurrentLimiter, EndedContextEndsTheWait) {
  SingleBigFileConcurrentLimiter l("job-1", "f", cx_logger::Logger::Nop());
  for (int i = 0; i < kSingleBigFileConcurrency; ++i) ASSERT_TRUE(l.TakeConcurrentTask(nullptr).has_value());
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::jthread t([&, c = ctx] {
    const auto st = l.TakeConcurrentTask(c);
    // ASSERT inside a lambda returns from the lambda only; here it keeps error() from being read
    // on a take that succeeded.
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kCancelled));
  });
  std::this_thread::sleep_for(kSettle);
  cancel();
  t.join();
  // The cancelled take must not stay counted, or a wait that was given up would cost a slot.
  EXPECT_EQ(l.InFlight(), kSingleBigFileConcurrency);
}

TEST(SingleBigFileConcurrentLimiter, PutWithoutATakeIsLoggedAndDoesNotBlock) {
  auto sink = std::make_shared<testing_support::LogSink>();
  SingleBigFileConcurrentLimiter l("job-1", "f", cx_logger::NewConsoleLogger(sink));
  l.PutConcurrentTask();
  EXPECT_EQ(l.InFlight(), 0);
  EXPECT_EQ(sink->Count("without a slot taken"), 1u);
  ASSERT_TRUE(l.TakeConcurrentTask(nullptr).has_value());  // and no slot was made out of it
  EXPECT_EQ(l.InFlight(), 1);
}

TEST(GlobalQpsLimiters, RatesBelowOneTakeTheDefault) {
  InitQpsLimiter(QpsConf{.GlobalSrcNotGetQps = 0, .GlobalSrcGetQps = 7, .GlobalDstNotGetQps = -5});
  EXPECT_EQ(GlobalSrcNotGetQpsLimiter()->Rate(), kDefaultGlobalQps);
  EXPECT_EQ(GlobalSrcGetQpsLimiter()->Rate(), 7);
  EXPECT_EQ(GlobalDstNotGetQpsLimiter()->Rate(), kDefaultGlobalQps);
}

TEST(GlobalQpsLimiters, AfterIdleElevenReadsPassAtOnceThenOneEveryHundredMilliseconds) {
  auto clock = std::make_shared<cx_common::StepClock>();
  InitQpsLimiter(QpsConf{.GlobalSrcGetQps = 10}, clock);
  auto l = GlobalSrcGetQpsLimiter();
  ASSERT_TRUE(l->Take(nullptr).has_value());
  (void)clock->SleepFor(nullptr, 1h);
  clock->ClearSleeps();
  // An hour at 10 per second spans 36,000 intervals, yet the credit stops at ten: ten saved reads
  // plus the one due now pass without a sleep, and the twelfth is the first to wait.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(l->Take(nullptr).has_value());
  EXPECT_TRUE(clock->Sleeps().empty());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(l->Take(nullptr).has_value());
  ASSERT_EQ(clock->Sleeps().size(), 4u);
  for (auto d : clock->Sleeps()) EXPECT_EQ(d, 100ms);
}

TEST(GlobalQpsLimiters, OnTheRealClockTheSpacingHoldsLoosely) {
  InitQpsLimiter(QpsConf{.GlobalSrcGetQps = 10});
  auto l = GlobalSrcGetQpsLimiter();
  ASSERT_TRUE(l->Take(nullptr).has_value());
  std::this_thread::sleep_for(1100ms);  // idle long enough to save up ten
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(l->Take(nullptr).has_value());
  const auto burst = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l->Take(nullptr).has_value());
  const auto spaced = std::chrono::steady_clock::now() - start - burst;
  // 80 ms is shorter than one 100 ms interval, so a single wait inside the burst would fail here.
  // The 250 ms bound leaves 50 ms of slack under three intervals.
  EXPECT_LT(burst, 80ms) << "the eleven should pass at once";
  EXPECT_GE(spaced, 250ms) << "three more take about 300 ms";
}

TEST(ConcurrencySize, AdmitsUpToTenPercentOverTheMarkAndRaisesIt) {
  ConcurrencySize cs(8 * kMiB, nullptr, cx_logger::Logger::Nop());
  // The mark starts at five times the size given: 8 MiB gives 40. Ten percent over that admits up
  // to 44, so a take of 42 passes and becomes the new mark.
  EXPECT_EQ(cs.Snapshot().HistoryMax, 40 * kMiB);
  EXPECT_EQ(cs.Snapshot().PreviousMax, 40 * kMiB);
  ASSERT_TRUE(cs.Take(nullptr, 42 * kMiB).has_value());
  EXPECT_EQ(cs.Snapshot().HistoryMax, 42 * kMiB);
  EXPECT_EQ(cs.Snapshot().CurrentMax, 42 * kMiB);

  ConcurrencySize fresh(8 * kMiB, nullptr, cx_logger::Logger::Nop());
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 30ms);
  const auto st = fresh.Take(ctx, 45 * kMiB);  // above 44 MiB: waits
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kDeadline));
  EXPECT_EQ(fresh.Snapshot().Current, 0);
}

TEST(ConcurrencySize, PutFreesRoomForAWaitingTakeAndNeverGoesBelowZero) {
  ConcurrencySize cs(1 * kMiB, nullptr, cx_logger::Logger::Nop());  // mark 5 MiB, room 5.5 MiB
  ASSERT_TRUE(cs.Take(nullptr, 5 * kMiB).has_value());
  std::atomic<bool> got{false};
  // 5 MiB held plus 2 asked makes 7, over the 5.5 allowed; once 2 are put back, 3 plus 2 fits.
  std::jthread t([&] {
    EXPECT_TRUE(cs.Take(nullptr, 2 * kMiB).has_value());
    got = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(got.load());
  cs.Put(2 * kMiB);
  t.join();
  EXPECT_EQ(cs.Snapshot().Current, 5 * kMiB);
  // Returning 100 MiB with 5 held must stop at 0; a count of minus 95 would let later takes go far
  // past the limit.
  cs.Put(100 * kMiB);
  EXPECT_EQ(cs.Snapshot().Current, 0);
}

TEST(ConcurrencySize, EveryPeriodTheMinuteHighsRollOver) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  ConcurrencySize cs(1 * kMiB, clock, cx_logger::Logger::Nop());
  ASSERT_TRUE(cs.Take(nullptr, 3 * kMiB).has_value());
  cs.Put(1 * kMiB);
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::jthread cron([&, c = ctx] { cs.CronUpdate(c); });
  // The roll-over has to be asleep before the clock moves, or its period would start after the
  // advance and not run out.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(60s);
  // The second sleep shows that the first roll-over is complete, so the snapshots see its result.
  // The peak of 3 MiB has moved to PreviousMax, and CurrentMax restarts from the 2 MiB still in
  // use, not from 0.
  ASSERT_TRUE(clock->WaitForSleepEntries(2));
  EXPECT_EQ(cs.Snapshot().PreviousMax, 3 * kMiB);
  EXPECT_EQ(cs.Snapshot().CurrentMax, 2 * kMiB);
  cancel();
}

TEST(ConcurrencySize, InitInstallsTheControllerAndItsRollOverEndsWithTheContext) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  InitConcurrencySizeController(ctx, 2 * kMiB, clock);
  auto c = std::dynamic_pointer_cast<ConcurrencySize>(CSController());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Snapshot().HistoryMax, 10 * kMiB);
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the roll-over runs
  cancel();
  EXPECT_TRUE(testing_support::PollUntil([&] { return clock->Sleepers() == 0; }));
}

TEST(ConcurrencySize, InitAgainStopsTheRollOverOfTheControllerItReplaces) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  InitConcurrencySizeController(ctx, 2 * kMiB, clock);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Holding the first controller keeps it alive, so its replacement cannot reuse the address and
  // the comparison of pointers below stays meaningful.
  auto first = CSController();
  InitConcurrencySizeController(ctx, 4 * kMiB, clock);
  EXPECT_NE(CSController(), first);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The context still runs, yet only the new controller's roll-over sleeps on the clock.
  EXPECT_FALSE(clock->WaitForSleepers(2, 200ms));
  EXPECT_EQ(clock->Sleepers(), 1u);
  cancel();
  EXPECT_TRUE(testing_support::PollUntil([&] { return clock->Sleepers() == 0; }));
}

}  // namespace
}  // namespace worker::scheduler::limiter
