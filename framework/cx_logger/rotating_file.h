// A size-rotating log file with age and count limits and gzip of rotated files.
//
// The file is opened (its directory created with mode 0755, the file with 0644) on the first
// write. A write that would take the file past the size limit first moves the file aside as a
// backup named "<name>-<YYYY-MM-DDThh-mm-ss.mmm><ext>" (local time or UTC) and starts a new one;
// a single record larger than the limit is written alone into a fresh file rather than lost.
// After each rotation, and when the file is first opened, a background task removes backups
// beyond the count limit (0: no limit) or older than the age limit (by the time in their name)
// and compresses the others to "<backup>.gz", so that the writing path never waits for gzip.
//
// Safe for concurrent use: writes and rotation take the writer's own lock; the cleanup runs
// under a lock of its own on its own thread, which the destructor joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "framework/cx_logger/writer.h"

namespace cx_logger {

struct RotationSettings {
  int64_t maxSizeMB = 1024;  // rotate when a write would pass this size
  int maxAgeDays = 3;        // 0: no age limit
  int maxBackups = 3;        // 0: no count limit
  bool localTime = true;     // local time instead of UTC in backup names
  bool compress = true;      // gzip backups
};

// The name of the thread through which a rotating file removes old backups: it lives as long as
// the file once the file has first been opened.
inline constexpr const char* kCleanupThreadName = "log-cleanup";

class RotatingFile final : public WriteSyncer {
 public:
  RotatingFile(std::string path, RotationSettings settings);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  cx_common::Status Write(std::string_view data) override;
  cx_common::Status Sync() override;
  // Moves the current file aside now (nothing when no file is open yet).
  cx_common::Status Rotate();
  // Blocks until the requested cleanups and compressions are done.
  void WaitForCleanup();

  const std::string& Path() const { return path_; }

 private:
  cx_common::Status OpenExistingOrNew(size_t writeLen);
  cx_common::Status OpenNew();
  cx_common::Status RotateLocked();
  std::string BackupName();
  void RequestCleanup();
  void CleanupLoop();
  void Cleanup();

  const std::string path_;
  const RotationSettings settings_;
  const uint64_t maxBytes_;

  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex cleanupMu_;
  std::condition_variable cleanupCv_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace cx_logger
