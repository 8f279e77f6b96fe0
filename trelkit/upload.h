// Transfers of whole files: the splitters that cut a file or a size into numbered chunks, the
// records of the worker pool that sends them (jobs and results), and the options of the resumable
// multipart upload (ObjectService::Upload, MultiUpload, UploadWithPicOperations, PutFromFile in
// client.h).
//
// An upload owns its chunk list, queues and part list for the duration of one call; a failed
// multipart upload stays open on the service for a later call with CheckPoint. Records are plain
// values; a LimitedReadCloser belongs to one request at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/errors.h"
#include "trelkit/multipart.h"
#include "trelkit/object.h"
#include "trelkit/reader.h"

namespace trelkit {

struct ObjectService;

// One numbered byte range of a file or object.
struct Chunk {
  int Number = 0;  // 1-based part number
  int64_t OffSet = 0;
  int64_t Size = 0;
  bool Done = false;  // already present on the service
  std::string ETag;   // the service's entity tag of a part already present
};

// One unit of work for a worker.
struct Jobs {
  std::string Name;
  std::string UploadId;
  std::string FilePath;
  int RetryTimes = 3;
  std::vector<std::string> VersionId;  // downloads only
  trelkit::Chunk Chunk;
  fennic::BodyReaderPtr Data;  // no upload sets it
  std::optional<ObjectUploadPartOptions> Opt;
  std::optional<ObjectGetOptions> DownOpt;  // downloads only
};

// The outcome of one job.
struct Results {
  int PartNumber = 0;
  ResponsePtr Resp;
  std::optional<cx_common::Error> err;
};

// Options of Upload (absent options act as all-zero).
struct MultiUploadOptions {
  std::optional<InitiateMultipartUploadOptions> OptIni;
  int64_t PartSize = 0;     // MiB; 0 or less: chosen from the file size
  int ThreadPoolSize = 0;   // worker tasks; below 1 means 1
  bool CheckPoint = false;  // resume an unfinished upload of the same key
  bool DisableChecksum = false;  // skip the whole-object CRC-64 check
};

// At most N bytes of an inner reader; its length is N (GetReaderLen reads it as a fixed length).
// It cannot be replayed, so a request with it as body is sent once. Close closes the inner reader
// by dropping it.
class LimitedReadCloser final : public fennic::BodyReader, public FixedLengthReader {
 public:
  LimitedReadCloser(fennic::BodyReaderPtr r, int64_t n) : R(std::move(r)), N(n < 0 ? 0 : n) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override;
  std::optional<uint64_t> Length() const override { return static_cast<uint64_t>(N); }
  int64_t Size() const override { return N; }
  void Close() { R.reset(); }

  fennic::BodyReaderPtr R;  // the inner reader
  int64_t N;                // bytes left
};

// The chunks of a split: the total size, the chunks in order and their count.
struct SplitResult {
  int64_t TotalBytes = 0;
  std::vector<Chunk> Chunks;
  int Count = 0;
};

// Part sizes in bytes; 0 or less: 16 MiB, doubled while the whole chunks exceed 9999. A given
// size below 1 MiB fails, and so do more than 9999 whole chunks of it ("Too many parts, out of
// 10000" for a file, "Too manry parts, out of 10000" for a size); the download splitter has no
// count limit. The remainder makes one more chunk.
cx_common::Result<SplitResult> SplitFileIntoChunks(const std::string& filePath, int64_t partSize);
cx_common::Result<SplitResult> SplitSizeIntoChunks(int64_t totalBytes, int64_t partSize);
cx_common::Result<SplitResult> SplitSizeIntoChunksToDownload(int64_t totalBytes, int64_t partSize);

// How a variant of the client uploads; the defaults are the public client's.
struct UploadPolicy {
  bool picOperations = false;  // the initiate options' "Pic-Operations" field goes with the completion
  bool resume = true;          // CheckPoint resumes an unfinished upload of the key
  bool location = true;        // a single put's result names the object's URL
};

// The upload of ObjectService::Upload under `policy`.
cx_common::Result<Reply<CompleteMultipartUploadResult>> RunUpload(const ObjectService& s, const cx_common::ContextPtr& ctx,
                                                                  std::string_view name, const std::string& filePath,
                                                                  const MultiUploadOptions* opt, const UploadPolicy& policy);

// One upload task: sends the jobs it takes until the queue is closed and drained, each with up to
// RetryTimes attempts of its own (1 ms apart; the file opened anew for each), and gives one result
// per job. A job taken after the caller gave up is not sent; a part on its way is finished.
void worker(const cx_common::ContextPtr& ctx, const ObjectService& s, cx_common::Channel<Jobs>& jobs,
            cx_common::Channel<Results>& results);

}  // namespace trelkit
