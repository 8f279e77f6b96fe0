/*
 * Holds one process-wide logger behind a mutex and writes crash reports through it as error
 * records. Setting a logger also installs the crash reporter, which fetches the current logger at
 * each crash, so later replacements apply to it too.
 */
#include "framework/cx_logger/applog.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/recover.h"
#include "framework/cx_logger/writer.h"

namespace cx_logger {
namespace {

std::mutex& LoggerMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Leaked on purpose: tasks guarded by RunWithRecover may still log while static objects are
// being destroyed at exit.
Logger& Current() {
  static Logger* logger = new Logger(NewConsoleLogger(StderrWriter()));
  return *logger;
}

void LogCrash(const cx_common::CrashReport& r) {
  std::vector<Field> fields;
  if (r.task) fields.push_back(String("task", std::string(*r.task)));
  fields.push_back(String("err", std::string(r.err)));
  fields.push_back(String("stack", std::string(r.stack)));
  AppLogger().Error(r.message, fields);
}

}  // namespace

void SetAppLogger(Logger logger) {
  {
    std::lock_guard lock(LoggerMutex());
    Current() = std::move(logger);
  }
  cx_common::SetCrashReporter(LogCrash);
}

void ResetAppLogger() { SetAppLogger(NewConsoleLogger(StderrWriter())); }

// Returns a copy, so callers write their records without holding the mutex.
Logger AppLogger() {
  std::lock_guard lock(LoggerMutex());
  return Current();
}

}  // namespace cx_logger
