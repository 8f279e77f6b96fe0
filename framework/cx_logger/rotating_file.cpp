/*
 * Appends log data to a file and, when the size limit would be passed, renames it to a
 * time-stamped backup and starts afresh. Write opens the file lazily and rotates before writing;
 * both paths meet in OpenNew. The writing side keeps its descriptor and size under one mutex,
 * while a cleaner thread with a mutex of its own scans the directory, deletes surplus backups and
 * compresses the rest. The two sides meet through the pending flag and the names on disk: the
 * cleaner reads each backup's age back from its name.
 */
#include "framework/cx_logger/rotating_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/cx_common/clock.h"

namespace cx_logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kCompressSuffix = ".gz";
// "2006-01-02T15-04-05.000": sortable and free of ":" so that the names work everywhere.
constexpr size_t kStampLen = 23;

struct NameParts {
  std::string dir;
  std::string prefix;  // base name without extension, followed by "-"
  std::string ext;
};

// "logs/app.log" gives dir "logs", prefix "app-" and ext ".log". A bare "app.log" gets dir ".", so
// that the cleaner has a directory to scan.
NameParts Split(const std::string& path) {
  fs::path p(path);
  NameParts parts;
  parts.dir = p.parent_path().string();
  if (parts.dir.empty()) parts.dir = ".";
  std::string base = p.filename().string();
  std::string ext = p.extension().string();
  parts.prefix = base.substr(0, base.size() - ext.size());
  parts.prefix.push_back('-');
  parts.ext = ext;
  return parts;
}

// In UTC, 1700000000123 ms becomes "2023-11-14T22-13-20.123". ParseStamp must accept whatever this
// writes, so change the two together.
std::string Stamp(Clock::time_point t, bool local) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::optional<Clock::time_point> ParseStamp(std::string_view s, bool local) {
  if (s.size() != kStampLen) return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  char tail;
  std::string text(s);
  // Exactly seven conversions means the text ended after the milliseconds; a leftover character
  // would fill `tail` and make it eight.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms, &tail) != 7) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  time_t secs = local ? mktime(&tm) : timegm(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

struct Backup {
  Clock::time_point when;
  std::string path;
  bool compressed;
};

// gzip `src` into `dst` (mode 0644); `src` is removed only once `dst` is complete.
cx_common::Status Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return cx_common::Fail(detail::ErrnoText("open " + src));
  // Truncating lets a new attempt overwrite a partial result left by an interrupted one.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return cx_common::Fail(detail::ErrnoText("create " + dst));
  }
  gzFile gz = gzdopen(out, "wb");
  // When gzdopen fails, the descriptor is still ours to close; once it succeeds, gzclose closes
  // it.
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return cx_common::Fail("gzip " + dst + ": cannot start");
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // Closing flushes the last compressed data, so a full disk may show up only here. The result
  // must be checked before the source is removed.
  if (gzclose(gz) != Z_OK) ok = false;  // closes `out` as well
  if (!ok) {
    ::unlink(dst.c_str());
    return cx_common::Fail("gzip " + src + ": failed");
  }
  if (::unlink(src.c_str()) != 0) return cx_common::Fail(detail::ErrnoText("remove " + src));
  return cx_common::Ok();
}

}  // namespace

// A size of zero or less is raised to 1 MB, that is 1048576 bytes.
RotatingFile::RotatingFile(std::string path, RotationSettings settings)
    : path_(std::move(path)),
      settings_(settings),
      maxBytes_(static_cast<uint64_t>(std::max<int64_t>(settings.maxSizeMB, 1)) * 1024 * 1024) {}

RotatingFile::~RotatingFile() {
  {
    // The flag is set under the lock so that the cleaner cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(cleanupMu_);
    stopping_ = true;
  }
  cleanupCv_.notify_all();
  // The join waits for a cleanup that is running or already requested, since the loop serves a
  // pending request before it looks at `stopping_`.
  if (cleaner_.joinable()) cleaner_.join();
  if (fd_ >= 0) ::close(fd_);
}

cx_common::Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // After a failed open or rotation the descriptor stays -1, so the next write tries to open the
  // file again.
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  }
  // With a limit of 1048576 and 1048000 bytes written, 576 more still fit and 577 rotate. The test
  // for a non-empty file keeps an oversized record from rotating an empty one.
  if (size_ > 0 && size_ + data.size() > maxBytes_) {
    if (auto st = RotateLocked(); !st) return st;
  }
  if (auto st = WriteAll(fd_, data); !st) return cx_common::Fail(cx_common::Error::Wrap("write " + path_, st.error()));
  size_ += data.size();
  return cx_common::Ok();
}

cx_common::Status RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) return cx_common::Fail(detail::ErrnoText("sync " + path_));
  return cx_common::Ok();
}

cx_common::Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return cx_common::Ok();
  return RotateLocked();
}

cx_common::Status RotatingFile::OpenExistingOrNew(size_t writeLen) {
  RequestCleanup();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return cx_common::Fail(detail::ErrnoText("stat " + path_));
  }
  // Never move a directory or a device aside as if it were an old log.
  if (!S_ISREG(st.st_mode)) return cx_common::Fail("open " + path_ + ": not a regular file");
  // A file left by an earlier run counts towards the limit. No descriptor is open yet, so
  // RotateLocked goes straight to the rename.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + writeLen > maxBytes_) return RotateLocked();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is moved aside rather than losing the records.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return cx_common::Ok();
}

