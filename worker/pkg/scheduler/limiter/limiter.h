// The worker's limiters, beside the job's request-token bucket and its download pacing:
//
// - SingleBigFileConcurrentLimiter: per file, at most 100 ranged reads of the file in flight at
//   once; a downloader takes a slot before each ranged read and frees it when the request
//   returns, before the body is read.
// - three process-wide take-one request-rate limiters (InitQpsLimiter): source requests other
//   than reads, source reads, and requests to the destination bucket. Each spaces requests one
//   period apart and saves up 10 after idle time.
// - ConcurrencySize: a byte-size admission controller whose minute roll-over runs but whose
//   Take and Put nothing calls yet.
//
// Every wait takes a context: tearing a job down ends its waits at once. All types here are safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ratelimit.h"
#include "framework/cx_common/ticker.h"
#include "framework/cx_common/waiters.h"
#include "framework/cx_logger/logger.h"

namespace worker::scheduler::limiter {

class ConcurrentTaskLimiter {
 public:
  virtual ~ConcurrentTaskLimiter() = default;
  // Frees a slot taken by TakeConcurrentTask.
  virtual void PutConcurrentTask() = 0;
  // Takes a slot; waits while every slot is taken; fails with the context's error when it ends.
  virtual cx_common::Status TakeConcurrentTask(const cx_common::ContextPtr& ctx) = 0;
};

inline constexpr int kSingleBigFileConcurrency = 100;

class SingleBigFileConcurrentLimiter final : public ConcurrentTaskLimiter {
 public:
  // `logger` null: the application logger; the limiter's records carry "jobId" and "filePath".
  SingleBigFileConcurrentLimiter(std::string taskId, std::string path, std::optional<cx_logger::Logger> logger = {});

  // A Put without a slot taken is a caller's fault: it is logged and changes nothing, rather
  // than blocking the caller for ever.
  void PutConcurrentTask() override;
  cx_common::Status TakeConcurrentTask(const cx_common::ContextPtr& ctx) override;

  int InFlight() const;

 private:
  const std::string taskId_;
  const std::string path_;
  const cx_logger::Logger logger_;
  mutable std::mutex mu_;
  int inFlight_ = 0;
  cx_common::Waiters waiters_;
};

std::shared_ptr<ConcurrentTaskLimiter> NewSingleBigFileConcurrentLimiter(std::string taskId, std::string path);

// ---- Process-wide request-rate limiters ----------------------------------------------------

inline constexpr int64_t kDefaultGlobalQps = 30000;

struct QpsConf {
  int64_t GlobalSrcNotGetQps = 0;  // below 1: kDefaultGlobalQps
  int64_t GlobalSrcGetQps = 0;
  int64_t GlobalDstNotGetQps = 0;
};

// Makes the three limiters with the configured rates (slack 10) and installs them; `clock` null:
// the system clock. Called once at start-up; a second call replaces them.
void InitQpsLimiter(const QpsConf& conf, cx_common::ClockPtr clock = nullptr);

// The installed limiters. Before InitQpsLimiter each is a limiter at the default rate, so that a
// request never meets a missing limiter.
cx_common::RateLimiterPtr GlobalSrcNotGetQpsLimiter();  // source metadata and other non-read requests
cx_common::RateLimiterPtr GlobalSrcGetQpsLimiter();     // source reads, whole, ranged and sampled
cx_common::RateLimiterPtr GlobalDstNotGetQpsLimiter();  // the uploader's requests, sample reads aside

// ---- Byte-size admission -------------------------------------------------------------------

class ConcurrencySizeController {
 public:
  virtual ~ConcurrencySizeController() = default;
  // Rolls the per-minute highs over every `period` until `ctx` ends.
  virtual void CronUpdate(const cx_common::ContextPtr& ctx) = 0;
  virtual void Put(int64_t size) = 0;
  virtual cx_common::Status Take(const cx_common::ContextPtr& ctx, int64_t size) = 0;
};

// Admits sizes while the admitted total stays within 110 % of the highest total seen so far, then
// raises that mark: the mark grows by at most 10 % per admission and never shrinks.
class ConcurrencySize final : public ConcurrencySizeController {
 public:
  struct Counts {
    int64_t HistoryMax = 0;
    int64_t PreviousMax = 0;
    int64_t Current = 0;
    int64_t CurrentMax = 0;
  };

  // HistoryMax and PreviousMax start at 5 x partSize.
  ConcurrencySize(int64_t partSize, cx_common::ClockPtr clock = nullptr, std::optional<cx_logger::Logger> logger = {},
                  cx_common::Duration period = std::chrono::seconds(60));

  void CronUpdate(const cx_common::ContextPtr& ctx) override;
  // The roll-over CronUpdate runs, on a ticker of its own that ends with `ctx` or when dropped.
  std::unique_ptr<cx_common::Ticker> StartRollOver(const cx_common::ContextPtr& ctx);
  void Put(int64_t size) override;
  cx_common::Status Take(const cx_common::ContextPtr& ctx, int64_t size) override;

  Counts Snapshot() const;

 private:
  void RollOver();

  const cx_common::ClockPtr clock_;
  const cx_logger::Logger logger_;
  const cx_common::Duration period_;
  mutable std::mutex mu_;
  Counts c_;
  cx_common::Waiters waiters_;
};

// Makes the process's ConcurrencySize (5 x partSize) and starts its roll-over on a ticker of its
// own that ends with `ctx`, or at the latest when the process exits. Called once at start-up.
void InitConcurrencySizeController(const cx_common::ContextPtr& ctx, int64_t partSize,
                                   cx_common::ClockPtr clock = nullptr);
// The installed controller, or null before InitConcurrencySizeController.
std::shared_ptr<ConcurrencySizeController> CSController();

}  // namespace worker::scheduler::limiter
