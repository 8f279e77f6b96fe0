// Channel<T>: a queue between tasks after the fashion of Go's channels. A channel of capacity n
// holds up to n values; a channel of capacity 0 is unbuffered, and a Send returns only once a
// receiver has taken its value. Send and Receive take a context and give up when it ends;
// Close wakes every waiter: receivers drain what is queued and then get nothing, senders fail.
//
// Safe for concurrent use by any number of senders and receivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/waiters.h"

namespace cx_common {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v` and, on an unbuffered channel, waits until a receiver took it. Fails with the
  // context's error when it ends first (the value is then withdrawn), or with "send on closed
  // channel".
  Status Send(const ContextPtr& ctx, T v) {
    const ContextPtr& c = ctx ? ctx : Background();
    std::unique_lock lock(mu_);
    // A buffered channel waits for room first; an unbuffered one queues at once and waits below
    // for its value to be taken.
    while (!closed_ && capacity_ > 0 && queue_.size() >= capacity_) {
      if (!Sleep(lock, c)) return c->Err();
    }
    if (closed_) return Fail(ErrorKind::kUnavailable, "send on closed channel");
    const uint64_t ticket = nextTicket_++;
    queue_.emplace_back(ticket, std::move(v));
    waiters_.WakeAll();
    if (capacity_ > 0) return Ok();
    while (taken_ < ticket) {
      if (closed_ || !Sleep(lock, c)) {
        if (taken_ >= ticket) return Ok();
        Withdraw(ticket);
        return closed_ ? Fail(ErrorKind::kUnavailable, "send on closed channel") : c->Err();
      }
    }
    return Ok();
  }

  // The next value; nullopt once the channel is closed and drained, or when `ctx` ends first.
  std::optional<T> Receive(const ContextPtr& ctx) {
    const ContextPtr& c = ctx ? ctx : Background();
    std::unique_lock lock(mu_);
    while (queue_.empty()) {
      if (closed_ || !Sleep(lock, c)) return std::nullopt;
    }
    auto [ticket, v] = std::move(queue_.front());
    queue_.pop_front();
    // Values leave in ticket order, so every ticket up to this one has been taken or withdrawn.
    taken_ = ticket;
    waiters_.WakeAll();
    return std::move(v);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiters_.WakeAll();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  // One wait for a change; false when `ctx` has ended.
  bool Sleep(std::unique_lock<std::mutex>& lock, const ContextPtr& ctx) { return waiters_.Wait(lock, ctx); }

  void Withdraw(uint64_t ticket) {
    std::erase_if(queue_, [&](const auto& e) { return e.first == ticket; });
    waiters_.WakeAll();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::pair<uint64_t, T>> queue_;
  Waiters waiters_;
  uint64_t nextTicket_ = 1;
  uint64_t taken_ = 0;  // the ticket of the last value received
  bool closed_ = false;
};

}  // namespace cx_common
