#include "lister/internal/service/scheduler/task_admin.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/convert.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/deal/deal.h"
#include "lister/internal/service/models/task/task.h"

// After every header that names the generated schema's "api" namespace (see task_state.h's note
// in the record's package).
#include "api/lister/task_state.h"

namespace lister::service::scheduler {

using cx_common::ErrorKind;
using cx_common::Fail;
using cx_logger::String;

namespace {

// The pause between two tries of a state call that failed.
constexpr auto kStateRetryPause = std::chrono::seconds(2);

cx_logger::Field StateField(const char* key, int32_t state) { return String(key, api::lister::TaskStateText(state)); }

}  // namespace

TasksAdmin::TasksAdmin(Options options) : opts_(std::move(options)) {
  opts_.clock = cx_common::OrSystemClock(std::move(opts_.clock));
  if (!opts_.apiCall) opts_.apiCall = [] { return apicall::GetApiCall(); };
  if (!opts_.scheduler) opts_.scheduler = [] { return Sch(); };
  if (!opts_.buckets) opts_.buckets = tokenBucketAdmin();
  if (!opts_.base) opts_.base = cx_common::Background();
}

int64_t TasksAdmin::QpsLimit(const models::task::Task& task) const {
  if (opts_.qpsLimit) return opts_.qpsLimit(task);
  // Built per call: the policy's no-limit defaults come from the configuration, which the
  // lister's start-up loads after the table may have been made.
  return deal::NEWCroServiceDeal(opts_.logger).GetQpsLimit(task);
}

std::shared_ptr<Scheduler> TasksAdmin::Sched() const {
  auto s = opts_.scheduler();
  if (!s) opts_.logger.Error("frag scheduler is not initialised");
  return s;
}

bool TasksAdmin::AddTask(const TaskPtr& task, cx_common::ContextPtr ctx, cx_common::CancelFunc cancel) {
  if (!task) return false;
  const std::string id = task->Id();
  auto [held, loaded] = tasks.LoadOrStore(id, task);
  (void)unfinishedFrags.LoadOrStore(id, std::make_shared<FragSet>());
  (void)cancelFs.LoadOrStore(id, JobCancel{std::move(ctx), std::move(cancel)});
  // The bucket and the queue follow the record the table holds, so that a second registration
  // racing the first leaves every part of the job on one record.
  CreateBucket(*opts_.buckets, id, QpsLimit(*held), opts_.logger);
  if (auto s = Sched()) s->addTask(cx_common::Background(), held);
  return !loaded;
}

void TasksAdmin::AddUnfinishedFragSet(const std::string& jobId, FragSetPtr set) {
  unfinishedFrags.Store(jobId, std::move(set));
}

std::map<std::string, TaskPtr> TasksAdmin::GetAllTasks() {
  std::map<std::string, TaskPtr> out;
  tasks.Range([&](const std::string& id, const TaskPtr& t) {
    out.emplace(id, t);
    return true;
  });
  return out;
}

std::optional<cx_common::CancelFunc> TasksAdmin::GetCancelFunc(const std::string& jobId) {
  auto c = cancelFs.Load(jobId);
  if (!c) return std::nullopt;
  return c->cancel;
}

cx_common::ContextPtr TasksAdmin::JobContext(const std::string& jobId) const {
  auto c = cancelFs.Load(jobId);
  return c ? c->ctx : nullptr;
}

TaskPtr TasksAdmin::GetTask(const std::string& jobId) { return tasks.Load(jobId).value_or(nullptr); }

cx_common::Result<FragSetPtr> TasksAdmin::GetUnfinishedFragSet(const std::string& jobId) {
  auto s = unfinishedFrags.Load(jobId);
  if (!s) return Fail(ErrorKind::kNotFound, jobId + " has no unfinished frag set");
  return *s;
}

void TasksAdmin::RemoveTask(const std::string& jobId) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  if (auto c = cancelFs.LoadAndDelete(jobId)) {
    if (c->cancel) c->cancel();
    log.Info("task ctx canceled");
  }
  (void)tasks.Delete(jobId);
  (void)unfinishedFrags.Delete(jobId);
  if (auto s = Sched()) s->delTask(cx_common::Background(), jobId);
  log.Info("remove task all the task admin");
}

void TasksAdmin::PruneTask(const std::string& jobId) {
  RemoveTask(jobId);
  opts_.buckets->CloseTokenBucket(jobId);
}

void TasksAdmin::UpdateTask(const TaskPtr& task, const cx_logger::Logger& logger) {
  if (!task) return;
  const std::string id = task->Id();
  auto [held, loaded] = tasks.LoadOrStore(id, task);
  if (!loaded) {
    logger.Info("Insert task into taskAdmin", {String("jobId", id), StateField("state", task->GetState())});
    return;
  }
  logger.Info("Update existing task in taskAdmin", {String("jobId", id), StateField("state", task->GetState())});
  const cx_common::Status writes[] = {held->SetQpsLimit(task->QpsLimit()), held->SetSpeedLimit(task->SpeedLimit()),
                                      held->SetSpeedLimitInfo(task->SpeedLimitInfo()),
                                      held->SetPriority(task->Priority())};
  for (const auto& st : writes) {
    // The record in memory has the new limits; only a restart would bring the old ones back.
    if (!st) logger.Warn("UpdateTask store write failed", {String("jobId", id), cx_logger::ErrorField(st.error())});
  }
  UpdateRate(*opts_.buckets, id, QpsLimit(*task), logger);
  if (auto s = Sched()) s->updateTask(cx_common::Background(), held);
}

