// The two periodic tasks that tie the lister to the control plane for the life of the process.
//
// The job-intake cron asks for the jobs meant for this lister, keeps those it should run, gives
// each new one its record and local store, starts the job's four tasks and reports it RUNNING;
// jobs it already holds get their limits and description refreshed. The job-state cron asks
// for the state of every held job and hands each job that has ended to the finalizer.
//
// A state the control plane cannot give (an answer without job information, a status that is
// not a number) is not a state: the job is left as it is and asked again at the next pass. Only
// an explicit final state or the explicit state 0 reaches the finalizer.
//
// A held job listed SUSPENDED is neither reported RUNNING nor given frags (IsSuspended) until it
// is listed in another state again or is concluded: each state pass forgets the suspension of a
// job that the job table no longer holds.
//
// Concurrency: intake passes that fetch jobs hold `mutex` for their whole run, so two never
// overlap; the state pass takes no lock of its own. Stop ends both crons and waits for them and
// for the passes running in tasks of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ticker.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/pkg/jobstore/store.h"

namespace lister::service::apicall {
class ApiCallIf;
}
namespace lister::service::models::task {
class Task;
}

namespace lister::service::cron {

class DRAVOAdminTaskDiversionRepo;

using TaskPtr = std::shared_ptr<models::task::Task>;

// Job states this package tests.
inline constexpr int32_t kAbstainStatus = 0;
inline constexpr int32_t kRunning = 7;
inline constexpr int32_t kSuccess = 9;
inline constexpr int32_t kFailure = 10;
inline constexpr int32_t kDeletion = 13;
inline constexpr int32_t kStop = 101;
inline constexpr int32_t kRetry = 102;
inline constexpr int32_t kSuspended = 103;

// A job held in one of these states waits to be finalized and pruned; the intake leaves it alone.
bool InPrioritySkipState(int32_t state);

// Tasks started at any time and waited for together: threads that end are reaped as new ones
// start, and Wait joins the rest. A task that throws is caught and logged with its stack.
class TaskGroup {
 public:
  explicit TaskGroup(cx_logger::Logger logger) : logger_(std::move(logger)) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::string name, std::function<void()> fn);
  // Waits for every task started so far; whoever ends them (a context) does so first.
  void Wait();
  size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  cx_logger::Logger logger_;
  mutable std::mutex mu_;
  std::vector<Entry> tasks_;
};

// The four tasks of every running job, each on a thread of its own.
class JobTasks {
 public:
  using TaskFn = std::function<void(const cx_common::ContextPtr&, const std::string& jobId)>;
  struct Fns {
    TaskFn QuickList, SlowList, FragHBCron, RedistributeTimeoutFrags;
  };
  JobTasks(Fns fns, cx_logger::Logger logger) : fns_(std::move(fns)), group_(std::move(logger)) {}

  // Starts the job's tasks in the order QuickList, SlowList, FragHBCron, RedistributeTimeoutFrags.
  void Start(const cx_common::ContextPtr& ctx, const std::string& jobId);
  // Waits for every job task started so far (their contexts are ended by the caller).
  void Wait() { group_.Wait(); }
  size_t Running() const { return group_.Running(); }

 private:
  Fns fns_;
  TaskGroup group_;
};

class CronService {
 public:
  virtual ~CronService() = default;
  virtual void GetState() = 0;
  virtual void GetTask() = 0;
  virtual void InitGetStateCron() = 0;
  virtual void InitGetTaskCron() = 0;
  virtual void InitGetWorkerLevelCron() = 0;
};

class CronServiceImpl final : public CronService {
 public:
  using FetchTasks = std::function<cx_common::Result<std::vector<TaskPtr>>(const std::string& diversionId,
                                                                           const cx_logger::Logger& logger)>;
  using OpenStore = std::function<cx_common::Result<jobstore::StorePtr>(const std::string& baseDir, const std::string& jobId)>;

