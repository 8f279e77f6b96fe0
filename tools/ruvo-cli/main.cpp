// ruvo-cli: the route client from the command line, over the process's own route-client state
// (started before `main`, base directory from RUVO_BACKUP_DIR when set).
#include <iostream>
#include <string>
#include <vector>

#include "ruvoapi/client_state.h"
#include "tools/ruvo-cli/command/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::ruvo_cli::command::Run(args, ruvoapi::ClientState::Global(), std::cout, std::cerr);
}
