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
//
//   vestrel-cli one|all|instances|watch|register|heartbeat|deregister|result|quota -config FILE ...
//
// start a registry client from the configuration file, make their calls, print each answer
// (client_options.h lists their flags, print.h the lines they print) and end the client.
// "vestrel-cli -h" and "vestrel-cli <command> -h" print the usage.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/vestrel-cli/command/client_options.h"

namespace tools::vestrel_cli::command {

// Runs one client subcommand with its parsed flags; answers the exit status.
using ClientRunner = std::function<int(const ClientOptions&, std::ostream& out, std::ostream& err)>;

// Runs the command in `args` (without the program name); the exit status: 0 done, 2 a usage
// error (told on `err`), 1 a failure of the command itself. The client subcommands run through
// `client`, which the program gives (the commands that need no client run without it).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const ClientRunner& client = nullptr);

}  // namespace tools::vestrel_cli::command
