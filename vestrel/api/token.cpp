/*
 * Fills in the identity a client announces, from the configuration, the process, its environment
 * and a random id, and turns a value context's current location into a response. The environment
 * is read afresh on each call.
 */
#include "vestrel/api/token.h"

#include <unistd.h>

#include <cstdlib>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/uuid.h"

namespace vestrel::api {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A null from getenv becomes an empty string, so callers can't tell an unset variable from one
  // set to nothing.
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string PodName() {
  for (const char* name : {"CONTAINER_NAME", "TAMBIK_POD_NAME", "POD_NAME", "MY_POD_NAME"}) {
    if (std::string v = Env(name); !v.empty()) return v;
  }
  return {};
}

model::SDKToken NewSDKToken(const config::ConfigurationImpl& cfg) {
  model::SDKToken token;
  token.IP = cfg.GetGlobal()->GetAPI()->GetBindIP();
  token.PID = static_cast<int32_t>(::getpid());
  token.UID = model::RandomUuid();
  token.Client = std::string(model::kClientType);
  token.Version = std::string(model::VersionText(cfg.GetVersion()));
  token.PodName = PodName();
  token.HostName = Env("HOSTNAME");
  return token;
}

std::optional<model::LocationResponse> GetLocation(const model::ValueContext& values) {
  const model::LocationInfoPtr info = values.GetCurrentLocation();
  if (!info || !info->GetLocation()) return std::nullopt;
  const model::Location& loc = *info->GetLocation();
  // Positional: the host comes first because it fills the response's IP.
  return model::LocationResponse{loc.Host, loc.Region, loc.Zone, loc.Campus};
}

}  // namespace vestrel::api
