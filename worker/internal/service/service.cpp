/*
 * Runs the worker's side of migration jobs. Init connects to the lister and starts three
 * background tasks: one reports the worker, one polls for jobs once the first report is through,
 * and one tears jobs down. A polled job goes through TaskLoadOrStore to CreateTask, which builds
 * its parts, starts its loops and only then stores it in Tasks; ClearTask queues its id and
 * CronClearTaskTurn undoes all of this. Every job context descends from root_, so Stop ends the
 * loops by cancelling it. TaskGroup counts and joins the threads, including those that dispose of
 * job pools.
 */
#include "worker/internal/service/service.h"

#include <httplib.h>

#include <cmath>
#include <exception>
#include <thread>

#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_common/recover.h"
#include "framework/cx_common/stacktrace.h"
#include "worker/internal/service/group.h"
#include "worker/internal/service/internal.h"
#include "worker/internal/service/jobparts.h"
#include "worker/tools/tools.h"

namespace worker::service {

using cx_logger::Int;
using cx_logger::String;

// ---- settings -------------------------------------------------------------------------------

Settings SettingsFrom(const conf::workerConfig& c) {
  // The configured intervals are taken as whole seconds. Timings not assigned here keep the
  // defaults of the Settings type.
  const auto& g = c.GlobalConf;
  Settings s;
  s.WorkerIp = g.WorkerIp;
  s.WorkerPort = g.WorkerPort;
  s.IsQuarl = g.IsQuarl;
  s.Region = g.Region;
  s.FileConcurrentNum = g.FileConcurrentNum;
  s.RpcConcurrentNum = g.RpcConcurrentNum;
  s.UpdateFragResultRetryNum = g.UpdateFragResultRetryNum;
  s.timings.speedPeriod = std::chrono::seconds(g.ReportWorkerInterval);
  s.timings.statePeriod = std::chrono::seconds(g.QueryTaskStateInterval);
  s.timings.fragResultRetryPause = std::chrono::seconds(g.UpdateFragResultSleepTime);
  return s;
}

// ---- helpers shared by the layer's sources ----------------------------------------------------

std::string Json(const google::protobuf::Message& m) { return cx_common::pbmask::MaskedJson(m); }

// Gives errors the same field name, "error", in every log line of the layer.
cx_logger::Field ErrField(const cx_common::Error& e) { return String("error", e.Text()); }

// Runs fn and turns an exception into a log line: true if fn returned normally, false if it threw.
// The stack text is taken in the handler, after unwinding, so it shows where the exception was
// caught and not where it was thrown.
bool Guard(const cx_logger::Logger& log, std::string_view crashMessage, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    log.Error(crashMessage, {String("error", e.what()), String("stack", cx_common::CurrentStackText())});
  } catch (...) {
    log.Error(crashMessage, {String("error", "unknown exception"), String("stack", cx_common::CurrentStackText())});
  }
  return false;
}

// Whole seconds since the clock's epoch; the fraction is cut off, so 12.9 s gives 12.
int64_t UnixNow(const cx_common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

// ---- the task group -------------------------------------------------------------------------

namespace {

// Threads whose group was destroyed on them: each is past its task and ends right after. They are
// joined by the next Go or Wait of any group, the next thread left here, or the process's exit;
// never a thread by itself.
struct LeftThreads {
  // Guards threads. It is held just to add to or empty the list, never during a join.
  std::mutex mu;
  std::vector<std::thread> threads;
};
void JoinLeft();
LeftThreads& Left() {
  static auto* left = new LeftThreads;  // never destroyed: a thread may be left here at exit
  // Made with the first group, so it goes at exit after everything made later that may hold one;
  // it joins what is left then, as nothing else may.
  static struct JoinAtExit {
    ~JoinAtExit() { JoinLeft(); }
  } joinAtExit;
  return *left;
}

// Joins every thread given except the calling one, since a thread that joins itself fails or
// hangs. The caller's own handle is moved to the left list for another thread to join.
void JoinAll(std::vector<std::thread>& threads) {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> own;
  for (auto& t : threads) {
    if (t.get_id() == self) {
      own.push_back(std::move(t));
    } else if (t.joinable()) {
      t.join();
    }
  }
  // By now each handle has been joined, moved away or was empty. This matters because destroying a
  // std::thread that is still joinable ends the process.
  threads.clear();
  if (!own.empty()) {  // only a left thread can come back here on itself: it stays left
    std::lock_guard lock(Left().mu);
    for (auto& t : own) Left().threads.push_back(std::move(t));
  }
}

// Swaps the list out under the lock and joins afterwards, so other groups can leave threads
// meanwhile. If the caller's own handle is in it, JoinAll puts it back.
void JoinLeft() {
  std::vector<std::thread> left;
  {
    std::lock_guard lock(Left().mu);
    left.swap(Left().threads);
  }
  JoinAll(left);
}

}  // namespace

TaskGroup::TaskGroup() { Left(); }  // the exit's join of left threads is set up before the group

TaskGroup::~TaskGroup() {
  // No task holds the group any more: every thread is past its task, and the one this runs on,
  // if any, is handed on to be joined by another.
  std::vector<std::thread> threads;
  // Read without mu_: each running task holds a shared pointer to the group, so nobody else can be
  // using it once the destructor runs.
  for (auto& t : threads_) threads.push_back(std::move(t.thread));
  threads_.clear();
  // Comes before JoinAll, which may put this very thread on the left list; the other way round it
  // would be taken out and put straight back.
  JoinLeft();
  JoinAll(threads);
}

// Starts fn on a thread of its own. The group must be owned by a shared_ptr, as the thread keeps
// it alive through shared_from_this. Each call also joins threads that have finished, so a
// long-lived group does not pile them up.
void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended = TakeEndedLocked();
    // The entry is made first so that the thread can capture its iterator. In a std::list that
    // iterator stays valid while other entries are added or erased.
    auto it = threads_.emplace(threads_.end());
    try {
      // Started under the lock, so that its entry holds it before the task can end.
      it->thread = std::thread([self = shared_from_this(), it, fn = std::move(fn)]() mutable {
        cx_common::RunWithRecover("service task", fn);
        // Destroying the captures can start new work: a JobPool freed here calls Go for its
        // disposal. As this task still counts as live then, Wait cannot see zero in between.
        fn = nullptr;  // what the task holds goes before it counts as ended
        self->End(it);
        self.reset();  // may be the group's last holder: the group goes on this thread
      });
    } catch (...) {
      threads_.erase(it);
      throw;
    }
    // Counted after the start, yet never too late: End needs the lock still held here, so even a
    // task that finishes at once cannot lower the count first.
    ++live_;
  }
  // Joined outside the lock, so that waiting for a thread to exit does not hold up other callers
  // of the group.
  JoinAll(ended);
  JoinLeft();
}

