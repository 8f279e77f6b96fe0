#include "lister/internal/service/scheduler/frag_cycle.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/json.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/vabocall/vabocall.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/store.h"
#include "lister/pkg/metrics/metrics.h"

namespace lister::service::scheduler {

using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Ok;
using cx_common::Status;
using cx_logger::Bool;
using cx_logger::Float;
using cx_logger::Int;
using cx_logger::String;

namespace {

constexpr int32_t kRunning = 7, kSuccess = 9, kFailure = 10, kDeletion = 13, kStop = 101;

double SecondsSince(const cx_common::Clock& clock, const std::optional<cx_common::WallTime>& t) {
  if (!t) return 0;  // never set: not timed out
  return std::chrono::duration<double>(clock.WallNow() - *t).count();
}

std::string DurationText(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration<double>(d).count()) + "s";
}


}  // namespace

bool IsFinalState(int32_t state) {
  return state == kSuccess || state == kFailure || state == kStop || state == kDeletion;
}

std::string TaskConclusion::String() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["State"] = State;
  j["StopReason"] = StopReason;
  j["JobId"] = JobId;
  // A text that is not UTF-8 is shown with replacement characters rather than thrown on.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FragTimings TimingsFromConfig() {
  const auto& g = conf::ListerConfig.GlobalConf;
  FragTimings t;
  t.fragTimeoutSec = static_cast<double>(g.FragTimeout < 1 ? 600 : g.FragTimeout);
  t.fragDeadTimeoutSec = static_cast<double>(g.FragDeadTimeout < 1 ? 86400 : g.FragDeadTimeout);
  t.fragRetryMaxTimes = g.FragRetryMaxTimes < 1 ? 3 : g.FragRetryMaxTimes;
  t.heartbeatCron = std::chrono::seconds(std::max<int64_t>(g.JudgeFragTimeoutInterval, 30));
  t.fragInterval = std::chrono::milliseconds(std::max<int64_t>(g.FragInterval, 10));
  return t;
}

FragCycle::FragCycle(Options options) : opts_(std::move(options)) {
  opts_.clock = cx_common::OrSystemClock(std::move(opts_.clock));
  if (!opts_.scheduler) opts_.scheduler = [] { return Sch(); };
  if (!opts_.apiCall) opts_.apiCall = [] { return apicall::GetApiCall(); };
  if (!opts_.vaboCall) opts_.vaboCall = [] { return vabocall::GetDravoVaboCall(); };
  if (!opts_.failClient) opts_.failClient = [] { return defaultVaboClient::GetClient(); };
  if (!opts_.reportClient) opts_.reportClient = [] { return defaultVaboClient::GetClientEx(); };
}

FragTimings FragCycle::Timings() const { return opts_.timings ? opts_.timings() : TimingsFromConfig(); }

std::shared_ptr<Scheduler> FragCycle::Sched() const { return opts_.scheduler(); }

// ---- dispatch

Status FragCycle::HandleFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                             const cx_common::ContextPtr& ctx) {
  return Dispatch(frag, true, logger, ctx);
}

Status FragCycle::HandleRecordedFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                                     const cx_common::ContextPtr& ctx) {
  return Dispatch(frag, false, logger, ctx);
}

Status FragCycle::Dispatch(const models::Frag& frag, bool ownRecord, const cx_logger::Logger& logger,
                           const cx_common::ContextPtr& ctx) {
  if (!frag.BaseInfo) return Fail(ErrorKind::kInvalidArgument, "frag without base part");
  const std::string jobId = frag.BaseInfo->TaskId;
  const int64_t fragId = frag.BaseInfo->FragId;
  logger.Info("HandleFrag params", {Int("fragId", fragId), Int("fileNum", static_cast<int64_t>(frag.BaseInfo->Files.size())),
                                    String("jobId", jobId)});
  auto task = opts_.admin->GetTask(jobId);
  if (!task) {
    logger.Info("get task fail, empty task", {String("jobId", jobId)});
    return Fail(ErrorKind::kNotFound, "task has not init");
  }
  // Recorded first, so that a result of the queued copy always finds its frag.
  auto copy = CopyFrag(frag);
  copy->RuntimeInfo.Retry.store(0);
  copy->UpdateFirstHeart(opts_.clock);
  copy->UpdateLastHeart(opts_.clock);
  addUnfinishedFrag(task, copy, ownRecord, logger);
  if (auto s = DistributeFrag(*copy, logger, ctx); !s) {
    // Not queued: a record left behind would be re-sent (or restored) beside the copy that the
    // cutting commits on its next try. The job may have left the table meanwhile, so its store
    // is reached through the record held here.
    if (auto set = opts_.admin->GetUnfinishedFragSet(jobId)) (void)(*set)->Delete(fragId);
    if (auto db = task->BackupDB(); db && ownRecord) {
      if (auto d = models::DeleteFragBaseInfo(*db, fragId); !d) {
        logger.Warn("failed to delete unfinished frag record", {Int("fragId", fragId), String("error", d.error().Text())});
      }
    }
    return s;
  }
  if (auto s = task->SetState(kRunning); !s) {
    logger.Warn("failed to store task state", {String("jobId", jobId), String("error", s.error().Text())});
  }
  return Ok();
}

