/*
 * Carries log bytes to file descriptors and combines sinks into larger ones. FdWriter passes each
 * record to WriteAll and adds its name to the error; Multi and Locked own no descriptor and
 * forward Write and Sync to the sinks they wrap. The lock protects a sink against calls made
 * through that one wrapper, not against calls made on the inner sink directly. System call
 * failures come back as a status built from errno.
 */
#include "framework/cx_logger/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace cx_logger {

// Reads errno at the time of the call, so it must follow the failed system call with nothing
// between them that could change errno.
std::string detail::ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

namespace {

class FdWriter final : public WriteSyncer {
 public:
  FdWriter(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdWriter() override {
    // The standard streams are wrapped with owned_ false, so dropping their writer leaves them
    // open for the rest of the process. Copying is deleted because two owners would close one
    // descriptor twice.
    if (owned_) ::close(fd_);
  }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  cx_common::Status Write(std::string_view data) override {
    auto st = WriteAll(fd_, data);
    if (!st) return cx_common::Fail(cx_common::Error::Wrap("write " + name_, st.error()));
    return st;
  }
  cx_common::Status Sync() override {
    // Syncing a terminal or a pipe fails with EINVAL; that is no failure of the log.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return cx_common::Fail(detail::ErrnoText("sync " + name_));
    return cx_common::Ok();
  }

 private:
  int fd_;
  bool owned_;
  std::string name_;
};

class Discard final : public WriteSyncer {
 public:
  cx_common::Status Write(std::string_view) override { return cx_common::Ok(); }
};

class Multi final : public WriteSyncer {
 public:
  explicit Multi(std::vector<WriteSyncerPtr> sinks) : sinks_(std::move(sinks)) {}
  cx_common::Status Write(std::string_view data) override {
    cx_common::Status first = cx_common::Ok();
    for (auto& s : sinks_) {
      auto st = s->Write(data);
      // The status is replaced just while it is still a success: if the second and third sinks
      // fail, the caller gets the second one's error.
      if (!st && first) first = st;
    }
    return first;
  }
  cx_common::Status Sync() override {
    cx_common::Status first = cx_common::Ok();
    for (auto& s : sinks_) {
      auto st = s->Sync();
      if (!st && first) first = st;
    }
    return first;
  }

 private:
  std::vector<WriteSyncerPtr> sinks_;
};

class Locked final : public WriteSyncer {
 public:
  explicit Locked(WriteSyncerPtr sink) : sink_(std::move(sink)) {}
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return sink_->Write(data);
  }
  cx_common::Status Sync() override {
    std::lock_guard lock(mu_);
    return sink_->Sync();
  }

 private:
  std::mutex mu_;
  WriteSyncerPtr sink_;
};

}  // namespace

cx_common::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cx_common::Fail(detail::ErrnoText("write"));
    }
    // After a short write the view moves on to the rest: 40 of 100 bytes written leaves 60 for the
    // next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return cx_common::Ok();
}

cx_common::Status MakeDirs(const std::string& dir) {
  std::string prefix;
  size_t at = 0;
  while (at <= dir.size()) {
    size_t next = dir.find('/', at);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    at = next + 1;
    // The empty prefix comes from a leading slash: "/a/b" gives "", "/a" and "/a/b", and the first
    // names nothing to create.
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return cx_common::Fail(detail::ErrnoText("mkdir " + prefix));
  }
  // EEXIST is also what mkdir reports for a regular file of that name, so the last component is
  // checked here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return cx_common::Fail(detail::ErrnoText("mkdir " + dir));
  if (!S_ISDIR(st.st_mode)) return cx_common::Fail("mkdir " + dir + ": not a directory");
  return cx_common::Ok();
}

WriteSyncerPtr StdoutWriter() { return std::make_shared<FdWriter>(STDOUT_FILENO, false, "stdout"); }
WriteSyncerPtr StderrWriter() { return std::make_shared<FdWriter>(STDERR_FILENO, false, "stderr"); }
WriteSyncerPtr DiscardWriter() { return std::make_shared<Discard>(); }

WriteSyncerPtr NewMultiWriter(std::vector<WriteSyncerPtr> sinks) { return std::make_shared<Multi>(std::move(sinks)); }
WriteSyncerPtr NewLockedWriter(WriteSyncerPtr sink) { return std::make_shared<Locked>(std::move(sink)); }

cx_common::Result<WriteSyncerPtr> OpenAppendFile(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, also when another process appends to
  // it. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return cx_common::Fail(detail::ErrnoText("open " + path));
  return WriteSyncerPtr(std::make_shared<FdWriter>(fd, true, path));
}

}  // namespace cx_logger
