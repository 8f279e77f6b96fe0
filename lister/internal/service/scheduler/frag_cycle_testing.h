// The fixture of the frag life-cycle and finalizer tests: the control-plane stand-in behind the
// lister's calls, a real frag scheduler (behind a scheduler that lets a test look at each commit),
// jobs with real stores in the process's store registry, a result-file writer of the test's own,
// and a fake clock that the life cycle's heart times and periods run on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/finalizer.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/vabocall/vabocall.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/metrics/metrics.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/cloudapi/log_capture.h"
#include "testing/support/temp_dir.h"

namespace lister::service::scheduler::testutil {

inline constexpr const char* kCpId = "AKIDfragcycleTEST";
inline constexpr const char* kCpKey = "fragcycle-signing-key";
inline constexpr int32_t kRunning = 7, kSuccess = 9, kFailure = 10, kStop = 101;

// The result-file writer as the intake and the finalizer see it: takes or refuses rows, counts
// what it took, and adds one row record per taken result to the fold's batch, so that a test sees
// the rows and the fold reach the store together.
class FakeResultFiles final : public vabocall::DravoVaboCallIF {
 public:
  std::atomic<bool> refuseRows{false};
  std::atomic<bool> failCompletion{false};   // every completion of the failed-file list refused
  std::atomic<int> refuseCompletions{0};      // so many refused, then accepted
  std::atomic<int> rowCalls{0};
  std::atomic<int> failedRows{0};
  std::atomic<int> completions{0};
  std::mutex mu_;
  int64_t lastFailedNum = -1, lastFileNum = -1;  // of the last result taken (mu_)
  std::vector<std::string> lastReasons;          // its failed files' reasons (mu_)
  // Runs inside each completion of the failed-file list.
  std::function<void(const std::string& jobId)> onComplete;

  cx_common::Status EndReportFailedFiles(const trelkit::ClientPtr&, const std::string& jobId) override {
    ++completions;
    if (onComplete) onComplete(jobId);
    int left = refuseCompletions.load();
    while (left > 0 && !refuseCompletions.compare_exchange_weak(left, left - 1)) {
    }
    if (failCompletion || left > 0) return cx_common::Fail("completion refused");
    return cx_common::Ok();
  }
  cx_common::Status EndReportReportFormFiles(const trelkit::ClientPtr&, const std::string&) override {
    return cx_common::Ok();
  }
  bool ReportFailedFiles(const trelkit::ClientPtr&, const api::FragResult&) override { return !refuseRows; }
  bool ReportReportFormFiles(const trelkit::ClientPtr&, const api::FragResult&) override { return !refuseRows; }
  bool ReportResultFiles(const trelkit::ClientPtr&, const trelkit::ClientPtr&, const api::FragResult& r,
                         const vabocall::Fold& fold) override {
    ++rowCalls;
    if (refuseRows) return false;
    jobstore::WriteBatch rows;
    rows.Put("TestRows." + std::to_string(r.fragid()), std::to_string(r.failedfiles_size()));
    if (!fold(rows)) return false;
    failedRows += r.failedfiles_size();
    std::lock_guard lock(mu_);
    lastFailedNum = r.failednum();
    lastFileNum = r.filenum();
    lastReasons.clear();
    for (const auto& [id, f] : r.failedfiles()) lastReasons.push_back(f.failedreason());
    return true;
  }
};

// The real scheduler with a look at every commit before it is made.
class WatchedScheduler final : public Scheduler {
 public:
  explicit WatchedScheduler(std::shared_ptr<Scheduler> inner) : inner_(std::move(inner)) {}
  std::function<void(const models::Frag&)> beforeCommit;
  // Runs before each look at the job's queue (the re-sender looks once per pass, after it has
  // picked the timed-out frags and before it sends any of them).
  std::function<void(const std::string& jobId)> beforeDump;
  std::atomic<int> commits{0};

  cx_common::Result<std::shared_ptr<::api::Frag>> ConsumerFragByApi(const cx_common::ContextPtr& ctx,
                                                                    const std::string& jobId) override {
    return inner_->ConsumerFragByApi(ctx, jobId);
  }
  std::vector<models::FragPtr> DumpFrags(const std::string& jobId) override {
    if (beforeDump) beforeDump(jobId);
    return inner_->DumpFrags(jobId);
  }
  void addTask(const cx_common::ContextPtr& ctx, const TaskPtr& task) override { inner_->addTask(ctx, task); }
  cx_common::Status commitFrag(const cx_common::ContextPtr& ctx, const models::Frag& frag) override {
    if (beforeCommit) beforeCommit(frag);
    ++commits;
    return inner_->commitFrag(ctx, frag);
  }
  void delTask(const cx_common::ContextPtr& ctx, const std::string& jobId) override { inner_->delTask(ctx, jobId); }
  void updateTask(const cx_common::ContextPtr& ctx, const TaskPtr& task) override { inner_->updateTask(ctx, task); }

