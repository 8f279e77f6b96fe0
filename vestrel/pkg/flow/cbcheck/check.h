// The circuit-break checks: they run the breakers of a service and turn their decisions into the
// breaker state records that the local registry keeps on the instances.
//
// Two roads lead to one merge step. The timing check (CircuitBreakCallBack, the callback of the
// engine's "circuitBreakTask") runs a service's breaker chain over all its instances, at most
// once per check period; the real-time check (CircuitBreakRealTimeCallBack, a priority task of
// the same routine) runs one breaker over one instance right after that breaker's statistics
// asked for it. The merge keeps at most one decision per instance (the first breaker of the
// chain wins; within one result open beats half-open beats close), builds one record per
// decided instance with its sleep window, and hands them all to the registry in one update.
//
// Both callbacks run on the routine's one runner thread; the chains and settings are fixed when
// the timing callback is made, so it is read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::flow::cbcheck {

using plugin::circuitbreaker::CircuitBreakServiceConfig;
using plugin::circuitbreaker::InstanceCircuitBreaker;
using BreakerChain = std::vector<InstanceCircuitBreaker*>;

// The consumer's chain in configured order; empty, without a lookup, when breaking is off.
cx_common::Result<BreakerChain> GetCircuitBreakers(const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins);
// One chain per servicesSpecific entry; empty for an entry whose breaking is off.
cx_common::Result<std::map<model::ServiceKey, BreakerChain>> GetServiceSpecificCircuitBreakers(
    const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins);
// The settings of a breaker section; all zero when the section's breaking is off.
CircuitBreakServiceConfig ServiceConfigOf(const config::CircuitBreakerConfigImpl& section);
std::map<model::ServiceKey, CircuitBreakServiceConfig> GetServiceSpecificCircuitBreakConfig(
    const config::ConfigurationImpl& cfg);

// "{Service: %s, Namespace: %s, Properties: %s}", "nil" for none.
std::string RequestText(const plugin::localregistry::ServiceUpdateRequest* request);

// What a merge handed to the registry (none when no breaker decided anything) and what the
// registry answered.
struct CheckOutcome {
  std::shared_ptr<const plugin::localregistry::ServiceUpdateRequest> Request;
  cx_common::Status Status = cx_common::Ok();
};

class CircuitBreakCallBack final : public schedule::PeriodicCallBack {
 public:
  // `registry` must outlive the callback. `clock` is the clock of the routine's item stamps and
  // of the records' final allocation (null: the client's cached clock).
  CircuitBreakCallBack(BreakerChain chain, std::map<model::ServiceKey, BreakerChain> serviceChains,
                       plugin::localregistry::InstancesRegistry* registry, CircuitBreakServiceConfig publicConfig,
                       std::map<model::ServiceKey, CircuitBreakServiceConfig> serviceConfigs,
                       cx_common::ClockPtr clock = nullptr);

  void OnTaskEvent(schedule::TaskEvent) override {}
  // The timing check of the service `key` names.
  schedule::TaskResult Process(const schedule::TaskKey& key, const schedule::TaskValuePtr& value,
                               std::optional<cx_common::TimePoint> lastProcessTime) override;

  // The merge step over `single` when given, else over every instance of `instances`.
  CheckOutcome doCircuitBreakForService(const model::ServiceKey& key, const model::ServiceInstances* instances,
                                        const model::InstancePtr& single, const BreakerChain& chain) const;

  plugin::localregistry::InstancesRegistry* Registry() const { return registry_; }

 private:
  const CircuitBreakServiceConfig& ConfigOf(const model::ServiceKey& key) const;
  void buildInstanceProperty(const model::ServiceKey& key, const plugin::circuitbreaker::Result& result,
                             const std::set<std::string>& ids, model::Status status, const std::string& breaker,
                             plugin::localregistry::ServiceUpdateRequest& request) const;

  const BreakerChain circuitBreakerChain_;
  const std::map<model::ServiceKey, BreakerChain> serviceSpecificCircuitBreakerChain_;
  plugin::localregistry::InstancesRegistry* const registry_;
  const CircuitBreakServiceConfig servicePublicConfig_;
  const std::map<model::ServiceKey, CircuitBreakServiceConfig> serviceSpecificConfig_;
  const cx_common::ClockPtr clock_;
};

// Fails with the first chain lookup that fails.
cx_common::Result<std::shared_ptr<CircuitBreakCallBack>> NewCircuitBreakCallBack(const config::ConfigurationImpl& cfg,
                                                                                const plugin::Supplier& plugins,
                                                                                cx_common::ClockPtr clock = nullptr);

// The job of one real-time check.
struct RealTimeLimitTask {
  model::ServiceKey SvcKey;
  std::string InstID;
  std::string Host;
  int Port = 0;
  InstanceCircuitBreaker* CircuitBreaker = nullptr;
};

class CircuitBreakRealTimeCallBack final : public schedule::PriorityCallBack {
 public:
  CircuitBreakRealTimeCallBack(std::shared_ptr<const CircuitBreakCallBack> common, RealTimeLimitTask task)
      : commonCallBack_(std::move(common)), task_(std::move(task)) {}
  void Process() override;
  // What the last Process handed to the registry; none before it ran or when nothing was sent.
  const std::optional<CheckOutcome>& LastOutcome() const { return last_; }

 private:
  const std::shared_ptr<const CircuitBreakCallBack> commonCallBack_;
  const RealTimeLimitTask task_;
  std::optional<CheckOutcome> last_;
};

// The priority task of a real-time check: "real-time-cb-" and the instance id.
schedule::PriorityTask NewRealTimeCheckTask(std::shared_ptr<const CircuitBreakCallBack> common, RealTimeLimitTask task);

}  // namespace vestrel::flow::cbcheck
