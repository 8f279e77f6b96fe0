/*
 * Lists a job's source in two passes, turning each batch of objects into stored totals and, in the
 * slow pass, into frags. QuickList and SlowList check the job, then run ConcurList over a
 * prefix-to-marker map, or the failed-file listing for a retry job, with their own batch handler.
 * A handler writes the batch through the Task first; the slow one then passes its frags to the
 * dispatch through commit. A pass that completes flushes its statistics, stores its over flag and
 * calls PassOver, in that order. Conclusions leave through the finalizer, and progress lives in
 * the Task, which both passes share.
 */
#include "lister/internal/service/listing/listing.h"

#include <exception>
#include <utility>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/utf8.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/pkg/lister/dravovabo/dravovabo.h"

namespace lister::service::listing {

using cx_common::Fail;
using cx_common::Ok;
using cx_common::Status;
using cx_logger::Bool;
using cx_logger::ErrorField;
using cx_logger::Int;
using cx_logger::String;
using models::task::Task;

namespace {

// Matches on the kind or on the exact text, so a cancellation that reaches the pass under another
// kind still counts as long as its text is unchanged. An error wrapped in a longer text passes
// only by its kind.
bool IsCancelled(const cx_common::Error& e) {
  return e.Kind() == cx_common::ErrorKind::kCancelled || e.Text() == cx_common::kCanceledText;
}

// The endpoint part of the safety check's message: the text between its first and second ">".
std::string SsrfEndpoint(const std::string& text) {
  // "a>b>c" gives "b": the first mark is at 1, the second at 3, so one character is taken from
  // position 2. With fewer than two marks the whole text comes back, which doSlowListing reads as
  // "no endpoint found".
  auto first = text.find('>');
  if (first == std::string::npos) return text;
  auto second = text.find('>', first + 1);
  if (second == std::string::npos) return text;
  return text.substr(first + 1, second - first - 1);
}

}  // namespace

// ---- dispatch ------------------------------------------------------------------------------

Status FragCycleSink::HandleFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                                 const cx_common::ContextPtr& ctx) {
  // The frag's record is already stored at this point, so this uses the cycle's entry for recorded
  // frags. Writing the record here again could bring it back after a quick worker's result had
  // deleted it.
  return cycle_->HandleRecordedFrag(frag, logger, ctx);
}

// Called once the pass's over flag is set; a call made earlier could find the job not over yet and
// leave it waiting.
void FragCycleSink::PassOver(const TaskPtr& task) { cycle_->WakeIfOver(task); }

void FragCycleSink::NotifyTaskFinalize(const TaskPtr& task, int32_t state, const std::string& reason,
                                       const cx_logger::Logger& logger) {
  cycle_->NotifyTaskFinalize(task, state, reason, logger);
}

// ---- passes --------------------------------------------------------------------------------

namespace {

// One sink fills both roles, so frags and conclusions go through the same cycle. The options not
// set here stay null or at their defaults and are resolved to the process's own by the
// ListingPasses constructor, Api, Limits and the lister set-up.
PassOptions OverCycle(cx_logger::Logger logger, std::shared_ptr<scheduler::TaskAdminInterface> admin,
                      std::shared_ptr<scheduler::FragCycle> cycle) {
  auto sink = std::make_shared<FragCycleSink>(std::move(cycle));
  PassOptions p;
  p.logger = std::move(logger);
  p.admin = std::move(admin);
  p.finalizer = sink;
  p.dispatch = sink;
  return p;
}

}  // namespace

ListingPasses::ListingPasses(cx_logger::Logger logger, std::shared_ptr<scheduler::TaskAdminInterface> admin,
                             std::shared_ptr<scheduler::FragCycle> cycle)
    : ListingPasses(OverCycle(std::move(logger), std::move(admin), std::move(cycle))) {}

// After this constructor the clock and failFiles are set, so the passes use both without a null
// check. The admin, finalizer and dispatch are not checked here and are dereferenced later, so the
// caller must supply them.
ListingPasses::ListingPasses(PassOptions options) : opts_(std::move(options)) {
  opts_.clock = cx_common::OrSystemClock(opts_.clock);
  if (!opts_.failFiles) {
    opts_.failFiles = [](const cx_common::ContextPtr& ctx, const std::string& taskId, const std::string& prefix,
                         const std::string& marker, const lister::ResultHandler& handler, const std::string& src,
                         const cx_logger::Logger& logger) {
      return lister::dravovabo::failFileLister{}.ListFromVaboFile(ctx, taskId, prefix, marker, handler, src, logger);
    };
  }
}

