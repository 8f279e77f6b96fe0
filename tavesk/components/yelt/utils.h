// Value conversion helpers of the ORM: StrTo, a text that may be unset and reads itself as a
// number or a boolean (a field's default value, a value converted from the database); ToStr,
// which writes a plain value as text; and ToInt64, which reads any integer as a signed 64-bit
// number.
//
// Plain functions and a value type; safe for concurrent use on distinct objects.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

// Why a StrTo conversion failed, attached to its error: the text is not a number of the kind
// asked for (kSyntax), or it is one outside the range of the type (kRange). NumErrorOf<T> adds
// the value the conversion gives with the error: 0 (false) for a syntax error, the nearest limit
// of the range for a range error.
class NumError : public cx_common::ErrorDetail {
 public:
  enum Reason { kSyntax, kRange };
  NumError(Reason reason, std::string num) : reason_(reason), num_(std::move(num)) {}
  Reason reason() const { return reason_; }
  // The text that was read.
  const std::string& num() const { return num_; }

 private:
  Reason reason_;
  std::string num_;
};

template <typename T>
class NumErrorOf final : public NumError {
 public:
  NumErrorOf(Reason reason, std::string num, T value) : NumError(reason, std::move(num)), value_(value) {}
  T value() const { return value_; }

 private:
  T value_;
};

// A text that may be unset. Unset is the text of the one byte 0x1E, so a value that is exactly
// that byte reads as unset too. Every conversion reads an unset value as the empty text.
//
// Integer texts are decimal, with an optional leading "+" or "-" for the signed kinds, and no
// blanks. A text that is not a number gives a syntax error, a number outside the type's range a
// range error; both errors name the text and carry NumErrorOf<T> with the value that goes with
// them (0, or the nearest limit of the range).
class StrTo {
 public:
  // Unset.
  StrTo();
  // As Set(s).
  explicit StrTo(std::string_view s);

  // An empty text unsets the value; any other text is stored.
  void Set(std::string_view s);
  void Clear();
  // False only when unset.
  bool Exist() const;
  // Empty when unset.
  std::string String() const;

  // True for "1", "t", "T", "TRUE", "true", "True"; false for "0", "f", "F", "FALSE", "false",
  // "False"; anything else is a syntax error with false.
  cx_common::Result<bool> Bool() const;
  // Decimal floating-point text; a magnitude too large for the type is a range error with
  // infinity of its sign.
  cx_common::Result<float> Float32() const;
  cx_common::Result<double> Float64() const;
  cx_common::Result<int32_t> Int() const;
  cx_common::Result<int8_t> Int8() const;
  cx_common::Result<int16_t> Int16() const;
  cx_common::Result<int32_t> Int32() const;
  cx_common::Result<int64_t> Int64() const;
  cx_common::Result<uint32_t> Uint() const;
  cx_common::Result<uint8_t> Uint8() const;
  cx_common::Result<uint16_t> Uint16() const;
  cx_common::Result<uint32_t> Uint32() const;
  cx_common::Result<uint64_t> Uint64() const;

  // The stored text as it is (0x1E when unset).
  const std::string& Raw() const { return s_; }

 private:
  std::string s_;
};

// ---- ToStr: a plain value as text -------------------------------------------------------------

inline std::string ToStr(bool v) { return v ? "true" : "false"; }
// Plain decimal notation, no exponent, with the fewest digits that read back to the same value
// at the value's own width: 0.1f gives "0.1", 1e21 gives "1" and 21 zeros.
std::string ToStr(float v);
std::string ToStr(double v);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string ToStr(T v) {
  return std::to_string(v);
}
inline std::string ToStr(std::string_view v) { return std::string(v); }
inline std::string ToStr(const std::string& v) { return v; }
inline std::string ToStr(const char* v) { return std::string(v); }
// The bytes as a text.
inline std::string ToStr(const sqldb::Bytes& v) { return v.data; }

// A value in its plain text form, for messages and for conversions from text: "<nil>" for NULL,
// numbers and booleans as ToStr writes them, text and bytes as they are, a time as
// "YYYY-MM-DD hh:mm:ss" on the wall clock of its zone.
std::string valueText(const sqldb::Value& v);

// ---- ToInt64: an integer as a signed 64-bit number ------------------------------------------

// Every signed width gives its value; an unsigned value above the signed range wraps
// (18446744073709551615 gives -1).
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
int64_t ToInt64(T v) {
  return static_cast<int64_t>(v);
}
// The same for a value whose kind is known only at run time; a value of any other kind throws
// Panic "ToInt64 need numeric not `<kind>`" ("text", "double", ...).
int64_t ToInt64(const sqldb::Value& v);

}  // namespace tavesk::components::yelt
