// ruvo-cli's `report MOD CMD IP PORT RET USETIME`: the result of one call to the server IP:PORT
// of the service (MOD, CMD), RET its code and USETIME its microseconds, reported as a program
// reports it (tagged with the process's caller id) and sent to the agent before the command
// ends. Prints "code: " the result and "text: " the error text.
// Exit status 0 when the result is 0, 1 otherwise (an invalid service id gives −9991), 2 with a
// message on `err` for a wrong count of arguments or a number that does not parse (MOD, CMD, RET
// and USETIME are 32-bit integers, PORT 0 to 65535). IP is sent as it is given.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/transport.h"

namespace tools::ruvo_cli::command {

// `args` are those after "report".
int RunReport(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
              std::ostream& err);

}  // namespace tools::ruvo_cli::command
