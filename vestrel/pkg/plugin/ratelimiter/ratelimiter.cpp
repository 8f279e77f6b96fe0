/*
 * Switches limiters off when the system mode is ModeWithAgent.
 */
#include "vestrel/pkg/plugin/ratelimiter/ratelimiter.h"

#include "vestrel/pkg/config/sections.h"

namespace vestrel::plugin::ratelimiter {

bool EnabledWithoutAgent(const config::ConfigurationImpl& cfg) {
  const config::GlobalConfigImpl* global = cfg.GetGlobal();
  const config::SystemConfigImpl* system = global != nullptr ? global->GetSystem() : nullptr;
  // A missing global or system section counts as running without an agent, so the limiter stays
  // enabled.
  return system == nullptr || system->GetMode() != config::ModeWithAgent;
}

}  // namespace vestrel::plugin::ratelimiter
