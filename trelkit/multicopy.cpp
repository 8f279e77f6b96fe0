// Server-side copies of any size: the source's HEAD, the split into parts, one Copy or the copy in
// parts by a pool of part-copy tasks, and the completion.
#include "trelkit/multicopy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_common/worker_pool.h"
#include "trelkit/client.h"
#include "trelkit/encoding.h"
#include "trelkit/extended.h"
#include "trelkit/multipart.h"
#include "trelkit/record.h"

namespace trelkit {
namespace multicopy_impl {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMaxSingleCopy = 5368709120;  // 5 GiB: a source of this size still goes in one copy
constexpr size_t kJobsCapacity = 100;
// A split has at most 10000 parts, so the copy tasks never wait to hand in a result.
constexpr size_t kResultsCapacity = 10000;
constexpr std::chrono::milliseconds kPartRetryWait{10};
constexpr std::string_view kVersionMark = "?versionId=";

cx_common::Error FormatError(std::string_view source) {
  return cx_common::Error("sourceURL format error: " + std::string(source));
}

// The values of `name` in `query` read as a form query (pairs joined by "&", "+" a blank); nothing
// when a pair holds ";" or a malformed escape.
std::optional<std::vector<std::string>> QueryValuesOf(std::string_view query, std::string_view name) {
  std::vector<std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    if (*k == name) out.push_back(std::move(*v));
  }
  return out;
}

std::string ErrText(const std::optional<cx_common::Error>& e) { return e ? e->Text() : "<nil>"; }

// The body of one part-copy task: copies the parts it takes until the queue is closed and drained,
// each with up to RetryTimes attempts 10 ms apart, and hands in one result per part. A refusal
// (status 400 to 498) is final; 499, 5xx and failures without an answer are tried again.
void copyworker(const cx_common::ContextPtr& ctx, const ObjectService& s, cx_common::Channel<CopyJobs>& jobs,
                cx_common::Channel<CopyResults>& results) {
  const cx_common::ClockPtr clock = cx_common::OrSystemClock(s.client->Clock);
  while (auto job = jobs.Receive(cx_common::Background())) {
    const Chunk& ch = job->Chunk;
    job->Opt.XVaboCopySourceRange = "bytes=" + std::to_string(ch.OffSet) + "-" + std::to_string(ch.OffSet + ch.Size - 1);
    CopyResults r;
    r.PartNumber = ch.Number;
    auto attempt = [&](int) -> cx_common::Status {
      auto got = s.CopyPart(ctx, job->Name, job->UploadId, ch.Number, &job->Opt, job->Opt.XVaboCopySource, job->Ids);
      r.Resp = AnswerOf(got);
      if (got) {
        r.err.reset();
        r.res = std::move(got->Result);
        return cx_common::Ok();
      }
      r.err = got.error();
      r.res.reset();
      return cx_common::Fail(std::move(got.error()));
    };
    auto classify = [&](const cx_common::Error&, int) {
      const int status = r.Resp ? r.Resp->StatusCode : 0;
      return status >= 400 && status <= 498 ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again();
    };
    const auto policy = cx_common::RetryPolicy::Fixed(std::max(job->RetryTimes, 1), kPartRetryWait);
    (void)cx_common::Retry(ctx, *clock, policy, attempt, classify);
    (void)results.Send(cx_common::Background(), std::move(r));
  }
}

// The job of one chunk: the source text as given (CopyPart builds its header value) and, of the
// copy's headers, the conditions on the source and the source's encryption keys.
CopyJobs JobOf(std::string_view name, const std::string& uploadID, std::string_view sourceURL,
               const std::vector<std::string>& id, const ObjectCopyOptions* copy, const Chunk& ch) {
  CopyJobs job;
  job.Name = std::string(name);
  job.UploadId = uploadID;
  job.RetryTimes = 3;
  job.Chunk = ch;
  job.Ids = id;
  job.Opt.XVaboCopySource = std::string(sourceURL);
  if (copy != nullptr && copy->ObjectCopyHeaderOptions) {
    const ObjectCopyHeaderOptions& h = *copy->ObjectCopyHeaderOptions;
    job.Opt.XVaboCopySourceIfModifiedSince = h.XVaboCopySourceIfModifiedSince;
    job.Opt.XVaboCopySourceIfUnmodifiedSince = h.XVaboCopySourceIfUnmodifiedSince;
    job.Opt.XVaboCopySourceIfMatch = h.XVaboCopySourceIfMatch;
    job.Opt.XVaboCopySourceIfNoneMatch = h.XVaboCopySourceIfNoneMatch;
    job.Opt.XVaboCopySourceSSECustomerAglo = h.XVaboCopySourceSSECustomerAglo;
    job.Opt.XVaboCopySourceSSECustomerKey = h.XVaboCopySourceSSECustomerKey;
    job.Opt.XVaboCopySourceSSECustomerKeyMD5 = h.XVaboCopySourceSSECustomerKeyMD5;
  }
  return job;
}

using rec::Kind;
using rec::kOmit;
const rec::Field kMultiCopyFields[] = {
    TK_FIELD(MultiCopyOptions, OptCopy, "", Kind::Element, kOmit),
    TK_FIELD(MultiCopyOptions, PartSize, "", Kind::Element, kOmit),
    TK_FIELD(MultiCopyOptions, ThreadPoolSize, "", Kind::Element, kOmit),
};
const rec::RecordDesc kMultiCopy{"MultiCopyOptions", "", kMultiCopyFields, {}, &rec::Make<MultiCopyOptions>};

}  // namespace multicopy_impl

