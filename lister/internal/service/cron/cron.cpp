/*
 * Runs the lister's periodic work: fetching jobs, taking them into the in-memory table, polling
 * their state and logging worker addresses. GetTask leads through getTaskDeal and process to
 * processOne, which filters a job and then either refreshes the one already held or prepares,
 * enters and starts a new one. GetState works the other way and sends jobs that the control plane
 * reports as ended to the finalize queue. The paths share the admin table, the suspended_ marks
 * and conf::ListerConfig, and a mutex lets one fetch pass run at a time. Options have to be set
 * before the first GetCronService call, and Stop cancels the context before it waits.
 */
#include "lister/internal/service/cron/cron.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <random>

#include "framework/cx_common/outbound_ip.h"
#include "framework/cx_common/recover.h"
#include "framework/cx_common/stacktrace.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/cron/diversion.h"
#include "lister/internal/service/deal/deal.h"
#include "lister/internal/service/innercall/innercall.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/finalizer.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/metrics/metrics.h"
// Last: its namespace api::lister would shadow the schema's ::api in the headers above.
#include "api/lister/task_state.h"

namespace lister::service::cron {
namespace {

using cx_logger::Bool;
using cx_logger::ErrorField;
using cx_logger::Int;
using cx_logger::String;
using cx_logger::Strings;
using models::task::Task;

// When called from a catch block the stack is already unwound, so the text shows how the handler
// was reached, not where the exception was thrown.
std::string StackText() {
  std::string out;
  for (const auto& line : cx_common::FormatStack(cx_common::CurrentStack(1))) out += line + "\n";
  return out;
}

// The character goes through unsigned char because std::tolower is undefined for negative values,
// which bytes above 127 have where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An absent entry and an empty one both give "", so callers treat them alike.
std::string JobText(const Task& task, const char* name) { return task.GetJobInfo()->Text(name).value_or(""); }

}  // namespace

// A held job in one of these states is over and waits to be pruned. processOne leaves it
// untouched, so that a late fetch does not refresh it or set it back to running.
bool InPrioritySkipState(int32_t state) {
  return state == kSuccess || state == kFailure || state == kStop || state == kDeletion;
}

// ---- TaskGroup

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  // Shared between the thread and its entry, because the entry moves when the vector grows or is
  // swapped while the thread still needs the flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Joining finished threads at each start keeps them from piling up in a group that lives as long
  // as the process.
  ReapLocked();
  std::thread t([name = std::move(name), fn = std::move(fn), done, log = logger_] {
    // An exception leaving a thread's function would call std::terminate and end the process, so a
    // crash is logged and ends this task alone.
    try {
      fn();
    } catch (const std::exception& e) {
      log.Error("task crashed", {String("task", name), String("err", e.what()), String("stack", StackText())});
    } catch (...) {
      log.Error("task crashed", {String("task", name), String("err", "unknown exception"), String("stack", StackText())});
    }
    // Set as the last step, so a reaper that sees true has next to nothing to wait for in join,
    // even while it holds the lock.
    done->store(true);
  });
  // Still under the lock taken above, so Wait cannot slip in between the start of the thread and
  // its entry and miss it.
  tasks_.push_back({std::move(t), std::move(done)});
}

// The caller must hold mu_. erase returns the next entry, so the iterator is advanced by hand in
// the other branch only.
void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Repeats until a round finds nothing, which catches tasks started by tasks: if A starts B, the
// first round joins A, the next joins B, and the one after returns. It must not be called from a
// task of the same group, which would have to join itself.
void TaskGroup::Wait() {
  for (;;) {
    std::vector<Entry> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    // Joined outside the lock: a task may start others while it ends.
    for (auto& e : batch) e.thread.join();
  }
}

// Counts entries whose function has not ended; finished ones not yet reaped are left out, and so
// are the threads that a Wait in progress has taken over.
size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Entry& e) { return !e.done->load(); }));
}

