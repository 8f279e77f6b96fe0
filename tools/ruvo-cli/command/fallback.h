// ruvo-cli's answers from the agent's files and names:
//   static-route MOD CMD   a server of the service id from the static route table of the base
//                          directory: "IP PORT"
//   sid NAME               the service id of a service name as a lookup finds it (the agent,
//                          asked with a time-out of 0.5 s, else the static name map; the map
//                          alone while the agent's heartbeat says it is dead): "MODID CMD"
// Exit status 0 with the answer on `out`; 1 with the client's message on `err`; 2 with a
// message on `err` for arguments that are not so (MOD and CMD are int32 numbers in the strict
// form of the agent's files).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/transport.h"

namespace tools::ruvo_cli::command {

// `args` are those after the command's name.
int RunStaticRoute(const std::vector<std::string>& args, ruvoapi::ClientState& state, std::ostream& out,
                   std::ostream& err);
int RunSid(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out, std::ostream& err);

}  // namespace tools::ruvo_cli::command
