// SpeedAllocatorV2: splits each job's bandwidth total among the workers that run it. It never
// pushes: a worker asks for its next grant of a job (NextSpeed, behind ReceiveJobNextSpeed) and a
// worker looking for work asks for the jobs of its regions it does not run yet, each with a first
// grant (ExecutedJobInfo, behind ReceiveExecutedJobInfo). Grants follow each worker's measured
// use (more for a worker that uses most of its grant, less for one that uses little), stay within
// the job's total apart from the per-worker floor SpeedPodUnit, and a worker the registry no
// longer counts as available loses its share to the job's pool. Nothing is persisted: after a
// restart every worker starts again with a first grant.
//
// Concurrency: safe for concurrent use; one mutex serialises every operation, and a whole offer
// is computed under one hold of it. Lock order: this allocator's mutex first, then the worker
// registry's (the allocator asks the registry for availability while holding its own); the caller's
// own availability is asked before the allocator's mutex is taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/scheduler/speed_admin.h"
#include "lister/internal/service/scheduler/speed_settings.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace api {
class NextSpeedRequest;
class ReceiveExecutedJobInfoRequest;
}  // namespace api

namespace lister::service::scheduler {

// One worker's record in one job.
struct TaskWorkerSpeedRecordV2 {
  std::string WorkerAddr;
  std::string WorkerRegion;    // the region string of the request that made the record
  int64_t SpeedAllocated = 0;  // the last grant; 0: none yet, or lost
  int64_t SpeedInUse = 0;      // the job's speed on the worker as last reported
  int64_t LastHeart = 0;       // Unix seconds of the last grant

  bool operator==(const TaskWorkerSpeedRecordV2&) const = default;
};

struct SpeedAllocatorOptions {
  cx_logger::Logger logger = cx_logger::Logger::Nop();
  cx_common::ClockPtr clock = nullptr;  // null: the system clock
  GrantBounds bounds = {};
  SpeedLimitFunc speedLimit = nullptr;  // null: the configured limit policy
};

// The options of the lister's configuration: its grant bounds and limit policy, on `logger`.
SpeedAllocatorOptions ConfiguredAllocatorOptions(cx_logger::Logger logger, cx_common::ClockPtr clock = nullptr);

class SpeedAllocatorV2 final : public SpeedAdmin {
 public:
  SpeedAllocatorV2(std::shared_ptr<const WorkerAdmin> registry, SpeedAllocatorOptions options = {});
  SpeedAllocatorV2(const SpeedAllocatorV2&) = delete;
  SpeedAllocatorV2& operator=(const SpeedAllocatorV2&) = delete;

  void AddTask(const std::shared_ptr<models::task::Task>& task) override;
  void DelTask(const std::string& taskId) override;
  void UpdateTask(const std::shared_ptr<models::task::Task>& task) override;

  // The worker's next grant for the request's job in bits per second; 0 for a worker the
  // registry does not count as available (no record changes then) and for an unknown job.
  int64_t NextSpeed(const ::api::NextSpeedRequest& req);
  // Job id to first grant for every job of the worker's regions ("|"-separated; none: every
  // job) that it does not list as current; nothing for an unavailable worker.
  std::map<std::string, int64_t> ExecutedJobInfo(const ::api::ReceiveExecutedJobInfoRequest& req);

  // What the allocator holds of a job (for inspection): its total and its worker records.
  std::optional<int64_t> JobSpeed(const std::string& jobId) const;
  std::optional<std::map<std::string, TaskWorkerSpeedRecordV2>> WorkerRecords(const std::string& jobId) const;

 private:
  struct SpeedRecordAdminV2 {
    std::unordered_map<std::string, TaskWorkerSpeedRecordV2> srs;  // worker address to record
    int64_t jobSpeed = 0;
    std::string jobDstRegion;
    std::string jobId;
    cx_logger::Logger logger;
  };
  int64_t AllocateLocked(const std::string& jobId, const std::string& addr, int64_t inUsed, int64_t workerSpeed,
                         bool isQuarl, const std::string& region);

  std::shared_ptr<const WorkerAdmin> registry_;
  cx_logger::Logger logger_;
  cx_common::ClockPtr clock_;
  GrantBounds bounds_;
  SpeedLimitFunc speedLimit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SpeedRecordAdminV2> jobSpeedAdmin_;
};

}  // namespace lister::service::scheduler
