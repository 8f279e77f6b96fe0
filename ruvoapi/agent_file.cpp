/*
 * Opens files under a permission check and takes their contents apart without trusting their form.
 * OpenAgentFile opens first and then judges the descriptor, so the file checked is the file read;
 * StampFile builds on it and keeps the descriptor for repeated reads. LineReader and NextField
 * hand out views into memory held elsewhere, which the number parsers accept directly.
 */
#include "ruvoapi/agent_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace ruvoapi {
namespace {

// The digits of a number after its sign: true when they are the strict form (a '0' only alone)
// with `value` their magnitude, saturated at 2^64 - 1.
bool StrictDigits(std::string_view d, uint64_t& value) {
  if (d.empty() || d[0] < '0' || d[0] > '9' || (d[0] == '0' && d.size() > 1)) return false;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test runs before the multiplication, which could wrap. With v at 1844674407370955161, a
    // digit 5 still fits and gives 2^64 - 1, while a 6 saturates. Once saturated, v stays so for
    // all further digits.
    v = v > (std::numeric_limits<uint64_t>::max() - digit) / 10 ? std::numeric_limits<uint64_t>::max() : v * 10 + digit;
  }
  value = v;
  return true;
}

constexpr size_t kLineReadBlock = 16 * 1024;

}  // namespace

namespace IO_BASE {

int32_t safe_strtoul(std::string_view text, uint32_t& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  uint64_t v = 0;
  if (!StrictDigits(text, v)) return -1;
  out = static_cast<uint32_t>(v);
  return 0;
}

int32_t safe_atoi(std::string_view text, int32_t& out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  uint64_t v = 0;
  if (!StrictDigits(text, v)) return -1;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  int64_t s = 0;
  if (negative) {
    // A magnitude of exactly 2^63 also takes the first branch, which is its correct value and
    // avoids negating a number int64_t cannot hold.
    s = v > kMaxPositive ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  } else {
    s = v > kMaxPositive ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
  }
  // Keeps the low 32 bits: 4294967295 gives -1, and so does any value saturated at the positive
  // end.
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
  return 0;
}

int32_t safe_strtoul(const char* text, uint32_t& out) {
  return text == nullptr ? -1 : safe_strtoul(std::string_view(text), out);
}

int32_t safe_atoi(const char* text, int32_t& out) {
  return text == nullptr ? -1 : safe_atoi(std::string_view(text), out);
}

}  // namespace IO_BASE

const char* AgentFileRefusal(const struct stat& st, FileTrust trust) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  if (trust == FileTrust::kAgentDir) return nullptr;
  if ((st.st_mode & S_IWGRP) != 0) return "writable by group";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by another user";
  return nullptr;
}

bool StatAgentFile(const std::string& path, struct stat& st, FileProblem& why) {
  why = {};
  if (::stat(path.c_str(), &st) != 0) {
    why.err = errno;
    return false;
  }
  why.refusal = AgentFileRefusal(st);
  return why.refusal == nullptr;
}

int OpenAgentFile(const std::string& path, struct stat& st, FileProblem& why, FileTrust trust) {
  why = {};
  const bool shared = trust == FileTrust::kSharedDir;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (shared ? O_NOFOLLOW : 0));
  if (fd < 0) {
    why.err = errno;
    // With O_NOFOLLOW, open reports a link as the path's last part with ELOOP.
    if (shared && why.err == ELOOP) why.refusal = "a symbolic link";
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    // Saved before the close below, which may change errno.
    why.err = errno;
  } else {
    why.refusal = AgentFileRefusal(st, trust);
    if (why.refusal == nullptr) return fd;
  }
  ::close(fd);
  return -1;
}

std::optional<int64_t> ReadWord64(int fd) {
  if (fd < 0) return std::nullopt;
  unsigned char buf[sizeof(int64_t)];
  // Reading at a fixed offset leaves the file position alone, so calls can repeat or overlap on
  // one descriptor.
  if (::pread(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  int64_t v = 0;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

StampFile::~StampFile() { Close(); }

bool StampFile::Open(const std::string& path, FileProblem* why, off_t minBytes, FileTrust trust) {
  Close();
  struct stat st{};
  FileProblem problem;
  const int fd = OpenAgentFile(path, st, problem, trust);
  if (fd >= 0 && st.st_size < minBytes) {
    ::close(fd);
    problem.err = ENODATA;
  } else if (fd >= 0) {
    fd_.store(fd, std::memory_order_release);
    return true;
  }
  if (why != nullptr) *why = problem;
  return false;
}

void StampFile::Close() {
  // The exchange hands the descriptor to one caller only, so a repeated Close, or the destructor
  // after it, closes nothing twice.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

// A bufBytes of 0 or 1 still gives pieces of one byte, so reading moves forward.
LineReader::LineReader(int fd, size_t bufBytes)
    : fd_(fd), max_(bufBytes > 1 ? bufBytes - 1 : 1), buf_(std::max(kLineReadBlock, 2 * max_)) {}

// Next calls this only with fewer than max_ bytes unread. As the buffer holds at least twice max_,
// there is room after the move, and read is never asked for 0 bytes, whose result would look like
// the end of the file.
bool LineReader::Fill() {
  if (eof_ || failed_) return false;
  // Keep only what is not handed out yet, then read after it into the rest of the buffer.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed_ = true;
    eof_ = true;
    return false;
  }
}

bool LineReader::Next(std::string_view& line) {
  for (;;) {
    const std::string_view avail(buf_.data() + begin_, end_ - begin_);
    // The search stops at max_ bytes: with max_ 4, "abcd\n" comes out as "abcd" and then "\n".
    const size_t nl = avail.substr(0, max_).find('\n');
    size_t take = 0;
    if (nl != std::string_view::npos) {
      take = nl + 1;
    } else if (avail.size() >= max_) {
      take = max_;
    } else if (!Fill()) {
      take = end_ - begin_;
      // A last line without '\n' is still handed out, but after a read error the leftover bytes
      // are not.
      if (take == 0 || failed_) return false;
    }
    if (take > 0) {
      line = std::string_view(buf_.data() + begin_, take);
      begin_ += take;
      return true;
    }
  }
}

std::string_view NextField(std::string_view& rest, std::string_view separators) {
  const size_t start = rest.find_first_not_of(separators);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // npos is the largest size_t, so min turns "no separator found" into the whole remainder. The
  // separator itself stays in rest and is skipped by the next call.
  const size_t stop = std::min(rest.find_first_of(separators), rest.size());
  const std::string_view field = rest.substr(0, stop);
  rest.remove_prefix(stop);
  return field;
}

}  // namespace ruvoapi
