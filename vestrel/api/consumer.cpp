#include "vestrel/api/consumer.h"

#include <atomic>

namespace vestrel::api {
namespace {

// The client's loggers are at their debug level until told otherwise.
std::atomic<int> loggersLevel{0};

}  // namespace

cx_common::Status SetLoggersLevel(int level) {
  if (level < 0 || level > kLoggerLevelOff) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "registry client loggers: level " + std::to_string(level) + " is not one of 0 to 6");
  }
  loggersLevel.store(level);
  return cx_common::Ok();
}

int LoggersLevel() { return loggersLevel.load(); }

cx_common::Result<ConsumerAPIPtr> NewConsumerAPI() {
  return cx_common::Fail(cx_common::ErrorKind::kUnavailable,
                         "registry client: no consumer can be made, this build carries no registry client");
}

}  // namespace vestrel::api
