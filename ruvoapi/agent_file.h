// Reading the agent's files: each is opened read-only and refused unless it is a regular file
// that other users cannot write (any local user could otherwise choose where this host's calls
// go, or declare the agent dead); text files are read through fixed-size line buffers and split
// into fields, and numbers are read by the two strict parsers, so that no content, short, torn
// or hostile, takes a reader past its bounds.
//
// Pure functions over their arguments and the file system; safe for concurrent use. A
// LineReader belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvoapi {

namespace IO_BASE {

// A whole text as an unsigned decimal number: 0 with `out` set, or -1 with `out` untouched. One
// optional '+', then digits, a leading '0' only as the whole number ("0", "+0"); no blank, no
// other sign. The value saturates at 2^64 - 1 and its low 32 bits are stored, so the text of
// 2^32 gives 0.
int32_t safe_strtoul(const char* text, uint32_t& out);
// The same with one optional '-' or '+' ("-0" is 0); the value saturates within the signed
// 64-bit range and its low 32 bits are stored.
int32_t safe_atoi(const char* text, int32_t& out);

// The same over a field that need not end in a NUL; a NUL inside it is no digit.
int32_t safe_strtoul(std::string_view text, uint32_t& out);
int32_t safe_atoi(std::string_view text, int32_t& out);

}  // namespace IO_BASE

// Which files of a directory are read. The agent's own directory: a regular file that others
// cannot write. A shared directory (the second directory of the key-range rule files, "/tmp/" by
// default, where any local user may create files): besides, no symbolic link, owned by root or
// by this process's effective user, and writable by neither group nor others.
enum class FileTrust { kAgentDir, kSharedDir };

// Why an agent file with status `st` is not read ("not a regular file", "writable by others",
// and for a shared directory also "writable by group" and "owned by another user"), or null
// when it may be.
const char* AgentFileRefusal(const struct stat& st, FileTrust trust = FileTrust::kAgentDir);

// What went wrong looking at or opening an agent file: the refusal, or else the system's error
// number.
struct FileProblem {
  int err = 0;
  const char* refusal = nullptr;
};

// The status of the file at `path` when it may be read: true with `st`, else false with `why`.
bool StatAgentFile(const std::string& path, struct stat& st, FileProblem& why);
// Opens the file at `path` read-only, close-on-exec and non-blocking (a FIFO planted there
// cannot hold the caller), and checks the file it got: the descriptor with `st`, or -1 with
// `why`. In a shared directory a link is not followed (refusal "a symbolic link"). The caller
// closes the descriptor.
int OpenAgentFile(const std::string& path, struct stat& st, FileProblem& why, FileTrust trust = FileTrust::kAgentDir);

// The first 8 bytes of the descriptor's file (host byte order), read with pread: nothing when
// the file holds fewer, or `fd` is negative.
std::optional<int64_t> ReadWord64(int fd);

// One of the agent's word files: the route-update stamp "route_hb_map.bin" or the heartbeat
// "hb_map.bin", whose first 8 bytes are a signed 64-bit value in host byte order. Read with
// pread on a read-only descriptor held once opened, so a file the agent cuts short later gives
// "none" instead of a fault in this process.
class StampFile {
 public:
  StampFile() = default;
  ~StampFile();
  StampFile(const StampFile&) = delete;
  StampFile& operator=(const StampFile&) = delete;

  // Opens `path` read-only and holds it: true, or false with the stamp absent and the reason
  // in `why` when given, for a missing path, one AgentFileRefusal refuses (no regular file, or
  // writable by others) or, with `minBytes`, a file shorter than that (ENODATA). The descriptor
  // is published whole: a reader on another thread sees the file absent or held. A file held
  // already is closed first, so that must not happen while another thread reads. `trust` is
  // the rule of the file's directory.
  bool Open(const std::string& path, FileProblem* why = nullptr, off_t minBytes = 0,
            FileTrust trust = FileTrust::kAgentDir);
  void Close();
  bool held() const { return fd_.load(std::memory_order_acquire) >= 0; }
  // The stamp, or nothing when the file is missing or holds fewer than 8 bytes.
  std::optional<int64_t> Read() const { return ReadWord64(fd_.load(std::memory_order_acquire)); }

 private:
  std::atomic<int> fd_{-1};
};

// Reads a descriptor in pieces as a C line read into a buffer of `bufBytes` bytes would: each
// piece is at most bufBytes - 1 bytes and ends after its '\n', or earlier where that many bytes
// came without one or the file ends. Every byte is kept (a NUL is data like any other).
class LineReader {
 public:
  LineReader(int fd, size_t bufBytes);
  // The next piece, valid until the next call; false at the end of the file or on a read error.
  bool Next(std::string_view& line);
  // True when reading stopped at an error rather than the end of the file.
  bool failed() const { return failed_; }

 private:
  // Reads more after what is kept; false when nothing more came.
  bool Fill();

  int fd_;
  size_t max_;
  std::vector<char> buf_;  // a fixed size, at least two pieces
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// The next field of `rest`: leading bytes of `separators` are skipped and the field runs up to
// the next one (or the end); `rest` keeps what follows. Empty when no field is left.
std::string_view NextField(std::string_view& rest, std::string_view separators);

}  // namespace ruvoapi
