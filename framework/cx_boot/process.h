// Process start and stop helpers shared by the two service programs.
#pragma once

#include <string>

#include "framework/cx_common/error.h"

namespace cx_boot {

// The service's root path: the parent of the directory that holds the executable, made
// absolute (for /srv/app/bin/worker it is /srv/app).
cx_common::Result<std::string> RootPath(const std::string& argv0);

// Parses the command line and loads the process configuration: the file named by "config", or
// <root>/configs/cx_config.yaml when that flag is empty. Ends the process with exit code 0 for
// -h, 2 for a bad flag and 1 when the configuration cannot be loaded.
void LoadConfigurationOrExit(int argc, char** argv);

// Blocks until SIGHUP, SIGINT, SIGTERM or SIGQUIT arrives and returns its number. The handlers
// are installed on entry: a signal that comes earlier takes its default action.
int WaitForShutdownSignal();

}  // namespace cx_boot
