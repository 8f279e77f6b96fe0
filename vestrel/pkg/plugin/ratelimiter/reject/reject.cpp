/*
 * Adds the reject limiter to a registry, without a settings factory.
 */
#include "vestrel/pkg/plugin/ratelimiter/reject/reject.h"

namespace vestrel::plugin::ratelimiter::reject {

void RegisterPlugin(Registry& registry) { registry.RegisterConfigurablePlugin<ServiceRateLimiter, RateLimiterReject>(); }

}  // namespace vestrel::plugin::ratelimiter::reject