Status FragCycle::DistributeFrag(models::Frag& frag, const cx_logger::Logger& logger,
                                 const cx_common::ContextPtr& ctx) {
  const std::string jobId = frag.BaseInfo->TaskId;
  logger.Info("DistributeFrag start", {String("taskId", jobId), Int("fragId", frag.BaseInfo->FragId)});
  const auto start = opts_.clock->Now();
  if (frag.RuntimeInfo.Retry.load() == 0) frag.UpdateFirstHeart(opts_.clock);
  frag.UpdateLastHeart(opts_.clock);
  // The new copy gets the full FragTimeout; a holder-gone deadline was for the copy before.
  frag.RuntimeInfo.HeartDeadline.Clear();
  frag.RuntimeInfo.Unsent.store(false);
  frag.RuntimeInfo.Holder.store(nullptr);  // the new copy is nobody's until pulled
  if (auto task = opts_.admin->GetTask(jobId); task && task->BackupDB()) {
    // Before the copy is queued, so that the pull's clearing comes after it.
    if (auto m = models::MarkFragQueued(*task->BackupDB(), frag.BaseInfo->FragId, true); !m) {
      logger.Warn("failed to store queued mark", {Int("fragId", frag.BaseInfo->FragId), String("error", m.error().Text())});
    }
    // A re-sent copy's count, which a restart would otherwise take back to 0.
    if (const int64_t retry = frag.RuntimeInfo.Retry.load(); retry > 0) {
      if (auto r = models::StoreFragRetry(*task->BackupDB(), frag.BaseInfo->FragId, retry); !r) {
        logger.Warn("failed to store retry count", {Int("fragId", frag.BaseInfo->FragId), String("error", r.error().Text())});
      }
    }
  }
  auto s = sendFrag(frag, logger, ctx);
  const double cost = std::chrono::duration<double>(opts_.clock->Now() - start).count();
  if (!s) {
    logger.Error("DistributeFrag err", {String("error", s.error().Text())});
    metrics::CountError("DistributeFrag", jobId, "");
  }
  logger.Info("DistributeFrag over", {Float("cost", cost)});
  return s;
}

Status FragCycle::sendFrag(const models::Frag& frag, const cx_logger::Logger& logger,
                           const cx_common::ContextPtr& ctx) {
  const std::string& jobId = frag.BaseInfo->TaskId;
  // The job's context: a pass waiting for room in a full queue must end when its job's tasks are
  // stopped, or stopping them would wait for a worker that may never pull again.
  const cx_common::ContextPtr& waitCtx = ctx ? ctx : cx_common::Background();
  for (;;) {
    if (!opts_.admin->GetTask(jobId)) {
      logger.Info("sendFrag stop, get task fail, empty task");
      return Fail(ErrorKind::kNotFound, "empty task");
    }
    auto sched = Sched();
    Status s = sched ? sched->commitFrag(waitCtx, frag)
                     : Status(Fail(ErrorKind::kUnavailable, std::string(kQueueNilText)));
    if (s) return Ok();
    if (waitCtx->Done()) return waitCtx->Err();
    logger.Warn("sendFrag err", {String("error", s.error().Text())});
    if (!opts_.clock->SleepFor(waitCtx, Timings().fragInterval)) return waitCtx->Err();
  }
}

// ---- the unfinished-frag set

