// Job states as the worker's view of the MigrationService schema reads them. The view has no
// SUSPENDED (103): that number arrives bare, prints as "103" and does not end a job on the worker.
// Safe for concurrent use (pure functions).
#pragma once

#include <string>

namespace api::lister::workerview {

// The text form of a state for logs: its value name in the worker's view, or the decimal number.
std::string TaskStateText(int state);

// True for the states on which the worker ends a job: SUCCESS, FAILURE, DELETION, STOP and
// UNKNOWN_AGENT_STATE.
bool EndsJob(int state);

}  // namespace api::lister::workerview
