// Frag intake (pulled by the job's loop or pushed through WorkerService), the hand-over of each
// file to the job's file pool, the fold of file results into their frag's record and the frag's
// report to the lister.
#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "framework/cx_common/retry.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "framework/fennic/escape.h"
#include "worker/internal/service/group.h"
#include "worker/internal/service/internal.h"
#include "worker/internal/service/service.h"

namespace worker::service {

using cx_logger::Int;
using cx_logger::String;
namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

namespace {

struct DupFragDetail final : cx_common::ErrorDetail {};

cx_common::Error DupFrag() {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::string(kErrDupFrag))
      .WithDetail(std::make_shared<DupFragDetail>());
}

// A destination key as one URL path segment: "/" is escaped too, "$&+:=@" are not.
std::string DstPathEscape(std::string_view path) { return fennic::PercentEncode(path, "$&+:=@"); }

double Seconds(cx_common::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool IsDupFrag(const cx_common::Error& e) { return e.Detail<DupFragDetail>() != nullptr; }

Status mainWorker::MigrateFrag(const ContextPtr& ctx, const std::string& jobId, int64_t fragId,
                               const std::vector<File>& files, int64_t retryNum, int64_t scanSize) {
  // The frag's copy outlives the call that brought it: keep the call's loggers, not its end.
  ContextPtr work = ctxzap::NewCxContext(ctxzap::ExtractQueryLogger(ctx), ctxzap::ExtractAppLogger(ctx));
  const cx_logger::Logger log = deps_.log.With({String("jobId", jobId), Int("fragId", fragId)});
  auto t = TaskLoadOrStore(work, jobId);
  if (!t) {
    log.Error("TaskLoadException", {ErrField(t.error())});
    return cx_common::Fail(t.error());
  }
  if ((*t)->Transfer->GetSpeedInfo(work).limit == 0)
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, std::string(kSpeedNotAllocated));
  auto tasks = FragLoadOrStore(*t, fragId, files, retryNum, scanSize);
  if (!tasks) return cx_common::Fail(tasks.error());
  if (!*tasks) return cx_common::Ok();  // the copies of the older retry in hand serve this one
  log.Info("MigrateFrag Start");
  StartFragFiles(work, *t, fragId, std::move(**tasks));
  return cx_common::Ok();
}

Result<std::optional<std::vector<transfer::Task>>> mainWorker::FragLoadOrStore(const std::shared_ptr<task>& t,
                                                                               int64_t fragId,
                                                                               const std::vector<File>& files,
                                                                               int64_t retryNum, int64_t scanSize) {
  const ::api::JobInfo& job = *t->JobInfo;
  const cx_logger::Logger log = deps_.log.With({String("jobId", job.jobid()), Int("fragId", fragId)});
  Result<std::optional<std::vector<transfer::Task>>> out = cx_common::Fail(DupFrag());
  Guard(log, "FragLoadOrStore panic", [&] {
    std::string ip;
    if (auto got = LocalIp()) {
      ip = *got;
    } else {
      log.Error("GetLocalIp err", {ErrField(got.error())});
    }
    auto rec = std::make_shared<::api::FragResult>();
    rec->set_taskid(job.jobid());
    rec->set_fragid(fragId);
    rec->set_workerip(ip);
    rec->set_retrynum(retryNum);
    rec->set_filenum(static_cast<int64_t>(files.size()));
    rec->set_waitmigratenum(static_cast<int64_t>(files.size()));
    rec->set_size(scanSize);
    std::vector<transfer::Task> tasks;
    tasks.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const File& f = files[i];
      ::api::File& w = (*rec->mutable_waitmigratefiles())[static_cast<int64_t>(i)];
      w.set_fullpath(f.Path);
      w.set_size(f.Size);
      w.set_uploadid(f.UploadId);
      w.set_srcetag(f.SrcEtag);
      w.set_srccrc64(f.SrcCrc64);
      transfer::Task tk;
      tk.TaskId = job.jobid();
      tk.FragId = fragId;
      tk.SrcBucket = job.srcbucket();
      tk.FileId = static_cast<int>(i);
      if (auto decoded = fennic::QueryUnescape(f.Path)) {
        tk.FilePath = *decoded;
      } else {
        log.Warn("PathUrlDecodeException", {ErrField(decoded.error()), String("path", f.Path)});
        tk.FilePath = f.Path;
      }
      tk.Size = f.Size;
      tk.DstBucket = job.dstbucket();
      tk.OverWriteMode = job.fileoverwrite();
      tk.PartSize = 0;
      tk.UploadId = f.UploadId;
      tk.ListedEtag = f.SrcEtag;
      tk.IsUss = job.srcservice() == "USS";
      tasks.push_back(std::move(tk));
    }
    // A frag is held under its id and the retry count of its latest dispatch. The test and the
    // insertion or take-over are one step under the job's lock, which also orders them with the
    // file results' fold and with the report's decision to drop the record: of two intakes of one
    // frag at once exactly one stores its record.
    std::lock_guard lock(t->mu);
    if (auto held = t->Frags.Load(fragId)) {
      ::api::FragResult& h = **held;
      if (h.retrynum() >= retryNum) {
        log.Warn("DupFragException", {Int("fragId", fragId), Int("retryNum", retryNum), Int("heldRetryNum", h.retrynum())});
        return;
      }
      // The lister re-sent the frag (it timed out there) while this worker still copies or
      // reports it, and now takes a result only with the newer count. The copies in hand go on
      // and their outcomes, finished or to come, are the newer dispatch's: no file is copied
      // again, and the frag is reported (again, when its report is under way) with the new count.
      log.Info("FragRetryTakeOver", {Int("fragId", fragId), Int("retryNum", retryNum), Int("heldRetryNum", h.retrynum())});
      h.set_retrynum(retryNum);
      out = std::optional<std::vector<transfer::Task>>();
      return;
    }
    t->Frags.Store(fragId, rec);
    const auto n = static_cast<int64_t>(files.size());
    t->ConcurrentFileNum.fetch_add(n);
    t->ConcurrentFileSize.fetch_add(scanSize);
    deps_.load->FileInc(n);
    deps_.load->FileIncWithTaskId(job.jobid(), n);
    log.Info("loadManager.FileLoad Inc", {Int("inc files num", n)});
    out = std::move(tasks);
  });
  return out;
}

