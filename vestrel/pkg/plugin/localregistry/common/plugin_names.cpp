/*
 * Answers whether an action names a rate-limiter plugin by searching the registry at each call, so
 * plugins registered later are found too.
 */
#include "vestrel/pkg/plugin/localregistry/common/plugin_names.h"

#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::localregistry::common {

model::pb::RateLimiterNameCheck RegisteredRateLimiters(const Registry& registry) {
  return [&registry](std::string_view action) {
    const auto* plugins = registry.PluginsOf(model::TypeRateLimiter);
    // A null list means no plugin of this type, so the answer is false.
    return plugins != nullptr && plugins->find(action) != plugins->end();
  };
}

}  // namespace vestrel::plugin::localregistry::common
