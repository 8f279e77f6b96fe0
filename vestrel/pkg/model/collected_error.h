// Several failures gathered into one error, as the registry client reports a request's or a
// configuration's checks: every failed check is kept, in the order found, so the caller learns
// all of them at once.
//
// The text is "1 error occurred:\n\t* <failure>\n\n" for one failure and
// "<n> errors occurred:\n\t* <a>\n\t* <b>\n\n" for more. Appending a collected error adds its
// failures, not the error itself, so nesting never shows in the text. A prefixed failure reads
// "<prefix> <failure>"; prefixing a collected error prefixes each of its failures.
//
// A CollectedError is a value and not synchronised; the Error it yields is immutable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"

namespace vestrel::model {

class CollectedError {
 public:
  CollectedError() = default;

  // Adds a failure; a collected error's failures are added one by one.
  void Append(const cx_common::Error& error);
  // Adds the failure of a Status, nothing when it is Ok.
  void Append(const cx_common::Status& status);
  void Append(const CollectedError& other);
  // Adds a failure that reads as the message alone.
  void Append(std::string message);

  bool Empty() const { return errors_.empty(); }
  size_t Size() const { return errors_.size(); }
  const std::vector<cx_common::Error>& Errors() const { return errors_; }

  // The text above ("" while empty).
  std::string Text() const;

  // The gathered failures as one error (its message is Text(), its kind the first failure's,
  // and it reads back as a collected error), or none while nothing failed.
  std::optional<cx_common::Error> ToError() const;
  cx_common::Status ToStatus() const;

  // The collected error behind an error, or null when it is not one.
  static const CollectedError* Of(const cx_common::Error& error);

 private:
  std::vector<cx_common::Error> errors_;
};

// `error` with `prefix` in front of its text ("<prefix> <text>"); a collected error gets the
// prefix on each of its failures and stays a collected error.
cx_common::Error Prefix(const cx_common::Error& error, std::string_view prefix);

}  // namespace vestrel::model
