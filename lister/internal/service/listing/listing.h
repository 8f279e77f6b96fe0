// The two listing passes of a job. The quick pass counts what the source holds and reports it to
// the control plane (every 60 s and once at its end); the slow pass lists the source again and
// cuts the listing into frags for the workers. Both resume from the markers in the job store,
// each pass from its own; a re-run job lists the failed-file list of its earlier run instead.
//
// A batch's counters and its resume marker reach the store in one write (for a batch that cut
// frags, together with all its frags' records, before any is queued), so a restart finds totals
// that match its markers and every object either in a stored frag or after the marker. A
// pass decides that a job has nothing to migrate from what the store says was cut and from the
// job's unfinished frags, never from counters alone.
//
// Safe for concurrent use: each handler call works on its own frag record and pending files;
// frag ids and counters are the job record's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ticker.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/frag.h"
#include "lister/internal/service/tasks/objectlister.h"
#include "lister/pkg/lister/lister.h"

namespace lister::service::apicall {
class ApiCallIf;
}
namespace lister::service::scheduler {
class TaskAdminInterface;
class Scheduler;
class FragCycle;
}  // namespace lister::service::scheduler
namespace lister::service::models::task {
class Task;
}

namespace lister::service::listing {

using TaskPtr = std::shared_ptr<models::task::Task>;

// Job states a pass concludes with.
inline constexpr int32_t kStateSuccess = 9;
inline constexpr int32_t kStateFailure = 10;
inline constexpr int32_t kStateStop = 101;
inline constexpr std::string_view kManuallyCanceled = "Manually Canceled";

// Where a pass hands a job's conclusion (the finalizer's intake).
class TaskFinalizeSink {
 public:
  virtual ~TaskFinalizeSink() = default;
  virtual void NotifyTaskFinalize(const TaskPtr& task, int32_t state, const std::string& reason,
                                  const cx_logger::Logger& logger) = 0;
};

// Hands one cut frag to the workers. The pass has written the frag's record to the job store
// before, in one write with its batch's marker and counters, so a dispatch leaves the store
// alone. An error leaves the frag unsent; the cutting tries again. A hand-over that must wait
// (a full queue) gives up when `ctx`, the job's context, ends.
class FragDispatch {
 public:
  virtual ~FragDispatch() = default;
  virtual cx_common::Status HandleFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                                       const cx_common::ContextPtr& ctx) = 0;
  // One of the job's passes is over (its flag stored). When both are and every frag is folded
  // already, nothing else would wake the job's conclusion before its next periodic round.
  virtual void PassOver(const TaskPtr& task) { (void)task; }
};

// The job engine's frag life cycle behind the passes: a frag joins the job's unfinished-frag set
// before it is queued, so that a worker's quick result always finds it, and conclusions go to the
// finalize queue after the closing reports.
class FragCycleSink final : public FragDispatch, public TaskFinalizeSink {
 public:
  explicit FragCycleSink(std::shared_ptr<scheduler::FragCycle> cycle) : cycle_(std::move(cycle)) {}
  cx_common::Status HandleFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                               const cx_common::ContextPtr& ctx) override;
  void PassOver(const TaskPtr& task) override;
  void NotifyTaskFinalize(const TaskPtr& task, int32_t state, const std::string& reason,
                          const cx_logger::Logger& logger) override;

 private:
  std::shared_ptr<scheduler::FragCycle> cycle_;
};

// Lists the failed files of a job's earlier run (context, job id, prefix, marker, handler, source
// service, logger).
using FailFileListing = std::function<cx_common::Status(
    const cx_common::ContextPtr&, const std::string&, const std::string&, const std::string&,
    const lister::ResultHandler&, const std::string&, const cx_logger::Logger&)>;

