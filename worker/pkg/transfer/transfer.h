// The records and interfaces of the worker's transfer side. The file pipeline reaches a job's
// source through TransInMem (one implementation per source service), the destination bucket
// through TransOutMem (the uploader), the job's transfer scheduler through Scheduler and the
// per-job part pools through EndpointPoolManager; the job's service layer drives the pipeline
// through TransferInterface.
//
// The TransInMem contract binds every source downloader (see the interface below); the helpers
// ChunkRange, CheckSourceMeta and CheckSampleDigests state it in code, so that each downloader's
// tests and the pipeline hold it to the same rules.
//
// Records are plain values. A TaskChunkNode and the File and Task it refers to are shared
// read-only between the tasks that copy a file's chunks; the counters and limiters it carries
// are safe for concurrent use. Implementations of the interfaces are shared by every task of a
// job and must be safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "worker/pkg/transfer/header_map.h"

namespace api {
class JobInfo;  // the job as the lister hands it to workers (the worker's view of the schema)
}
namespace trelkit {
struct CompleteMultipartUploadOptions;
}
namespace worker::tokenbucket {
class TokenBucket;
}
namespace worker::scheduler::limiter {
class ConcurrentTaskLimiter;
}
namespace cx_common {
class RateLimiter;
}

namespace worker::transfer {

inline constexpr std::string_view kFileTooLarge = "file is too big";
inline constexpr std::string_view kInvalidFilePath = "invalid file name, contains ./ or //";

// The version of a source object that one copy reads: the entity tag and the Last-Modified date
// the metadata read answered, as the service wrote them (quotes and all). Either may be empty
// when the service gives none.
struct SourceVersion {
  std::string etag;
  std::string lastModified;
  bool operator==(const SourceVersion&) const = default;
};

// Whether two entity tags of one service name the same version, as two of its answers may write
// them differently: with or without the quotes, with or without a weak prefix.
bool SameEntityTag(std::string_view a, std::string_view b);
// The tag itself: without a weak prefix and without the quotes.
std::string_view OpaqueTag(std::string_view etag);

// One file to migrate.
struct Task {
  std::string TaskId;      // job id
  int64_t FragId = 0;
  std::string SrcBucket;
  int FileId = 0;          // index of the file within its frag
  std::string FilePath;    // object key in the source
  int64_t Size = 0;        // the listed size, then the size the source's metadata reports
  std::string DstBucket;
  int32_t OverWriteMode = 0;
  int64_t PartSize = 0;    // computed by the pipeline (a part of a 50,000 GiB file is 5 GiB)
  std::string UploadId;    // an unfinished multipart upload to resume, else empty
  bool IsUss = false;      // the file always travels in one part
  // The source ETag the frag names, may be empty: the listing's, and beside an UploadId the
  // version whose parts that upload holds (the earlier run's result named it).
  std::string ListedEtag;
  // The version every read of the file is pinned to, set by the pipeline from the metadata read
  // before the first read: a read of another version fails the file.
  SourceVersion Version;
};

// The destination-side description of a file, made once per file and shared by its chunks.
struct File {
  std::string TaskId;
  int64_t FragId = 0;
  std::string Bucket;      // destination bucket
  std::string FilePath;    // object key
  HeaderMap Header;        // the source's headers (see TransInMem::DownloadMeta)
  HeaderMap Meta;          // the source's user metadata
  std::string ContentMd5;  // the source's "ContentMd5", may be empty
  bool IsUploadByPart = false;
  std::string Crc64;       // the source's CRC-64/ECMA-182 in decimal, may be empty
};

// The outcome of one file.
struct FileResult {
  std::string TaskId;
  int64_t FragId = 0;
  int64_t Size = 0;
  int FileId = 0;
  std::string FilePath;
  std::optional<cx_common::Error> Err;  // none on success or skip; the text is the failure reason
  std::string UploadId;
  std::string SrcEtag;
  std::string SrcCrc64;
  std::string DstPath;
  std::string DstEtag;
  std::string DstCrc64;
};

// The outcome of one chunk.
struct ChunkResult {
  int ChunkNum = 0;   // 1-based part number
  std::string Path;   // destination path; set by a single upload only
  std::string Etag;
  std::string Crc64;  // answered by a single upload
  std::optional<cx_common::Error> Err;
};

// One part of a multipart upload as the destination lists it.
struct PartInfo {
  int PartNumber = 0;
  int64_t Size = 0;
  std::string ETag;
  bool operator==(const PartInfo&) const = default;
};
using PartsInfo = std::vector<PartInfo>;
// Ascending part numbers, the order a completion wants.
void SortPartsInfo(PartsInfo& parts);

// The job's download pacing, shared by all its chunks: waits until `n` more bytes fit the job's
// byte rate. Made and retuned by the job's transfer scheduler.
class DownloadLimiter {
 public:
  virtual ~DownloadLimiter() = default;
  virtual cx_common::Status WaitN(const cx_common::ContextPtr& ctx, int64_t n) = 0;
  // The most bytes one wait paces (a wait for more returns at once); 0: no pacing now.
  virtual int64_t Burst() const = 0;
};

// One chunk (part) of a file in flight.
struct TaskChunkNode {
  cx_common::ContextPtr Ctx;                    // the file's context, shared by its chunks
  std::shared_ptr<const Task> ParentTask;       // PartSize and Size final
  std::shared_ptr<const File> ParentFile;
  std::string UploadId;                         // empty for a single upload
  std::shared_ptr<const std::map<int, PartInfo>> Parts;  // parts already present when resuming
  int ChunkNum = 0;                             // 1-based
  int64_t ChunkSize = 0;
  int64_t Start = 0;                            // offset of the first byte
  int64_t End = 0;                              // offset of the last byte; 0: the whole object
  cx_common::TimePoint Timestamp{};             // creation; sets the chunk's queue priority
  std::shared_ptr<cx_common::Channel<ChunkResult>> ResultChan;  // the file's, unbuffered
  std::shared_ptr<scheduler::limiter::ConcurrentTaskLimiter> Bc;  // concurrent ranged reads of the file
  std::shared_ptr<cx_common::RateLimiter> Br;                   // the file's request rate
  // Set by the scheduler:
  int64_t UploadSpeed = 0;                      // speed limit sent with each upload request
  std::shared_ptr<DownloadLimiter> DownloadSpeedLimiter;
  std::shared_ptr<std::atomic<int64_t>> StatisticBytes;  // the job's byte counter
};

// One entry of a job's custom header mapping ("origin" -> "vabo" in the MigrationHeader JSON).
struct CustomHeader {
  std::string Origin;
  std::string Vabo;
  bool operator==(const CustomHeader&) const = default;
};

// The entries of a MigrationHeader text, a JSON array of objects whose keys "origin" and "vabo"
// match in any letter case (a later key wins; other keys are ignored). Decoding goes as far as it
// can: a text that is not a JSON array gives no entries, an element that is not an object gives
// an empty entry and a value that is not a string an empty field; `err` then says what was wrong.
struct DecodedCustomHeaders {
  std::vector<CustomHeader> entries;
  std::optional<cx_common::Error> err;
};
DecodedCustomHeaders DecodeCustomHeaders(std::string_view text);

// The headers of a job's NewHeaders text, which every uploaded object gets: a JSON object whose
// members are the header names and whose values are texts. Anything else is an invalid-argument
// error saying what is wrong, and the job is not made.
cx_common::Result<std::map<std::string, std::string>> DecodeNewHeaders(std::string_view text);

// ---- The source ----------------------------------------------------------------------------

// What one metadata request on a source object gives.
struct SourceMeta {
  HeaderMap header;  // keys of kSourceHeaderKeys, at least those of kSourceHeaderKeysRequired
  HeaderMap meta;    // user metadata, every name "X-Vabo-Meta-" + the user's name
  int64_t size = 0;  // "ContentLength"
  SourceVersion version;  // what the reads of the copy are pinned to
};

// The header keys a DownloadMeta may fill (canonical forms as written). "LastModified" is an
// RFC 1123 date with a zone abbreviation; "Crc64" the source's CRC-64/ECMA-182 in decimal;
// "StorageClass" defaults to "STANDARD". Only the keys of kSourceHeaderKeysRequired are always
// there: members differ in whether a header their source lacks is an empty entry or none, and
// every reader takes an absent key as empty.
inline constexpr std::string_view kSourceHeaderKeys[] = {
    "StorageClass", "ContentLength",   "ContentType", "CacheControl", "ContentDisposition", "ContentEncoding",
    "Expires",      "LastModified",    "Etag",        "ContentMd5",   "Crc64"};
inline constexpr std::string_view kSourceHeaderKeysRequired[] = {"StorageClass", "ContentLength"};
inline constexpr std::string_view kUserMetaPrefix = "X-Vabo-Meta-";

class TransInMem {
 public:
  virtual ~TransInMem() = default;
  // False for no error; true when another attempt may succeed.
  virtual bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) = 0;
  // The bytes Start..End (inclusive) of the object FilePath, or the whole object when End is 0
  // (ChunkRange), of the version task.Version: the request carries the service's condition on
  // it and the answer is checked against it (downloader::CheckReadAnswer). Before each request the downloader takes the chunk's Bc slot (ranged reads;
  // freed when the request returns), a Br slot, a token of `qpsLimiter` and a slot of the global
  // read limiter. The body returned is the source body wrapped by the job's IO counter, so that
  // every byte is counted and paced; `ctx` carries the part time-out.
  virtual cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                            TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) = 0;
  // One metadata request (a token of `qpsLimiter` and a slot of the global metadata limiter
  // first); the result meets CheckSourceMeta and names the version it saw.
  virtual cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                     tokenbucket::TokenBucket& qpsLimiter) = 0;
  // The lower-case hex MD5 of each range "a-b" (inclusive offsets) of the version task.Version,
  // in range order; one digest per range (CheckSampleDigests).
  virtual cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx,
                                                                     const Task& task,
                                                                     tokenbucket::TokenBucket& qpsLimiter,
                                                                     const std::vector<std::string>& ranges) = 0;
};

