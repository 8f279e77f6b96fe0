// The "config" command of vestrel-cli: reads a configuration tree from a YAML file, fills its
// defaults, checks it, and prints the defaulted tree as YAML, or the check messages.
#pragma once

#include <ostream>
#include <string>

namespace vestrel::config {

// 0 after printing the tree to `out`; 1 after printing why not to `err` (a file that cannot be
// read, a value of the wrong type, failed checks).
int RunConfigCommand(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace vestrel::config
