// Record levels and the level value a logger can change while it runs.
//
// Levels are numbered as the logger files name them: debug -1, info 0, warn 1, error 2,
// dpanic 3, panic 4, fatal 5. AtomicLevel is a shared handle: copies refer to one value, so a
// change made through the configuration kept for the admin service reaches the core that was
// built from it at once. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace cx_logger {

enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5,
};

// "debug" ... "fatal", each also in upper case; the empty name is info. Anything else fails
// with `unrecognized level: "<name>"`.
cx_common::Result<Level> ParseLevel(std::string_view name);
// Lower-case name; "Level(n)" for a number outside the range.
std::string LevelName(Level level);
std::string CapitalLevelName(Level level);

class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::Info) : value_(std::make_shared<std::atomic<int>>(static_cast<int>(level))) {}

  Level Get() const { return static_cast<Level>(value_->load(std::memory_order_relaxed)); }
  void Set(Level level) const { value_->store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int>(level) >= value_->load(std::memory_order_relaxed); }
  // True when both handles refer to the same value.
  bool SameAs(const AtomicLevel& other) const { return value_ == other.value_; }

 private:
  std::shared_ptr<std::atomic<int>> value_;
};

}  // namespace cx_logger