// Gives a job its own threads, all with the same context, so that one cancel reaches them
// together.
void JobTasks::Start(const cx_common::ContextPtr& ctx, const std::string& jobId) {
  const std::pair<const char*, const TaskFn*> tasks[] = {{"QuickList", &fns_.QuickList},
                                                         {"SlowList", &fns_.SlowList},
                                                         {"FragHBCron", &fns_.FragHBCron},
                                                         {"RedistributeTimeoutFrags", &fns_.RedistributeTimeoutFrags}};
  for (const auto& [name, fn] : tasks) {
    // A function that was not provided is passed over, so a job may run with fewer tasks than the
    // table names.
    if (!*fn) continue;
    // The thread gets its own copies of the function, the context and the id, and so does not
    // depend on the caller's references after Start returns.
    group_.Go(std::string(name) + " " + jobId, [fn = *fn, ctx, jobId] { fn(ctx, jobId); });
  }
}

// ---- CronServiceImpl

CronServiceImpl::CronServiceImpl(Options options)
    : opts_(std::move(options)), passes_(opts_.logger) {
  // From here on, options left empty get their defaults and those already set are kept. admin and
  // startJob get no fallback here, though processOne uses both, so the caller has to supply them.
  opts_.clock = cx_common::OrSystemClock(std::move(opts_.clock));
  std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background());
  if (!opts_.getTasks) {
    opts_.getTasks = [](const std::string& id, const cx_logger::Logger& log) {
      return innercall::GetInnerApiCall()->GetTasks(id, log);
    };
  }
  if (!opts_.apiCall) opts_.apiCall = [] { return apicall::GetApiCall(); };
  if (!opts_.finalizeQueue) {
    // The queue is taken once, at construction. If no finalizer exists by then, the service stays
    // without a queue and sendFinalize drops its conclusions with an error line.
    if (auto f = scheduler::GetTaskFinalizer()) opts_.finalizeQueue = f->Queue();
  }
  if (!opts_.openStore) {
    opts_.openStore = [](const std::string& dir, const std::string& jobId) {
      return jobstore::DefaultDBRegistry().DBOpenJob(dir, jobId);
    };
  }
  if (!opts_.updateVabo) opts_.updateVabo = [](const std::string& id) { defaultVaboClient::UpdateVabo(id); };
  if (!opts_.qpsLimit) {
    opts_.qpsLimit = [log = opts_.logger](const Task& t) { return deal::NEWCroServiceDeal(log).GetQpsLimit(t); };
  }
  if (!opts_.outboundIP) opts_.outboundIP = [] { return cx_common::GetOutboundIP(); };
  if (!opts_.diversion) {
    // The URL is read here and kept, so the configuration has to be loaded before the service is
    // built. The two intervals below are read from the configuration at each call instead and
    // follow later changes.
    opts_.diversion = std::make_shared<DRAVOAdminTaskDiversionRepo>(conf::ListerConfig.DiversionConfig.URL, nullptr,
                                                                    opts_.diversionTimeout);
  }
  if (!opts_.taskInterval) {
    opts_.taskInterval = [] { return std::chrono::milliseconds(std::chrono::seconds(conf::ListerConfig.GlobalConf.GetTaskInterval)); };
  }
  if (!opts_.workerLevelInterval) {
    opts_.workerLevelInterval = [] {
      return std::chrono::milliseconds(std::chrono::seconds(conf::ListerConfig.GlobalConf.GetWorkerLevelInterval));
    };
  }
}

CronServiceImpl::~CronServiceImpl() { Stop(); }

// The order matters. Cancelling first releases passes that wait on ctx_, such as a send to a full
// queue; then the tickers end, and after that no pass can add to passes_, so the final Wait covers
// everything. A second call, as from the destructor, finds nothing left to end.
void CronServiceImpl::Stop() {
  cancel_();
  std::vector<std::unique_ptr<cx_common::Ticker>> crons;
  {
    // The tickers are moved out under the lock and destroyed after it is released, so cronsMu_ is
    // not held while a long pass finishes.
    std::lock_guard lock(cronsMu_);
    crons.swap(crons_);
  }
  crons.clear();  // each ticker stops and waits for a pass under way
  passes_.Wait();
}

std::shared_ptr<apicall::ApiCallIf> CronServiceImpl::Api() const { return opts_.apiCall ? opts_.apiCall() : nullptr; }

