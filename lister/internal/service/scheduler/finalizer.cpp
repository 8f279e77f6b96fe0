#include "lister/internal/service/scheduler/finalizer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/vabocall/vabocall.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/db.h"

namespace lister::service::scheduler {

using cx_common::Ok;
using cx_common::Status;
using cx_logger::Float;
using cx_logger::Int;
using cx_logger::String;

namespace {
constexpr int32_t kTaskStateFailure = 10;  // the task state a failed task is reported with
}  // namespace

TaskFinalizer::TaskFinalizer(Options options) : opts_(std::move(options)) {
  if (!opts_.updateTaskState) opts_.updateTaskState = [](const std::string& id, int32_t s) { return UpdateTaskState(id, s); };
  if (!opts_.apiCall) opts_.apiCall = [] { return apicall::GetApiCall(); };
  if (!opts_.vaboCall) opts_.vaboCall = [] { return vabocall::GetDravoVaboCall(); };
  if (!opts_.failClient) opts_.failClient = [] { return defaultVaboClient::GetClient(); };
  if (!opts_.reportClient) opts_.reportClient = [] { return defaultVaboClient::GetClientEx(); };
  if (!opts_.queue) opts_.queue = std::make_shared<FinalizeQueue>(queCap);
  opts_.clock = cx_common::OrSystemClock(std::move(opts_.clock));
  std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background());
}

TaskFinalizer::~TaskFinalizer() { Stop(); }

void TaskFinalizer::Stop() {
  opts_.queue->Close();
  cancel_();
  std::thread server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (server.joinable()) server.join();
  WaitIdle();
  std::list<std::jthread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(finalizing_);
    finished_.clear();
  }
}

void TaskFinalizer::Start() {
  std::lock_guard lock(mu_);
  if (server_.joinable()) return;
  server_ = std::thread([this] { serve(); });
}

void TaskFinalizer::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void TaskFinalizer::serve() {
  for (;;) {
    auto c = opts_.queue->Receive(ctx_);
    if (!c) return;  // stopped
    if (!*c) {
      opts_.logger.Warn("got nil *TaskConclusion");
      continue;
    }
    TaskConclusionPtr conclusion = std::move(*c);
    opts_.logger.Info("ready to finalize task", {String("conclusion", conclusion->String())});
    // Each conclusion runs on its own; the threads of those that ended are joined here, out of
    // the lock, and the rest by Stop.
    std::list<std::jthread> ended;
    std::lock_guard lock(mu_);
    ++running_;
    for (auto id : finished_) {
      auto it = std::ranges::find(finalizing_, id, &std::jthread::get_id);
      if (it != finalizing_.end()) ended.splice(ended.end(), finalizing_, it);
    }
    finished_.clear();
    finalizing_.emplace_back([this, conclusion] {
      if (auto s = finalizeTask(*conclusion, opts_.logger); !s) {
        opts_.logger.Error("failed to finalize task",
                           {String("error", s.error().Text()), String("conclusion", conclusion->String())});
      }
      std::lock_guard lock(mu_);
      finished_.push_back(std::this_thread::get_id());
      if (--running_ == 0) cv_.notify_all();
    });
  }
}

