/*
 * Holds the balancer's rules as functions of their arguments alone, with no shared state and no
 * calls among them.
 */
#include "framework/cxgrpc/discovery/vestrel/balancer.h"

namespace cxgrpc::discovery::vestrel {

std::chrono::milliseconds SyncInterval(std::optional<std::chrono::milliseconds> current,
                                       std::optional<std::chrono::milliseconds> configured) {
  // A configured value hides `current` even when it is not positive: configured 0 with current
  // 3000 ms gives 5000 ms, not 3000.
  std::chrono::milliseconds interval = configured.value_or(current.value_or(std::chrono::milliseconds::zero()));
  return interval > std::chrono::milliseconds::zero() ? interval : kDefaultSyncInterval;
}

std::map<std::string, std::string> SourceMetadata(const std::vector<std::pair<std::string, std::string>>& callMetadata,
                                                  const std::optional<std::vector<std::string>>& prefixes) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : callMetadata) {
    std::string name;
    if (!prefixes) {
      name = key;
    } else {
      bool matched = false;
      for (const std::string& prefix : *prefixes) {
        if (key.starts_with(prefix)) {
          // List order decides, not length: with prefixes "a-" and "a-b-", key "a-b-c" becomes
          // "b-c". A present but empty list copies nothing.
          name = key.substr(prefix.size());
          matched = true;
          break;
        }
      }
      if (!matched) continue;
    }
    out.try_emplace(name, value);  // a key's first value is the one sent
  }
  return out;
}

int CallRetStatus(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ? 2 : 1;
}

}  // namespace cxgrpc::discovery::vestrel