// Asked for anew at each report instead of being kept. The result may be null; the callers test it
// and then skip the report without failing the pass.
std::shared_ptr<apicall::ApiCallIf> ListingPasses::Api() const {
  return opts_.apiCall ? opts_.apiCall() : apicall::GetApiCall();
}

// Both passes give ConcurList a function that calls this rather than a fixed pair, and the slow
// handler calls it once per batch, so a changed configuration can take effect while a listing
// runs.
lister::ListLimits ListingPasses::Limits() const {
  if (opts_.limits) return opts_.limits();
  return {conf::ListerConfig.GlobalConf.FragMaxNum, conf::ListerConfig.GlobalConf.FragMaxSize};
}

cx_common::Result<std::map<std::string, std::string>> ListingPasses::populatePrefixMarkerMap(const Task& task,
                                                                                              bool isSlowListing) {
  // A prefix without a stored marker gets an empty one. Each pass reads only its own markers, so
  // the slow pass never resumes from where the quick pass got to.
  auto marker = [&](const std::string& prefix) {
    auto m = isSlowListing ? task.LoadSlowListMarker(prefix) : task.LoadQuickListMarker(prefix);
    return m.value_or("");
  };
  std::map<std::string, std::string> out;
  auto job = task.GetJobInfo();
  // A rule type that is present as text but does not read as a number is refused. Only one that is
  // absent in both forms falls back to 0, so a malformed rule cannot turn into a listing of
  // everything.
  auto rule = job->Int("MigrationRuleType");
  if (!rule && job->Text("MigrationRuleType")) {
    return Fail(cx_common::ErrorKind::kInvalidArgument,
                "unknown MigrationRuleType: " + *job->Text("MigrationRuleType"));
  }
  const int64_t type = rule.value_or(0);
  switch (type) {
    case 0:
    case 1:
    case 3:
      out[""] = marker("");
      return out;
    // With prefixes "a/" and "b/" and a stored marker "b/7" for the second, the map is "a/" to
    // empty and "b/" to "b/7". A prefix named twice makes one entry, so it is not listed twice.
    case 2: {
      auto prefixes = task.GetPrefixes();
      if (!prefixes) return Fail(prefixes.error());
      for (const auto& p : *prefixes) out[p] = marker(p);
      return out;
    }
    default:
      return Fail(cx_common::ErrorKind::kInvalidArgument, "unknown MigrationRuleType: " + std::to_string(type));
  }
}

// Both passes build their filters here, so they select objects by the same rules and their totals
// can be compared. Only the regex filter can fail; the error goes back to the caller, because
// listing without that filter would take in objects the job excludes.
cx_common::Result<std::vector<lister::ObjectFilter>> ListingPasses::Filters(const Task& task,
                                                                            const cx_logger::Logger& logger) const {
  std::vector<lister::ObjectFilter> filters;
  if (task.HasTimeSpanFilter()) {
    logger.Info("task has time span filter");
    filters.push_back(tasks::GetTimeSpanFilter(task, logger));
  }
  if (task.HasRegexFilter()) {
    logger.Info("task has regex filter");
    auto f = tasks::GetRegexFilter(task, logger);
    if (!f) {
      logger.Error("failed to get regex filter from task", {ErrorField(f.error())});
      return Fail(f.error());
    }
    filters.push_back(std::move(*f));
  }
  return filters;
}

// Asks the frag count, the frag id and the unfinished set in turn, and any sign of a frag makes it
// false. The id is checked as well as the count because an id is drawn before the batch's records
// are written.
bool ListingPasses::NothingCut(const Task& task) const {
  if (task.SlowListFragNum() != 0 || task.FragId() != 0) return false;
  auto set = opts_.admin->GetUnfinishedFragSet(task.Id());
  if (!set) return true;  // a job without set holds no frag
  // Only zero or not matters, so the callback returns false at the first entry instead of walking
  // the whole set.
  size_t n = 0;
  (*set)->Range([&](const int64_t&, const models::FragPtr&) {
    ++n;
    return false;
  });
  return n == 0;
}

