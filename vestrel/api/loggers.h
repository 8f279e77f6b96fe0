// ConfigLoggers: points the registry client's five file loggers to a directory of the caller's,
// before it creates a client (the loggers are shared by every client of the process).
#pragma once

#include <string>

#include "framework/cx_common/error.h"

namespace vestrel::api {

// Each logger writes "<dir>/<kind>/vestrel[-<kind>].log" (the joined path cleaned, a leading
// "$HOME" replaced by the home directory, "." without one), rotated at 50 MB, kept 30 days,
// 5 backups, its own failures to "stderr", at `level` (0 trace ... 6 none).
cx_common::Status ConfigBaseLogger(const std::string& dir, int level);
cx_common::Status ConfigStatLogger(const std::string& dir, int level);
cx_common::Status ConfigDetectLogger(const std::string& dir, int level);
cx_common::Status ConfigStatReportLogger(const std::string& dir, int level);
cx_common::Status ConfigNetworkLogger(const std::string& dir, int level);

// The five in this order (base, stat, detect, statReport, network); the first failure ends it
// with "fail to Config<Kind>Logger: <cause>", and the loggers configured before it stay so.
cx_common::Status ConfigLoggers(const std::string& dir, int level);

// The path a logger of `dir` writes: `dir` and `file` joined and cleaned, "$HOME" replaced.
std::string LogFilePath(const std::string& dir, const std::string& file);

}  // namespace vestrel::api
