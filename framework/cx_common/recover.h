// RunWithRecover: the one guard of background tasks. A task that throws must not take the
// process down: the guard catches what it throws, hands a report with the failure's text and a
// stack trace to the process's crash reporter, and returns as if the task had ended normally.
// Until a reporter is installed (the application logger installs one, see
// framework/cx_logger/applog.h) reports go to standard error, so a crash during start-up is not lost.
//
// Only C++ exceptions can be caught. A fault the hardware reports (a bad pointer, a division by
// zero) still ends the process: there is no sound way to go on after one.
//
// The stack in the report is the one of the guarded task at the guard: by the time a handler
// runs, the frames between the guard and the throw are gone. The failure's text names the cause.
//
// Safe for concurrent use; each call guards only the task that calls it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace cx_common {

// One crash the guard caught: the error record to write.
struct CrashReport {
  std::string_view message;              // the record's text
  std::optional<std::string_view> task;  // the guarded task's name; none for a task run without one
  std::string_view err;                  // what was thrown
  std::string_view stack;                // the guarded task's stack at the guard
};
using CrashReporter = std::function<void(const CrashReport&)>;

// Replaces the process's crash reporter; an empty function restores the standard-error one. A
// reporter that throws loses that report only.
void SetCrashReporter(CrashReporter reporter);

// Runs `f` in the caller's thread. A throw out of `f` is reported as "RunWithRecover Panic
// Trigger" with the fields "err" (what was thrown) and "stack". An empty function throws too, and
// is reported like any other failure.
void RunWithRecover(const std::function<void()>& f);

// The same for a named task of the framework (a ticker's round, a pool's task, a quitter): the
// report is "background task crashed" with the field "task" beside "err" and "stack". True when
// `f` returned normally.
bool RunWithRecover(std::string_view task, const std::function<void()>& f);

}  // namespace cx_common