 private:
  std::shared_ptr<Scheduler> inner_;
};

class FragCycleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { metrics::RegisterListerMetrics(); }

  void SetUp() override {
    models::task::SetCredentialKey("fc7bytes");  // stored job texts are enciphered
    models::task::SetBackupDir(dir_.path() + "/backup/");
    models::task::SetIncrMsgDir(dir_.path() + "/incr/");
    testing_cloudapi::ControlPlane::Options co;
    co.secrets = {{kCpId, kCpKey}};
    co.cipher_key = "fc7Key!";
    cp_ = std::make_unique<testing_cloudapi::ControlPlane>(co);
    auto [sink, logger] = testing_cloudapi::LogCapture::Make();
    sink_ = sink;
    logger_ = logger;
    apicall::Options ao;
    ao.logger = logger;
    ao.mode = [] { return 1; };
    ao.speedPodUnit = [] { return int64_t{10'000'000}; };
    api_ = std::make_shared<apicall::ApiCall>(apicall::BuildClient({kCpId, kCpKey, cp_->endpoint()}, nullptr, "HTTP"),
                                              ao);
    FragAndSpeedScheduler::Options so;
    so.logger = logger;
    so.maxFragNumInQueue = 10000;
    sched_ = std::make_shared<WatchedScheduler>(std::make_shared<FragAndSpeedScheduler>(so));

    TasksAdmin::Options o;
    o.logger = logger_;
    o.clock = std::make_shared<cx_common::StepClock>();
    o.apiCall = [this] { return api_; };
    o.scheduler = [this] { return sched_; };
    o.buckets = std::make_shared<tokenBucketMap>(logger_, std::make_shared<cx_common::FakeClock>());
    o.qpsLimit = [](const models::task::Task&) { return int64_t{100}; };
    admin_ = std::make_shared<TasksAdmin>(o);

    queue_ = std::make_shared<FinalizeQueue>(queCap);
    cycle_ = std::make_shared<FragCycle>(CycleOptions());
  }

  // The life cycle's options over the fixture's peers, queue and clock.
  FragCycle::Options CycleOptions() {
    FragCycle::Options fo;
    fo.logger = logger_;
    fo.admin = admin_;
    fo.scheduler = [this] { return sched_; };
    fo.apiCall = [this] { return api_; };
    fo.vaboCall = [this] { return files_; };
    fo.failClient = [] { return trelkit::ClientPtr{}; };
    fo.reportClient = [] { return trelkit::ClientPtr{}; };
    fo.timings = [this] {
      std::lock_guard lock(timings_mu_);
      return timings_;
    };
    fo.clock = clock_;
    fo.finalizeQueue = queue_;
    return fo;
  }

  // The process's registry outlives the test: each store this test opened is closed and
  // forgotten (a finalizer may have closed it already, which is no error).
  void TearDown() override {
    for (const auto& p : opened_) (void)jobstore::DefaultDBRegistry().DBClose(p);
  }

  void SetTimings(const std::function<void(FragTimings&)>& set) {
    std::lock_guard lock(timings_mu_);
    set(timings_);
  }

  std::unique_ptr<TaskFinalizer> MakeFinalizer(cx_common::ClockPtr clock = nullptr) {
    TaskFinalizer::Options o;
    o.logger = logger_;
    o.admin = admin_;
    o.updateTaskState = [this](const std::string& id, int32_t s) { return admin_->UpdateTaskState(id, s); };
    o.apiCall = [this] { return api_; };
    o.vaboCall = [this] { return files_; };
    o.failClient = [] { return trelkit::ClientPtr{}; };
    o.reportClient = [] { return trelkit::ClientPtr{}; };
    o.queue = queue_;
    o.completeRetryFirst = std::chrono::milliseconds(5);
    o.completeRetryMax = std::chrono::milliseconds(20);
    o.clock = std::move(clock);
    return std::make_unique<TaskFinalizer>(o);
  }

