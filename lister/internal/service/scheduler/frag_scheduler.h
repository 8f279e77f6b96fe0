// The per-job frag queues: the dispatch commits every cut frag into its job's queue, and workers
// pull the job's next frag out of it. Frags travel by pull only. A full queue holds the
// committing task back until a worker takes a frag, which is the only back-pressure from the
// workers to the listing.
//
// The scheduler is also where a job is registered with, updated in and removed from the
// bandwidth allocator, so that the allocator follows the job table's order.
//
// Safe for concurrent use. The scheduler's mutex covers only the look-ups and updates of its two
// tables, never a wait on a full queue, a queue operation or a call of the allocator. Each queue
// has its own lock, so every frag taken out goes to exactly one puller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/frag.h"
#include "lister/internal/service/scheduler/speed_admin.h"

namespace api {
class Frag;
}

namespace lister::service::models::task {
class Task;
}

namespace lister::service::scheduler {

using TaskPtr = std::shared_ptr<models::task::Task>;

// The text of a commit or pull for a job without queue.
inline constexpr std::string_view kQueueNilText = "scheduler queue is nil";

// A private copy of a frag as it is now: the base part with each file's path, size, failure reason
// and upload id, the heart times, the retry count and the over flag. The queue holds such copies,
// so that the heartbeat and re-send paths, which keep changing the live record, never reach what
// a worker will be handed; the engine keeps another as its own record.
models::FragPtr CopyFrag(const models::Frag& frag);

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // The job's next frag for a worker, taken out of the queue for good; null when the job has no
  // queue or nothing waits in it (neither is an error: the worker asks again later).
  virtual cx_common::Result<std::shared_ptr<::api::Frag>> ConsumerFragByApi(const cx_common::ContextPtr& ctx,
                                                                            const std::string& jobId) = 0;
  // The copies waiting in the job's queue in the queue's order, left in it; empty without queue.
  virtual std::vector<models::FragPtr> DumpFrags(const std::string& jobId) = 0;
  // Registers a job: a new empty queue unless it has one, the record replaced in every case, and
  // the job passed to the allocator.
  virtual void addTask(const cx_common::ContextPtr& ctx, const TaskPtr& task) = 0;
  // Queues a private copy of the frag in its job's queue, waiting while the queue is full. Fails
  // with "scheduler queue is nil" when the job has no queue or loses it while waiting, and with
  // the context's error when `ctx` ends first.
  virtual cx_common::Status commitFrag(const cx_common::ContextPtr& ctx, const models::Frag& frag) = 0;
  // Removes a job: its queue with every frag still in it, and its allocator record.
  virtual void delTask(const cx_common::ContextPtr& ctx, const std::string& jobId) = 0;
  // Replaces the job's record and lets the allocator read its limits again.
  virtual void updateTask(const cx_common::ContextPtr& ctx, const TaskPtr& task) = 0;
};

class FragAndSpeedScheduler final : public Scheduler {
 public:
  struct Options {
    cx_logger::Logger logger;
    // Commits wait while a queue holds this many frags (at least 1).
    int64_t maxFragNumInQueue = 100;
    // Kept for reference; no operation reads them.
    int64_t fragInterval = 0;
    int64_t speedInterval = 0;
    // The bandwidth allocator; null: jobs are queued without one.
    std::shared_ptr<SpeedAdmin> sa;
  };

  explicit FragAndSpeedScheduler(Options options);
  ~FragAndSpeedScheduler() override;
  FragAndSpeedScheduler(const FragAndSpeedScheduler&) = delete;
  FragAndSpeedScheduler& operator=(const FragAndSpeedScheduler&) = delete;

  cx_common::Result<std::shared_ptr<::api::Frag>> ConsumerFragByApi(const cx_common::ContextPtr& ctx,
                                                                    const std::string& jobId) override;
  std::vector<models::FragPtr> DumpFrags(const std::string& jobId) override;
  void addTask(const cx_common::ContextPtr& ctx, const TaskPtr& task) override;
  cx_common::Status commitFrag(const cx_common::ContextPtr& ctx, const models::Frag& frag) override;
  void delTask(const cx_common::ContextPtr& ctx, const std::string& jobId) override;
  void updateTask(const cx_common::ContextPtr& ctx, const TaskPtr& task) override;

  // The record last registered or updated for the job, or null.
  TaskPtr RegisteredTask(const std::string& jobId) const;

 private:
  class queueAdmin;
  std::shared_ptr<queueAdmin> QueueOf(const std::string& jobId) const;

  const Options opts_;
  mutable std::mutex mu_;  // guards tasks_ and pQueue_
  std::unordered_map<std::string, TaskPtr> tasks_;
  std::unordered_map<std::string, std::shared_ptr<queueAdmin>> pQueue_;
};

class WorkGroup;
class SpeedAllocatorV2;

// The process-wide frag scheduler, worker registry and bandwidth allocator, null until Init.
std::shared_ptr<Scheduler> Sch();
std::shared_ptr<WorkGroup> wa();
std::shared_ptr<SpeedAllocatorV2> SpeedAdminV2();

// Creates the process-wide singletons from the lister's configuration, once per process (a
// second call does nothing): the worker registry, whose availability check then runs in a task
// of its own for the life of the process, the bandwidth allocator, and the frag scheduler, which
// registers jobs with that allocator (or with a first-generation one when SpeedVersion is 0).
// The lister's start-up calls it before any job is registered.
void Init();

}  // namespace lister::service::scheduler