// Shared frame of the crons: it wraps the pass with a counter and a crash handler and hands it to
// a ticker that runs once at the start and then by period. The child context lets one cron end by
// itself, while Stop ends them all through ctx_.
void CronServiceImpl::runCron(const char* name, const char* startMsg, const char* countMsg, const char* crashMsg,
                              std::function<std::chrono::milliseconds()> period, std::function<void()> pass) {
  opts_.logger.Info(startMsg);
  // A pass that throws ends its cron (logged); the other crons go on.
  auto [cronCtx, endCron] = cx_common::WithCancel(ctx_);
  // Behind a shared pointer because std::function copies its target: copies of run then go on with
  // the same count instead of one each.
  auto count = std::make_shared<int64_t>(0);
  auto run = [this, countMsg, crashMsg, pass = std::move(pass), endCron, count] {
    try {
      opts_.logger.Info(countMsg, {Int("count", ++*count)});
      pass();
    } catch (const std::exception& e) {
      opts_.logger.Error(crashMsg, {String("err", e.what()), String("stack", StackText())});
      // Cancelling is all that can be done here. This code runs inside the ticker's own pass, and
      // destroying the ticker waits for that pass, so it would wait for itself.
      endCron();
    } catch (...) {
      opts_.logger.Error(crashMsg, {String("err", "unknown exception"), String("stack", StackText())});
      endCron();
    }
  };
  // The period is read again after every pass; a pass that outlasted it skips the ticks it covered.
  auto ticker = std::make_unique<cx_common::Ticker>(
      cronCtx, [period = std::move(period)] { return cx_common::Duration(period()); }, std::move(run),
      cx_common::Ticker::Options{.runAtStart = true, .clock = opts_.clock, .name = name});
  // The ticker exists before it is listed. The lock guards the list against a Stop or another Init
  // call at the same moment.
  std::lock_guard lock(cronsMu_);
  crons_.push_back(std::move(ticker));
}

void CronServiceImpl::InitGetTaskCron() {
  runCron("InitGetTaskCron", "InitGetTaskCron start", "cron get task times", "InitGetTaskCron recover error!",
          opts_.taskInterval, [this] { GetTask(); });
}

// stateInterval is a plain value and is wrapped to fit, whereas the other two crons pass functions
// that can give a new period each time.
void CronServiceImpl::InitGetStateCron() {
  runCron("InitGetStateCron", "InitGetStateCron start", "cron get state times", "InitGetStateCron recover error!",
          [this] { return opts_.stateInterval; }, [this] { GetState(); });
}

void CronServiceImpl::InitGetWorkerLevelCron() {
  runCron("InitGetWorkerLevelCron", "InitGetWorkerLevelCron start", "cron get worker level",
          "InitGetWorkerLevelCron recover error!", opts_.workerLevelInterval, [this] { GetWorkerLevel(); });
}

// Outer mode, and inner mode without diversion, hand the fetch to passes_ and return, so a slow
// fetch does not hold up the ticker; passes that overlap then queue on the mutex. An exception
// there is logged by the group and the cron goes on.
void CronServiceImpl::GetTask() {
  const auto& log = opts_.logger;
  if (conf::ListerConfig.ListerInfo.Mode != 0) {
    log.Info("outer mode is getting tasks");
    passes_.Go("getTaskDeal", [this] { getTaskDeal("", opts_.logger); });
    return;
  }
  log.Info("inner mode is getting tasks");
  innerModeDeal(log);
}

void CronServiceImpl::innerModeDeal(const cx_logger::Logger& logger) {
  const auto& dc = conf::ListerConfig.DiversionConfig;
  if (!dc.Enabled) {
    logger.Info("general mandate task");
    passes_.Go("getTaskDeal", [this] { getTaskDeal("", opts_.logger); });
    return;
  }
  logger.Info("configured divisionIds", {Strings("diversionIds", dc.DiversionId)});
  // Runs in the ticker's pass itself, so an exception here ends the cron. The ids are taken in
  // order and the first failing check ends the pass: with d1 and d2 configured, a failure on d1
  // leaves d2 for the next tick.
  for (const auto& id : dc.DiversionId) {
    if (ctx_->Done()) return;
    auto reply = opts_.diversion->Get(id);
    if (!reply) {
      logger.Error("failed to validate independent diversionId", {ErrorField(reply.error())});
      return;
    }
    logger.Info("is getting independent diversion info", {String("diversionId", reply->Response->DiversionId)});
    getTaskDeal(id, logger);
  }
}

