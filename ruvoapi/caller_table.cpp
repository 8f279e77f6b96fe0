#include "ruvoapi/caller_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace ruvoapi {
namespace {

constexpr size_t kLockFileSize = 8;
constexpr std::chrono::milliseconds kCreatorPause{100};
constexpr int32_t kSpin = 1024;

inline void SpinHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A file of the table mapped whole, or why not.
enum class MapFailure { kNone, kOpen, kSize, kMap };
struct Mapped {
  void* addr = nullptr;
  MapFailure failure = MapFailure::kNone;
};

// Maps `len` bytes of `fd`, shared and read-write, after `size(fd)` has made them exist, and
// closes `fd` in every case.
template <typename Size>
Mapped SizeAndMap(int fd, size_t len, Size&& size) {
  Mapped m;
  if (!size(fd)) {
    m.failure = MapFailure::kSize;
  } else if (void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); p == MAP_FAILED) {
    m.failure = MapFailure::kMap;
  } else {
    m.addr = p;
  }
  ::close(fd);
  return m;
}

// Creates `path` exclusively, of `len` zero bytes with mode 0666, and maps it; kOpen when it
// exists already or cannot be made. The mode is set on the descriptor, so the process's umask,
// shared by its other threads, is left alone.
Mapped CreateMapped(const std::string& path, size_t len) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, MapFailure::kOpen};
  ::fchmod(fd, 0666);
  return SizeAndMap(fd, len, [len](int f) { return ::ftruncate(f, static_cast<off_t>(len)) == 0; });
}

// Opens an existing `path` and maps `len` bytes of it, after `fix(fd, size)` has brought a file
// of another size to one that holds them; kOpen when it cannot be opened or is no regular file.
// O_NOFOLLOW: a link planted at the path would make this process size or write a file of
// another's choosing; O_NONBLOCK: a FIFO or device there must not hold the process in open.
template <typename Fix>
Mapped OpenMapped(const std::string& path, size_t len, Fix&& fix) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, MapFailure::kOpen};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {nullptr, MapFailure::kOpen};
  }
  return SizeAndMap(fd, len, [&](int f) { return st.st_size == static_cast<off_t>(len) || fix(f, st.st_size); });
}

void Pause(cx_common::Clock& clock) { clock.SleepFor(cx_common::Background(), kCreatorPause); }

// A slot's text: at most its 512 bytes, up to the first NUL, so that an unterminated text in a
// damaged table is never read past.
std::string_view SlotText(const char (&text)[kCallerTextSize]) {
  return std::string_view(text, ::strnlen(text, kCallerTextSize));
}

void PutSlotText(char (&field)[kCallerTextSize], std::string_view text) {
  std::memset(field, 0, kCallerTextSize);
  std::memcpy(field, text.data(), std::min(text.size(), kCallerTextSize - 1));
}

// The target of "/proc/<pid>/exe": 1 to 511 bytes, else nothing.
std::optional<std::string> ReadExe(const std::string& pid) {
  char buf[kCallerTextSize];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf);
  if (n < 1 || n > static_cast<ssize_t>(kCallerTextSize) - 1) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// "/proc/<pid>/cmdline" as one text of at most 511 bytes, its arguments separated by blanks: 0
// and the text; -4 it cannot be opened; -3 a read failed.
int32_t ReadCmdline(const std::string& pid, std::string& text) {
  const int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -4;
  char buf[kCallerTextSize - 1];
  size_t n = 0;
  while (n < sizeof buf) {
    const ssize_t r = ::read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return -3;
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  // The NULs between arguments become blanks; the last argument's own NUL ends the text.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (buf[i] == '\0') buf[i] = ' ';
  }
  text.assign(buf, ::strnlen(buf, n));
  return 0;
}

// Holds the lock for a scope once Lock succeeded.
class Held {
 public:
  explicit Held(PROCESS_LOCK::CProcessLock& lock) : lock_(lock), code_(lock.Lock()) {}
  ~Held() {
    if (code_ == 0) lock_.UnLock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  int32_t code() const { return code_; }

 private:
  PROCESS_LOCK::CProcessLock& lock_;
  const int32_t code_;
};

}  // namespace

