// Slice windows: counters of one instance's events over a sliding stretch of time, kept in a
// fixed ring of time buckets. Each bucket covers one interval and holds a few 64-bit counters
// (the window's dimensions, e.g. requests, failures, consecutive failures).
//
// Nothing rolls on a timer: a write that needs a slot for a new period resets that slot in
// place, and readers keep only the slots whose own start time lies in the range asked for, so
// slots left from old periods drop out of every recent range by themselves. Times are
// milliseconds since the Unix epoch; bucket boundaries are whole multiples of the interval.
//
// Safe for concurrent use. Counting takes no lock: one atomic read of the slot list, one of the
// slot's start, then atomic adds. A reset swaps in a fresh counter array under the slot's
// exclusive lock and sums read under its shared lock, so a sum never sees a half-reset slot;
// an add that races with a reset of its slot may land in the array being dropped and is lost
// (accepted: these are statistics, and the hot path stays lock-free). Each slot keeps two
// arrays and a reset turns to the other, zeroed one, so that no array is freed while a writer
// may still hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"

namespace vestrel::model {
class InstanceGauge;
}

namespace vestrel::metric {

// Counters of one slot, one per dimension. A dimension outside the array reads 0 and is not
// written.
class ResMetricArray {
 public:
  explicit ResMetricArray(size_t size);
  ResMetricArray(ResMetricArray&&) = default;
  ResMetricArray(const ResMetricArray&) = delete;
  ResMetricArray& operator=(const ResMetricArray&) = delete;

  size_t Size() const { return size_; }
  int64_t GetMetric(int dimension) const;
  // The new value.
  int64_t AddMetric(int dimension, int64_t value);
  void SetMetric(int dimension, int64_t value);
  // The old value.
  int64_t SwapMetric(int dimension, int64_t value);
  void Clear();

 private:
  std::atomic<int64_t>* At(int dimension) const;

  size_t size_;
  std::unique_ptr<std::atomic<int64_t>[]> metrics_;
};

// How a time range selects buckets.
enum IntervalType : int {
  IncludeStart = 0,  // buckets that end inside the range
  IncludeEnd = 1,    // buckets that begin inside the range
  IncludeBoth = 2,   // buckets that overlap the range
};

// The constant's name, "InvalidIntervalType" for any other value.
std::string_view IntervalTypeString(IntervalType type);

struct TimeRange {
  cx_common::WallTime Start;
  cx_common::WallTime End;
  IntervalType Type = IncludeStart;

  // 0 before Start, 1 from Start up to End, 2 at End or after it.
  int IsTimeInBucket(cx_common::WallTime t) const;
};

class SliceWindow;

// One slot of a window's ring.
class Bucket {
 public:
  explicit Bucket(const SliceWindow* window, int64_t startTime, size_t metricSize);
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // On the slot's current counters, without the slot's lock.
  int64_t GetMetric(int dimension) const;
  int64_t AddMetric(int dimension, int64_t value);
  void SetMetric(int dimension, int64_t value);

  // Start of the period the slot holds, in milliseconds.
  int64_t StartTime() const { return startTime_.load(std::memory_order_acquire); }

  // The slot's counters for `dimensions`, in that order, when the slot matches the range
  // [startMs, endMs] under `type`; none otherwise.
  std::optional<std::vector<int64_t>> CalcBucketMetrics(std::span<const int> dimensions, int64_t startMs, int64_t endMs,
                                                        IntervalType type) const;

 private:
  friend class SliceWindow;
  bool Matches(int64_t startMs, int64_t endMs, IntervalType type, int64_t& slotStart) const;
  // Moves the slot to the period starting at `start` with fresh counters, unless another writer
  // did so first.
  void ResetTo(int64_t start);

  ResMetricArray& Current() const { return *metrics_.load(std::memory_order_acquire); }

  std::atomic<int64_t> startTime_;
  mutable std::shared_mutex mutex_;
  const SliceWindow* const window_;
  ResMetricArray arrays_[2];
  std::atomic<ResMetricArray*> metrics_;
};

// Counts one call result in a slot; returns what the caller wants back (usually a counter).
using AddBucketFunc = std::function<int64_t(const model::InstanceGauge& gauge, Bucket& bucket)>;
using BucketOperation = std::function<int64_t(Bucket& bucket)>;

struct AdvanceResult {
  int64_t Result = 0;
  int64_t BucketStart = 0;  // start of the slot that was written, in milliseconds
};

class SliceWindow {
 public:
  // `clock` is the time of writes and read marks (null: the current client version's cached
  // clock). The slots are first laid out from `wallClock` (null: `clock` when one was given,
  // else the system clock). A bucket interval below 1 ms is taken as 1 ms, a bucket count or
  // metric size below 1 as 1, so that no slot arithmetic divides by zero.
  SliceWindow(std::string type, int bucketCount, cx_common::Duration bucketInterval, int metricSize,
              cx_common::ClockPtr clock = nullptr, cx_common::ClockPtr wallClock = nullptr);
  ~SliceWindow();
  SliceWindow(const SliceWindow&) = delete;
  SliceWindow& operator=(const SliceWindow&) = delete;

