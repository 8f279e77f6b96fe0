// The per-job loops that keep a job in step with the lister: the heartbeat, the speed exchange,
// the state poll and the request-token top-up.
#include "framework/cx_common/context.h"
#include "framework/cx_common/retry.h"
#include "worker/internal/service/internal.h"
#include "worker/internal/service/service.h"

namespace worker::service {

using cx_logger::Int;
using cx_logger::String;

namespace {

// An unknown agent state counts as final too, so a job in that state is torn down like one that
// ended. States not listed keep the job running.
bool FinalState(int32_t state) {
  switch (state) {
    case ::api::SUCCESS:
    case ::api::FAILURE:
    case ::api::DELETION:
    case ::api::STOP:
    case ::api::UNKNOWN_AGENT_STATE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Sends one heartbeat: the job's speed, its concurrency and the frags it holds, together with the
// worker's load. The outcome is only logged, so a failed heartbeat does not reach the caller.
void mainWorker::reportMaster(const std::shared_ptr<task>& t) {
  const std::string& jobId = t->JobInfo->jobid();
  const cx_logger::Logger log = deps_.log.With({String("jobId", jobId)});
  log.Info("reportMaster");
  // Read once, so the speed reported and the decision below about naming frags rest on the same
  // sample.
  const transfer::SpeedInfo speed = t->Transfer->GetSpeedInfo(t->Ctx);
  auto ip = LocalIp();
  if (!ip) {
    log.Error("reportSpeedMaster reply get ip error", {ErrField(ip.error())});
    return;
  }
  ::api::ReceiveWorkRequest req;
  // These mutable pointers refer into req, which owns the messages; filling them fills the
  // request.
  auto* w = req.mutable_work();
  auto* info = w->mutable_taskinfo();
  info->set_taskid(jobId);
  info->set_speedinuse(speed.real);
  info->set_speedallocated(speed.limit);
  info->set_failrate(0);
  info->set_timeoutrate(0);
  info->set_concurrentfilenum(t->ConcurrentFileNum.load());
  info->set_concurrentfilesize(t->ConcurrentFileSize.load());
  // With a real speed of 5 and frags 1 and 2 held, both ids are sent. With speed 0 and the same
  // frags, the list stays empty and a warning is logged. With speed 0 and no frags, the list is
  // empty without a warning.
  if (speed.real != 0) {
    t->Frags.Range([&](const int64_t& id, const std::shared_ptr<::api::FragResult>&) {
      info->add_fragidset(id);
      return true;
    });
  } else if (t->Frags.Size() > 0) {
    // No bytes move: the frags are not named, and the lister's frag time-out applies to them.
    // A job that holds no frag moves nothing by right and is not slow.
    log.Warn("speed too slow", {Int("allocated", speed.limit), Int("inUse", speed.real)});
  }
  auto* base = w->mutable_baseinfo();
  base->set_cpu(static_cast<float>(deps_.load->CpuLoad(t->Ctx)));
  base->set_memory(static_cast<float>(deps_.load->Mem(t->Ctx)));
  // Taken from the injected clock that also times the retry pauses, so a test clock governs both.
  base->set_timestamp(UnixNow(*clock_));
  base->set_starttime(startTime_);
  w->set_workerip(*ip);
  w->set_workerport(settings_.WorkerPort);
  w->set_isquarl(settings_.IsQuarl);
  w->set_region(settings_.Region);

  // One limit spans both tries and the pauses, not one limit per try. It derives from the job's
  // context, so the end of the job cuts the heartbeat short as well.
  auto [ctx, cancel] = cx_common::WithTimeout(t->Ctx, settings_.timings.callTimeout);
  // Two tries, each failure followed by the pause; the shared limit may end it sooner.
  Result<::api::ReceiveWorkResponse> resp = cx_common::Retry(
      ctx, *clock_, cx_common::RetryPolicy::Fixed(2, settings_.timings.heartbeatRetryPause).WaitingAfterLast(),
      [&](int) -> Result<::api::ReceiveWorkResponse> {
        // The client is fetched inside the try, so failing to get one uses up a try and the second
        // try asks for it again.
        auto c = deps_.lister->Client();
        if (!c) return cx_common::Fail(c.error());
        return (*c)->ReceiveWork(ctx, req);
      });
  cancel();
  log.Info("reportSpeedMasterResult", {String("req", Json(req)), String("resp", resp ? Json(*resp) : ""),
                                       String("error", resp ? "" : resp.error().Text())});
}

// Reports the allocated and the real speed to the lister and applies the speed it grants in
// return. If the call fails, the present allocation is left as it is.
void mainWorker::getNextSpeed(const std::shared_ptr<task>& t) {
  const std::string& jobId = t->JobInfo->jobid();
  const cx_logger::Logger log = deps_.log.With({String("jobId", jobId)});
  // Not bound to the job: a grant asked for just before a teardown is still applied harmlessly.
  auto [ctx, cancel] = cx_common::WithTimeout(root_, settings_.timings.callTimeout);
  const transfer::SpeedInfo speed = t->Transfer->GetSpeedInfo(ctx);
  ::api::NextSpeedRequest req;
  req.set_workerip(settings_.WorkerIp);
  req.set_workerport(settings_.WorkerPort);
  req.set_workerspeed(deps_.load->TxSpeed(ctx));
  req.set_isquarl(settings_.IsQuarl);
  req.set_region(settings_.Region);
  req.set_allocatedspeed(speed.limit);
  req.set_realspeed(speed.real);
  req.set_jobid(jobId);
  // Result needs a starting value; both branches below replace it, with either the reply or the
  // reason no client was available.
  Result<::api::NextSpeedResponse> resp = cx_common::Fail(std::string(kNoListerConn));
  if (auto c = deps_.lister->Client()) resp = (*c)->ReceiveJobNextSpeed(ctx, req);
  else resp = cx_common::Fail(c.error());
  if (!resp) {
    // The context has to stay live for SpeedAllocate on the good path, so the two exits cancel it
    // separately.
    cancel();
    log.Error("ReceiveJobNextSpeedError", {ErrField(resp.error()), String("request", Json(req))});
    return;
  }
  log.Info("ReceiveJobNextSpeed", {String("request", Json(req)), String("response", Json(*resp))});
  // The grant is applied under the same limit as the call, so time spent waiting for the lister
  // reduces what is left here.
  if (auto st = t->Transfer->SpeedAllocate(ctx, resp->nextspeed()); !st)
    log.Error("ReceiveJobNextSpeedAllocateError", {ErrField(st.error()), Int("res.NextSpeed", resp->nextspeed())});
  cancel();
}

// Asks the lister for the job's state, then either clears the job or takes over the new request
// rate. A failed call changes neither the stored state nor the rate.
void mainWorker::processSyncTaskStateTiming(const std::shared_ptr<task>& t) {
  const std::string& jobId = t->JobInfo->jobid();
  const cx_logger::Logger log = deps_.log.With({String("jobId", jobId)});
  ::api::ReceiveTaskStateRequest req;
  req.set_taskid(jobId);
  Result<::api::ReceiveTaskStateResponse> resp = cx_common::Fail(std::string(kNoListerConn));
  if (auto c = deps_.lister->Client()) {
    // A lister that never answers must not stop the job's state from being asked again.
    auto [ctx, cancel] = cx_common::WithTimeout(t->Ctx, settings_.timings.callTimeout);
    resp = (*c)->ReceiveTaskState(ctx, req);
    cancel();
  } else {
    resp = cx_common::Fail(c.error());
  }
  if (!resp) {
    log.Error("ReceiveTaskStateException", {ErrField(resp.error())});
    return;
  }
  const int32_t state = static_cast<int32_t>(resp->taskstate());
  // Stored before the final-state branch, so readers of TaskState see the end state by the time
  // the clearing starts.
  t->TaskState.store(state);
  log.Info("SyncTaskStateTiming Result", {Int("taskState", state)});
  if (FinalState(state)) {
    bool expected = false;
    // Lets one caller through. If two polls both see SUCCESS, the first turns the flag from false
    // to true and calls ClearTask; the second finds true and only logs. The strong form is needed
    // because a weak exchange may fail spuriously and skip the clearing.
    if (t->clearSignalSent.compare_exchange_strong(expected, true)) {
      ClearTask(t->Ctx, jobId);
      log.Info("SyncTaskStateTiming Finish");
    } else {
      log.Info("SyncTaskStateTiming Finish (clear signal already sent, skip)");
    }
    // A final state leaves the limiter's rate untouched.
    return;
  }
  t->QpsLimiter->UpdateRate(resp->qpslimit());
  log.Info("SyncTaskStateTiming QPSLimiter Finish", {Int("qpsLimit", resp->qpslimit())});
}

// Tops up the job's limiter: it asks how many tokens are wanted, requests that number from the
// lister and adds what is granted.
void mainWorker::processLimiterController(const std::shared_ptr<task>& t) {
  const std::string& jobId = t->JobInfo->jobid();
  const cx_logger::Logger log = deps_.log.With({String("jobId", jobId)});
  // Checked first, so no call is made for an ended job; Done also means Err() holds the error that
  // is logged.
  if (t->Ctx->Done()) {
    log.Info("processLimiterController ctx done", {ErrField(t->Ctx->Err().error())});
    return;
  }
  if (!t->QpsLimiter) {
    log.Info("processLimiterController limiter nil");
    return;
  }
  const int64_t need = t->QpsLimiter->NeedToken();
  log.Debug("needToken", {Int("needToken", need)});
  // A need of 0 or less ends here without a call; a need of 1 is the smallest that is requested.
  if (need < 1) {
    log.Info("NoNeedReceiveTaskQpsConsume");
    return;
  }
  ::api::ReceiveTaskQpsConsumeRequest req;
  req.set_taskid(jobId);
  req.set_needqpstoken(need);
  Result<::api::ReceiveTaskQpsConsumeResponse> resp = cx_common::Fail(std::string(kNoListerConn));
  if (auto c = deps_.lister->Client()) {
    auto [ctx, cancel] = cx_common::WithTimeout(t->Ctx, settings_.timings.callTimeout);
    resp = (*c)->ReceiveTaskQpsConsume(ctx, req);
    cancel();
  } else {
    resp = cx_common::Fail(c.error());
  }
  if (!resp) {
    // The job ended during the call, which cancelled it: no failure of the lister.
    if (t->Ctx->Done()) return;
    log.Log(ListerCallFailureLevel(), "ReceiveTaskQpsConsumeException", {String("resp", ""), ErrField(resp.error())});
    return;
  }
  // Adds the lister's grant rather than the amount asked for, since the lister decides how much
  // the job gets.
  t->QpsLimiter->AddToken(static_cast<int32_t>(resp->taskqpslimit()));
  log.Info("ReceiveTaskQpsConsume", {String("req", Json(req)), String("resp", Json(*resp))});
}

}  // namespace worker::service