void mainWorker::StartFragFiles(const ContextPtr& workCtx, const std::shared_ptr<task>& t, int64_t fragId,
                                std::vector<transfer::Task> tasks) {
  Go([this, workCtx, t, fragId, tasks = std::move(tasks)] {
    const cx_logger::Logger log = deps_.log.With({String("jobId", t->JobInfo->jobid()), Int("fragId", fragId)});
    Guard(log, "transferTasks panic", [&] {
      if (tasks.empty()) {
        // Nothing will come back to trigger the report: tell the lister at once, so that it can
        // conclude the job.
        if (auto rec = t->Frags.Load(fragId)) SubmitFragReport(workCtx, t, *rec);
        return;
      }
      deps_.load->FragInc();
      for (const transfer::Task& tk : tasks) {
        log.Info("migrate file", {String("filePath", tk.FilePath)});
        auto st = t->Ap->Submit(t->Ctx, group_->Held([this, t, tk] {
          const cx_logger::Logger flog = deps_.log.With({String("jobId", tk.TaskId), Int("fragId", tk.FragId),
                                                         Int("fileId", tk.FileId), String("filePath", tk.FilePath)});
          Guard(flog, "PoolFuncWrapper panic", [&] {
            const auto start = clock_->Now();
            t->Transfer->Transfer(t->Ctx, tk, *t->FragResultChan, t->TaskState.load());
            flog.Info("TransferEnd", {String("task", tk.FilePath), cx_logger::Float("cost", Seconds(clock_->Now() - start))});
          });
        }));
        if (!st) {
          log.Error("SubmitTaskException", {ErrField(st.error())});
          transfer::FileResult res;
          res.TaskId = tk.TaskId;
          res.FragId = tk.FragId;
          res.Size = tk.Size;
          res.FileId = tk.FileId;
          res.FilePath = tk.FilePath;
          res.Err = cx_common::Error("SubmitTaskException:" + st.error().Text());
          ProcessFileResult(workCtx, t, res);
        }
      }
    });
  });
}

