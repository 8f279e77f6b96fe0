#include "lister/pkg/utils/applog.h"

#include <mutex>
#include <utility>

#include "framework/cx_logger/writer.h"

namespace lister::utils {
namespace {

std::mutex& LoggerMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Leaked on purpose: tasks guarded by RunWithRecover may still log while static objects are
// being destroyed at exit.
cx_logger::Logger& Current() {
  static cx_logger::Logger* logger = new cx_logger::Logger(cx_logger::NewConsoleLogger(cx_logger::StderrWriter()));
  return *logger;
}

}  // namespace

void SetAppLogger(cx_logger::Logger logger) {
  std::lock_guard lock(LoggerMutex());
  Current() = std::move(logger);
}

void ResetAppLogger() { SetAppLogger(cx_logger::NewConsoleLogger(cx_logger::StderrWriter())); }

cx_logger::Logger AppLogger() {
  std::lock_guard lock(LoggerMutex());
  return Current();
}

}  // namespace lister::utils
