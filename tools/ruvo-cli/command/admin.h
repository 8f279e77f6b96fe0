// ruvo-cli's commands over the weight route map and the agent's node administration:
//   `route-key MOD CMD KEY`: the node of KEY (a signed 64-bit integer) for the service (MOD, CMD)
//     by the key-based selection, 0.2 s for the agent's answer; the uses it counted go out before
//     the command ends. Prints "code: ", "route: IP PORT" and "text: "; exit 0 for 0 or 1.
//   `route-table MOD CMD`: every server of the service in the agent's weight route map, one
//     "IP:PORT" line each in file order; else "code: " and "text: " with exit 1.
//   `node add|del MOD CMD IP PORT [WEIGHT]`: adds (with WEIGHT, the weighted form) or deletes a
//     server node at the agent, 0.2 s for its answer. Prints "code: " the agent's status,
//     "flow: " the word it answered with and "text: "; exit 1 when no answer came (-9998).
// Texts are printed without their trailing NULs and line ends. Exit 2 with a message on `err`
// for arguments that are not so (MOD, CMD and WEIGHT 32-bit integers, PORT 0 to 65535).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/transport.h"

namespace tools::ruvo_cli::command {

// `args` are those after the command's name.
int RunRouteKey(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                std::ostream& err);
int RunRouteTable(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                  std::ostream& err);
int RunNode(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
            std::ostream& err);

}  // namespace tools::ruvo_cli::command