// The lock covers the fetch and the processing together, so two passes cannot both find a job
// missing from the table and prepare it twice.
void CronServiceImpl::getTaskDeal(const std::string& diversionId, const cx_logger::Logger& logger) {
  std::lock_guard lock(mutex);
  auto tasks = opts_.getTasks(diversionId, logger);
  if (!tasks) {
    logger.Error("failed to fetch tasks", {String("diversionId", diversionId), ErrorField(tasks.error())});
    return;
  }
  logger.Info("fetched tasks", {Int("cnt", static_cast<int64_t>(tasks->size())), String("diversionId", diversionId)});
  if (conf::ListerConfig.ListerInfo.Mode == 1 && !tasks->empty()) opts_.updateVabo((*tasks)[0]->Id());
  process(*tasks, logger);
}

void CronServiceImpl::process(const std::vector<TaskPtr>& tasks, const cx_logger::Logger& logger) {
  for (const auto& t : tasks) {
    if (ctx_->Done()) return;
    if (!t) continue;
    // False means that the pass should end; the remaining jobs have to come back with a later
    // fetch.
    if (!processOne(t, logger)) return;
  }
}

// Returns true to go on with the next job, which includes jobs that were skipped, and false to end
// the pass. The filters come first, so a job meant for another lister or platform touches neither
// the table nor a store.
bool CronServiceImpl::processOne(const TaskPtr& t, const cx_logger::Logger& logger) {
  if (conf::ListerConfig.ListerInfo.Mode == 1 && !processOuterMode(*t, logger)) return true;
  if (!conf::ListerConfig.Platforms.empty() && !processPlatform(*t, logger)) return true;
  const std::string id = t->Id();
  // Kept aside because a new t goes into the table itself, where its state is changed; the
  // decisions below need the state as it was fetched.
  const int32_t fetched = t->GetState();
  auto log = logger.With({String("jobId", id)});

  if (auto held = opts_.admin->GetTask(id)) {
    if (InPrioritySkipState(held->GetState())) {
      logger.Warn("skip because fetched task exists in mem and is waiting to be pruned",
                  {String("jobId", id), Int("currState", held->GetState()), Int("newState", fetched)});
      return true;
    }
    // A retry cannot take over a run that was not started as one. The held run is asked to
    // finalize, and the retry can start from a later fetch once the table no longer holds the job.
    if (fetched == kRetry && !held->Retry()) {
      logger.Warn("fetched retry task while non-retry task in memory, send finalize request", {String("jobId", id)});
      sendFinalize(kRetry, "", id);
      return true;
    }
    logger.Info("innercall.GetInnerApiCall() taskAdmin exist task", {String("jobId", id)});
    // Comes before the suspension check, so new limits and priority also reach a job that is held
    // back.
    refreshHeld(held, t, logger);
    if (fetched == kSuspended) {
      // Reporting RUNNING would undo the suspension; the job keeps its place and waits.
      if (!suspended_.LoadOrStore(id, true).second) log.Info("held task is SUSPENDED, its frags are held back");
      return true;
    }
    // Delete tells whether there was a mark, so the message appears at the change and not on each
    // pass.
    if (suspended_.Delete(id)) log.Info("held task is no longer SUSPENDED");
  } else {
    logger.Info("innercall.GetInnerApiCall() taskAdmin add task", {String("jobId", id), Int("state", fetched)});
    if (fetched == kRunning) {
      log.Warn("incomming task is still RUNNING, skip");
      return true;
    }
    const int64_t maxRunning = conf::ListerConfig.GlobalConf.MaxRunningTask;
    // The whole table counts, including suspended jobs and those waiting to be pruned. With
    // MaxRunningTask 100, a job is admitted while 99 are held and turned away at 100. A job turned
    // away leaves no trace and may enter through a later fetch.
    if (static_cast<int64_t>(opts_.admin->GetAllTasks().size()) >= maxRunning) {
      log.Warn("max running tasks excceed, incomming task will not be scheduled", {Int("MaxRunningTask", maxRunning)});
      return true;
    }
    if (fetched == kSuspended) {
      log.Info("incomming task is SUSPENDED");
      return true;
    }
    bool endPass = false;
    // A failed preparation normally skips just this job; endPass turns the result into false and
    // stops the pass.
    if (!prepareNew(t, log, endPass)) return !endPass;
    // Derived from Background and not from ctx_, so stopping the crons does not cancel running
    // jobs. The job's own cancel goes to the table with it.
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    (void)suspended_.Delete(id);
    // This call decides, not the lookup above, since the table can change in between. It also has
    // to come before startJob, so that the job's tasks find it in the table.
    if (!opts_.admin->AddTask(t, ctx, cancel)) {
      // Another path (recovery) entered the job meanwhile: its tasks run already.
      cancel();
      log.Warn("task entered the table meanwhile, its own tasks run");
    } else {
      opts_.startJob(ctx, id);
    }
  }

  if (fetched != kRunning) {
    // Looked up again because the entry is not always t: for a job that was already held, or
    // entered by another path, it is a different object.
    auto held = opts_.admin->GetTask(id);
    const bool changed = opts_.admin->SafeUpdateTaskState(held, kRunning);
    logger.Info("ReportTaskState TaskState_RUNNING", {String("jobId", id), Bool("changed", changed)});
  }
  return true;
}

