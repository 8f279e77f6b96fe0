// Crash containment for background tasks. A task that throws must not take the process down:
// RunGuarded catches what it throws and hands the text to the process's crash reporter, which
// writes to standard error until the logging layer installs one that logs with a stack trace.
#pragma once

#include <functional>
#include <string_view>

namespace cx_common {

using CrashReporter = std::function<void(std::string_view task, std::string_view what)>;

// Replaces the process's crash reporter; an empty function restores the default.
void SetCrashReporter(CrashReporter reporter);
void ReportCrash(std::string_view task, std::string_view what);

// Runs `fn`; true when it returned normally, false when it threw (the throw is reported).
bool RunGuarded(std::string_view task, const std::function<void()>& fn);

}  // namespace cx_common