void FragCycle::addUnfinishedFrag(const TaskPtr& task, const models::FragPtr& frag, bool store,
                                  const cx_logger::Logger& logger) {
  const std::string& jobId = frag->BaseInfo->TaskId;
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set) {
    logger.Warn("task has no corresponding unfinished frag set", {String("jobId", jobId)});
    return;
  }
  (*set)->Store(frag->BaseInfo->FragId, frag);
  if (auto db = task->BackupDB(); db && store) {
    // A record that did not reach the store only means the frag is not restored after a restart.
    if (auto s = models::StoreFragBaseInfo(*db, *frag->BaseInfo); !s) {
      logger.Warn("failed to store unfinished frag", {Int("fragId", frag->BaseInfo->FragId), String("error", s.error().Text())});
    }
  }
  logger.Debug("addUnfinishedFrag", {Int("fragId", frag->BaseInfo->FragId)});
}

void FragCycle::deleteUnfinishedFrag(const std::string& jobId, int64_t fragId, const cx_logger::Logger& logger) {
  auto log = logger.With({String("jobId", jobId), Int("fragId", fragId)});
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set) {
    log.Warn("task has no corresponding unfinished frags");
    return;
  }
  (void)(*set)->Delete(fragId);  // absent is fine
  if (auto task = opts_.admin->GetTask(jobId); task && task->BackupDB()) {
    if (auto s = models::DeleteFragBaseInfo(*task->BackupDB(), fragId); !s) {
      log.Warn("failed to delete unfinished frag record", {String("error", s.error().Text())});
    }
  }
  log.Info("deleted from unfinishedFrags");
}

models::FragPtr FragCycle::getUnfinishedFrag(const std::string& jobId, int64_t fragId, const cx_logger::Logger& logger) {
  auto log = logger.With({String("jobId", jobId), Int("fragId", fragId)});
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set) {
    log.Info("Update Frag Heart no match task");
    return nullptr;
  }
  auto f = (*set)->Load(fragId);
  if (!f || !*f) {
    log.Info("Update Frag Heart no match frag");
    return nullptr;
  }
  return *f;
}

void FragCycle::UpdateFragHeart(const std::string& jobId, int64_t fragId, const cx_logger::Logger& logger) {
  if (auto f = getUnfinishedFrag(jobId, fragId, logger)) {
    f->UpdateLastHeart(opts_.clock);
    f->RuntimeInfo.HeartDeadline.Clear();  // its holder is there
  }
}

void FragCycle::FragHandedOut(const std::string& jobId, int64_t fragId, int64_t retry, const std::string& holder) {
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set) return;
  auto f = (*set)->Load(fragId);
  if (!f || !*f || (*f)->RuntimeInfo.Retry.load() != retry) return;
  (*f)->RuntimeInfo.Holder.store(std::make_shared<const std::string>(holder));
}

void FragCycle::ReleaseHolder(const std::string& holder, const cx_logger::Logger& logger) {
  for (const auto& [jobId, task] : opts_.admin->GetAllTasks()) {
    (void)task;
    auto set = opts_.admin->GetUnfinishedFragSet(jobId);
    if (!set) continue;
    std::vector<int64_t> ids;
    (*set)->Range([&](const int64_t& id, const models::FragPtr& f) {
      if (!f) return true;
      if (auto h = f->RuntimeInfo.Holder.load(); h && *h == holder) ids.push_back(id);
      return true;
    });
    if (!ids.empty()) {
      logger.Info("worker gone, frags it held released", {String("addr", holder), String("jobId", jobId)});
      ReleaseFrags(jobId, ids, logger);
    }
  }
}

void FragCycle::ReleaseFrags(const std::string& jobId, const std::vector<int64_t>& fragIds,
                             const cx_logger::Logger& logger) {
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set || fragIds.empty()) return;
  const auto now = opts_.clock->WallNow();
  size_t released = 0;
  for (int64_t id : fragIds) {
    auto f = (*set)->Load(id);
    if (!f || !*f) continue;
    (*f)->RuntimeInfo.HeartDeadline.Store(now);
    ++released;
  }
  if (released == 0) return;
  logger.Info("frags of a gone worker released", {String("jobId", jobId), Int("cnt", static_cast<int64_t>(released))});
  WakeCron(jobId, CronKind::kResend);
}

std::chrono::milliseconds FragCycle::UntilHeartDeadline(const std::string& jobId, std::chrono::milliseconds cap) const {
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set) return cap;
  const auto now = opts_.clock->WallNow();
  std::chrono::milliseconds out = cap;
  (*set)->Range([&](const int64_t&, const models::FragPtr& f) {
    if (!f) return true;
    if (auto d = f->RuntimeInfo.HeartDeadline.Load()) {
      // Rounded up, so that the round after the sleep finds the deadline reached.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now);
      out = std::clamp(left, std::chrono::milliseconds(0), out);
    }
    return true;
  });
  return out;
}

