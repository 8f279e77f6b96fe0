// The two loggers of the connection layer (the client's general log and its network log), written
// at a level only when that level is enabled, so nothing is formatted below it.
#pragma once

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "vestrel/pkg/log/registry.h"

namespace vestrel::network::logs {

inline log::Logger* Base() { return log::Loggers(model::Version::kCurrent).GetBaseLogger(); }
inline log::Logger* Net() { return log::Loggers(model::Version::kCurrent).GetNetworkLogger(); }

template <typename... Args>
void Write(log::Logger* logger, int level, log::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (logger == nullptr || !logger->IsLevelEnabled(level)) return;
  logger->Write(level, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}

}  // namespace vestrel::network::logs
