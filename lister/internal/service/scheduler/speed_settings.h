// What both bandwidth allocators read besides their jobs: a job's speed total from the limit
// policy, and the bounds of every grant.
#pragma once

#include <cstdint>
#include <functional>

#include "framework/cx_logger/logger.h"

namespace lister::service::models::task {
class Task;
}

namespace lister::service::scheduler {

// A job's speed total in bits per second (the limit policy's GetSpeedLimit).
using SpeedLimitFunc = std::function<int64_t(const models::task::Task& task)>;

// The limit policy of the lister's configuration, on `logger`.
SpeedLimitFunc ConfiguredSpeedLimit(const cx_logger::Logger& logger);

// Grant bounds in bits per second.
struct GrantBounds {
  int64_t SpeedPodUnit = 10'000'000;           // the least grant per worker and job
  int64_t DefaultMaxQuarlSpeed = 500'000'000;  // the cap on grants to quarl workers
};

// The bounds of the lister's configuration.
GrantBounds ConfiguredGrantBounds();

}  // namespace lister::service::scheduler
