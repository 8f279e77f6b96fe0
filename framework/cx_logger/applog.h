// The process's application logger for code below the bootstrapper. Libraries of both programs
// cannot ask the bootstrapper for its logger: the bootstrapper hands its application logger in
// once it is built (SetAppLogger), and until then records go to standard error so that a crash
// during start-up is not lost.
//
// The application logger is also where the crash guard's reports go (RunWithRecover,
// framework/cx_common/recover.h): SetAppLogger installs the crash reporter that writes them
// through it, at error level.
//
// Safe for concurrent use: the logger is swapped under a lock and read as a cheap copy.
#pragma once

#include "framework/cx_logger/logger.h"

namespace cx_logger {

// Replaces the application logger; a discarding logger (Logger::Nop()) silences it.
void SetAppLogger(Logger logger);
// Back to the standard-error logger of a process that has not started yet.
void ResetAppLogger();
Logger AppLogger();

}  // namespace cx_logger