  struct Options {
    cx_logger::Logger logger;                               // the application logger
    std::shared_ptr<scheduler::TaskAdminInterface> admin;   // required
    // Starts a new job's four tasks on its context. Required.
    std::function<void(const cx_common::ContextPtr&, const std::string& jobId)> startJob;
    // The job list. Null: the process's job-listing calls (GetInnerApiCall).
    FetchTasks getTasks;
    // The control-plane calls (the state query). Null: the process's.
    std::function<std::shared_ptr<apicall::ApiCallIf>()> apiCall;
    // Where conclusions go. Null: the process finalizer's queue.
    std::shared_ptr<scheduler::FinalizeQueue> finalizeQueue;
    // Opens the store of a job under a base directory. Null: the process's store registry, after
    // its check of the job id.
    OpenStore openStore;
    // Renews the default vabo client with a job's credentials (outer mode). Null: UpdateVabo.
    std::function<void(const std::string& jobId)> updateVabo;
    // A job's request-rate limit now. Null: the limit policy.
    std::function<int64_t(const models::task::Task&)> qpsLimit;
    // The host's outbound address. Null: cx_common::GetOutboundIP.
    std::function<cx_common::Result<std::string>()> outboundIP;
    // The diversion check. Null: one on diversion_conf.URL with diversionTimeout.
    std::shared_ptr<DRAVOAdminTaskDiversionRepo> diversion;
    std::chrono::milliseconds diversionTimeout{10000};
    // Periods and pauses are read from it. Null: the system clock.
    cx_common::ClockPtr clock;
    // Null: GetTaskInterval seconds of the configuration.
    std::function<std::chrono::milliseconds()> taskInterval;
    std::chrono::milliseconds stateInterval{120000};
    std::function<std::chrono::milliseconds()> workerLevelInterval;  // null: GetWorkerLevelInterval
  };

  explicit CronServiceImpl(Options options);
  ~CronServiceImpl() override;
  CronServiceImpl(const CronServiceImpl&) = delete;
  CronServiceImpl& operator=(const CronServiceImpl&) = delete;

  void GetState() override;
  void GetTask() override;
  void InitGetStateCron() override;
  void InitGetTaskCron() override;
  void InitGetWorkerLevelCron() override;
  void GetWorkerLevel();

  // Ends the crons; waits for them and for every intake pass in a task of its own.
  void Stop();
  // Waits for the intake passes started in tasks of their own (tests).
  void WaitPasses() { passes_.Wait(); }

  // True while the control plane lists the held job SUSPENDED.
  bool IsSuspended(const std::string& jobId) const { return suspended_.Load(jobId).has_value(); }

  // The steps of an intake pass.
  void innerModeDeal(const cx_logger::Logger& logger);
  void getTaskDeal(const std::string& diversionId, const cx_logger::Logger& logger);
  void process(const std::vector<TaskPtr>& tasks, const cx_logger::Logger& logger);
  bool processOuterMode(const models::task::Task& task, const cx_logger::Logger& logger);
  bool processPlatform(const models::task::Task& task, const cx_logger::Logger& logger);

 private:
  // What process does with one job; false ends the pass.
  bool processOne(const TaskPtr& task, const cx_logger::Logger& logger);
  void refreshHeld(const TaskPtr& held, const TaskPtr& fetched, const cx_logger::Logger& logger);
  // Stores a new job's record and opens its stores; false when the job is not to be added now
  // (logged); `endPass` says the whole pass ends.
  bool prepareNew(const TaskPtr& task, const cx_logger::Logger& logger, bool& endPass);
  void sendFinalize(int32_t state, std::string reason, const std::string& jobId);
  // Drops the suspension marks of jobs that `held` (the job table now) no longer holds.
  void forgetConcluded(const std::map<std::string, TaskPtr>& held);
  void runCron(const char* name, const char* startMsg, const char* countMsg, const char* crashMsg,
               std::function<std::chrono::milliseconds()> period, std::function<void()> pass);
  std::shared_ptr<apicall::ApiCallIf> Api() const;

  Options opts_;
  std::mutex mutex;  // held for each intake pass that fetches jobs
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
  cx_common::ConcurrentMap<std::string, bool> suspended_;
  std::mutex cronsMu_;
  std::vector<std::unique_ptr<cx_common::Ticker>> crons_;
  TaskGroup passes_;
};

// The process's cron service: SetCronServiceOptions once before the first GetCronService.
void SetCronServiceOptions(CronServiceImpl::Options options);
std::shared_ptr<CronServiceImpl> GetCronService();

// ConstructTask of CompleteServiceImpl: the start-up lines of a new job record.
void ConstructTask(const models::task::Task& task, const cx_logger::Logger& logger);

}  // namespace lister::service::cron
