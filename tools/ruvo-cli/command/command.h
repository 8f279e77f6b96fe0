// The commands of ruvo-cli over one route-client state, after the global option `--port P` (the
// agent's base port, 1 to 65533; the state's own when not given):
//   version   the library's version text
//   state     the base directory of agent files, the route-update stamp (or "none") and the
//             caller id, one per line
//   exchange CMD --timeout T   one datagram to the agent (tools/ruvo-cli/command/exchange.h)
// Exit status 0, or 2 with the usage on `err` for a missing or unknown command.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/client_state.h"

namespace tools::ruvo_cli::command {

int Run(const std::vector<std::string>& args, ruvoapi::ClientState& state, std::ostream& out, std::ostream& err);

}  // namespace tools::ruvo_cli::command
