/*
 * Counts events in a ring of time buckets and sums them over a time range. A write turns its time
 * into a ring index and a period start, moves that slot to the period if it holds another, then
 * adds to the slot's current counter array. A sum walks the ring and takes the slots whose own
 * period the range selects. Locks come in when the ring is first laid out, when a slot is moved
 * and when a slot is summed. Two time marks, last update and last read, tell a reader whether
 * anything was written since it last looked.
 */
#include "vestrel/pkg/metric/slice_window.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/log/registry.h"

namespace vestrel::metric {

namespace {

// Floor division and modulo, so that a time before the grid's origin still maps into the ring.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds toward zero, which is one too high for an inexact negative quotient: -1 /
  // 1000 gives 0 and is corrected to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// For a positive b the result lies in [0, b): -1 modulo 1000 is 999, where the % operator would
// give -1.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

cx_common::ClockPtr CachedClock() {
  // The cached clock lives for the whole process; the pointer does not own it.
  static const cx_common::ClockPtr clock(&clock::GlobalClock(model::Version::kCurrent), [](cx_common::Clock*) {});
  return clock;
}

}  // namespace

// The cast drops the part below a millisecond, rounding toward zero.
int64_t ToMillis(cx_common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t ToNanos(cx_common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// ---- ResMetricArray ------------------------------------------------------------------------

ResMetricArray::ResMetricArray(size_t size) : size_(size), metrics_(new std::atomic<int64_t>[size]) {
  for (size_t i = 0; i < size_; ++i) metrics_[i].store(0, std::memory_order_relaxed);
}

std::atomic<int64_t>* ResMetricArray::At(int dimension) const {
  // The negative test comes first, as the cast to size_t would turn -1 into a huge index. The null
  // returned here is what makes reads outside the array 0 and writes there do nothing.
  if (dimension < 0 || static_cast<size_t>(dimension) >= size_) return nullptr;
  return &metrics_[static_cast<size_t>(dimension)];
}

int64_t ResMetricArray::GetMetric(int dimension) const {
  auto* m = At(dimension);
  return m ? m->load(std::memory_order_acquire) : 0;
}

int64_t ResMetricArray::AddMetric(int dimension, int64_t value) {
  auto* m = At(dimension);
  // fetch_add returns the old value, so adding value gives this call's own result; a second load
  // could include other writers' additions.
  return m ? m->fetch_add(value, std::memory_order_acq_rel) + value : 0;
}

void ResMetricArray::SetMetric(int dimension, int64_t value) {
  if (auto* m = At(dimension)) m->store(value, std::memory_order_release);
}

void ResMetricArray::Clear() {
  // Relaxed stores are enough for a reset: Bucket::ResetTo publishes the zeroed array afterwards
  // with a release store.
  for (size_t i = 0; i < size_; ++i) metrics_[i].store(0, std::memory_order_relaxed);
}

int64_t ResMetricArray::SwapMetric(int dimension, int64_t value) {
  auto* m = At(dimension);
  return m ? m->exchange(value, std::memory_order_acq_rel) : 0;
}

// ---- IntervalType and TimeRange -----------------------------------------------------------

std::string_view IntervalTypeString(IntervalType type) {
  switch (type) {
    case IncludeStart: return "IncludeStart";
    case IncludeEnd: return "IncludeEnd";
    case IncludeBoth: return "IncludeBoth";
  }
  // Reached when an integer outside the three constants was cast to the enum.
  return "InvalidIntervalType";
}

int TimeRange::IsTimeInBucket(cx_common::WallTime t) const {
  if (t < Start) return 0;
  if (t < End) return 1;
  return 2;
}

// ---- Bucket ---------------------------------------------------------------------------------

Bucket::Bucket(const SliceWindow* window, int64_t startTime, size_t metricSize)
    : startTime_(startTime), window_(window), arrays_{ResMetricArray(metricSize), ResMetricArray(metricSize)}, metrics_(&arrays_[0]) {}

int64_t Bucket::GetMetric(int dimension) const { return Current().GetMetric(dimension); }

int64_t Bucket::AddMetric(int dimension, int64_t value) { return Current().AddMetric(dimension, value); }

void Bucket::SetMetric(int dimension, int64_t value) { Current().SetMetric(dimension, value); }

// Takes the slot as [s, e). With a slot of 2000 to 3000, the range 1500 to 2500 matches IncludeEnd
// and IncludeBoth but not IncludeStart, because e lies past the range; the range 2500 to 3000
// matches IncludeStart and IncludeBoth but not IncludeEnd.
bool Bucket::Matches(int64_t startMs, int64_t endMs, IntervalType type, int64_t& slotStart) const {
  const int64_t s = startTime_.load(std::memory_order_acquire);
  const int64_t e = s + window_->bucketIntervalMilli_;
  // Set on a mismatch as well, because the caller logs it.
  slotStart = s;
  switch (type) {
    case IncludeStart: return startMs < e && e <= endMs;
    case IncludeEnd: return startMs <= s && s < endMs;
    case IncludeBoth: return startMs < e && s < endMs;
  }
  return false;
}

std::optional<std::vector<int64_t>> Bucket::CalcBucketMetrics(std::span<const int> dimensions, int64_t startMs,
                                                              int64_t endMs, IntervalType type) const {
  // Keeps ResetTo out, so the start that is matched and the counters that are read belong to the
  // same period. Writers may still add meanwhile.
  std::shared_lock lock(mutex_);
  int64_t s = 0;
  if (!Matches(startMs, endMs, type, s)) {
    // Formatting and logging happen outside the lock, so they do not hold up a writer waiting to
    // reset the slot; s is a local copy.
    lock.unlock();
    if (auto* logger = log::Loggers(model::Version::kCurrent).GetBaseLogger(); logger && logger->IsLevelEnabled(log::TraceLog)) {
      logger->Tracef("bucket {} start not matched, startTime {}, endTime {}, rangeType {}, bucketStartTime {}, bucketEndTime {}",
                     window_->type_, startMs, endMs, IntervalTypeString(type), s, s + window_->bucketIntervalMilli_);
    }
    return std::nullopt;
  }
  const ResMetricArray& metrics = Current();
  std::vector<int64_t> values;
  values.reserve(dimensions.size());
  // A dimension outside the array contributes 0, which keeps values aligned with dimensions.
  for (int d : dimensions) values.push_back(metrics.GetMetric(d));
  return values;
}

void Bucket::ResetTo(int64_t start) {
  std::unique_lock lock(mutex_);
  // Two writers can both see the old start and queue for the lock. The second must leave here, or
  // it would wipe what the first has already counted.
  if (startTime_.load(std::memory_order_acquire) == start) return;
  // Counters first, then the start: a writer that sees the new start finds the new counters.
  ResMetricArray* next = metrics_.load(std::memory_order_relaxed) == &arrays_[0] ? &arrays_[1] : &arrays_[0];
  // The spare array may still hold counts from an earlier period, so it is zeroed before the
  // pointer turns to it.
  next->Clear();
  metrics_.store(next, std::memory_order_release);
  startTime_.store(start, std::memory_order_release);
}

// ---- SliceWindow ----------------------------------------------------------------------------

struct SliceWindow::Slots {
  // Filled before the list is published and not resized afterwards, which lets readers index it
  // without a lock.
  std::vector<std::unique_ptr<Bucket>> buckets;
};

// Members are initialized in declaration order, and several initializers rely on it: the
// millisecond interval and the window length use the clamped values, and clock_ copies clock
// before wallClock_ may move from it.
SliceWindow::SliceWindow(std::string type, int bucketCount, cx_common::Duration bucketInterval, int metricSize,
                         cx_common::ClockPtr clock, cx_common::ClockPtr wallClock)
    : type_(std::move(type)),
      bucketCount_(std::max(bucketCount, 1)),
      bucketInterval_(std::max<cx_common::Duration>(bucketInterval, std::chrono::milliseconds(1))),
      bucketIntervalMilli_(std::chrono::duration_cast<std::chrono::milliseconds>(bucketInterval_).count()),
      windowLength_(bucketInterval_ * bucketCount_),
      metricSize_(std::max(metricSize, 1)),
      clock_(clock ? clock : CachedClock()),
      wallClock_(wallClock ? std::move(wallClock) : (clock ? std::move(clock) : cx_common::SystemClock())) {
  const int64_t now = NowNanos();
  lastUpdateTime_.store(now, std::memory_order_relaxed);
  // One nanosecond earlier, so that a new window counts as updated.
  lastReadTime_.store(now - 1, std::memory_order_relaxed);
}

// The list owns its buckets, so references handed out by lookups end with the window, and no other
// thread may be using it by now.
SliceWindow::~SliceWindow() { delete buckets_.load(std::memory_order_acquire); }

std::shared_ptr<SliceWindow> NewSliceWindow(std::string type, int bucketCount, cx_common::Duration bucketInterval,
                                            int metricSize, cx_common::ClockPtr clock) {
  return std::make_shared<SliceWindow>(std::move(type), bucketCount, bucketInterval, metricSize, std::move(clock));
}

int64_t SliceWindow::NowNanos() const { return ToNanos(clock_->WallNow()); }

// With an interval of 1000, 12345 gives 12000 and -1 gives -1000.
int64_t SliceWindow::CalcStartTime(int64_t ms) const {
  return ms - FloorMod(ms - windowStartTimeMilli_, bucketIntervalMilli_);
}

// With an interval of 1000 and 5 buckets, 12345 is period 12 and lands at index 2. So does 17345,
// one window length later, which is why a slot's own start must be checked after indexing.
int SliceWindow::CalcBucketIndex(int64_t ms) const {
  return static_cast<int>(FloorMod(FloorDiv(ms - windowStartTimeMilli_, bucketIntervalMilli_), bucketCount_));
}

Bucket& SliceWindow::GetBucket(int index) {
  const Slots* slots = LoadSlots();
  if (slots == nullptr) {
    std::lock_guard lock(bucketMutex_);
    // Another thread may have built the list while this one waited for the mutex; building again
    // would leak that list and lose its counts.
    slots = buckets_.load(std::memory_order_acquire);
    if (slots == nullptr) {
      auto made = std::make_unique<Slots>();
      made->buckets.resize(static_cast<size_t>(bucketCount_));
      // The current period and the N - 1 after it, each at its own place in the ring.
      const int64_t current = CalcStartTime(ToMillis(wallClock_->WallNow()));
      // Consecutive periods fall on different indexes, so this fills the whole ring: at 12345 with
      // 5 buckets of 1000 ms, starts 12000 to 16000 go to places 2, 3, 4, 0 and 1.
      for (int k = 0; k < bucketCount_; ++k) {
        const int64_t start = current + k * bucketIntervalMilli_;
        made->buckets[static_cast<size_t>(CalcBucketIndex(start))] =
            std::make_unique<Bucket>(this, start, static_cast<size_t>(metricSize_));
      }
      slots = made.release();
      // Published last, so a thread that loads the pointer without the mutex finds the buckets
      // complete. The window now owns the list and its destructor deletes it.
      buckets_.store(slots, std::memory_order_release);
    }
  }
  return *slots->buckets[static_cast<size_t>(index)];
}

// Gives null when the slot holds another period, and leaves its counters alone. A first call still
// lays out the ring through GetBucket.
Bucket* SliceWindow::LookupBucket(int64_t ms) {
  Bucket& b = GetBucket(CalcBucketIndex(ms));
  return b.StartTime() == CalcStartTime(ms) ? &b : nullptr;
}

Bucket& SliceWindow::LookupAndCreateBucket(int64_t ms) {
  Bucket& b = GetBucket(CalcBucketIndex(ms));
  const int64_t start = CalcStartTime(ms);
  // A slot takes the period of the write that needs it, older or newer than the one it held.
  if (b.StartTime() != start) b.ResetTo(start);
  return b;
}

int64_t SliceWindow::AddGauge(const model::InstanceGauge& gauge, const AddBucketFunc& operation) {
  return AddGaugeAdvance(gauge, operation).Result;
}

AdvanceResult SliceWindow::AddGaugeAdvance(const model::InstanceGauge& gauge, const AddBucketFunc& operation) {
  // Read once, so the update mark and the chosen slot come from the same instant.
  const cx_common::WallTime now = clock_->WallNow();
  MarkUpdated(ToNanos(now));
  Bucket& b = LookupAndCreateBucket(ToMillis(now));
  const int64_t result = operation(gauge, b);
  return AdvanceResult{result, b.StartTime()};
}

int64_t SliceWindow::AddGaugeByValue(int64_t value, cx_common::WallTime t) {
  MarkUpdated(ToNanos(t));
  return LookupAndCreateBucket(ToMillis(t)).AddMetric(0, value);
}

int64_t SliceWindow::AddGaugeByValueByMillTime(int64_t value, int64_t ms) {
  return LookupAndCreateBucket(ms).AddMetric(0, value);
}

std::optional<int64_t> SliceWindow::AddHistoryMetric(cx_common::WallTime t, const BucketOperation& operation) {
  return AddHistoryMetricByMillTime(ToMillis(t), operation);
}

std::optional<int64_t> SliceWindow::AddHistoryMetricByMillTime(int64_t ms, const BucketOperation& operation) {
  Bucket* b = LookupBucket(ms);
  // The event is left uncounted when its period is no longer, or not yet, in the ring.
  if (b == nullptr) return std::nullopt;
  return operation(*b);
}

int64_t SliceWindow::CalcMetrics(int dimension, const TimeRange& range) const {
  const Slots* slots = LoadSlots();
  // Without slots nothing has been counted, so a read need not lay out the ring.
  if (slots == nullptr) return 0;
  const int64_t start = ToMillis(range.Start);
  const int64_t end = ToMillis(range.End);
  const int dims[] = {dimension};
  int64_t sum = 0;
  // Slots are locked one at a time, so the sum is not a snapshot of the whole ring. With starts
  // 12000, 13000 and 14000, an interval of 1000 and IncludeStart over 12000 to 14500, the first
  // two count; the third ends at 15000, past the range.
  for (const auto& b : slots->buckets) {
    if (auto v = b->CalcBucketMetrics(dims, start, end, range.Type)) sum += (*v)[0];
  }
  return sum;
}

std::vector<int64_t> SliceWindow::CalcMetricsInMultiDimensions(std::span<const int> dimensions,
                                                               const TimeRange& range) const {
  // Sized up front, so the result has one entry per requested dimension even when no slot matches.
  std::vector<int64_t> sums(dimensions.size(), 0);
  const Slots* slots = LoadSlots();
  if (slots == nullptr) return sums;
  const int64_t start = ToMillis(range.Start);
  const int64_t end = ToMillis(range.End);
  for (const auto& b : slots->buckets) {
    // One call reads all dimensions of a slot under a single lock, so a reset cannot fall between
    // them.
    if (auto v = b->CalcBucketMetrics(dimensions, start, end, range.Type)) {
      for (size_t i = 0; i < sums.size(); ++i) sums[i] += (*v)[i];
    }
  }
  return sums;
}

void SliceWindow::MarkUpdated(int64_t nanos) {
  // The cached clock moves every 10 ms: most writes find the mark set already, and reading it
  // instead of writing it keeps the window's line shared among the writing threads.
  if (lastUpdateTime_.load(std::memory_order_relaxed) != nanos) lastUpdateTime_.store(nanos, std::memory_order_release);
}

// Uses the same clock as AddGaugeAdvance, which keeps the two marks comparable.
void SliceWindow::SetLastReadTime() { lastReadTime_.store(NowNanos(), std::memory_order_release); }

bool SliceWindow::IsMetricUpdate() const {
  // Strictly less: a write stamped with the same clock reading as the read mark does not count as
  // newer.
  return lastReadTime_.load(std::memory_order_acquire) < lastUpdateTime_.load(std::memory_order_acquire);
}

}  // namespace vestrel::metric
