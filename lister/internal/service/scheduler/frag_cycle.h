// The life cycle of a job's frags after the cutting: dispatch into the job's frag queue with a
// record in the job's unfinished-frag set and store, worker heartbeats, the time-out re-sender,
// the intake of frag results and the job's conclusion through the finalize queue.
//
// A frag is recorded (set and store) before it is queued: a worker that pulls it and answers at
// once finds it unfinished, so its result is never dropped for a frag the lister does not know
// yet. A frag whose queueing then fails is taken out of the set and the store again.
//
// Locks: the set is a concurrent map and a frag's heart times and retry count are atomic, so the
// dispatch and the heartbeats take no lock. The intake holds the job record's lock from its
// second look-up of the frag until the answer, around the result-file rows and the fold, which
// reach the job store in one write batch together with the deletion of the frag's record. The
// re-sender takes the same lock only to decide a re-send (the frag still unfinished, its retry
// count raised) and queues the new copy after releasing it.
//
// A job's end: the heartbeat cron is the one that concludes a job whose passes are over and whose
// frags are all folded, so that it is concluded (and its closing reports made) once. The intake
// that folds a job's last frag after both passes are over wakes the job's cron, which then runs
// its round at once instead of at the end of its period; the periodic round stays as the
// backstop. The cron's own task makes the reports, so a worker's call never waits for the control
// plane.
//
// A frag whose holder may be gone is not left to FragTimeout: its heart deadline (a field of the
// frag's runtime part) says by when a worker must name it, and the re-sender sleeps no longer
// than to the earliest deadline of its job. A frag restored after a restart of the lister gets
// one report period of the workers (plus a margin) when it had been handed out, and is queued at
// once when its queued mark shows it never was; a worker whose reports stopped gives back the
// frags whose latest copy it pulled at once (ReleaseHolder). A re-send raises the retry count as
// a time-out's does, so the old holder's late result is refused.
//
// Time: every period, pause and heart time is read from the clock of the options, so a test can
// move a fake clock instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/frag.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "trelkit/client.h"

namespace lister::service::apicall {
class ApiCallIf;
}
namespace lister::service::vabocall {
class DravoVaboCallIF;
}
namespace lister::service::models::task {
class FragResult;
}

namespace lister::service::scheduler {

// The reason each file of a frag gets when the frag was re-sent too often.
inline constexpr std::string_view kFragRetryTooMany =
    "Network congestion: Frag retry too many times timeout. Please retry failed files.";

// Final job states: SUCCESS, FAILURE, STOP, DELETION.
bool IsFinalState(int32_t state);

// One request to conclude a job.
struct TaskConclusion {
  int32_t State = 0;
  std::string StopReason;
  std::string JobId;
  // {"State":n,"StopReason":"..","JobId":".."}
  std::string String() const;
};
using TaskConclusionPtr = std::shared_ptr<TaskConclusion>;

// The finalize queue: a sender waits while it holds queCap conclusions.
inline constexpr size_t queCap = 1000;
using FinalizeQueue = cx_common::Channel<TaskConclusionPtr>;

// How long a restored frag that had been handed out waits for a worker to name it: one per-job
// report period of the workers (5 s) and as much again for a report under way.
inline constexpr std::chrono::milliseconds kRestoredFragHeartGrace{10000};

// The periods and limits of the frag life cycle.
struct FragTimings {
  double fragTimeoutSec = 600;         // FragTimeout: silence before a re-send
  double fragDeadTimeoutSec = 86400;   // FragDeadTimeout: age before a re-send despite heartbeats
  int64_t fragRetryMaxTimes = 3;       // FragRetryMaxTimes: re-sends before the frag fails whole
  std::chrono::milliseconds heartbeatCron{30000};  // JudgeFragTimeoutInterval
  std::chrono::milliseconds redistributeEvery{30000};
  std::chrono::milliseconds fragInterval{10};  // FragInterval: pause between queueing tries
};
// From the lister's configuration, with its defaults and minimums.
FragTimings TimingsFromConfig();

class FragCycle {
 public:
  struct Options {
    cx_logger::Logger logger;
    std::shared_ptr<TaskAdminInterface> admin;  // required
    // The frag scheduler. Null: the process's (Sch).
    std::function<std::shared_ptr<Scheduler>()> scheduler;
    // The control-plane calls. Null: the process's.
    std::function<std::shared_ptr<apicall::ApiCallIf>()> apiCall;
    // The result-file writer. Null: the process's.
    std::function<std::shared_ptr<vabocall::DravoVaboCallIF>()> vaboCall;
    // The failed-file list's and the report form's clients. Null: the default vabo clients.
    std::function<trelkit::ClientPtr()> failClient;
    std::function<trelkit::ClientPtr()> reportClient;
    // Null: TimingsFromConfig at each use.
    std::function<FragTimings()> timings;
    cx_common::ClockPtr clock = nullptr;  // null: the system clock
    std::shared_ptr<FinalizeQueue> finalizeQueue;  // required for NotifyTaskFinalize
  };

