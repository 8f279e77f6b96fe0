// The process's limit of open files. The lister keeps one embedded store per job, each holding
// a handful of table files open beside its log, so a lister with many jobs needs more
// descriptors than the usual soft limit of 1024 allows; the hard limit is what the host grants.
//
// Safe for concurrent use (the limit is process-wide; the last caller's change stands).
#pragma once

#include <cstdint>
#include <optional>

#include "framework/cx_common/error.h"

namespace cx_common {

struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;  // kUnlimitedFiles when the host sets none
};
inline constexpr uint64_t kUnlimitedFiles = UINT64_MAX;

// The soft limit to ask for: the hard limit, or the kernel's ceiling of descriptors per process
// (`ceiling`, from /proc/sys/fs/nr_open) when the hard limit is unlimited, since the kernel
// refuses an unlimited soft limit of open files. Never below the present soft limit.
uint64_t OpenFileTarget(const OpenFileLimit& now, std::optional<uint64_t> ceiling);

// The limits in force now.
cx_common::Result<OpenFileLimit> CurrentOpenFileLimit();

// Raises the soft limit to OpenFileTarget and returns the limits in force afterwards; the
// error names the system's refusal (the limit then stays as it was).
cx_common::Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace cx_common