void ListingPasses::Conclude(const TaskPtr& task, int32_t state, const std::string& reason,
                             const cx_logger::Logger& logger) {
  opts_.finalizer->NotifyTaskFinalize(task, state, reason, logger);
}

void ListingPasses::reportQuickListProgress(const Task& task, const cx_logger::Logger& logger) {
  auto [qsize, qnum] = task.GetQuickListingStat();
  auto [esize, enumb] = task.GetExistingStat();
  // With 80 objects counted, 15 existing and 5 skipped, fit is 95 and scan is 100: skipped objects
  // count as scanned but not as files to handle.
  const int64_t fit = qnum + enumb, scan = fit + task.GetSkipped();
  if (auto api = Api()) (void)api->ReportJobScanInfo(task.Id(), fit, scan);  // retries on its own; not looked at
  logger.Info("task_admin.QuickList progress",
              {Int("quickSize", qsize), Int("existingSize", esize), Int("fileNum", fit), Int("totalNum", scan)});
}

// The callbacks hold the task by shared pointer but this object by plain pointer, so the returned
// ticker must not outlive the ListingPasses. QuickList keeps it in a local variable, which ends
// the reporting on every return path.
std::unique_ptr<cx_common::Ticker> ListingPasses::periodReportQuickStat(const cx_common::ContextPtr& ctx, const TaskPtr& task,
                                                                     const cx_logger::Logger& logger) {
  // Both the periodic and the final report run inside this wrapper. The second catch takes throws
  // that are not a std::exception, so nothing thrown by a report leaves the callback.
  auto guarded = [logger](const std::function<void()>& report) {
    try {
      report();
    } catch (const std::exception& e) {
      logger.Error("recovered from QuickList ReportJobSliceInfo panic", {String("error", e.what()), String("stack", "")});
    } catch (...) {
      logger.Error("recovered from QuickList ReportJobSliceInfo panic", {String("error", "unknown"), String("stack", "")});
    }
  };
  return std::make_unique<cx_common::Ticker>(
      ctx, opts_.reportEvery, [this, task, logger, guarded] { guarded([&] { reportQuickListProgress(*task, logger); }); },
      cx_common::Ticker::Options{.clock = opts_.clock, .name = "QuickList progress", .atEnd = [this, task, logger, guarded] {
        // The figures are read again here, not taken from the last tick, so batches stored since
        // then are included. The slice report carries 0 where the slow pass gives its frag id, as
        // this pass cuts no frags.
        guarded([&] {
          auto [qsize, qnum] = task->GetQuickListingStat();
          auto [esize, enumb] = task->GetExistingStat();
          const int64_t fit = qnum + enumb;
          if (auto api = Api()) {
            (void)api->ReportJobSliceInfo(task->Id(), task->Name(), 0, fit, qsize + esize);  // retries on its own
            (void)api->ReportJobScanInfo(task->Id(), fit, fit + task->GetSkipped());
          }
          logger.Info("task_admin.QuickList about to finish", {Int("fileNum", fit), Int("size", qsize + esize)});
        });
      }});
}

// The null test must come first, since the later ones dereference the task. The over flag is
// looked up per pass, so a restarted job can skip a finished quick pass and still run its slow
// one.
bool ListingPasses::ShouldRun(const Task* task, bool slow, const cx_logger::Logger& logger) {
  if (task == nullptr) {
    logger.Error("nil task");
    return false;
  }
  if (task->IsEnd()) {
    logger.Info("task ended, no need to continue");
    return false;
  }
  if (slow ? task->SlowListOver() : task->QuickListOver()) {
    logger.Info(slow ? "slowList already over" : "quickList already over");
    return false;
  }
  return true;
}

