// The values that travel between the SQL access layer and its drivers: what a statement binds to
// its parameters and what a column comes back as. A Value is one of eight kinds: NULL, a boolean,
// a signed or an unsigned 64-bit integer, a double, text, bytes, or a time (an instant together
// with the zone it is meant in, so that a driver writes it as that zone's wall-clock time).
//
// Text and bytes are both byte strings; they differ in how a driver binds them (as text or as a
// binary value) and in what a column declared as a binary type comes back as.
//
// Value and TimeZone are plain value types: cheap to copy, safe to share between threads once
// made. No time-zone library header is included here: TimeZone hides the one it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"

namespace tavesk::components::yelt::sqldb {

// A time zone: UTC, the process's local zone, a zone of the host's time-zone database by name
// ("Asia/Shanghai") or a fixed offset from UTC.
class TimeZone {
 public:
  // UTC.
  TimeZone();
  static TimeZone UTC();
  // The zone the process runs in (from TZ or the host's setting).
  static TimeZone Local();
  // "UTC", "Local" or a name of the time-zone database; an unknown name is an invalid-argument
  // error that names it.
  static cx_common::Result<TimeZone> Load(std::string_view name);
  // A zone `offsetSeconds` east of UTC that is called `name`.
  static TimeZone Fixed(std::string name, int offsetSeconds);

  // "UTC", "Local", the database name or the fixed zone's name.
  const std::string& Name() const;
  // Seconds east of UTC at `instant`.
  int OffsetAt(cx_common::WallTime instant) const;

  // Two zones are equal when they have the same name and the same rules.
  bool operator==(const TimeZone& other) const;

  // The zone's rules, for this package's own sources (the type is opaque elsewhere).
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TimeZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// An instant and the zone it is meant in.
struct Time {
  cx_common::WallTime instant{};
  TimeZone zone;

  // Same instant and same zone.
  bool operator==(const Time& other) const = default;
};

// The broken-down wall-clock reading of a time in its zone.
struct CivilTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;  // 0 to 999,999,999
};
CivilTime ToCivil(const Time& t);
// The instant that `civil` reads in `zone` (a reading that a change of offset skips or repeats
// takes the earlier offset); a field out of range is an invalid-argument error.
cx_common::Result<Time> FromCivil(const CivilTime& civil, const TimeZone& zone);

// "YYYY-MM-DD HH:MM:SS" of `t` in its own zone, followed by "." and the fraction of a second
// (trailing zeros cut) when there is one.
std::string FormatDateTime(const Time& t);
// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", each time with an optional
// fraction, as wall-clock time in `zone`. Other text is an invalid-argument error naming it.
cx_common::Result<Time> ParseDateTime(std::string_view text, const TimeZone& zone);

// What a bound parameter or a column value holds.
enum class Kind : uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kText, kBytes, kTime };

// "null", "bool", "int64", "uint64", "double", "text", "bytes", "time".
std::string_view KindName(Kind kind);

// A byte string that a driver binds as a binary value (a BLOB, bytea, VARBINARY).
struct Bytes {
  std::string data;
  bool operator==(const Bytes& other) const = default;
};

class Value {
 public:
  // NULL.
  Value() = default;
  Value(std::nullptr_t) {}
  // From a C++ value of the matching kind: bool; any signed integer to int64, any unsigned one
  // to uint64; float and double to double; strings to text; Bytes; Time.
  template <typename T>
    requires std::is_same_v<T, bool>
  Value(T b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  template <typename T>
    requires std::is_floating_point_v<T>
  Value(T d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Time t) : v_(std::move(t)) {}

  static Value Null() { return Value(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The held value; each may only be called when kind() says it holds that kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  // Text, or the bytes of a kBytes value.
  const std::string& AsText() const {
    return kind() == Kind::kBytes ? std::get<Bytes>(v_).data : std::get<std::string>(v_);
  }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const Time& AsTime() const { return std::get<Time>(v_); }

  // Same kind and same value (two doubles compare as doubles: NaN is unequal to itself).
  bool operator==(const Value& other) const = default;

  // A short form for logs and test messages: NULL, true, 42, 1.5, 'text' (quotes doubled),
  // x'00ff', and times as FormatDateTime writes them followed by the zone's name.
  std::string DebugString() const;

 private:
  // The index order is Kind's.
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Time> v_;
};

}  // namespace tavesk::components::yelt::sqldb
