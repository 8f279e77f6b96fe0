/*
 * Maps service events onto a routine's items: each handler unwraps the event object, takes the
 * service from the instance list in it, and adds or deletes the item under that key. An event that
 * does not unwrap is dropped with Ok.
 */
#include "vestrel/pkg/flow/schedule/service_event.h"

#include <any>
#include <memory>
#include <optional>

#include "vestrel/pkg/model/service_event.h"

namespace vestrel::flow::schedule {

namespace {

const model::ServiceEventObject* EventObjectOf(const model::PluginEvent& event) {
  return model::ServiceEventObjectOf(event);
}

// The service of an initialised instance list, none for any other value.
std::optional<model::ServiceKey> InstancesServiceOf(const std::any& value) {
  const model::ServiceInstances* instances = model::ServiceInstancesOf(value);
  if (instances == nullptr || !instances->IsInitialized()) return std::nullopt;
  // The names come from the list itself, not from the key the event carries.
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
  // A deletion is told by the value that went away, hence OldValue here and NewValue on an add.
  if (auto key = InstancesServiceOf(obj->OldValue)) {
    Values->DeleteValue(*key, std::make_shared<AllEqualsComparable>());
  }
  return cx_common::Ok();
}

}  // namespace vestrel::flow::schedule
