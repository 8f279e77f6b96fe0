/*
 * Reads text as numbers and booleans, and writes plain values as text. Each StrTo conversion takes
 * String(), which turns the unset state into the empty text, and hands it to parseInt or
 * parseFloat with its own method name for the error message. Those helpers report failures through
 * numFail, which attaches the typed detail that callers look up. ToInt64 and valueText instead
 * branch on the run-time kind of a sqldb value, and ToInt64 throws where StrTo would return an
 * error.
 */
#include "tavesk/components/yelt/utils.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "framework/cx_common/datezone/datezone.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/sqldb/timezone_impl.h"

namespace tavesk::components::yelt {
namespace {

// No separate flag is kept: the default constructor, Set and Clear write this text into s_, and
// Exist compares against it.
constexpr char kUnset[] = "\x1e";

// The detail is stored as NumErrorOf<T>, so T must be the conversion's result type or a lookup for
// that type finds nothing. For Int8 on "300" the message reads: StrTo.Int8: parsing "300": value
// out of range, and the detail carries 127.
template <typename T>
std::unexpected<cx_common::Error> numFail(std::string_view fn, NumError::Reason reason, std::string_view text, T value) {
  std::string msg = "StrTo.";
  msg += fn;
  msg += ": parsing \"";
  msg += text;
  msg += reason == NumError::kSyntax ? "\": invalid syntax" : "\": value out of range";
  return cx_common::Fail(cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::move(msg))
                             .WithDetail(std::make_shared<const NumErrorOf<T>>(reason, std::string(text), value)));
}

// Refusing the empty text is what makes "" and a lone "-" syntax errors in parseInt.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer of type T: an optional sign for the signed types, then digits only.
template <typename T>
cx_common::Result<T> parseInt(std::string_view fn, std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  // For unsigned types the sign stays in digits, so allDigits refuses it and "+7" is a syntax
  // error there.
  if constexpr (std::is_signed_v<T>) {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
  }
  // This has to come before from_chars, which stops at the first character it cannot use and would
  // read "1.0" as 1.
  if (!allDigits(digits)) return numFail<T>(fn, NumError::kSyntax, text, T{0});
  // Every integer type is read as a 64-bit magnitude first and then held against its own limit.
  // When the digits exceed 64 bits from_chars leaves mag at 0, so huge must be tested along with
  // it.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  const bool huge = ec == std::errc::result_out_of_range;
  constexpr uint64_t maxMag = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if constexpr (std::is_signed_v<T>) {
    if (neg) {
      // The magnitude of the minimum is one more than the maximum.
      if (huge || mag > maxMag + 1) return numFail<T>(fn, NumError::kRange, text, std::numeric_limits<T>::min());
      // The minimum returns early because its magnitude does not fit in T: for int8_t, "-128"
      // gives 128 while the maximum is 127.
      if (mag == maxMag + 1) return std::numeric_limits<T>::min();
      return static_cast<T>(-static_cast<T>(mag));
    }
  }
  if (huge || mag > maxMag) return numFail<T>(fn, NumError::kRange, text, std::numeric_limits<T>::max());
  return static_cast<T>(mag);
}

// Created on first use and kept for the life of the process. With it the decimal separator is a
// point whatever locale the program has set.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Decimal floating-point text of type T ("1.5", "-2e10", "+.5", "inf", "nan").
template <typename T>
cx_common::Result<T> parseFloat(std::string_view fn, std::string_view text) {
  std::string_view s = text;
  // from_chars takes a "-" but not a "+"; a "+" before another sign is no number.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return numFail<T>(fn, NumError::kSyntax, text, T{0});
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Syntax is settled before range. from_chars moves end past a well-formed number even when it is
  // out of range, so "1e400" gets through here while "1.5x" stops at the x and fails.
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return numFail<T>(fn, NumError::kSyntax, text, T{0});
  }
  if (ec == std::errc()) return v;
  // A well-formed number that does not fit: from_chars leaves the value alone, so the C parser
  // (in the "C" locale, on text already known to be a plain number) tells an overflow, which is
  // a range error with infinity, from an underflow, which reads as its nearest value.
  const std::string z(s);
  T r{};
  // Each type needs its own parser: 1e39 fits a double but overflows a float, and going through
  // double could round twice.
  if constexpr (std::is_same_v<T, float>) {
    r = strtof_l(z.c_str(), nullptr, cLocale());
  } else {
    r = strtod_l(z.c_str(), nullptr, cLocale());
  }
  // Text that spells infinity has already returned above, so infinity here means overflow.
  // "1e-400" arrives as 0 and succeeds.
  if (std::isinf(r)) return numFail<T>(fn, NumError::kRange, text, r);
  return r;
}