// ---- crons

Status FragCycle::RunJobCron(const cx_common::ContextPtr& ctx, const std::string& jobId, const CronPlan& plan,
                             const std::function<std::optional<Status>(const TaskPtr&, const cx_logger::Logger&)>& tick) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  if (!opts_.admin->GetTask(jobId)) {
    log.Warn("got nil task, maybe already pruned");
    return Ok();
  }
  log.Info(plan.startMsg, {String("interval", DurationText(plan.interval))});
  std::shared_ptr<CronWake> wake;
  if (plan.wakeable) {
    wake = std::make_shared<CronWake>();
    wake->kind = plan.kind;
    std::lock_guard lock(wakeMu_);
    wakes_.emplace(jobId, wake);
  }
  struct Unregister {
    FragCycle& cycle;
    const std::string& jobId;
    const std::shared_ptr<CronWake>& wake;
    ~Unregister() {
      if (!wake) return;
      std::lock_guard lock(cycle.wakeMu_);
      auto [from, to] = cycle.wakes_.equal_range(jobId);
      for (auto it = from; it != to; ++it) {
        if (it->second == wake) {
          cycle.wakes_.erase(it);
          break;
        }
      }
    }
  } unregister{*this, jobId, wake};
  for (;;) {
    if (!SleepOrWake(ctx, plan.sleep ? plan.sleep() : plan.interval, wake.get())) {
      auto err = ctx->Err();
      log.Info(plan.cancelMsg, {String("error", err ? "" : err.error().Text())});
      return err;
    }
    // Looked up at every tick: a job pruned meanwhile is left alone.
    auto task = opts_.admin->GetTask(jobId);
    if (!task) {
      log.Warn("got nil task, maybe already pruned");
      return Ok();
    }
    if (auto end = tick(task, log)) return *end;
  }
}

bool FragCycle::SleepOrWake(const cx_common::ContextPtr& ctx, std::chrono::milliseconds interval, CronWake* wake) {
  if (!wake) return opts_.clock->SleepFor(ctx, interval);
  auto [sleep, cut] = cx_common::WithCancel(ctx);
  {
    std::lock_guard lock(wakeMu_);
    if (wake->pending) {
      // Asked for while the last round ran: that round may have looked before the ask.
      wake->pending = false;
      cut();
      return !ctx->Done();
    }
    wake->cutSleep = cut;
  }
  const bool slept = opts_.clock->SleepFor(sleep, interval);
  {
    std::lock_guard lock(wakeMu_);
    // A round runs now either way: an ask that came meanwhile is answered by it.
    wake->cutSleep = nullptr;
    wake->pending = false;
  }
  cut();
  return slept || !ctx->Done();
}

void FragCycle::WakeCron(const std::string& jobId, CronKind kind) {
  std::vector<cx_common::CancelFunc> cuts;
  {
    std::lock_guard lock(wakeMu_);
    auto [from, to] = wakes_.equal_range(jobId);
    for (auto it = from; it != to; ++it) {
      if (it->second->kind != kind) continue;
      it->second->pending = true;
      if (it->second->cutSleep) cuts.push_back(it->second->cutSleep);
    }
  }
  // Out of the lock: ending a sleep wakes its sleeper through the clock's own lock.
  for (const auto& cut : cuts) cut();
}

void FragCycle::WakeIfOver(const TaskPtr& task) {
  if (!task->QuickListOver() || !task->SlowListOver()) return;
  const std::string jobId = task->Id();
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set || (*set)->Size() != 0) return;
  opts_.logger.Info("last frag folded, both passes over: heart beat cron woken", {String("jobId", jobId)});
  WakeCron(jobId, CronKind::kHeartbeat);
}

