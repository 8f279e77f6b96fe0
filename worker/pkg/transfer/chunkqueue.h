// TaskChunkNodeManager: the job's chunk queue. Every chunk of every file of a job waits here until
// the job's feeder takes it, newest first: a chunk's priority is 1 / (seconds from the queue's
// creation to the chunk's Timestamp), and the smallest value leaves first, so the chunks of the
// file begun last go before older files' chunks and, within a file, the last part goes first.
// That order is what the lister-side accounting expects of a worker and is kept on purpose.
//
// A taker that finds the queue empty sleeps until a chunk is queued or the job's context ends
// (a wake-up rather than a poll, so an idle job costs nothing).
//
// Safe for concurrent use: the job's file pipelines insert, the feeder takes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/priority_queue.h"
#include "framework/cx_common/waiters.h"
#include "framework/cx_logger/logger.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer {

class TaskChunkNodeManager {
 public:
  // An empty queue of the job `jobId` whose waits end with `ctx`; `clock` sets the queue's start
  // (null: the system clock), `logger` null: the application logger.
  TaskChunkNodeManager(cx_common::ContextPtr ctx, std::string jobId, cx_common::ClockPtr clock = nullptr,
                       std::optional<cx_logger::Logger> logger = {});
  TaskChunkNodeManager(const TaskChunkNodeManager&) = delete;
  TaskChunkNodeManager& operator=(const TaskChunkNodeManager&) = delete;

  // Queues the chunk by its Timestamp; a chunk queued already keeps its place.
  cx_common::Status ProduceChunk(std::shared_ptr<TaskChunkNode> tn);
  // The next chunk; waits while the queue is empty; null once the job's context has ended.
  std::shared_ptr<TaskChunkNode> ConsumeChunk();
  // Drops every queued chunk: they are never copied and never report.
  void Release();

  size_t Len() const { return queue_.Len(); }
  // The priority a chunk made at `t` gets (+infinity at the queue's start).
  double Priority(cx_common::TimePoint t) const;

 private:
  const std::string jobId_;
  const cx_common::TimePoint start_;
  cx_common::PriorityQueue<std::shared_ptr<TaskChunkNode>> queue_;
  const cx_common::ContextPtr ctx_;
  const cx_logger::Logger logger_;
  std::mutex mu_;  // orders a taker's emptiness check against a producer's wake-up
  cx_common::Waiters waiters_;
};

std::shared_ptr<TaskChunkNodeManager> NewTm(const cx_common::ContextPtr& ctx, std::string jobId,
                                            cx_common::ClockPtr clock = nullptr,
                                            std::optional<cx_logger::Logger> logger = {});

}  // namespace worker::transfer
