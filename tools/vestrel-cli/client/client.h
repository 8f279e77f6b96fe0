// The client subcommands of vestrel-cli over the registry client's public interface: a client
// is started from the configuration file (NewConsumerAPIByConfig), the subcommand makes its calls
// through the consumer, the provider on the same client, or the client's engine for quota,
// prints each answer (print.h) and ends the client.
#pragma once

#include <ostream>

#include "tools/vestrel-cli/command/client_options.h"

namespace tools::vestrel_cli::client {

// 0 when every call succeeded; 1 with the reason on `err` (a configuration file that cannot be
// read or fails its checks, a client that does not start, a call that fails, a watch that saw
// fewer events than asked for).
int RunClient(const command::ClientOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tools::vestrel_cli::client