namespace PROCESS_LOCK {

bool cmp_set(int32_t* lock, int32_t old, int32_t set) {
  return std::atomic_ref<int32_t>(*lock).compare_exchange_strong(old, set, std::memory_order_seq_cst);
}

void shm_ulock(int32_t* lock) { std::atomic_ref<int32_t>(*lock).store(0, std::memory_order_release); }

bool shm_lock(int32_t* lock, int32_t value, int32_t spin, cx_common::Clock& clock, cx_common::TimePoint deadline) {
  std::atomic_ref<int32_t> word(*lock);
  for (;;) {
    if (word.load(std::memory_order_relaxed) == 0 && cmp_set(lock, 0, value)) return true;
    if (spin > 1) {
      for (int32_t n = 1; n < spin; n <<= 1) {
        for (int32_t i = 0; i < n; ++i) SpinHint();
        if (word.load(std::memory_order_relaxed) == 0 && cmp_set(lock, 0, value)) return true;
      }
    }
    ::sched_yield();
    const int32_t holder = word.load(std::memory_order_relaxed);
    // Only "no such process" frees the word: a holder we may not signal still lives. A negative
    // word names no process (signal 0 would ask about a process group, or every process).
    const bool dead = holder < 0 || (holder > 0 && ::kill(holder, 0) == -1 && errno == ESRCH);
    if (dead && cmp_set(lock, holder, 0)) continue;
    if (clock.Now() >= deadline) return false;
  }
}

namespace {
int32_t OwnerMark() {
  static const int32_t mark = static_cast<int32_t>(::getpid());
  return mark;
}
}  // namespace

CProcessLock::CProcessLock(cx_common::ClockPtr clock, std::chrono::milliseconds wait)
    : clock_(cx_common::OrSystemClock(std::move(clock))), wait_(wait) {
  OwnerMark();
}

int32_t CProcessLock::Init(const std::string& path) {
  Mapped m = CreateMapped(path, kLockFileSize);
  if (m.failure == MapFailure::kNone) {
    m_plock = static_cast<int32_t*>(m.addr);
    std::atomic_ref<int32_t>(m_plock[0]).store(0);
    std::atomic_ref<int32_t>(m_plock[1]).store(0);
    return 0;
  }
  if (m.failure != MapFailure::kOpen) return -1;
  // Someone else made it (or it cannot be made): give its creator the time to size it.
  Pause(*clock_);
  m = OpenMapped(path, kLockFileSize, [](int fd, off_t size) {
    // Still short: its creator stopped before sizing it, and mapping it so would fault on the
    // word. What the creator would have written is a free lock. A longer file keeps its size.
    if (size > static_cast<off_t>(kLockFileSize)) return true;
    const char zeros[kLockFileSize] = {};
    return ::pwrite(fd, zeros, sizeof zeros, 0) == static_cast<ssize_t>(sizeof zeros);
  });
  if (m.failure == MapFailure::kOpen) return -3;
  if (m.failure != MapFailure::kNone) return -2;
  m_plock = static_cast<int32_t*>(m.addr);
  return 0;
}

int32_t CProcessLock::Lock() {
  if (m_plock == nullptr) return -1;
  return shm_lock(m_plock, OwnerMark(), kSpin, *clock_, clock_->Now() + wait_) ? 0 : -5;
}

int32_t CProcessLock::UnLock() {
  if (m_plock == nullptr) return -1;
  shm_ulock(m_plock);
  return 0;
}

}  // namespace PROCESS_LOCK

CNameIdMap::CNameIdMap(std::string baseDir, cx_common::ClockPtr clock, std::chrono::milliseconds lockWait)
    : m_lock(std::move(clock), lockWait), baseDir_(std::move(baseDir)) {}

CNameIdMap::~CNameIdMap() {
  if (m_table != nullptr) ::munmap(m_table, sizeof(CallerTable));
}

