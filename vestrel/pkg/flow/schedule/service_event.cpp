#include "vestrel/pkg/flow/schedule/service_event.h"

#include <any>
#include <memory>
#include <optional>

namespace vestrel::flow::schedule {

namespace {

const model::ServiceEventObject* EventObjectOf(const model::PluginEvent& event) {
  if (const auto* obj = std::any_cast<model::ServiceEventObject>(&event.EventObject)) return obj;
  if (const auto* ptr = std::any_cast<std::shared_ptr<const model::ServiceEventObject>>(&event.EventObject)) {
    return ptr->get();
  }
  if (const auto* ptr = std::any_cast<std::shared_ptr<model::ServiceEventObject>>(&event.EventObject)) {
    return ptr->get();
  }
  return nullptr;
}

// The service of an initialised instance list, none for any other value.
std::optional<model::ServiceKey> InstancesServiceOf(const std::any& value) {
  const model::RegistryValue* registryValue = nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<const model::RegistryValue>>(&value)) registryValue = p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const model::ServiceInstances>>(&value)) registryValue = p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<model::ServiceInstances>>(&value)) registryValue = p->get();
  if (registryValue == nullptr || !registryValue->IsInitialized() || registryValue->GetType() != model::EventInstances) {
    return std::nullopt;
  }
  const auto* instances = dynamic_cast<const model::ServiceInstances*>(registryValue);
  if (instances == nullptr) return std::nullopt;
  return model::ServiceKey{instances->GetNamespace(), instances->GetService()};
}

}  // namespace

cx_common::Status ServiceEventHandler::OnServiceAdded(const model::PluginEvent& event) {
  const model::ServiceEventObject* obj = EventObjectOf(event);
  if (obj == nullptr) return cx_common::Ok();
  if (auto key = InstancesServiceOf(obj->NewValue)) Values->AddValue(*key, std::make_shared<AllEqualsComparable>());
  return cx_common::Ok();
}

cx_common::Status ServiceEventHandler::OnServiceDeleted(const model::PluginEvent& event) {
  const model::ServiceEventObject* obj = EventObjectOf(event);
  if (obj == nullptr) return cx_common::Ok();
  if (auto key = InstancesServiceOf(obj->OldValue)) {
    Values->DeleteValue(*key, std::make_shared<AllEqualsComparable>());
  }
  return cx_common::Ok();
}

}  // namespace vestrel::flow::schedule
