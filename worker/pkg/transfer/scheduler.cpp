/*
 * Carries a job's granted speed down to its source reads and the measured speed back up.
 * UpdateSpeed stores the grant, Invoke turns it into the rate and burst of the one limiter the
 * job's chunks share, and a body wrapped in IOCounter adds what it reads to a shared counter and
 * then waits on that limiter. Once a second the monitor's ticker empties the counter into a
 * sample, and GetSpeedInfo returns the grant beside the trimmed mean of those samples.
 */
#include "worker/pkg/transfer/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/applog.h"
#include "worker/pkg/loadmanager/metrics.h"

namespace worker::transfer {

namespace lg = cx_logger;
using cx_common::ErrorKind;

// ---- ByteRateLimiter ----------------------------------------------------------------------

ByteRateLimiter::ByteRateLimiter(int64_t limit, int64_t burst, cx_common::ClockPtr clock)
    : clock_(cx_common::OrSystemClock(std::move(clock))), limit_(limit), burst_(burst) {}

// Brings the bucket up to now: the first call fills it to the burst, later ones add elapsed
// seconds times the rate, capped at the burst. At 1,000,000 bytes per second, half a second adds
// 500,000. A negative balance is debt from earlier calls and is paid off the same way.
void ByteRateLimiter::Advance(cx_common::TimePoint now) {
  if (!last_) {
    tokens_ = static_cast<double>(burst_);
  } else if (now > *last_ && limit_ > 0) {
    tokens_ += std::chrono::duration<double>(now - *last_).count() * static_cast<double>(limit_);
  }
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
  // Moves forward only, so an older clock reading can't earn the same stretch twice. It moves at
  // rate 0 too, so that time is not credited once a rate is set.
  if (!last_ || now > *last_) last_ = now;
}

// Books the bytes under the lock but sleeps after letting it go, so several readers can wait at
// once, each behind the debt of those before it. With an empty bucket at 1,000,000 bytes per
// second, a call for 500,000 leaves -500,000 and waits 0.5 s; a second such call at the same
// moment leaves -1,000,000 and waits 1 s.
cx_common::Status ByteRateLimiter::WaitN(const cx_common::ContextPtr& ctx, int64_t n) {
  const cx_common::ContextPtr& c = ctx ? ctx : cx_common::Background();
  cx_common::Duration wait{};
  {
    std::lock_guard lock(mu_);
    if (n > burst_) {
      return cx_common::Fail(ErrorKind::kInvalidArgument,
                             "wait for " + std::to_string(n) + " bytes exceeds the burst " + std::to_string(burst_));
    }
    if (c->Done()) return c->Err();
    const cx_common::TimePoint now = clock_->Now();
    Advance(now);
    const double after = tokens_ - static_cast<double>(n);
    if (after < 0) {
      if (limit_ <= 0) return cx_common::Fail(ErrorKind::kInvalidArgument, "no rate to wait for");
      wait = std::chrono::duration_cast<cx_common::Duration>(
          std::chrono::duration<double>(-after / static_cast<double>(limit_)));
    }
    // Context deadlines are on the real monotonic clock, whatever clock paces the bytes.
    if (auto deadline = c->Deadline(); deadline && cx_common::SystemClock()->Now() + wait > *deadline) {
      // Returns before tokens_ is written, so a refused wait costs later readers nothing.
      return cx_common::Fail(ErrorKind::kDeadline, "wait for bytes would exceed the context's deadline");
    }
    tokens_ = after;
  }
  if (wait <= cx_common::Duration::zero() || clock_->SleepFor(c, wait)) return cx_common::Ok();
  // The wait was cut short: hand the bytes back, as a reader that stops reads nothing more.
  std::lock_guard lock(mu_);
  tokens_ = std::min(tokens_ + static_cast<double>(n), static_cast<double>(burst_));
  return c->Err();
}

void ByteRateLimiter::SetLimitAndBurst(int64_t limit, int64_t burst) {
  std::lock_guard lock(mu_);
  // Settles the elapsed time at the old rate before the new one takes over. A larger burst adds no
  // tokens: a limiter made with 0 and 0, then given 1,000,000 and 2,000,000, starts empty and
  // fills at the new rate.
  Advance(clock_->Now());
  limit_ = limit;
  burst_ = burst;
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
}

int64_t ByteRateLimiter::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int64_t ByteRateLimiter::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

// ---- TaskSpeedMonitor ---------------------------------------------------------------------

int64_t TrimmedSpeed(const std::vector<int64_t>& samples) {
  std::vector<int64_t> v(TaskSpeedMonitor::kSamples, 0);
  std::copy_n(samples.begin(), std::min(samples.size(), v.size()), v.begin());
  std::sort(v.begin(), v.end());
  int64_t sum = 0;
  // With three samples of 80,000,000, seven zeros sort first, so indexes 2 to 6 hold zeros and
  // index 7 one 80,000,000: the result is 13,333,333.
  for (size_t i = 2; i < 8; ++i) sum += v[i];
  return sum / 6;
}

namespace {

std::string Join(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace

TaskSpeedMonitor::TaskSpeedMonitor(cx_common::ContextPtr ctx, std::string jobId, cx_common::ClockPtr clock,
                                   std::optional<cx_logger::Logger> logger)
    : jobId_(std::move(jobId)),
      logger_((logger ? *logger : cx_logger::AppLogger()).With({lg::String("jobId", jobId_)})) {
  cx_common::ClockPtr c = cx_common::OrSystemClock(std::move(clock));
  cx_common::Ticker::Options o;
  o.clock = c;
  o.name = "TaskSpeedMonitor";
  ticker_ = std::make_unique<cx_common::Ticker>(
      std::move(ctx), std::chrono::seconds(1),
      [this, c] {
        Tick(std::chrono::duration_cast<std::chrono::milliseconds>(c->WallNow().time_since_epoch()).count());
      },
      o);
  logger_.Info("NewTaskSpeedMonitor success");
}

// The ticker goes first because its callback uses this object's mutex, queue and logger.
TaskSpeedMonitor::~TaskSpeedMonitor() { ticker_.reset(); }

void TaskSpeedMonitor::Tick(int64_t nowMs) {
  // Takes and zeroes the count in one step, so bytes added meanwhile fall into the next tick. It
  // runs even when no sample follows: on the first tick, or when time has not moved on, the bytes
  // are dropped.
  const int64_t bytes = statisticBytes_->exchange(0);
  std::lock_guard lock(mu_);
  if (last_ > 0 && last_ < nowMs) {
    const double secs = static_cast<double>(nowMs - last_) / 1000.0;
    // Cut to whole bytes per second before the step to bits: 1,000,000 bytes in 500 ms are
    // 2,000,000 bytes per second, stored as 16,000,000.
    const auto sample = static_cast<int64_t>(static_cast<double>(bytes) / secs) * 8;
    statisticSpeedQueue_.push_back(sample);
    while (statisticSpeedQueue_.size() > kSamples) statisticSpeedQueue_.erase(statisticSpeedQueue_.begin());
    // Built for the log line alone, as TrimmedSpeed sorts its own copy; it fits because the queue
    // was just cut to ten.
    std::vector<int64_t> sorted(kSamples, 0);
    std::copy(statisticSpeedQueue_.begin(), statisticSpeedQueue_.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    const std::vector<int64_t> kept(sorted.begin() + 2, sorted.begin() + 8);
    const int64_t average = TrimmedSpeed(statisticSpeedQueue_);
    statisticSpeed_.store(average);
    logger_.Debug("statisticSpeed", {lg::String("RecentQueue", Join(statisticSpeedQueue_)),
                                     lg::String("SortedQueue", Join(kept)), lg::Int("Average", average)});
  }
  last_ = nowMs;
}

std::vector<int64_t> TaskSpeedMonitor::Samples() const {
  std::lock_guard lock(mu_);
  return statisticSpeedQueue_;
}

// ---- IOCounter ----------------------------------------------------------------------------

std::string ChunkId(const TaskChunkNode& tn) {
  const Task* t = tn.ParentTask.get();
  if (t == nullptr) return "-0-0-" + std::to_string(tn.ChunkNum) + "-";
  return t->TaskId + "-" + std::to_string(t->FragId) + "-" + std::to_string(t->FileId) + "-" +
         std::to_string(tn.ChunkNum) + "-" + t->FilePath;
}

// Takes over the limiter and counter the chunk carries now, so Invoke must have stamped the chunk
// before its body is wrapped; without them, reads are neither paced nor measured.
IOCounter::IOCounter(cx_common::ContextPtr ctx, const TaskChunkNode& tn, fennic::BodyReaderPtr r)
    : ctx_(ctx ? std::move(ctx) : cx_common::Background()),
      id_(ChunkId(tn)),
      jobId_(tn.ParentTask ? tn.ParentTask->TaskId : std::string()),
      r_(std::move(r)),
      limiter_(tn.DownloadSpeedLimiter),
      statisticBytes_(tn.StatisticBytes) {}

// The job's downloaded bytes grow once per body, when the body is let go.
IOCounter::~IOCounter() {
  if (unreported_ > 0) loadmanager::UpdateJobDownloadSize(jobId_, unreported_);
}

cx_common::Result<size_t> IOCounter::Read(std::span<char> buf) {
  if (limiter_) {
    // A wait for more than the burst returns at once: never read more than it, so that pacing
    // holds whatever buffer size the reader (the upload transport) brings.
    const int64_t burst = limiter_->Burst();
    if (burst > 0 && buf.size() > static_cast<size_t>(burst)) buf = buf.first(static_cast<size_t>(burst));
  }
  // Reads first and waits afterwards for the bytes that came, so a short read is charged for what
  // it delivered and the wait holds back the next one.
  auto n = r_->Read(buf);
  if (n && *n > 0) {
    if (statisticBytes_) statisticBytes_->fetch_add(static_cast<int64_t>(*n));
    unreported_ += static_cast<int64_t>(*n);
    // The wait's own failure (ended context, more than the burst) only means no pacing.
    if (limiter_) (void)limiter_->WaitN(ctx_, static_cast<int64_t>(*n));
  }
  return n;
}

fennic::BodyReaderPtr NewIOCounter(const cx_common::ContextPtr& ctx, const TaskChunkNode& tn, fennic::BodyReaderPtr r) {
  return std::make_shared<IOCounter>(ctx, tn, std::move(r));
}

// ---- sch ----------------------------------------------------------------------------------

sch::sch(cx_common::ContextPtr ctx, std::shared_ptr<PartPool> ep, std::string jobId, const TransferSettings& settings)
    : ctx_(std::move(ctx)),
      ep_(std::move(ep)),
      trafficLimit_(settings.TrafficLimit),
      tsm_(std::make_unique<TaskSpeedMonitor>(ctx_, jobId, settings.tickClock ? settings.tickClock : settings.clock,
                                                settings.logger)),
      downloadSpeedLimiter_(std::make_shared<ByteRateLimiter>(0, 0, settings.clock)) {}

SpeedInfo sch::GetSpeedInfo(const cx_common::ContextPtr&) {
  return SpeedInfo{speedLimit_.load(), tsm_->GetRealSpeedInfo()};
}

// Refreshes the shared limiter from the latest grant, which also changes the pace of chunks
// already running. A grant of 100,000 bits per second becomes 12,500 bytes with a burst of 25,000;
// one below 8 rounds down to 0, which means no pacing.
cx_common::Status sch::Invoke(std::shared_ptr<TaskChunkNode> tn) {
  if (!tn) return cx_common::Fail(ErrorKind::kInvalidArgument, "no chunk to invoke");
  tn->UploadSpeed = trafficLimit_;
  const int64_t rate = speedLimit_.load() / 8;
  downloadSpeedLimiter_->SetLimitAndBurst(rate, 2 * rate);
  tn->DownloadSpeedLimiter = downloadSpeedLimiter_;
  tn->StatisticBytes = tsm_->GetStatistic();
  if (!ep_) return cx_common::Fail(ErrorKind::kUnavailable, "no part pool");
  return ep_->Invoke(std::move(tn));
}

// Only stores the grant; the limiter keeps its old rate until the next Invoke.
cx_common::Status sch::UpdateSpeed(int64_t speed) {
  speedLimit_.store(speed);
  return cx_common::Ok();
}

cx_common::Result<std::shared_ptr<Scheduler>> NewSch(const cx_common::ContextPtr& ctx, std::shared_ptr<PartPool> pool,
                                                     const std::string& jobId, const TransferSettings& settings) {
  auto s = std::make_shared<sch>(ctx, std::move(pool), jobId, settings);
  (settings.logger ? *settings.logger : cx_logger::AppLogger()).Info("NewSch success", {lg::String("jobId", jobId)});
  return std::shared_ptr<Scheduler>(std::move(s));
}

// ---- TransferSettings ---------------------------------------------------------------------

cx_common::Duration TransferSettings::PartAttemptTimeout(int64_t chunkSize) const {
  cx_common::Duration d = DownloadPartTimeout;
  // Larger chunks get longer: 10,000,000 bytes at a MinPartRate of 1,000,000 add 10 s to
  // DownloadPartTimeout. If either value is zero or below, the base stands alone.
  if (MinPartRate > 0 && chunkSize > 0) {
    d += std::chrono::duration_cast<cx_common::Duration>(
        std::chrono::duration<double>(static_cast<double>(chunkSize) / static_cast<double>(MinPartRate)));
  }
  return d;
}

}  // namespace worker::transfer
