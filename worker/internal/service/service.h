// The worker's service layer: the table of jobs the worker runs (taskManager), one entry per job
// (task) with its request-token bucket, pools, source downloader, uploader and transfer, and the
// loops that keep the worker and each job in step with the lister: the worker report, the job
// poll, the teardown, and per job the frag pull, the file results, the heartbeat, the speed
// exchange, the state poll and the token top-up.
//
// Every period and pause is a setting (Timings) and every pause sleeps on the layer's clock, so
// tests run the loops in milliseconds. Every task the layer starts is counted in a group that
// Stop ends and waits for; the running service is never stopped.
//
// mainWorker is safe for concurrent use by the gRPC handlers, the HTTP handler and its own tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/worker_pool.h"
#include "framework/cx_logger/logger.h"
#include "worker/conf/conf.h"
#include "worker/internal/service/listerconn.h"
#include "worker/pkg/loadmanager/loadmanager.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/transfer.h"
#include "worker/pkg/transfer/uploader/config.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace worker::service {

using cx_common::ContextPtr;
using cx_common::Duration;
using cx_common::Result;
using cx_common::Status;

inline constexpr std::string_view kErrDupFrag = "dup frag";
inline constexpr std::string_view kSpeedNotAllocated = "speed allocated is 0";
inline constexpr std::string_view kPlatformNotSupported = "PlatformNotSupported";
inline constexpr std::string_view kEmptyQueue = "empty queue";

// Whether an intake was refused because the frag is held already ("dup frag").
bool IsDupFrag(const cx_common::Error& e);

// ---- settings -------------------------------------------------------------------------------

struct Timings {
  Duration workerReportPeriod = std::chrono::seconds(60);
  Duration workerReportRetry = std::chrono::seconds(5);
  Duration jobPollPeriod = std::chrono::seconds(60);
  Duration dialRetry = std::chrono::seconds(1);
  // The time limit of every call to the lister that has none of its own below.
  Duration callTimeout = std::chrono::seconds(5);
  Duration taskInfoTimeout = std::chrono::seconds(1);
  Duration fragIdlePause = std::chrono::seconds(1);   // no grant, overload, no frag, refused intake
  Duration fragErrorPause = std::chrono::seconds(5);  // ReceiveFrag failed or the queue was empty
  Duration heartbeatPeriod = std::chrono::seconds(5);
  Duration heartbeatRetryPause = std::chrono::seconds(1);
  Duration speedPeriod = std::chrono::seconds(5);        // ReportWorkerInterval
  Duration statePeriod = std::chrono::seconds(5);        // QueryTaskStateInterval
  Duration tokenPeriod = std::chrono::seconds(1);
  Duration fragResultRetryPause = std::chrono::seconds(5);  // UpdateFragResultSleepTime
};

struct Settings {
  std::string WorkerIp;
  int64_t WorkerPort = 0;
  bool IsQuarl = false;
  std::string Region;
  int64_t FileConcurrentNum = 100;
  int64_t RpcConcurrentNum = 10;
  int64_t UpdateFragResultRetryNum = 10;
  Timings timings;
};

// The layer's settings from the worker's configuration record.
Settings SettingsFrom(const conf::workerConfig& c);

// ---- the source downloaders -----------------------------------------------------------------

// A downloader constructor takes the job's fields in the order its service's row names them
// (DownloaderArgNames).
using DownloaderCtor =
    std::function<Result<std::shared_ptr<transfer::TransInMem>>(const std::vector<std::string>& args)>;

// Source service -> downloader constructor. The services are fixed; a service whose downloader
// is not built into this program answers "<service> downloader not supported yet", and any other
// name "PlatformNotSupported" (names compare exactly, letter case included).
class DownloaderTable {
 public:
  void Register(const std::string& srcService, DownloaderCtor ctor);
  Result<std::shared_ptr<transfer::TransInMem>> New(const ::api::JobInfo& job) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, DownloaderCtor> ctors_;
};
// The JobInfo field names a service's constructor is given, in order; null for a service
// outside the table.
const std::vector<std::string_view>* DownloaderArgNames(std::string_view srcService);
// The process's table, into which each downloader registers.
DownloaderTable& Downloaders();

// ---- seams of the job's uploader and transfer -------------------------------------------------

using UploaderFactory = std::function<Result<std::shared_ptr<transfer::TransOutMem>>(
    transfer::uploader::Config& config, const std::string& jobId)>;
using TransferFactory = std::function<Result<std::shared_ptr<transfer::TransferInterface>>(
    const ContextPtr& jobCtx, std::shared_ptr<transfer::TransInMem> in, std::shared_ptr<transfer::TransOutMem> out,
    std::shared_ptr<tokenbucket::TokenBucket> qpsLimiter, std::shared_ptr<const ::api::JobInfo> job)>;

