// The listing contract: every source of a job is read through a FileLister that lists one
// prefix from a resume marker and hands what it finds, batch by batch, to the job engine's
// result handler.
//
// The rules every lister follows live here once: Batcher cuts the listing into batches and
// hands them over (filters, limits, the last batch, handler errors), ListingRetry is the policy
// of the tries of a page or a pass and LogFailedTry says what each failed one left, and
// CheckCanceled looks at the context before each page or part. A lister object holds only values fixed at its creation, so several List calls
// (one per prefix) may run on it at once; each call keeps its own Result, position and budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_logger/logger.h"

namespace lister::lister {

// One listed object.
struct Content {
  std::string Key;
  std::string Etag;
  std::string Crc64;
  int64_t Size = 0;
  std::string UploadId;  // unfinished multipart upload at the destination, for the worker to resume
  cx_common::WallTime LastModified{};
};
using ContentPtr = std::shared_ptr<Content>;

// One batch. A listing keeps one Result for its whole run and reuses it for every batch; a
// handler may move Contents out (Rest starts a new list) but must not keep the Result itself.
struct Result {
  std::string Marker;
  bool IsTruncated = false;
  int64_t Size = 0;
  int64_t Num = 0;
  std::vector<ContentPtr> Contents;
  int64_t TotalNum = 0;
  int64_t Skip = 0;
  std::string TaskId;
  std::string Prefix;

  // Clears the batch; keeps TaskId and Prefix.
  void Rest();
  // Merges `b` after this batch: its marker, the sums of the counters, its objects appended.
  void Combine(const Result& b);
};

using ResultHandler = std::function<cx_common::Status(const std::string& taskId, Result& result)>;
using ObjectFilter = std::function<bool(const Content& object)>;
using LineParser = std::function<cx_common::Result<ContentPtr>(std::string_view line)>;

// True when every filter keeps the object; the first that rejects ends the asking.
bool FilterObject(const Content& object, const std::vector<ObjectFilter>& filters);

inline constexpr int kMaxRetry = 15;
inline constexpr int64_t kDefaultPageSize = 1000;
inline constexpr int64_t kPartLimit = 2 * 1024 * 1024;          // ranged reads of line sources
inline constexpr int64_t kDownloadPartLimit = 2 * 1024 * 1024;  // ranged reads of failed-file lists
inline constexpr std::chrono::seconds kRetryPause{2};

// Error values, compared with ==.
const cx_common::Error& FileEmpty();                   // "file Content-Length=0"
const cx_common::Error& ErrHeadUrlListFileForbidden();  // "Head url list file error: 403 Forbidden"
const cx_common::Error& ErrInvalidURLEmptyLine();       // "invalid URL, empty line"

struct ListArgs {
  cx_common::ContextPtr ctx;
  std::string taskId;
  std::string srcPrefix;
  std::string prefix;
  std::string marker;
  int64_t fragFileNum = 0;
  int64_t fragMaxSize = 0;
  ResultHandler handler;
  cx_logger::Logger logger;
  std::vector<ObjectFilter> filters;
};

class FileLister {
 public:
  virtual ~FileLister() = default;
  // Success once the whole prefix is listed and the last batch handed over; the context's
  // error when cancelled; otherwise the error that ended the listing. Handler errors never end it.
  virtual cx_common::Status List(const ListArgs& args) = 0;
};

class ManifestLister {
 public:
  virtual ~ManifestLister() = default;
  virtual cx_common::Status ListLines(const ListArgs& args, const LineParser& parser) = 0;
};

// The ranged reader of a line source.
class PartialContentReader {
 public:
  virtual ~PartialContentReader() = default;
  // At most `limit` bytes from `offset` on. A failure that is the source's answer carries its
  // HTTP status as the error's PeerStatus().
  virtual cx_common::Result<std::string> ReadPartialContent(const cx_common::ContextPtr& ctx, int64_t offset,
                                                            int64_t limit) = 0;
  virtual cx_common::Result<int64_t> TotalLen() = 0;
};

// Cuts one List call into batches and hands them to the handler.
class Batcher {
 public:
  // `skipFills`: a batch is also full when Skip reaches fragFileNum, and a last batch of skips
  // only is handed over (paged and local-directory listers; line listers pass false).
  Batcher(const ListArgs& args, std::string prefix, bool skipFills);

  // Offers one listed object; when it fills the batch, the batch goes out with `marker`.
  // A batch the handler refuses ends the listing with the handler's error: its files are in no
  // frag and in no store, and every later batch would carry a marker past them, so listing on
  // would leave them out of the job for good while the job still ends as a success. The
  // listing fails instead; a restart resumes from the last batch the handler took.
  cx_common::Status Add(ContentPtr object, std::string_view marker);
  // As Add, with the marker made only when a batch goes out.
  cx_common::Status Add(ContentPtr object, const std::function<std::string()>& marker);
  // The source is exhausted: logs "listing objects finished" (unless `logFinished` is false) and
  // hands over what is pending; fails as Add does.
  cx_common::Status Finish(std::string_view marker, bool logFinished = true);

  const Result& Pending() const { return result_; }
  // Remaining tries, for the "result handler error" record.
  void SetRetryShown(int remaining) { retryShown_ = remaining; }

 private:
  bool Offer(ContentPtr object);
  cx_common::Status HandOver(std::string marker, bool last);

  const ListArgs& args_;
  const bool skipFills_;
  Result result_;
  int retryShown_ = kMaxRetry;
};

// The retry policy of one page or pass of a listing: `max` tries in all (at least one; a
// caller with no try at all makes none), `pause` apart.
cx_common::RetryPolicy ListingRetry(int max = kMaxRetry, std::chrono::milliseconds pause = kRetryPause);

// Logs a failed try at error level with the error and the tries `left`, and then, when none is
// left, "max retry limit reached": the caller then returns `error`.
void LogFailedTry(const cx_logger::Logger& logger, std::string_view what, const cx_common::Error& error, int left);

// True (after logging "listing objects canceled") when the context has ended.
bool CheckCanceled(const cx_common::ContextPtr& ctx, const cx_logger::Logger& logger);

// The start record of a listing.
void LogStart(const cx_logger::Logger& logger, int64_t fragFileNum, int64_t fragMaxSize);

// ---- concurrent listing ----------------------------------------------------------------------

struct ListLimits {
  int64_t fragFileNum = 0;
  int64_t fragMaxSize = 0;
};

// At most this many prefixes of one ConcurList call are listed at the same time; the others wait
// for a free worker.
inline constexpr size_t kMaxListingTasks = 64;

// Lists every prefix of `prefixMap` (prefix -> resume marker) through `fl`, one task per prefix on
// a bounded pool of joined threads, with the limits read once from `limits`. A task that throws
// is reported and counts as a failed prefix. Returns the first error that arrives, or success
// when every prefix succeeded; after an error no further prefix is started, and the tasks already
// running go on until their List returns (the caller cancels them through the context).
cx_common::Status ConcurList(const cx_common::ContextPtr& ctx, const std::string& taskId, const std::string& srcPrefix,
                             const std::map<std::string, std::string>& prefixMap, const ResultHandler& handler,
                             std::shared_ptr<FileLister> fl, const cx_logger::Logger& logger,
                             const std::vector<ObjectFilter>& filters, const std::function<ListLimits()>& limits);

}  // namespace lister::lister