// The Range header value of a chunk's read: "bytes=Start-End", or nullopt for a whole-object read
// (End 0: an empty or one-byte file, for which "bytes=0-0" must not be sent).
std::optional<std::string> ChunkRange(const TaskChunkNode& tn);
// A DownloadMeta result that breaks the contract: a required header key missing, a
// "ContentLength" that is not the decimal form of `size` (or empty with size 0), a negative size,
// or a metadata name without the prefix.
cx_common::Status CheckSourceMeta(const SourceMeta& meta);
// A sample answer with a digest count other than the range count, or a digest that is not 32
// lower-case hex characters.
cx_common::Status CheckSampleDigests(const std::vector<std::string>& ranges, const std::vector<std::string>& digests);

// ---- The destination -----------------------------------------------------------------------

// An object as an upload or completion leaves it.
struct UploadedObject {
  std::string dstPath;
  std::string etag;
  std::string crc64;  // decimal, as the service computes it over the whole object
};

struct DstHead {
  HeaderMap header;
  std::string dstPath;
};

// The parts of an upload; on failure `err` is set and `parts` holds what was listed before it.
struct ListedParts {
  std::map<int, PartInfo> parts;
  std::optional<cx_common::Error> err;
};

// An unfinished multipart upload of a destination key, as the bucket's listing names it.
struct UnfinishedUpload {
  std::string uploadId;
  std::string initiated;  // the service's text
  bool operator==(const UnfinishedUpload&) const = default;
};

