/*
 * Holds work back in three ways: a count of concurrent reads per file, request rates shared by the
 * whole process, and a total of sizes admitted at once. The count and the size total work alike:
 * Take loops under the mutex until there is room or the context ends, and Put gives room back and
 * wakes the waiters. The rate limiters and the installed size controller sit in atomic shared
 * pointers, so a new one can be stored while other threads go on using the one they loaded.
 */
#include "worker/pkg/scheduler/limiter/limiter.h"

#include <atomic>
#include <thread>

#include "framework/cx_common/recover.h"
#include "framework/cx_logger/applog.h"

namespace worker::scheduler::limiter {
namespace {

cx_logger::Logger Or(std::optional<cx_logger::Logger> logger) {
  return logger ? *std::move(logger) : cx_logger::AppLogger();
}

}  // namespace

// ---- SingleBigFileConcurrentLimiter ------------------------------------------------------

SingleBigFileConcurrentLimiter::SingleBigFileConcurrentLimiter(std::string taskId, std::string path,
                                                               std::optional<cx_logger::Logger> logger)
    : taskId_(std::move(taskId)),
      path_(std::move(path)),
      logger_(Or(std::move(logger)).With({cx_logger::String("jobId", taskId_), cx_logger::String("filePath", path_)})) {}

cx_common::Status SingleBigFileConcurrentLimiter::TakeConcurrentTask(const cx_common::ContextPtr& ctx) {
  const cx_common::ContextPtr& c = ctx ? ctx : cx_common::Background();
  std::unique_lock lock(mu_);
  // The count is tested again after each wake-up, because one Put frees one slot but wakes every
  // waiter. With 100 in flight and five waiting, a Put lowers the count to 99, one waiter raises
  // it to 100 again and the other four go back to waiting.
  while (inFlight_ >= kSingleBigFileConcurrency) {
    // No slot has been counted at this point, so a caller that gets this error must not call
    // PutConcurrentTask.
    if (!waiters_.Wait(lock, c)) return c->Err();
  }
  ++inFlight_;
  return cx_common::Ok();
}

void SingleBigFileConcurrentLimiter::PutConcurrentTask() {
  int left;
  {
    std::lock_guard lock(mu_);
    if (inFlight_ == 0) {
      logger_.Error("BigFileConcurrentLimiter.Put without a slot taken");
      return;
    }
    // Copied under the lock, so that the record below can be written after the lock is released.
    left = --inFlight_;
    waiters_.WakeAll();
  }
  logger_.Debug("BigFileConcurrentLimiter.Num", {cx_logger::Int("num", left)});
}

int SingleBigFileConcurrentLimiter::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

std::shared_ptr<ConcurrentTaskLimiter> NewSingleBigFileConcurrentLimiter(std::string taskId, std::string path) {
  return std::make_shared<SingleBigFileConcurrentLimiter>(std::move(taskId), std::move(path));
}

// ---- Process-wide request-rate limiters --------------------------------------------------

namespace {

struct GlobalLimiters {
  std::atomic<std::shared_ptr<cx_common::RateLimiter>> srcNotGet{std::make_shared<cx_common::RateLimiter>(kDefaultGlobalQps)};
  std::atomic<std::shared_ptr<cx_common::RateLimiter>> srcGet{std::make_shared<cx_common::RateLimiter>(kDefaultGlobalQps)};
  std::atomic<std::shared_ptr<cx_common::RateLimiter>> dstNotGet{std::make_shared<cx_common::RateLimiter>(kDefaultGlobalQps)};
};

// Leaked on purpose: requests on other tasks may still take slots while statics are destroyed.
GlobalLimiters& Globals() {
  static GlobalLimiters* g = new GlobalLimiters();
  return *g;
}

// Zero and negative rates both count as unset: 0 and -5 give 30000, while 1 stays 1.
int64_t RateOrDefault(int64_t rate) { return rate < 1 ? kDefaultGlobalQps : rate; }

}  // namespace

void InitQpsLimiter(const QpsConf& conf, cx_common::ClockPtr clock) {
  auto make = [&](int64_t rate) {
    // The clock is copied rather than moved, because this runs once for each of the three
    // limiters.
    return std::make_shared<cx_common::RateLimiter>(RateOrDefault(rate), cx_common::RateLimiter::kDefaultSlack, clock);
  };
  Globals().srcNotGet.store(make(conf.GlobalSrcNotGetQps));
  Globals().srcGet.store(make(conf.GlobalSrcGetQps));
  Globals().dstNotGet.store(make(conf.GlobalDstNotGetQps));
}

cx_common::RateLimiterPtr GlobalSrcNotGetQpsLimiter() { return Globals().srcNotGet.load(); }
cx_common::RateLimiterPtr GlobalSrcGetQpsLimiter() { return Globals().srcGet.load(); }
cx_common::RateLimiterPtr GlobalDstNotGetQpsLimiter() { return Globals().dstNotGet.load(); }

// ---- ConcurrencySize ---------------------------------------------------------------------

ConcurrencySize::ConcurrencySize(int64_t partSize, cx_common::ClockPtr clock, std::optional<cx_logger::Logger> logger,
                                 cx_common::Duration period)
    : clock_(cx_common::OrSystemClock(std::move(clock))), logger_(Or(std::move(logger))), period_(period) {
  // The mark has to start above zero: Take admits up to 110 % of it, so from a mark of 0 no
  // positive size would pass and the mark could not grow. A partSize of 100 gives 500, which
  // admits about 550 at first.
  c_.HistoryMax = 5 * partSize;
  c_.PreviousMax = 5 * partSize;
}

cx_common::Status ConcurrencySize::Take(const cx_common::ContextPtr& ctx, int64_t size) {
  const cx_common::ContextPtr& c = ctx ? ctx : cx_common::Background();
  std::unique_lock lock(mu_);
  for (;;) {
    logger_.Info("ConcurrencySize", {cx_logger::Object("cz", {cx_logger::Int("HistoryMax", c_.HistoryMax),
                                                              cx_logger::Int("PreviousMax", c_.PreviousMax),
                                                              cx_logger::Int("Current", c_.Current),
                                                              cx_logger::Int("CurrentMax", c_.CurrentMax)})});
    // With HistoryMax 500 and Current 480, a size of 60 makes 540, within 550, and passes; the
    // mark becomes 540 and the next limit 594. A size of 80 would make 560 and wait for a Put. A
    // size above 110 % of the mark does not pass even when Current is 0.
    if (static_cast<double>(c_.Current + size) <= static_cast<double>(c_.HistoryMax) * 1.1) break;
    if (!waiters_.Wait(lock, c)) return c->Err();
  }
  c_.Current += size;
  if (c_.HistoryMax < c_.Current) c_.HistoryMax = c_.Current;
  if (c_.CurrentMax < c_.Current) c_.CurrentMax = c_.Current;
  return cx_common::Ok();
}

void ConcurrencySize::Put(int64_t size) {
  std::lock_guard lock(mu_);
  c_.Current -= size;
  // Putting back more than was taken leaves 0, since a negative total would let later calls go
  // beyond the limit.
  if (c_.Current <= 0) c_.Current = 0;
  // All waiters are woken because their sizes differ: room too small for one may do for another.
  waiters_.WakeAll();
}

// The new period starts from what is still admitted, not from 0. With CurrentMax 700 and Current
// 200, PreviousMax becomes 700 and CurrentMax 200. HistoryMax, which Take tests against, stays as
// it is.
void ConcurrencySize::RollOver() {
  std::lock_guard lock(mu_);
  c_.PreviousMax = c_.CurrentMax;
  c_.CurrentMax = c_.Current;
}

void ConcurrencySize::CronUpdate(const cx_common::ContextPtr& ctx) {
  const cx_common::ContextPtr& c = ctx ? ctx : cx_common::Background();
  // Kept in a named local, because dropping the ticker would end the roll-over while this call
  // still waits for the context.
  auto ticker = StartRollOver(c);
  c->Wait();
}

std::unique_ptr<cx_common::Ticker> ConcurrencySize::StartRollOver(const cx_common::ContextPtr& ctx) {
  // The callback holds a bare this, so the ticker must not outlive the controller.
  return std::make_unique<cx_common::Ticker>(
      ctx ? ctx : cx_common::Background(), period_, [this] { RollOver(); },
      cx_common::Ticker::Options{.clock = clock_, .name = "ConcurrencySize.CronUpdate"});
}

ConcurrencySize::Counts ConcurrencySize::Snapshot() const {
  // One lock covers the whole copy, so the four counts belong to the same moment.
  std::lock_guard lock(mu_);
  return c_;
}

namespace {

// Allocated once and not freed, so it can still be read while statics are destroyed. It holds null
// until a controller is stored.
std::atomic<std::shared_ptr<ConcurrencySizeController>>& Controller() {
  static auto* c = new std::atomic<std::shared_ptr<ConcurrencySizeController>>();
  return *c;
}

// The installed controller's roll-over: stopped and joined when it is replaced or at exit.
struct RollOverTask {
  std::mutex mu;
  std::shared_ptr<ConcurrencySize> controller;
  std::unique_ptr<cx_common::Ticker> ticker;  // last: it goes before the controller it runs on
};

RollOverTask& RunningRollOver() {
  static RollOverTask task;
  return task;
}

}  // namespace

void InitConcurrencySizeController(const cx_common::ContextPtr& ctx, int64_t partSize, cx_common::ClockPtr clock) {
  auto controller = std::make_shared<ConcurrencySize>(partSize, std::move(clock));
  Controller().store(controller);
  RollOverTask& task = RunningRollOver();
  std::lock_guard lock(task.mu);
  // The old ticker goes first, while task.controller still owns the object its callback runs on.
  // With the next two steps in front, the old controller could lose its last reference under a
  // running roll-over.
  task.ticker.reset();
  task.controller = controller;
  task.ticker = controller->StartRollOver(ctx);
}

std::shared_ptr<ConcurrencySizeController> CSController() { return Controller().load(); }

}  // namespace worker::scheduler::limiter
