#include "framework/cx_common/recover.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "framework/cx_common/error.h"
#include "framework/cx_common/stacktrace.h"

namespace cx_common {
namespace {

std::mutex& ReporterMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Leaked on purpose: guarded tasks may still crash while static objects are being destroyed at exit.
CrashReporter& Reporter() {
  static CrashReporter* r = new CrashReporter();
  return *r;
}

void ToStderr(const CrashReport& r) {
  auto text = [](std::string_view s) { return std::string(s); };
  if (!r.task) {
    std::fprintf(stderr, "%s: %s\n%s\n", text(r.message).c_str(), text(r.err).c_str(), text(r.stack).c_str());
  } else {
    std::fprintf(stderr, "task %s crashed: %s\n%s\n", text(*r.task).c_str(), text(r.err).c_str(), text(r.stack).c_str());
  }
}

// The text of whatever is in flight; only called from inside a handler.
std::string InFlightText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("unknown exception");
  } catch (...) {
    return "unknown exception";
  }
}

bool Guard(std::string_view message, std::optional<std::string_view> task, const std::function<void()>& f) {
  try {
    f();
    return true;
  } catch (...) {
    // Reporting must not throw out of the guard either: a failing reporter loses this report only.
    try {
      const std::string err = InFlightText();
      const std::string stack = CurrentStackText();
      CrashReport report{message, task, err, stack};
      CrashReporter r;
      {
        std::lock_guard lock(ReporterMutex());
        r = Reporter();
      }
      if (r) {
        r(report);
      } else {
        ToStderr(report);
      }
    } catch (...) {
    }
  }
  return false;
}

}  // namespace

void SetCrashReporter(CrashReporter reporter) {
  std::lock_guard lock(ReporterMutex());
  Reporter() = std::move(reporter);
}

void RunWithRecover(const std::function<void()>& f) { (void)Guard("RunWithRecover Panic Trigger", std::nullopt, f); }

bool RunWithRecover(std::string_view task, const std::function<void()>& f) {
  return Guard("background task crashed", task, f);
}

}  // namespace cx_common