class TransOutMem {
 public:
  virtual ~TransOutMem() = default;
  virtual cx_common::Status AbortMultiUpload(const cx_common::ContextPtr& ctx, const File& file,
                                             const std::string& uploadId) = 0;
  virtual cx_common::Result<UploadedObject> CompleteMultiUpload(const cx_common::ContextPtr& ctx, const File& file,
                                                                const std::string& uploadId,
                                                                const trelkit::CompleteMultipartUploadOptions& options) = 0;
  virtual cx_common::Status DeleteFile(const cx_common::ContextPtr& ctx, const File& file) = 0;
  virtual cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx,
                                                                     const File& file,
                                                                     const std::vector<std::string>& ranges) = 0;
  // One metadata request on the destination object named by a source path.
  virtual cx_common::Result<DstHead> DstHeader(const cx_common::ContextPtr& ctx, const std::string& path) = 0;
  // The same with the uploader's retries; a missing object is a peer-status error 404.
  virtual cx_common::Result<DstHead> DstHeaderWithRetry(const cx_common::ContextPtr& ctx, const std::string& path) = 0;
  virtual cx_common::Result<std::string> InitMultiUpload(const cx_common::ContextPtr& ctx, const File& file) = 0;
  virtual ListedParts ListParts(const cx_common::ContextPtr& ctx, const File& file, const std::string& uploadId) = 0;
  // The unfinished multipart uploads of the file's destination key, that key exactly (not the
  // keys it is a prefix of), in the service's order.
  virtual cx_common::Result<std::vector<UnfinishedUpload>> ListUploads(const cx_common::ContextPtr& ctx,
                                                                       const File& file) = 0;
  // A single upload of the whole object, with the chunk's UploadSpeed and the file's ContentMd5.
  virtual cx_common::Result<UploadedObject> Put(const cx_common::ContextPtr& ctx, TaskChunkNode& tn,
                                                fennic::BodyReaderPtr body) = 0;
  // Part ChunkNum of upload UploadId; the part's ETag.
  virtual cx_common::Result<std::string> UploadPart(const cx_common::ContextPtr& ctx, TaskChunkNode& tn,
                                                    fennic::BodyReaderPtr body) = 0;
  // Part `partNumber` of upload `uploadId` holding `bytes` that are none of the file's: sent as a
  // part is, counted in no job metric of uploaded data.
  virtual cx_common::Status PutMark(const cx_common::ContextPtr& ctx, const std::shared_ptr<const File>& file,
                                    const std::string& uploadId, int partNumber, const std::string& bytes) = 0;
};

