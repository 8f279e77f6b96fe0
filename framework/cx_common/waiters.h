// Waiters: tasks that sleep, under some owner's lock discipline, until a deadline on the owner's
// clock, the end of their own context, or a wake-up from another task (tokens added, a slot
// freed, a value queued). The owner keeps one Waiters beside the state its lock guards:
//
//   std::unique_lock lock(mu_);
//   while (!ready()) {
//     auto ticket = waiters_.Enter(ctx);   // under the lock, so that no WakeAll is missed
//     lock.unlock();
//     clock_->SleepUntil(ticket.ctx, due);  // or ticket.ctx->Wait() without a deadline
//     lock.lock();
//     waiters_.Leave(ticket);
//     if (ctx->Done()) return ctx->Err();
//   }
//
// A wake-up ends the ticket's context (a child of the caller's), so a sleep on any Clock, the
// fake one of the tests included, returns at once. Not safe on its own: every call is made under
// the owner's lock. Costs one small allocation per sleep, none on a path that does not wait.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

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

 private:
  std::map<uint64_t, CancelFunc> cancels_;
  uint64_t next_ = 1;
};

}  // namespace cx_common
