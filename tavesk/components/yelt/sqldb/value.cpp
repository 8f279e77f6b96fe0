/*
 * Converts times between instants, wall-clock fields and text, and gives names and printable forms
 * to the kinds of Value. Formatting goes from the instant through ToCivil to padded digits;
 * parsing goes the other way, reading digits into a CivilTime that FromCivil checks and resolves
 * in the zone. Both directions rely on the zone rules held in TimeZone's shared, immutable Impl
 * and on Abseil for the calendar arithmetic.
 */
#include "tavesk/components/yelt/sqldb/value.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "tavesk/components/yelt/sqldb/timezone_impl.h"

#include <charconv>
#include <cstdio>

namespace tavesk::components::yelt::sqldb {

namespace {

using cx_common::ErrorKind;
using cx_common::Fail;

// One Impl serves all UTC zones, built on first use so that static initialisers elsewhere can rely
// on it.
const std::shared_ptr<const TimeZone::Impl>& UtcImpl() {
  static const auto impl = std::make_shared<const TimeZone::Impl>(TimeZone::Impl{"UTC", absl::UTCTimeZone()});
  return impl;
}

absl::Time ToAbsl(cx_common::WallTime t) {
  return absl::FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// 64 bits of nanoseconds cannot hold every absl::Time, so the range must be checked beforehand, as
// FromCivil does.
cx_common::WallTime FromAbsl(absl::Time t) {
  return cx_common::WallTime(std::chrono::duration_cast<cx_common::WallTime::duration>(
      std::chrono::nanoseconds(absl::ToUnixNanos(t))));
}

}  // namespace

TimeZone::TimeZone() : impl_(UtcImpl()) {}

TimeZone TimeZone::UTC() { return TimeZone(); }

// Builds a new Impl per call, so two local zones compare equal by name and rules, not by pointer.
TimeZone TimeZone::Local() { return TimeZone(std::make_shared<const Impl>(Impl{"Local", absl::LocalTimeZone()})); }

cx_common::Result<TimeZone> TimeZone::Load(std::string_view name) {
  // An empty name means UTC. These names are settled before the time-zone database is asked.
  if (name == "UTC" || name.empty()) return UTC();
  if (name == "Local") return Local();
  absl::TimeZone zone;
  // On failure Abseil sets `zone` to UTC, so ignoring the result would silently shift times.
  if (!absl::LoadTimeZone(std::string(name), &zone)) {
    return Fail(ErrorKind::kInvalidArgument, "unknown time zone " + std::string(name));
  }
  return TimeZone(std::make_shared<const Impl>(Impl{std::string(name), zone}));
}

TimeZone TimeZone::Fixed(std::string name, int offsetSeconds) {
  return TimeZone(std::make_shared<const Impl>(Impl{std::move(name), absl::FixedTimeZone(offsetSeconds)}));
}

const std::string& TimeZone::Name() const { return impl_->name; }

int TimeZone::OffsetAt(cx_common::WallTime instant) const { return impl_->zone.At(ToAbsl(instant)).offset; }

bool TimeZone::operator==(const TimeZone& other) const {
  // The shared pointer is a shortcut. Otherwise the name counts too: two fixed zones of 28800
  // seconds with different names are unequal.
  return impl_ == other.impl_ || (impl_->name == other.impl_->name && impl_->zone == other.impl_->zone);
}

CivilTime ToCivil(const Time& t) {
  const absl::Time at = ToAbsl(t.instant);
  const absl::CivilSecond cs = absl::ToCivilSecond(at, t.zone.impl().zone);
  // The fraction from the whole second before `at` (seconds floor towards the past).
  const absl::Time whole = absl::FromUnixSeconds(absl::ToUnixSeconds(at));
  CivilTime c;
  c.year = cs.year();
  c.month = cs.month();
  c.day = cs.day();
  c.hour = cs.hour();
  c.minute = cs.minute();
  c.second = cs.second();
  // Always 0 or more, even before 1970: half a second before the epoch floors to second -1,
  // leaving 500,000,000 nanoseconds, and reads 23:59:59.5 in UTC.
  c.nanos = absl::ToInt64Nanoseconds(at - whole);
  return c;
}

cx_common::Result<Time> FromCivil(const CivilTime& c, const TimeZone& zone) {
  const absl::CivilSecond cs(c.year, c.month, c.day, c.hour, c.minute, c.second);
  // CivilSecond normalises out-of-range fields (month 13 is January of the next year): such a
  // reading names no real time and is refused.
  if (cs.year() != c.year || cs.month() != c.month || cs.day() != c.day || cs.hour() != c.hour ||
      cs.minute() != c.minute || cs.second() != c.second || c.nanos < 0 || c.nanos > 999'999'999) {
    return Fail(ErrorKind::kInvalidArgument, "date or time out of range");
  }
  // In New York 02:30 on 2024-03-10 is skipped: `pre` applies -05:00 and gives 07:30 UTC, which
  // reads back as 03:30. The repeated 01:30 on 2024-11-03 becomes the first of the two, 05:30 UTC.
  const absl::TimeZone::TimeInfo info = zone.impl().zone.At(cs);
  // A skipped or repeated reading takes the earlier offset: `pre` is the instant it names under
  // the offset in force before the change.
  const absl::Time at = info.pre + absl::Nanoseconds(c.nanos);
  // Abseil answers with an infinite time for years beyond its range, and that has no meaningful
  // second count.
  if (at == absl::InfiniteFuture() || at == absl::InfinitePast()) {
    return Fail(ErrorKind::kInvalidArgument, "date or time out of range");
  }
  const int64_t secs = absl::ToUnixSeconds(at);
  // WallTime counts nanoseconds in 64 bits: about 1677 to 2262.
  if (secs <= -9'223'372'036LL || secs >= 9'223'372'036LL) {
    // The 64-bit limit lies near 9,223,372,036.85 seconds. Refusing that whole second at both ends
    // leaves room for any fraction.
    return Fail(ErrorKind::kInvalidArgument, "date or time out of range");
  }
  return Time{FromAbsl(at), zone};
}

namespace {

// `width` is a minimum: 7 at width 2 gives "07", while 12345 at width 4 keeps its five digits.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

// Reads exactly `width` digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t width, int64_t& v) {
  if (pos + width > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    // No overflow for the widths used here, 2 and 4.
    v = v * 10 + (ch - '0');
  }
  // `pos` moves only on success, but `v` may already have been overwritten on failure.
  pos += width;
  return true;
}

}  // namespace

std::string FormatDateTime(const Time& t) {
  const CivilTime c = ToCivil(t);
  std::string out;
  // 19 characters of date and time, a point and nine digits.
  out.reserve(29);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += ' ';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the place value: 5 nanoseconds give "000000005", and
    // 500,000,000 shrink to "5". Since the value is not zero, the trimming stops at a digit.
    std::string frac;
    AppendPadded(frac, c.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

cx_common::Result<Time> ParseDateTime(std::string_view text, const TimeZone& zone) {
  auto bad = [&] {
    return Fail(ErrorKind::kInvalidArgument, "cannot read \"" + std::string(text) +
                                                 "\" as a date (YYYY-MM-DD) or a date and time (YYYY-MM-DD HH:MM:SS)");
  };
  CivilTime c;
  size_t pos = 0;
  int64_t v = 0;
  if (!ReadDigits(text, pos, 4, c.year)) return bad();
  // The length check comes first, so the separator is read, and stepped over, only when there is
  // one.
  if (pos >= text.size() || text[pos++] != '-' || !ReadDigits(text, pos, 2, v)) return bad();
  c.month = static_cast<int>(v);
  if (pos >= text.size() || text[pos++] != '-' || !ReadDigits(text, pos, 2, v)) return bad();
  c.day = static_cast<int>(v);
  // A date alone keeps CivilTime's zero time, midnight. Once a separator follows, hours, minutes
  // and seconds are all required.
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return bad();
    ++pos;
    if (!ReadDigits(text, pos, 2, v)) return bad();
    c.hour = static_cast<int>(v);
    if (pos >= text.size() || text[pos++] != ':' || !ReadDigits(text, pos, 2, v)) return bad();
    c.minute = static_cast<int>(v);
    if (pos >= text.size() || text[pos++] != ':' || !ReadDigits(text, pos, 2, v)) return bad();
    c.second = static_cast<int>(v);
    if (pos < text.size()) {
      // A point needs at least one digit after it, so "13:45:07." is refused.
      if (text[pos++] != '.' || pos >= text.size()) return bad();
      int64_t nanos = 0;
      size_t digits = 0;
      for (; pos < text.size(); ++pos, ++digits) {
        const char ch = text[pos];
        if (ch < '0' || ch > '9') return bad();
        // Digits past the nanosecond are dropped.
        if (digits < 9) nanos = nanos * 10 + (ch - '0');
      }
      // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight more
      // factors of ten make 500,000,000.
      for (; digits < 9; ++digits) nanos *= 10;
      c.nanos = nanos;
    }
  }
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return bad();
  // Catches days that the month lacks, such as 2023-02-29. Its error is replaced by one that
  // quotes the text.
  auto t = FromCivil(c, zone);
  if (!t) return bad();
  return t;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt64: return "int64";
    case Kind::kUint64: return "uint64";
    case Kind::kDouble: return "double";
    case Kind::kText: return "text";
    case Kind::kBytes: return "bytes";
    case Kind::kTime: return "time";
  }
  // Reached only by a number cast to Kind that matches no enumerator.
  return "unknown";
}

std::string Value::DebugString() const {
  switch (kind()) {
    case Kind::kNull: return "NULL";
    case Kind::kBool: return AsBool() ? "true" : "false";
    case Kind::kInt64: return std::to_string(AsInt64());
    case Kind::kUint64: return std::to_string(AsUint64());
    case Kind::kDouble: {
      char buf[64];
      // Writes the shortest digits that read back as the same double, so 1.0 prints as "1", like
      // an integer. No terminator is added; r.ptr marks the end.
      const auto r = std::to_chars(buf, buf + sizeof buf, AsDouble());
      return std::string(buf, r.ptr);
    }
    case Kind::kText: {
      std::string out = "'";
      for (char ch : AsText()) {
        // it's becomes 'it''s', as in an SQL literal.
        if (ch == '\'') out += '\'';
        out += ch;
      }
      return out + "'";
    }
    case Kind::kBytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "x'";
      // The bytes must be unsigned here: a negative char would index before kHex.
      for (unsigned char ch : AsBytes().data) {
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
      return out + "'";
    }
    case Kind::kTime: return FormatDateTime(AsTime()) + " " + AsTime().zone.Name();
  }
  return "?";
}

}  // namespace tavesk::components::yelt::sqldb