  const std::string& Type() const { return type_; }
  cx_common::Duration GetBucketInterval() const { return bucketInterval_; }
  int64_t BucketIntervalMilli() const { return bucketIntervalMilli_; }
  cx_common::Duration WindowLength() const { return windowLength_; }
  int BucketCount() const { return bucketCount_; }
  int MetricSize() const { return metricSize_; }
  // Nanoseconds since the epoch.
  int64_t GetLastUpdateTime() const { return lastUpdateTime_.load(std::memory_order_acquire); }

  // Writes through the cached clock: marks the window updated, counts in the current slot.
  int64_t AddGauge(const model::InstanceGauge& gauge, const AddBucketFunc& operation);
  AdvanceResult AddGaugeAdvance(const model::InstanceGauge& gauge, const AddBucketFunc& operation);
  // Adds `value` to dimension 0 of the slot of `t` and returns the new count; marks the window
  // updated at `t`.
  int64_t AddGaugeByValue(int64_t value, cx_common::WallTime t);
  // The same by milliseconds, without the update mark.
  int64_t AddGaugeByValueByMillTime(int64_t value, int64_t ms);
  // Runs `operation` on the slot of `t` only when that slot still holds t's period; none
  // otherwise (nothing is created or reset).
  std::optional<int64_t> AddHistoryMetric(cx_common::WallTime t, const BucketOperation& operation);
  std::optional<int64_t> AddHistoryMetricByMillTime(int64_t ms, const BucketOperation& operation);

  // Sums over the slots the range selects; 0 (zeros) while the window has no slots.
  int64_t CalcMetrics(int dimension, const TimeRange& range) const;
  std::vector<int64_t> CalcMetricsInMultiDimensions(std::span<const int> dimensions, const TimeRange& range) const;

  // Start of the bucket of `ms`.
  int64_t CalcStartTime(int64_t ms) const;
  // Slot index of `ms` in the ring.
  int CalcBucketIndex(int64_t ms) const;
  void SetPeriodStart(int64_t ms) { periodStartTime_.store(CalcStartTime(ms), std::memory_order_release); }
  int64_t PeriodStartTime() const { return periodStartTime_.load(std::memory_order_acquire); }

  // The read mark: now, by the cached clock. IsMetricUpdate tells whether a write came after it.
  void SetLastReadTime();
  bool IsMetricUpdate() const;

  // Whether the slots have been laid out (the first lookup of any kind does it).
  bool HasBuckets() const { return buckets_.load(std::memory_order_acquire) != nullptr; }

  // Free for the window's users; the window never takes it.
  std::mutex Lock;

 private:
  friend class Bucket;
  struct Slots;

  Bucket& GetBucket(int index);
  const Slots* LoadSlots() const { return buckets_.load(std::memory_order_acquire); }
  Bucket* LookupBucket(int64_t ms);
  Bucket& LookupAndCreateBucket(int64_t ms);
  int64_t NowNanos() const;
  void MarkUpdated(int64_t nanos);

  const std::string type_;
  const int bucketCount_;
  const cx_common::Duration bucketInterval_;
  const int64_t bucketIntervalMilli_;
  const cx_common::Duration windowLength_;
  const int metricSize_;
  const int64_t windowStartTimeMilli_ = 0;
  const cx_common::ClockPtr clock_;
  const cx_common::ClockPtr wallClock_;

  std::mutex bucketMutex_;
  std::atomic<const Slots*> buckets_{nullptr};
  std::atomic<int64_t> lastUpdateTime_;
  std::atomic<int64_t> lastReadTime_;
  std::atomic<int64_t> periodStartTime_{0};
};

std::shared_ptr<SliceWindow> NewSliceWindow(std::string type, int bucketCount, cx_common::Duration bucketInterval,
                                            int metricSize, cx_common::ClockPtr clock = nullptr);

// Milliseconds and nanoseconds since the epoch of a calendar time.
int64_t ToMillis(cx_common::WallTime t);
int64_t ToNanos(cx_common::WallTime t);

}  // namespace vestrel::metric
