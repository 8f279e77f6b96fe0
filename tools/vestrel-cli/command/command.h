// The commands of vestrel-cli, a small command-line tool over the registry client's helpers:
//
//   vestrel-cli hash <murmur3|fnv1> <text> [seed]
//
// prints the 64-bit hash of the text's bytes as "0x" and 16 hex digits (murmur3 takes an
// optional 32-bit seed, 0 by default; FNV-1 has none).
//
//   vestrel-cli config <file>
//
// prints the defaulted configuration tree of a YAML file, or its check messages (status 1).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools::vestrel_cli::command {

// Runs the command in `args` (without the program name); the exit status: 0 done, 2 a usage
// error (told on `err`), 1 a failure of the command itself.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::vestrel_cli::command
