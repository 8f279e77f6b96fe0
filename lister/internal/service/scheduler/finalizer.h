// The job finalizer: every job of the lister ends here. One serving task takes conclusions off
// the finalize queue and concludes each in a task of its own, so jobs conclude in parallel and a
// slow one (control plane down, result-file completion pausing) holds up only itself.
//
// Concluding a job, under its record's lock: complete both result files, report the state (and a
// stop reason on failure or when one is given), keep a final state the record holds, release the
// job from every table, then close its stores. A completion that fails is tried again, with
// growing pauses, until it succeeds or the finalizer stops. A store is deleted only when both
// result files completed; otherwise (the finalizer stopped first) it is closed and kept with the
// upload state, so that the next start finishes the files from it.
//
// A job is concluded once: a conclusion that finds the table no longer holding the record it
// looked up (another conclusion of that job ran first) ends without touching anything. The
// lock is never held while waiting for the job's tasks: releasing the job only cancels their
// context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "trelkit/client.h"

namespace lister::service::scheduler {

class TaskFinalizer {
 public:
  struct Options {
    cx_logger::Logger logger;
    std::shared_ptr<TaskAdminInterface> admin;  // required
    // The state report. Null: the process-wide UpdateTaskState.
    std::function<bool(const std::string& jobId, int32_t state)> updateTaskState;
    std::function<std::shared_ptr<apicall::ApiCallIf>()> apiCall;                // null: the process's
    std::function<std::shared_ptr<vabocall::DravoVaboCallIF>()> vaboCall;        // null: the process's
    std::function<trelkit::ClientPtr()> failClient;    // null: the default vabo client
    std::function<trelkit::ClientPtr()> reportClient;  // null: the report-form client
    // Null: a new queue of capacity queCap.
    std::shared_ptr<FinalizeQueue> queue;
    // The pause after a failed completion of the result files, doubled after each further
    // failure up to the longest.
    std::chrono::milliseconds completeRetryFirst{1000};
    std::chrono::milliseconds completeRetryMax{60000};
    cx_common::ClockPtr clock;  // of those pauses; null: the system clock
  };

  explicit TaskFinalizer(Options options);
  // Stops serving and waits for the conclusions in progress.
  ~TaskFinalizer();
  TaskFinalizer(const TaskFinalizer&) = delete;
  TaskFinalizer& operator=(const TaskFinalizer&) = delete;

  const std::shared_ptr<FinalizeQueue>& Queue() const { return opts_.queue; }
  // Starts the serving task (once).
  void Start();
  // Closes the queue, stops serving and waits for the conclusions in progress; conclusions that
  // come later are refused. For the process's shutdown, before the job tasks are stopped: a
  // pass that ends because its job's tasks stop must not conclude the job, whose store resumes
  // it at the next start. Idempotent.
  void Stop();
  // Concludes one job; the serving task runs it for each conclusion.
  cx_common::Status finalizeTask(const TaskConclusion& c, const cx_logger::Logger& logger);
  // Blocks until no conclusion is in progress (tests).
  void WaitIdle();

 private:
  void serve();
  // Completes both result files of the job, trying again until they are complete (true) or the
  // finalizer stops (false). Called without the job lock.
  bool endResultFiles(vabocall::DravoVaboCallIF& writer, const std::string& jobId, const cx_logger::Logger& log);

  Options opts_;
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
  std::thread server_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  // One thread per conclusion in progress; those that ended are joined when the next one comes
  // and the rest at Stop.
  std::list<std::jthread> finalizing_;
  std::vector<std::thread::id> finished_;
};

// The process's finalizer: made and started once (InitTaskFinalizer), before any job runs.
void InitTaskFinalizer(const cx_logger::Logger& logger);
std::shared_ptr<TaskFinalizer> GetTaskFinalizer();

}  // namespace lister::service::scheduler