// Called by the thread itself as its last use of the entry. The handle stays in the list, since a
// thread cannot join itself; a later Go, Wait or the destructor takes it.
void TaskGroup::End(std::list<Thread>::iterator it) {
  std::lock_guard lock(mu_);
  it->ended = true;
  if (--live_ == 0) cv_.notify_all();
}

// Moves the handles of finished tasks out of the list. The caller must hold mu_ and must join what
// it gets.
std::vector<std::thread> TaskGroup::TakeEndedLocked() {
  std::vector<std::thread> out;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->ended) {
      out.push_back(std::move(it->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Counts something that is not a thread of the group as live until the returned handle's last copy
// goes. The handle also keeps the group itself alive, so Leave has a group to call.
std::shared_ptr<void> TaskGroup::Hold() {
  struct Handle {
    std::shared_ptr<TaskGroup> group;
    ~Handle() {
      if (group) group->Leave();
    }
  };
  {
    std::lock_guard lock(mu_);
    ++live_;
  }
  auto h = std::make_shared<Handle>();
  h->group = shared_from_this();
  return h;
}

// Wraps fn so that the group counts it from now on, even before it runs, until the last copy of
// the wrapper is destroyed. Copies share one hold, so copying does not raise the count.
std::function<void()> TaskGroup::Held(std::function<void()> fn) {
  struct Job {
    std::shared_ptr<void> hold;  // the first member goes last
    std::function<void()> fn;
    void operator()() const { fn(); }
  };
  return Job{Hold(), std::move(fn)};
}

void TaskGroup::Leave() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) cv_.notify_all();
}

// Waits until nothing is live, at most for the timeout; true if that point was reached. It joins
// only threads already past their task, so a task that goes on running cannot hold it beyond the
// timeout. A task that waits on its own group counts itself and gets false.
bool TaskGroup::Wait(std::chrono::milliseconds timeout) {
  std::vector<std::thread> ended;
  bool none = false;
  {
    std::unique_lock lock(mu_);
    none = cv_.wait_for(lock, timeout, [&] { return live_ == 0; });
    ended = TakeEndedLocked();
  }
  JoinAll(ended);
  JoinLeft();
  return none;
}

int64_t TaskGroup::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

// ---- job pools ------------------------------------------------------------------------------

namespace {
// Pools whose disposal is not finished yet, over all jobs of the process.
std::atomic<int64_t> livePools{0};
}

JobPool::JobPool(size_t size, std::string name, std::shared_ptr<TaskGroup> group)
    : pool_(std::make_unique<cx_common::WorkerPool>(size, std::move(name))), group_(std::move(group)) {
  livePools.fetch_add(1);
}

// Closes the pool at once but leaves its destruction to a task of the group, so the thread that
// drops the last reference does not have to wait for the pool's threads. The pool moves into a
// shared_ptr because std::function needs a copyable callable.
JobPool::~JobPool() {
  pool_->Close();
  group_->Go([pool = std::shared_ptr<cx_common::WorkerPool>(std::move(pool_))]() mutable {
    // Destroyed before the count falls, so Live includes a pool until its destruction is through.
    pool.reset();
    livePools.fetch_sub(1);
  });
}

Status JobPool::Submit(const ContextPtr& ctx, std::function<void()> fn) { return pool_->Submit(ctx, std::move(fn)); }
// Only closes the pool; its disposal comes with the destructor. The entry can therefore be
// released while others still hold it.
void JobPool::Release() { pool_->Close(); }
int64_t JobPool::Live() { return livePools.load(); }

// ---- downloaders ----------------------------------------------------------------------------

namespace {

using Row = std::vector<std::string_view>;
// The order is the contract: the n-th name becomes a[n] in the service's constructor. A change
// here needs the same change there.
const Row kStandardArgs = {"SrcSecretId", "SrcSecretKey", "SrcRegion", "SrcBucket", "JobId"};
const Row kBucketFirstArgs = {"SrcSecretId", "SrcSecretKey", "SrcBucket", "SrcRegion", "JobId"};

// The std::less<> comparator lets a string_view be looked up without building a string. Each
// service that can be registered needs a row here, or its jobs are refused as unsupported.
const std::map<std::string, Row, std::less<>>& DownloaderRows() {
  static const std::map<std::string, Row, std::less<>> rows = {
      {"S3", kStandardArgs},
      {"S3International", kStandardArgs},
      {"S3Protocol", {"SrcSecretId", "SrcSecretKey", "SrcBucket", "JobId", "KodoEndpoint", "SrcRegion"}},
      {"OBS", kStandardArgs},
      {"OSS", kStandardArgs},
      {"BOS", kStandardArgs},
      {"VABO", kStandardArgs},
      {"InnerVABO", kStandardArgs},
      {"KS3", kStandardArgs},
      {"UFile", kStandardArgs},
      {"KODO", {"SrcSecretId", "SrcSecretKey", "SrcRegion", "SrcBucket", "JobId", "KodoEndpoint"}},
      {"KODOCDN", kBucketFirstArgs},
      {"USS", kBucketFirstArgs},
      {"AZURE", kBucketFirstArgs},
      {"URLS", {"SrcRegion", "JobId"}},
  };
  return rows;
}

// Every name used in the rows has a case here. A new name without one would silently pass an empty
// string to the constructor.
std::string JobField(const ::api::JobInfo& job, std::string_view name) {
  if (name == "SrcSecretId") return job.srcsecretid();
  if (name == "SrcSecretKey") return job.srcsecretkey();
  if (name == "SrcRegion") return job.srcregion();
  if (name == "SrcBucket") return job.srcbucket();
  if (name == "JobId") return job.jobid();
  if (name == "KodoEndpoint") return job.kodoendpoint();
  return {};
}

}  // namespace

// Null for an unknown service. Otherwise the pointer goes into a static table that is not changed
// after it is built, so it can be kept.
const std::vector<std::string_view>* DownloaderArgNames(std::string_view srcService) {
  const auto& rows = DownloaderRows();
  auto it = rows.find(srcService);
  return it == rows.end() ? nullptr : &it->second;
}

// A second registration under the same name replaces the first.
void DownloaderTable::Register(const std::string& srcService, DownloaderCtor ctor) {
  std::lock_guard lock(mu_);
  ctors_[srcService] = std::move(ctor);
}

// Makes the downloader for a job's source service. It tells two refusals apart: a service without
// a row is not supported at all, while one with a row but no registered constructor is "not
// supported yet".
Result<std::shared_ptr<transfer::TransInMem>> DownloaderTable::New(const ::api::JobInfo& job) const {
  const Row* row = DownloaderArgNames(job.srcservice());
  if (row == nullptr) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(kPlatformNotSupported));
  // Copied under the lock and called after it, so a slow constructor does not block other jobs or
  // a registration.
  DownloaderCtor ctor;
  {
    std::lock_guard lock(mu_);
    auto it = ctors_.find(job.srcservice());
    if (it != ctors_.end()) ctor = it->second;
  }
  if (!ctor)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           job.srcservice() + " downloader not supported yet");
  std::vector<std::string> args;
  for (std::string_view name : *row) args.push_back(JobField(job, name));
  auto made = ctor(args);
  // A null downloader becomes an error, so callers may use the pointer of any good result.
  if (made && !*made) return cx_common::Fail(job.srcservice() + " downloader constructor gave none");
  return made;
}