  struct Job {
    TaskPtr task;
    cx_common::ContextPtr ctx;
    cx_common::CancelFunc cancel;
    std::string storeDir;
  };
  Job AddJob(const std::string& id, const std::string& incr = "") {
    Job j;
    j.task = std::make_shared<models::task::Task>();
    auto store = jobstore::DefaultDBRegistry().DBOpenJob(models::task::BackupDir(), id);
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    opened_.push_back(models::task::BackupDir() + id);
    j.task->AttachBackupDB(*store);
    EXPECT_TRUE(j.task->SetId(id).has_value());
    if (!incr.empty()) {
      auto incrStore = jobstore::DefaultDBRegistry().DBOpenJob(models::task::IncrMsgDir(), id);
      EXPECT_TRUE(incrStore.has_value());
      opened_.push_back(models::task::IncrMsgDir() + id);
      j.task->AttachIncrMsgDB(*incrStore);
      auto set = j.task->SetIncrSrcInfo(incr);
      EXPECT_TRUE(set.has_value()) << set.error().Text();
    }
    j.storeDir = models::task::BackupDir() + id;
    std::tie(j.ctx, j.cancel) = cx_common::WithCancel(cx_common::Background());
    EXPECT_TRUE(admin_->AddTask(j.task, j.ctx, j.cancel));
    return j;
  }

  // The job's heartbeat cron on `cycle`, run until the job's context ends. The run's end
  // cancels that context before the cron is waited for, whatever the test did meanwhile.
  struct CronRun {
    Job& job;
    std::future<cx_common::Status> done;
    bool sleeping = false;  // it sleeps through its first round
    ~CronRun() { job.cancel(); }
  };
  std::unique_ptr<CronRun> StartHBCron(FragCycle& cycle, Job& job) {
    std::unique_ptr<CronRun> run(new CronRun{job, {}});
    const uint64_t entries = clock_->SleepEntries();
    run->done = std::async(std::launch::async, [&cycle, &job] { return cycle.FragHBCron(job.ctx, job.task->Id()); });
    run->sleeping = clock_->WaitForSleepEntries(entries + 1);
    return run;
  }

  // A frag of `files` files named <job>/<id>/<n>, each `size` bytes.
  static models::Frag MakeFrag(const std::string& job, int64_t id, int files, int64_t size = 5) {
    auto base = std::make_shared<models::FragBaseInfo>();
    base->TaskId = job;
    base->FragId = id;
    for (int i = 0; i < files; ++i) {
      auto f = std::make_shared<api::File>();
      f->set_fullpath(job + "/" + std::to_string(id) + "/" + std::to_string(i));
      f->set_size(size);
      base->Files.push_back(std::move(f));
    }
    return models::Frag(std::move(base));
  }

  // A worker's result for the frag: the first `failed` files failed, the rest copied.
  static models::task::FragResult ResultFor(const models::Frag& frag, int64_t retry, int failed = 0) {
    const auto& files = frag.BaseInfo->Files;
    auto r = models::task::FragResult::ForFrag(frag.BaseInfo->TaskId, frag.BaseInfo->FragId, retry,
                                               static_cast<int64_t>(files.size()));
    for (size_t i = 0; i < files.size(); ++i) {
      api::File f = *files[i];
      if (static_cast<int>(i) < failed) f.set_failedreason("copy failed");
      r.AddFile(static_cast<int64_t>(i), f, static_cast<int>(i) >= failed);
    }
    r.BaseInfo->set_workerurl("10.0.0.9:9000");
    r.BaseInfo->set_workerip("10.0.0.9");
    return r;
  }

  models::FragPtr Unfinished(const std::string& job, int64_t id) {
    auto set = admin_->GetUnfinishedFragSet(job);
    if (!set) return nullptr;
    auto f = (*set)->Load(id);
    return f ? *f : nullptr;
  }

  std::optional<std::string> Stored(const Job& j, int64_t id) {
    auto v = j.task->BackupDB()->Get(models::BuildFragBaseInfoKey(id));
    if (!v) return std::nullopt;
    return *v;
  }

  // What a worker pulls from the job's queue, or null.
  std::shared_ptr<::api::Frag> Pull(const std::string& job) {
    auto f = sched_->ConsumerFragByApi(cx_common::Background(), job);
    return f ? *f : nullptr;
  }

  testing_support::TempDir dir_{"fragcycle"};
  std::vector<std::string> opened_;
  std::unique_ptr<testing_cloudapi::ControlPlane> cp_;
  std::shared_ptr<testing_cloudapi::LogCapture> sink_;
  cx_logger::Logger logger_;
  std::shared_ptr<apicall::ApiCall> api_;
  std::shared_ptr<WatchedScheduler> sched_;
  std::shared_ptr<TasksAdmin> admin_;
  std::shared_ptr<FakeResultFiles> files_ = std::make_shared<FakeResultFiles>();
  std::shared_ptr<cx_common::FakeClock> clock_ = std::make_shared<cx_common::FakeClock>();
  std::shared_ptr<FinalizeQueue> queue_;
  std::mutex timings_mu_;
  FragTimings timings_;
  std::shared_ptr<FragCycle> cycle_;
};

}  // namespace lister::service::scheduler::testutil
