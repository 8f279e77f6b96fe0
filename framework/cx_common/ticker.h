// Runs a function every period until its context ends or the ticker is stopped.
//
// Ticks are fixed-rate: a run that overruns its period skips the ticks it missed instead of
// running them back to back. A throw from the function is reported (see recover.h) and the
// ticker goes on. Stop() and the destructor end the loop and wait for a run in progress.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"

namespace cx_common {

class Ticker {
 public:
  struct Options {
    bool runAtStart = false;   // run once at once, before the first period
    ClockPtr clock = nullptr;  // null: the system clock
    std::string name = "ticker";
    // Runs on the ticker's thread once the loop has ended (its context ended or Stop), after the
    // last run: to say so in the log.
    std::function<void()> atEnd = nullptr;
  };

  // Periods below one millisecond are raised to one millisecond.
  Ticker(ContextPtr ctx, Duration period, std::function<void()> fn, Options options);
  Ticker(ContextPtr ctx, Duration period, std::function<void()> fn)
      : Ticker(std::move(ctx), period, std::move(fn), Options{}) {}
  // A period read again for each tick: before the first wait and after every run, on the
  // ticker's thread. The next tick is one such period after the last one.
  Ticker(ContextPtr ctx, std::function<Duration()> period, std::function<void()> fn, Options options);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  void Stop();

 private:
  CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace cx_common
