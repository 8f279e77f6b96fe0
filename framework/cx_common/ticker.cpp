/*
 * Runs a function on a thread of its own at fixed points in time. The constructor derives a child
 * context from the caller's, so the end of either one ends the sleep and with it the loop. Stop
 * cancels the child, then joins.
 */
#include "framework/cx_common/ticker.h"

#include <algorithm>

#include "framework/cx_common/recover.h"

namespace cx_common {

Ticker::Ticker(ContextPtr ctx, Duration period, std::function<void()> fn, Options options)
    : Ticker(std::move(ctx), std::function<Duration()>([period] { return period; }), std::move(fn), std::move(options)) {}

Ticker::Ticker(ContextPtr ctx, std::function<Duration()> period, std::function<void()> fn, Options options) {
  auto [own, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  ClockPtr clock = OrSystemClock(options.clock);
  thread_ = std::jthread([own = own, period = std::move(period), fn = std::move(fn), clock = std::move(clock),
                          options = std::move(options)] {
    auto current = [&period] { return std::max<Duration>(period(), std::chrono::milliseconds(1)); };
    if (options.runAtStart && !own->Done()) RunWithRecover(options.name, fn);
    TimePoint next = clock->Now() + current();
    while (clock->SleepUntil(own, next)) {
      RunWithRecover(options.name, fn);
      TimePoint now = clock->Now();
      const Duration p = current();
      next += p;
      // Skips missed ticks but keeps the grid: with p 10, a tick due at 100 and a run ending at
      // 135, next goes to 110, then by (25 / 10 + 1) * 10 to 140.
      if (next <= now) next += ((now - next) / p + 1) * p;
    }
    if (options.atEnd) RunWithRecover(options.name, options.atEnd);
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (cancel_) cancel_();
  // Called from fn, this is the ticker's own thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace cx_common