void mainWorker::consumeFrag(const std::shared_ptr<task>& t) {
  const std::string& jobId = t->JobInfo->jobid();
  const cx_logger::Logger log = deps_.log.With({String("jobId", jobId)});
  const Timings& tm = settings_.timings;
  log.Info("consumeFrag");
  auto client = deps_.lister->Client();
  ::api::ReceiveFragRequest req;
  req.set_workerip(settings_.WorkerIp);
  req.set_workerport(settings_.WorkerPort);
  req.set_isquarl(settings_.IsQuarl);
  req.set_region(settings_.Region);
  req.set_jobid(jobId);
  while (!t->Ctx->Done()) {
    if (t->Transfer->GetSpeedInfo(t->Ctx).limit == 0) {
      log.Info("speed not allocated, skip ReceiveFrag");
      (void)Sleep(t->Ctx, tm.fragIdlePause);  // an ended job ends the loop at its test
      continue;
    }
    if (deps_.load->OverLoad(t->Ctx, jobId)) {
      log.Debug("process is overload");
      (void)Sleep(t->Ctx, tm.fragIdlePause);
      continue;
    }
    Result<::api::ReceiveFragResponse> resp = cx_common::Fail(std::string(kNoListerConn));
    if (client) {
      auto [ctx, cancel] = cx_common::WithTimeout(t->Ctx, tm.callTimeout);
      resp = (*client)->ReceiveFrag(ctx, req);
      cancel();
    } else {
      resp = cx_common::Fail(client.error());
    }
    if (!resp) {
      // The job ended during the call, which cancelled it: no failure of the lister.
      if (t->Ctx->Done()) continue;
      // The lister says "empty queue" in the status text alone.
      if (resp.error().Message() == kEmptyQueue) {
        log.Info("no frag to be process, please wait");
      } else {
        log.Log(ListerCallFailureLevel(), "ReceiveFragError", {ErrField(resp.error()), String("request", Json(req))});
        client = deps_.lister->Client();
      }
      (void)Sleep(t->Ctx, tm.fragErrorPause);
      continue;
    }
    if (!resp->has_frag()) {
      log.Info("ReceiveJobFragIsNil", {String("request", Json(req))});
      (void)Sleep(t->Ctx, tm.fragIdlePause);
      continue;
    }
    const ::api::Frag& frag = resp->frag();
    std::vector<File> files;
    files.reserve(static_cast<size_t>(frag.files_size()));
    for (const ::api::SendFile& f : frag.files())
      files.push_back({f.path(), f.size(), f.uploadid(), f.srcetag(), f.srccrc64()});
    auto st = MigrateFrag(cx_common::Background(), frag.taskid(), frag.fragid(), files, frag.retrynum(),
                          frag.scansize());
    if (!st) {
      log.Error("MigrateFragError", {ErrField(st.error()), Int("fragId", frag.fragid())});
      (void)Sleep(t->Ctx, tm.fragIdlePause);
    }
  }
  log.Warn("task ctx done", {ErrField(t->Ctx->Err().error())});
}

void mainWorker::ReportFileResult(const std::shared_ptr<task>& t) {
  const cx_logger::Logger log = deps_.log.With({String("jobId", t->JobInfo->jobid())});
  for (;;) {
    auto res = t->FragResultChan->Receive(t->Ctx);
    if (!res) {
      log.Info(t->Ctx->Done() ? "ReportFileResult Complete" : "FragResultChanClosed");
      return;
    }
    ProcessFileResult(t->Ctx, t, *res);
  }
}

void mainWorker::ProcessFileResult(const ContextPtr& ctx, const std::shared_ptr<task>& t,
                                   const transfer::FileResult& res) {
  const cx_logger::Logger log = deps_.log.With({String("jobId", res.TaskId), Int("fragId", res.FragId),
                                                Int("fileId", res.FileId), String("filePath", res.FilePath)});
  if (res.Err) log.Info("TransferFileFail", {ErrField(*res.Err)});
  else log.Info("TransferFileSuccess");
  Guard(log, "ProcessFileResult panic", [&] {
    std::shared_ptr<::api::FragResult> done;
    {
      std::lock_guard lock(t->mu);
      // The teardown has settled the job's counts: a result of a copy still in flight then
      // changes nothing.
      if (t->Ctx->Done()) {
        log.Warn("file result of a torn-down job dropped");
        return;
      }
      deps_.load->FileDec(1);
      deps_.load->FileDecWithTaskId(res.TaskId, 1);
      auto found = t->Frags.Load(res.FragId);
      if (!found) {
        log.Error("FragIsNil");
        return;
      }
      ::api::FragResult& f = **found;
      f.set_waitmigratenum(f.waitmigratenum() - 1);
      t->ConcurrentFileNum.fetch_sub(1);
      t->ConcurrentFileSize.fetch_sub(res.Size);
      auto& waiting = *f.mutable_waitmigratefiles();
      auto it = waiting.find(res.FileId);
      if (it == waiting.end()) {
        log.Error("FileIsNil");
        return;
      }
      ::api::File file = it->second;
      file.set_size(res.Size);
      file.set_srcetag(res.SrcEtag);
      file.set_srccrc64(res.SrcCrc64);
      file.set_dstetag(res.DstEtag);
      file.set_dstcrc64(res.DstCrc64);
      file.set_dstpath(DstPathEscape(res.DstPath));
      if (res.Err) {
        file.set_failedreason(res.Err->Text());
        file.set_uploadid(res.UploadId);  // the unfinished upload a later run resumes
        f.set_failedsize(f.failedsize() + res.Size);
        f.set_failednum(f.failednum() + 1);
        (*f.mutable_failedfiles())[res.FileId] = std::move(file);
      } else {
        f.set_successfulsize(f.successfulsize() + res.Size);
        f.set_successfulnum(f.successfulnum() + 1);
        (*f.mutable_successfiles())[res.FileId] = std::move(file);
      }
      waiting.erase(it);
      if (f.waitmigratenum() == 0) {
        deps_.load->FragDec();
        done = *found;
      }
    }
    if (done) SubmitFragReport(ctx, t, done);
  });
}

