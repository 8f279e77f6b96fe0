// RunWithRecover: the guard of background loops. A task that throws must not take the process
// down: the failure is logged at error level with a stack trace and the guard returns as if the
// task had ended normally.
//
// Only C++ exceptions can be caught. A fault the hardware reports (a bad pointer, a division by
// zero) still ends the process: there is no sound way to go on after one.
//
// The stack in the record is the one of the guarded task at the guard: by the time a handler
// runs, the frames between the guard and the throw are gone. The failure's text names the cause.
//
// Safe for concurrent use; each call guards only the task that calls it.
#pragma once

#include <functional>

namespace lister::utils {

// Runs `f` in the caller's thread. A throw out of `f` is logged through AppLogger() as
// "RunWithRecover Panic Trigger" with the fields "err" (what was thrown) and "stack".
void RunWithRecover(const std::function<void()>& f);

}  // namespace lister::utils
