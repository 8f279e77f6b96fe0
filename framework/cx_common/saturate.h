// Sums of sizes that come from outside (a source's listing, a manifest's line, a stored record):
// held at the ends of int64_t instead of going past them, so that absurd sizes make a figure
// that is too large, never one that wrapped into a negative one or an overflow.
//
// Pure functions; the atomic form is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace cx_common {

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// total += b, held at the ends; returns the new total.
inline int64_t SaturatingAdd(std::atomic<int64_t>& total, int64_t b) {
  int64_t now = total.load();
  int64_t next = 0;
  do {
    next = SaturatingAdd(now, b);
  } while (!total.compare_exchange_weak(now, next));
  return next;
}

}  // namespace cx_common