void ListingPasses::QuickList(const cx_common::ContextPtr& ctx, const std::string& jobId) {
  auto logger = opts_.logger.With({String("jobId", jobId)});
  auto task = opts_.admin->GetTask(jobId);
  if (!ShouldRun(task.get(), false, logger)) return;
  logger.Info("task_admin.QuickList running");
  // Progress every reportEvery, and the final figures once the listing below has ended.
  auto reporter = periodReportQuickStat(ctx, task, logger);

  const std::string src = task->GetJobInfo()->Text("SrcService").value_or("");
  auto handler = [this](const std::string& id, lister::Result& r) { return handleQuickListResult(id, &r); };
  // The failed-file listing has one marker, kept under a made-up prefix: job "j1" uses
  // "j1-failFile-quick" here and "j1-failFile-slow" in the slow pass. Changing either name would
  // lose the resume point of jobs already under way.
  if (task->Retry()) {
    logger.Info("retry task quick list (from failFile)");
    const std::string prefix = jobId + "-failFile-quick";
    auto s = opts_.failFiles(ctx, jobId, prefix, task->LoadQuickListMarker(prefix).value_or(""), handler, src, logger);
    if (!s) {
      int32_t state = kStateFailure;
      std::string reason = s.error().Text();
      if (IsCancelled(s.error())) {
        logger.Warn("QuickList canceled (from failFile)", {ErrorField(s.error())});
        state = kStateStop;
        reason = std::string(kManuallyCanceled);
      } else {
        logger.Error("QuickList failed (from failFile)", {ErrorField(s.error())});
      }
      // The mark in front tells a retry's conclusion from that of a first run, as in
      // "(retry)Manually Canceled".
      Conclude(task, state, "(retry)" + reason, logger);
      return;
    }
    logger.Info("QuickList finished (from failFile)");
  } else {
    auto map = populatePrefixMarkerMap(*task, false);
    if (!map) {
      // A job whose prefixes cannot be told would list nothing and look empty: it fails instead.
      logger.Error("failed to populate prefix-marker map", {ErrorField(map.error())});
      Conclude(task, kStateFailure, map.error().Text(), logger);
      return;
    }
    auto fl = tasks::newObjectLister(ctx, *task->GetJobInfo(), task->IncrMsgDB(), true, logger,
                                     opts_.makers ? *opts_.makers : tasks::RealListerMakers());
    if (!fl) {
      logger.Error("failed to init storage client", {ErrorField(fl.error()), String("platform", src)});
      return;  // the slow pass meets the same error and concludes the job
    }
    auto filters = Filters(*task, logger);
    // No conclusion is sent from here: doSlowListing builds the same filters and returns the
    // error, and SlowList then concludes the job with it.
    if (!filters) return;
    auto s = lister::ConcurList(ctx, jobId, task->GetSrcPrefix(), *map, handler, *fl, logger, *filters,
                                [this] { return Limits(); });
    if (!s) {
      // A cancellation becomes STOP with the fixed reason, and the listing's own text goes only to
      // the log. Any other error becomes FAILURE and keeps its text in the reason.
      int32_t state = kStateFailure;
      std::string reason = "list objects failed: " + s.error().Text();
      if (IsCancelled(s.error())) {
        logger.Warn("QuickList canceled", {ErrorField(s.error()), String("platform", src)});
        state = kStateStop;
        reason = std::string(kManuallyCanceled);
      } else {
        logger.Error("QuickList failed", {ErrorField(s.error()), String("platform", src)});
      }
      Conclude(task, state, reason, logger);
      return;
    }
  }
  // The statistics are flushed before the flag is set, so a job marked over has its totals
  // written. A failure of either write is logged and the pass goes on.
  if (auto s = task->FlushAllListingStat(); !s) logger.Error("failed to flush listing stat", {ErrorField(s.error())});
  if (auto s = task->SetQuickListOver(true); !s) logger.Error("failed to store quick list over", {ErrorField(s.error())});
  opts_.dispatch->PassOver(task);
  auto [size, num] = task->GetQuickListingStat();
  // Objects counted only as existing do not matter here: with num 0 and 40 existing, the job still
  // concludes with SUCCESS, as there is nothing to send. NothingCut guards against concluding
  // while frags are out.
  if (num == 0 && size == 0 && NothingCut(*task)) {
    logger.Info("task_admin.QuickList no matching file");
    Conclude(task, kStateSuccess, "", logger);
  }
}

