// What every source downloader does the same way, written once: the order in which a request
// takes its slots, the two-attempt read of a chunk, the check that a ranged read was answered
// with exactly the bytes asked for, and the digests of sample ranges. A member supplies only its
// own request (its client, its signer, its addressing) and its retry rule.
//
// The functions are safe for concurrent use; they keep no state of their own.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::downloader {

inline constexpr std::string_view kDownloadCanceled = "Download canceled";
// The start of the reason of a file whose source object was replaced while it was copied.
inline constexpr std::string_view kSourceChanged = "source changed during copy";

// A length or offset as answers write it: decimal digits only, not negative.
std::optional<int64_t> ParseLength(std::string_view text);

// A URL as it may stand in a log line or an error text: without user information, query and
// fragment, where signed URLs carry their signatures and tokens (a bearer credential for hours).
std::string UrlForLog(std::string_view url);

// Wraps the body of a chunk read so that its bytes are counted into the job's speed and paced
// by the job's download limit (the transfer scheduler's IO counter); the job set-up gives it.
using BodyCounter =
    std::function<fennic::BodyReaderPtr(const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr)>;

// The file's read slot (Bc) held by one read; given back by Release or when the holder goes.
class ReadSlot {
 public:
  ReadSlot() = default;
  explicit ReadSlot(std::shared_ptr<scheduler::limiter::ConcurrentTaskLimiter> bc) : bc_(std::move(bc)) {}
  ReadSlot(ReadSlot&& o) noexcept : bc_(std::move(o.bc_)) {}
  ReadSlot& operator=(ReadSlot&& o) noexcept {
    Release();
    bc_ = std::move(o.bc_);
    return *this;
  }
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;
  ~ReadSlot() { Release(); }
  void Release();

 private:
  std::shared_ptr<scheduler::limiter::ConcurrentTaskLimiter> bc_;
};

// The slots of a read, in this order: with `perFile`, the file's Bc and then its Br, then a token
// of the job's bucket and one of the global read limiter. On a failure the slots taken so far are
// given back.
cx_common::Result<ReadSlot> TakeReadSlots(const cx_common::ContextPtr& ctx, const TaskChunkNode& tn,
                                          tokenbucket::TokenBucket& bucket, bool perFile);
// The slots of a metadata request: a token of the job's bucket, then one of the global metadata
// limiter.
cx_common::Status TakeMetaSlots(const cx_common::ContextPtr& ctx, tokenbucket::TokenBucket& bucket);

// Why an attempt has no request: `final` ends the download at once, any other refusal counts as
// a failed attempt.
struct Refusal {
  cx_common::Error err;
  bool final = false;
};
// One attempt of a read, as the member makes it: what runs before the slots (choosing a client,
// a route slot), and the request itself, sent once the slots are held.
struct ReadAttempt {
  std::function<cx_common::Result<fennic::Response>()> send;
};
using PrepareAttempt = std::function<std::expected<ReadAttempt, Refusal>()>;

struct ReadRules {
  bool perFile = true;                                    // Bc and Br of the file
  std::function<bool(const cx_common::Error&)> canRetry;  // null: every failure may be tried again
  std::string_view successField = "resp.Header";          // the answer's headers in "Download Success"; empty: none
};

// The rule of the members whose failed request is final when the service answered 400 to 499
// (the object is missing or refused: asking again changes nothing): false for no error and for
// such an answer, true for every other failure (other statuses, network errors, time-outs).
bool RetryUnlessClientError(const std::optional<cx_common::Error>& err);

void LogCrash(const cx_logger::Logger& log, std::string_view what, std::string_view err);

// The logger of one file's requests ("jobId", "fragId", "filePath"), and of one chunk's (the same
// and "chunkNum").
cx_logger::Logger FileLogger(const cx_logger::Logger& base, const std::string& jobId, const Task& task);
cx_logger::Logger ChunkLogger(const cx_logger::Logger& base, const std::string& jobId, const Task& task,
                              const TaskChunkNode& tn);

// "DownloadMeta Success" with the header map under "header" and the user metadata under "meta".
void LogMetaSuccess(const cx_logger::Logger& log, const SourceMeta& meta);