DownloaderTable& Downloaders() {
  // Filled by the initializer of a local static, which C++ runs once even when several threads
  // arrive together; nobody gets the table before its rows are registered.
  static DownloaderTable& table = *[] {
    auto* t = new DownloaderTable;  // never destroyed: jobs may still be made while the process ends
    RegisterDownloaders(*t);
    return t;
  }();
  return table;
}

// Derives the limiter's sizes from the job's limit: a tenth of it, rounded up, and two percent
// above that, again rounded up. A limit of 25 gives 2.5, so 3, then 3.06, so 4. A limit of 0 gives
// 0 for both. For a positive limit the rounding keeps the upper size at least one above the base.
QpsBucketSize QpsBucketSizeOf(int64_t limitQps) {
  QpsBucketSize s;
  s.baseQpsLimit = static_cast<int64_t>(std::ceil(static_cast<double>(limitQps) * 0.1));
  s.upperMaxSize = static_cast<int64_t>(std::ceil(static_cast<double>(s.baseQpsLimit) * 1.02));
  return s;
}

// ---- the service layer ----------------------------------------------------------------------

mainWorker::mainWorker(Settings settings, Deps deps)
    : settings_(std::move(settings)),
      deps_(std::move(deps)),
      clock_(cx_common::OrSystemClock(deps_.clock)),
      group_(std::make_shared<TaskGroup>()) {
  // The ancestor of every job's context: cancelling it ends all loops of the layer and of its
  // jobs.
  std::tie(root_, stop_) = cx_common::WithCancel(cx_common::Background());
  // Kept in milliseconds, while the report's timestamp is sent in seconds.
  startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
  if (!deps_.downloaders) deps_.downloaders = &Downloaders();
  if (!deps_.newUploader) deps_.newUploader = StorageUploader();
  // Also replaces deleteEPool, so that one given without a newTransfer is not kept. The
  // dependencies lister and load have no default and must be set by the caller.
  if (!deps_.newTransfer) UsePipeline(deps_, transfer::FromWorkerConfig());
  deps_.log.Info("initProcessManagerSuccess");
}

