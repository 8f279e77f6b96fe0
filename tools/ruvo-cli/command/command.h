// The commands of ruvo-cli over one route-client state, after the global option `--port P` (the
// agent's base port, 1 to 65533; the state's own when not given):
//   version   the library's version text
//   state     the base directory of agent files, the route-update stamp (or "none") and the
//             caller id, one per line
//   caller-id     registers the process in the caller table of the base directory (its files
//                 created when missing) and prints its id; exit status 1 with the code when
//                 none is given
//   caller-table  "next id: N", then a line per slot in use: "slot S: id I<TAB>path<TAB>command
//                 line"; exit status 1 when the table cannot be opened or locked
//   exchange CMD --timeout T   one datagram to the agent (tools/ruvo-cli/command/exchange.h)
//   static-route MOD CMD, sid NAME   answers from the agent's files (tools/ruvo-cli/command/fallback.h)
//   report MOD CMD IP PORT RET USETIME   one call result (tools/ruvo-cli/command/report.h)
//   route-tm MOD CMD --timeout T   a time-extended lookup (tools/ruvo-cli/command/route_tm.h)
//   route, route-name (route.h), route-key, route-table, node (admin.h), route-key-range MOD KEY
//   FUNID (key_range.h)
//   -h, --help    the usage, on `out`
// Exit status 0, or 2 with the usage on `err` for a missing or unknown command.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ruvoapi/client_state.h"

namespace tools::ruvo_cli::command {

int Run(const std::vector<std::string>& args, ruvoapi::ClientState& state, std::ostream& out, std::ostream& err);

}  // namespace tools::ruvo_cli::command
