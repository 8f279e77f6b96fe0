// SpeedAllocator: the first generation of the bandwidth allocator, which pushes grants. One
// background loop per job re-divides the job's total among its workers every SpeedInterval
// seconds and sends each worker its new grant through the worker's WorkerService (SpeedAllocate).
// The lister as configured uses SpeedAllocatorV2 (workers ask for their grants); this one is
// created only when the configuration selects it.
//
// Concurrency: safe for concurrent use. The mutex guards only the job table; each job's loop is
// alone on its own records, reads the registry's worker lists (copies) and pushes without any
// lock of ours held. Destruction ends and joins every loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/scheduler/speed_admin.h"
#include "lister/internal/service/scheduler/speed_settings.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace lister::service::scheduler {

enum class SpeedState {
  Normal = 0,    // the record is in step with the worker
  PreClean = 1,  // the last push failed; the record is dropped when the next push fails too
};

struct TaskWorkerSpeedRecord {
  SpeedState State = SpeedState::Normal;
  std::string WorkerAddr;
  int64_t SpeedAllocated = 0;
  int64_t SpeedInUse = 0;
  int64_t LastHeart = 0;  // Unix seconds

  bool operator==(const TaskWorkerSpeedRecord&) const = default;
};

struct FirstGenOptions {
  cx_logger::Logger logger = cx_logger::Logger::Nop();
  cx_common::ClockPtr clock = nullptr;  // null: the system clock
  int64_t SpeedInterval = 60;           // seconds between a job's passes
  GrantBounds bounds = {};
  SpeedLimitFunc speedLimit = nullptr;  // null: the configured limit policy
};

// The options of the lister's configuration: SpeedInterval, the grant bounds and the limit policy.
FirstGenOptions ConfiguredFirstGenOptions(cx_logger::Logger logger, cx_common::ClockPtr clock = nullptr);

// Pushes `speed` (a negative one as 0) to the worker at `addr` for the job, through the client
// the registry holds for that address; the call's deadline is that of the registry's clients.
cx_common::Status allocate(WorkerAdmin& registry, const cx_common::ContextPtr& ctx, const std::string& jobId,
                           const std::string& addr, int64_t speed, const cx_logger::Logger& logger);

class SpeedAllocator final : public SpeedAdmin {
 public:
  SpeedAllocator(std::shared_ptr<WorkerAdmin> registry, FirstGenOptions options = {});
  ~SpeedAllocator() override;
  SpeedAllocator(const SpeedAllocator&) = delete;
  SpeedAllocator& operator=(const SpeedAllocator&) = delete;

  // Registers the job and starts its loop (its first pass at once).
  void AddTask(const std::shared_ptr<models::task::Task>& task) override;
  // Ends the job's loop, waits for it and drops its records.
  void DelTask(const std::string& taskId) override;
  void UpdateTask(const std::shared_ptr<models::task::Task>& task) override;

  // A copy of the job's worker records between two of its passes (it waits for a running pass).
  std::optional<std::map<std::string, TaskWorkerSpeedRecord>> Records(const std::string& jobId) const;

 private:
  struct SpeedRecordAdmin;
  void Loop(const std::shared_ptr<SpeedRecordAdmin>& job);
  void Pass(SpeedRecordAdmin& job);

  std::shared_ptr<WorkerAdmin> registry_;
  FirstGenOptions options_;
  cx_common::ClockPtr clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SpeedRecordAdmin>> jobSpeedAdmin_;
};

}  // namespace lister::service::scheduler