mainWorker::~mainWorker() {
  Stop();
  // Entries still held go now; their pools are joined by tasks of the group.
  Tasks.Range([&](const std::string& id, const std::shared_ptr<task>&) {
    // Dropping an entry may destroy its pools, and their destructors start new tasks in the group.
    // That is why the group is waited for once more after Stop has already done so.
    Tasks.Delete(id);
    return true;
  });
  (void)group_->Wait(std::chrono::seconds(30));  // pools of copies that ignore their context stay behind
}

// The context is cancelled first, which wakes the sleeping loops; closing the channel then ends
// the teardown task's wait. Only after both does waiting for the group make sense.
void mainWorker::Stop() {
  stop_();
  clearTask_.Close();
  if (!group_->Wait(std::chrono::seconds(30))) deps_.log.Warn("service layer tasks still running after stop");
}

// False when the context ended before the time was up; the loops take that as their sign to
// return.
bool mainWorker::Sleep(const ContextPtr& ctx, Duration d) { return clock_->SleepFor(ctx, d); }

void mainWorker::Go(std::function<void()> fn) { group_->Go(std::move(fn)); }

Result<std::string> mainWorker::LocalIp() const { return deps_.localIp ? deps_.localIp() : tools::GetLocalIp(); }

// Blocks until a dial succeeds, trying again after each dialRetry. It returns an error only when
// the layer is stopped meanwhile, and then none of the tasks below has been started.
Status mainWorker::Init() {
  while (!deps_.lister->initListerConn()) {
    if (!Sleep(root_, settings_.timings.dialRetry)) return root_->Err();
  }
  Go([this] {
    while (!root_->Done()) {
      bool more = true;
      // If a turn throws, more is still true and the outer loop starts over, so one bad teardown
      // does not end the task. It becomes false only when nothing more can be received.
      Guard(deps_.log, "CronClearTask panic", [&] {
        while ((more = CronClearTaskTurn())) {
        }
      });
      if (!more) return;
    }
  });
  // The lister offers jobs only to a worker it has a report of: a first poll that overtook the
  // first report would come back empty and the next is a minute later. The poll starts once the
  // first report is through (or the layer stops).
  auto [reported, markReported] = cx_common::WithCancel(root_);
  Go([this, markReported] {
    // No guard, as the report has none: a crash here is one of the process.
    bool first = true;
    while (!root_->Done()) {
      ReportWorker();
      // ReportWorker returns only once a report went through or the layer stops, so the mark is
      // set at the right moment. Cancelling this context is purely the signal; root_ is
      // unaffected.
      if (std::exchange(first, false)) markReported();
      if (!Sleep(root_, settings_.timings.workerReportPeriod)) return;
    }
  });
  Go([this, reported] {
    // The context is a child of root_, so a stop before the first report wakes this wait too, and
    // the loop below then does not run.
    reported->Wait();
    while (!root_->Done()) cx_common::RunWithRecover([this] { InitExecutableJobs(); });
  });
  return cx_common::Ok();
}

