/*
 * Keeps one open file per started profile kind in profiles_ and fills those files when the run
 * ends. InitProfile picks the kinds and hands each to Start, which empties the file through
 * createOrOpenFile and, for "cpu" and "memory", switches the recording on. FinishProfile then
 * writes or stops each kind, closes its file and clears the map. The CPU sampler and the heap
 * counters belong to the whole process, not to one PerformanceProfile, so two objects share them.
 */
#include "framework/cx_common/pprof/pprof.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

// gperftools' heap profiler lives in tcmalloc: present only when the process runs on it.
extern "C" {
// Weak, so the program links without tcmalloc; the addresses are then null and must be tested
// before a call.
void HeapProfilerStart(const char* prefix) __attribute__((weak));
void HeapProfilerStop() __attribute__((weak));
int IsHeapProfilerRunning() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

// Under a sanitizer the allocator is the sanitizer's, and its hooks count the heap (GCC names the
// sanitizer in a macro, clang through __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CX_PPROF_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CX_PPROF_SANITIZER_HOOKS 1
#endif
#endif
#ifdef CX_PPROF_SANITIZER_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace cx_common::pprof {

namespace {

// Start order for an empty kind list. Each name must also be a key of Kinds(), because Start looks
// it up with at(), which throws on a missing key.
const char* const kOrder[] = {"cpu", "memory", "goroutine", "block", "mutex", "thread", "allocs", "trace"};

struct KindInfo {
  const char* file;
  const char* openError;  // before the failure's text
};

const std::map<std::string, KindInfo>& Kinds() {
  static const std::map<std::string, KindInfo> kinds = {
      {"cpu", {cpuProfile, "CPU profile Open error: "}},
      {"memory", {memProfile, "Memory profile Open error: "}},
      {"block", {blockProfile, "Block profile Open error: "}},
      {"mutex", {mutexProfile, "Mutex profile Open error: "}},
      {"goroutine", {goroutineProfile, "gorountine profile Open error: "}},
      {"thread", {threadcreateProfile, "threadcreate profile Open error: "}},
      {"allocs", {allocsProfile, "allocs profile Open error: "}},
      {"trace", {traceProfile, "trace File Open error: "}},
  };
  return kinds;
}

// Counters of the own heap profile.
std::atomic<int64_t> g_allocObjects{0}, g_allocBytes{0}, g_freeObjects{0}, g_freeBytes{0};
// Set once the sanitizer hooks are installed and not reset; it tells OwnHeapProfile whether the
// counters above mean anything.
std::atomic<bool> g_counting{false};

#ifdef CX_PPROF_SANITIZER_HOOKS
// Runs inside each allocation, so it must not allocate itself. Relaxed order is enough, as the
// counters are independent totals that guard no other data.
void OnMalloc(const volatile void*, size_t size) {
  g_allocObjects.fetch_add(1, std::memory_order_relaxed);
  g_allocBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}
void OnFree(const volatile void* p) {
  // Releasing null frees no block, so it must not count as an object.
  if (p == nullptr) return;
  g_freeObjects.fetch_add(1, std::memory_order_relaxed);
  // The hook is given no size, so the allocator is asked for it by the block's address.
  g_freeBytes.fetch_add(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
#endif

bool TcmallocHeapProfiler() { return HeapProfilerStart != nullptr && GetHeapProfile != nullptr; }

void StartHeap(const std::filesystem::path& folder) {
  if (TcmallocHeapProfiler()) {
    if (IsHeapProfilerRunning == nullptr || !IsHeapProfilerRunning()) HeapProfilerStart((folder / "heap").c_str());
    return;
  }
#ifdef CX_PPROF_SANITIZER_HOOKS
  // The exchange lets only the first call install the hooks; a second pair would count each
  // allocation twice. Without tcmalloc or a sanitizer nothing starts here, and the figures are
  // read at the finish.
  if (!g_counting.exchange(true)) __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#endif
}

// Heap readers need the process's memory map to match addresses to the binaries loaded there.
void AppendMaps(std::string& out) {
  std::ifstream maps("/proc/self/maps");
  out += "\nMAPPED_LIBRARIES:\n";
  out.append(std::istreambuf_iterator<char>(maps), {});
}

// gperftools' heap text form with one bucket for the whole process: in-use objects and bytes,
// then those allocated over the profile's life.
std::string OwnHeapProfile() {
  int64_t inUseObjects = 0, inUseBytes = 0, allocObjects = 0, allocBytes = 0;
  if (g_counting.load()) {
    allocObjects = g_allocObjects.load();
    allocBytes = g_allocBytes.load();
    // Blocks allocated before the hooks went in may be released afterwards, so releases can exceed
    // allocations: 10 allocated and 12 freed gives 0, not -2.
    inUseObjects = std::max<int64_t>(0, allocObjects - g_freeObjects.load());
    inUseBytes = std::max<int64_t>(0, allocBytes - g_freeBytes.load());
  } else {
    struct mallinfo2 mi = mallinfo2();
    // Bytes in use from the heap arenas plus those in separately mapped blocks. mallinfo2 gives no
    // count of live allocations, so one object stands for them all: 5000 + 200000 bytes shows as
    // "1: 205000 [1: 205000]".
    inUseBytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
    inUseObjects = inUseBytes > 0 ? 1 : 0;
    allocBytes = inUseBytes;
    allocObjects = inUseObjects;
  }
  // The header and the single bucket use the same four numbers, so the bucket adds up to the
  // total, as in "3: 400 [10: 2048]".
  auto line = [&](const char* tail) {
    return std::to_string(inUseObjects) + ": " + std::to_string(inUseBytes) + " [" + std::to_string(allocObjects) + ": " +
           std::to_string(allocBytes) + "]" + tail;
  };
  std::string out = "heap profile: " + line(" @ heapprofile\n");
  out += line(" @ 0x0\n");
  AppendMaps(out);
  return out;
}

void FinishHeap(std::FILE* f) {
  if (TcmallocHeapProfiler()) {
    // The text is taken before the profiler stops, since stopping discards its data. It comes from
    // malloc and is freed here.
    char* text = GetHeapProfile();
    if (text != nullptr) {
      (void)std::fputs(text, f);
      std::free(text);
    }
    if (HeapProfilerStop != nullptr) HeapProfilerStop();
    return;
  }
  std::string text = OwnHeapProfile();
  (void)std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

// The caller owns the returned handle and must close it.
Result<std::FILE*> createOrOpenFile(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::path path = folder / name;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // mkdir -p with 0755 (before the mask), parents first.
    std::filesystem::path built;
    // For "a/b" this makes "a", then "a/b". EEXIST passes folders already there, but also a plain
    // file of that name; the open below then fails and reports it.
    for (const auto& part : folder) {
      built /= part;
      if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(ErrorKind::kUnavailable, "mkdir " + built.string() + ": " + std::strerror(errno));
      }
    }
  }
  // O_CLOEXEC keeps the descriptor out of programs the process executes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrorKind::kUnavailable, "open " + path.string() + ": " + std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return Fail(ErrorKind::kUnavailable, "open " + path.string() + ": " + std::strerror(errno));
  }
  return f;
}

// Only closes handles still open; completing the profiles is left to FinishProfile, which empties
// the map.
PerformanceProfile::~PerformanceProfile() {
  for (auto& [kind, f] : profiles_) {
    if (f != nullptr) std::fclose(f);
  }
}

// Names come in the map's alphabetical order, not in the order of starting.
std::vector<std::string> PerformanceProfile::Started() const {
  std::vector<std::string> out;
  for (const auto& [kind, f] : profiles_) out.push_back(kind);
  return out;
}

Status PerformanceProfile::InitProfile(const std::vector<std::string>& kinds) {
  if (kinds.empty()) {
    for (const char* k : kOrder) {
      if (auto st = Start(k); !st) return st;
    }
    return Ok();
  }
  // The set drops duplicates and sorts, so {"trace", "cpu", "cpu"} starts cpu, then trace.
  std::set<std::string> unique(kinds.begin(), kinds.end());
  for (const auto& k : unique) {
    // Unknown names must be skipped before Start, whose at() would throw on them.
    if (Kinds().count(k) == 0) continue;
    if (auto st = Start(k); !st) return st;
  }
  return Ok();
}

Status PerformanceProfile::Start(const std::string& kind) {
  const KindInfo& info = Kinds().at(kind);
  auto f = createOrOpenFile(folder_, info.file);
  if (!f) return Fail(ErrorKind::kUnavailable, info.openError + f.error().Text() + "\n");
  if (kind == "cpu") {
    ProfilerState state{};
    // The process has a single CPU sampler, so its state is asked first; this also lets the error
    // tell "already in use" from a failed start.
    ProfilerGetCurrentState(&state);
    if (state.enabled || ProfilerStart((folder_ / info.file).c_str()) == 0) {
      // The kind is not entered in profiles_, so this object's FinishProfile will not stop a
      // sampler that someone else started.
      std::fclose(*f);
      return Fail(ErrorKind::kInternal, std::string("CPU profile start error: ") +
                                            (state.enabled ? "cpu profiling already in use" : "the sampler did not start") + "\n");
    }
  } else if (kind == "memory") {
    StartHeap(folder_);
  } else if (kind == "trace") {
    // Entered before its start, as a failed start still leaves the file to the finish.
    profiles_[kind] = *f;
    return Ok();
  }
  profiles_[kind] = *f;
  return Ok();
}

// Clearing the map at the end makes a second call, and the destructor, do nothing.
void PerformanceProfile::FinishProfile() {
  for (auto& [kind, f] : profiles_) {
    if (f == nullptr) continue;
    if (kind == "cpu") {
      // The sampler writes the profile to the path itself; this handle only kept it open.
      ProfilerStop();
    } else if (kind == "memory") {
      FinishHeap(f);
    } else {
      (void)std::fprintf(f, "# no %s profile: this runtime has no recorder of this kind\n", kind.c_str());
    }
    // Nothing was written through the cpu handle, so closing it flushes nothing over the sampler's
    // output.
    std::fclose(f);
    f = nullptr;
  }
  profiles_.clear();
}

}  // namespace cx_common::pprof
