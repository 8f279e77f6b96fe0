// Turns the local cache's service events into items of a per-service task routine (the breaker
// check and the outlier detection): a service whose instance list is announced as added becomes
// an item, and leaves when the list is announced as deleted.
#pragma once

#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::flow::schedule {

class ServiceEventHandler {
 public:
  explicit ServiceEventHandler(TaskValues* values) : Values(values) {}

  // The event's object is a ServiceEventObject (or a shared pointer to one) whose value is the
  // service's registry value as a shared pointer; anything but an initialised instance list is
  // ignored. Both always answer no error.
  cx_common::Status OnServiceAdded(const model::PluginEvent& event);
  cx_common::Status OnServiceDeleted(const model::PluginEvent& event);

  // The routine of the per-service task.
  TaskValues* Values;
};

}  // namespace vestrel::flow::schedule
