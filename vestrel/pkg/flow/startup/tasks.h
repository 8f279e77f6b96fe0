// The engine's scheduled work: the task routines it owns, kept in scheduling order so that they
// are destroyed in that order, and the two per-service tasks of a client (the outlier detection
// "outlierDetectTask" and the circuit-break check "circuitBreakTask"), scheduled only when some
// section turns them on, with their items kept by the local cache's service events.
//
// ScheduleTask and Destroy may be called from any thread; they serialise on the list's mutex.
// Destroy stops each routine (and waits for its runner) outside that mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/cbcheck/check.h"
#include "vestrel/pkg/flow/detect/detect.h"
#include "vestrel/pkg/flow/schedule/routine.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::flow::startup {

inline constexpr const char* kCircuitBreakTask = "circuitBreakTask";
inline constexpr const char* kOutlierDetectTask = "outlierDetectTask";
inline constexpr std::chrono::seconds kHealthTaskPeriod{1};

// The period of the circuit-break task: kHealthTaskPeriod, for the older client version half the
// breakers' check period.
cx_common::Duration CircuitBreakTaskPeriod(const config::ConfigurationImpl& cfg);

class TaskRoutines {
 public:
  // `clock` stamps the items' runs (null: the client's cached clock).
  explicit TaskRoutines(cx_common::ClockPtr clock = nullptr) : clock_(std::move(clock)) {}
  ~TaskRoutines() { Destroy(); }
  TaskRoutines(const TaskRoutines&) = delete;
  TaskRoutines& operator=(const TaskRoutines&) = delete;

  // A routine for the task with an empty table, appended to the list; what its Schedule answers
  // (the routine stays valid as long as this list).
  schedule::TaskRoutine::Scheduled ScheduleTask(schedule::PeriodicTask task);
  // The same, with the routine itself (shared with the list).
  std::shared_ptr<schedule::taskRoutine> ScheduleRoutine(schedule::PeriodicTask task);
  // Every routine, in scheduling order. Later calls do nothing more.
  void Destroy();
  // The scheduled tasks' names, in order.
  std::vector<std::string> Names() const;
  // The period of the task of that name (the first scheduled), or none.
  std::optional<cx_common::Duration> PeriodOf(std::string_view name) const;

 private:
  const cx_common::ClockPtr clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<schedule::taskRoutine>> routines_;
  size_t destroyed_ = 0;  // how many of the list Destroy has reached
};

// Detection is on when the consumer's or any servicesSpecific entry's health check is enabled.
bool OutlierDetectionEnabled(const config::ConfigurationImpl& cfg);
// Breaking is on when the consumer's or any servicesSpecific entry's circuit breaker is enabled.
bool CircuitBreakEnabled(const config::ConfigurationImpl& cfg);

// What the per-service tasks left the engine.
struct HealthTasks {
  std::shared_ptr<detect::OutlierDetectCallBack> outlierDetectTask;  // none when detection is off
  std::shared_ptr<cbcheck::CircuitBreakCallBack> circuitBreakTask;   // none when breaking is off
  // The send side of "circuitBreakTask"'s priority queue, for the real-time checks.
  std::shared_ptr<schedule::PrioritySender> rtCircuitBreakChan;
  cbcheck::BreakerChain circuitBreakerChain;
  std::map<model::ServiceKey, cbcheck::BreakerChain> serviceSpecificCircuitBreakerChain;
};

// Makes the callbacks of the enabled per-service tasks (an error ends it), then schedules
// "outlierDetectTask" and "circuitBreakTask" (1 s, long-running, the breaker check with its
// priority queue) and subscribes their item handlers to the service added and deleted events.
cx_common::Result<HealthTasks> ScheduleHealthTasks(const config::ConfigurationImpl& cfg, plugin::Supplier& plugins,
                                                   TaskRoutines& routines, cx_common::ClockPtr clock = nullptr);

}  // namespace vestrel::flow::startup
