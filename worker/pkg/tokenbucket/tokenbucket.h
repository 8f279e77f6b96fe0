// The job's request-token bucket on the worker: every request to a job's source costs one token.
//
// Two levels. The upper one holds the tokens the lister granted (AddToken) and not yet released;
// the lower one holds the tokens requests may take now (TakeN). Tokens seep from the upper level
// into the lower one at the job's rate, so the lister bounds how many requests the worker sends
// and the lower level spreads them evenly over time. A new bucket holds lowerMaxSize tokens on
// both levels, so a new job can send that many requests at once.
//
// Seeping counts from the time already credited to earlier seeps, which a complete take moves up
// to one token's time before the take: a take that waits for several tokens cannot release more
// than the rate allows by counting the same stretch of time again, idle time saves up no more
// than one token, and a taker that wakes late keeps the part of a token it waited for.
//
// Waiting takers sleep until the next token is due or until tokens are added or the rate changes,
// and give up as soon as their context ends. A rate of 0 or less given to UpdateRate is refused
// with a warning and the previous rate stays: a 0 from the lister must not stall every request.
//
// Not the lister's TokenBucket, which never waits. Safe for concurrent use: every operation holds
// the bucket's one mutex (never across a sleep).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"

namespace worker::tokenbucket {

class TokenBucket {
 public:
  virtual ~TokenBucket() = default;
  // Adds the lister's grant to the upper level, capped at its capacity (what is over is lost).
  // A negative grant is refused with a warning.
  virtual void AddToken(int64_t n) = 0;
  // The room left in the upper level: how many tokens to ask the lister for. Negative when the
  // level holds more than a lowered capacity.
  virtual int64_t NeedToken() = 0;
  // TakeN of 1.
  virtual cx_common::Status Take(const cx_common::ContextPtr& ctx) = 0;
  // Waits until `n` tokens were taken from the lower level, keeping those it got on the way; when
  // `ctx` ends first it gives them back and fails with the context's error. n <= 0 returns at once.
  virtual cx_common::Status TakeN(const cx_common::ContextPtr& ctx, int64_t n) = 0;
  // New rate in tokens per second: lower capacity = rate, upper capacity = ceil(1.02 x rate); the
  // counts stay. The same rate changes nothing; a rate <= 0 is refused (see above).
  virtual void UpdateRate(int64_t rate) = 0;
};

struct Options {
  cx_common::ClockPtr clock;  // null: the system clock
  std::optional<cx_logger::Logger> logger;  // nullopt: the process's application logger
};

// A two-level bucket (see above); logs "TokenBucketParam" with its three arguments.
std::shared_ptr<TokenBucket> New(int64_t upperMaxSize, int64_t lowerMaxSize, int64_t rate, Options options = {});
// A bucket whose takes never wait and that asks for no grant: requests outside a job's pacing
// (a downloader driven on its own, in tests and fuzzing).
std::shared_ptr<TokenBucket> NewUnlimited();

}  // namespace worker::tokenbucket
