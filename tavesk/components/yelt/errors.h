// The ORM's error values and its one exception.
//
// Database and driver failures come back as cx_common::Result values. The package's own error
// values (ErrNoRows, ErrMissPK, ...) are compared by identity: each carries one shared detail
// object, and Is finds it on an error or on any of its causes, so that a caller may wrap one
// ("reading job 7: <QuerySeter> no row found") and still recognise it. Nobody compares texts.
//
// Misuse by the calling program (a wrong argument kind, a dialect operation the database does
// not offer) throws Panic, carrying the message the error would show. Panic is the one exception
// that leaves this package; everything else is a Result.
//
// All of it is safe for concurrent use: the error values are created at package start and never
// change.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace tavesk::components::yelt {

// The identity of one of the package's error values.
class ErrorValue final : public cx_common::ErrorDetail {
 public:
  explicit ErrorValue(std::string_view name) : name_(name) {}
  // The value's name in this package ("ErrNoRows").
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// True when `err`, or one of its causes, is the error value `target` (or an error made from it).
bool Is(const cx_common::Error& err, const cx_common::Error& target);

// Thrown on misuse, never on a database failure. Error() is the error it stands for (an error
// value such as ErrNotImplement, which Is recognises, or a message of its own); what() is that
// error's text.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message);
  explicit Panic(cx_common::Error error);
  const char* what() const noexcept override { return text_.c_str(); }
  const cx_common::Error& Error() const { return error_; }

 private:
  cx_common::Error error_;
  std::string text_;
};

// The error values; operations return these very values.
extern const cx_common::Error ErrMissPK;        // "missed pk value"
extern const cx_common::Error ErrTxHasBegan;    // "<Ormer.Begin> transaction already begin"
extern const cx_common::Error ErrTxDone;        // "<Ormer.Commit/Rollback> transaction not begin"
extern const cx_common::Error ErrMultiRows;     // "<QuerySeter> return multi rows"
extern const cx_common::Error ErrNoRows;        // "<QuerySeter> no row found"
extern const cx_common::Error ErrStmtClosed;    // "<QuerySeter> stmt already closed"
extern const cx_common::Error ErrArgs;          // "<Ormer> args error may be empty"
extern const cx_common::Error ErrNotImplement;  // "have not implement"

}  // namespace tavesk::components::yelt