Status TaskFinalizer::finalizeTask(const TaskConclusion& c, const cx_logger::Logger& logger) {
  auto log = logger.With({String("jobId", c.JobId)});
  auto task = opts_.admin->GetTask(c.JobId);
  if (!task) {
    log.Warn("got nil task, maybe already pruned");
    return Ok();
  }
  const auto start = cx_common::SystemClock()->Now();
  // One conclusion of the job at a time, from the first step to the pruning; its reports to the
  // control plane are made under this lock only, never under the job lock.
  std::lock_guard reports(task->ReportLock());
  bool filesComplete = true;
  {
    std::lock_guard lock(task->JobLock());
    // Another conclusion of this job may have finished while this one waited for the lock: the
    // job is concluded once.
    if (opts_.admin->GetTask(c.JobId) != task || task->Concluding()) {
      log.Warn("got nil task, maybe already pruned");
      return Ok();
    }
    // From here no frag result is folded in (an intake in progress has ended, as this holds the
    // job lock): the result files are the conclusion's alone.
    task->MarkConcluding();
  }
  // The result files are ended, and the control plane told, without the job lock: the workers'
  // frag results are answered meanwhile. Both retry: the completion until it succeeds or the
  // finalizer stops, the state report until the control plane answers, or the job's context or
  // the process ends.
  auto writer = opts_.vaboCall();
  if (writer) {
    filesComplete = endResultFiles(*writer, c.JobId, log);
  } else {
    log.Error("no result-file writer, result files left incomplete");
    filesComplete = false;
  }
  (void)opts_.updateTaskState(task->Id(), c.State);
  if (c.State == kTaskStateFailure || !c.StopReason.empty()) {
    if (auto s = opts_.apiCall()->ReportJobStopReason(c.JobId, c.StopReason); !s) {
      log.Warn("failed to report task stop reason", {String("error", s.error().Text())});
    }
  }
  {
    std::lock_guard lock(task->JobLock());
    if (!IsFinalState(task->GetState())) {
      if (auto s = task->SetState(c.State); !s) {
        log.Warn("failed to store task state", {String("error", s.error().Text())});
      }
    }
    opts_.admin->PruneTask(c.JobId);
    const std::string id = task->Id();
    if (filesComplete) {
      if (auto s = task->CloseBackupDB(); !s) {
        log.Info("close backup db error", {String("taskId", id), String("error", s.error().Text())});
      } else {
        log.Info("close backup db success", {String("taskId", id)});
      }
    } else {
      // The upload state of the unfinished result files lives in this store: kept for the next
      // start, which finishes them.
      if (auto s = jobstore::DefaultDBRegistry().DBCloseJob(models::task::BackupDir(), id); !s) {
        log.Info("close backup db error", {String("taskId", id), String("error", s.error().Text())});
      } else {
        log.Warn("result files incomplete, backup db closed and kept", {String("taskId", id)});
      }
    }
    if (!task->IncrSrcInfo().empty()) {
      if (auto s = task->CloseIncrDB(); !s) {
        log.Info("close incr db error", {String("taskId", id), String("error", s.error().Text())});
      } else {
        log.Info("close incr db success", {String("taskId", id)});
      }
    }
  }
  log.Info("task finalized", {Float("cost", std::chrono::duration<double>(cx_common::SystemClock()->Now() - start).count())});
  return Ok();
}

bool TaskFinalizer::endResultFiles(vabocall::DravoVaboCallIF& writer, const std::string& jobId,
                                   const cx_logger::Logger& log) {
  struct File {
    const char* name;
    std::function<Status()> end;
    bool done = false;
  } files[] = {
      {"failed-file list", [&] { return writer.EndReportFailedFiles(opts_.failClient(), jobId); }},
      {"report form", [&] { return writer.EndReportReportFormFiles(opts_.reportClient(), jobId); }},
  };
  // Until both are complete or the finalizer stops; the pause doubles from the first up to the
  // longest.
  const auto first = std::max(opts_.completeRetryFirst, std::chrono::milliseconds(1));
  auto ended = cx_common::Retry(
      ctx_, *opts_.clock, cx_common::RetryPolicy::Exponential(0, first, std::max(opts_.completeRetryMax, first), 0.0),
      [&](int attempt) -> Status {
        bool all = true;
        for (auto& f : files) {
          if (f.done) continue;
          auto s = f.end();
          f.done = s.has_value();
          if (!f.done) {
            all = false;
            log.Warn("result file not completed, trying again",
                     {String("file", f.name), String("error", s.error().Text()), Int("attempt", attempt)});
          }
        }
        if (all) return Ok();
        return cx_common::Fail("result files not completed");
      });
  if (ended) return true;
  log.Warn("lister stopping, result files left to the next start");
  return false;
}

namespace {
std::shared_ptr<TaskFinalizer>& ProcessFinalizer() {
  static std::shared_ptr<TaskFinalizer> f;
  return f;
}
std::mutex& ProcessFinalizerMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void InitTaskFinalizer(const cx_logger::Logger& logger) {
  std::lock_guard lock(ProcessFinalizerMu());
  if (ProcessFinalizer()) return;
  TaskFinalizer::Options o;
  o.logger = logger;
  o.admin = GetTaskAdmin();
  ProcessFinalizer() = std::make_shared<TaskFinalizer>(std::move(o));
  ProcessFinalizer()->Start();
}

std::shared_ptr<TaskFinalizer> GetTaskFinalizer() {
  std::lock_guard lock(ProcessFinalizerMu());
  return ProcessFinalizer();
}

}  // namespace lister::service::scheduler