// Sends one report and keeps trying until it is accepted or the layer stops. The request is built
// once, so repeats carry the load and timestamp of the first attempt.
void mainWorker::ReportWorker() {
  ::api::ReceiveWorkRequest req;
  auto* w = req.mutable_work();
  w->set_workerip(settings_.WorkerIp);
  w->set_workerport(settings_.WorkerPort);
  w->set_isquarl(settings_.IsQuarl);
  w->set_region(settings_.Region);
  auto* base = w->mutable_baseinfo();
  base->set_cpu(static_cast<float>(deps_.load->CpuLoad(root_)));
  base->set_memory(static_cast<float>(deps_.load->Mem(root_)));
  base->set_timestamp(UnixNow(*clock_));
  base->set_starttime(startTime_);
  // Creates an empty sub-message, so that the field is present in the request rather than unset.
  w->mutable_taskinfo();
  for (;;) {
    // A fresh timeout for each attempt, so an earlier failure does not eat into the time of the
    // next one.
    auto [ctx, cancel] = cx_common::WithTimeout(root_, settings_.timings.callTimeout);
    Result<::api::ReceiveWorkResponse> resp = cx_common::Fail(std::string(kNoListerConn));
    if (auto c = deps_.lister->Client()) resp = (*c)->ReceiveWork(ctx, req);
    else resp = cx_common::Fail(c.error());
    cancel();
    if (resp) {
      deps_.log.Info("ReportWorkerResult", {String("error", ""), String("req", Json(req)), String("resp", Json(*resp))});
      return;
    }
    deps_.log.Error("ReportWorker error", {ErrField(resp.error()), String("req", Json(req)), String("resp", "")});
    (void)deps_.lister->initListerConn();  // a failed dial is logged; the next try dials again
    if (!Sleep(root_, settings_.timings.workerReportRetry)) return;
  }
}

// Polls at once and then after every period. A crash leaves this loop and is caught in Init, which
// starts it again without the pause.
void mainWorker::InitExecutableJobs() {
  while (!root_->Done()) {
    getExecutableJobs();
    if (!Sleep(root_, settings_.timings.jobPollPeriod)) return;
  }
}

// Tells the lister which jobs are held here and takes on the ones it offers. The answer maps each
// new job id to its speed.
void mainWorker::getExecutableJobs() {
  ::api::ReceiveExecutedJobInfoRequest req;
  req.set_workerip(settings_.WorkerIp);
  req.set_workerport(settings_.WorkerPort);
  req.set_isquarl(settings_.IsQuarl);
  req.set_region(settings_.Region);
  Tasks.Range([&](const std::string& id, const std::shared_ptr<task>&) {
    req.add_currentjobids(id);
    return true;
  });
  deps_.log.Info("ReceiveExecutedJobInfoRequest", {String("request", Json(req))});
  auto client = deps_.lister->Client();
  Result<::api::ReceiveExecutedJobInfoResponse> resp = cx_common::Fail(std::string(kNoListerConn));
  if (client) {
    auto [ctx, cancel] = cx_common::WithTimeout(root_, settings_.timings.callTimeout);
    resp = (*client)->ReceiveExecutedJobInfo(ctx, req);
    cancel();
  } else {
    resp = cx_common::Fail(client.error());
  }
  if (!resp) {
    deps_.log.Info("ReceiveExecutedJobInfoError", {String("request", Json(req)), ErrField(resp.error())});
    // No retry and no new dial here: the next poll comes after the usual period, and renewing the
    // connection is left to ReportWorker.
    return;
  }
  deps_.log.Info("ReceiveExecutedJobInfoResponse", {String("request", Json(req)), String("response", Json(*resp))});
  for (const auto& [jobId, speed] : resp->newjobs()) {
    if (auto t = TaskLoadOrStore(root_, jobId); !t)
      deps_.log.Error("ExecutableJobsInitJobError", {ErrField(t.error()), String("jobId", jobId)});
    // Looks the job up again, so a job whose creation has just failed gets a second try in the
    // same poll. A failure is logged and the remaining jobs still get their turn.
    if (auto st = SpeedAllocate(root_, jobId, speed); !st)
      deps_.log.Error("ExecutableJobsInitJobSpeedAllocateError", {ErrField(st.error()), String("jobId", jobId)});
  }
}

// Creates the job if it is not held yet, so a speed can arrive before anything else about the job.
Status mainWorker::SpeedAllocate(const ContextPtr& ctx, const std::string& jobId, int64_t speed) {
  auto t = TaskLoadOrStore(ctx, jobId);
  if (!t) return cx_common::Fail(t.error());
  return (*t)->Transfer->SpeedAllocate(ctx, speed);
}

// Only queues the id; the teardown itself runs in CronClearTaskTurn. A loop of the job can thus
// ask for its own end without waiting for it.
void mainWorker::ClearTask(const ContextPtr&, const std::string& jobId) {
  deps_.log.Info("Before ClearTask Signal Send", {String("jobId", jobId)});
  // Teardown requests outlive the job context that asks for them.
  if (auto st = clearTask_.Send(root_, jobId); !st) {
    deps_.log.Warn("ClearTask Signal not sent", {String("jobId", jobId), ErrField(st.error())});
    return;
  }
  deps_.log.Info("After ClearTask Signal Send", {String("jobId", jobId)});
}