void TasksAdmin::FillJobInfo(::api::JobInfo& out, const models::task::Task& task) {
  const auto job = task.GetJobInfo();
  auto text = [&](const char* name) { return job->Text(name).value_or(""); };
  auto number = [&](const char* name) { return job->Int(name).value_or(0); };
  // The schema's 32-bit fields take the low 32 bits of the description's numbers.
  auto number32 = [&](const char* name) { return static_cast<int32_t>(static_cast<uint32_t>(number(name))); };
  out.set_jobid(text("JobId"));
  out.set_srcservice(text("SrcService"));
  out.set_srcsecretid(text("SrcSecretId"));
  out.set_srcsecretkey(text("SrcSecretKey"));
  out.set_srcbucket(text("SrcBucket"));
  out.set_srcregion(text("SrcRegion"));
  out.set_dstsecretid(text("DstSecretId"));
  out.set_dstsecretkey(text("DstSecretKey"));
  out.set_dstbucket(text("DstBucket"));
  out.set_dstregion(text("DstRegion"));
  out.set_userappid(cx_common::StrconInt64(text("UserAppId")));
  out.set_srcfilename(text("SrcFileName"));
  out.set_srcfileurl(text("SrcFileUrl"));
  out.set_pathconf(number32("PathConf"));
  out.set_savepath(text("SavePath"));
  out.set_storagetype(number32("StorageType"));
  out.set_migrationheadertype(number32("MigrationHeaderType"));
  out.set_migrationheader(text("MigrationHeader"));
  out.set_fileoverwrite(number32("FileOverWrite"));
  out.set_limitqps(QpsLimit(task));
  out.set_limitflow(number("LimitSpeed"));
  out.set_buckettype(text("BucketType"));
  out.set_kodoendpoint(text("KodoEndpoint"));
  out.set_newheaders(text("NewHeaders"));
  out.set_srcprefix(text("SrcPrefix"));
}

bool TasksAdmin::UpdateTaskState(const std::string& jobId, int32_t newState) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  // The tries end with the job: removing a job must not leave a task reporting for it forever.
  cx_common::ContextPtr ctx = JobContext(jobId);
  if (!ctx) ctx = opts_.base;
  // Both calls are tried kStateRetryPause apart until they are answered or the job ends.
  const cx_common::RetryPolicy untilAnswered = cx_common::RetryPolicy::Fixed(0, kStateRetryPause);
  auto ended = [&] {
    log.Warn("UpdateTaskState ended with the job", {StateField("newState", newState)});
    return false;
  };
  auto api = opts_.apiCall();
  if (!api) {
    log.Error("UpdateTaskState without control-plane calls", {StateField("newState", newState)});
    return false;
  }

  auto state = cx_common::Retry(ctx, *opts_.clock, untilAnswered, [&](int) -> cx_common::Result<int32_t> {
    auto r = api->GetStatus(jobId);
    if (r) return *r;
    if (r.error().Is(cx_common::ErrorKind::kNotFound)) {
      // The control plane answered without a readable state: nothing says the new state is there
      // already or that a final one is, so the report goes out.
      log.Warn("UpdateTaskState current state unknown", {cx_logger::ErrorField(r.error())});
      return int32_t{0};
    }
    log.Warn("UpdateTaskState GetStatus failed", {cx_logger::ErrorField(r.error())});
    return cx_common::Fail(r.error());
  });
  if (!state) return ended();
  const int32_t curr = *state;
  if (curr == newState) {
    log.Info("newState == currState no need to update", {StateField("state", newState)});
    return false;
  }
  if (api::lister::IsFinalState(curr)) {
    log.Warn("UpdateTaskState task is already final state", {StateField("currState", curr), StateField("newState", newState)});
    return false;
  }
  auto reported = cx_common::Retry(ctx, *opts_.clock, untilAnswered, [&](int) -> cx_common::Result<bool> {
    auto r = api->ReportTaskState(jobId, std::to_string(newState));
    if (!r) log.Warn("UpdateTaskState ReportTaskState failed", {cx_logger::Bool("resp", false), cx_logger::ErrorField(r.error())});
    return r;
  });
  if (!reported) return ended();
  if (*reported) return true;
  // Answered but refused: no change was made, and the caller's next pass asks again.
  log.Warn("UpdateTaskState ReportTaskState not accepted",
           {cx_logger::Bool("resp", false), StateField("currState", curr), StateField("newState", newState)});
  return false;
}

bool TasksAdmin::SafeUpdateTaskState(const TaskPtr& task, int32_t newState) {
  if (!task) return false;
  // The job's report lock, not its job lock: the report retries until the control plane
  // answers, and frag results must not wait for that.
  std::lock_guard lock(task->ReportLock());
  return UpdateTaskState(task->Id(), newState);
}

std::shared_ptr<TaskAdminInterface> GetTaskAdmin() {
  static const std::shared_ptr<TaskAdminInterface> admin = [] {
    TasksAdmin::Options o;
    o.logger = cx_logger::AppLogger();
    return std::make_shared<TasksAdmin>(std::move(o));
  }();
  return admin;
}

std::function<bool(const std::string&, int32_t)> UpdateTaskState = [](const std::string& jobId, int32_t newState) {
  return GetTaskAdmin()->UpdateTaskState(jobId, newState);
};

}  // namespace lister::service::scheduler
