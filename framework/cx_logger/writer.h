// Byte sinks under the encoders: the standard streams, plain append-only files, a fan-out to
// several sinks and a lock that serialises writes to one sink. The rotating file writer is in
// rotating_file.h.
//
// Every sink is safe for concurrent use once wrapped by NewLockedWriter; the standard streams
// and append files write each record with one write(2) call and need no lock of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"

namespace cx_logger {

class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  // Writes all of `data` or reports why not.
  virtual cx_common::Status Write(std::string_view data) = 0;
  virtual cx_common::Status Sync() { return cx_common::Ok(); }
};

using WriteSyncerPtr = std::shared_ptr<WriteSyncer>;

WriteSyncerPtr StdoutWriter();
WriteSyncerPtr StderrWriter();
WriteSyncerPtr DiscardWriter();
// Every write goes to each sink in order; the first failure is reported after all were tried.
WriteSyncerPtr NewMultiWriter(std::vector<WriteSyncerPtr> sinks);
WriteSyncerPtr NewLockedWriter(WriteSyncerPtr sink);
// Opens (creating it with mode 0644 when missing) a file that is only ever appended to.
cx_common::Result<WriteSyncerPtr> OpenAppendFile(const std::string& path);

// Creates `dir` and its missing parents with mode 0755 (before the umask); directories that
// exist already are left as they are.
cx_common::Status MakeDirs(const std::string& dir);

// Writes all bytes to a descriptor, retrying short writes and interrupted calls.
cx_common::Status WriteAll(int fd, std::string_view data);

namespace detail {
// "<what>: <the text of errno>", for the errors of the file writers.
std::string ErrnoText(const std::string& what);
}  // namespace detail

}  // namespace cx_logger