// Tears down one queued job. False means that nothing more will come, because the layer stopped or
// the channel closed; an unknown id still gives true, so the caller goes on with the next.
bool mainWorker::CronClearTaskTurn() {
  deps_.log.Info("Start New ClearTask Turn");
  auto jobId = clearTask_.Receive(root_);
  if (!jobId) return false;
  const cx_logger::Logger log = deps_.log.With({String("jobId", *jobId)});
  log.Info("ClearTask Start");
  // Taken out of the map first, so new work no longer finds the job and a repeated request for the
  // same id ends in the warning below.
  auto entry = Tasks.LoadAndDelete(*jobId);
  if (!entry) {
    log.Warn("ClearTask: task not found, already cleared");
    return true;
  }
  const std::shared_ptr<task>& t = *entry;
  // Ends the job's context, and with it the loops that sleep on it, before the parts they use are
  // released.
  t->ClearFunc();
  // Each release is guarded by itself, so a crash in one does not keep the others from running.
  cx_common::RunWithRecover([&] { t->Ap->Release(); });
  cx_common::RunWithRecover([&] { t->RpcAp->Release(); });
  cx_common::RunWithRecover([&] { t->Transfer->Release(); });
  t->FragResultChan->Close();
  // Takes out and drops the results still in the closed channel.
  while (t->FragResultChan->Receive(root_)) {
  }
  // After the transfer is released, so that a later job with the same id starts with a fresh pool.
  if (deps_.deleteEPool) deps_.deleteEPool(*jobId);
  int64_t waitNum = 0, fragNum = 0;
  {
    // Under the fold's lock: a result being folded now is either counted here or, seeing the
    // job ended, not at all.
    std::lock_guard lock(t->mu);
    // Adds up what the unfinished fragments still had counted as load. Waiting numbers of 3, 0 and
    // 2 give waitNum 5 and fragNum 2, so the file count falls by 5 and the fragment count by 2.
    // Without this the worker would seem busy after the job is gone.
    t->Frags.Range([&](const int64_t&, const std::shared_ptr<::api::FragResult>& f) {
      waitNum += f->waitmigratenum();
      if (f->waitmigratenum() > 0) ++fragNum;
      return true;
    });
    log.Info("TaskWaitProcessFileNum", {Int("num", waitNum), Int("fragNum", fragNum)});
    deps_.load->FileDec(waitNum);
    deps_.load->FileDecWithTaskId(*jobId, waitNum);
    for (int64_t i = 0; i < fragNum; ++i) deps_.load->FragDec();
  }
  log.Info("ClearTask Finish");
  return true;
}

// Answers whether the worker may be removed: "yes" at zero files or fewer, "no" from one file on.
// The negative side matters because the test is n < 1 and not n == 0.
void mainWorker::CanDelete(httplib::Response& w, const httplib::Request&) {
  const int64_t n = deps_.load->GetFileNum(root_);
  const std::string ret = n < 1 ? "yes" : "no";
  w.status = 200;
  w.set_content(ret, "text/plain; charset=utf-8");
  deps_.log.Info("CanDelete", {String("ret", ret)});
}

// ---- job entries ----------------------------------------------------------------------------

std::shared_ptr<task> mainWorker::FindTask(const std::string& jobId) const {
  // Null when the job is not held; unlike TaskLoadOrStore this never creates one.
  auto t = Tasks.Load(jobId);
  return t ? *t : nullptr;
}

Result<std::shared_ptr<task>> mainWorker::TaskLoadOrStore(const ContextPtr& ctx, const std::string& jobId) {
  // Held jobs are found without any lock: a creation that waits on the lister does not stall
  // the file starts of every other job.
  if (auto t = Tasks.Load(jobId)) return *t;
  // One creation of a job at a time, while other jobs are made side by side: a second caller
  // waits for the first one's creation and finds its entry, or, after a failure, tries itself.
  std::shared_ptr<Creation> c;
  {
    std::lock_guard lock(creationsMu_);
    std::shared_ptr<Creation>& slot = creations_[jobId];
    if (!slot) slot = std::make_shared<Creation>();
    // Counts the callers using this slot, so it stays in the map while anyone still waits on it.
    // Erasing it earlier would let a newcomer open a second slot and create the same job in
    // parallel.
    ++slot->callers;
    c = slot;
  }
  // Leaves the slot on every way out. It is declared before the creation lock and so runs after
  // that lock is released, while c still keeps the mutex alive.
  struct Leave {
    mainWorker& w;
    const std::string& jobId;
    Creation& c;
    ~Leave() {
      std::lock_guard lock(w.creationsMu_);
      if (--c.callers == 0) w.creations_.erase(jobId);
    }
  } leave{*this, jobId, *c};
  std::lock_guard creating(c->mu);
  // Looked up again under the lock, because the caller ahead may have stored the job while this
  // one waited.
  if (auto t = Tasks.Load(jobId)) return *t;
  return CreateTask(ctx, jobId);
}