  explicit FragCycle(Options options);

  // Dispatches a newly cut frag: records a copy (set and store), queues another, sets the job
  // RUNNING. "task has not init" for a job the table does not hold; the queueing's error when the
  // job left the table meanwhile (the record is then dropped again). The queueing waits for room
  // until `ctx` ends (null: as long as the job is held) and then fails with its error.
  cx_common::Status HandleFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                               const cx_common::ContextPtr& ctx = nullptr);
  // As HandleFrag, for a frag whose record the caller has written to the job store already, in
  // one write with what else must survive a restart with it (the cutting's marker and counters):
  // the store is left alone, also when the queueing fails, so that a restart restores the frag
  // rather than losing the files its marker moved past.
  cx_common::Status HandleRecordedFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                                       const cx_common::ContextPtr& ctx = nullptr);
  // Sets the heart times and queues a copy of `frag`, trying again every FragInterval while the
  // job is held but has no queue, until `ctx` ends (null: never).
  cx_common::Status DistributeFrag(models::Frag& frag, const cx_logger::Logger& logger,
                                   const cx_common::ContextPtr& ctx = nullptr);
  // A worker names the frag: its last heartbeat is now. Unknown job or frag: logged only.
  void UpdateFragHeart(const std::string& jobId, int64_t fragId, const cx_logger::Logger& logger);
  // A worker ("ip:port") pulled the copy of the frag with that retry count: it holds the frag
  // until a re-send. A copy of an earlier dispatch, or a frag no longer unfinished: nothing.
  void FragHandedOut(const std::string& jobId, int64_t fragId, int64_t retry, const std::string& holder);
  // The worker is gone: every unfinished frag whose latest copy it pulled is sent again at once.
  void ReleaseHolder(const std::string& holder, const cx_logger::Logger& logger);
  // The frags' holder is gone: those the job still holds as unfinished are sent again at the
  // re-sender's next pass, which runs now. Unknown job or frags: nothing happens.
  void ReleaseFrags(const std::string& jobId, const std::vector<int64_t>& fragIds, const cx_logger::Logger& logger);

  // The per-job crons; each returns when the job is concluded or the context ends. The heartbeat
  // cron also runs its round when its job's last frag is folded after both passes are over.
  cx_common::Status FragHBCron(const cx_common::ContextPtr& ctx, const std::string& jobId);
  cx_common::Status RedistributeTimeoutFrags(const cx_common::ContextPtr& ctx, const std::string& jobId);
  // One pass of the re-sender over the job's set (what the cron does at each tick).
  cx_common::Status RedistributeOnce(const std::string& jobId, const cx_logger::Logger& logger,
                                     const cx_common::ContextPtr& ctx = nullptr);

  // True: the lister is done with the result (taken, or of no use); false: send it again.
  // `ctx`: the caller's call; its deadline bounds the wait for the job lock (a result not taken
  // in time is answered false, and the worker sends it again).
  bool AddFragResult(const models::task::FragResult& result, const cx_logger::Logger& logger,
                     const cx_common::ContextPtr& ctx = nullptr);
  // After a fold, a drop from the set or the end of a pass: wakes the job's heartbeat cron when
  // both passes are over and no frag is unfinished, so that the job is concluded now rather than
  // at the next round.
  void WakeIfOver(const TaskPtr& task);
  // The job's closing reports, then a conclusion on the finalize queue (waits while it is full).
  void NotifyTaskFinalize(const TaskPtr& task, int32_t state, const std::string& reason,
                          const cx_logger::Logger& logger);

  // The set's frags whose heartbeat is older than FragTimeout or whose first dispatch is older
  // than FragDeadTimeout.
  std::vector<models::FragPtr> extractNeedRetrySet(const FragSet& set, const FragTimings& t,
                                                   const cx_logger::Logger& logger);

 private:
  // A heartbeat cron's early round: asked for (pending) until the cron takes it up, and the end
  // of the sleep in progress, which the asking cuts short.
  enum class CronKind { kHeartbeat, kResend };
  struct CronWake {
    CronKind kind = CronKind::kHeartbeat;
    bool pending = false;              // wakeMu_
    cx_common::CancelFunc cutSleep;    // wakeMu_; null while the cron is not sleeping
  };
  struct CronPlan {
    std::chrono::milliseconds interval;
    const char* startMsg;
    const char* cancelMsg;
    bool wakeable = false;  // an early round can be asked for (WakeCron)
    CronKind kind = CronKind::kHeartbeat;
    // The sleep before each round, at most `interval` (null: `interval`); zero runs it at once.
    std::function<std::chrono::milliseconds()> sleep;
  };
  // The frame of a per-job cron: ends at once for a job the table does not hold, sleeps the
  // interval (or until an early round is asked for, when the plan allows it), ends with the
  // context's error when it is cancelled or Ok when the job is gone, and otherwise runs `tick`,
  // ending with what it returns (nullopt: sleep again).
  cx_common::Status RunJobCron(const cx_common::ContextPtr& ctx, const std::string& jobId, const CronPlan& plan,
                               const std::function<std::optional<cx_common::Status>(const TaskPtr&,
                                                                                    const cx_logger::Logger&)>& tick);
  // Sleeps `interval` on the clock or until `wake` is asked for (null: not wakeable); false when
  // `ctx` ended.
  bool SleepOrWake(const cx_common::ContextPtr& ctx, std::chrono::milliseconds interval, CronWake* wake);
  // Asks the job's crons of that kind for a round now; none running: nothing happens (its first
  // round finds the job as it is).
  void WakeCron(const std::string& jobId, CronKind kind);
  // The time to the earliest heart deadline of the job's unfinished frags, at most `cap`.
  std::chrono::milliseconds UntilHeartDeadline(const std::string& jobId, std::chrono::milliseconds cap) const;
  cx_common::Status Dispatch(const models::Frag& frag, bool ownRecord, const cx_logger::Logger& logger,
                             const cx_common::ContextPtr& ctx);
  cx_common::Status sendFrag(const models::Frag& frag, const cx_logger::Logger& logger, const cx_common::ContextPtr& ctx);
  void reDistributeFrag(const models::FragPtr& frag, const std::vector<models::FragPtr>& inQueue,
                        const FragTimings& t, const cx_logger::Logger& logger, const cx_common::ContextPtr& ctx);
  // Under the job's lock: true, with the retry count raised, while `frag` is still the job's
  // unfinished entry and its result not folded; false when it has finished since it timed out.
  bool takeForResend(const models::FragPtr& frag, const cx_logger::Logger& log);
  // `store`: the record also goes to the job store.
  void addUnfinishedFrag(const TaskPtr& task, const models::FragPtr& frag, bool store, const cx_logger::Logger& logger);
  void deleteUnfinishedFrag(const std::string& jobId, int64_t fragId, const cx_logger::Logger& logger);
  models::FragPtr getUnfinishedFrag(const std::string& jobId, int64_t fragId, const cx_logger::Logger& logger);
  FragTimings Timings() const;
  std::shared_ptr<Scheduler> Sched() const;

  Options opts_;
  std::mutex wakeMu_;
  // The running heartbeat crons' wakes by job id.
  std::unordered_multimap<std::string, std::shared_ptr<CronWake>> wakes_;
};

}  // namespace lister::service::scheduler
