/*
 * Reads and raises the process's soft limit of open files. RaiseOpenFileLimit reads the present
 * limits, lets OpenFileTarget pick the new soft value, sets it, and reads the limits again for its
 * answer. OpenFileTarget makes no system call, so the choice can be tested with plain numbers.
 */
#include "framework/cx_common/fdlimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace cx_common {
namespace {

// The two conversions keep "no limit" intact whatever number the platform uses for RLIM_INFINITY.
uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? kUnlimitedFiles : static_cast<uint64_t>(v); }
rlim_t ToRlim(uint64_t v) { return v == kUnlimitedFiles ? RLIM_INFINITY : static_cast<rlim_t>(v); }

// A file that is absent, unreadable or holds 0 gives nullopt.
std::optional<uint64_t> KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t v = 0;
  if (in >> v && v > 0) return v;
  return std::nullopt;
}

}  // namespace

uint64_t OpenFileTarget(const OpenFileLimit& now, std::optional<uint64_t> ceiling) {
  uint64_t target = now.hard;
  if (target == kUnlimitedFiles) {
    // Without a known ceiling the present soft limit is kept rather than asking for a value the
    // kernel refuses.
    target = ceiling.value_or(now.soft);
  }
  // With a soft limit of 2048 and a ceiling of 1000 the target stays 2048, so a raise never lowers
  // the limit.
  return std::max(target, now.soft);
}

cx_common::Result<OpenFileLimit> CurrentOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return cx_common::Fail(std::string("read the open file limit: ") + std::strerror(errno));
  }
  return OpenFileLimit{FromRlim(lim.rlim_cur), FromRlim(lim.rlim_max)};
}

cx_common::Result<OpenFileLimit> RaiseOpenFileLimit() {
  auto now = CurrentOpenFileLimit();
  if (!now) return now;
  const uint64_t target = OpenFileTarget(*now, KernelCeiling());
  if (target == now->soft) return now;
  // The hard limit is passed back unchanged: an unprivileged process could not raise it again
  // after lowering it.
  rlimit lim{ToRlim(target), ToRlim(now->hard)};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return cx_common::Fail(cx_common::ErrorKind::kPermission, "raise the open file limit from " +
                                                                   std::to_string(now->soft) + " to " +
                                                                   std::to_string(target) + ": " + std::strerror(errno));
  }
  return CurrentOpenFileLimit();
}

}  // namespace cx_common
