// File profiles of a whole process life: started once at start-up, completed and closed once at
// a stop signal. Files lie in one folder ("profile" below the working directory) and are
// replaced by each run.
//
// What fills each kind in this runtime:
//   "cpu"     gperftools' CPU sampler (its own profile format), bound to cpu_profile.out;
//   "memory"  the heap profile of memory in use and allocated, in gperftools' heap text form:
//             gperftools' heap profiler when the process runs on tcmalloc, else the framework's
//             own counters (every allocation and release, through the sanitizers' allocator
//             hooks in sanitized builds; the allocator's in-use figures otherwise);
//   "block", "mutex", "goroutine", "thread", "allocs", "trace": this runtime has no recorder of
//             that kind; each file is opened and emptied at start and gets one line saying so at
//             finish, so the files keep the life cycle that tools expect.
//
// A PerformanceProfile is used by the bootstrapper's start-up and shutdown paths alone.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace cx_common::pprof {

inline constexpr const char* profileFolder = "profile";
inline constexpr const char* cpuProfile = "cpu_profile.out";
inline constexpr const char* memProfile = "mem_profile.out";
inline constexpr const char* blockProfile = "block_profile.out";
inline constexpr const char* mutexProfile = "mutex_profile.out";
inline constexpr const char* goroutineProfile = "goroutine_profile.out";
inline constexpr const char* threadcreateProfile = "threadcreate_profile.out";
inline constexpr const char* allocsProfile = "allocs_profile.out";
inline constexpr const char* traceProfile = "trace_profile.out";

class PerformanceProfile {
 public:
  explicit PerformanceProfile(std::filesystem::path folder = profileFolder) : folder_(std::move(folder)) {}
  PerformanceProfile(const PerformanceProfile&) = delete;
  PerformanceProfile& operator=(const PerformanceProfile&) = delete;
  ~PerformanceProfile();

  // Starts the named kinds (duplicates once, unknown names skipped); an empty list starts all
  // eight in the order cpu, memory, goroutine, block, mutex, thread, allocs, trace. The first
  // start that fails ends it with that kind's error; the kinds started before keep running.
  cx_common::Status InitProfile(const std::vector<std::string>& kinds = {});
  // Completes every started profile and closes its file; write errors are ignored.
  void FinishProfile();

  // The kinds whose files are open.
  std::vector<std::string> Started() const;

 private:
  cx_common::Status Start(const std::string& kind);
  std::filesystem::path folder_;
  std::map<std::string, std::FILE*> profiles_;
};

// Opens folder/name for writing, emptied; a missing folder is made (0755) and a missing file
// created (0666 before the process's mask).
cx_common::Result<std::FILE*> createOrOpenFile(const std::filesystem::path& folder, const std::string& name);

}  // namespace cx_common::pprof
