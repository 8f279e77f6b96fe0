// Error values shared by every package.
//
// An Error carries the plain-English text that reaches the lister (as a file's failure reason)
// or the control plane (as a stop reason), one kind from ErrorKind that callers branch on, the
// numeric status a peer answered with (an HTTP status, say) when the failure is that answer, an
// optional cause, and an optional detail: a record its package attaches for its own callers to
// read back whole (the fields of a service's error answer, say), so that nobody parses the text. Operations that can fail return Result<T> or Status (Result<void>); both are
// [[nodiscard]], so a failure cannot be dropped by forgetting to look at it. No exception crosses
// a package boundary.
//
// Error is a value type: copies are cheap (the cause is shared) and safe to pass between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace cx_common {

// The base of an error's detail record. A package derives its record from it and reads it back
// with Error::Detail<T>(); the record is immutable once attached and shared by the error's copies.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// What went wrong, as far as a caller needs to know to decide what to do next. The text says the
// rest; nobody branches on the text.
enum class ErrorKind : std::uint8_t {
  kInternal,         // our own failure, or one no other kind describes (the kind of an error given none)
  kNotFound,         // the thing asked for does not exist
  kInvalidArgument,  // the input is wrong and asking again will not help
  kUnavailable,      // a peer or the network could not be reached or broke off; another try may work
  kCancelled,        // the caller's context was cancelled
  kDeadline,         // a time limit ran out
  kPermission,       // refused: credentials, or a destination that may not be reached
  kPeerStatus,       // a peer answered with a failure status, carried in PeerStatus()
};

// A short stable name for logs and test messages: "not found", "peer status", ...
std::string_view KindName(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  Error(ErrorKind kind, std::string message, Error cause)
      : message_(std::move(message)), kind_(kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A peer's failure answer: kind kPeerStatus, `status` as PeerStatus().
  static Error Peer(int status, std::string message) {
    Error e(ErrorKind::kPeerStatus, std::move(message));
    e.peer_status_ = status;
    return e;
  }

  // Wraps `cause` under a message of its own: the text reads "message: cause". The wrapper says
  // where the failure happened, not what it was, so it takes the cause's kind and peer status;
  // to give a failure a new kind, build Error(kind, message, cause) instead. The cause's detail
  // stays with the cause: it describes that error, not the wrapper.
  static Error Wrap(std::string message, Error cause);

  // This error with `detail` attached.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  // The error's own message, without its causes.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The status a peer answered with, 0 when the failure was not a peer's answer.
  int PeerStatus() const { return peer_status_; }
  const Error* Cause() const { return cause_.get(); }
  // The detail attached to this error if it is a T, else null.
  template <typename T>
  const T* Detail() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  // The full text, causes included: "outer: inner: innermost".
  std::string Text() const;

  // Compares kind, peer status and full text; details are not compared.
  bool operator==(const Error& other) const {
    return kind_ == other.kind_ && peer_status_ == other.peer_status_ && Text() == other.Text();
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kInternal;
  int peer_status_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// std::expected<T, Error> that may not be discarded. It keeps std::expected's whole interface
// (has_value, value, error, operator*, ->, value_or, comparisons) and converts from and to it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Builds the error side of a Result or Status: `return Fail(ErrorKind::kNotFound, "no such job");`.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace cx_common
