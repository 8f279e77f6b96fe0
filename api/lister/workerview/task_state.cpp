/*
 * Gives the worker's text for a job state and decides which states end a job, using the generated
 * enum of the linked schema.
 */
#include "api/lister/workerview/task_state.h"

#include "api/migrate_rpc_lister.pb.h"

namespace api::lister::workerview {

std::string TaskStateText(int state) {
  if (::api::TaskState_IsValid(state)) return ::api::TaskState_Name(static_cast<::api::TaskState>(state));
  return std::to_string(state);
}

bool EndsJob(int state) {
  switch (state) {
    case ::api::SUCCESS:
    case ::api::FAILURE:
    case ::api::DELETION:
    case ::api::STOP:
    // Ends a job here, although the lister's IsFinalState returns false for it.
    case ::api::UNKNOWN_AGENT_STATE:
      return true;
    default:
      return false;
  }
}

}  // namespace api::lister::workerview
