#include "framework/cx_config/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace cx_config {
namespace {

namespace fs = std::filesystem;

std::string RealPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// How long the watcher waits for more events after one arrives, so that a burst (an editor's
// save, a link swap) is handled once.
constexpr int kSettleMillis = 10;

}  // namespace

cx_common::Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(const std::string& path, Callback onChange) {
  fs::path p = fs::absolute(fs::path(path)).lexically_normal();
  std::string dir = p.parent_path().string();
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return cx_common::Fail(std::string("inotify: ") + std::strerror(errno));
  uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF;
  if (inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    int e = errno;
    close(fd);
    return cx_common::Fail("watch " + dir + ": " + std::strerror(e));
  }
  int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int e = errno;
    close(fd);
    return cx_common::Fail(std::string("eventfd: ") + std::strerror(e));
  }
  std::unique_ptr<FileWatcher> w(new FileWatcher(p.string(), fd, stop, std::move(onChange)));
  // Taken before the thread runs, so that a link swapped right after Start is still seen.
  w->realFile_ = RealPath(w->path_);
  w->thread_ = std::jthread([raw = w.get()] { raw->Run(); });
  return w;
}

FileWatcher::FileWatcher(std::string path, int inotifyFd, int stopFd, Callback onChange)
    : path_(std::move(path)), inotifyFd_(inotifyFd), stopFd_(stopFd), onChange_(std::move(onChange)) {}

FileWatcher::~FileWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(inotifyFd_);
  close(stopFd_);
}

bool FileWatcher::Watching() const { return watching_.load(); }

void FileWatcher::Run() {
  const std::string base = fs::path(path_).filename().string();
  alignas(inotify_event) char buf[16 * 1024];
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};

  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;

    bool written = false, renamedIn = false, linked = false, removed = false, dirGone = false;
    // Drain the burst: read until the directory has been quiet for a moment.
    for (;;) {
      ssize_t len = read(inotifyFd_, buf, sizeof buf);
      if (len <= 0) {
        pollfd one{inotifyFd_, POLLIN, 0};
        if (poll(&one, 1, kSettleMillis) <= 0) break;
        continue;
      }
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & (IN_DELETE_SELF | IN_IGNORED)) dirGone = true;
        if (ev->len == 0 || base != ev->name) continue;
        if (ev->mask & IN_CLOSE_WRITE) written = true;
        if (ev->mask & IN_MOVED_TO) renamedIn = true;
        // A new regular file is read when its writer closes it; a new link is complete at once.
        std::error_code ec;
        if ((ev->mask & IN_CREATE) && fs::is_symlink(path_, ec)) linked = true;
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) removed = true;
      }
    }

    std::error_code ec;
    bool exists = fs::exists(path_, ec);
    if ((removed || dirGone) && !exists) {
      // The file is gone: the values loaded last stay in force and later changes are not seen.
      watching_.store(false);
      return;
    }
    std::string current = RealPath(path_);
    bool relinked = !current.empty() && current != realFile_;
    if (!(written || renamedIn || linked || removed || relinked)) continue;
    realFile_ = current;
    ChangeEvent event;
    event.name = path_;
    event.op = relinked               ? ChangeEvent::Op::Relink
               : written              ? ChangeEvent::Op::Write
               : renamedIn || removed ? ChangeEvent::Op::Rename
                                      : ChangeEvent::Op::Create;
    onChange_(event);
  }
}

}  // namespace cx_config
