// The record's guarded state change, apart from task.cpp: once api::lister is declared, the
// unqualified "api" of the generated schema's names no longer finds the schema there, so the
// state helpers are included here only, after every header that names the schema.
#include "lister/internal/service/models/task/task.h"

#include "api/lister/task_state.h"

namespace lister::service::models::task {

cx_common::Result<bool> Task::SetStateUnlessFinal(int32_t state) {
  std::lock_guard lock(state_mu_);
  if (api::lister::IsFinalState(static_cast<int>(stats_.State.load()))) return false;
  stats_.State.store(static_cast<int64_t>(state));
  if (auto st = Write(Field::kState); !st) return cx_common::Fail(st.error());
  return true;
}

}  // namespace lister::service::models::task
