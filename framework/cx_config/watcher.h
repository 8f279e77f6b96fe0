// Watches one file for replacement or rewriting through inotify on its directory, so that a
// file replaced by rename, a symbolic link pointed elsewhere, or a mounted configuration whose
// link chain is swapped are all seen.
//
// The callback runs on the watcher's own thread. Writes are taken when the writer closes the
// file (never on a bare modify event, which would catch a half-written file). Removal of the
// file ends the watch unless the file is back by the time the event is handled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/cx_common/error.h"

namespace cx_config {

struct ChangeEvent {
  enum class Op { Write, Create, Rename, Remove, Relink };
  std::string name;  // path of the watched file
  Op op = Op::Write;
};

class FileWatcher {
 public:
  using Callback = std::function<void(const ChangeEvent&)>;

  // Starts watching `path`; `onChange` runs for each change that should be reloaded.
  static cx_common::Result<std::unique_ptr<FileWatcher>> Start(const std::string& path, Callback onChange);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  ~FileWatcher();

  // False once the file was removed and the watch ended.
  bool Watching() const;

 private:
  FileWatcher(std::string path, int inotifyFd, int stopFd, Callback onChange);
  void Run();

  const std::string path_;
  const int inotifyFd_;
  const int stopFd_;
  Callback onChange_;
  std::string realFile_;  // what the path resolved to at the last reload; the thread's own
  std::atomic<bool> watching_{true};
  std::jthread thread_;
};

}  // namespace cx_config