Status FragCycle::FragHBCron(const cx_common::ContextPtr& ctx, const std::string& jobId) {
  const CronPlan plan{Timings().heartbeatCron, "start frag heart beat cron", "frag heart beat canceled", true,
                      CronKind::kHeartbeat, nullptr};
  return RunJobCron(ctx, jobId, plan, [&](const TaskPtr& task, const cx_logger::Logger& log) -> std::optional<Status> {
    (void)opts_.apiCall()->ReportTaskProgress(*task, log);  // the next tick reports again
    log.Info("ReportTaskProgress Once Finish");
    if (const int32_t state = task->GetState(); IsFinalState(state)) {
      log.Info("task reached final state, send finalize request", {String("jobId", jobId), Int("state", state)});
      NotifyTaskFinalize(task, state, "", log);
      return Ok();
    }
    auto set = opts_.admin->GetUnfinishedFragSet(jobId);
    if (!set) {
      log.Error("task has no unfinished frag set");
      return Status(Fail(ErrorKind::kNotFound, jobId + " has no unfinished frag set"));
    }
    const bool quick = task->QuickListOver(), slow = task->SlowListOver();
    if (quick && slow && (*set)->Size() == 0) {
      log.Info("task quick & slow list over, 0 unfinished frags, will be marked success");
      NotifyTaskFinalize(task, kSuccess, "", log);
      return Ok();
    }
    log.Info("frag heart beat cron put to sleep", {Bool("quickListOver", quick), Bool("slowListOver", slow),
                                                   Int("unfinished frags", static_cast<int64_t>((*set)->Size()))});
    return std::nullopt;
  });
}

Status FragCycle::RedistributeTimeoutFrags(const cx_common::ContextPtr& ctx, const std::string& jobId) {
  const auto every = Timings().redistributeEvery;
  // Woken when frags are released; sleeps no longer than to the earliest heart deadline, which a
  // restored frag brings along (so its first round may come at once).
  const CronPlan plan{every, "start frag redistribute timeout frags cron", "redistribute timeout frags canceled", true,
                      CronKind::kResend, [&] { return UntilHeartDeadline(jobId, every); }};
  return RunJobCron(ctx, jobId, plan, [&](const TaskPtr& task, const cx_logger::Logger& log) -> std::optional<Status> {
    if (const int32_t state = task->GetState(); IsFinalState(state)) {
      log.Info("task reached final state, exit redistribute frags", {String("jobId", jobId), Int("state", state)});
      return Ok();
    }
    if (auto s = RedistributeOnce(jobId, log, ctx); !s) return s;
    return std::nullopt;
  });
}

Status FragCycle::RedistributeOnce(const std::string& jobId, const cx_logger::Logger& log,
                                   const cx_common::ContextPtr& ctx) {
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  if (!set) {
    log.Error("task has no unfinished frag set");
    return Fail(ErrorKind::kNotFound, jobId + " has no unfinished frag set");
  }
  const FragTimings t = Timings();
  auto timedOut = extractNeedRetrySet(**set, t, log);
  if (!timedOut.empty()) {
    log.Info("frags re-distribute start", {Int("cnt", static_cast<int64_t>(timedOut.size()))});
    auto sched = Sched();
    std::vector<models::FragPtr> inQueue = sched ? sched->DumpFrags(jobId) : std::vector<models::FragPtr>{};
    for (const auto& f : timedOut) reDistributeFrag(f, inQueue, t, log, ctx);
    log.Info("frags re-distribute done", {Int("cnt", static_cast<int64_t>(timedOut.size()))});
  }
  log.Info("redistribute timeout frags cron put to sleep", {Int("unfinished frags", static_cast<int64_t>((*set)->Size()))});
  return Ok();
}

std::vector<models::FragPtr> FragCycle::extractNeedRetrySet(const FragSet& set, const FragTimings& t,
                                                            const cx_logger::Logger& logger) {
  std::vector<models::FragPtr> out;
  set.Range([&](const int64_t& id, const models::FragPtr& f) {
    if (!f) return true;
    auto log = logger.With({Int("fragId", id)});
    if (SecondsSince(*opts_.clock, f->RuntimeInfo.LastHeart.Load()) > t.fragTimeoutSec) {
      log.Info("frag last heart beat timeout, add to retry set");
      out.push_back(f);
    } else if (SecondsSince(*opts_.clock, f->RuntimeInfo.FirstHeart.Load()) > t.fragDeadTimeoutSec) {
      log.Info("frag first heart beat timeout, add to retry set");
      out.push_back(f);
    } else if (auto d = f->RuntimeInfo.HeartDeadline.Load(); d && opts_.clock->WallNow() >= *d) {
      log.Info("frag holder gone, not named by its deadline, add to retry set");
      out.push_back(f);
    }
    return true;
  });
  return out;
}

