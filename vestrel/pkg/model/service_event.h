// Reading the service event objects the local cache publishes with its plugin events, and the
// text of an instance's detector state, for the plugins and tasks that receive or log them.
#pragma once

#include <any>
#include <string>

#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::model {

// The service event object a plugin event carries (held by value or shared), none for any
// other object. Valid as long as the event.
const ServiceEventObject* ServiceEventObjectOf(const PluginEvent& event);
// The instance list an event object's old or new value holds (shared, as the cache publishes
// it), none for any other value. Valid as long as the value.
const ServiceInstances* ServiceInstancesOf(const std::any& value);

// The one-line JSON text of a detector state, {"status":"Healthy","startTime":"2024-03-05 14:07:09"}
// (the start time in the local zone), "nil" for none.
std::string OutlierDetectorStatusText(const OutlierDetectorStatus* status);

}  // namespace vestrel::model
