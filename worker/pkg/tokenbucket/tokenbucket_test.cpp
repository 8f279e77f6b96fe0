#include "worker/pkg/tokenbucket/tokenbucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "testing/support/log_sink.h"

namespace worker::tokenbucket {
namespace {

using namespace std::chrono_literals;
using cx_common::FakeClock;

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  std::shared_ptr<TokenBucket> Make(int64_t upper, int64_t lower, int64_t rate) {
    return New(upper, lower, rate, Options{.clock = clock, .logger = cx_logger::NewConsoleLogger(sink)});
  }
};

// A context that ends a take which should have returned, so that a fault fails the test instead
// of hanging it.
cx_common::ContextPtr Patience() { return cx_common::WithTimeout(cx_common::Background(), 20s).first; }

TEST(DoubleTokenBucket, NewBucketServesLowerMaxAtOnceAndNeedsTheRest) {
  Fixture f;
  auto b = f.Make(102, 100, 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b->Take(Patience()).has_value()) << "take " << i;
  EXPECT_EQ(b->NeedToken(), 2);
  EXPECT_EQ(f.sink->Count("TokenBucketParam"), 1u);
  EXPECT_EQ(f.sink->Count("\"upperMaxSize\":102"), 1u) << f.sink->Text();

  // The 101st waits for the next token to seep, 10 ms at rate 100.
  std::atomic<bool> done{false};
  std::jthread t([&] {
    EXPECT_TRUE(b->Take(Patience()).has_value());
    done = true;
  });
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_FALSE(done.load());
  f.clock->Advance(10ms);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(b->NeedToken(), 3);  // that token came out of the upper level
}

TEST(DoubleTokenBucket, AddTokenCapsAtTheUpperCapacity) {
  Fixture f;
  auto b = f.Make(102, 100, 100);
  b->AddToken(50);
  EXPECT_EQ(b->NeedToken(), 0);
  b->AddToken(1);
  EXPECT_EQ(b->NeedToken(), 0);
}

TEST(DoubleTokenBucket, ANegativeGrantIsRefused) {
  Fixture f;
  auto b = f.Make(102, 100, 100);
  b->AddToken(-30);
  EXPECT_EQ(b->NeedToken(), 2);
  EXPECT_EQ(f.sink->Count("AddToken refuses a negative grant"), 1u);
}

TEST(DoubleTokenBucket, UpdateRateSetsBothCapacitiesAndKeepsTheCounts) {
  Fixture f;
  auto b = f.Make(102, 100, 100);
  b->UpdateRate(100);  // unchanged: nothing happens
  EXPECT_EQ(b->NeedToken(), 2);
  b->UpdateRate(200);
  EXPECT_EQ(b->NeedToken(), 104);  // capacity 204, still 100 held

  // The lower capacity is 200 now: a second's seep fills it to 200 and no further.
  b->AddToken(104);
  ASSERT_TRUE(b->TakeN(Patience(), 100).has_value());  // empties the lower level
  f.clock->Advance(1s);
  ASSERT_TRUE(b->TakeN(Patience(), 200).has_value());
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 30ms);
  EXPECT_FALSE(b->Take(ctx).has_value());  // the fake clock stands still: no 201st
  EXPECT_EQ(b->NeedToken(), 200);          // 200 of the 204 came down
}

TEST(DoubleTokenBucket, LoweredRateLeavesMoreThanTheCapacityUntilTaken) {
  Fixture f;
  auto b = f.Make(102, 100, 100);
  b->AddToken(2);  // upper level full: 102
  b->UpdateRate(50);
  EXPECT_EQ(b->NeedToken(), 51 - 102);
}

TEST(DoubleTokenBucket, RateAtOrBelowZeroIsRefusedAndTheOldRateStays) {
  Fixture f;
  auto b = f.Make(102, 100, 100);
  b->UpdateRate(0);
  b->UpdateRate(-1);
  EXPECT_EQ(f.sink->Count("UpdateRate refuses a rate of 0 or less"), 2u);
  EXPECT_EQ(b->NeedToken(), 2);  // capacities unchanged
  // Tokens still seep at 100 per second.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b->Take(Patience()).has_value());
  std::jthread t([&] { EXPECT_TRUE(b->Take(Patience()).has_value()); });
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(10ms);
}

TEST(DoubleTokenBucket, TakeKeepsWhatItGotAndWaitsOnlyForTheRest) {
  Fixture f;
  auto b = f.Make(10, 3, 100);  // 3 below, 3 above
  std::atomic<bool> done{false};
  std::jthread t([&] {
    EXPECT_TRUE(b->TakeN(Patience(), 5).has_value());
    done = true;
  });
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(10ms);  // one more
  ASSERT_TRUE(f.clock->WaitForSleepEntries(2));
  EXPECT_FALSE(done.load()) << "one token short, the take must still wait";
  f.clock->Advance(10ms);  // the fifth
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(b->NeedToken(), 10 - 1);  // two of the upper level's three seeped down
}

TEST(DoubleTokenBucket, AWaitingTakeDoesNotCountTheSameTimeTwice) {
  Fixture f;
  auto b = f.Make(100, 4, 100);
  ASSERT_TRUE(b->TakeN(Patience(), 4).has_value());  // the lower level empty, four above
  std::atomic<bool> done{false};
  std::jthread t([&] {
    EXPECT_TRUE(b->TakeN(Patience(), 4).has_value());
    done = true;
  });
  // Every 10 ms brings exactly one token; the take needs four steps, not one.
  for (int step = 1; step <= 3; ++step) {
    ASSERT_TRUE(f.clock->WaitForSleepEntries(step));
    f.clock->Advance(10ms);
  }
  ASSERT_TRUE(f.clock->WaitForSleepEntries(4));
  EXPECT_FALSE(done.load());
  f.clock->Advance(10ms);
  t.join();
  EXPECT_EQ(b->NeedToken(), 100);
}

