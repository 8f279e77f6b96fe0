// Job states of the lister's build of the MigrationService schema, as plain numbers so that
// callers need not include the generated schema header. Safe for concurrent use (pure functions).
#pragma once

#include <string>

namespace api::lister {

// The text form of a state for logs: its value name, or the decimal number when this build does
// not know it.
std::string TaskStateText(int state);

// The lister's final states: SUCCESS, FAILURE, STOP and DELETION.
bool IsFinalState(int state);

}  // namespace api::lister
