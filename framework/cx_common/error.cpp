#include "framework/cx_common/error.h"

namespace cx_common {
namespace {

// The integer codes in use before the kinds were the gRPC numbers of the same meaning, or a peer's
// HTTP status.
ErrorKind KindOfCode(int code) {
  switch (code) {
    case 1: return ErrorKind::kCancelled;
    case 3: return ErrorKind::kInvalidArgument;
    case 4: return ErrorKind::kDeadline;
    case 5: return ErrorKind::kNotFound;
    case 7: return ErrorKind::kPermission;
    case 14: return ErrorKind::kUnavailable;
    default: break;
  }
  return code >= 100 && code <= 599 ? ErrorKind::kPeerStatus : ErrorKind::kInternal;
}

}  // namespace

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal: return "internal";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kDeadline: return "deadline";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kPeerStatus: return "peer status";
  }
  return "internal";
}

Error::Error(std::string message, int code) : message_(std::move(message)), kind_(KindOfCode(code)), code_(code) {
  if (kind_ == ErrorKind::kPeerStatus) peer_status_ = code;
}

Error::Error(std::string message, int code, Error cause) : Error(std::move(message), code) {
  cause_ = std::make_shared<const Error>(std::move(cause));
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(cause.kind_, std::move(message));
  e.peer_status_ = cause.peer_status_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (c->message_.empty()) continue;
    if (!text.empty()) text += ": ";
    text += c->message_;
  }
  return text;
}

}  // namespace cx_common