// Runs `fn`, turning anything it throws into an error of its own (kind internal) after logging
// `what` at error level with the fields "err" and "stack": the caller needs a result or an
// error from every call, and a crash in one file's request must not end the worker.
template <typename T, typename Fn>
cx_common::Result<T> Guarded(const cx_logger::Logger& log, std::string_view what, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    LogCrash(log, what, e.what());
    return cx_common::Fail(cx_common::ErrorKind::kInternal, std::string(what) + ": " + e.what());
  } catch (...) {
    LogCrash(log, what, "unknown exception");
    return cx_common::Fail(cx_common::ErrorKind::kInternal, std::string(what) + ": unknown exception");
  }
}

// Reads chunk `tn` in at most two attempts, one right after the other: before each, a context
// that has ended stops the read ("Download canceled", the context's error); a failure that
// `rules.canRetry` calls final ends it too, and so does a changed source. The file's read slot
// is given back as soon as the answer (or the error) is there. An answer that is not exactly the
// chunk's bytes of the file's version (CheckReadAnswer against tn.ParentTask) is a failed
// attempt. The answer's body is not read here; it fails its reader when it ends short of the
// chunk (ExactLength).
cx_common::Result<fennic::Response> ReadChunk(const cx_common::ContextPtr& ctx, const TaskChunkNode& tn,
                                              tokenbucket::TokenBucket& bucket, const cx_logger::Logger& log,
                                              const ReadRules& rules, const PrepareAttempt& prepare);

// Whether `resp` answers a read of bytes `first`..`last` (inclusive; nullopt: the whole object):
// 206 with a Content-Range of exactly those bytes, or 200 when the range covers the whole object
// (first 0 and a length of last + 1). A server that ignores the Range header would otherwise
// hand back other bytes as the part. The failure is retryable (kind unavailable).
cx_common::Status CheckRangeAnswer(const fennic::Response& resp, std::optional<std::pair<int64_t, int64_t>> range);

// The request header that pins a read to `v`, the condition every service here honours on a GET:
// "If-Match" with the entity tag when it is a strong one, else "If-Unmodified-Since" with the
// Last-Modified date; none when the metadata read gave neither. (A weak tag never matches under
// If-Match, so it would refuse every read.) A service that does not honour it is still held to
// the version by CheckReadAnswer.
std::optional<std::pair<std::string, std::string>> VersionCondition(const SourceVersion& v);
void AddVersionCondition(fennic::Headers& headers, const SourceVersion& v);

// The size of a metadata answer from its "ContentLength" entry, and the entry in the decimal form
// of that size ("007" is kept as "7"): an empty entry is a source that told no length (size 0,
// the entry stays empty); an entry that is no length fails (kind unavailable, as another HEAD may
// answer better), since an object of unknown size cannot be copied whole.
cx_common::Status SizeFromContentLength(SourceMeta& meta);

// The version a metadata answer names: its ETag and Last-Modified as written.
SourceVersion VersionOf(const fennic::Headers& headers);

// A failure of kSourceChanged: the object is no longer the version the copy began with.
cx_common::Error SourceChanged(const std::string& why);
bool IsSourceChanged(const cx_common::Error& err);

// CheckRangeAnswer, and that the answer is of the object `task` reads (its Size and Version):
// a 412 (the version condition refused), a Content-Range total or a whole-object length other
// than the size, an ETag other than the pinned one, or (with no ETag pinned) a Last-Modified
// other than the pinned one is a SourceChanged failure, which another attempt cannot mend.
cx_common::Status CheckReadAnswer(const fennic::Response& resp, std::optional<std::pair<int64_t, int64_t>> range,
                                  const Task& task);

// `body`, failing the read that finds it ends before `length` bytes or runs past them: what a
// transport hands on when a connection breaks off at a message boundary, or a peer sends more
// than it announced, is never taken for the object's bytes.
fennic::BodyReaderPtr ExactLength(fennic::BodyReaderPtr body, uint64_t length);

// One sample range, read by the member: the answer to a GET with Range "bytes=" + range.
using ReadRange = std::function<cx_common::Result<fennic::Response>(const std::string& range)>;
// The lower-case hex MD5 of each range "a-b" in order; the first failure ends the call. Before
// each read the job's token and a global read slot are taken. An answer that is not exactly the
// range of the version `task` reads (CheckReadAnswer) fails the call: a digest of other bytes
// would condemn a good copy, or pass one of another version.
cx_common::Result<std::vector<std::string>> SampleDigests(const cx_common::ContextPtr& ctx,
                                                          tokenbucket::TokenBucket& bucket, const Task& task,
                                                          const std::vector<std::string>& ranges,
                                                          const ReadRange& read);

}  // namespace worker::transfer::downloader
