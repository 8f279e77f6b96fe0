// Start-up pieces both programs take: the fatal end of the process and the profiling server.
#pragma once

#include <string>
#include <thread>

#include "framework/cx_common/context.h"
#include "framework/cx_logger/logger.h"

namespace cmd::common {

// Logs `message` at fatal level, flushes and ends the process with exit code 1 at once (from any
// thread: nothing else of the process runs on).
[[noreturn]] void FatalExit(const cx_logger::Logger& log, const std::string& message);

// The profiling server's settings, as each program's configuration gives them.
struct PProfConfig {
  std::string Port;
  bool IsOpen = false;
};

// Serves the profiling endpoints on loopback at `Port` while IsOpen; when profiling is off, logs
// "startPprof conf " and returns. Blocks while serving; a server that cannot listen or stops
// ends the process with "start pprof fail, err:" and the reason, unless `stop` has ended: then
// the server was stopped by it and the call returns.
void startPprof(const PProfConfig& conf, const cx_logger::Logger& log, const cx_common::ContextPtr& stop = nullptr);

// startPprof on a thread of its own, until the thread is stopped (request_stop, or its
// destructor): the server is stopped then, and the thread joined.
std::jthread PprofTask(const PProfConfig& conf, const cx_logger::Logger& log);

}  // namespace cmd::common
