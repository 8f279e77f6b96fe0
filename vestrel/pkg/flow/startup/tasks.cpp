/*
 * Decides from the configuration which health tasks a client needs, builds their callbacks, and
 * only then starts routines and subscribes them to service events. TaskRoutines owns the routines;
 * its mutex guards the list and the index up to which Destroy has gone. ScheduleHealthTasks hands
 * back the callbacks, breaker chains and priority queue for the call result intake to use.
 */
#include "vestrel/pkg/flow/startup/tasks.h"

#include <utility>

#include "vestrel/pkg/flow/schedule/service_event.h"

namespace vestrel::flow::startup {

namespace {

// Keeps the routine's items by the cache's service events; the handlers hold the routine, so a
// late event after the engine's end still finds it (a destroyed routine ignores it).
void SubscribeItems(plugin::Supplier& plugins, const std::shared_ptr<schedule::taskRoutine>& routine) {
  // The handler gets a plain pointer, so each lambda below also captures the shared routine to
  // keep that pointer valid.
  auto handler = std::make_shared<schedule::ServiceEventHandler>(routine.get());
  plugins.RegisterEventSubscriber(
      model::OnServiceAdded, {[handler, routine](const model::PluginEvent& e) { return handler->OnServiceAdded(e); }});
  plugins.RegisterEventSubscriber(
      model::OnServiceDeleted, {[handler, routine](const model::PluginEvent& e) { return handler->OnServiceDeleted(e); }});
}

// A per-service task, long-running.
schedule::PeriodicTask HealthTask(const char* name, std::shared_ptr<schedule::PeriodicCallBack> callback,
                                  bool takePriority, cx_common::Duration period) {
  schedule::PeriodicTask task;
  task.Name = name;
  task.CallBack = std::move(callback);
  task.TakePriority = takePriority;
  task.LongRun = true;
  task.Period = period;
  return task;
}

}  // namespace

schedule::TaskRoutine::Scheduled TaskRoutines::ScheduleTask(schedule::PeriodicTask task) {
  // ScheduleRoutine has already called Schedule once; the call here fetches the handles for the
  // caller.
  return ScheduleRoutine(std::move(task))->Schedule();
}

std::shared_ptr<schedule::taskRoutine> TaskRoutines::ScheduleRoutine(schedule::PeriodicTask task) {
  auto routine = std::make_shared<schedule::taskRoutine>(std::make_shared<schedule::PeriodicTask>(std::move(task)), clock_);
  (void)routine->Schedule();
  // The lock covers only the append, so building and scheduling a routine does not hold up readers
  // of the list.
  std::lock_guard lock(mu_);
  routines_.push_back(routine);
  return routine;
}

void TaskRoutines::Destroy() {
  while (true) {
    std::shared_ptr<schedule::taskRoutine> next;
    {
      std::lock_guard lock(mu_);
      if (destroyed_ >= routines_.size()) return;
      // The index moves on under the lock before the routine is stopped, so two concurrent callers
      // never take the same one. After two routines are stopped it is 2; a third added later makes
      // the size 3, and the next Destroy, or the destructor, stops that one.
      next = routines_[destroyed_++];
    }
    next->Destroy();
  }
}

std::optional<cx_common::Duration> TaskRoutines::PeriodOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& r : routines_) {
    if (r->Task().Name == name) return r->Task().Period;
  }
  return std::nullopt;
}

cx_common::Duration CircuitBreakTaskPeriod(const config::ConfigurationImpl& cfg) {
  if (cfg.GetVersion() != model::Version::kOlder) return kHealthTaskPeriod;
  // A check period of 30 s gives a task period of 15 s.
  return cfg.GetConsumer()->GetCircuitBreaker()->GetCheckPeriod() / 2;
}

std::vector<std::string> TaskRoutines::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& r : routines_) names.push_back(r->Task().Name);
  return names;
}

bool OutlierDetectionEnabled(const config::ConfigurationImpl& cfg) {
  if (cfg.GetConsumer()->GetOutlierDetectionConfig()->IsEnable()) return true;
  for (const auto* entry : cfg.GetConsumer()->GetAllServiceSpecific()) {
    // An entry may have no health check section, so the pointer is tested before it is asked.
    if (entry->GetHealthCheck() && entry->GetHealthCheck()->IsEnable()) return true;
  }
  return false;
}

bool CircuitBreakEnabled(const config::ConfigurationImpl& cfg) {
  if (cfg.GetConsumer()->GetCircuitBreaker()->IsEnable()) return true;
  for (const auto* entry : cfg.GetConsumer()->GetAllServiceSpecific()) {
    if (entry->GetServiceCircuitBreaker() && entry->GetServiceCircuitBreaker()->IsEnable()) return true;
  }
  return false;
}

cx_common::Result<HealthTasks> ScheduleHealthTasks(const config::ConfigurationImpl& cfg, plugin::Supplier& plugins,
                                                   TaskRoutines& routines, cx_common::ClockPtr clock) {
  HealthTasks out;
  const bool detection = OutlierDetectionEnabled(cfg);
  const bool breaking = CircuitBreakEnabled(cfg);
  // All callbacks are made before the first routine is scheduled, so an error returns with no task
  // running and no subscriber registered.
  if (detection) {
    auto made = detect::NewOutlierDetectCallBack(cfg, plugins, clock);
    if (!made) return std::unexpected(made.error());
    out.outlierDetectTask = *made;
  }
  if (breaking) {
    auto chain = cbcheck::GetCircuitBreakers(cfg, plugins);
    if (!chain) return std::unexpected(chain.error());
    auto chains = cbcheck::GetServiceSpecificCircuitBreakers(cfg, plugins);
    if (!chains) return std::unexpected(chains.error());
    auto made = cbcheck::NewCircuitBreakCallBack(cfg, plugins, clock);
    if (!made) return std::unexpected(made.error());
    // The chains are moved out only after the last step that can fail.
    out.circuitBreakerChain = std::move(*chain);
    out.serviceSpecificCircuitBreakerChain = std::move(*chains);
    out.circuitBreakTask = *made;
  }
  if (detection) {
    // Detection is scheduled first and is therefore also destroyed first; it needs no priority
    // queue, hence the false.
    SubscribeItems(plugins, routines.ScheduleRoutine(HealthTask(kOutlierDetectTask, out.outlierDetectTask, false, kHealthTaskPeriod)));
  }
  if (breaking) {
    auto routine = routines.ScheduleRoutine(HealthTask(kCircuitBreakTask, out.circuitBreakTask, true, CircuitBreakTaskPeriod(cfg)));
    // The queue is fetched before the function returns so that the intake can send its checks to
    // this same routine.
    out.rtCircuitBreakChan = routine->Schedule().priority;
    SubscribeItems(plugins, routine);
  }
  return out;
}

}  // namespace vestrel::flow::startup