// Copies the fetched settings into the held object instead of replacing it, because the job's
// running tasks work with that one. The QPS limit goes through qpsLimit first, the other values
// are taken as fetched.
void CronServiceImpl::refreshHeld(const TaskPtr& held, const TaskPtr& fetched, const cx_logger::Logger& logger) {
  // All five setters run before the first result is looked at, so a write that fails does not keep
  // the later values from being refreshed.
  const cx_common::Status writes[] = {held->SetQpsLimit(opts_.qpsLimit(*fetched)), held->SetSpeedLimit(fetched->SpeedLimit()),
                                      held->SetSpeedLimitInfo(fetched->SpeedLimitInfo()),
                                      held->SetPriority(fetched->Priority()), held->SetJobInfo(fetched->GetJobInfo())};
  for (const auto& st : writes) {
    // Memory holds the refreshed values; only a restart before the next pass brings old ones back.
    if (!st) logger.Warn("refresh of held task not stored", {String("jobId", held->Id()), ErrorField(st.error())});
  }
  opts_.admin->UpdateTask(held, opts_.logger);
}

// Stores the job and fills in its start values before it becomes visible in the table. False means
// not to start it; endPass is set when the incremental message store cannot be opened.
bool CronServiceImpl::prepareNew(const TaskPtr& t, const cx_logger::Logger& log, bool& endPass) {
  const std::string id = t->Id();
  auto db = opts_.openStore(models::task::BackupDir(), id);
  if (!db) {
    log.Error("failed to open backup db", {String("jobId", id), ErrorField(db.error())});
    return false;
  }
  // Attached before the setters below, which write to it. That is why values are set to
  // themselves, as in SetId(id): the point is the stored copy, not the one in memory.
  t->AttachBackupDB(*db);
  // The limits join the keys the job is restored from, so that a restart before the next pass
  // does not run the job without them.
  const cx_common::Status writes[] = {t->SetId(id),
                                      t->SetState(t->GetState()),
                                      t->SetJobInfo(t->GetJobInfo()),
                                      t->SetQpsLimit(t->QpsLimit()),
                                      t->SetSpeedLimit(t->SpeedLimit()),
                                      t->SetAgentSpeedLimit(t->AgentSpeedLimit()),
                                      t->SetSpeedLimitInfo(t->SpeedLimitInfo()),
                                      t->SetPriority(t->Priority())};
  for (const auto& st : writes) {
    if (st) continue;
    // A store that does not take the job's description cannot restore it: not started now.
    log.Error("failed to store new task", {String("jobId", id), ErrorField(st.error())});
    (void)jobstore::DefaultDBRegistry().DBCloseJob(models::task::BackupDir(), id);  // best effort; logged by the registry
    // endPass stays false, so the pass goes on with the next job and this one can be tried again
    // when it is fetched anew.
    return false;
  }
  ConstructTask(*t, log);
  if (t->GetState() == kRetry) {
    log.Info("GetTask.Task retry");
    (void)t->SetRetry(true);
    // The pair holds the size first and the number second, the reverse of the order in which they
    // are set below.
    const auto [size, num] = t->GetExistingStat();
    (void)t->SetExistFileSuccessNum(num);
    (void)t->SetExistFileSuccessSize(size);
  } else {
    (void)t->SetRetry(false);
  }
  // A job with this text needs a second store for its messages, opened under another directory but
  // with the same job id; without the text the step is skipped.
  const std::string incr = JobText(*t, "IncrSrcInfo");
  if (!incr.empty()) {
    (void)t->SetIncrSrcInfo(incr);
    auto mq = opts_.openStore(models::task::IncrMsgDir(), id);
    if (!mq) {
      log.Error("openLevelDbError", {ErrorField(mq.error()), String("jobId", id)});
      // Unlike a backup store that fails to open, this failure also leaves the rest of the fetched
      // jobs for a later pass.
      endPass = true;
      return false;
    }
    t->AttachIncrMsgDB(*mq);
  }
  return true;
}

