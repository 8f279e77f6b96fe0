#include "framework/cx_common/recover.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

namespace cx_common {
namespace {

std::mutex& ReporterMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

CrashReporter& Reporter() {
  static CrashReporter* r = new CrashReporter();
  return *r;
}

}  // namespace

void SetCrashReporter(CrashReporter reporter) {
  std::lock_guard lock(ReporterMutex());
  Reporter() = std::move(reporter);
}

void ReportCrash(std::string_view task, std::string_view what) {
  CrashReporter r;
  {
    std::lock_guard lock(ReporterMutex());
    r = Reporter();
  }
  if (r) {
    r(task, what);
    return;
  }
  std::fprintf(stderr, "task %.*s crashed: %.*s\n", static_cast<int>(task.size()), task.data(),
               static_cast<int>(what.size()), what.data());
}

bool RunGuarded(std::string_view task, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    ReportCrash(task, e.what());
  } catch (...) {
    ReportCrash(task, "unknown");
  }
  return false;
}

}  // namespace cx_common