const rec::RecordDesc& Describe(const MultiCopyOptions*) { return multicopy_impl::kMultiCopy; }

cx_common::Result<ResponsePtr> ObjectService::innerHead(const cx_common::ContextPtr& ctx, std::string_view sourceURL,
                                                        const std::vector<std::string>& id) const {
  using multicopy_impl::kVersionMark;
  const size_t slash = sourceURL.find('/');
  if (slash == std::string_view::npos) return cx_common::Fail(multicopy_impl::FormatError(sourceURL));
  const std::string_view key = sourceURL.substr(slash + 1);
  // Signed, and perhaps with a session token: sent as securely as the client's own requests, and
  // an answer that could be altered on the way would change the part plan.
  const bool secure = client->BaseURL.BucketURL && client->BaseURL.BucketURL->scheme == "https";
  auto base = Url::Parse(std::string(secure ? "https://" : "http://") + std::string(sourceURL.substr(0, slash)));
  if (!base) return cx_common::Fail(std::move(base.error()));
  BaseURL u;
  u.BucketURL = std::move(*base);
  HttpClient h;
  h.Transport = client->client.Transport;  // the same signer
  const ClientPtr source = NewClient(u, h);
  if (!id.empty()) return source->Object.Head(ctx, key, nullptr, {id.front()});
  const size_t mark = key.find(kVersionMark);
  if (mark == std::string_view::npos) return source->Object.Head(ctx, key);
  auto versions = multicopy_impl::QueryValuesOf("versionId=" + std::string(key.substr(mark + kVersionMark.size())),
                                                "versionId");
  if (!versions) return cx_common::Fail(multicopy_impl::FormatError(sourceURL));
  return source->Object.Head(ctx, key.substr(0, mark), nullptr, {versions->empty() ? std::string() : versions->front()});
}