int32_t CNameIdMap::init() {
  if (const int32_t rc = m_lock.Init(baseDir_ + "caller_table.lock"); rc < 0) return rc;
  const Held held(m_lock);
  if (held.code() != 0) return held.code() == -5 ? -5 : -1;
  const std::string path = baseDir_ + "caller_table.bin";
  Mapped m = CreateMapped(path, sizeof(CallerTable));
  if (m.failure == MapFailure::kNone) {
    // A file just extended reads as zeros: every slot is free.
    static_cast<CallerTable*>(m.addr)->nextId = 1;
  } else if (m.failure != MapFailure::kOpen) {
    return -2;
  } else {
    // Mapping a shorter file would fault past its end; a longer one is cut to the layout.
    m = OpenMapped(path, sizeof(CallerTable),
                   [](int fd, off_t) { return ::ftruncate(fd, static_cast<off_t>(sizeof(CallerTable))) == 0; });
    if (m.failure == MapFailure::kOpen || m.failure == MapFailure::kSize) return -3;
    if (m.failure != MapFailure::kNone) return -1;
  }
  m_table = static_cast<CallerTable*>(m.addr);
  return 0;
}

int32_t CNameIdMap::getModId() {
  if (m_table == nullptr) return -1;
  const std::string pid = pid2string(::getpid());
  const auto exe = ReadExe(pid);
  if (!exe) return -2;
  std::string cmdline;
  if (const int32_t rc = ReadCmdline(pid, cmdline); rc != 0) return rc;

  const Held held(m_lock);
  if (held.code() != 0) return -5;
  CallerSlot* free = nullptr;
  for (CallerSlot& s : m_table->slots) {
    if (s.inUse == 0) {
      if (free == nullptr) free = &s;
      continue;
    }
    if (SlotText(s.path) == *exe && SlotText(s.cmdline) == cmdline) return s.id;
  }
  if (free == nullptr) return -6;
  PutSlotText(free->path, *exe);
  PutSlotText(free->cmdline, cmdline);
  // Ids handed out are never below 1, even from a damaged next id, so that none reads as a
  // failure code; after the largest int32 the count starts again at 1.
  const int32_t id = m_table->nextId < 1 ? 1 : m_table->nextId;
  free->id = id;
  m_table->nextId = id == INT32_MAX ? 1 : id + 1;
  free->inUse = 1;
  return id;
}

int32_t CNameIdMap::getPath(int32_t id, std::string& path, std::string& cmdline) {
  if (m_table == nullptr) return -1;
  const Held held(m_lock);
  if (held.code() != 0) return -3;
  for (const CallerSlot& s : m_table->slots) {
    if (s.inUse != 0 && s.id == id) {
      path = SlotText(s.path);
      cmdline = SlotText(s.cmdline);
      return 0;
    }
  }
  return -2;
}

int32_t CNameIdMap::nameIdMapCheck() {
  if (m_table == nullptr) return -1;
  DIR* proc = ::opendir("/proc/");
  if (proc == nullptr) return -2;
  std::map<std::string, std::set<std::string>> running;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const auto exe = ReadExe(e->d_name);
    std::string cmdline;
    if (!exe || ReadCmdline(e->d_name, cmdline) != 0) continue;
    running[*exe].insert(std::move(cmdline));
  }
  ::closedir(proc);

  const Held held(m_lock);
  if (held.code() != 0) return -3;
  for (CallerSlot& s : m_table->slots) {
    if (s.inUse == 0) continue;
    const auto it = running.find(std::string(SlotText(s.path)));
    if (it == running.end() || !it->second.contains(std::string(SlotText(s.cmdline)))) std::memset(&s, 0, sizeof s);
  }
  return 0;
}

int32_t CNameIdMap::listSlots(int32_t& nextId, std::vector<CallerEntry>& entries) {
  if (m_table == nullptr) return -1;
  const Held held(m_lock);
  if (held.code() != 0) return -3;
  nextId = m_table->nextId;
  entries.clear();
  for (int32_t i = 0; i < kCallerSlots; ++i) {
    const CallerSlot& s = m_table->slots[i];
    if (s.inUse != 0) entries.push_back({i, s.id, std::string(SlotText(s.path)), std::string(SlotText(s.cmdline))});
  }
  return 0;
}

std::string pid2string(pid_t pid) { return std::to_string(static_cast<uint64_t>(static_cast<uint32_t>(pid))); }

int32_t initCallerModid(const std::string& baseDir, const cx_common::ClockPtr& clock) {
  CNameIdMap map(baseDir, clock);
  if (const int32_t rc = map.init(); rc != 0) return rc == -5 ? -5 : -1;
  return map.getModId();
}

}  // namespace ruvoapi
