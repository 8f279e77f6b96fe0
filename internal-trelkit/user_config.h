// Endpoint settings of one internal storage client, as written in "user_config.yaml" or built in
// code. A plain value: copy it freely; a client reads its copy and never changes it.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace internal_trelkit {

struct VestrelConfig {
  std::string Namespace;  // "namespace"
  std::string Service;    // "service"
};

struct UserConfig {
  std::string Host;         // "host": the Host field of every request; empty: the endpoint's host
  std::string SID;          // "sid": carried only; requests are signed by the signing transport
  std::string SKey;         // "skey": same
  bool UseVestrel = false;  // "use_vestrel": endpoints from the registry instead of URL
  std::string URL;          // "url"
  VestrelConfig Vestrel;    // "vestrel"
};

// A missing key leaves its zero value. A document that is not YAML, or a key of the wrong kind
// ("use_vestrel: maybe", "vestrel: [1]"), is an error.
cx_common::Result<UserConfig> ParseUserConfig(std::string_view yaml);
// Reads and parses a settings file ("user_config.yaml" in the working directory, normally).
cx_common::Result<UserConfig> LoadUserConfig(const std::string& path);

}  // namespace internal_trelkit
