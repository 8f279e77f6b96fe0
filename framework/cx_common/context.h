// Cancellation, deadlines and request-scoped values, after the fashion of Go's context.
//
// A Context is immutable once made and safe for concurrent use: any number of tasks may wait
// on it, test it or read its values while another cancels it. Contexts form a tree; cancelling
// one cancels all of its descendants at once and wakes every waiter. Every long-running loop of
// the system takes a context and returns when it ends.
//
// Usage:
//   auto [ctx, cancel] = cx_common::WithTimeout(parent, 5s);
//   if (!cx_common::SleepFor(ctx, 1s)) return ctx->Err();
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/cx_common/error.h"

namespace cx_common {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// The texts of ended contexts' errors, whose kinds are kCancelled and kDeadline.
inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

namespace internal {
struct CancelState;
}

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Ok while the context lives; afterwards "context canceled" or "context deadline exceeded".
  Status Err() const;
  std::optional<TimePoint> Deadline() const;

  // Block until the context ends or the time runs out; true when the context has ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;
  // Blocks until the context ends (for ever on Background()).
  void Wait() const;

  // Runs `fn` once when the context ends: at once on the calling thread when it has ended
  // already (the result is then 0), otherwise on the thread that ends it. The id lets the
  // caller withdraw the callback with StopAfterDone, which is false when it ran or is running.
  uint64_t AfterDone(std::function<void()> fn) const;
  bool StopAfterDone(uint64_t id) const;

  // The value stored under `key` by this context or its nearest ancestor that has one.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, TimePoint);
  friend ContextPtr WithValue(const ContextPtr&, std::string, std::any);

  Context(std::shared_ptr<internal::CancelState> state, ContextPtr parent);

  std::shared_ptr<internal::CancelState> state_;
  ContextPtr parent_;
  std::optional<std::string> key_;
  std::any value_;
};

// The root context: never cancelled, no deadline, no values.
ContextPtr Background();

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);
ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);

// Sleeps for `d` or until `ctx` ends; true when the whole time was slept.
bool SleepFor(const ContextPtr& ctx, Duration d);

}  // namespace cx_common
