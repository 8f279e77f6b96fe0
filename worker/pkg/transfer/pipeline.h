// The worker's per-file copy pipeline of one job. New builds it when the job is set up (the job's
// chunk queue, its part pool from the pool table, its transfer scheduler and the feeder task that
// moves chunks from the queue into the pool); Transfer copies one file: the job's state, the
// source's metadata (with retries), the overwrite mode, the size limit, the metadata keys, the
// part size, the upload set-up (resuming an unfinished multipart upload, the one the frag names or
// one an earlier attempt of the job left, whose parts are of the version read now and pass the
// size check; aborting the other uploads of the file the job started), the chunks, their
// collection and the completion, the CRC-64 check, the sampled MD5 check, and exactly one
// FileResult on the job's result queue, whatever happens on the way. A file that fails leaves an
// unfinished upload only when its result names it.
//
// A file's chunk results travel on a queue with room for all its parts, and every wait of the
// pipeline (chunk results, pauses, pool submission, completion retries) observes the job's
// context: tearing a job down (cancel the context, Release, DeleteEPool of the job id) leaves no
// task of the job blocked.
//
// Safe for concurrent use: Transfer runs for many files of a job at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "worker/pkg/transfer/settings.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer {

inline constexpr std::string_view kTransNil = "trans_in or trans_out is nil";
inline constexpr std::string_view kUnknownError = "unknown";
inline constexpr std::string_view kTaskStatePrefix = "task state is ";

class TransferPipeline;

// The job's pipeline (`ctx` is the job's context; one pipeline per job). Fails when the pool
// table yields no pool.
cx_common::Result<std::shared_ptr<TransferPipeline>> New(const cx_common::ContextPtr& ctx, std::shared_ptr<TransInMem> in,
                                                         std::shared_ptr<TransOutMem> out,
                                                         std::shared_ptr<tokenbucket::TokenBucket> qpsLimiter,
                                                         std::shared_ptr<const ::api::JobInfo> jobInfo,
                                                         TransferSettings settings = FromWorkerConfig());

// True for the storage service's answer that asks the client to slow down (status 503 with a code
// beginning "SlowDown"); such answers are retried without counting as attempts.
bool IsSlowDown(const cx_common::Error& err);

// How a file is cut: the part size and the number of parts (at least 1).
struct FileParts {
  int64_t partSize = 0;
  int64_t partsNum = 1;
};
// The part size of a file of `size` bytes: max(ceil(size / 10000), the configured part size),
// or the size itself for a source whose files travel in one part.
int64_t PartSizeFor(int64_t size, int64_t configuredPartSize, bool isUss);
FileParts PartsFor(int64_t size, int64_t partSize);
// The byte range of part i (0-based): [start, stop) within the file.
std::pair<int64_t, int64_t> GetStartEnd(int64_t size, int64_t i, int64_t partSize);
// What chunk i reads: Start, End (inclusive; 0 for a whole-object read of a file of at most one
// byte) and its size.
struct ChunkSpan {
  int64_t start = 0;
  int64_t end = 0;
  int64_t size = 0;
  bool operator==(const ChunkSpan&) const = default;
};
ChunkSpan ChunkSpanFor(int64_t size, int64_t i, int64_t partSize);

class TransferPipeline final : public TransferInterface, public std::enable_shared_from_this<TransferPipeline> {
 public:
  ~TransferPipeline() override;

  SpeedInfo GetSpeedInfo(const cx_common::ContextPtr& ctx) override;
  // Empties the job's chunk queue; once the job's context has ended it also waits for the feeder.
  void Release() override;
  cx_common::Status SpeedAllocate(const cx_common::ContextPtr& ctx, int64_t speed) override;
  void Transfer(const cx_common::ContextPtr& ctx, Task task, cx_common::Channel<FileResult>& resultChan,
                int32_t taskState) override;

  // The part copier: copies one chunk and sends its one ChunkResult (run by the job's pool).
  void Wrapper(const std::shared_ptr<TaskChunkNode>& tn);

  const CommonTrans& Common() const { return trans_; }
  const TransferSettings& Settings() const { return settings_; }

 private:
  friend cx_common::Result<std::shared_ptr<TransferPipeline>> New(const cx_common::ContextPtr&, std::shared_ptr<TransInMem>,
                                                                  std::shared_ptr<TransOutMem>,
                                                                  std::shared_ptr<tokenbucket::TokenBucket>,
                                                                  std::shared_ptr<const ::api::JobInfo>, TransferSettings);
  struct Private {};

 public:
  TransferPipeline(Private, cx_common::ContextPtr ctx, TransferSettings settings);

 private:
  struct Upload;  // the upload set-up of one file
  struct Collected;

  void Consume();
  void CopyChunk(const std::shared_ptr<TaskChunkNode>& tn, const cx_common::ContextPtr& chunkCtx, ChunkResult& res,
                 bool& downloaded);
  void TransferFile(const cx_common::ContextPtr& ctx, Task& task, FileResult& result, int32_t taskState);
  // Settles the upload and queues the chunks; gives the upload id (empty for a single upload).
  // On failure `leftOpen` names an upload of the file that could not be aborted, else is empty.
  cx_common::Result<std::string> ProduceChunkNode(const cx_common::ContextPtr& ctx,
                                                  const std::shared_ptr<cx_common::Channel<ChunkResult>>& chunkResults,
                                                  const std::shared_ptr<const Task>& task,
                                                  const std::shared_ptr<const File>& file, std::string& leftOpen);
  // An unfinished upload of the file's key that an earlier attempt of this job left and whose
  // parts are of the source version read now, with its parts; every other upload of the key this
  // job started is aborted on the way. Uploads of other jobs are left alone.
  struct OwnUpload;
  std::optional<OwnUpload> FindOwnUpload(const cx_common::ContextPtr& ctx, const Task& task, const File& file,
                                         const FileParts& fp, const cx_logger::Logger& log);
  // Writes the marks that tell a later attempt of this job whose upload `uploadId` is and which
  // source version its parts are of, each tried as a part is.
  cx_common::Status MarkUpload(const cx_common::ContextPtr& ctx, const std::shared_ptr<const Task>& task,
                               const std::shared_ptr<const File>& file, const std::string& uploadId);
  // False when the upload may still be open (an upload already gone counts as aborted).
  bool AbortUpload(const cx_common::ContextPtr& ctx, const File& file, const std::string& uploadId,
                   const cx_logger::Logger& log);
  cx_common::Result<UploadedObject> DoSelect(const cx_common::ContextPtr& ctx, const File& file,
                                             cx_common::Channel<ChunkResult>& chunkResults, const std::string& uploadId,
                                             const Task& task);
  // Sleeps on the settings' clock; false when `ctx` ended first.
  bool Pause(const cx_common::ContextPtr& ctx, cx_common::Duration d) const;

  const cx_common::ContextPtr ctx_;  // the job's
  cx_common::CancelFunc stopFeeder_;
  cx_common::ContextPtr feederCtx_;
  const TransferSettings settings_;
  const cx_common::ClockPtr clock_;
  const cx_logger::Logger logger_;
  CommonTrans trans_;
  std::string jobId_;
  std::jthread feeder_;
};

}  // namespace worker::transfer
