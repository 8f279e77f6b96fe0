/*
 * Unpacks the type-erased payloads of plugin events and renders a detector state as text. The
 * lookups use the pointer form of any_cast, which gives null on a mismatch instead of throwing,
 * and return borrowed pointers.
 */
#include "vestrel/pkg/model/service_event.h"

#include <memory>

#include <fmt/format.h>

#include "framework/cx_common/date.h"

namespace vestrel::model {

const ServiceEventObject* ServiceEventObjectOf(const PluginEvent& event) {
  if (const auto* obj = std::any_cast<ServiceEventObject>(&event.EventObject)) return obj;
  // any_cast matches the exact stored type, so shared pointers to const and to non-const objects
  // each need their own attempt.
  if (const auto* ptr = std::any_cast<std::shared_ptr<const ServiceEventObject>>(&event.EventObject)) return ptr->get();
  if (const auto* ptr = std::any_cast<std::shared_ptr<ServiceEventObject>>(&event.EventObject)) return ptr->get();
  return nullptr;
}

const ServiceInstances* ServiceInstancesOf(const std::any& value) {
  const RegistryValue* registryValue = nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<const RegistryValue>>(&value)) registryValue = p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const ServiceInstances>>(&value)) registryValue = p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<ServiceInstances>>(&value)) registryValue = p->get();
  // An empty any, a foreign type and a null shared pointer all end here, before GetType is called.
  if (registryValue == nullptr || registryValue->GetType() != EventInstances) return nullptr;
  return dynamic_cast<const ServiceInstances*>(registryValue);
}

std::string OutlierDetectorStatusText(const OutlierDetectorStatus* status) {
  if (status == nullptr) return "nil";
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format(R"({{"status":"{}","startTime":"{}"}})", DetectorStatusText(status->GetStatus()),
                     cx_common::FormatLayout(status->GetStartTime(), "%Y-%m-%d %H:%M:%S", cx_common::Zone::kLocal));
}

}  // namespace vestrel::model