struct Deps {
  std::shared_ptr<ListerConn> lister;
  std::shared_ptr<loadmanager::LoadStatistic> load;
  const DownloaderTable* downloaders = nullptr;  // null: the process's table
  UploaderFactory newUploader;                   // null: the storage uploader (StorageUploader)
  // null: the job's pipeline over the worker's configuration, deleteEPool then set to match
  // (UsePipeline)
  TransferFactory newTransfer;
  std::function<Result<std::string>()> localIp;  // null: the host's first non-loopback IPv4 address
  std::function<void(const std::string& jobId)> deleteEPool;  // drops the job's endpoint pool; null: none
  cx_common::ClockPtr clock;                     // null: the system clock
  cx_logger::Logger log;
};

// ---- the job entry --------------------------------------------------------------------------

// The request-token bucket of a job with LimitQps: ceil(0.1 x LimitQps) tokens per second and
// as lower capacity, the upper capacity 2 % above, both rounded up.
struct QpsBucketSize {
  int64_t baseQpsLimit = 0;
  int64_t upperMaxSize = 0;
};
QpsBucketSize QpsBucketSizeOf(int64_t limitQps);

class TaskGroup;

// A job's bounded pool of long-lived workers: a submission waits while every worker is busy and
// fails once the pool is released. Releasing does not wait for work in hand; the workers are
// joined on a task of the group, so that a pool can go from any thread, its own workers included.
class JobPool {
 public:
  JobPool(size_t size, std::string name, std::shared_ptr<TaskGroup> group);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  Status Submit(const ContextPtr& ctx, std::function<void()> fn);
  void Release();
  // Pools whose workers have not been joined yet, in the whole process.
  static int64_t Live();

 private:
  std::unique_ptr<cx_common::WorkerPool> pool_;
  std::shared_ptr<TaskGroup> group_;
};

// One file of a frag as the worker takes it.
struct File {
  std::string Path;
  int64_t Size = 0;
  std::string UploadId;
  std::string SrcEtag;
  std::string SrcCrc64;
};

struct task {
  ContextPtr Ctx;
  std::shared_ptr<const ::api::JobInfo> JobInfo;
  // Frag id -> its result record, which carries the retry count of the frag's latest dispatch;
  // records are stored, changed and dropped only under mu.
  cx_common::ConcurrentMap<int64_t, std::shared_ptr<::api::FragResult>> Frags;
  std::shared_ptr<transfer::TransferInterface> Transfer;
  std::shared_ptr<transfer::TransInMem> TransferDownloader;
  std::shared_ptr<transfer::TransOutMem> TransferUploader;
  std::shared_ptr<cx_common::Channel<transfer::FileResult>> FragResultChan;
  std::atomic<int64_t> ConcurrentFileNum{0};
  std::atomic<int64_t> ConcurrentFileSize{0};
  std::atomic<int32_t> TaskState{0};
  std::shared_ptr<tokenbucket::TokenBucket> QpsLimiter;
  cx_common::CancelFunc ClearFunc;
  std::mutex mu;
  std::unique_ptr<JobPool> Ap;     // file copies
  std::unique_ptr<JobPool> RpcAp;  // frag reports
  std::atomic<bool> clearSignalSent{false};
};

// ---- the service layer ----------------------------------------------------------------------

class Worker {
 public:
  virtual ~Worker() = default;
  virtual void CanDelete(httplib::Response& w, const httplib::Request& r) = 0;
  virtual void ClearTask(const ContextPtr& ctx, const std::string& jobId) = 0;
  virtual void InitExecutableJobs() = 0;
  virtual Status MigrateFrag(const ContextPtr& ctx, const std::string& jobId, int64_t fragId,
                             const std::vector<File>& files, int64_t retryNum, int64_t scanSize) = 0;
  virtual void ReportWorker() = 0;
  virtual Status SpeedAllocate(const ContextPtr& ctx, const std::string& jobId, int64_t speed) = 0;
};

class mainWorker final : public Worker {
 public:
  mainWorker(Settings settings, Deps deps);
  ~mainWorker() override;  // Stop
  mainWorker(const mainWorker&) = delete;
  mainWorker& operator=(const mainWorker&) = delete;

  // Dials the lister until a dial succeeds, then starts the teardown, the worker report and the
  // job poll. Fails only when Stop came first.
  Status Init();
  // Ends every task of the layer (the jobs' loops included) and waits for them.
  void Stop();
  // The process is stopping: the lister may be gone before this layer stops, so a failed call
  // to it is expected from now on and logged at info level, not as an error.
  void BeginStopping() { stopping_ = true; }
  // The level of a failed call to the lister: error while running, info once stopping.
  cx_logger::Level ListerCallFailureLevel() const {
    return stopping_ ? cx_logger::Level::Info : cx_logger::Level::Error;
  }