cx_common::Status RotatingFile::OpenNew() {
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) {
    if (auto st = MakeDirs(dir.string()); !st) {
      return cx_common::Fail(cx_common::Error::Wrap("can't make directories for new logfile", st.error()));
    }
  }
  // Whatever still has the log's name must be moved away first, because the open below truncates.
  if (::access(path_.c_str(), F_OK) == 0) {
    std::string backup = BackupName();
    if (::rename(path_.c_str(), backup.c_str()) != 0) return cx_common::Fail(detail::ErrnoText("can't rename log file"));
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return cx_common::Fail(detail::ErrnoText("can't open new logfile"));
  fd_ = fd;
  size_ = 0;
  return cx_common::Ok();
}

// The caller must hold `mu_`. The descriptor is reset before OpenNew so that a failure there does
// not leave a closed one in use.
cx_common::Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto st = OpenNew();
  // Asked for after the rename, so that the scan can see the new backup.
  RequestCleanup();
  return st;
}

std::string RotatingFile::BackupName() {
  NameParts parts = Split(path_);
  // Two rotations within one millisecond would otherwise share a name and the second rename
  // would overwrite the first backup: move the stamp on until the name is free.
  auto t = cx_common::SystemClock()->WallNow();
  for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
    std::string name = (fs::path(parts.dir) / (parts.prefix + Stamp(t, settings_.localTime) + parts.ext)).string();
    std::string gz = name + std::string(kCompressSuffix);
    // The ".gz" name is checked too, as the cleaner may already have compressed the backup that
    // had this stamp.
    if (::access(name.c_str(), F_OK) != 0 && ::access(gz.c_str(), F_OK) != 0) return name;
  }
  return (fs::path(parts.dir) / (parts.prefix + Stamp(t, settings_.localTime) + parts.ext)).string();
}

// Called with `mu_` held, so the lock order is `mu_`, then `cleanupMu_`; the cleaner must never
// take `mu_`. Requests made before the cleaner wakes merge into one pass.
void RotatingFile::RequestCleanup() {
  std::lock_guard lock(cleanupMu_);
  cleanupPending_ = true;
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { CleanupLoop(); });
  cleanupCv_.notify_all();
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock lock(cleanupMu_);
  cleanupCv_.wait(lock, [this] { return !cleanupPending_ && !cleanupRunning_; });
}

void RotatingFile::CleanupLoop() {
  // Named, so that a thread listing tells the log's cleaner from the threads of its users.
  ::pthread_setname_np(::pthread_self(), kCleanupThreadName);
  std::unique_lock lock(cleanupMu_);
  for (;;) {
    cleanupCv_.wait(lock, [this] { return cleanupPending_ || stopping_; });
    if (cleanupPending_) {
      // Both flags change under one lock, so WaitForCleanup never sees a gap between pending and
      // running. A request that arrives during the pass sets the flag again and brings another
      // pass.
      cleanupPending_ = false;
      cleanupRunning_ = true;
      lock.unlock();
      Cleanup();
      lock.lock();
      cleanupRunning_ = false;
      // Wakes WaitForCleanup, which shares this condition variable with the loop.
      cleanupCv_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

void RotatingFile::Cleanup() {
  NameParts parts = Split(path_);
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(parts.prefix)) continue;
    std::string_view rest = std::string_view(name).substr(parts.prefix.size());
    bool compressed = false;
    std::string gzExt = parts.ext + std::string(kCompressSuffix);
    // The compressed form must be tested first: for a log without an extension, the plain test
    // matches every name.
    if (rest.ends_with(gzExt)) {
      compressed = true;
      rest.remove_suffix(gzExt.size());
    } else if (rest.ends_with(parts.ext)) {
      rest.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    auto when = ParseStamp(rest, settings_.localTime);
    // Names without a valid stamp belong to something else and are left alone.
    if (!when) continue;
    backups.push_back({*when, it->path().string(), compressed});
  }
  // Newest first, so the count limit drops the oldest. A plain backup and its ".gz" have equal
  // times and end up side by side.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  if (settings_.maxBackups > 0) {
    // A backup and its half-made ".gz" count once.
    std::vector<std::string> seen;
    for (auto& b : backups) {
      std::string base = b.compressed ? b.path.substr(0, b.path.size() - kCompressSuffix.size()) : b.path;
      bool dup = std::find(seen.begin(), seen.end(), base) != seen.end();
      if (!dup) seen.push_back(base);
      // With a limit of 3, the fourth distinct stamp makes the size 4, and from there on
      // everything is removed.
      if (seen.size() > static_cast<size_t>(settings_.maxBackups)) {
        remove.push_back(b.path);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (settings_.maxAgeDays > 0) {
    auto cutoff = cx_common::SystemClock()->WallNow() - std::chrono::hours(24) * settings_.maxAgeDays;
    std::vector<Backup> young;
    for (auto& b : keep) {
      // With 3 days, a backup stamped more than 72 hours ago goes; one exactly at the cutoff
      // stays.
      if (b.when < cutoff) {
        remove.push_back(b.path);
      } else {
        young.push_back(b);
      }
    }
    keep = std::move(young);
  }
  // Removal comes before compression, so no time is spent on backups about to go. A file that
  // cannot be removed is found again by the next pass.
  for (auto& p : remove) ::unlink(p.c_str());
  if (settings_.compress) {
    for (auto& b : keep) {
      if (b.compressed) continue;
      std::string gz = b.path + std::string(kCompressSuffix);
      // A failed compression keeps the plain backup; the next cleanup tries again.
      (void)Compress(b.path, gz);
    }
  }
}

}  // namespace cx_logger
