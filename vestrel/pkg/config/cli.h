// The "config" command of vestrel-cli: reads a configuration tree from a YAML file, fills its
// defaults, checks it, and prints the defaulted tree as YAML, or the check messages.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "framework/cx_common/error.h"

namespace vestrel::config {

class ConfigurationImpl;

// The tree of a YAML file, parsed with the plugin settings' kinds known, neither defaulted nor
// checked. Fails with "cannot read <path>" or "<path>: <what the parser found>".
cx_common::Result<std::unique_ptr<ConfigurationImpl>> LoadConfigurationFile(const std::string& path);

// 0 after printing the tree to `out`; 1 after printing why not to `err` (a file that cannot be
// read, a value of the wrong type, failed checks).
int RunConfigCommand(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace vestrel::config
