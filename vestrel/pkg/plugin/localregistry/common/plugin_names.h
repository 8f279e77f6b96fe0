// Which rate-limit actions name a registered rate-limiter plugin: the check that rate-limit rule
// validation asks, answered from the plugin registry.
#pragma once

#include "vestrel/pkg/model/pb/rule_values.h"

namespace vestrel::plugin {
class Registry;
}

namespace vestrel::plugin::localregistry::common {

// A check over the registry's rate-limiter plugins by name. The registry is filled at start-up
// and only read afterwards, so the check may run on any task; it must not outlive the registry.
model::pb::RateLimiterNameCheck RegisteredRateLimiters(const Registry& registry);

}  // namespace vestrel::plugin::localregistry::common
