/*
 * Checks the counter layout from both sides, then the counters in use. The slot and index tests
 * pin single values and walk the whole array from index to key and back. The ApiCounters tests
 * pass calls built by Call through Add and compare what Drain returns, the last of them with both
 * running at once on several threads.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/api_counters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vestrel::plugin::statreporter::monitor {
namespace {

using namespace std::chrono_literals;

// A code of 0 builds a successful call and any other code a failed one, so the outcome in the
// expected keys follows from the code.
model::APICallResult Call(model::ApiOperation op, int32_t code, std::chrono::milliseconds delay) {
  model::APICallResult r(op);
  if (code == 0) r.SetSuccess(delay);
  else r.SetFail(code, delay);
  return r;
}

TEST(ApiCodeSlot, CodesAndTheirSlots) {
  struct Case {
    int32_t code;
    int slot;
    model::ErrCode reported;
  };
  // 2003 leaves a remainder of 3 and lands in slot 4, which reads back as 1003. 999 would need
  // slot 1000 and falls back to slot 1, while 500000 reaches slot 1 directly, its remainder being
  // 0.
  const Case cases[] = {
      {0, 0, 0},          {-7, 0, 0},         {1000, 1, 1000}, {1004, 5, 1004}, {1021, 22, 1021},
      {2003, 4, 1003},  // another thousand with a small remainder shares its slot
      // Outside the layout: counted as the unknown code, inside the operation's counters.
      {1022, 1, 1000},    {1999, 1, 1000},    {999, 1, 1000},  {500000, 1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ApiCodeSlot(c.code), c.slot);
    EXPECT_EQ(ApiCodeOfSlot(ApiCodeSlot(c.code)), c.reported);
  }
}

TEST(ApiCounterIndex, EveryCallLandsInsideItsOperationAndTheReverseTableAgrees) {
  EXPECT_EQ(ApiCounterIndex(0, 0, 0, false), 0);
  // 12 * 230 + 22 * 10 + 4 * 2 + 1 = 2989, the last place in the array.
  EXPECT_EQ(ApiCounterIndex(12, 1021, 4, true), kApiCounterCount - 1);
  EXPECT_EQ(ApiCounterIndex(1, 1004, 1, true), 230 + 5 * 10 + 1 * 2 + 1);
  // The last operation with codes past the layout stays inside the array.
  for (int32_t code : {999, 1022, 1999, 2100, 500000}) {
    auto index = ApiCounterIndex(12, code, 4, true);
    ASSERT_TRUE(index);
    EXPECT_LT(*index, kApiCounterCount) << code;
    EXPECT_EQ(ApiCounterKeyAt(*index), (ApiCounterKey{12, 1, 4, 1})) << code;
  }
  EXPECT_FALSE(ApiCounterIndex(13, 0, 0, false));
  EXPECT_FALSE(ApiCounterIndex(-1, 0, 0, false));
  EXPECT_FALSE(ApiCounterIndex(0, 0, 5, false));
  // Index to key and back must return the same index for the whole array; this breaks if the
  // table's loops and the formula differ in order.
  for (int i = 0; i < kApiCounterCount; ++i) {
    const ApiCounterKey& k = ApiCounterKeyAt(i);
    ASSERT_EQ(ApiCounterIndex(k.operation, ApiCodeOfSlot(k.codeSlot), k.delayRange, k.outcome == 1), i);
  }
}

TEST(ApiCounters, OneWindowOfCallsDrainsIntoOneCountPerKey) {
  ApiCounters counters;
  EXPECT_EQ(counters.LastUpdate(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(counters.Add(Call(model::ApiGetOneInstance, 1004, 60ms)));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(counters.Add(Call(model::ApiGetOneInstance, 0, 99ms)));
  // 200 ms and 199 ms lie on either side of a range limit, so these two calls drain as separate
  // counts in ranges 4 and 3.
  ASSERT_TRUE(counters.Add(Call(model::ApiHeartbeat, 0, 200ms)));
  ASSERT_TRUE(counters.Add(Call(model::ApiHeartbeat, 0, 199ms)));
  EXPECT_GT(counters.LastUpdate(), 0);

  auto counts = counters.Drain();
  ASSERT_EQ(counts.size(), 4u);
  // Index order: the operation first, then the code slot, the delay range and the outcome.
  EXPECT_EQ(counts[0].key, (ApiCounterKey{model::ApiGetOneInstance, 0, 1, 0}));
  EXPECT_EQ(counts[0].value, 2u);
  EXPECT_EQ(counts[1].key, (ApiCounterKey{model::ApiGetOneInstance, 5, 1, 1}));
  EXPECT_EQ(counts[1].value, 3u);
  EXPECT_EQ(counts[2].key, (ApiCounterKey{model::ApiHeartbeat, 0, 3, 0}));
  EXPECT_EQ(counts[3].key, (ApiCounterKey{model::ApiHeartbeat, 0, 4, 0}));
  // The first drain subtracted all it read and no call came since, so no counter is left above
  // zero.
  EXPECT_TRUE(counters.Drain().empty());
}

TEST(ApiCounters, AStatisticOutsideTheLayoutIsRefusedAndCountedNowhere) {
  ApiCounters counters;
  // ApiOperationMax is one past the last valid operation, the smallest value the upper bound check
  // refuses.
  auto st = counters.Add(Call(model::ApiOperationMax, 0, 1ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(model::GetErrorCodeFromError(st), model::ErrCodeAPIInvalidArgument);
  EXPECT_TRUE(counters.Drain().empty());
}

// Counting runs on callers' threads while the upload drains: every addition is sent once, in this
// window or the next.
TEST(ApiCounters, ConcurrentCountingAndDrainingLoseAndDuplicateNothing) {
  ApiCounters counters;
  constexpr int kThreads = 8, kCalls = 20000;
  std::atomic<bool> done{false};
  // A plain integer is enough: the drainer alone touches it until it is joined, and the main
  // thread only after that.
  uint64_t drained = 0;
  std::thread drainer([&] {
    while (!done.load()) {
      for (const auto& c : counters.Drain()) drained += c.value;
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        (void)counters.Add(Call(t % model::ApiOperationMax, (i % 3 == 0) ? 1004 : 0, std::chrono::milliseconds(i % 250)));
      }
    });
  }
  for (auto& c : callers) c.join();
  done.store(true);
  drainer.join();
  // Collects what landed after the drainer's last pass. It has to follow both joins, so that no
  // addition is still to come and no two drains overlap.
  for (const auto& c : counters.Drain()) drained += c.value;
  EXPECT_EQ(drained, static_cast<uint64_t>(kThreads) * kCalls);
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::monitor
