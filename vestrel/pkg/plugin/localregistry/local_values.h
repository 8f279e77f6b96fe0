// The lookups that plugins and the engine's tasks make on an instance's local value: the local
// registry of a client, and an instance's windows, breaker state and detector state.
//
// Each answers none (or an empty list) when the registry or the instance has no local value;
// the local value is shared, so a caller that keeps the answer keeps it alive.
#pragma once

#include <memory>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin::localregistry {

// The local registry named by the consumer's localCache type, or the supplier's error.
inline cx_common::Result<LocalRegistry*> GetRegistry(const config::ConfigurationImpl& cfg, const Supplier& plugins) {
  auto p = plugins.GetPlugin(model::TypeLocalRegistry, cfg.GetConsumer()->GetLocalCache()->GetType());
  if (!p) return std::unexpected(p.error());
  auto* registry = dynamic_cast<LocalRegistry*>(*p);
  if (!registry) {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "plugin " + (*p)->Name() + " is not a local registry");
  }
  return registry;
}

inline std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(InstancesRegistry* registry,
                                                                              const model::Instance& instance) {
  return registry ? registry->GetInstanceLocalValue(instance) : nullptr;
}

// The breaker state kept in the local value; an instance without a local value answers its own.
inline model::CircuitBreakerStatusPtr GetInstanceCircuitBreakerStatus(InstancesRegistry* registry,
                                                                     const model::Instance& instance) {
  if (auto lv = GetInstanceLocalValue(registry, instance)) return lv->GetCircuitBreakerStatus();
  return instance.GetCircuitBreakerStatus();
}

inline model::OutlierDetectorStatusPtr GetInstanceOutlierDetectorStatus(InstancesRegistry* registry,
                                                                       const model::Instance& instance) {
  if (auto lv = GetInstanceLocalValue(registry, instance)) return lv->GetOutlierDetectorStatus();
  return instance.GetOutlierDetectorStatus();
}

}  // namespace vestrel::plugin::localregistry