void FragCycle::reDistributeFrag(const models::FragPtr& frag, const std::vector<models::FragPtr>& inQueue,
                                 const FragTimings& t, const cx_logger::Logger& logger,
                                 const cx_common::ContextPtr& ctx) {
  auto log = logger.With({Int("fragId", frag->BaseInfo->FragId)});
  auto lastHeart = [&] {
    auto v = frag->RuntimeInfo.LastHeart.Load();
    return String("runtimeInfo-LastHeart", v ? std::to_string(v->time_since_epoch().count()) : "");
  };
  const int64_t retry = frag->RuntimeInfo.Retry.load();
  if (retry > t.fragRetryMaxTimes) {
    log.Info("exceed frag max retry", {Int("frag retry", retry)});
    const auto& files = frag->BaseInfo->Files;
    auto result = models::task::FragResult::ForFrag(frag->BaseInfo->TaskId, frag->BaseInfo->FragId, retry,
                                                    static_cast<int64_t>(files.size()));
    for (size_t i = 0; i < files.size(); ++i) {
      api::File f = files[i] ? *files[i] : api::File{};
      f.set_failedreason(std::string(kFragRetryTooMany));
      (void)result.AddFile(static_cast<int64_t>(i), f, false, log);  // each index is new here
    }
    // A refused intake leaves the frag in the set: the next pass concludes it again.
    (void)AddFragResult(result, log);
    return;
  }
  const int64_t id = frag->BaseInfo->FragId;
  const bool waiting = std::any_of(inQueue.begin(), inQueue.end(),
                                   [&](const models::FragPtr& q) { return q && q->BaseInfo && q->BaseInfo->FragId == id; });
  if (waiting) {
    log.Info("frag timeout, but no one execute it, not re-distribute and re-calc timeout", {lastHeart()});
    frag->UpdateLastHeart(opts_.clock);
    frag->UpdateFirstHeart(opts_.clock);
    frag->RuntimeInfo.HeartDeadline.Clear();
    return;
  }
  if (frag->RuntimeInfo.Unsent.exchange(false)) {
    // No worker ever had it: queued as it is, which is no re-send.
    log.Info("restored frag never handed out, queued again", {lastHeart()});
    (void)DistributeFrag(*frag, log, ctx);
    return;
  }
  if (!takeForResend(frag, log)) return;
  log.Info("frag re-distribute start", {lastHeart()});
  // A job gone meanwhile ends its crons, and one whose tasks are stopped keeps the frag in its
  // set and store for the next start: nothing to undo here.
  (void)DistributeFrag(*frag, log, ctx);
  log.Info("frag re-distribute over", {lastHeart()});
}

bool FragCycle::takeForResend(const models::FragPtr& frag, const cx_logger::Logger& log) {
  const std::string& jobId = frag->BaseInfo->TaskId;
  const int64_t id = frag->BaseInfo->FragId;
  auto task = opts_.admin->GetTask(jobId);
  if (!task) {
    log.Info("job gone, frag not re-distributed");
    return false;
  }
  // The pass picked its frags without a lock, so a result may have been folded since. Under the
  // lock the intake folds under, the frag is taken up only while it is still the job's unfinished
  // entry and not counted; raising its retry count there turns every copy out at the workers into
  // an earlier dispatch, whose result the intake refuses, so nothing folds the frag before its new
  // copy is queued, and the queueing (which may wait for room) needs no lock.
  std::lock_guard lock(task->JobLock());
  auto set = opts_.admin->GetUnfinishedFragSet(jobId);
  auto held = set ? (*set)->Load(id) : std::nullopt;
  if (!held || *held != frag || task->FragIdSet.Load(id)) {
    log.Info("frag finished since it timed out, not re-distributed");
    return false;
  }
  frag->IncrRetry();
  return true;
}

// ---- result intake

