// Helpers shared by the service layer's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"

namespace google::protobuf {
class Message;
}

namespace worker::service {

// A message as a log field's text, every secret masked.
std::string Json(const google::protobuf::Message& m);
cx_logger::Field ErrField(const cx_common::Error& e);
// Runs `fn`; a throw is logged at error level as `crashMessage` with "error" and "stack", and
// false returned.
bool Guard(const cx_logger::Logger& log, std::string_view crashMessage, const std::function<void()>& fn);
int64_t UnixNow(const cx_common::Clock& clock);

}  // namespace worker::service
