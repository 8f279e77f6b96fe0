// Whole-file transfers: the splitters, the resumable multipart upload with its worker pool, and
// the single put of a file with its own tries.
#include "trelkit/upload.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/worker_pool.h"
#include "trelkit/client.h"
#include "trelkit/encoding.h"
#include "trelkit/extended.h"

namespace trelkit {

// Clips the buffer to the N bytes left, so a request body stops at the end of its part although
// the file goes on. With N = 5 and a buffer of 8, the inner reader is offered 5 bytes. Once N is
// 0, or after Close, it reports 0 bytes. A failed read leaves N as it was.
cx_common::Result<size_t> LimitedReadCloser::Read(std::span<char> buf) {
  if (N <= 0 || !R) return size_t{0};
  if (static_cast<int64_t>(buf.size()) > N) buf = buf.first(static_cast<size_t>(N));
  auto n = R->Read(buf);
  if (n) N -= static_cast<int64_t>(*n);
  return n;
}

namespace upload_impl {

constexpr int64_t kMiB = 1048576;
// Counts whole chunks only: 9999 of them plus a remainder make 10000 parts at most.
constexpr int64_t kMaxWholeChunks = 9999;
constexpr size_t kJobsCapacity = 100;
// Covers the largest part count a file split can give, so a worker finds room for its result even
// when nobody is receiving yet.
constexpr size_t kResultsCapacity = 10000;

// Selects which count limit, and which message, Split applies to a part size given by the caller.
// It has no effect on a size that Split chooses itself.
enum class Limit { File, Size, None };

// Cuts total into equal chunks plus one for the remainder. For 40 MiB and partSize 0 it takes 16
// MiB, giving two whole chunks and a third of 8 MiB at offset 32 MiB. A total of 0 gives an empty
// list and a Count of 0.
cx_common::Result<SplitResult> Split(int64_t total, int64_t partSize, Limit limit) {
  SplitResult out;
  out.TotalBytes = total;
  if (total < 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "negative size to split");
  int64_t whole = 0;
  if (partSize > 0) {
    if (partSize < kMiB) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "partSize>=1048576 is required");
    whole = total / partSize;
    if (whole > kMaxWholeChunks && limit == upload_impl::Limit::File)
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "Too many parts, out of 10000");
    if (whole > kMaxWholeChunks && limit == upload_impl::Limit::Size)
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "Too manry parts, out of 10000");
  } else {
    // Doubling keeps the whole chunks within the limit: 200 GiB would need 12800 parts of 16 MiB,
    // so it is cut into 6400 parts of 32 MiB.
    partSize = 16 * kMiB;
    while (total / partSize > kMaxWholeChunks) partSize *= 2;
    whole = total / partSize;
  }
  const int64_t rest = total % partSize;
  const int64_t count = whole + (rest > 0 ? 1 : 0);
  // Chunk numbers and Count are int, and Limit::None lets the count grow freely, so this must come
  // before the casts and the reserve below.
  if (count > std::numeric_limits<int>::max())
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "too many chunks to number");
  out.Chunks.reserve(static_cast<size_t>(count));
  // Chunk number n is stored at index n - 1. checkUploadedParts and RunUpload index the list by
  // part number and depend on this.
  for (int64_t i = 0; i < whole; ++i) {
    Chunk c;
    c.Number = static_cast<int>(i + 1);
    c.OffSet = partSize * i;
    c.Size = partSize;
    out.Chunks.push_back(std::move(c));
  }
  if (rest > 0) {
    Chunk c;
    c.Number = static_cast<int>(whole + 1);
    c.OffSet = partSize * whole;
    c.Size = rest;
    out.Chunks.push_back(std::move(c));
  }
  out.Count = static_cast<int>(count);
  return out;
}

// "%v" of a progress error or a missing one.
std::string ErrText(const std::optional<cx_common::Error>& e) { return e ? e->Text() : "<nil>"; }