bool CronServiceImpl::processOuterMode(const Task& task, const cx_logger::Logger& logger) {
  const std::string agent = JobText(task, "AgentInfo");
  if (agent.empty()) {
    logger.Info("outer mode but agent config is empty, skip it", {String("taskId", task.Id())});
    return false;
  }
  auto parsed = deal::GetAgentListerAndSpeed(agent);
  if (!parsed) {
    logger.Error("agent info err", {String("taskId", task.Id()), ErrorField(parsed.error())});
    return false;
  }
  // A reference on purpose: an address found below is written into ListerConfig and reused by
  // later calls. A failed lookup leaves it empty, so the next job tries again. The write happens
  // under the mutex held by getTaskDeal.
  auto& listerIp = conf::ListerConfig.ListerInfo.ListerIp;
  if (listerIp.empty()) {
    auto ip = opts_.outboundIP();
    if (!ip) {
      logger.Error("GetOutboundIP  err", {ErrorField(ip.error())});
      return false;
    }
    listerIp = *ip;
  }
  if (!parsed->has_value()) return true;
  if ((*parsed)->AgentListerIp == listerIp) return true;
  logger.Info("it's not this agent task, just skip it",
              {String("taskId", task.Id()), String("listerIp", (*parsed)->AgentListerIp)});
  return false;
}

// The service name is lowered before the lookup. With s3 true and oss false, "S3" passes, "OSS" is
// refused by its entry, and a name not listed is refused as well. An empty map does not get here:
// processOne then skips the check and lets all platforms through.
bool CronServiceImpl::processPlatform(const Task& task, const cx_logger::Logger& logger) {
  const std::string service = JobText(task, "SrcService");
  const auto& platforms = conf::ListerConfig.Platforms;
  auto it = platforms.find(Lower(service));
  if (it != platforms.end() && it->second) return true;
  logger.Info(it == platforms.end() ? "no config in platform, skip it" : "config platform just not support, skip it",
              {String("jobId", task.Id()), String("platform", service)});
  return false;
}

// May block for as long as the queue is full. When called from processOne it does so with the
// fetch mutex held, so later fetch passes wait too.
void CronServiceImpl::sendFinalize(int32_t state, std::string reason, const std::string& jobId) {
  if (!opts_.finalizeQueue) {
    opts_.logger.Error("no finalize queue, conclusion dropped", {String("jobId", jobId), Int("state", state)});
    return;
  }
  auto c = std::make_shared<scheduler::TaskConclusion>();
  c->State = state;
  c->StopReason = std::move(reason);
  c->JobId = jobId;
  // Waits while the queue is full; only the end of the crons gives up.
  if (auto st = opts_.finalizeQueue->Send(ctx_, c); !st) {
    opts_.logger.Warn("finalize request not sent", {String("jobId", jobId), ErrorField(st.error())});
  }
}

