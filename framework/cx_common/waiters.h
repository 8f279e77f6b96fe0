// Waiters: tasks that sleep, under some owner's lock discipline, until a deadline on the owner's
// clock, the end of their own context, or a wake-up from another task (tokens added, a slot
// freed, a value queued). The owner keeps one Waiters beside the state its lock guards:
//
//   std::unique_lock lock(mu_);
//   while (!ready()) {
//     if (!waiters_.WaitUntil(lock, ctx, *clock_, due)) return ctx->Err();  // or Wait(lock, ctx)
//   }
//
// (Wait and WaitUntil enter under the lock, so that no WakeAll is missed, and sleep outside it.)
//
// A wake-up ends the ticket's context (a child of the caller's), so a sleep on any Clock, the
// fake one of the tests included, returns at once. Not safe on its own: every call is made under
// the owner's lock. Costs one small allocation per sleep, none on a path that does not wait.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"

namespace cx_common {

class Waiters {
 public:
  struct Ticket {
    ContextPtr ctx;  // ends on WakeAll or when the caller's context ends
    uint64_t id = 0;
  };

  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  Ticket Enter(const ContextPtr& ctx) {
    auto [child, cancel] = WithCancel(ctx ? ctx : Background());
    const uint64_t id = next_++;
    cancels_.emplace(id, std::move(cancel));
    return Ticket{std::move(child), id};
  }

  void Leave(const Ticket& ticket) {
    auto it = cancels_.find(ticket.id);
    if (it == cancels_.end()) return;  // woken already
    CancelFunc cancel = std::move(it->second);
    cancels_.erase(it);
    cancel();  // unlinks the child from its parent
  }

  void WakeAll() {
    std::map<uint64_t, CancelFunc> woken;
    woken.swap(cancels_);
    for (auto& [id, cancel] : woken) cancel();
  }

  size_t Size() const { return cancels_.size(); }

  // The whole round in one call: with `lock` held on entry, releases it, sleeps until a WakeAll,
  // the end of `ctx` or `deadline` on `clock` (no deadline: none), and takes it again. False when
  // `ctx` has ended (at once when it had ended already).
  bool Wait(std::unique_lock<std::mutex>& lock, const ContextPtr& ctx) { return Sleep(lock, ctx, nullptr, {}); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const ContextPtr& ctx, Clock& clock, TimePoint deadline) {
    return Sleep(lock, ctx, &clock, deadline);
  }

 private:
  bool Sleep(std::unique_lock<std::mutex>& lock, const ContextPtr& ctx, Clock* clock, TimePoint deadline) {
    const ContextPtr& c = ctx ? ctx : Background();
    if (c->Done()) return false;
    Ticket ticket = Enter(c);
    lock.unlock();
    if (clock != nullptr) {
      (void)clock->SleepUntil(ticket.ctx, deadline);  // woken, timed out or ended: the caller looks again
    } else {
      ticket.ctx->Wait();
    }
    lock.lock();
    Leave(ticket);
    return !c->Done();
  }

  std::map<uint64_t, CancelFunc> cancels_;
  uint64_t next_ = 1;
};

}  // namespace cx_common
