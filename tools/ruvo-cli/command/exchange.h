// ruvo-cli's `exchange CMD --timeout T`: one datagram of command CMD (decimal or 0x..; one of the
// client's command table) to the agent, its key chosen as that command's is, its body zero. A
// request waits for the reply that belongs to it; a one-way report only is sent. Prints three
// lines: "code: " the result, "text: " the error text (its last newline left out), "reply: " the
// reply's bytes in hex (empty for none).
// Exit status 0 when the result is 0, 1 otherwise, 2 with a message on `err` for a CMD or a T
// that does not parse or a CMD the table does not hold.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/transport.h"

namespace tools::ruvo_cli::command {

// `args` are those after "exchange".
int RunExchange(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                std::ostream& err);

}  // namespace tools::ruvo_cli::command