void CronServiceImpl::GetState() {
  opts_.logger.Info("CronServiceImpl.GetState running");
  auto tasks = opts_.admin->GetAllTasks();
  // Has to come before the check for an empty table, or the mark of the last job to leave would
  // stay behind.
  forgetConcluded(tasks);
  if (tasks.empty()) {
    opts_.logger.Info("CronServiceImpl.GetState no tasks in memory");
    return;
  }
  auto api = Api();
  // One generator per thread, seeded at first use, so no lock is needed for the random pause.
  thread_local std::mt19937 rng{std::random_device{}()};
  int64_t running = 0;
  for (const auto& [id, task] : tasks) {
    if (ctx_->Done()) return;
    auto log = opts_.logger.With({String("jobId", id)});
    if (!api) {
      log.Error("CronServiceImpl.GetState failed", {String("error", "no control-plane calls")});
      continue;
    }
    auto st = api->GetStatus(id);
    if (!st) {
      // Also an answer that holds no readable state: the job stays as it is until one does.
      log.Error("CronServiceImpl.GetState failed", {ErrorField(st.error())});
      // A random pause of 0 to 2999 ms after a failure spreads out the next calls. It is given
      // ctx_, so that Stop need not wait for it.
      std::uniform_int_distribution<int> pause(0, 2999);
      (void)opts_.clock->SleepFor(ctx_, std::chrono::milliseconds(pause(rng)));
      continue;
    }
    const int32_t state = *st;
    // Handled ahead of the final states because it carries a reason text and a metric of its own;
    // the job is not counted as running.
    if (state == kAbstainStatus) {
      log.Info("CronServiceImpl.GetState got State=0 (MADescribeJobInfo), send finalize request");
      sendFinalize(kAbstainStatus, "Invalid task State(0)", id);
      metrics::CountExceptionTask(id, 0);
      continue;
    }
    if (!opts_.admin->GetTask(id)) log.Warn("CronServiceImpl.GetState get nil task from memory");
    // Nothing here remembers that a conclusion was sent, so a job still in the table at the next
    // pass can be sent again.
    if (api::lister::IsFinalState(state)) {
      if (state == kStop) log.Info("got task.State=STOP, send finalize request", {String("jobId", id)});
      sendFinalize(state, "", id);
      log.Info("CronServiceImpl.GetState send finalize request", {String("state", api::lister::TaskStateText(state))});
    } else {
      ++running;
    }
  }
  // Covers jobs whose state was read and is not final; those whose call failed are not counted. A
  // pass cut short by Stop does not get here and leaves the old number.
  metrics::SetRunningJobs(running);
}

void CronServiceImpl::forgetConcluded(const std::map<std::string, TaskPtr>& held) {
  // Every conclusion ends with the job pruned from the table, whichever path concluded it.
  suspended_.Range([&](const std::string& id, const bool&) {
    // The second condition keeps the message to the caller that really removed the mark, since a
    // fetch pass may delete it at the same time.
    if (!held.contains(id) && suspended_.Delete(id)) {
      opts_.logger.Info("suspended task is concluded, no longer held", {String("jobId", id)});
    }
    return true;
  });
}

// Logs the worker addresses and changes nothing. The first line is written before the result is
// checked, so a failed call shows up there with its error text and again as an error.
void CronServiceImpl::GetWorkerLevel() {
  auto ips = innercall::GetInnerApiCall()->GetWorkerIpChannel();
  std::vector<std::string> list;
  if (ips) {
    for (const auto& ip : *ips) list.push_back(ip.Ip);
  }
  opts_.logger.Info("cron GetWorkerLevel", {Strings("ipList", list), String("err", ips ? "" : ips.error().Text())});
  if (!ips) {
    opts_.logger.Error("innerApiCall GetWorkerIpChannel", {ErrorField(ips.error())});
    return;
  }
  if (list.empty()) opts_.logger.Info("the length of ip list is zero");
}

// Writes the job's counters to the log and leaves the task as it is; prepareNew calls it before
// the retry figures are set.
void ConstructTask(const Task& task, const cx_logger::Logger& logger) {
  logger.Info("CompleteService.ConstructTask", {String("jobId", task.Id())});
  logger.Info("ConstructTask init ...",
              {String("jobId", task.Id()), Int("SuccessfulSize", task.SuccessfulSize()),
               Int("SuccessfulFileNum", task.SuccessfulFileNum()), Int("FailedSize", task.FailedSize()),
               Int("FailedFileNum", task.FailedFileNum())});
}

namespace {
std::mutex g_mu;
// A static inside a function is built at first use, so the options can be set during start-up
// without depending on the order in which other files' globals are initialised.
CronServiceImpl::Options& PendingOptions() {
  static CronServiceImpl::Options o;
  return o;
}
}  // namespace

// Takes effect only before the first GetCronService call; later options are stored but no longer
// read, because the service already exists.
void SetCronServiceOptions(CronServiceImpl::Options options) {
  std::lock_guard lock(g_mu);
  PendingOptions() = std::move(options);
}

// Builds the service on the first call, under the same lock that guards the options. The
// constructor therefore must not lead back into either of these two functions, as g_mu is not
// recursive.
std::shared_ptr<CronServiceImpl> GetCronService() {
  static std::shared_ptr<CronServiceImpl> service;
  std::lock_guard lock(g_mu);
  if (!service) service = std::make_shared<CronServiceImpl>(PendingOptions());
  return service;
}

}  // namespace lister::service::cron