void mainWorker::SubmitFragReport(const ContextPtr& ctx, const std::shared_ptr<task>& t,
                                  const std::shared_ptr<::api::FragResult>& frag) {
  auto st = t->RpcAp->Submit(t->Ctx, group_->Held([this, ctx, t, frag] {
    Guard(deps_.log.With({String("jobId", frag->taskid()), Int("fragId", frag->fragid())}), "ReportFragResult panic",
          [&] { ReportFragResult(ctx, t, frag); });
  }));
  // Refused only once the job is torn down: the lister's frag time-out takes the frag back.
  (void)st;
}

void mainWorker::ReportFragResult(const ContextPtr& ctx, const std::shared_ptr<task>& t,
                                  const std::shared_ptr<::api::FragResult>& frag) {
  const cx_logger::Logger log = deps_.log.With({String("jobId", frag->taskid()), Int("fragId", frag->fragid())});
  // Drops the frag's record (the caller holds t->mu); a record stored since under the same id
  // is another frag's and stays.
  auto drop = [&] {
    log.Info("DeleteFrag", {Int("fragId", frag->fragid())});
    if (auto held = t->Frags.Load(frag->fragid()); held && *held == frag) t->Frags.Delete(frag->fragid());
  };
  // One report: sent again at once while the lister's answer is of no use to a frag re-sent
  // meanwhile, so that only refusals count as failed tries.
  bool dropped = false;
  auto report = [&](int) -> cx_common::Status {
    for (;;) {
      ::api::ReceiveFragResultRequest req;
      {
        // A newer retry taken over meanwhile changes the record's retry count.
        std::lock_guard lock(t->mu);
        *req.mutable_fragresult() = *frag;
      }
      log.Info("ReportFragResult Request",
               {Int("successFileNum", req.fragresult().successfulnum()),
                Int("successfulSize", req.fragresult().successfulsize()), Int("failFileNum", req.fragresult().failednum()),
                Int("failSize", req.fragresult().failedsize()), Int("fileNum", req.fragresult().filenum()),
                Int("fileSize", req.fragresult().size())});
      Result<::api::ReceiveFragResultResponse> resp = cx_common::Fail(std::string(kNoListerConn));
      if (auto c = deps_.lister->Client()) {
        // A lister that takes the call and never answers must not hold a report worker for ever.
        auto [callCtx, cancel] = cx_common::WithTimeout(ctx, settings_.timings.callTimeout);
        resp = (*c)->ReceiveFragResult(callCtx, req);
        cancel();
      } else {
        resp = cx_common::Fail(c.error());
      }
      log.Info("ReportFragResult Response",
               {String("resp", resp ? Json(*resp) : ""), String("error", resp ? "" : resp.error().Text())});
      if (!resp) {
        log.Error("ReceiveFragResultException", {ErrField(resp.error())});
        return cx_common::Fail(resp.error());
      }
      if (!resp->res()) return cx_common::Fail("the lister refused the frag result");
      std::lock_guard lock(t->mu);
      if (frag->retrynum() == req.fragresult().retrynum()) {
        drop();
        dropped = true;
        return cx_common::Ok();
      }
      // The frag was re-sent while this report was on its way: the lister has answered a result
      // of no use to it, and takes the same outcome under the newer count.
      log.Info("FragRetryRaisedDuringReport",
               {Int("reportedRetryNum", req.fragresult().retrynum()), Int("retryNum", frag->retrynum())});
    }
  };
  // Once the job is gone every further try fails at once. The pause follows the last try too.
  const int tries = static_cast<int>(std::clamp<int64_t>(settings_.UpdateFragResultRetryNum, 1, INT_MAX));
  (void)cx_common::Retry(root_, *clock_,
                         cx_common::RetryPolicy::Fixed(tries, settings_.timings.fragResultRetryPause).WaitingAfterLast(),
                         report, [&](const cx_common::Error&, int) {
                           return ctx->Done() || t->Ctx->Done() ? cx_common::RetryVerdict::Stop()
                                                                : cx_common::RetryVerdict::Again();
                         });
  if (dropped) return;
  std::lock_guard lock(t->mu);
  drop();
}

}  // namespace worker::service