Status ListingPasses::handleQuickListResult(const std::string& jobId, lister::Result* result) {
  if (result == nullptr) {
    opts_.logger.Error("quickListHandler result is nil", {String("jobId", jobId)});
    return Fail("result is nil");
  }
  auto task = opts_.admin->GetTask(jobId);
  if (!task) {
    opts_.logger.Error("quickListHandler task is nil", {String("jobId", jobId)});
    return Fail("result is nil");
  }
  // The skipped count goes in with the batch's counters and marker. A failed write is returned to
  // the listing, since going on would leave later markers standing for a batch that was never
  // counted.
  if (auto s = task->StoreQuickListBatch({result->Prefix, result->Marker, result->Size, result->Num}, result->Skip);
      !s) {
    return s;
  }
  if (result->IsTruncated) {
    opts_.logger.Info("quickListHandler list finish", {String("jobId", jobId), String("Prefix", result->Prefix)});
  }
  auto [size, num] = task->GetQuickListingStat();
  opts_.logger.Info("quickListHandler finish",
                    {String("jobId", jobId), Int("QuickListFileNum", num), Int("QuickListSize", size),
                     Int("QuickListSkipped", task->GetSkipped()), String("Prefix", result->Prefix),
                     String("Marker", result->Marker)});
  return Ok();
}

void ListingPasses::SlowList(const cx_common::ContextPtr& ctx, const std::string& jobId) {
  auto logger = opts_.logger.With({String("jobId", jobId)});
  auto task = opts_.admin->GetTask(jobId);
  // Cancelled during the pause, the listing below ends at once and concludes STOP.
  (void)opts_.clock->SleepFor(ctx, opts_.slowStartDelay);
  // Checked after the pause and not before it, so a job that ended while this pass was waiting is
  // not listed.
  if (!ShouldRun(task.get(), true, logger)) return;
  logger.Info("task_admin.SlowList running");
  // The handler carries the pass's context down to commit, so that a job being ended also stops
  // the tries of a frag that cannot be queued.
  auto handler = [this, ctx](const std::string& id, lister::Result& r) { return handleSlowListResult(id, &r, ctx); };
  if (task->Retry()) {
    logger.Info("retry task slow list (from failFile)");
    const std::string prefix = jobId + "-failFile-slow";
    const std::string src = task->GetJobInfo()->Text("SrcService").value_or("");
    auto s = opts_.failFiles(ctx, jobId, prefix, task->LoadSlowListMarker(prefix).value_or(""), handler, src, logger);
    if (!s) {
      logger.Error("SlowList failed (from failFile)", {ErrorField(s.error())});
      Conclude(task, kStateFailure, s.error().Text(), logger);
      return;
    }
  } else {
    auto map = populatePrefixMarkerMap(*task, true);
    if (!map) {
      logger.Error("failed to populate prefix-marker map", {ErrorField(map.error())});
      Conclude(task, kStateFailure, map.error().Text(), logger);
      return;
    }
    auto slowLog = logger.With({Bool("slow", true)});
    auto s = doSlowListing(ctx, task, *map, handler, slowLog);
    if (!s) {
      int32_t state = kStateFailure;
      std::string reason = "list objects failed: " + s.error().Text();
      if (IsCancelled(s.error())) {
        slowLog.Warn("SlowList canceled", {ErrorField(s.error())});
        state = kStateStop;
        reason = std::string(kManuallyCanceled);
      } else {
        slowLog.Error("SlowList task err", {ErrorField(s.error())});
      }
      Conclude(task, state, reason, slowLog);
      return;
    }
  }
  if (auto s = task->FlushAllListingStat(); !s) logger.Error("failed to flush listing stat", {ErrorField(s.error())});
  if (auto s = task->SetSlowListOver(true); !s) logger.Error("failed to store slow list over", {ErrorField(s.error())});
  opts_.dispatch->PassOver(task);
  auto [size, num] = task->GetSlowListingStat();
  // The report adds existing objects to the listed ones, so 30 listed and 12 existing are reported
  // as 42. The test for an empty job below looks at the 30 alone.
  auto [esize, enumb] = task->GetExistingStat();
  const int64_t pidNum = task->FragId();
  if (auto api = Api()) (void)api->ReportJobSliceInfo(jobId, task->Name(), pidNum, num + enumb, size + esize);  // retries on its own
  logger.Info("task_admin.SlowList finish", {Int("pidNum", pidNum), Int("fileNum", num + enumb), Int("size", size + esize)});
  if (num == 0 && size == 0 && NothingCut(*task)) {
    logger.Info("task_admin.SlowList No match file", {Int("pidNum", pidNum)});
    Conclude(task, kStateSuccess, "", logger);
  }
}

