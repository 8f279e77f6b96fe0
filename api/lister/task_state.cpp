/*
 * Turns a job state number into log text and decides whether it is final, using the generated
 * api.TaskState enum.
 */
#include "api/lister/task_state.h"

#include "api/migrate_rpc_lister.pb.h"

namespace api::lister {

std::string TaskStateText(int state) {
  // Checked first because TaskState_Name gives an empty string for an undeclared number.
  if (::api::TaskState_IsValid(state)) return ::api::TaskState_Name(static_cast<::api::TaskState>(state));
  return std::to_string(state);
}

bool IsFinalState(int state) {
  switch (state) {
    case ::api::SUCCESS:
    case ::api::FAILURE:
    case ::api::STOP:
    case ::api::DELETION:
      return true;
    default:
      return false;
  }
}

}  // namespace api::lister
