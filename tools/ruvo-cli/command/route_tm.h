// ruvo-cli's `route-tm MOD CMD --timeout T`: one time-extended lookup of the service (MOD, CMD),
// T seconds for the agent's answer, as a program makes it; what it counted for the agent goes
// out before the command ends. Prints "code: " the result, "route: IP PORT" (the port 0 and no
// address when the lookup gave none), "tm_ext: " the extension value and "text: " the error text.
// Exit status 0 when the result is 0 or 1, 1 otherwise, 2 with a message on `err` for arguments
// that are not so (MOD and CMD 32-bit integers, T seconds of 0 or more).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/transport.h"

namespace tools::ruvo_cli::command {

// `args` are those after "route-tm".
int RunRouteTm(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
               std::ostream& err);

}  // namespace tools::ruvo_cli::command