// Returns its errors and never concludes the job itself; SlowList does that once, after sorting
// cancellations from failures.
Status ListingPasses::doSlowListing(const cx_common::ContextPtr& ctx, const TaskPtr& task,
                                    const std::map<std::string, std::string>& prefixMarkers,
                                    const lister::ResultHandler& handler, const cx_logger::Logger& logger) {
  const std::string src = task->GetJobInfo()->Text("SrcService").value_or("");
  auto fl = tasks::newObjectLister(ctx, *task->GetJobInfo(), task->IncrMsgDB(), false, logger,
                                   opts_.makers ? *opts_.makers : tasks::RealListerMakers());
  if (!fl) {
    logger.Error("failed to init storage client", {ErrorField(fl.error()), String("platform", src)});
    const std::string text = fl.error().Text();
    if (text.starts_with("ssrf warning")) {
      std::string endpoint = SsrfEndpoint(text);
      // The reason is shortened to the endpoint only when one was found. The error's kind is kept,
      // because IsCancelled looks at it in the caller.
      if (endpoint != text) return Fail(fl.error().Kind(), "list objects failed: " + endpoint);
    }
    return Fail(fl.error());
  }
  auto filters = Filters(*task, logger);
  if (!filters) return Fail(filters.error());
  return lister::ConcurList(ctx, task->Id(), task->GetSrcPrefix(), prefixMarkers, handler, *fl, logger, *filters,
                            [this] { return Limits(); });
}

Status ListingPasses::commit(const models::Frag& frag, const cx_logger::Logger& logger,
                             const cx_common::ContextPtr& ctx) {
  // At least one try is made whatever the option says, so the initial "no try made" error is never
  // what the caller gets.
  const int tries = std::max(1, opts_.commitTries);
  cx_common::Error last("no try made");
  for (int i = 1; i <= tries; ++i) {
    auto s = opts_.dispatch->HandleFrag(frag, logger, ctx);
    if (s) return Ok();
    last = s.error();
    logger.Error("failed to commit frag", {ErrorField(last), Int("fragId", frag.BaseInfo->FragId)});
    // Leaves before the pause, as no try would follow it. With the defaults of 5 tries and 3000 ms
    // there are four pauses, so a frag that keeps failing holds the batch for 12 seconds plus the
    // tries themselves.
    if (i == tries) break;
    // A job being removed cannot take the frag any more: no point in the remaining tries.
    if (!opts_.clock->SleepFor(ctx, opts_.commitPause)) break;
  }
  logger.Error("failed to commit frag, max retry limit reached", {Int("fragId", frag.BaseInfo->FragId)});
  return Fail(std::move(last));
}

