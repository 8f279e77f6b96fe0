// The region circuit breaker of the cloud API client: after too many failures in a window it
// sends requests to the service on a back-up root domain for a while, then tries the normal
// host again. Safe for concurrent use: its state is kept under a mutex that is never held
// across an exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "framework/cx_common/clock.h"

namespace quenlorcloud::common {

// The back-up root domain used when a profile names none.
inline constexpr std::string_view kBackupRootDomain = "api.backup.quenlorcloud.internal";

class CircuitBreaker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class State { kClosed = 0, kHalfOpen = 1, kOpen = 2 };

  struct Settings {
    std::string backupEndpoint{kBackupRootDomain};
    int maxFailNum = 5;
    int maxFailPercentage = 75;
    std::chrono::steady_clock::duration windowInterval = std::chrono::seconds(60);
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
    int maxRequests = 0;
  };

  // `clock` null: the system clock.
  CircuitBreaker(Settings settings, cx_common::ClockPtr clock = nullptr);

  struct Ticket {
    uint64_t generation;
    bool open;  // send to the back-up root domain
  };
  Ticket BeforeRequest();
  void AfterRequest(uint64_t generation, bool success);

  State state();
  const Settings& settings() const { return settings_; }

 private:
  State CurrentStateLocked(TimePoint now);
  void ToNewGenerationLocked(TimePoint now);
  void SetStateLocked(State s, TimePoint now);
  void OnSuccessLocked(TimePoint now);
  void OnFailureLocked(TimePoint now);

  const Settings settings_;
  const cx_common::ClockPtr clock_;
  std::mutex mu_;
  State state_ = State::kClosed;
  TimePoint expiry_{};  // zero: none
  uint64_t generation_ = 0;
  int failures_ = 0, all_ = 0, consecutiveSuccesses_ = 0, consecutiveFailures_ = 0;
};

}  // namespace quenlorcloud::common
