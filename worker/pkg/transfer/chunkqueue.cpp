/*
 * Hands a job's chunks from the threads that queue them to whoever takes them, in the order
 * Priority gives. ProduceChunk inserts and then wakes the sleepers; ConsumeChunk loops over the
 * context, the queue and a sleep. Inserts and pops run outside mu_, which covers only the last
 * emptiness check and the wake-up.
 */
#include "worker/pkg/transfer/chunkqueue.h"

#include <chrono>
#include <limits>

#include "framework/cx_logger/applog.h"

namespace worker::transfer {

namespace lg = cx_logger;

TaskChunkNodeManager::TaskChunkNodeManager(cx_common::ContextPtr ctx, std::string jobId, cx_common::ClockPtr clock,
                                           std::optional<cx_logger::Logger> logger)
    : jobId_(std::move(jobId)),
      start_(cx_common::OrSystemClock(std::move(clock))->Now()),
      ctx_(ctx ? std::move(ctx) : cx_common::Background()),
      logger_((logger ? *logger : cx_logger::AppLogger()).With({lg::String("jobId", jobId_)})) {}

double TaskChunkNodeManager::Priority(cx_common::TimePoint t) const {
  const double secs = std::chrono::duration<double>(t - start_).count();
  // A chunk stamped at the queue's start gets infinity and goes last; one stamped 1 ms later gets
  // 1000.
  if (secs == 0) return std::numeric_limits<double>::infinity();
  return 1.0 / secs;
}

cx_common::Status TaskChunkNodeManager::ProduceChunk(std::shared_ptr<TaskChunkNode> tn) {
  if (!tn) return cx_common::Ok();
  const double p = Priority(tn->Timestamp);
  queue_.Insert(std::move(tn), p);
  // Taking mu_ after the insert closes the gap between a taker's length check and its sleep;
  // without it the wake-up could fall there and be lost.
  std::lock_guard lock(mu_);
  waiters_.WakeAll();
  return cx_common::Ok();
}

std::shared_ptr<TaskChunkNode> TaskChunkNodeManager::ConsumeChunk() {
  for (;;) {
    // Looked at before the queue, so an ended job gets null even while chunks remain.
    if (ctx_->Done()) {
      logger_.Info("task ctx done", {lg::ErrorField(ctx_->Err().error())});
      return nullptr;
    }
    if (auto tn = queue_.Pop()) return std::move(*tn);
    std::unique_lock lock(mu_);
    if (queue_.Len() > 0) continue;
    (void)waiters_.Wait(lock, ctx_);  // woken by a chunk or the job's end: the loop looks again
  }
}

void TaskChunkNodeManager::Release() {
  queue_.Clear();
  logger_.Info("TaskChunkNodeManager released");
}

std::shared_ptr<TaskChunkNodeManager> NewTm(const cx_common::ContextPtr& ctx, std::string jobId,
                                            cx_common::ClockPtr clock, std::optional<cx_logger::Logger> logger) {
  return std::make_shared<TaskChunkNodeManager>(ctx, std::move(jobId), std::move(clock), std::move(logger));
}

}  // namespace worker::transfer
