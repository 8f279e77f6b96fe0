// A shared pointer that many tasks read and replace at once: readers get the old value or the
// new one whole, each with its own reference.
//
// std::atomic<std::shared_ptr> of the standard library shipped here unlocks its internal lock
// with relaxed order after a load, so a replacement racing a load is formally unordered (and the
// thread checker reports it). This slot holds its lock for the length of one reference-count
// change with acquire and release order, spinning briefly and then yielding.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace cx_common {

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    Guard g(lock_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    // The old value is released outside the lock: its destructor may run arbitrary code.
    std::shared_ptr<T> old = exchange(std::move(value));
  }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    Guard g(lock_);
    value_.swap(value);
    return value;
  }

  // Stores `value` only while the slot is empty; the slot's value afterwards.
  std::shared_ptr<T> store_if_empty(std::shared_ptr<T> value) {
    Guard g(lock_);
    if (!value_) value_ = std::move(value);
    return value_;
  }

 private:
  struct Guard {
    explicit Guard(std::atomic<bool>& l) : lock(l) {
      for (int spins = 0; lock.exchange(true, std::memory_order_acquire); ++spins) {
        while (lock.load(std::memory_order_relaxed)) {
          if (++spins > 64) std::this_thread::yield();
        }
      }
    }
    ~Guard() { lock.store(false, std::memory_order_release); }
    std::atomic<bool>& lock;
  };

  mutable std::atomic<bool> lock_{false};
  std::shared_ptr<T> value_;
};

}  // namespace cx_common