// Fetches the job's description, builds its parts and stores the finished entry. TaskLoadOrStore
// calls it with the job's creation lock held. The entry is stored last, so other threads never
// find one that is half built.
Result<std::shared_ptr<task>> mainWorker::CreateTask(const ContextPtr& ctx, const std::string& jobId) {
  const cx_logger::Logger log = deps_.log.With({String("jobId", jobId)});

  ::api::ReceiveTaskInfoRequest req;
  req.set_taskid(jobId);
  Result<::api::ReceiveTaskInfoResponse> resp = cx_common::Fail(std::string(kNoListerConn));
  if (auto c = deps_.lister->Client()) {
    // The caller's context limits only this call; without one root_ is used.
    auto [callCtx, cancel] = cx_common::WithTimeout(ctx ? ctx : root_, settings_.timings.taskInfoTimeout);
    resp = (*c)->ReceiveTaskInfo(callCtx, req);
    cancel();
  } else {
    resp = cx_common::Fail(c.error());
  }
  if (!resp) {
    log.Error("ReceiveTaskInfoException", {ErrField(resp.error())});
    return cx_common::Fail(resp.error());
  }
  auto job = std::make_shared<const ::api::JobInfo>(resp->jobinfo());
  // The headers are a JSON text of their own: their secrets (Authorization, a cookie, a security
  // token) are masked member by member, which the message's masking cannot do for a text field.
  const std::string shownHeaders =
      job->newheaders().empty() ? std::string() : cx_common::pbmask::MaskedJsonText(job->newheaders());
  {
    ::api::ReceiveTaskInfoResponse shown = *resp;
    // Changed in a copy made for the log. The job keeps the real headers, which are decoded below.
    shown.mutable_jobinfo()->set_newheaders(shownHeaders);
    log.Info("ReceiveTaskInfoResp", {String("resp", Json(shown))});
  }

  // What can refuse the job is asked before anything that runs is made, so that a job that
  // always fails leaves nothing behind however often it is offered.
  auto downloader = deps_.downloaders->New(*job);
  if (!downloader) {
    // Compared by its text, so DownloaderTable::New and this line must go on using the same
    // constant.
    if (downloader.error().Message() == kPlatformNotSupported) log.Warn("PlatformNotSupported");
    log.Error("InitDownloadException", {ErrField(downloader.error())});
    return cx_common::Fail(downloader.error());
  }
  std::map<std::string, std::string> newHeaders;
  if (!job->newheaders().empty()) {
    log.Info("new headers", {String("newHeaders", shownHeaders)});
    auto decoded = transfer::DecodeNewHeaders(job->newheaders());
    if (!decoded) return cx_common::Fail(decoded.error());
    newHeaders = std::move(*decoded);
  }

  auto t = std::make_shared<task>();
  // A child of root_ and not of the caller's context, since the job has to live on after the
  // request that created it.
  std::tie(t->Ctx, t->ClearFunc) = cx_common::WithCancel(root_);
  t->JobInfo = job;
  const QpsBucketSize size = QpsBucketSizeOf(job->limitqps());
  t->QpsLimiter = tokenbucket::New(size.upperMaxSize, size.baseQpsLimit, size.baseQpsLimit,
                                   {.clock = deps_.clock, .logger = deps_.log});
  log.Info("qpsLimiter init success", {Int("baseQpsLimit", size.baseQpsLimit)});
  try {
    // At least one thread per pool. Without the lower bound a setting of -1 would turn into a huge
    // size in the cast to size_t.
    t->Ap = std::make_unique<JobPool>(static_cast<size_t>(std::max<int64_t>(1, settings_.FileConcurrentNum)),
                                      "file pool " + jobId, group_);
    t->RpcAp = std::make_unique<JobPool>(static_cast<size_t>(std::max<int64_t>(1, settings_.RpcConcurrentNum)),
                                         "frag result pool " + jobId, group_);
  } catch (const std::exception& e) {
    // No threads to be had: this job cannot run now, the worker goes on with the others.
    t->ClearFunc();
    log.Error("init pool fail", {String("error", e.what())});
    return cx_common::Fail(std::string("init pool fail: ") + e.what());
  }
  log.Info("init pool success", {Int("fileConcurrentNum", settings_.FileConcurrentNum),
                                 Int("rpcConcurrentNum", settings_.RpcConcurrentNum)});
  t->FragResultChan = std::make_shared<cx_common::Channel<transfer::FileResult>>(10);
  log.Info("task init success");
  t->TransferDownloader = *downloader;
  log.Info("initDownloaderAndUploader init success");

  transfer::uploader::Config uc;
  uc.SecretId = job->dstsecretid();
  uc.SecretKey = job->dstsecretkey();
  uc.AppId = job->userappid();
  uc.Bucket = job->dstbucket();
  uc.BucketType = job->buckettype();
  uc.Region = job->dstregion();
  uc.IsUrlSrcPlat = job->srcservice() == "URLS";
  uc.SavePath = job->savepath();
  uc.StorageType = job->storagetype();
  uc.MigrationHeaderType = job->migrationheadertype();
  uc.MigrationHeader = job->migrationheader();
  uc.PathConf = job->pathconf();
  uc.NewHeaders = std::move(newHeaders);
  auto up = deps_.newUploader(uc, jobId);
  if (!up) {
    // From here on a failure must cancel the job's context before the entry is dropped. The pools
    // already made are disposed of by their destructors through the group.
    t->ClearFunc();
    log.Error("InitUploaderException", {ErrField(up.error())});
    return cx_common::Fail(up.error());
  }
  t->TransferUploader = *up;
  log.Info("TransferUploader init success");

  Result<std::shared_ptr<transfer::TransferInterface>> tr =
      deps_.newTransfer(t->Ctx, t->TransferDownloader, t->TransferUploader, t->QpsLimiter, job);
  // A null transfer is treated as a failure, since the loops and SpeedAllocate use the pointer
  // without a check.
  if (tr && !*tr) tr = cx_common::Fail("transfer constructor gave none");
  if (!tr) {
    t->ClearFunc();
    log.Error("InitCommonTransferException", {ErrField(tr.error())});
    return cx_common::Fail(tr.error());
  }
  t->Transfer = *tr;
  log.Info("transfer init success");
  // Runs after every part is set, because the loops use them straight away.
  TimingLoopInit(t);
  Tasks.Store(jobId, t);
  return t;
}

