#include "lister/pkg/tokenbucket/tokenbucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using lister::tokenbucket::NewTokenBucket;

namespace {

// Drains the bucket's first second of tokens, then lets `idle` pass and asks for `n`.
int64_t TakeAfter(int64_t rate, std::chrono::nanoseconds idle, int64_t n) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto b = NewTokenBucket(rate, clock);
  clock->Advance(idle);
  return b->AsyncTakeN(n);
}

}  // namespace

TEST(TokenBucketTest, CapacityRules) {
  // Capacity shows as the most one take can get after a long idle time.
  struct Case {
    int64_t rate;
    bool updated;  // reached through UpdateRate from another rate
    int64_t capacity;
  };
  const Case cases[] = {{100, false, 102}, {100, true, 102}, {10, false, 11}, {10, true, 10}, {3, false, 4}, {3, true, 3}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<cx_common::FakeClock>();
    auto b = NewTokenBucket(c.updated ? 7 : c.rate, clock);
    if (c.updated) b->UpdateRate(c.rate);
    clock->Advance(1000s);
    EXPECT_EQ(b->AsyncTakeN(1'000'000), c.capacity) << "rate " << c.rate << (c.updated ? " after UpdateRate" : "");
  }
  // The bucket's own rate again keeps the capacity it was created with.
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto b = NewTokenBucket(10, clock);
  b->UpdateRate(10);
  clock->Advance(100s);
  EXPECT_EQ(b->AsyncTakeN(100), 11);
}

TEST(TokenBucketTest, RefillIsCreditedInWholeTokens) {
  EXPECT_EQ(TakeAfter(10, 50ms, 5), 0) << "less than one token accrued: nothing, although it holds 10";
  EXPECT_EQ(TakeAfter(10, 500ms, 15), 11) << "10 held + 5 accrued, cut to the capacity 11";
  EXPECT_EQ(TakeAfter(100, 10s, 1000), 102);
  EXPECT_EQ(TakeAfter(0, 1000s, 1), 0) << "rate 0 never grants";
  EXPECT_EQ(TakeAfter(10, 500ms, 0), 0);
  EXPECT_EQ(TakeAfter(10, 500ms, -5), 0);

  // Rate 3: a take 0.5 s on credits one token and moves the clock by 333,333,333 ns, so the
  // remaining 0.1667 s counts towards the next token.
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto b = NewTokenBucket(3, clock);
  clock->Advance(500ms);
  EXPECT_EQ(b->AsyncTakeN(100), 4);  // 3 held + 1 credited
  clock->Advance(166'666'666ns);      // 0.1667 s + 0.1667 s carried = one whole token's time minus 1 ns
  EXPECT_EQ(b->AsyncTakeN(100), 0);
  clock->Advance(2ns);
  EXPECT_EQ(b->AsyncTakeN(100), 1);
}

TEST(TokenBucketTest, PartialGrantsAndNegativeRate) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto b = NewTokenBucket(10, clock);
  clock->Advance(100ms);               // one token accrues: 10 + 1 = 11
  EXPECT_EQ(b->AsyncTakeN(4), 4);     // 7 left
  clock->Advance(100ms);               // 8
  EXPECT_EQ(b->AsyncTakeN(8), 8);     // n equal to the tokens held: all of them
  clock->Advance(100ms);
  EXPECT_EQ(b->AsyncTakeN(5), 1);

  b->UpdateRate(-10);  // only a negative rate drains
  clock->Advance(1s);
  EXPECT_EQ(b->AsyncTakeN(5), 0);
}

TEST(TokenBucketTest, ConcurrentTakesNeverGrantMoreThanAccrued) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto b = NewTokenBucket(1000, clock);
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        clock->Advance(1ms);
        granted.fetch_add(b->AsyncTakeN(3));
      }
    });
  }
  for (auto& t : ts) t.join();
  // 1000 at start plus 1000 per second over 1.6 s of fake time, whole tokens only.
  EXPECT_LE(granted.load(), 1000 + 1600);
  EXPECT_GE(granted.load(), 1600 - 2);
}