// T must be the caller's own type, since the shortest digits depend on it: 0.1f widened to double
// would come out as 0.10000000149011612.
template <typename T>
std::string floatText(T v) {
  char buf[512];  // the longest fixed forms (denormals, the largest values) stay under 340
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::string();
  return std::string(buf, end);
}

}  // namespace

StrTo::StrTo() : s_(kUnset) {}
StrTo::StrTo(std::string_view s) { Set(s); }

void StrTo::Set(std::string_view s) {
  if (s.empty()) {
    s_ = kUnset;
  } else {
    s_ = std::string(s);
  }
}

void StrTo::Clear() { s_ = kUnset; }
bool StrTo::Exist() const { return s_ != kUnset; }
std::string StrTo::String() const { return Exist() ? s_ : std::string(); }

cx_common::Result<bool> StrTo::Bool() const {
  const std::string s = String();
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return numFail<bool>("Bool", NumError::kSyntax, s, false);
}

cx_common::Result<float> StrTo::Float32() const { return parseFloat<float>("Float32", String()); }
cx_common::Result<double> StrTo::Float64() const { return parseFloat<double>("Float64", String()); }
// Int and Int32 share a result type and differ only in the name their errors show; the same holds
// for Uint and Uint32.
cx_common::Result<int32_t> StrTo::Int() const { return parseInt<int32_t>("Int", String()); }
cx_common::Result<int8_t> StrTo::Int8() const { return parseInt<int8_t>("Int8", String()); }
cx_common::Result<int16_t> StrTo::Int16() const { return parseInt<int16_t>("Int16", String()); }
cx_common::Result<int32_t> StrTo::Int32() const { return parseInt<int32_t>("Int32", String()); }
cx_common::Result<int64_t> StrTo::Int64() const { return parseInt<int64_t>("Int64", String()); }
cx_common::Result<uint32_t> StrTo::Uint() const { return parseInt<uint32_t>("Uint", String()); }
cx_common::Result<uint8_t> StrTo::Uint8() const { return parseInt<uint8_t>("Uint8", String()); }
cx_common::Result<uint16_t> StrTo::Uint16() const { return parseInt<uint16_t>("Uint16", String()); }
cx_common::Result<uint32_t> StrTo::Uint32() const { return parseInt<uint32_t>("Uint32", String()); }
cx_common::Result<uint64_t> StrTo::Uint64() const { return parseInt<uint64_t>("Uint64", String()); }

std::string ToStr(float v) { return floatText(v); }
std::string ToStr(double v) { return floatText(v); }

int64_t ToInt64(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kInt64:
      return v.AsInt64();
    case sqldb::Kind::kUint64:
      return static_cast<int64_t>(v.AsUint64());
    // Text is not parsed here, so a value holding "12" throws just as a double or a NULL does.
    default:
      throw Panic("ToInt64 need numeric not `" + std::string(sqldb::KindName(v.kind())) + "`");
  }
}

// The switch has no default, so a compiler that checks enum coverage can point out a kind added
// later. The empty text at the end is reached only by a kind that has no case.
std::string valueText(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kNull: return "<nil>";
    case sqldb::Kind::kBool: return ToStr(v.AsBool());
    case sqldb::Kind::kInt64: return ToStr(v.AsInt64());
    case sqldb::Kind::kUint64: return ToStr(v.AsUint64());
    case sqldb::Kind::kDouble: return ToStr(v.AsDouble());
    case sqldb::Kind::kText:
    case sqldb::Kind::kBytes: return v.AsText();
    case sqldb::Kind::kTime:
      return cx_common::FormatInZone(v.AsTime().instant, cx_common::LocalForm::kDateTime, v.AsTime().zone.impl().zone);
  }
  return {};
}

}  // namespace tavesk::components::yelt