  void CanDelete(httplib::Response& w, const httplib::Request& r) override;
  void ClearTask(const ContextPtr& ctx, const std::string& jobId) override;
  void InitExecutableJobs() override;  // returns only once Stop was called
  Status MigrateFrag(const ContextPtr& ctx, const std::string& jobId, int64_t fragId, const std::vector<File>& files,
                     int64_t retryNum, int64_t scanSize) override;
  void ReportWorker() override;
  Status SpeedAllocate(const ContextPtr& ctx, const std::string& jobId, int64_t speed) override;

  // The job's entry, made (and its loops started) when the worker does not hold the job yet.
  Result<std::shared_ptr<task>> TaskLoadOrStore(const ContextPtr& ctx, const std::string& jobId);
  // The entry when held, without making one.
  std::shared_ptr<task> FindTask(const std::string& jobId) const;
  // One poll of the lister for the jobs to run.
  void getExecutableJobs();
  // One turn of the teardown (waits for a job id); false once Stop was called.
  bool CronClearTaskTurn();
  // The file results of a job folded into its frags, and the frag's report.
  void ProcessFileResult(const ContextPtr& ctx, const std::shared_ptr<task>& t, const transfer::FileResult& res);
  void ReportFragResult(const ContextPtr& ctx, const std::shared_ptr<task>& t,
                        const std::shared_ptr<::api::FragResult>& frag);
  // The steps of the per-job sync loops.
  void reportMaster(const std::shared_ptr<task>& t);
  void getNextSpeed(const std::shared_ptr<task>& t);
  void processSyncTaskStateTiming(const std::shared_ptr<task>& t);
  void processLimiterController(const std::shared_ptr<task>& t);

  ListerConn& Lister() { return *deps_.lister; }
  const Settings& settings() const { return settings_; }

 private:
  // Records the frag and returns its files' copies to start; nullopt when the worker held the
  // frag under an older retry count, which the newer one then takes over (copies and record);
  // "dup frag" when it holds the frag under this retry count or a newer one.
  // Makes and stores the job's entry; its caller holds the job's creation.
  Result<std::shared_ptr<task>> CreateTask(const ContextPtr& ctx, const std::string& jobId);
  Result<std::optional<std::vector<transfer::Task>>> FragLoadOrStore(const std::shared_ptr<task>& t, int64_t fragId,
                                                                     const std::vector<File>& files,
                                                                     int64_t retryNum, int64_t scanSize);
  void StartFragFiles(const ContextPtr& workCtx, const std::shared_ptr<task>& t, int64_t fragId,
                      std::vector<transfer::Task> tasks);
  void SubmitFragReport(const ContextPtr& ctx, const std::shared_ptr<task>& t,
                        const std::shared_ptr<::api::FragResult>& frag);
  void TimingLoopInit(const std::shared_ptr<task>& t);
  void consumeFrag(const std::shared_ptr<task>& t);
  void ReportFileResult(const std::shared_ptr<task>& t);
  // Runs `step` every `period` on the job's context until it ends.
  void JobLoop(const std::shared_ptr<task>& t, Duration period, const std::function<void()>& step);
  void Go(std::function<void()> fn);
  bool Sleep(const ContextPtr& ctx, Duration d);
  Result<std::string> LocalIp() const;

  const Settings settings_;
  Deps deps_;
  cx_common::ClockPtr clock_;
  // This process's start on the clock above, Unix milliseconds: sent with every report, so that the
  // lister tells a restart of the worker at this address from a late report of the one before.
  int64_t startTime_ = 0;
  ContextPtr root_;
  cx_common::CancelFunc stop_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<TaskGroup> group_;
  // taskManager:
  cx_common::ConcurrentMap<std::string, std::shared_ptr<task>> Tasks;
  cx_common::Channel<std::string> clearTask_{10};
  // The creations under way, by job id: one at a time for a job, side by side for different
  // jobs. An entry lives while a caller makes the job or waits for its creation.
  struct Creation {
    std::mutex mu;    // held for the creation
    int callers = 0;  // under creationsMu_
  };
  std::mutex creationsMu_;
  std::map<std::string, std::shared_ptr<Creation>> creations_;
};

// The process's service layer, set by the worker's start-up; null before.
std::shared_ptr<mainWorker> W();
void SetW(std::shared_ptr<mainWorker> w);

// "/candelete" handler that asks the process's service layer (answers "yes" before it exists).
void CanDeleteHandler(const httplib::Request& r, httplib::Response& w);

}  // namespace worker::service
