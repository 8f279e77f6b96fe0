// ruvo-cli's `route-key-range MOD KEY FUNID`: the command id the key-range rules give KEY (a
// signed 64-bit integer) and FUNID for module MOD, then the route lookup of (MOD, that id), 0.2 s
// for the agent's answer; what it counted for the agent goes out before the command ends.
// Prints "cmdid: " the command id and "route: IP:PORT" for a server chosen (the results 0 and
// 4), exit 0; "cmdid: ", "code: " and "text: " when the lookup found none, exit 1; "code: -9998"
// (the lookup's result) and "text: " the rules' message when no command id was computed, exit 1.
// Exit 2 with a message on `err` for arguments that are not so (MOD and FUNID 32-bit integers).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/transport.h"

namespace tools::ruvo_cli::command {

// `args` are those after "route-key-range".
int RunRouteKeyRange(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                     std::ostream& err);

}  // namespace tools::ruvo_cli::command