// The bucket URL an attempt moves to when the host switch applies after `resp` (none: no answer).
bool SwitchesHost(const Client& c, const ResponsePtr& resp) {
  // BucketURL is tested here because callers dereference it as soon as this returns true. An
  // answer that carries the request id header keeps the current host; no answer at all counts as a
  // reason to switch.
  return c.Conf.RetryOpt.AutoSwitchHost && c.BaseURL.BucketURL && (!resp || !resp->Header.Has("X-Vabo-Request-Id"));
}

// The caller's request-scoped header fields without its cancellation: a part already on its way
// is finished when the caller gives up.
cx_common::ContextPtr Detached(const Client& c, const cx_common::ContextPtr& ctx) {
  if (ctx == nullptr) return cx_common::Background();
  // Only the value under xOptionalKey is carried over; any other value in the caller's context is
  // dropped along with its cancellation.
  if (const std::any* v = ctx->Value(c.Policy.xOptionalKey))
    return cx_common::WithValue(cx_common::Background(), std::string(c.Policy.xOptionalKey), *v);
  return cx_common::Background();
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  // The high four bits come first, so the byte 0xa7 becomes "a7".
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The double-quoted lower-case hex MD5 of `size` bytes of `path` from `offset`.
cx_common::Result<std::string> QuotedMd5Of(const std::string& path, int64_t offset, int64_t size) {
  auto f = FileReader::Open(path);
  if (!f) return cx_common::Fail(f.error());
  if (auto st = (*f)->SeekTo(offset); !st) return cx_common::Fail(st.error());
  // The owning pointer frees the digest context on every early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return cx_common::Fail("md5: cannot start a digest");
  std::vector<char> buf(256 << 10);
  int64_t left = size;
  while (left > 0) {
    // Asking for no more than left keeps the digest inside the range, even when the file continues
    // after it.
    auto n = (*f)->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
    if (!n) return cx_common::Fail(n.error());
    // The file ends before the range does. Without this exit the loop would never finish, as left
    // would stop falling.
    if (*n == 0) return cx_common::Fail("unexpected EOF");
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    left -= static_cast<int64_t>(*n);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  // The quotes are part of the value because checkUploadedParts compares it directly with the
  // listed ETag.
  return "\"" + Hex(sum, len) + "\"";
}

// The upload id of the newest unfinished upload of exactly `name`, or "" when there is none (a
// failed listing or an id that cannot be decoded counts as none).
std::string getResumableUploadID(const ObjectService& s, const cx_common::ContextPtr& ctx, std::string_view name) {
  // The prefix also matches longer names, so a search for "a.txt" can list "a.txt.bak"; the loop
  // below therefore compares the whole decoded key. Keys and ids are requested URL-encoded and
  // must be decoded before use.
  ObjectListUploadsOptions o;
  o.Prefix = std::string(name);
  o.EncodingType = "url";
  auto res = s.ListUploads(ctx, &o);
  if (!res) return "";
  const auto& ups = res->Result.Upload;
  // Walks from the end so that the last listed match wins. If its id cannot be decoded, earlier
  // matches are not tried and the caller starts a new upload.
  for (auto it = ups.rbegin(); it != ups.rend(); ++it) {
    DecodedText key = decodeURIComponent(it->Key);
    if (key.text != name) continue;
    DecodedText id = decodeURIComponent(it->UploadID);
    return id.error ? "" : id.text;
  }
  return "";
}

// Marks the chunks whose listed part matches the file's bytes; any mismatch or failure is an error
// (the caller then starts afresh).
cx_common::Status checkUploadedParts(const ObjectService& s, const cx_common::ContextPtr& ctx, std::string_view name,
                                     std::string_view uploadID, const std::string& filePath,
                                     std::vector<Chunk>& chunks, int count) {
  // Gathers all pages first, then hashes the matching range of the file for each listed part.
  // Chunks marked before a later part fails stay marked, so the caller has to clear them on error.
  // The count must not exceed the size of chunks.
  ObjectListPartsOptions o;
  o.EncodingType = "url";
  std::vector<Object> listed;
  while (true) {
    auto res = s.ListParts(ctx, name, uploadID, &o);
    if (!res) return cx_common::Fail(res.error());
    auto& page = res->Result;
    listed.insert(listed.end(), page.Parts.begin(), page.Parts.end());
    if (!page.IsTruncated) break;
    // A marker that does not move would list the same page for ever.
    if (page.NextPartNumberMarker.empty() || page.NextPartNumberMarker == o.PartNumberMarker)
      return cx_common::Fail("part listing does not advance past marker \"" + o.PartNumberMarker + "\"");
    o.PartNumberMarker = page.NextPartNumberMarker;
  }
  // Reports an unreadable file even when no part is listed, in which case the loop below would not
  // open it.
  if (auto f = FileReader::Open(filePath); !f) return cx_common::Fail(f.error());
  for (const Object& p : listed) {
    // Guards the index below. An upload begun with smaller parts may list part 12 while the
    // present split has only 5 chunks.
    if (p.PartNumber > count || p.PartNumber < 1) return cx_common::Fail("Part Number is not consistent");
    Chunk& c = chunks[static_cast<size_t>(p.PartNumber - 1)];
    // The range comes from the present split, so a part uploaded with a different part size
    // normally fails the comparison too.
    auto sum = QuotedMd5Of(filePath, c.OffSet, c.Size);
    if (!sum) return cx_common::Fail(sum.error());
    if (*sum != p.ETag) {
      char text[64];
      std::snprintf(text, sizeof text, "CheckSum Failed in Part[%d]", p.PartNumber);
      return cx_common::Fail(text);
    }
    c.Done = true;
    // The completion request needs the tag of each part, and a part that is not sent again has no
    // fresh response to take it from.
    c.ETag = p.ETag;
  }
  return cx_common::Ok();
}

}  // namespace upload_impl

// Receives with a background context, so the caller's cancellation does not stop the loop: the
// remaining jobs are still taken and each is answered with an error. RunUpload waits for one
// result per unfinished chunk and would hang if a job were dropped silently.
void worker(const cx_common::ContextPtr& ctx, const ObjectService& s, cx_common::Channel<Jobs>& jobs,
            cx_common::Channel<Results>& results) {
  using namespace upload_impl;
  const cx_common::ContextPtr send_ctx = Detached(*s.client, ctx);
  const cx_common::ClockPtr clock = cx_common::OrSystemClock(s.client->Clock);
  while (auto job = jobs.Receive(cx_common::Background())) {
    Results r;
    r.PartNumber = job->Chunk.Number;
    if (ctx != nullptr && ctx->Done()) {
      r.err = ctx->Err().error();
      (void)results.Send(cx_common::Background(), std::move(r));
      continue;
    }
    // A copy for this job alone. It lives outside the attempt loop, so a switched host stays in
    // force for the job's later attempts but does not reach other jobs.
    ObjectUploadPartOptions opt = job->Opt.value_or(ObjectUploadPartOptions{});
    opt.ContentLength = job->Chunk.Size;
    // A RetryTimes of 0 or less still gives one attempt.
    const int attempts = std::max(job->RetryTimes, 1);
    for (int i = 0; i < attempts; ++i) {
      // The previous attempt has consumed its reader, so each one opens the file and seeks again.
      // Failure to open or seek ends the job at once, without using the remaining attempts.
      auto f = FileReader::Open(job->FilePath);
      if (!f) {
        r.err = f.error();
        break;
      }
      if (auto st = (*f)->SeekTo(job->Chunk.OffSet); !st) {
        r.err = st.error();
        break;
      }
      auto body = std::make_shared<LimitedReadCloser>(std::move(*f), job->Chunk.Size);
      auto res = s.UploadPart(send_ctx, job->Name, job->UploadId, job->Chunk.Number, body, &opt);
      // Drops the file reader even if something still holds the body.
      body->Close();
      const bool last = i + 1 == attempts;
      // A last failed attempt may leave both Resp and err set, so a receiver must test err and not
      // just the presence of a response.
      if (res || last) {
        r.Resp = AnswerOf(res);
        if (res) r.err.reset();
        else r.err = res.error();
        break;
      }
      if (SwitchesHost(*s.client, FailedResponse(res.error()))) opt.innerSwitchURL = toSwitchHost(*s.client->BaseURL.BucketURL);
      clock->SleepFor(cx_common::Background(), std::chrono::milliseconds(1));
    }
    (void)results.Send(cx_common::Background(), std::move(r));
  }
}

// Reads the size once and closes the file before splitting. The offsets describe the file at that
// moment, so it should not change until the upload ends.
cx_common::Result<SplitResult> SplitFileIntoChunks(const std::string& filePath, int64_t partSize) {
  if (filePath.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "filePath invalid");
  int64_t total = 0;
  {
    auto f = FileReader::Open(filePath);
    if (!f) return cx_common::Fail(f.error());
    auto size = (*f)->FileSize();
    if (!size) return cx_common::Fail(size.error());
    total = *size;
  }
  return upload_impl::Split(total, partSize, upload_impl::Limit::File);
}

cx_common::Result<SplitResult> SplitSizeIntoChunks(int64_t totalBytes, int64_t partSize) {
  return upload_impl::Split(totalBytes, partSize, upload_impl::Limit::Size);
}

// With 1 MiB parts, 20 GiB gives 20480 chunks here, while SplitSizeIntoChunks refuses it.
cx_common::Result<SplitResult> SplitSizeIntoChunksToDownload(int64_t totalBytes, int64_t partSize) {
  return upload_impl::Split(totalBytes, partSize, upload_impl::Limit::None);
}

// Splits the file, then either puts it in one request or runs a multipart upload: find or start
// the upload, send the missing parts through a worker pool, collect one outcome per chunk,
// complete, and compare checksums. The calling thread does the collecting and emits the progress
// events found here, so these are not issued concurrently.
cx_common::Result<Reply<CompleteMultipartUploadResult>> RunUpload(const ObjectService& s, const cx_common::ContextPtr& ctx,
                                                                  std::string_view name, const std::string& filePath,
                                                                  const MultiUploadOptions* opt, const UploadPolicy& run) {
  using namespace upload_impl;
  // Static, because the reference below needs an object that outlives the expression when no
  // options are given.
  static const MultiUploadOptions kNone;
  const MultiUploadOptions& o = opt != nullptr ? *opt : kNone;
  Client& c = *s.client;

  int64_t partSize = 0;
  // Converts MiB to bytes: 5 becomes 5242880. A value whose product would overflow is raised to
  // the largest int64_t instead, which leaves a single chunk and so leads to the single put.
  if (o.PartSize > 0) partSize = o.PartSize > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max() : o.PartSize * kMiB;
  auto split = SplitFileIntoChunks(filePath, partSize);
  if (!split) return cx_common::Fail(split.error());
  const int64_t total = split->TotalBytes;
  std::vector<Chunk>& chunks = split->Chunks;
  const int count = split->Count;

  const bool checkCrc = c.Conf.EnableCRC && !o.DisableChecksum;
  uint64_t localCrc = 0;
  std::shared_ptr<FileReader> crcFile;  // open until the call returns
  if (checkCrc) {
    auto f = FileReader::Open(filePath);
    if (!f) return cx_common::Fail(f.error());
    crcFile = *f;
    // Reads the whole file before anything is sent, so an unreadable file fails without starting
    // an upload.
    auto crc = calCRC64(*crcFile);
    if (!crc) return cx_common::Fail(crc.error());
    localCrc = *crc;
  }

  const InitiateMultipartUploadOptions* ini = o.OptIni ? &*o.OptIni : nullptr;
  const ObjectPutHeaderOptions* putHeaders = ini && ini->ObjectPutHeaderOptions ? &*ini->ObjectPutHeaderOptions : nullptr;

  // Also takes the empty file, which has no chunks. With the default part size, a 10 MiB file is
  // one chunk and goes this way.
  if (count <= 1) {
    ObjectPutOptions po;
    if (ini) {
      po.ACLHeaderOptions = ini->ACLHeaderOptions;
      po.ObjectPutHeaderOptions = ini->ObjectPutHeaderOptions;
    }
    auto put = s.PutFromFile(ctx, name, filePath, ini ? &po : nullptr);
    if (!put) return cx_common::Fail(put.error());
    Reply<CompleteMultipartUploadResult> out;
    out.Response = *put;
    const std::string base = c.BaseURL.BucketURL ? c.BaseURL.BucketURL->String() : "";
    if (run.location) out.Result.Location = base + "/" + std::string(name);
    out.Result.Key = std::string(name);
    out.Result.ETag = out.Response->Header.Get("ETag");
    if (checkCrc) {
      const ServiceCrc server = ReadServiceCrc64(out.Response->Header);
      // The put has already succeeded here, so a mismatch is reported although the service has
      // accepted the object; the error carries the response.
      if (server.value != localCrc) {
        return cx_common::Fail(WithResponse(
            cx_common::Error("verification failed, want:" + std::to_string(localCrc) + ", return:" +
                             std::to_string(server.value) + ", header:" + HeaderMapText(out.Response->Header)),
            out.Response));
      }
    }
    return out;
  }

  std::string uploadID;
  if (o.CheckPoint && run.resume) {
    uploadID = getResumableUploadID(s, ctx, name);
    // A failed check may have marked some chunks already. Those marks belong to the old upload;
    // kept, they would make the new upload skip parts it never received.
    if (!uploadID.empty() && !checkUploadedParts(s, ctx, name, uploadID, filePath, chunks, count)) {
      uploadID.clear();
      for (Chunk& ch : chunks) {
        ch.Done = false;
        ch.ETag.clear();
      }
    }
  }
  if (uploadID.empty()) {
    auto init = s.InitiateMultipartUpload(ctx, name, ini);
    if (!init) return cx_common::Fail(init.error());
    uploadID = init->Result.UploadID;
  }

  std::shared_ptr<ProgressListener> listener;
  std::optional<fennic::Headers> extra;
  if (ini) {
    if (putHeaders) listener = putHeaders->Listener;
    // These header fields are kept for the completion request, further down. A failure here comes
    // after the upload was started or found, and leaves it open.
    auto delivered = deliverInitOptions(ini);
    if (!delivered) return cx_common::Fail(delivered.error());
    extra = std::move(*delivered);
  }

  cx_common::Channel<Jobs> jobs(kJobsCapacity);
  cx_common::Channel<Results> results(kResultsCapacity);
  std::vector<Object> parts;
  int64_t consumed = 0;
  std::optional<cx_common::Error> failure;
  {
    // Destroyed (every task joined) before the queues it works on.
    // No more workers than parts to send: the others would only wait for the queue to close.
    const size_t pending = static_cast<size_t>(std::count_if(chunks.begin(), chunks.end(), [](const Chunk& ch) { return !ch.Done; }));
    // With 3 parts pending and ThreadPoolSize 8, three workers start. When every chunk is already
    // done, one still starts and ends as soon as the queue closes.
    const size_t workers = std::max<size_t>(1, std::min(static_cast<size_t>(std::max(o.ThreadPoolSize, 1)), pending));
    // The extra place is for the task that fills the queue. Workers keep theirs until the queue
    // closes, so without it the filling task could wait for ever behind them.
    cx_common::WorkerPool pool(workers + 1, "upload");
    for (size_t i = 0; i < workers; ++i) {
      (void)pool.Submit(cx_common::Background(), [&] { worker(ctx, s, jobs, results); });
    }
    EmitProgress(listener, ProgressEventType::Started, 0, 0, total);
    (void)pool.Submit(cx_common::Background(), [&] {
      // Runs as its own task because the job queue is bounded: a large file has more parts than it
      // holds, while the calling thread is busy collecting results.
      for (const Chunk& ch : chunks) {
        if (ch.Done) continue;
        Jobs job;
        job.Name = std::string(name);
        job.UploadId = uploadID;
        job.FilePath = filePath;
        job.RetryTimes = 3;
        job.Chunk = ch;
        ObjectUploadPartOptions& po = job.Opt.emplace();
        // Each part repeats the customer key, traffic limit and extra header fields given for the
        // initiate request.
        if (putHeaders) {
          po.XVaboSSECustomerAglo = putHeaders->XVaboSSECustomerAglo;
          po.XVaboSSECustomerKey = putHeaders->XVaboSSECustomerKey;
          po.XVaboSSECustomerKeyMD5 = putHeaders->XVaboSSECustomerKeyMD5;
          po.XVaboTrafficLimit = putHeaders->XVaboTrafficLimit;
          po.XOptionHeader = putHeaders->XOptionHeader;
        }
        // The explicit test keeps a chunk out of the queue once the context has ended, even when
        // there is room for it.
        cx_common::Status queued = ctx != nullptr && ctx->Done() ? ctx->Err() : jobs.Send(ctx, std::move(job));
        if (!queued) {
          // Not sent: the chunk's result is the caller's ending, so that every chunk still has one.
          Results r;
          r.PartNumber = ch.Number;
          r.err = queued.error();
          (void)results.Send(cx_common::Background(), std::move(r));
        }
      }
      // Lets the workers finish after draining the queue; otherwise they would wait for more jobs
      // and the pool could not be joined.
      jobs.Close();
    });

    // The loop serves as a count of outcomes. A chunk already done supplies its own part; any
    // other turn takes whichever result arrives next, which need not belong to ch. Hence the code
    // after Receive uses r->PartNumber and not ch.Number.
    for (const Chunk& ch : chunks) {
      if (ch.Done) {
        Object p;
        p.PartNumber = ch.Number;
        p.ETag = ch.ETag;
        parts.push_back(std::move(p));
        // Byte progress stops at the first failure, but the loop goes on so that all results are
        // received.
        if (!failure) {
          consumed += ch.Size;
          EmitProgress(listener, ProgressEventType::Data, ch.Size, consumed, total);
        }
        continue;
      }
      auto r = results.Receive(cx_common::Background());
      if (!r) break;  // not reached: every chunk not done has a result
      if (!r->Resp || r->err) {
        char head[64];
        std::snprintf(head, sizeof head, ", part %d failed to get resp content. error: ", r->PartNumber);
        // A later failure replaces an earlier one, so the error returned names the last failed
        // part received.
        failure = cx_common::Error("UploadID " + uploadID + head + ErrText(r->err));
        continue;
      }
      Object p;
      p.PartNumber = r->PartNumber;
      p.ETag = r->Resp->Header.Get("ETag");
      parts.push_back(std::move(p));
      // The range test protects the lookup of the size, since the result carries only the part
      // number.
      if (!failure && r->PartNumber >= 1 && r->PartNumber <= count) {
        const int64_t size = chunks[static_cast<size_t>(r->PartNumber - 1)].Size;
        consumed += size;
        EmitProgress(listener, ProgressEventType::Data, size, consumed, total);
      }
    }
    // One result per pending chunk has been received by now, so no task still has one to deliver.
    results.Close();
  }

  // When the caller has given up, its context's own error replaces the part message, so
  // cancellation can be told from a failed transfer.
  if (failure && ctx != nullptr && ctx->Done()) failure = ctx->Err().error();
  if (failure) {
    EmitProgress(listener, ProgressEventType::Failed, 0, consumed, total, failure);
    return cx_common::Fail(std::move(*failure));
  }

  // Up to here the parts stand in order of arrival, for example 2, 1, 3, because workers finish
  // independently.
  ObjectList(parts);
  if (run.picOperations && putHeaders && putHeaders->XOptionHeader) {
    const std::string pic = putHeaders->XOptionHeader->Get("Pic-Operations");
    if (!pic.empty()) {
      // The initiate options may have yielded no fields for the completion, so the container is
      // created when needed.
      if (!extra) extra.emplace();
      extra->Set("Pic-Operations", pic);
    }
  }
  CompleteMultipartUploadOptions copt;
  copt.Parts = std::move(parts);
  copt.XOptionHeader = std::move(extra);
  // Uses a background context: once all parts have arrived, a caller giving up no longer
  // interrupts the completion.
  auto done = s.CompleteMultipartUpload(cx_common::Background(), name, uploadID, &copt);
  if (!done) {
    EmitProgress(listener, ProgressEventType::Failed, 0, consumed, total, done.error());
    return done;
  }
  if (checkCrc && done->Response) {
    // This check can only follow the completion, so a mismatch means the object was already
    // assembled. The message includes the raw header text and the parse error, which helps tell an
    // unreadable checksum from a different one.
    const ServiceCrc server = ReadServiceCrc64(done->Response->Header);
    if (server.value != localCrc) {
      cx_common::Error err = WithResponse(
          cx_common::Error("verification failed, want:" + std::to_string(localCrc) + ", return:" +
                           std::to_string(server.value) + ", x-vabo-hash-crc64ecma: " + server.text +
                           ", err:" + server.parseError + ", header:" + HeaderMapText(done->Response->Header)),
          done->Response);
      EmitProgress(listener, ProgressEventType::Failed, 0, consumed, total, err);
      return cx_common::Fail(std::move(err));
    }
  }
  // Here consumed equals total, since the size of each chunk, resumed or newly sent, was added
  // once.
  EmitProgress(listener, ProgressEventType::Completed, 0, consumed, total);
  return done;
}

cx_common::Result<Reply<CompleteMultipartUploadResult>> ObjectService::Upload(const cx_common::ContextPtr& ctx,
                                                                              std::string_view name,
                                                                              const std::string& filePath,
                                                                              const MultiUploadOptions* opt) const {
  return RunUpload(*this, ctx, name, filePath, opt, UploadPolicy{});
}

cx_common::Result<Reply<CompleteMultipartUploadResult>> ObjectService::MultiUpload(const cx_common::ContextPtr& ctx,
                                                                                   std::string_view name,
                                                                                   const std::string& filePath,
                                                                                   const MultiUploadOptions* opt) const {
  return Upload(ctx, name, filePath, opt);
}

cx_common::Result<Reply<CompleteMultipartUploadResult>> ObjectService::UploadWithPicOperations(
    const cx_common::ContextPtr& ctx, std::string_view name, const std::string& filePath,
    const MultiUploadOptions* opt) const {
  // Only picOperations differs from Upload; resume and location keep their defaults of true.
  return RunUpload(*this, ctx, name, filePath, opt, UploadPolicy{.picOperations = true});
}

// Makes up to three attempts with no pause between them, returning at the first success. RunUpload
// relies on it for files of at most one chunk.
cx_common::Result<ResponsePtr> ObjectService::PutFromFile(const cx_common::ContextPtr& ctx, std::string_view name,
                                                          const std::string& filePath,
                                                          const ObjectPutOptions* opt) const {
  // A local copy, because the loop may set innerSwitchURL on it for the next attempt.
  ObjectPutOptions o = CloneObjectPutOptions(opt);
  ResponsePtr last;
  std::optional<cx_common::Error> err;
  for (int i = 0; i < 3; ++i) {
    auto f = FileReader::Open(filePath);
    // A file that cannot be opened ends the loop at once. The error carries the response of the
    // previous attempt, which is null on the first.
    if (!f) return cx_common::Fail(WithResponse(f.error(), last));
    auto res = Put(ctx, name, *f, &o);
    f->reset();
    if (res) return res;
    last = FailedResponse(res.error());
    err = res.error();
    if (upload_impl::SwitchesHost(*client, last)) o.innerSwitchURL = toSwitchHost(*client->BaseURL.BucketURL);
  }
  // Reached only after three failed attempts, so err is set and holds the last one.
  return cx_common::Fail(std::move(*err));
}

}  // namespace trelkit
