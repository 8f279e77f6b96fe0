// Server-side copies of any size (ObjectService::MultiCopy and innerHead in client.h): the options,
// and the records that the part-copy tasks of a copy in parts take and give back.
//
// A source of at most 5 GiB is copied by one Copy; a larger one (or any, when the library forces
// it) by a multipart upload on the target whose parts the service copies from ranges of the
// source, several at a time, then completes. A failed part leaves that upload open (ListUploads
// shows it, AbortMultipartUpload removes it); a failed completion aborts it.
//
// Records are plain values; one call owns its jobs and results, and each job its own options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "trelkit/errors.h"
#include "trelkit/object_ext.h"
#include "trelkit/upload.h"

namespace trelkit {

struct MultiCopyOptions {
  std::optional<ObjectCopyOptions> OptCopy;  // the copy's headers
  int64_t PartSize = 0;                      // MiB; 0 or less lets the splitter choose
  int ThreadPoolSize = 0;                    // part copies at a time; below 1 means 1

  bool UseMulti() const { return useMulti; }

 private:
  friend struct MultiCopyInternals;  // trelkit/multicopy_testing.h
  // The copy in parts also at or below 5 GiB: for the library and its tests, not for callers.
  bool useMulti = false;
};

// One part to copy.
struct CopyJobs {
  std::string Name;  // target key
  std::string UploadId;
  int RetryTimes = 3;
  trelkit::Chunk Chunk;
  ObjectCopyPartOptions Opt;    // the job's own; its XVaboCopySource is the source text as given
  std::vector<std::string> Ids;  // the caller's version ids
};

// The outcome of one part: the last attempt's answer, error and result.
struct CopyResults {
  int PartNumber = 0;
  ResponsePtr Resp;
  std::optional<cx_common::Error> err;
  std::optional<CopyPartResult> res;
};

namespace rec {
struct RecordDesc;
}
// The options' table (OptCopy, PartSize, ThreadPoolSize), for callers that read it by member names.
const rec::RecordDesc& Describe(const MultiCopyOptions*);

}  // namespace trelkit
