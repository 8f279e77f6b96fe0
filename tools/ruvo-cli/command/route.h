// ruvo-cli's `route MOD CMD [--timeout T]` and `route-name NAME`: one route lookup of the service
// (MOD, CMD) or of the service named NAME, T seconds (default 0: the lookup's own 0.02 s) for
// each agent exchange, as a program makes it; what it counted for the agent goes out before the
// command ends. Prints "IP:PORT" for a server chosen (the results 0 and 4), else "code: " the
// result and "text: " the error text. Exit status 0 for a server, 1 otherwise, 2 with a message
// on `err` for arguments that are not so (MOD and CMD 32-bit integers, T seconds of 0 or more,
// NAME not empty).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/transport.h"

namespace tools::ruvo_cli::command {

// `args` are those after "route" or "route-name".
int RunRoute(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
             std::ostream& err);
int RunRouteName(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                 std::ostream& err);

}  // namespace tools::ruvo_cli::command
