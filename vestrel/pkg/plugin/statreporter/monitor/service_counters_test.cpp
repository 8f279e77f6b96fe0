/*
 * Checks that additions to InstanceCallWindows come out of Drain exactly once, first on one thread
 * with known times and then with reporters and a drainer running together.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/service_counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vestrel::plugin::statreporter::monitor {
namespace {

TEST(InstanceCallWindows, ResultsCountByCodeAndOutcomeAndDrainOnce) {
  InstanceCallWindows w;
  EXPECT_EQ(w.UpdateTime(), 0);
  w.Add(0, false, 1, 1'600'000, 10);
  w.Add(0, false, 1, 1'600'000, 11);
  w.Add(500, true, 3, 9'000'000, 12);
  // A success under the same code as the failures above: it must land in the other entry of the
  // same record.
  w.Add(500, false, 1, 0, 13);
  EXPECT_EQ(w.UpdateTime(), 13);

  auto counts = w.Drain(20);
  EXPECT_EQ(w.ReadTime(), 20);
  // Drain gives no order for the codes, so they are sorted before being checked by position.
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].code, 0);
  EXPECT_EQ(counts[0].count[0], 2u);
  EXPECT_EQ(counts[0].count[1], 0u);
  EXPECT_EQ(counts[0].delayNs[0], 3'200'000);
  EXPECT_EQ(counts[1].code, 500);
  EXPECT_EQ(counts[1].count[0], 1u);
  EXPECT_EQ(counts[1].count[1], 3u);
  EXPECT_EQ(counts[1].delayNs[1], 9'000'000);

  // Nothing was added since the last drain, so the known code 500 yields no entry even though its
  // record still exists.
  EXPECT_TRUE(w.Drain(30).empty());
  w.Add(500, true, 1, 5, 40);
  counts = w.Drain(50);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].count[1], 1u);
  EXPECT_EQ(counts[0].count[0], 0u);
}

// An addition whose time is stored after a drain read the counters must still be sent, in this
// window or the next: the drain goes by the counters, not by the times.
TEST(InstanceCallWindows, ConcurrentReportsAndDrainsLoseAndDuplicateNothing) {
  InstanceCallWindows w;
  constexpr int kThreads = 8, kCalls = 20000;
  std::atomic<bool> done{false};
  uint64_t calls = 0;
  int64_t delay = 0;
  // The sums are plain integers: the drainer thread adds to them first, and the main thread does
  // so only after joining it.
  auto take = [&](int64_t now) {
    for (const auto& c : w.Drain(now)) {
      calls += c.count[0] + c.count[1];
      delay += c.delayNs[0] + c.delayNs[1];
    }
  };
  std::thread drainer([&] {
    int64_t now = 1;
    while (!done.load()) take(now++);
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) w.Add(i % 5, (i + t) % 2 == 0, 1, 3, i);
    });
  }
  for (auto& r : reporters) r.join();
  done.store(true);
  drainer.join();
  // Collects what was added after the drainer's last pass.
  take(1'000'000);
  // 8 threads with 20000 calls make 160000 calls and, at 3 ns each, a delay of 480000 ns.
  EXPECT_EQ(calls, static_cast<uint64_t>(kThreads) * kCalls);
  EXPECT_EQ(delay, int64_t{3} * kThreads * kCalls);
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::monitor