struct PassOptions {
  cx_logger::Logger logger;
  std::shared_ptr<scheduler::TaskAdminInterface> admin;  // required
  std::shared_ptr<TaskFinalizeSink> finalizer;           // required
  std::shared_ptr<FragDispatch> dispatch;                // required
  // The control-plane calls. Null: the process's.
  std::function<std::shared_ptr<apicall::ApiCallIf>()> apiCall;
  // The source listers by kind. Null: the real ones.
  const tasks::ListerMakers* makers = nullptr;
  // Null: the failed-file lister on the default vabo client.
  FailFileListing failFiles;
  // FragMaxNum and FragMaxSize. Null: the configuration's, read at each listing.
  std::function<lister::ListLimits()> limits;
  // The pauses sleep on it. Null: the system clock.
  cx_common::ClockPtr clock;
  std::chrono::milliseconds slowStartDelay{1000};
  std::chrono::milliseconds commitPause{3000};
  int commitTries = 5;
  std::chrono::milliseconds reportEvery{60000};
};

class ListingPasses {
 public:
  explicit ListingPasses(PassOptions options);
  // The process's passes: frags and conclusions through `cycle`, everything else from the
  // process's configuration, control-plane calls and listers.
  ListingPasses(cx_logger::Logger logger, std::shared_ptr<scheduler::TaskAdminInterface> admin,
                std::shared_ptr<scheduler::FragCycle> cycle);

  void QuickList(const cx_common::ContextPtr& ctx, const std::string& jobId);
  void SlowList(const cx_common::ContextPtr& ctx, const std::string& jobId);

  // Listing prefix to resume marker. Rule type 0, 1 or 3: the empty prefix; 2: each prefix of
  // the job's list; anything else, or a prefix list that cannot be read, is the error.
  static cx_common::Result<std::map<std::string, std::string>> populatePrefixMarkerMap(
      const models::task::Task& task, bool isSlowListing);

  // The batch handlers of the two passes.
  cx_common::Status handleQuickListResult(const std::string& jobId, lister::Result* result);
  // `ctx` is the pass's: a commit whose job ends stops trying.
  cx_common::Status handleSlowListResult(const std::string& jobId, lister::Result* result,
                                         const cx_common::ContextPtr& ctx = cx_common::Background());

  // Hands one frag, already in the store, to the dispatch: up to commitTries tries, commitPause apart, fewer when
  // `ctx` ends meanwhile. The last error when none succeeded.
  cx_common::Status commit(const models::Frag& frag, const cx_logger::Logger& logger,
                           const cx_common::ContextPtr& ctx = cx_common::Background());

  void reportQuickListProgress(const models::task::Task& task, const cx_logger::Logger& logger);
  // The quick listing's progress, every reportEvery until `ctx` ends or the ticker goes, then its
  // final figures; a throw out of a report is logged and the next one still runs.
  std::unique_ptr<cx_common::Ticker> periodReportQuickStat(const cx_common::ContextPtr& ctx, const TaskPtr& task,
                                                           const cx_logger::Logger& logger);

 private:
  std::shared_ptr<apicall::ApiCallIf> Api() const;
  lister::ListLimits Limits() const;
  cx_common::Status doSlowListing(const cx_common::ContextPtr& ctx, const TaskPtr& task,
                                  const std::map<std::string, std::string>& prefixMarkers,
                                  const lister::ResultHandler& handler, const cx_logger::Logger& logger);
  cx_common::Result<std::vector<lister::ObjectFilter>> Filters(const models::task::Task& task,
                                                               const cx_logger::Logger& logger) const;
  // True when the job has nothing to migrate: the store counts no frag cut and the job holds no
  // unfinished frag.
  bool NothingCut(const models::task::Task& task) const;
  // False (and logged) for a job not in the table, one that has ended and a pass already over.
  static bool ShouldRun(const models::task::Task* task, bool slow, const cx_logger::Logger& logger);
  void Conclude(const TaskPtr& task, int32_t state, const std::string& reason, const cx_logger::Logger& logger);

  PassOptions opts_;
};

}  // namespace lister::service::listing