TEST(DoubleTokenBucket, ATakerThatWakesLateKeepsItsLagForTheNextToken) {
  Fixture f;
  auto b = f.Make(100, 1, 100);
  b->AddToken(99);
  ASSERT_TRUE(b->Take(Patience()).has_value());  // the lower level empty; tokens due every 10 ms
  std::atomic<int> taken{0};
  std::jthread t([&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(b->Take(Patience()).has_value());
      ++taken;
    }
  });
  ASSERT_TRUE(f.clock->WaitForSleepEntries(1));
  f.clock->Advance(15ms);  // woken 5 ms after its token was due
  ASSERT_TRUE(f.clock->WaitForSleepEntries(2));
  EXPECT_EQ(taken.load(), 1);
  f.clock->Advance(5ms);  // 20 ms in: the second token is due, not only at 25 ms
  t.join();
  EXPECT_EQ(taken.load(), 2);
}

TEST(DoubleTokenBucket, IdleTimeSavesUpNoMoreThanOneToken) {
  Fixture f;
  auto b = f.Make(100, 1, 100);
  b->AddToken(99);
  f.clock->Advance(1h);
  ASSERT_TRUE(b->Take(Patience()).has_value());  // the one held since creation
  ASSERT_TRUE(b->Take(Patience()).has_value());  // the one token that idle time saved
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 30ms);
  EXPECT_FALSE(b->Take(ctx).has_value()) << "an hour of idle time must not release a burst";
}

TEST(DoubleTokenBucket, TakeOfZeroReturnsAtOnce) {
  Fixture f;
  auto b = f.Make(0, 0, 0);
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  EXPECT_TRUE(b->TakeN(ctx, 0).has_value());
  EXPECT_TRUE(b->TakeN(ctx, -3).has_value());
}

TEST(DoubleTokenBucket, WithoutARateATakeWaitsForAPositiveRateAndTokens) {
  Fixture f;
  auto b = f.Make(10, 0, 0);
  std::atomic<bool> done{false};
  std::jthread t([&] {
    EXPECT_TRUE(b->Take(Patience()).has_value());
    done = true;
  });
  ASSERT_TRUE(f.clock->WaitForSleepEntries(1));
  b->AddToken(5);  // tokens, but no rate
  ASSERT_TRUE(f.clock->WaitForSleepEntries(2));
  f.clock->Advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  b->UpdateRate(100);
  t.join();  // an hour of credit is due at once
  EXPECT_TRUE(done.load());
}

TEST(DoubleTokenBucket, RateAboveABillionSeepsNothing) {
  Fixture f;
  auto b = f.Make(10, 0, 2'000'000'000);
  b->AddToken(5);
  f.clock->Advance(1h);
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 30ms);
  const auto st = b->Take(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kDeadline)) << st.error().Text();
  EXPECT_EQ(b->NeedToken(), 5);
}

TEST(DoubleTokenBucket, CancellingEndsABlockedTakeAtOnceAndReturnsItsTokens) {
  auto b = New(10, 3, 0, Options{.clock = nullptr, .logger = cx_logger::Logger::Nop()});  // real clock
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::atomic<int64_t> endedAfterUs{-1};
  std::atomic<bool> cancelledKind{false};
  std::chrono::steady_clock::time_point cancelledAt;
  std::atomic<bool> cancelSent{false};
  std::jthread t([&, c = ctx] {
    const auto st = b->TakeN(c, 5);  // gets 3, waits for 2 that never come
    const auto now = std::chrono::steady_clock::now();
    if (cancelSent) endedAfterUs = std::chrono::duration_cast<std::chrono::microseconds>(now - cancelledAt).count();
    cancelledKind = !st.has_value() && st.error().Is(cx_common::ErrorKind::kCancelled);
  });
  std::this_thread::sleep_for(30ms);
  cancelledAt = std::chrono::steady_clock::now();
  cancelSent = true;
  cancel();
  t.join();
  EXPECT_TRUE(cancelledKind.load());
  EXPECT_GE(endedAfterUs.load(), 0);
  EXPECT_LT(endedAfterUs.load(), 200'000) << "a cancelled take must end at once (bound generous for a loaded machine)";
  // The three it held were not spent.
  auto [ctx2, cancel2] = cx_common::WithTimeout(cx_common::Background(), 5s);
  EXPECT_TRUE(b->TakeN(ctx2, 3).has_value());
}

TEST(DoubleTokenBucket, ConcurrentTakersTogetherKeepToTheRate) {
  // Real time, asserted loosely: the benchmark measures the accuracy.
  const auto created = std::chrono::steady_clock::now();
  auto b = New(1000, 200, 200, Options{.clock = nullptr, .logger = cx_logger::Logger::Nop()});
  b->AddToken(1000);
  ASSERT_TRUE(b->TakeN(Patience(), 200).has_value());  // the first second's worth, at once
  constexpr int kTakers = 8, kEach = 5;  // 40 tokens at 200 per second: about 200 ms
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) EXPECT_TRUE(b->Take(Patience()).has_value());
      });
    }
  }
  const auto end = std::chrono::steady_clock::now();
  EXPECT_GE(end - start, 150ms) << "tokens were released faster than the rate";
  // What seeped down is what was taken plus what still waits below; never more than the time
  // since the bucket was made allows (one token of slack), however late the takers started.
  const int64_t seeped = b->NeedToken();
  const double allowed = std::chrono::duration<double>(end - created).count() * 200 + 1;
  EXPECT_GE(seeped, kTakers * kEach);
  EXPECT_LE(static_cast<double>(seeped), allowed);
}

}  // namespace
}  // namespace worker::tokenbucket
