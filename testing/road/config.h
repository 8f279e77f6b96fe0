// The configurations of a local run, derived from the local default files under configs/: the
// file's settings under its one "*"/"*"/"*"/"*" level, with the run's settings put in place
// (ports, endpoints, directories) and everything else kept as the file has it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace testing_road {

// One setting: a dotted path under the wildcard level ("global_conf.FragMaxNum"), matched
// without regard to case as the services match keys, and its value as YAML text ("3",
// "\"1949\"", "true"); a quoted value stays a quoted text.
using Setting = std::pair<std::string, std::string>;

// The file `base` (YAML text) with `settings` applied in order (a missing key is added, a
// missing section made), as YAML text. Fails when the text is no configuration of that shape or
// a path runs through a setting that is not a section.
cx_common::Result<std::string> DeriveConfig(const std::string& base, const std::vector<Setting>& settings);

// The value at a dotted path of the wildcard level, as the file gives it (quotes taken off);
// nothing when it is absent or a section.
cx_common::Result<std::string> ConfigValue(const std::string& yaml, const std::string& path);

// The settings that name the logger files of the local default file `base` (its text) at
// `configPath` by absolute paths: the file names them relative to the root that holds configs/
// (the parent of configs/<program>/), as the framework reads them, and a run's programs have a
// root of their own. Nothing for a logger file the base names by an absolute path or not at all.
std::vector<Setting> LoggerFileSettings(const std::string& configPath, const std::string& base);

}  // namespace testing_road