bool FragCycle::AddFragResult(const models::task::FragResult& result, const cx_logger::Logger& logger,
                              const cx_common::ContextPtr& ctx) {
  const api::FragResult& r = *result.BaseInfo;
  const std::string jobId = r.taskid();
  auto log = logger.With({String("jobId", jobId), Int("fragId", r.fragid())});
  log.Info("AddFragResult");
  // Whether the result belongs to the frag's current dispatch; a result of no use is logged.
  auto current = [&] {
    auto frag = getUnfinishedFrag(jobId, r.fragid(), log);
    if (!frag) {
      log.Warn("received frag result, but no matching unfinished frag");
      return false;
    }
    if (const int64_t retry = frag->RuntimeInfo.Retry.load(); retry != r.retrynum()) {
      log.Warn("received frag and unfinished frag retry num mismatch",
               {Int("unfinishedFrag retryNum", retry), Int("fragResult retryNum", r.retrynum())});
      return false;
    }
    return true;
  };
  if (!current()) return true;
  auto task = opts_.admin->GetTask(jobId);
  if (!task) {
    log.Warn("no corresponding task");
    return false;
  }
  auto concluded = [&] {
    if (!task->Concluding()) return false;
    // The job's result files are ended: a result now is of no use, as after the job is pruned.
    log.Warn("received frag result, but the job is concluded");
    return true;
  };
  if (concluded()) return true;
  std::unique_lock lock(task->JobLock(), std::defer_lock);
  if (const auto deadline = ctx ? ctx->Deadline() : std::nullopt) {
    if (!lock.try_lock_until(*deadline)) {
      log.Warn("frag result not taken: the job stayed busy until the call's deadline");
      return false;
    }
  } else {
    lock.lock();
  }
  if (concluded()) return true;
  // Checked again under the lock: another intake of this frag may have finished meanwhile, and a
  // re-send since the first look raised the count the result must carry.
  if (!current()) return true;
  if (task->FragIdSet.Load(r.fragid())) {
    // Folded already (its record outlived the fold): counting it again is refused by the record,
    // so the frag is only dropped, or the worker would be told to send it again for ever.
    log.Warn("frag folded already, dropped from unfinished frags");
    deleteUnfinishedFrag(jobId, r.fragid(), log);
    lock.unlock();
    WakeIfOver(task);
    return true;
  }
  auto writer = opts_.vaboCall();
  if (!writer) {
    log.Error("no result-file writer, frag remains unfinished");
    return false;
  }
  bool changed = false;
  const bool taken = writer->ReportResultFiles(opts_.failClient(), opts_.reportClient(), r,
                                               [&](const jobstore::WriteBatch& rows) {
                                                 jobstore::WriteBatch batch = rows;
                                                 models::DeleteFragBaseInfo(batch, r.fragid());
                                                 changed = task->AddFragResult(result, batch);
                                                 return changed;
                                               });
  if (!taken) {
    log.Error("failed to report failed files, frag remains unfinished");
    return false;
  }
  if (changed) log.Info("AddFragResult changed");
  // The store record went with the fold's batch; only the set entry is left to drop.
  if (auto set = opts_.admin->GetUnfinishedFragSet(jobId)) (void)(*set)->Delete(r.fragid());
  log.Info("deleted from unfinishedFrags");
  lock.unlock();
  WakeIfOver(task);
  return true;
}

void FragCycle::NotifyTaskFinalize(const TaskPtr& task, int32_t state, const std::string& reason,
                                   const cx_logger::Logger& logger) {
  if (!task) return;
  const std::string id = task->Id();
  if (opts_.finalizeQueue && opts_.finalizeQueue->Closed()) {
    // The lister is stopping: the job is not over, and its store takes it up at the next start.
    logger.Info("lister stopping, conclusion left to the next start",
                {String("jobId", id), Int("state", state), String("reason", reason)});
    return;
  }
  if (auto s = task->FlushAllListingStat(); !s) {
    logger.Warn("failed to flush listing stat", {String("error", s.error().Text())});
  }
  auto api = opts_.apiCall();
  const auto [exSize, exNum] = task->GetExistingStat();
  const int64_t fit = task->GetQuickListingStat().second + exNum;
  (void)exSize;
  // The closing reports are best effort: the finalizer reports the state on its own.
  (void)api->ReportJobScanInfo(id, fit, fit + task->GetSkipped());
  logger.Info("ReportJobScanInfo Final");
  (void)api->ReportTaskProgress(*task, logger);
  logger.Info("ReportTaskProgress Final");
  auto c = std::make_shared<TaskConclusion>(TaskConclusion{state, reason, id});
  if (!opts_.finalizeQueue) {
    logger.Error("no finalize queue, conclusion lost", {String("conclusion", c->String())});
    return;
  }
  if (auto s = opts_.finalizeQueue->Send(cx_common::Background(), std::move(c)); !s) {
    // Closed since the check above: the lister is stopping, as there.
    logger.Info("lister stopping, conclusion left to the next start", {String("jobId", id), String("error", s.error().Text())});
  }
}

}  // namespace lister::service::scheduler
