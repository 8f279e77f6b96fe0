// Error values shared by every package.
//
// An Error carries the plain-English text that reaches the lister (as a file's failure reason)
// or the control plane (as a stop reason), an optional numeric code and an optional cause.
// Operations that can fail return Result<T> (std::expected<T, Error>) or Status
// (Result<void>); no exception crosses a package boundary.
//
// Error is a value type: copies are cheap (the cause is shared) and safe to pass between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace cx_common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  Error(std::string message, int code, Error cause)
      : message_(std::move(message)), code_(code), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Wraps `cause` under a message of its own: the text reads "message: cause".
  static Error Wrap(std::string message, Error cause) { return Error(std::move(message), 0, std::move(cause)); }

  // The error's own message, without its causes.
  const std::string& Message() const { return message_; }
  int Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  // The full text, causes included: "outer: inner: innermost".
  std::string Text() const;

  bool operator==(const Error& other) const { return Text() == other.Text() && code_ == other.code_; }

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

// Builds the error side of a Result or Status: `return Fail("no such job");`.
inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace cx_common
