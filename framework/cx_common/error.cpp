/*
 * Names error kinds and builds and prints chains of causes, each wrapper owning a shared link to
 * the error beneath it.
 */
#include "framework/cx_common/error.h"

namespace cx_common {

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

Error Error::Wrap(std::string message, Error cause) {
  // The kind and peer status are copied before the cause is moved from, two lines down.
  Error e(cause.kind_, std::move(message));
  e.peer_status_ = cause.peer_status_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // An empty message adds no separator: "a", "" and "b" read "a: b".
    if (c->message_.empty()) continue;
    if (!text.empty()) text += ": ";
    text += c->message_;
  }
  return text;
}

}  // namespace cx_common