// ---- The job's scheduler, pools and pipeline -----------------------------------------------

// Granted and measured speed, bits per second.
struct SpeedInfo {
  int64_t limit = 0;
  int64_t real = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual SpeedInfo GetSpeedInfo(const cx_common::ContextPtr& ctx) = 0;
  // Stamps the chunk with the job's limits and submits it to the job's part pool.
  virtual cx_common::Status Invoke(std::shared_ptr<TaskChunkNode> tn) = 0;
  virtual void RecoverSpeed(std::shared_ptr<TaskChunkNode> tn) = 0;
  virtual cx_common::Status UpdateSpeed(int64_t speed) = 0;
};

// A job's pool of part copiers: Invoke waits while every copier is busy; a released pool refuses.
class PartPool {
 public:
  virtual ~PartPool() = default;
  virtual cx_common::Status Invoke(std::shared_ptr<TaskChunkNode> tn) = 0;
  virtual void Release() = 0;
};
using PartFunc = std::function<void(std::shared_ptr<TaskChunkNode>)>;

class EndpointPoolManager {
 public:
  virtual ~EndpointPoolManager() = default;
  virtual void DeleteEPool(const std::string& endpoint) = 0;
  virtual cx_common::Result<std::shared_ptr<PartPool>> LoadOrInitEPool(const std::string& endpoint, int size,
                                                                       PartFunc fn) = 0;
};

// The job's pipeline as its service layer drives it. (Named for what it is: a C++ class cannot
// share its name with its own Transfer method.)
class TransferInterface {
 public:
  virtual ~TransferInterface() = default;
  virtual SpeedInfo GetSpeedInfo(const cx_common::ContextPtr& ctx) = 0;
  // Empties the job's chunk queue.
  virtual void Release() = 0;
  // The job's granted speed, bits per second.
  virtual cx_common::Status SpeedAllocate(const cx_common::ContextPtr& ctx, int64_t speed) = 0;
  // Copies one file and sends exactly one FileResult on `resultChan`; `taskState` is the job's
  // current state as the caller knows it.
  virtual void Transfer(const cx_common::ContextPtr& ctx, Task task, cx_common::Channel<FileResult>& resultChan,
                        int32_t taskState) = 0;
};

class TaskChunkNodeManager;  // the job's chunk queue

// The per-job pipeline record behind TransferInterface: set once when the job's pipeline is made.
struct CommonTrans {
  std::shared_ptr<tokenbucket::TokenBucket> QpsLimiter;
  std::shared_ptr<const ::api::JobInfo> JobInfo;
  std::shared_ptr<TaskChunkNodeManager> Pool;
  std::shared_ptr<TransInMem> In;
  std::shared_ptr<TransOutMem> Out;
  std::shared_ptr<Scheduler> Sch;
};

}  // namespace worker::transfer
