// The job's transfer scheduler and the pacing of its source reads:
//
// - ByteRateLimiter: the job's download limiter, a token bucket in bytes with a wait for n bytes
//   (shared by every chunk of the job; rate and burst can change while readers wait);
// - TaskSpeedMonitor: turns the bytes read from the sources into the job's measured speed once a
//   second (a trimmed mean over the last ten samples);
// - IOCounter: wraps every source body a downloader returns, counts its bytes into the monitor
//   and the job's downloaded bytes, and paces them by the download limiter;
// - sch, the Scheduler: holds the job's granted speed, stamps each chunk with the job's limits and
//   submits it to the job's part pool.
//
// Speeds are bits per second, as the lister grants them; the limiter works in bytes per second.
// All types are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ticker.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "worker/pkg/transfer/settings.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer {

// A token bucket of bytes: `limit` bytes per second, at most `burst` saved up; it starts full.
// WaitN returns at once, without waiting, when n exceeds the burst (a read larger than the burst
// is not paced: IOCounter never makes one while a limit is set), when the context has ended, or
// when the wait would run past the context's deadline; otherwise it sleeps until the bytes fit.
class ByteRateLimiter final : public DownloadLimiter {
 public:
  explicit ByteRateLimiter(int64_t limit = 0, int64_t burst = 0, cx_common::ClockPtr clock = nullptr);

  cx_common::Status WaitN(const cx_common::ContextPtr& ctx, int64_t n) override;
  void SetLimitAndBurst(int64_t limit, int64_t burst);
  int64_t Limit() const;
  int64_t Burst() const override;

 private:
  void Advance(cx_common::TimePoint now);  // under mu_

  const cx_common::ClockPtr clock_;
  mutable std::mutex mu_;
  int64_t limit_;
  int64_t burst_;
  double tokens_ = 0;
  std::optional<cx_common::TimePoint> last_;  // unset: the bucket is full
};

class TaskSpeedMonitor {
 public:
  static constexpr size_t kSamples = 10;

  // Starts the sampling task (a tick every second on `clock`) that ends with `ctx`.
  TaskSpeedMonitor(cx_common::ContextPtr ctx, std::string jobId, cx_common::ClockPtr clock = nullptr,
                   std::optional<cx_logger::Logger> logger = {});
  TaskSpeedMonitor(const TaskSpeedMonitor&) = delete;
  TaskSpeedMonitor& operator=(const TaskSpeedMonitor&) = delete;
  ~TaskSpeedMonitor();

  // The byte counter every chunk of the job adds to.
  std::shared_ptr<std::atomic<int64_t>> GetStatistic() const { return statisticBytes_; }
  // The measured speed, bits per second.
  int64_t GetRealSpeedInfo() const { return statisticSpeed_.load(); }
  // One tick at Unix time `nowMs` (the sampling task's step; tests drive it directly).
  void Tick(int64_t nowMs);
  // The samples held, oldest first.
  std::vector<int64_t> Samples() const;

 private:
  const std::string jobId_;
  const cx_logger::Logger logger_;
  const std::shared_ptr<std::atomic<int64_t>> statisticBytes_ = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<int64_t> statisticSpeed_{0};
  mutable std::mutex mu_;  // the samples: the sampling task writes, Samples reads
  std::vector<int64_t> statisticSpeedQueue_;
  int64_t last_ = 0;
  std::unique_ptr<cx_common::Ticker> ticker_;
};

// The trimmed mean of the samples: zero-filled to ten values, sorted, the two lowest and two
// highest dropped, the six left summed and divided by six.
int64_t TrimmedSpeed(const std::vector<int64_t>& samples);

// A source body that counts and paces. While the job has a download limit, a read asks the body
// for at most the limiter's burst, so that every read is paced whatever buffer the reader hands.
class IOCounter final : public fennic::BodyReader {
 public:
  IOCounter(cx_common::ContextPtr ctx, const TaskChunkNode& tn, fennic::BodyReaderPtr r);
  ~IOCounter() override;

  cx_common::Result<size_t> Read(std::span<char> buf) override;
  std::optional<uint64_t> Length() const override { return r_->Length(); }
  cx_common::Status Rewind() override { return r_->Rewind(); }

 private:
  const cx_common::ContextPtr ctx_;
  const std::string id_;
  const std::string jobId_;
  const fennic::BodyReaderPtr r_;
  const std::shared_ptr<DownloadLimiter> limiter_;
  const std::shared_ptr<std::atomic<int64_t>> statisticBytes_;
  int64_t unreported_ = 0;  // bytes read not yet added to the job's downloaded bytes
};

// Wraps the body of a source read for chunk `tn` (every downloader returns its body so).
fennic::BodyReaderPtr NewIOCounter(const cx_common::ContextPtr& ctx, const TaskChunkNode& tn, fennic::BodyReaderPtr r);

// The chunk id of logs: job id, frag id, file id, chunk number and file path.
std::string ChunkId(const TaskChunkNode& tn);

class sch final : public Scheduler {
 public:
  sch(cx_common::ContextPtr ctx, std::shared_ptr<PartPool> ep, std::string jobId, const TransferSettings& settings);

  SpeedInfo GetSpeedInfo(const cx_common::ContextPtr& ctx) override;
  cx_common::Status Invoke(std::shared_ptr<TaskChunkNode> tn) override;
  void RecoverSpeed(std::shared_ptr<TaskChunkNode>) override {}
  cx_common::Status UpdateSpeed(int64_t speed) override;

  const std::shared_ptr<ByteRateLimiter>& DownloadSpeedLimiter() const { return downloadSpeedLimiter_; }
  TaskSpeedMonitor& Monitor() { return *tsm_; }

 private:
  const cx_common::ContextPtr ctx_;
  const std::shared_ptr<PartPool> ep_;
  const int64_t trafficLimit_;
  std::atomic<int64_t> speedLimit_{0};
  std::unique_ptr<TaskSpeedMonitor> tsm_;
  const std::shared_ptr<ByteRateLimiter> downloadSpeedLimiter_;
};

cx_common::Result<std::shared_ptr<Scheduler>> NewSch(const cx_common::ContextPtr& ctx, std::shared_ptr<PartPool> pool,
                                                     const std::string& jobId, const TransferSettings& settings);

}  // namespace worker::transfer
