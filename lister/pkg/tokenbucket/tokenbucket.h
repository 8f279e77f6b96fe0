// The per-job request-token bucket of the lister. Workers ask for request tokens of a job; the
// job's bucket grants at once as many as it holds, possibly none, and never waits.
//
// Refill is credited in whole tokens only, and the clock moves on by exactly the time those
// tokens took, so the part of a token still accruing counts towards the next call. Safe for
// concurrent use: every operation holds the bucket's own lock.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/cx_common/clock.h"

namespace lister::tokenbucket {

class TokenBucket {
 public:
  virtual ~TokenBucket() = default;
  // Takes up to n tokens without waiting; returns how many were granted (0 to n).
  virtual int64_t AsyncTakeN(int64_t n) = 0;
  // Sets a new rate (tokens per second).
  virtual void UpdateRate(int64_t rate) = 0;
};

// A bucket of `rate` tokens per second holding one second's worth, with room for 2 % more
// (rounded up). `clock` null: the system clock.
std::unique_ptr<TokenBucket> NewTokenBucket(int64_t rate, cx_common::ClockPtr clock = nullptr);

}  // namespace lister::tokenbucket