cx_common::Result<Reply<ObjectCopyResult>> ObjectService::MultiCopy(const cx_common::ContextPtr& ctx,
                                                                    std::string_view name, std::string_view sourceURL,
                                                                    const MultiCopyOptions* opt,
                                                                    const std::vector<std::string>& id) const {
  using multicopy_impl::copyworker, multicopy_impl::kJobsCapacity, multicopy_impl::kMaxSingleCopy,
      multicopy_impl::kMiB, multicopy_impl::kResultsCapacity;
  if (sourceURL.starts_with("http://") || sourceURL.starts_with("https://"))
    return cx_common::Fail(cx_common::Error("sourceURL format is invalid."));
  auto head = innerHead(ctx, sourceURL, id);
  if (!head) return cx_common::Fail(std::move(head.error()));
  if (id.size() > 1) return cx_common::Fail(cx_common::Error("wrong params"));
  static const MultiCopyOptions kNone;
  const MultiCopyOptions& o = opt != nullptr ? *opt : kNone;

  const std::optional<uint64_t> length = (*head)->ContentLength();
  if (!length || *length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return cx_common::Fail(WithResponse(cx_common::Error("the source's HEAD answer gives no size"), *head));
  const int64_t size = static_cast<int64_t>(*length);
  int64_t partSize = 0;
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  if (o.PartSize > 0) partSize = o.PartSize > kMost / kMiB ? kMost : o.PartSize * kMiB;
  auto split = SplitSizeIntoChunks(size, partSize);
  if (!split) return cx_common::Fail(std::move(split.error()));

  const ObjectCopyOptions* copy = o.OptCopy ? &*o.OptCopy : nullptr;
  if (split->Count == 0 || (size <= kMaxSingleCopy && !o.UseMulti())) return Copy(ctx, name, sourceURL, copy, id);

  const std::optional<InitiateMultipartUploadOptions> ini = CopyOptionsToMulti(copy);
  auto init = InitiateMultipartUpload(ctx, name, ini ? &*ini : nullptr);
  if (!init) return cx_common::Fail(std::move(init.error()));
  const std::string uploadID = init->Result.UploadID;

  cx_common::Channel<CopyJobs> jobs(kJobsCapacity);
  cx_common::Channel<CopyResults> results(kResultsCapacity);
  std::vector<Object> parts;
  std::optional<cx_common::Error> failure;
  {
    // Destroyed (every task joined) before the queues it works on. No more tasks than parts.
    const size_t workers = std::min(static_cast<size_t>(std::max(o.ThreadPoolSize, 1)), split->Chunks.size());
    cx_common::WorkerPool pool(workers + 1, "multicopy");
    for (size_t i = 0; i < workers; ++i) {
      (void)pool.Submit(cx_common::Background(), [&] { copyworker(ctx, *this, jobs, results); });
    }
    (void)pool.Submit(cx_common::Background(), [&] {
      for (const Chunk& ch : split->Chunks) {
        cx_common::Status queued = ctx != nullptr && ctx->Done()
                                       ? ctx->Err()
                                       : jobs.Send(ctx, multicopy_impl::JobOf(name, uploadID, sourceURL, id, copy, ch));
        if (!queued) {
          // Not queued: the caller's ending is the part's result, so that every part has one.
          CopyResults r;
          r.PartNumber = ch.Number;
          r.err = queued.error();
          (void)results.Send(cx_common::Background(), std::move(r));
        }
      }
      jobs.Close();
    });
    // Every part is awaited; the error names the last part that failed.
    for (size_t i = 0; i < split->Chunks.size(); ++i) {
      auto r = results.Receive(cx_common::Background());
      if (!r) break;  // not reached: every part has a result
      if (r->err || !r->res) {
        char part[32];
        std::snprintf(part, sizeof part, ", part %d", r->PartNumber);
        failure = cx_common::Error("UploadID " + uploadID + part + " failed to get resp content. error: " + multicopy_impl::ErrText(r->err));
        continue;
      }
      Object p;
      p.PartNumber = r->PartNumber;
      p.ETag = r->res->ETag;
      parts.push_back(std::move(p));
    }
    results.Close();
  }
  // The upload stays open for the caller to list and abort (or to finish by hand).
  if (failure) return cx_common::Fail(std::move(*failure));

  ObjectList(parts);
  CompleteMultipartUploadOptions done;
  done.Parts = std::move(parts);
  auto complete = CompleteMultipartUpload(ctx, name, uploadID, &done);
  if (!complete) {
    (void)AbortMultipartUpload(ctx, name, uploadID);
    return cx_common::Fail(std::move(complete.error()));
  }
  Reply<ObjectCopyResult> out;
  out.Response = complete->Response;
  out.Result.ETag = complete->Result.ETag;
  if (out.Response) {
    out.Result.CRC64 = out.Response->Header.Get("x-vabo-hash-crc64ecma");
    out.Result.VersionId = out.Response->Header.Get("x-vabo-version-id");
  }
  return out;
}

}  // namespace trelkit
