// The lister's job table: for every job it runs, the job record, the set of the job's frags that
// workers hold without a result folded in yet, and the cancel function of the context on which
// the job's own tasks run. A job enters through AddTask (job intake, restart recovery), leaves
// through PruneTask (the finalizer); the gRPC handlers look jobs up here and build the job
// description a worker receives with FillJobInfo.
//
// This is also where the lister reports a new job state to the control plane (UpdateTaskState):
// a state the control plane already holds is not sent again, and a final state there is never
// overwritten.
//
// Safe for concurrent use: the three tables are concurrent maps, each entered with an
// insert-if-absent, and no engine-wide lock exists. UpdateTaskState takes no lock of its own;
// SafeUpdateTaskState holds the job record's report lock across it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/frag.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"
#include "lister/internal/service/scheduler/token_bucket_map.h"

namespace api {
class JobInfo;
}

namespace lister::service::apicall {
class ApiCallIf;
}

namespace lister::service::scheduler {

// A job's unfinished frags: frag id to the frag record.
using FragSet = cx_common::ConcurrentMap<int64_t, models::FragPtr>;
using FragSetPtr = std::shared_ptr<FragSet>;

// How a job's tasks are stopped: the context they run on and the function that cancels it.
struct JobCancel {
  cx_common::ContextPtr ctx;
  cx_common::CancelFunc cancel;
};

// Job id to the job's cancel entry.
class strCancelMap {
 public:
  std::optional<JobCancel> Load(const std::string& jobId) const { return sm.Load(jobId); }
  // The entry now stored, and whether one was there already (an existing entry stays).
  struct Stored {
    JobCancel value;
    bool loaded = false;
  };
  Stored LoadOrStore(const std::string& jobId, JobCancel c) {
    auto [v, loaded] = sm.LoadOrStore(jobId, std::move(c));
    return {std::move(v), loaded};
  }
  void Store(const std::string& jobId, JobCancel c) { sm.Store(jobId, std::move(c)); }
  void Delete(const std::string& jobId) { (void)sm.Delete(jobId); }  // absent is fine
  std::optional<JobCancel> LoadAndDelete(const std::string& jobId) { return sm.LoadAndDelete(jobId); }
  void Range(const std::function<bool(const std::string&, const JobCancel&)>& fn) const { sm.Range(fn); }

 private:
  cx_common::ConcurrentMap<std::string, JobCancel> sm;
};

// The job table's operations as the rest of the lister uses them.
class TaskAdminInterface {
 public:
  virtual ~TaskAdminInterface() = default;

