// The logger of the lister's utilities. The utilities are linked into both programs and sit below
// the bootstrapper, so they cannot ask it for the application logger: the program hands its
// logger in once it is built (SetAppLogger), and until then records go to standard error so that
// a crash during start-up is not lost.
//
// Safe for concurrent use: the logger is swapped under a lock and read as a cheap copy.
#pragma once

#include "framework/cx_logger/logger.h"

namespace lister::utils {

// Replaces the utilities' logger; a discarding logger (Logger::Nop()) silences them.
void SetAppLogger(cx_logger::Logger logger);
// Back to the standard-error logger of a process that has not started yet.
void ResetAppLogger();
cx_logger::Logger AppLogger();

}  // namespace lister::utils
