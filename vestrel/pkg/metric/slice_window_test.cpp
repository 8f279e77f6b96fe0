/*
 * Exercises SliceWindow, a ring of time slots holding metric sums, and the ResMetricArray that
 * stores one slot's values. Time comes from a fake clock or from explicit millisecond arguments,
 * so period starts and slot indexes are fixed numbers. Tests write through the gauge or history
 * calls, then read back with CalcMetrics over a TimeRange; a slot whose period has moved on no
 * longer contributes to the old range. The last tests cover contention between threads and the
 * path that takes its time from the clock.
 */
#include "vestrel/pkg/metric/slice_window.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/statistics.h"

namespace vestrel::metric {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Converts epoch milliseconds to the wall time the window API takes, so the tests can state times
// as plain integers.
cx_common::WallTime AtMs(int64_t ms) { return cx_common::WallTime(milliseconds(ms)); }

// A window on a fake clock that stands at `nowMs`.
struct Fixture {
  // The defaults give ten slots of one second, a ring of 10,000 ms, with metric indexes 0 to 2.
  explicit Fixture(int64_t nowMs, int count = 10, cx_common::Duration interval = seconds(1), int metrics = 3)
      : clock(std::make_shared<cx_common::FakeClock>(AtMs(nowMs))), window(NewSliceWindow("test", count, interval, metrics, clock)) {}
  // Must stay declared before window: members are initialised in declaration order, and the window
  // is built from this clock.
  std::shared_ptr<cx_common::FakeClock> clock;
  std::shared_ptr<SliceWindow> window;
};

TEST(SliceWindow, BucketArithmetic) {
  // The index is t divided by the interval, modulo the slot count; the start is t rounded down to
  // the interval. For 1,999 with 250 ms and 4 slots, 1,999 / 250 = 7, 7 % 4 = 3, and 7 * 250 =
  // 1,750.
  struct Case {
    int64_t intervalMs;
    int count;
    int64_t t;
    int index;
    int64_t start;
  };
  const Case cases[] = {
      {6000, 10, 1'000'000'000'000, 6, 999'999'996'000},
      {1000, 10, 12'345, 2, 12'000},
      {1000, 10, 12'000, 2, 12'000},
      {1000, 10, 11'999, 1, 11'000},
      {1000, 3, 0, 0, 0},
      {250, 4, 1'999, 3, 1'750},
  };
  for (const auto& c : cases) {
    SliceWindow w("w", c.count, milliseconds(c.intervalMs), 1, std::make_shared<cx_common::FakeClock>(AtMs(c.t)));
    EXPECT_EQ(w.CalcBucketIndex(c.t), c.index) << c.t;
    EXPECT_EQ(w.CalcStartTime(c.t), c.start) << c.t;
  }
}

TEST(SliceWindow, IntervalInMillisecondsDropsTheFraction) {
  // 2,999 microseconds is 2 whole milliseconds for the slot arithmetic, while the window length
  // keeps the full interval: 2 * 2,999 = 5,998.
  SliceWindow w("w", 2, std::chrono::microseconds(2'999), 1, std::make_shared<cx_common::FakeClock>(AtMs(0)));
  EXPECT_EQ(w.BucketIntervalMilli(), 2);
  EXPECT_EQ(w.WindowLength(), std::chrono::microseconds(5'998));
}

TEST(SliceWindow, UnwrittenWindowSumsZeroAndCreatesNoSlot) {
  // Reads must not lay out the ring, so HasBuckets is checked after both kinds of sum have run.
  Fixture f(1'000'000);
  const TimeRange all{AtMs(0), AtMs(10'000'000), IncludeBoth};
  EXPECT_EQ(f.window->CalcMetrics(0, all), 0);
  const int dims[] = {0, 1, 2};
  EXPECT_EQ(f.window->CalcMetricsInMultiDimensions(dims, all), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_FALSE(f.window->HasBuckets());
}

TEST(SliceWindow, SlotsHoldTheCurrentAndFollowingPeriods) {
  Fixture f(10'500, 4);
  // At 10,500 the current period starts at 10,000. With 4 slots it takes index 10 % 4 = 2, and the
  // following periods take 3, 0 and 1.
  EXPECT_EQ(f.window->AddGaugeByValue(1, AtMs(10'500)), 1);
  ASSERT_TRUE(f.window->HasBuckets());
  // The three periods after the current one are laid out already: a history write finds them.
  for (int64_t start : {11'000, 12'000, 13'000}) {
    auto r = f.window->AddHistoryMetricByMillTime(start + 1, [](Bucket& b) { return b.AddMetric(1, 5); });
    ASSERT_TRUE(r.has_value()) << start;
    EXPECT_EQ(*r, 5);
  }
  // A period before the layout is not held by any slot.
  EXPECT_FALSE(f.window->AddHistoryMetricByMillTime(9'999, [](Bucket& b) { return b.AddMetric(1, 5); }).has_value());
  const TimeRange all{AtMs(10'000), AtMs(14'000), IncludeBoth};
  EXPECT_EQ(f.window->CalcMetrics(0, all), 1);
  // Three history writes of 5 each, and nothing from the refused one.
  EXPECT_EQ(f.window->CalcMetrics(1, all), 15);
}

TEST(SliceWindow, WriteOneRingLaterResetsTheSlot) {
  Fixture f(50'000, 10);
  // Period 50,000 has index 50 % 10 = 0, and so does period 60,000, which makes both writes
  // compete for one slot.
  const int64_t t = 50'200;
  f.window->AddGaugeByValue(7, AtMs(t));
  f.window->AddGaugeByValue(3, AtMs(t));
  const TimeRange first{AtMs(50'000), AtMs(51'000), IncludeBoth};
  EXPECT_EQ(f.window->CalcMetrics(0, first), 10);

  const int64_t later = t + 10 * 1000;
  EXPECT_EQ(f.window->CalcBucketIndex(later), f.window->CalcBucketIndex(t));
  EXPECT_EQ(f.window->AddGaugeByValue(4, AtMs(later)), 4);  // counts from zero again
  // The slot now carries start 60,000, so the first range finds nothing even though it summed to
  // 10 before.
  EXPECT_EQ(f.window->CalcMetrics(0, first), 0);
  EXPECT_EQ(f.window->CalcMetrics(0, TimeRange{AtMs(60'000), AtMs(61'000), IncludeBoth}), 4);

  // A write for the old period moves the slot back, dropping the newer count.
  EXPECT_EQ(f.window->AddGaugeByValueByMillTime(2, t), 2);
  EXPECT_EQ(f.window->CalcMetrics(0, TimeRange{AtMs(60'000), AtMs(61'000), IncludeBoth}), 0);
}

TEST(SliceWindow, HistoryWriteToAMovedSlotIsNotFound) {
  Fixture f(20'000, 5);
  // Periods 20,000 and 25,000 share index 0 in a ring of five. Unlike a gauge write, a history
  // write must not move the slot back to the older period.
  f.window->AddGaugeByValueByMillTime(9, 20'100);
  f.window->AddGaugeByValueByMillTime(1, 25'100);  // the same slot, one ring later
  // Taken before the refused write, to show that a miss leaves the update time alone.
  const int64_t lastUpdate = f.window->GetLastUpdateTime();
  bool ran = false;
  auto r = f.window->AddHistoryMetricByMillTime(20'500, [&](Bucket& b) {
    ran = true;
    return b.AddMetric(0, 100);
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.window->CalcMetrics(0, TimeRange{AtMs(25'000), AtMs(26'000), IncludeBoth}), 1);
  EXPECT_EQ(f.window->GetLastUpdateTime(), lastUpdate);

  // 25,900 lies in the period the slot holds now, so the callback runs on the existing count: 1 +
  // 100 = 101.
  auto found = f.window->AddHistoryMetric(AtMs(25'900), [](Bucket& b) { return b.AddMetric(0, 100); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, 101);
}

TEST(SliceWindow, RangeSelectionAtBoundaries) {
  // Slots [10000,11000) = 1, [11000,12000) = 10, [12000,13000) = 100.
  Fixture f(10'000, 10);
  // Each slot gets a different power of ten, so a sum shows exactly which slots were counted: 110
  // means the second and third but not the first.
  f.window->AddGaugeByValueByMillTime(1, 10'000);
  f.window->AddGaugeByValueByMillTime(10, 11'500);
  f.window->AddGaugeByValueByMillTime(100, 12'999);
  struct Case {
    int64_t start, end;
    IntervalType type;
    int64_t sum;
  };
  const Case cases[] = {
      // The range ends on the boundary at 11000.
      {10'500, 11'000, IncludeStart, 1},   // the slot ending there counts
      {10'500, 11'000, IncludeEnd, 0},     // the slot starting there does not
      {10'500, 11'000, IncludeBoth, 1},
      // The range starts on the boundary at 11000.
      {11'000, 12'500, IncludeStart, 10},  // the slot holding the end does not count
      {11'000, 12'500, IncludeEnd, 110},   // starting on a boundary: that slot counts
      {11'001, 12'500, IncludeEnd, 100},   // the slot holding the start does not
      {11'001, 12'500, IncludeBoth, 110},
      {10'000, 13'000, IncludeStart, 111},
      {10'000, 13'000, IncludeEnd, 111},
      {13'000, 14'000, IncludeBoth, 0},
      {10'000, 13'000, static_cast<IntervalType>(7), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.window->CalcMetrics(0, TimeRange{AtMs(c.start), AtMs(c.end), c.type}), c.sum)
        << c.start << ".." << c.end << " " << IntervalTypeString(c.type);
  }
}

TEST(SliceWindow, MultiDimensionalSumsKeepTheOrderAsked) {
  Fixture f(30'000, 4);
  // One callback may touch several metrics of the slot; its return value is only the call's
  // result, so 0 is fine here.
  f.window->AddHistoryMetricByMillTime(30'000, [](Bucket& b) {
    b.AddMetric(0, 1);
    b.AddMetric(1, 2);
    b.SetMetric(2, 3);
    return 0;
  });
  f.window->AddHistoryMetricByMillTime(31'000, [](Bucket& b) { return b.AddMetric(1, 20); });
  // Deliberately not ascending: the results must follow this order, giving 3, 1 and 2 + 20 = 22
  // rather than the order of the metric indexes.
  const int dims[] = {2, 0, 1};
  EXPECT_EQ(f.window->CalcMetricsInMultiDimensions(dims, TimeRange{AtMs(30'000), AtMs(32'000), IncludeBoth}),
            (std::vector<int64_t>{3, 1, 22}));
}

TEST(SliceWindow, IsTimeInBucket) {
  // The result is 0 before the range, 1 inside it and 2 from its end on. The end itself is
  // outside: 1,999 gives 1 and 2,000 gives 2.
  const TimeRange r{AtMs(1'000), AtMs(2'000), IncludeStart};
  const std::pair<int64_t, int> cases[] = {{999, 0}, {1'000, 1}, {1'500, 1}, {1'999, 1}, {2'000, 2}, {5'000, 2}};
  for (auto [t, want] : cases) EXPECT_EQ(r.IsTimeInBucket(AtMs(t)), want) << t;
}

TEST(SliceWindow, UpdateMark) {
  Fixture f(40'000);
  // A new window counts as updated until its first read is recorded.
  EXPECT_TRUE(f.window->IsMetricUpdate());
  f.window->SetLastReadTime();
  EXPECT_FALSE(f.window->IsMetricUpdate());
  f.window->AddGaugeByValueByMillTime(1, 40'100);  // the millisecond form leaves the mark
  EXPECT_FALSE(f.window->IsMetricUpdate());
  f.window->AddGaugeByValue(1, AtMs(40'100));
  EXPECT_TRUE(f.window->IsMetricUpdate());
  // The update time is in nanoseconds and comes from the time passed to the write, not the clock,
  // which still stands at 40,000 ms.
  EXPECT_EQ(f.window->GetLastUpdateTime(), 40'100'000'000);
}

TEST(SliceWindow, IntervalTypeText) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "IncludeStart"}, {1, "IncludeEnd"}, {2, "IncludeBoth"}, {7, "InvalidIntervalType"}, {-1, "InvalidIntervalType"}};
  for (auto [v, text] : cases) EXPECT_EQ(IntervalTypeString(static_cast<IntervalType>(v)), text);
}

TEST(SliceWindow, PeriodStart) {
  // A start that is not a multiple of the interval is rounded down: with 6,000 ms periods,
  // 1,000,000,000,000 becomes 999,999,996,000.
  Fixture f(0, 10, seconds(6));
  EXPECT_EQ(f.window->PeriodStartTime(), 0);
  f.window->SetPeriodStart(1'000'000'000'000);
  EXPECT_EQ(f.window->PeriodStartTime(), 999'999'996'000);
}

TEST(SliceWindow, DegenerateShapesAreClampedInsteadOfDividingByZero) {
  auto clock = std::make_shared<cx_common::FakeClock>(AtMs(5'000));
  // No slots, an interval of 0 whole milliseconds and no metrics: each is raised to 1, and the
  // window still counts.
  SliceWindow w("w", 0, std::chrono::microseconds(10), 0, clock);
  EXPECT_EQ(w.BucketCount(), 1);
  EXPECT_EQ(w.BucketIntervalMilli(), 1);
  EXPECT_EQ(w.MetricSize(), 1);
  EXPECT_EQ(w.AddGaugeByValueByMillTime(3, 5'000), 3);
  EXPECT_EQ(w.CalcMetrics(0, TimeRange{AtMs(5'000), AtMs(5'001), IncludeBoth}), 3);
}

TEST(ResMetricArray, Operations) {
  ResMetricArray a(2);
  EXPECT_EQ(a.AddMetric(0, 5), 5);
  // Adding returns the new total and accepts negative amounts: 5 - 2 = 3.
  EXPECT_EQ(a.AddMetric(0, -2), 3);
  a.SetMetric(1, 9);
  // A swap returns the value it replaced.
  EXPECT_EQ(a.SwapMetric(1, 4), 9);
  EXPECT_EQ(a.GetMetric(0), 3);
  EXPECT_EQ(a.GetMetric(1), 4);
  // Outside the array: nothing is written, 0 is read.
  for (int d : {-1, 2, 100}) {
    EXPECT_EQ(a.AddMetric(d, 1), 0) << d;
    a.SetMetric(d, 1);
    EXPECT_EQ(a.SwapMetric(d, 1), 0) << d;
    EXPECT_EQ(a.GetMetric(d), 0) << d;
  }
  // The refused indexes must not have spilled into the two valid entries.
  EXPECT_EQ(a.GetMetric(0), 3);
  EXPECT_EQ(a.GetMetric(1), 4);
}

TEST(SliceWindow, ConcurrentFirstWritesShareOneLayout) {
  Fixture f(70'000, 10);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20'000;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Nothing is laid out when the threads start, so the first writes race to do it. The offset
      // stays within 0 to 999, which keeps every write in period 70,000.
      for (int n = 0; n < kPerThread; ++n) f.window->AddGaugeByValueByMillTime(1, 70'000 + (n % 1000));
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the sum is read.
  threads.clear();
  EXPECT_EQ(f.window->CalcMetrics(0, TimeRange{AtMs(70'000), AtMs(71'000), IncludeBoth}), kThreads * kPerThread);
}

TEST(SliceWindow, AddGaugeCountsInTheSlotOfTheCachedTime) {
  Fixture f(90'250, 10);
  model::EmptyInstanceGauge gauge;
  // The empty gauge is expected to report port -1; any other gauge would add 100, so a result of 1
  // also shows that the gauge reached the callback.
  const AddBucketFunc count = [](const model::InstanceGauge& g, Bucket& b) { return b.AddMetric(0, g.GetPort() == -1 ? 1 : 100); };
  f.window->SetLastReadTime();
  // Moves the clock past the recorded read time, so that the following write can be seen as an
  // update.
  f.clock->Advance(milliseconds(1));
  EXPECT_EQ(f.window->AddGauge(gauge, count), 1);
  auto r = f.window->AddGaugeAdvance(gauge, count);
  EXPECT_EQ(r.Result, 2);
  EXPECT_EQ(r.BucketStart, 90'000);
  EXPECT_TRUE(f.window->IsMetricUpdate());
  // The clock goes from 90,251 to 91,251, into the next period.
  f.clock->Advance(milliseconds(1000));
  EXPECT_EQ(f.window->AddGaugeAdvance(gauge, count).BucketStart, 91'000);
  // The third write went to period 91,000, and a range ending on that boundary leaves it out.
  EXPECT_EQ(f.window->CalcMetrics(0, TimeRange{AtMs(90'000), AtMs(91'000), IncludeBoth}), 2);
}

TEST(SliceWindow, ConcurrentAddGaugeInOnePeriodSumsExactly) {
  Fixture f(80'000, 10);  // the clock stands still: every write falls in one period
  model::EmptyInstanceGauge gauge;
  const AddBucketFunc count = [](const model::InstanceGauge&, Bucket& b) { return b.AddMetric(1, 1); };
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100'000;
  {
    // The inner scope ends the threads' lifetime, joining them before the total is checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < kPerThread; ++n) (void)f.window->AddGauge(gauge, count);
      });
    }
  }
  EXPECT_EQ(f.window->CalcMetrics(1, TimeRange{AtMs(80'000), AtMs(81'000), IncludeBoth}), int64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace vestrel::metric
