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

  // Fills `record` from the settings file at `path`: a key that is missing leaves its field as it
  // is, keys not listed are ignored. Errors: the open error, a file with no document (empty, or
  // comments only: "EOF"), a key given twice at any level, a document that is not YAML or a key
  // of the wrong kind. No error text carries a value of the file.
  static cx_common::Status Load(const std::string& path, UserConfig& record);
  // Load of "user_config.yaml" in the working directory into `record`, which it returns. On any
  // failure it writes one line with the error's text to standard error and ends the process with
  // status 1: for programs of their own; no service calls it.
  static UserConfig& Init(UserConfig& record);
  static UserConfig Init();
};

// A missing key leaves its zero value; so does an empty document. A document that is not YAML, a
// key given twice at any level, or a key of the wrong kind ("use_vestrel: maybe", "vestrel: [1]")
// is an error.
cx_common::Result<UserConfig> ParseUserConfig(std::string_view yaml);
// Reads and parses a settings file ("user_config.yaml" in the working directory, normally).
cx_common::Result<UserConfig> LoadUserConfig(const std::string& path);

}  // namespace internal_trelkit
