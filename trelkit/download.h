// The download of an object into a local file: one plain get for small objects, byte ranges
// fetched by a worker pool for larger ones, and the JSON checkpoint of the finished ranges that
// lets a later call continue (ObjectService::Download and GetToFile in client.h).
//
// A failed call leaves a partly written file under the target name: the file's existence is not
// success, only the call's result is. The checkpoint is always replaced whole (written beside it
// as "<checkpoint>.tmp" and renamed over it), so it holds the previous or the new text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/error.h"
#include "trelkit/object.h"
#include "trelkit/upload.h"

namespace trelkit {

// Options of Download (absent options act as all-zero).
struct MultiDownloadOptions {
  std::optional<ObjectGetOptions> Opt;  // must not carry a Range
  int64_t PartSize = 0;                 // MiB; 0 or less: automatic
  int ThreadPoolSize = 0;               // below 1 means 1
  bool CheckPoint = false;
  std::string CheckPointFile;  // empty: the target path + ".vaboresumabletask"
  bool DisableChecksum = false;
};

// One finished range, both ends inclusive.
struct DownloadedBlock {
  int64_t From = 0;
  int64_t To = 0;
  bool operator==(const DownloadedBlock&) const = default;
};

// The checkpoint record: the object version it belongs to and the finished ranges.
struct MultiDownloadCPInfo {
  int64_t Size = 0;
  std::string ETag;
  std::string CRC64;
  std::string LastModified;
  std::vector<DownloadedBlock> DownloadedBlocks;
};

// The checkpoint text: one JSON object, members in the record's order, zero and empty members left
// out, "<", ">" and "&" as \u escapes, and a line feed.
std::string EncodeCheckpoint(const MultiDownloadCPInfo& info);
// Any JSON object with those members (others ignored).
cx_common::Result<MultiDownloadCPInfo> DecodeCheckpoint(std::string_view text);
// Writes the whole text to "<path>.tmp" (mode 0660 under the umask) and renames it over `path`.
// `durable`: the text is on disk before the rename, and the rename before the call returns.
cx_common::Status WriteCheckpointFile(const std::string& path, const MultiDownloadCPInfo& info, bool durable = false);

// The record to continue with and whether the stored checkpoint at `path` is usable; marks the
// chunks it records as Done. A missing checkpoint is created empty; `durable`: it is created
// holding `fresh` instead (through WriteCheckpointFile), so that it always decodes.
std::pair<MultiDownloadCPInfo, bool> checkDownloadedParts(const MultiDownloadCPInfo& fresh, const std::string& path,
                                                          std::vector<Chunk>& chunks, bool durable = false);

// How a variant of the client downloads; the defaults are the public client's.
struct DownloadPolicy {
  bool keyCheck = true;            // the client's ObjectKeySimplifyCheck applies
  bool countLimit = false;         // chunks from SplitSizeIntoChunks (its part limit), not the download splitter
  bool progress = true;            // events to the get options' listener
  bool restartShortTarget = true;  // a resume whose target lacks a recorded range starts over
  // Each range is flushed to disk before it is recorded, every checkpoint is written durably, and
  // a checkpoint that is not resumed is replaced by the fresh record before the target is
  // truncated: the checkpoint never names a range that the target does not hold.
  bool durable = false;
};

// The download of ObjectService::Download under `policy`.
cx_common::Result<ResponsePtr> RunDownload(const ObjectService& s, const cx_common::ContextPtr& ctx, std::string_view name,
                                           const std::string& filePath, const MultiDownloadOptions* opt,
                                           const std::vector<std::string>& id, const DownloadPolicy& policy);

// One download task: fetches each job's range (up to RetryTimes attempts, 1 ms apart) into the
// target through a descriptor of its own, until the job queue is closed and drained, and gives one
// result per job. `durable`: a range is flushed to disk before its result is given.
void downloadWorker(const ObjectService& s, const cx_common::ContextPtr& ctx, cx_common::Channel<Jobs>& jobs,
                    cx_common::Channel<Results>& results, bool durable = false);

}  // namespace trelkit