// Starts the six background tasks of a job. Each captures the entry, which therefore lives until
// the last of them has ended, even after it has left the map.
void mainWorker::TimingLoopInit(const std::shared_ptr<task>& t) {
  const cx_logger::Logger log = deps_.log.With({String("jobId", t->JobInfo->jobid())});
  auto guarded = [this, log](const char* crash, std::function<void()> fn) {
    // A crash is logged under the task's own message and ends that task alone; the job's other
    // loops go on.
    Go([log, crash, fn = std::move(fn)] { Guard(log, crash, fn); });
  };
  guarded("ReportFileResult panic", [this, t] { ReportFileResult(t); });
  log.Info("TimingLoopInit");
  guarded("SyncTaskStateTiming panic", [this, t, log] {
    log.Info("SyncTaskStateTiming Start");
    JobLoop(t, settings_.timings.statePeriod, [this, t] {
      // Guarded per step as well, so a crash costs one turn and the loop continues. The heartbeat
      // and speed loops have just the outer guard and end at a crash.
      Guard(deps_.log.With({String("jobId", t->JobInfo->jobid())}), "processSyncTaskStateTiming panic",
            [&] { processSyncTaskStateTiming(t); });
    });
    log.Info("SyncTaskStateTiming Complete");
  });
  guarded("syncWorkerInfoWithMaster panic", [this, t, log] {
    log.Info("syncWorkerInfoWithMaster");
    JobLoop(t, settings_.timings.heartbeatPeriod, [this, t] { reportMaster(t); });
    // JobLoop returns only when the job's context has ended, so there is an error to read here.
    log.Warn("task ctx done", {ErrField(t->Ctx->Err().error())});
  });
  guarded("syncNextSpeed panic", [this, t, log] {
    log.Info("syncNextSpeed");
    JobLoop(t, settings_.timings.speedPeriod, [this, t] { getNextSpeed(t); });
    log.Warn("task ctx done", {ErrField(t->Ctx->Err().error())});
  });
  guarded("LimiterController panic", [this, t, log] {
    JobLoop(t, settings_.timings.tokenPeriod, [this, t] {
      Guard(deps_.log.With({String("jobId", t->JobInfo->jobid())}), "processLimiterController panic",
            [&] { processLimiterController(t); });
    });
    log.Info("ClearTaskLimiterController");
  });
  guarded("consumeFrag panic", [this, t] { consumeFrag(t); });
}

// Runs step once per period until the job ends. The pause comes first, so the first step runs one
// period after the start.
void mainWorker::JobLoop(const std::shared_ptr<task>& t, Duration period, const std::function<void()>& step) {
  // A period of zero or less would make the loop spin; it becomes one second.
  if (period <= Duration::zero()) period = std::chrono::seconds(1);
  while (Sleep(t->Ctx, period)) step();
}

// ---- the process's layer --------------------------------------------------------------------

namespace {
std::mutex wMu;
std::shared_ptr<mainWorker> wGlobal;
}  // namespace

// Hands out a shared pointer, so the layer stays alive for a caller even if SetW replaces it
// during the call.
std::shared_ptr<mainWorker> W() {
  std::lock_guard lock(wMu);
  return wGlobal;
}

// A null pointer takes the layer away; CanDeleteHandler then answers without one.
void SetW(std::shared_ptr<mainWorker> w) {
  std::lock_guard lock(wMu);
  wGlobal = std::move(w);
}

void CanDeleteHandler(const httplib::Request& r, httplib::Response& w) {
  if (auto worker = W()) {
    worker->CanDelete(w, r);
    return;
  }
  // Without a layer no files are being moved, so the worker may go.
  w.set_content("yes", "text/plain; charset=utf-8");
}

}  // namespace worker::service
