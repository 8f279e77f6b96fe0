#include "worker/pkg/transfer/pipeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <set>

#include "framework/cx_common/date.h"
#include "framework/cx_common/ratelimit.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_common/md5.h"
#include "framework/cx_logger/applog.h"
#include "api/lister/workerview/task_state.h"
#include "trelkit/errors.h"
#include "trelkit/multipart.h"
#include "worker/pkg/loadmanager/metrics.h"
#include "worker/pkg/monitor/monitor.h"
#include "worker/pkg/scheduler/limiter/limiter.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/chunkqueue.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/verify.h"

#include "api/migrate_rpc_lister.pb.h"

namespace worker::transfer {

namespace lg = cx_logger;
using cx_common::Error;
using cx_common::ErrorKind;

namespace {

constexpr int64_t kFileRequestRate = 100;  // requests per second started for one file
// How long the abort of a file's upload may take once the job's context has ended.
constexpr cx_common::Duration kAbortTimeout = std::chrono::seconds(30);

lg::Field ErrField(const std::optional<Error>& e) { return e ? lg::ErrorField(*e) : lg::Null("error"); }

// Runs a callable when the scope ends.
template <typename F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

}  // namespace

namespace {

// The service's answer that failed the call: its own, or that of the last attempt of a call
// that gave up after the client's retries.
const trelkit::ErrorResponse* ServiceAnswer(const Error& err) {
  if (const auto* r = trelkit::AsErrorResponse(err)) return r;
  if (const auto* retry = trelkit::AsRetryError(err); retry && !retry->Errs.empty()) {
    return trelkit::AsErrorResponse(retry->Errs.back());
  }
  return nullptr;
}

std::string RequestId(const Error& err) {
  const auto* r = ServiceAnswer(err);
  return r ? r->RequestID : std::string();
}

// Counts each 5xx answer a failed call of the job met, by its status: every attempt of a call
// that gave up after the client's retries, else the call's own answer.
void CountServerErrors(const std::string& jobId, const Error& err) {
  auto one = [&](const Error& e) {
    const auto* r = trelkit::AsErrorResponse(e);
    const int status = r ? r->StatusCode() : e.PeerStatus();
    if (status >= 500 && status <= 599) loadmanager::UpdateJobServerError(jobId, status);
  };
  if (const auto* retry = trelkit::AsRetryError(err); retry && !retry->Errs.empty()) {
    for (const Error& e : retry->Errs) one(e);
  } else {
    one(err);
  }
}

}  // namespace

bool IsSlowDown(const Error& err) {
  const auto* r = ServiceAnswer(err);
  return r != nullptr && r->StatusCode() == 503 && r->Code.starts_with("SlowDown");
}

int64_t PartSizeFor(int64_t size, int64_t configuredPartSize, bool isUss) {
  if (isUss && size > 0) return size;
  const int64_t configured = std::max(configuredPartSize, kMinPartSize);
  const auto byCount = static_cast<int64_t>(std::ceil(static_cast<double>(size) / static_cast<double>(kMaxParts)));
  return std::max(byCount, configured);
}

FileParts PartsFor(int64_t size, int64_t partSize) {
  FileParts p;
  p.partSize = partSize;
  if (partSize > 0) {
    p.partsNum = static_cast<int64_t>(std::ceil(static_cast<double>(size) / static_cast<double>(partSize)));
  }
  if (p.partsNum < 1) p.partsNum = 1;
  return p;
}

std::pair<int64_t, int64_t> GetStartEnd(int64_t size, int64_t i, int64_t partSize) {
  const int64_t start = i * partSize;
  const int64_t stop = std::min((i + 1) * partSize, size);
  return {start, stop};
}

ChunkSpan ChunkSpanFor(int64_t size, int64_t i, int64_t partSize) {
  auto [start, stop] = GetStartEnd(size, i, partSize);
  return ChunkSpan{start, std::max<int64_t>(0, std::min(start + partSize - 1, stop - 1)), stop - start};
}

// ---- New ----------------------------------------------------------------------------------

TransferPipeline::TransferPipeline(Private, cx_common::ContextPtr ctx, TransferSettings settings)
    : ctx_(std::move(ctx)),
      settings_(std::move(settings)),
      clock_(cx_common::OrSystemClock(settings_.clock)),
      logger_(settings_.logger ? *settings_.logger : cx_logger::AppLogger()) {}

TransferPipeline::~TransferPipeline() {
  if (stopFeeder_) stopFeeder_();
  if (feeder_.joinable() && feeder_.get_id() != std::this_thread::get_id()) feeder_.join();
}

cx_common::Result<std::shared_ptr<TransferPipeline>> New(const cx_common::ContextPtr& ctx, std::shared_ptr<TransInMem> in,
                                                         std::shared_ptr<TransOutMem> out,
                                                         std::shared_ptr<tokenbucket::TokenBucket> qpsLimiter,
                                                         std::shared_ptr<const api::JobInfo> jobInfo,
                                                         TransferSettings settings) {
  if (!jobInfo) return cx_common::Fail(ErrorKind::kInvalidArgument, "transfer pipeline without a job");
  if (!qpsLimiter) return cx_common::Fail(ErrorKind::kInvalidArgument, "transfer pipeline without a request-token bucket");
  settings.FileMigrateTryTimes = std::max(settings.FileMigrateTryTimes, 1);
  settings.PartSize = std::max(settings.PartSize, kMinPartSize);
  auto p = std::make_shared<TransferPipeline>(TransferPipeline::Private{}, ctx ? ctx : cx_common::Background(),
                                              std::move(settings));
  p->jobId_ = jobInfo->jobid();
  // The pipeline's own context under the job's: its feeder and queue also stop when the pipeline goes.
  auto [own, cancel] = cx_common::WithCancel(p->ctx_);
  p->feederCtx_ = own;
  p->stopFeeder_ = cancel;
  const cx_logger::Logger log = p->logger_.With({lg::String("jobId", p->jobId_)});

  p->trans_.QpsLimiter = std::move(qpsLimiter);
  p->trans_.JobInfo = std::move(jobInfo);
  p->trans_.Pool = NewTm(own, p->jobId_, p->settings_.clock, p->settings_.logger);
  p->trans_.In = std::move(in);
  p->trans_.Out = std::move(out);

  std::weak_ptr<TransferPipeline> weak = p;
  PartFunc fn = [weak](std::shared_ptr<TaskChunkNode> tn) {
    if (auto self = weak.lock()) {
      self->Wrapper(tn);
    } else if (tn && tn->ResultChan) {
      ChunkResult r;
      r.ChunkNum = tn->ChunkNum;
      r.Err = Error(ErrorKind::kUnavailable, "the job's transfer pipeline is gone");
      (void)tn->ResultChan->Send(tn->Ctx, std::move(r));  // nobody may be left to read it
    }
  };
  EndpointPoolManager& pools = p->settings_.pools ? *p->settings_.pools : EPManager();
  auto pool = pools.LoadOrInitEPool(p->jobId_, p->settings_.PerHostMaxIdle, std::move(fn));
  if (!pool) return cx_common::Fail(pool.error());
  if (!*pool) return cx_common::Fail(ErrorKind::kInternal, "no part pool was made for job " + p->jobId_);
  auto sch = NewSch(own, *pool, p->jobId_, p->settings_);
  if (!sch) {
    pools.DeleteEPool(p->jobId_);
    return cx_common::Fail(sch.error());
  }
  p->trans_.Sch = *sch;
  loadmanager::SetJobTotalThread(p->jobId_, p->settings_.PerHostMaxIdle);
  p->feeder_ = std::jthread([raw = p.get()] { raw->Consume(); });
  log.Info("NewTransfer success");
  return p;
}

SpeedInfo TransferPipeline::GetSpeedInfo(const cx_common::ContextPtr& ctx) { return trans_.Sch->GetSpeedInfo(ctx); }

cx_common::Status TransferPipeline::SpeedAllocate(const cx_common::ContextPtr&, int64_t speed) {
  loadmanager::SetJobBandWidth(jobId_, speed);
  return trans_.Sch->UpdateSpeed(speed);
}

void TransferPipeline::Release() {
  trans_.Pool->Release();
  if (ctx_->Done() && feeder_.joinable() && feeder_.get_id() != std::this_thread::get_id()) feeder_.join();
}

bool TransferPipeline::Pause(const cx_common::ContextPtr& ctx, cx_common::Duration d) const {
  if (d <= cx_common::Duration::zero()) return !ctx->Done();
  return clock_->SleepFor(ctx, d);
}

// ---- The feeder and the part copier -------------------------------------------------------

void TransferPipeline::Consume() {
  const cx_logger::Logger log = logger_.With({lg::String("jobId", jobId_)});
  for (;;) {
    if (feederCtx_->Done()) {
      log.Info("task ctx done", {lg::ErrorField(feederCtx_->Err().error())});
      return;
    }
    std::shared_ptr<TaskChunkNode> tn = trans_.Pool->ConsumeChunk();
    if (!tn) {
      log.Info("ConsumeChunk got nil");
      continue;
    }
    const std::string id = ChunkId(*tn);
    log.Debug("Consume.Tn Invoke.Start", {lg::String("tn.id", id)});
    if (auto s = trans_.Sch->Invoke(tn); !s) {
      ChunkResult r;
      r.ChunkNum = tn->ChunkNum;
      r.Err = Error(s.error().Kind(), "thread pool invoke err: " + s.error().Text());
      // The file's result queue has room for all its chunks, so this never waits on the collector.
      if (tn->ResultChan) (void)tn->ResultChan->Send(tn->Ctx, std::move(r));  // a file gone reads nothing
    }
    log.Debug("Consume.Tn Invoke.Done", {lg::String("tn.id", id)});
  }
}

void TransferPipeline::Wrapper(const std::shared_ptr<TaskChunkNode>& tn) {
  const cx_logger::Logger log = logger_.With({lg::String("jobId", jobId_)});
  if (!tn || !tn->ParentTask || !tn->ParentFile || !tn->ResultChan) {
    log.Error("invalid task chunk node", {lg::String("param", tn ? ChunkId(*tn) : "null")});
    return;
  }
  const cx_common::ContextPtr chunkCtx = tn->Ctx ? tn->Ctx : ctx_;
  ChunkResult res;
  res.ChunkNum = tn->ChunkNum;
  bool downloaded = false;
  Defer send{[&] {
    if (!downloaded) trans_.Sch->RecoverSpeed(tn);
    if (res.Err) log.Warn("transfer error", {lg::String("tn.Task", tn->ParentTask->FilePath), lg::ErrorField(*res.Err)});
    (void)tn->ResultChan->Send(chunkCtx, std::move(res));  // fails only when the file was given up
  }};
  // Counted at work until just before its result goes (declared after `send`, so it ends first).
  loadmanager::AddJobRunningThread(jobId_, 1);
  Defer idle{[&] { loadmanager::AddJobRunningThread(jobId_, -1); }};
  if (!trans_.In || !trans_.Out) {
    res.Err = Error(ErrorKind::kInternal, std::string(kTransNil));
    return;
  }
  // A crash in a source or the uploader fails this chunk; the result would otherwise go out
  // without an error and without an ETag.
  try {
    CopyChunk(tn, chunkCtx, res, downloaded);
  } catch (const std::exception& e) {
    res.Err = Error(ErrorKind::kInternal, std::string("part copier crashed: ") + e.what());
  } catch (...) {
    res.Err = Error(ErrorKind::kInternal, "part copier crashed");
  }
}

void TransferPipeline::CopyChunk(const std::shared_ptr<TaskChunkNode>& tn, const cx_common::ContextPtr& chunkCtx,
                                 ChunkResult& res, bool& downloaded) {
  const cx_logger::Logger log = logger_.With({lg::String("jobId", jobId_)});
  const std::string id = ChunkId(*tn);
  // FileMigrateTryTimes tries, FileMigrateRetryInterval after each failure (the last included);
  // a slow-down starts the count again. The outcome is the last try's, in `res`.
  enum class Next { kStop, kAgain, kAnew } next = Next::kStop;
  (void)cx_common::Retry(
      chunkCtx, *clock_, cx_common::RetryPolicy::Fixed(settings_.FileMigrateTryTimes, settings_.FileMigrateRetryInterval).WaitingAfterLast(),
      [&](int attempt) -> cx_common::Status {
        const int i = attempt - 1;
        next = Next::kStop;
        if (tn->Parts) {
          if (auto it = tn->Parts->find(tn->ChunkNum); it != tn->Parts->end()) {
            res.Etag = it->second.ETag;
            res.Err.reset();
            log.Info("part already exists", {lg::String("filePath", tn->ParentTask->FilePath), lg::Int("partNumber", tn->ChunkNum),
                                             lg::String("etag", res.Etag), lg::String("uploadId", tn->UploadId)});
            return cx_common::Ok();
          }
        }
        if (chunkCtx->Done()) {
          res.Err = chunkCtx->Err().error();
          return cx_common::Fail(*res.Err);
        }
        const auto began = clock_->Now();
        auto [attemptCtx, endAttempt] = cx_common::WithTimeout(chunkCtx, settings_.PartAttemptTimeout(tn->ChunkSize));
        const Task task = *tn->ParentTask;
        auto body = trans_.In->Download(attemptCtx, task, *tn, *trans_.QpsLimiter);
        if (!body) {
          res.Err = body.error();
          CountServerErrors(jobId_, body.error());
          next = Next::kAgain;
          if (IsSlowDown(body.error())) {
            log.Info("Wrapper.Tn.Download ignore vabo.SlowDown error",
                     {lg::String("tn.id", id), lg::String("filepath", task.FilePath), lg::String("requestId", RequestId(body.error()))});
            next = Next::kAnew;
          }
          endAttempt();
          if (!trans_.In->CheckErrorCanRetry(res.Err)) next = Next::kStop;
          return cx_common::Fail(*res.Err);
        }
        downloaded = true;
        loadmanager::UpdateJobDownTimes(jobId_);
        std::optional<Error> upErr;
        if (!tn->UploadId.empty()) {
          auto etag = trans_.Out->UploadPart(attemptCtx, *tn, std::move(*body));
          if (etag) {
            res.Etag = std::move(*etag);
          } else {
            upErr = etag.error();
          }
        } else {
          auto obj = trans_.Out->Put(attemptCtx, *tn, std::move(*body));
          if (obj) {
            res.Path = std::move(obj->dstPath);
            res.Etag = std::move(obj->etag);
            res.Crc64 = std::move(obj->crc64);
          } else {
            upErr = obj.error();
          }
        }
        endAttempt();
        const double cost = std::chrono::duration<double>(clock_->Now() - began).count();
        if (!upErr) {
          loadmanager::ObserveJobAvgDelay(jobId_, cost);
          res.Err.reset();
          return cx_common::Ok();
        }
        res.Err = upErr;
        CountServerErrors(jobId_, *upErr);
        const std::vector<lg::Field> fields = {lg::String("tn.id", id), lg::Int("i", i), lg::Float("cost", cost), lg::ErrorField(*upErr)};
        log.Debug("Wrapper.Tn.i.err", fields);
        next = Next::kAgain;
        if (IsSlowDown(*upErr)) {
          log.Info("Wrapper.Tn.Upload ignore vabo.SlowDown error", fields);
          next = Next::kAnew;
        }
        return cx_common::Fail(*upErr);
      },
      [&](const cx_common::Error&, int) {
        switch (next) {
          case Next::kAgain: return cx_common::RetryVerdict::Again();
          case Next::kAnew: return cx_common::RetryVerdict::AgainAnew();
          default: return cx_common::RetryVerdict::Stop();
        }
      });
}

// ---- One file -----------------------------------------------------------------------------

void TransferPipeline::Transfer(const cx_common::ContextPtr& ctx, Task task, cx_common::Channel<FileResult>& resultChan,
                                int32_t taskState) {
  // The job's service layer may let go of the pipeline while its files are still in flight.
  const std::shared_ptr<TransferPipeline> keep = shared_from_this();
  const cx_common::ContextPtr c = ctx ? ctx : ctx_;
  FileResult result;
  result.TaskId = task.TaskId;
  result.FragId = task.FragId;
  result.Size = task.Size;
  result.FileId = task.FileId;
  result.FilePath = task.FilePath;
  result.UploadId = task.UploadId;
  // A crash anywhere fails the file: before the upload set-up no error is preset, and a result
  // sent without one would count a file never copied as a success.
  auto crashed = [&](std::string_view what) {
    logger_.Error("Transfer crashed", {lg::String("jobId", task.TaskId), lg::String("file", task.FilePath),
                                       lg::String("err", std::string(what))});
    if (!result.Err) result.Err = Error(ErrorKind::kInternal, std::string(kUnknownError));
  };
  try {
    TransferFile(c, task, result, taskState);
  } catch (const std::exception& e) {
    crashed(e.what());
  } catch (...) {
    crashed("unknown exception");
  }
  if (auto s = resultChan.Send(c, std::move(result)); !s) {
    logger_.Error("Transfer result dropped", {lg::String("jobId", task.TaskId), lg::String("file", task.FilePath),
                                              lg::ErrorField(s.error())});
  }
}

namespace {

enum class Overwrite { kCopy, kSkip, kFail };

int64_t DecimalOrZero(const std::string& s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

void TransferPipeline::TransferFile(const cx_common::ContextPtr& ctx, Task& task, FileResult& result, int32_t taskState) {
  const cx_logger::Logger log = logger_.With({lg::String("jobId", task.TaskId)});
  // State check.
  if (api::lister::workerview::EndsJob(taskState)) {
    result.Err = Error(ErrorKind::kCancelled, std::string(kTaskStatePrefix) + api::lister::workerview::TaskStateText(taskState));
    return;
  }
  if (!trans_.In || !trans_.Out) {
    result.Err = Error(ErrorKind::kInternal, std::string(kTransNil));
    return;
  }

  // Source metadata, with retries (the pause also follows the last failed attempt).
  // The outcome is the last try's, also when the context ends during a pause.
  cx_common::Result<SourceMeta> meta = cx_common::Fail(ErrorKind::kInternal, "DownloadMeta not tried");
  (void)cx_common::Retry(
      ctx, *clock_, cx_common::RetryPolicy::Fixed(settings_.FileMigrateTryTimes, settings_.FileMigrateRetryInterval).WaitingAfterLast(),
      [&](int) -> cx_common::Status {
        meta = trans_.In->DownloadMeta(ctx, task, *trans_.QpsLimiter);
        if (meta) return cx_common::Ok();
        CountServerErrors(jobId_, meta.error());
        return cx_common::Fail(meta.error());
      },
      [&](const cx_common::Error& e, int) {
        const std::optional<Error> err = e;
        if (!trans_.In->CheckErrorCanRetry(err)) return cx_common::RetryVerdict::Stop();
        log.Warn("DownloadMeta error, retry", {lg::String("file", task.FilePath), ErrField(err)});
        return cx_common::RetryVerdict::Again();
      });
  if (meta && meta->size < 0) {
    meta = cx_common::Fail(ErrorKind::kInvalidArgument, "source reports a negative size " + std::to_string(meta->size));
  }
  if (!meta) {
    log.Error("DownloadMeta error", {lg::String("file", task.FilePath), lg::ErrorField(meta.error())});
    result.Err = meta.error();
    return;
  }
  const int64_t size = meta->size;
  result.Size = size;
  // Every read from here on is of the version the metadata read saw.
  task.Version = meta->version;
  if (!task.ListedEtag.empty() && !meta->version.etag.empty() &&
      !SameEntityTag(task.ListedEtag, meta->version.etag)) {
    log.Info("source changed after listing, copying the current version",
             {lg::String("file", task.FilePath), lg::String("listedEtag", task.ListedEtag),
              lg::String("etag", meta->version.etag)});
  }

  // Overwrite check.
  // The result names the version copied: the member's own entry, else the entity tag its reads
  // were pinned to.
  result.SrcEtag = meta->header.Get("Etag");
  if (result.SrcEtag.empty()) result.SrcEtag = meta->version.etag;
  result.SrcCrc64 = meta->header.Get("Crc64");
  Overwrite decision = Overwrite::kCopy;
  if (task.OverWriteMode != 0) {
    auto head = trans_.Out->DstHeaderWithRetry(ctx, task.FilePath);
    monitor::GetMonitor()->Report(task.TaskId, 1, "upload-qps");
    if (!head) {
      if (head.error().PeerStatus() != 404) {
        result.Err = head.error();
        decision = Overwrite::kFail;
      }
    } else if (task.OverWriteMode == 1 || task.OverWriteMode == 2) {
      result.DstPath = head->dstPath;
      result.DstEtag = head->header.Get("Etag");
      result.DstCrc64 = head->header.Get("X-Vabo-Hash-Crc64ecma");
      const int64_t dstSize = DecimalOrZero(head->header.Get("Content-Length"));
      if (task.OverWriteMode == 2) {
        result.Size = dstSize;
        decision = Overwrite::kSkip;
      } else if (const std::string srcTime = meta->header.Get("LastModified"); srcTime.empty()) {
        decision = Overwrite::kSkip;
      } else {
        auto src = cx_common::ParseRFC1123(srcTime);
        auto dst = src ? cx_common::ParseRFC1123(head->header.Get("Last-Modified")) : cx_common::Result<cx_common::WallTime>();
        if (!src || !dst) {
          result.Err = src ? dst.error() : src.error();
          decision = Overwrite::kFail;
        } else if (*src <= *dst) {
          result.Size = dstSize;
          decision = Overwrite::kSkip;
        }
      }
    }
  }
  if (decision != Overwrite::kCopy) {
    log.Info("overWriteCheckSkipFile", {lg::String("file", task.FilePath), ErrField(result.Err),
                                        lg::Bool("ok", decision == Overwrite::kSkip)});
    return;
  }

  // Size limit, after the overwrite check so that a skipped file is never refused for its size.
  if (size > kMaxFileSize) {
    result.Err = Error(ErrorKind::kInvalidArgument, std::string(kFileTooLarge));
    return;
  }

  // Metadata keys: the service takes no "_" in a metadata name.
  {
    std::optional<std::string> bad;
    const int32_t headerType = trans_.JobInfo->migrationheadertype();
    if (headerType == 3) {
      if (!trans_.JobInfo->migrationheader().empty()) {
        DecodedCustomHeaders decoded = DecodeCustomHeaders(trans_.JobInfo->migrationheader());
        if (decoded.err) {
          log.Warn("MigrationHeaderCustomTypeError", {lg::Int("migrationHeaderType", headerType),
                                                      lg::String("migrationHeader", trans_.JobInfo->migrationheader())});
        }
        for (const CustomHeader& h : decoded.entries) {
          if (h.Vabo.find('_') != std::string::npos) {
            bad = h.Vabo;
            break;
          }
        }
      }
    } else if (headerType != 2) {
      for (const auto& [name, values] : meta->meta.All()) {
        if (name.find('_') != std::string::npos) {
          bad = name;
          break;
        }
      }
    }
    if (bad) {
      std::string key = *bad;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (auto pos = key.find("x-vabo-meta-"); pos != std::string::npos) key.erase(pos, 12);
      result.Err = Error(ErrorKind::kInvalidArgument, "meta key " + key + " contains _, VABO do not support _ in meta key");
      return;
    }
  }

  // From here a failure that says nothing else (a crash included) reports the file as "unknown".
  result.Err = Error(ErrorKind::kInternal, std::string(kUnknownError));

  task.Size = size;
  auto file = std::make_shared<File>();
  file->TaskId = task.TaskId;
  file->FragId = task.FragId;
  file->Bucket = task.DstBucket;
  file->FilePath = task.FilePath;
  file->Header = meta->header;
  file->Meta = meta->meta;
  file->IsUploadByPart = size > settings_.PartSize && !task.IsUss;
  file->ContentMd5 = meta->header.Get("ContentMd5");
  file->Crc64 = meta->header.Get("Crc64");
  task.PartSize = PartSizeFor(size, settings_.PartSize, task.IsUss);
  auto frozen = std::make_shared<const Task>(task);
  const FileParts parts = PartsFor(size, task.PartSize);

  auto chunkResults = std::make_shared<cx_common::Channel<ChunkResult>>(static_cast<size_t>(parts.partsNum));
  auto [fileCtx, cancelFile] = cx_common::WithCancel(ctx);
  Defer endFile{[&] { cancelFile(); }};

  std::string leftOpen;
  auto uploadId = ProduceChunkNode(fileCtx, chunkResults, frozen, file, leftOpen);
  if (!uploadId) {
    log.Error("produce task node error", {lg::String("filePath", task.FilePath), lg::ErrorField(uploadId.error())});
    result.Err = uploadId.error();
    result.UploadId = leftOpen;
    return;
  }
  // From here the result names the file's open upload, so that a failure (a crash included)
  // hands it back to the lister, which keeps it with the failed file for a later run to resume.
  result.UploadId = *uploadId;
  auto done = DoSelect(fileCtx, *file, *chunkResults, *uploadId, *frozen);
  if (!done) {
    result.Err = done.error();
    // A job torn down (or a worker stopping) takes no result: nobody would learn of the upload.
    // It is aborted on a context of its own; a later attempt of a job still running copies anew.
    if (!uploadId->empty() && ctx->Done()) {
      auto [abortCtx, endAbort] = cx_common::WithTimeout(cx_common::Background(), kAbortTimeout);
      if (AbortUpload(abortCtx, *file, *uploadId, log)) result.UploadId.clear();
      endAbort();
    }
    return;
  }

  // Sampled MD5 check: when no CRC-64 judged the copy and the service had no MD5 to check it by.
  if (file->Crc64.empty() && (file->IsUploadByPart || file->ContentMd5.empty())) {
    const SampleCheck check = CheckSample(trans_, settings_.sample, *file, *frozen, log);
    if (check.outcome == SampleOutcome::kMismatch || check.outcome == SampleOutcome::kUnreadable) {
      result.Err = check.err;
      // Only a proven difference removes the object; one that could not be read is kept unverified.
      if (check.outcome == SampleOutcome::kMismatch) {
        if (auto d = trans_.Out->DeleteFile(fileCtx, *file); !d) {
          log.Error("sample test delete fail", {lg::String("task", task.FilePath), lg::ErrorField(d.error())});
        }
      }
      return;
    }
    if (check.outcome == SampleOutcome::kPassed) log.Info("MD5 data sampling verification success");
  }
  result.Err.reset();
  result.DstPath = done->dstPath;
  result.DstEtag = done->etag;
  result.DstCrc64 = done->crc64;
}

namespace {

// An upload this job starts carries two marks past the parts of the file: part kJobMark holds
// the job's mark, part kVersionMark the job's mark and the source version the parts are read
// from. The service lists an unfinished upload's parts with their sizes and MD5 tags, so a later
// attempt of the job (after the worker was killed, on another worker) knows its own uploads and
// their versions by the service's answers alone; a completion names parts 1 to n only, so the
// marks never reach the object. A file cut into more parts than leaves room for them gets none.
constexpr int kJobMark = static_cast<int>(kMaxParts);
constexpr int kVersionMark = kJobMark - 1;
constexpr int64_t kMostMarkedParts = kVersionMark - 1;

std::string JobMark(const std::string& jobId) { return "unfinished upload of migration job " + jobId + "\n"; }

std::string VersionMark(const Task& task) {
  return JobMark(task.TaskId) + "source size " + std::to_string(task.Size) + "\nsource etag " +
         std::string(OpaqueTag(task.Version.etag)) + "\n";
}

bool Carries(const std::map<int, PartInfo>& parts, int number, const std::string& mark) {
  auto it = parts.find(number);
  return it != parts.end() && it->second.Size == static_cast<int64_t>(mark.size()) &&
         SameEntityTag(it->second.ETag, cx_common::Md5ToHex(mark));
}

// Every listed part of the file must have the size this cut gives it, the last one too: a
// resumed upload with a wrong-sized part would assemble a wrong object.
std::optional<Error> CheckListedParts(const std::map<int, PartInfo>& parts, const FileParts& fp, int64_t size) {
  const int64_t lastSize = size - (fp.partsNum - 1) * fp.partSize;
  for (const auto& [num, part] : parts) {
    if ((num < fp.partsNum && part.Size != fp.partSize) || (num == fp.partsNum && part.Size != lastSize)) {
      return Error(ErrorKind::kInvalidArgument, "partSize not match");
    }
  }
  return std::nullopt;
}

// The listed parts that are parts of the file (not the marks).
std::map<int, PartInfo> PartsOfFile(const std::map<int, PartInfo>& parts, const FileParts& fp) {
  std::map<int, PartInfo> out;
  for (const auto& [num, part] : parts) {
    if (num >= 1 && num <= fp.partsNum) out.emplace(num, part);
  }
  return out;
}

}  // namespace

struct TransferPipeline::OwnUpload {
  std::string id;
  std::map<int, PartInfo> parts;
};

bool TransferPipeline::AbortUpload(const cx_common::ContextPtr& ctx, const File& file, const std::string& uploadId,
                                   const cx_logger::Logger& log) {
  auto st = trans_.Out->AbortMultiUpload(ctx, file, uploadId);
  if (st) return true;
  const auto* answer = ServiceAnswer(st.error());
  if ((answer ? answer->StatusCode() : st.error().PeerStatus()) == 404) return true;
  log.Warn("AbortMultiUpload Error", {lg::String("file", file.FilePath), lg::String("uploadId", uploadId),
                                      lg::ErrorField(st.error())});
  return false;
}

cx_common::Status TransferPipeline::MarkUpload(const cx_common::ContextPtr& ctx, const std::shared_ptr<const Task>& task,
                                               const std::shared_ptr<const File>& file, const std::string& uploadId) {
  if (PartsFor(task->Size, task->PartSize).partsNum > kMostMarkedParts) return cx_common::Ok();
  // The job's mark first: an upload with it alone is known as the job's, of no known version.
  // Each mark is tried as a part is: FileMigrateTryTimes times, FileMigrateRetryInterval apart.
  for (const auto& [number, mark] : {std::pair{kJobMark, JobMark(task->TaskId)}, std::pair{kVersionMark, VersionMark(*task)}}) {
    for (int attempt = 1;; ++attempt) {
      auto st = trans_.Out->PutMark(ctx, file, uploadId, number, mark);
      if (st) break;
      CountServerErrors(jobId_, st.error());
      if (attempt >= settings_.FileMigrateTryTimes || !Pause(ctx, settings_.FileMigrateRetryInterval)) return st;
    }
  }
  return cx_common::Ok();
}

std::optional<TransferPipeline::OwnUpload> TransferPipeline::FindOwnUpload(const cx_common::ContextPtr& ctx, const Task& task,
                                                                           const File& file, const FileParts& fp,
                                                                           const cx_logger::Logger& log) {
  if (fp.partsNum > kMostMarkedParts) return std::nullopt;  // its uploads carry no marks
  auto uploads = trans_.Out->ListUploads(ctx, file);
  if (!uploads) {
    log.Warn("ListUploads Error, InitMultiUpload", {lg::String("file", task.FilePath), lg::ErrorField(uploads.error())});
    return std::nullopt;
  }
  const std::string jobMark = JobMark(task.TaskId);
  const std::string versionMark = VersionMark(task);
  std::optional<OwnUpload> chosen;
  for (const UnfinishedUpload& u : *uploads) {
    ListedParts listed = trans_.Out->ListParts(ctx, file, u.uploadId);
    if (listed.err) {
      log.Warn("ListParts Error, unfinished upload left as it is",
               {lg::String("file", task.FilePath), lg::String("uploadId", u.uploadId), lg::ErrorField(*listed.err)});
      continue;
    }
    if (!Carries(listed.parts, kJobMark, jobMark)) continue;  // another job's, or nobody's we know
    std::string why;
    if (task.Version.etag.empty()) {
      why = "the source names no version to compare";
    } else if (!Carries(listed.parts, kVersionMark, versionMark)) {
      why = "its parts are of another source version";
    } else if (auto mismatch = CheckListedParts(listed.parts, fp, task.Size)) {
      why = mismatch->Text();
    } else if (chosen) {
      why = "another upload of the job is resumed";
    }
    if (why.empty()) {
      chosen = OwnUpload{u.uploadId, PartsOfFile(listed.parts, fp)};
      log.Info("unfinished upload of the job resumed", {lg::String("file", task.FilePath), lg::String("uploadId", u.uploadId),
                                                        lg::Int("partsThere", static_cast<int64_t>(chosen->parts.size()))});
      continue;
    }
    log.Info("unfinished upload of the job not resumed: aborted",
             {lg::String("file", task.FilePath), lg::String("uploadId", u.uploadId), lg::String("why", why)});
    (void)AbortUpload(ctx, file, u.uploadId, log);
  }
  return chosen;
}

cx_common::Result<std::string> TransferPipeline::ProduceChunkNode(
    const cx_common::ContextPtr& ctx, const std::shared_ptr<cx_common::Channel<ChunkResult>>& chunkResults,
    const std::shared_ptr<const Task>& task, const std::shared_ptr<const File>& file, std::string& leftOpen) {
  const cx_logger::Logger log = logger_.With({lg::String("jobId", task->TaskId)});
  leftOpen.clear();
  const FileParts fp = PartsFor(task->Size, task->PartSize);
  std::shared_ptr<scheduler::limiter::ConcurrentTaskLimiter> bc =
      scheduler::limiter::NewSingleBigFileConcurrentLimiter(task->TaskId, task->FilePath);
  auto br = std::make_shared<cx_common::RateLimiter>(kFileRequestRate, cx_common::RateLimiter::kDefaultSlack, settings_.clock);
  auto known = std::make_shared<std::map<int, PartInfo>>();
  std::string uploadId;
  // The upload the frag names (an earlier run's, of the version the frag names beside it) is
  // resumed when its parts are of the version read now and have the sizes this cut gives them;
  // otherwise it is aborted: parts of another version, or of a version nobody recorded, would
  // make an object of two.
  if (!task->UploadId.empty()) {
    std::string why;
    if (fp.partsNum <= 1) {
      why = "the file travels in one part";
    } else if (task->ListedEtag.empty()) {
      why = "the frag names no source version for it";
    } else if (task->Version.etag.empty()) {
      why = "the source names no version to compare";
    } else if (!SameEntityTag(task->ListedEtag, task->Version.etag)) {
      why = "the source holds another version now (" + task->Version.etag + ", the upload's " + task->ListedEtag + ")";
    } else if (ListedParts listed = trans_.Out->ListParts(ctx, *file, task->UploadId); listed.err) {
      log.Info("ListParts Error, InitMultiUpload", {lg::String("file", task->FilePath), lg::String("uploadId", task->UploadId),
                                                    lg::ErrorField(*listed.err)});
      why = "its parts could not be listed";
    } else if (auto mismatch = CheckListedParts(listed.parts, fp, task->Size)) {
      log.Error("checkParts Error, clear invalid parts, InitMultiUpload",
                {lg::String("file", task->FilePath), lg::String("uploadId", task->UploadId), lg::Int("partsNum", fp.partsNum),
                 lg::Int("partSize", fp.partSize), lg::ErrorField(*mismatch)});
      why = mismatch->Text();
    } else {
      *known = PartsOfFile(listed.parts, fp);
      uploadId = task->UploadId;
    }
    if (uploadId.empty()) {
      log.Info("unfinished upload not resumed: aborted, the file is copied anew",
               {lg::String("file", task->FilePath), lg::String("uploadId", task->UploadId), lg::String("why", why)});
      if (!AbortUpload(ctx, *file, task->UploadId, log)) leftOpen = task->UploadId;
    }
  }
  if (fp.partsNum > 1 && uploadId.empty()) {
    if (std::optional<OwnUpload> own = FindOwnUpload(ctx, *task, *file, fp, log)) {
      uploadId = std::move(own->id);
      *known = std::move(own->parts);
    }
  }
  if (fp.partsNum > 1 && uploadId.empty()) {
    auto id = trans_.Out->InitMultiUpload(ctx, *file);
    if (!id) return cx_common::Fail(id.error());
    // The file's copy matters more than its mark: an upload left unmarked is only one that a
    // later attempt of the job, after this one was killed, does not know.
    if (auto marked = MarkUpload(ctx, task, file, *id); !marked) {
      log.Warn("unfinished upload not marked, copied all the same", {lg::String("file", task->FilePath),
                                                                     lg::String("uploadId", *id), lg::ErrorField(marked.error())});
    }
    uploadId = std::move(*id);
  }
  std::shared_ptr<const std::map<int, PartInfo>> parts = known;
  for (int64_t i = 0; i < fp.partsNum; ++i) {
    const ChunkSpan span = ChunkSpanFor(task->Size, i, fp.partSize);
    auto tn = std::make_shared<TaskChunkNode>();
    tn->Ctx = ctx;
    tn->ParentTask = task;
    tn->ParentFile = file;
    tn->UploadId = uploadId;
    tn->Parts = parts;
    tn->ChunkNum = static_cast<int>(i + 1);
    tn->ChunkSize = span.size;
    tn->Start = span.start;
    tn->End = span.end;
    tn->Timestamp = clock_->Now();
    tn->ResultChan = chunkResults;
    tn->Bc = bc;
    tn->Br = br;
    (void)trans_.Pool->ProduceChunk(std::move(tn));  // queuing cannot fail
  }
  log.Info("filePartsInfo", {lg::String("filePath", task->FilePath), lg::Int("fileSize", task->Size),
                             lg::Int("partsNum", fp.partsNum), lg::Int("partSize", fp.partSize)});
  return uploadId;
}

cx_common::Result<UploadedObject> TransferPipeline::DoSelect(const cx_common::ContextPtr& ctx, const File& file,
                                                             cx_common::Channel<ChunkResult>& chunkResults,
                                                             const std::string& uploadId, const Task& task) {
  const cx_logger::Logger log = logger_.With({lg::String("jobId", task.TaskId), lg::String("filePath", task.FilePath)});
  const int64_t n = PartsFor(task.Size, task.PartSize).partsNum;
  std::map<int, ChunkResult> got;
  std::optional<Error> firstErr;
  while (static_cast<int64_t>(got.size()) < n) {
    std::optional<ChunkResult> r = chunkResults.Receive(ctx);
    if (!r) {
      // The job was torn down: its chunks will not all report.
      Error e = ctx->Done() ? ctx->Err().error() : Error(ErrorKind::kInternal, "chunk results closed");
      return cx_common::Fail(firstErr ? *firstErr : e);
    }
    if (r->Err) {
      log.Warn("some parts transfer failed", {lg::Int("result", r->ChunkNum), lg::ErrorField(*r->Err)});
      if (!firstErr) firstErr = r->Err;
    }
    got.insert_or_assign(r->ChunkNum, std::move(*r));
  }
  UploadedObject obj;
  std::optional<Error> err;
  if (n <= 1) {
    const ChunkResult& only = got.begin()->second;
    obj.dstPath = only.Path;
    obj.etag = only.Etag;
    obj.crc64 = only.Crc64;
    err = only.Err;
  } else if (firstErr) {
    log.Info("file transfer failure", {lg::String("uploadId", uploadId), lg::ErrorField(*firstErr)});
    return cx_common::Fail(*firstErr);
  } else {
    PartsInfo list;
    for (const auto& [num, r] : got) list.push_back(PartInfo{num, 0, r.Etag});
    SortPartsInfo(list);
    trelkit::CompleteMultipartUploadOptions opt;
    for (const PartInfo& p : list) {
      trelkit::Object o;
      o.PartNumber = p.PartNumber;
      o.ETag = p.ETag;
      opt.Parts.push_back(std::move(o));
    }
    for (;;) {
      auto done = trans_.Out->CompleteMultiUpload(ctx, file, uploadId, opt);
      if (done) {
        obj = std::move(*done);
        break;
      }
      CountServerErrors(jobId_, done.error());
      if (!IsSlowDown(done.error())) {
        err = done.error();
        break;
      }
      log.Info("CompleteMultiUpload ignore vabo.SlowDown error", {lg::String("requestId", RequestId(done.error()))});
      if (!Pause(ctx, settings_.CompleteSlowDownPause)) {
        err = ctx->Err().error();
        break;
      }
    }
  }
  if (!err && !verifyCrc64(file, obj.crc64, log)) {
    err = Error(ErrorKind::kInternal, "crc64 check mismatch, src:" + file.Crc64 + ", dst:" + obj.crc64);
  }
  log.Info("file transfer finish", {ErrField(err)});
  if (err) return cx_common::Fail(*err);
  return obj;
}

}  // namespace worker::transfer