  // Enters a job: its record, an empty unfinished-frag set and the cancel entry of the context
  // its tasks will run on, each unless the job has one already; then a fresh request-token
  // bucket at the job's request-rate limit and the job's frag queue. True when the record
  // entered the table; false when the table held the job already and keeps its own record and
  // cancel entry: the caller's context is then not the job's, and the caller starts no tasks on
  // it. Starts no task itself.
  virtual bool AddTask(const TaskPtr& task, cx_common::ContextPtr ctx, cx_common::CancelFunc cancel) = 0;
  // Replaces the job's unfinished-frag set (the recovery installs the restored frags).
  virtual void AddUnfinishedFragSet(const std::string& jobId, FragSetPtr set) = 0;
  // The description a worker receives for the job.
  virtual void FillJobInfo(::api::JobInfo& out, const models::task::Task& task) = 0;
  // A snapshot: later additions and removals do not change it.
  virtual std::map<std::string, TaskPtr> GetAllTasks() = 0;
  virtual std::optional<cx_common::CancelFunc> GetCancelFunc(const std::string& jobId) = 0;
  // The job's record, or null for a job this lister does not run.
  virtual TaskPtr GetTask(const std::string& jobId) = 0;
  // Error "<id> has no unfinished frag set" for a job without one.
  virtual cx_common::Result<FragSetPtr> GetUnfinishedFragSet(const std::string& jobId) = 0;
  // RemoveTask, then the job's request-token bucket goes.
  virtual void PruneTask(const std::string& jobId) = 0;
  // Cancels the job's context (its tasks end, retries of its state reports with them), drops the
  // job from the tables and its frag queue with every frag still queued. The job store and the
  // bucket stay.
  virtual void RemoveTask(const std::string& jobId) = 0;
  // A job fetched again while it runs: its limits are copied into the record the table holds
  // (and stored), its bucket re-rated and the scheduler told. A job the table does not hold is
  // entered with nothing else made for it.
  virtual void UpdateTask(const TaskPtr& task, const cx_logger::Logger& logger) = 0;
  // Reports a new job state to the control plane; true when the control plane took the change.
  virtual bool UpdateTaskState(const std::string& jobId, int32_t newState) = 0;
  // UpdateTaskState under the job record's report lock (one report of a job at a time, and no
  // frag result held up by it); false without record.
  virtual bool SafeUpdateTaskState(const TaskPtr& task, int32_t newState) = 0;
};

class TasksAdmin final : public TaskAdminInterface {
 public:
  struct Options {
    cx_logger::Logger logger;  // the application logger
    // The pauses between the tries of the state calls sleep on it. Null: the system clock.
    cx_common::ClockPtr clock = nullptr;
    // The control-plane calls. Null: the process's (apicall::GetApiCall).
    std::function<std::shared_ptr<apicall::ApiCallIf>()> apiCall;
    // The frag scheduler. Null: the process's (Sch).
    std::function<std::shared_ptr<Scheduler>()> scheduler;
    // The request-token buckets. Null: the process's table.
    std::shared_ptr<TokenBucketAdmin> buckets;
    // A job's request-rate limit now. Null: the limit policy on the configuration's defaults.
    std::function<int64_t(const models::task::Task&)> qpsLimit;
    // Ends the state calls' tries for a job the table does not hold. Null: never.
    cx_common::ContextPtr base;
  };

  explicit TasksAdmin(Options options);

  bool AddTask(const TaskPtr& task, cx_common::ContextPtr ctx, cx_common::CancelFunc cancel) override;
  void AddUnfinishedFragSet(const std::string& jobId, FragSetPtr set) override;
  void FillJobInfo(::api::JobInfo& out, const models::task::Task& task) override;
  std::map<std::string, TaskPtr> GetAllTasks() override;
  std::optional<cx_common::CancelFunc> GetCancelFunc(const std::string& jobId) override;
  TaskPtr GetTask(const std::string& jobId) override;
  cx_common::Result<FragSetPtr> GetUnfinishedFragSet(const std::string& jobId) override;
  void PruneTask(const std::string& jobId) override;
  void RemoveTask(const std::string& jobId) override;
  void UpdateTask(const TaskPtr& task, const cx_logger::Logger& logger) override;
  bool UpdateTaskState(const std::string& jobId, int32_t newState) override;
  bool SafeUpdateTaskState(const TaskPtr& task, int32_t newState) override;

  // The context the job's tasks run on, or null for a job without cancel entry.
  cx_common::ContextPtr JobContext(const std::string& jobId) const;

 private:
  int64_t QpsLimit(const models::task::Task& task) const;
  std::shared_ptr<Scheduler> Sched() const;

  Options opts_;
  cx_common::ConcurrentMap<std::string, TaskPtr> tasks;
  cx_common::ConcurrentMap<std::string, FragSetPtr> unfinishedFrags;
  strCancelMap cancelFs;
};

// The process's job table, made on first use on the application logger and the process's
// control-plane calls, scheduler and buckets.
std::shared_ptr<TaskAdminInterface> GetTaskAdmin();

// The process-wide state report the finalizer calls; by default the process table's
// UpdateTaskState. Replaceable for tests.
extern std::function<bool(const std::string& jobId, int32_t newState)> UpdateTaskState;

}  // namespace lister::service::scheduler