// Works in three steps: group the files, store all the records with the batch's marker, then queue
// the frags. An error before the store step leaves nothing of the batch written or queued.
Status ListingPasses::handleSlowListResult(const std::string& jobId, lister::Result* result,
                                           const cx_common::ContextPtr& ctx) {
  auto logger = opts_.logger.With({String("jobId", jobId)});
  auto task = opts_.admin->GetTask(jobId);
  if (!task) {
    logger.Warn("SlowListHandler got nil task");
    return Ok();
  }
  if (result == nullptr) {
    logger.Error("slowListHandler result is nil");
    return Fail("result is nil");
  }
  logger.Info("slowList handler accumulates result", {Int("result.Num", result->Num), Int("result.Size", result->Size),
                                                        String("result.Marker", result->Marker),
                                                        String("result.Prefix", result->Prefix)});
  // Read once, so the whole batch is cut by the same limits even if the configuration changes
  // meanwhile.
  const auto limits = Limits();
  // With a limit of 0 the first file would find 0 pending files, already at the limit, and push an
  // empty frag; the floor of 1 prevents that.
  const int64_t maxNum = std::max<int64_t>(1, limits.fragFileNum);
  const int64_t maxSize = limits.fragMaxSize;

  // The frags of this batch in the order they are cut: a big file alone as it comes, the others
  // in groups of at most maxNum.
  std::vector<std::vector<models::FilePtr>> frags;
  std::vector<models::FilePtr> pending;
  for (const auto& c : result->Contents) {
    if (!c) continue;
    auto file = std::make_shared<api::File>();
    file->set_fullpath(c->Key);
    file->set_size(c->Size);
    file->set_uploadid(c->UploadId);
    // The version listed: the worker notes one that changed since. A tag that is no text is left
    // out rather than keep the file out of the frags.
    if (cx_common::IsUtf8(c->Etag)) file->set_srcetag(c->Etag);
    if (auto s = models::CheckStorableFile(*file); !s) {
      logger.Error("file cannot be stored, left out of the frags", {ErrorField(s.error()), Int("size", c->Size)});
      continue;
    }
    // A file of exactly maxSize is still grouped. With maxNum 2, maxSize 100 and sizes 1, 1, 500,
    // 1, the third file is pushed first, the fourth closes the group of the first two, and the
    // fourth is left for the end: frags of 1, 2 and 1 files.
    if (c->Size > maxSize) {
      frags.push_back({std::move(file)});
      continue;
    }
    // A full group is closed only when another file arrives, and the exchange leaves pending empty
    // for it. A group filled by the last file is pushed after the loop, so no empty frag follows
    // it.
    if (static_cast<int64_t>(pending.size()) >= maxNum) frags.push_back(std::exchange(pending, {}));
    pending.push_back(std::move(file));
  }
  if (!pending.empty()) frags.push_back(std::move(pending));

  // Every frag of the batch reaches the store in one write with the batch's counters and marker,
  // before the first is queued: a restart then finds either the whole batch cut (its frags are
  // restored and sent again) or none of it (the listing resumes before it), never a part of it
  // that a re-listing would cut a second time.
  const Task::ListMarker batch{result->Prefix, result->Marker, result->Size, result->Num};
  std::vector<std::shared_ptr<models::FragBaseInfo>> cut;
  cut.reserve(frags.size());
  jobstore::WriteBatch records;
  for (auto& files : frags) {
    auto id = task->NextFragmentId();
    if (!id) {
      logger.Error("failed to distribute frag", {ErrorField(id.error())});
      return Fail(id.error());
    }
    auto& base = *cut.emplace_back(std::make_shared<models::FragBaseInfo>());
    base.TaskId = jobId;
    base.FragId = *id;
    base.Files = std::move(files);
    // Must come after the files are moved in, as the JSON is what a restart restores the frag
    // from.
    auto json = models::FragBaseInfoToJson(base);
    if (!json) {
      logger.Error("failed to distribute frag", {ErrorField(json.error())});
      return Fail(json.error());
    }
    records.Put(models::BuildFragBaseInfoKey(*id), std::move(*json));
  }
  // A batch with no frags, because it was empty or its files were left out, still stores its
  // marker and counters, so a restart does not list it again. Otherwise the number of frags goes
  // in too: 4 small files with maxNum 2 add 2.
  if (auto s = cut.empty() ? task->StoreSlowListBatch(batch)
                           : task->CommitFrag(records, batch, static_cast<int64_t>(cut.size()));
      !s) {
    logger.Error("failed to distribute frag", {ErrorField(s.error())});
    return s;
  }
  // Frags are queued in the order they were cut, and the first that cannot be sent ends the loop.
  // If the second of three fails, the first is out, while the second and third remain as records.
  // Each entry of cut is moved from here, so cut must not be read afterwards.
  for (auto& base : cut) {
    if (auto s = commit(models::Frag(std::move(base)), logger, ctx); !s) {
      // The record stays in the store: a lister restarted on this job restores and sends it.
      logger.Error("failed to distribute frag", {ErrorField(s.error())});
      return s;
    }
  }
  auto [size, num] = task->GetSlowListingStat();
  logger.Info("slowListHandle params", {Int("task.SlowListFileNum", num), Int("task.SlowListSize", size)});
  return Ok();
}

}  // namespace lister::service::listing
