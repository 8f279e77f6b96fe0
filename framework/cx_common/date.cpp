#include "framework/cx_common/date.h"

#include <atomic>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

namespace cx_common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_seconds;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (auto n : names)
    if (n == s) return true;
  return false;
}

// 1 to 12, or 0 when `s` names no month.
int MonthNumber(std::string_view s) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == s) return static_cast<int>(i) + 1;
  return 0;
}

// Reads exactly `n` digits at `pos`; false when they are not all there and all digits.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A fraction of a second at `pos` (after "." or ","), when there is one; false when the separator
// is not followed by a digit. Digits past the ninth are read and dropped.
bool ReadFraction(std::string_view s, size_t& pos, nanoseconds& frac) {
  frac = nanoseconds(0);
  if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return true;
  ++pos;
  const size_t start = pos;
  int64_t ns = 0, scale = 100000000;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    ns += (s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  frac = nanoseconds(ns);
  return pos > start;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  nanoseconds frac{0};
};

// The civil time read as UTC, in whole seconds; nullopt when a field is out of range. Leap
// seconds (second 60) are refused.
std::optional<sys_seconds> AsUTC(const Civil& c) {
  using namespace std::chrono;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
  const year_month_day ymd{year(c.year), month(static_cast<unsigned>(c.month)), day(static_cast<unsigned>(c.day))};
  if (!ymd.ok() || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59) {
    return std::nullopt;
  }
  return sys_seconds(sys_days(ymd)) + hours(c.hour) + minutes(c.minute) + seconds(c.second);
}

// `utc` (the civil time read as UTC) at `offset` seconds east of UTC, with its fraction; nullopt
// outside what a WallTime holds (about 1678 to 2262), where the nanosecond count would overflow.
std::optional<WallTime> ToWallTime(sys_seconds utc, long offset, nanoseconds frac) {
  using namespace std::chrono;
  const sys_seconds t = utc - seconds(offset);
  const seconds lo = duration_cast<seconds>(WallTime::min().time_since_epoch());  // rounds up
  const seconds hi = duration_cast<seconds>(WallTime::max().time_since_epoch());  // rounds down
  if (t.time_since_epoch() < lo || t.time_since_epoch() >= hi) return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(t.time_since_epoch()) + duration_cast<WallTime::duration>(frac));
}

bool LocalTime(std::time_t t, std::tm& tm) { return localtime_r(&t, &tm) != nullptr && tm.tm_zone != nullptr; }

// The offset that the host's local zone gives the abbreviation `name` for a civil time that,
// read as UTC, is `near`; nullopt when the zone does not use the name around then. A name in
// force at the instant it would name wins; otherwise any use of the name within a year (a
// daylight name in winter still means its own offset).
std::optional<long> LocalZoneOffset(std::string_view name, sys_seconds near) {
  const std::time_t base = near.time_since_epoch().count();
  std::vector<long> offsets;
  for (int month = -6; month <= 6; ++month) {
    std::tm tm{};
    if (LocalTime(base + month * 30L * 86400, tm) && name == tm.tm_zone) offsets.push_back(tm.tm_gmtoff);
  }
  for (long offset : offsets) {
    std::tm tm{};
    if (LocalTime(base - offset, tm) && name == tm.tm_zone) return tm.tm_gmtoff;
  }
  if (!offsets.empty()) return offsets.front();
  return std::nullopt;
}

std::unexpected<Error> Refused(std::string_view text, std::string_view form) {
  return Fail("parsing time \"" + std::string(text) + "\" as " + std::string(form));
}

Result<WallTime> ReadRFC3339(std::string_view s, bool zoneOptional, std::string_view form) {
  Civil c;
  if (!Digits(s, 0, 4, c.year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, c.day) || s[10] != 'T' || !Digits(s, 11, 2, c.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, c.minute) || s[16] != ':' || !Digits(s, 17, 2, c.second)) {
    return Refused(s, form);
  }
  size_t pos = 19;
  if (!ReadFraction(s, pos, c.frac)) return Refused(s, form);
  long offset = 0;
  if (pos == s.size()) {
    if (!zoneOptional) return Refused(s, form);
  } else if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Refused(s, form);
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Refused(s, form);
  }
  if (pos != s.size()) return Refused(s, form);
  const auto utc = AsUTC(c);
  if (!utc) return Refused(s, form);
  const auto t = ToWallTime(*utc, offset, c.frac);
  if (!t) return Refused(s, form);
  return *t;
}

enum class ZoneForm { kAbbreviation, kNumeric, kGMTOnly };

// "Mon, 02 Jan 2006 15:04:05" and an optional fraction, then a blank and the zone in `zoneForm`.
Result<WallTime> ReadRFC1123(std::string_view s, ZoneForm zoneForm, std::string_view form) {
  if (s.size() < 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || !OneOf(kDays, s.substr(0, 3))) {
    return Refused(s, form);
  }
  Civil c;
  c.month = MonthNumber(s.substr(8, 3));
  if (c.month == 0 || !Digits(s, 5, 2, c.day) || !Digits(s, 12, 4, c.year) || !Digits(s, 17, 2, c.hour) ||
      !Digits(s, 20, 2, c.minute) || !Digits(s, 23, 2, c.second)) {
    return Refused(s, form);
  }
  size_t pos = 25;
  if (!ReadFraction(s, pos, c.frac) || pos >= s.size() || s[pos] != ' ') return Refused(s, form);
  const std::string_view zone = s.substr(pos + 1);
  const auto utc = AsUTC(c);
  if (!utc) return Refused(s, form);
  long offset = 0;
  switch (zoneForm) {
    case ZoneForm::kNumeric: {
      int hh, mm;
      if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, hh) ||
          !Digits(zone, 3, 2, mm) || hh > 23 || mm > 59) {
        return Refused(s, form);
      }
      offset = (hh * 3600L + mm * 60L) * (zone[0] == '-' ? -1 : 1);
      break;
    }
    case ZoneForm::kGMTOnly:
      if (zone != "GMT") return Refused(s, form);
      break;
    case ZoneForm::kAbbreviation:
      if (zone.size() < 3 || zone.size() > 5) return Refused(s, form);
      for (char ch : zone)
        if (ch < 'A' || ch > 'Z') return Refused(s, form);
      if (zone != "GMT" && zone != "UTC") offset = LocalZoneOffset(zone, *utc).value_or(0);
      break;
  }
  const auto t = ToWallTime(*utc, offset, c.frac);
  if (!t) return Refused(s, form);
  return *t;
}

// "Sunday, 06-Nov-94 08:49:37 GMT".
std::optional<WallTime> ReadRFC850(std::string_view s) {
  const size_t comma = s.find(", ");
  if (comma == std::string_view::npos || !OneOf(kLongDays, s.substr(0, comma))) return std::nullopt;
  const std::string_view r = s.substr(comma + 2);
  // "06-Nov-94 08:49:37 GMT"
  if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r[12] != ':' || r[15] != ':' ||
      r.substr(18) != " GMT") {
    return std::nullopt;
  }
  Civil c;
  int yy;
  c.month = MonthNumber(r.substr(3, 3));
  if (c.month == 0 || !Digits(r, 0, 2, c.day) || !Digits(r, 7, 2, yy) || !Digits(r, 10, 2, c.hour) ||
      !Digits(r, 13, 2, c.minute) || !Digits(r, 16, 2, c.second)) {
    return std::nullopt;
  }
  c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  const auto utc = AsUTC(c);
  if (!utc) return std::nullopt;
  return ToWallTime(*utc, 0, c.frac);
}

// "Sun Nov  6 08:49:37 1994" (the day of the month padded with a blank or a zero).
std::optional<WallTime> ReadAsctime(std::string_view s) {
  if (s.size() != 24 || !OneOf(kDays, s.substr(0, 3)) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' ||
      s[13] != ':' || s[16] != ':' || s[19] != ' ') {
    return std::nullopt;
  }
  Civil c;
  c.month = MonthNumber(s.substr(4, 3));
  const bool dayOk = s[8] == ' ' ? Digits(s, 9, 1, c.day) : Digits(s, 8, 2, c.day);
  if (c.month == 0 || !dayOk || !Digits(s, 11, 2, c.hour) || !Digits(s, 14, 2, c.minute) ||
      !Digits(s, 17, 2, c.second) || !Digits(s, 20, 4, c.year)) {
    return std::nullopt;
  }
  const auto utc = AsUTC(c);
  if (!utc) return std::nullopt;
  return ToWallTime(*utc, 0, c.frac);
}

void TwoDigits(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Seconds east of UTC that `zone` has at `t`.
std::atomic<uint64_t> zoneGeneration{0};

long OffsetAt(sys_seconds t, Zone zone) {
  if (zone == Zone::kUTC) return 0;
  // Log lines ask for the same second many times over; the zone rules are read under the C
  // library's lock, so each thread keeps its last answer (an offset belongs to its second)
  // until the zone is set again.
  thread_local sys_seconds lastSecond = sys_seconds::min();
  thread_local long lastOffset = 0;
  thread_local uint64_t lastGeneration = 0;
  const uint64_t generation = zoneGeneration.load(std::memory_order_acquire);
  if (t == lastSecond && generation == lastGeneration) return lastOffset;
  std::tm tm{};
  const std::time_t tt = t.time_since_epoch().count();
  const long offset = localtime_r(&tt, &tm) != nullptr ? tm.tm_gmtoff : 0;
  lastSecond = t;
  lastOffset = offset;
  lastGeneration = generation;
  return offset;
}

}  // namespace

void ResetLocalZone() {
  tzset();
  zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

Result<WallTime> ParseRFC3339(std::string_view text) { return ReadRFC3339(text, false, "RFC 3339"); }

Result<WallTime> ParseISO8601(std::string_view text) { return ReadRFC3339(text, true, "ISO 8601"); }

Result<WallTime> ParseRFC1123(std::string_view text) {
  return ReadRFC1123(text, ZoneForm::kAbbreviation, "RFC 1123");
}

Result<WallTime> ParseRFC1123Z(std::string_view text) { return ReadRFC1123(text, ZoneForm::kNumeric, "RFC 1123"); }

namespace {

// The fields of a local form: a date "YYYY-MM-DD" when `date`, a time of day "hh:mm:ss" when
// `clock`, both joined by a blank. `form` names the form in errors.
Result<CivilSecond> ReadLocalForm(std::string_view text, std::string_view form, bool date, bool clock) {
  auto bad = [&](std::string_view why) {
    return Fail("parsing time \"" + std::string(text) + "\" as \"" + std::string(form) + "\": " + std::string(why));
  };
  // Positions: YYYY-MM-DD hh:mm:ss, YYYY-MM-DD, hh:mm:ss
  //            0123456789012345678  0123456789  01234567
  const size_t want = (date ? 10 : 0) + (date && clock ? 1 : 0) + (clock ? 8 : 0);
  if (text.size() != want) return bad("wrong length");
  const size_t t0 = date ? 11 : 0;
  if ((date && (text[4] != '-' || text[7] != '-')) || (date && clock && text[10] != ' ') ||
      (clock && (text[t0 + 2] != ':' || text[t0 + 5] != ':'))) {
    return bad("wrong separators");
  }
  CivilSecond c;
  if ((date && (!Digits(text, 0, 4, c.year) || !Digits(text, 5, 2, c.month) || !Digits(text, 8, 2, c.day))) ||
      (clock && (!Digits(text, t0, 2, c.hour) || !Digits(text, t0 + 3, 2, c.minute) ||
                 !Digits(text, t0 + 6, 2, c.second)))) {
    return bad("not a number");
  }
  if (c.month < 1 || c.month > 12) return bad("month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(c.year), std::chrono::month(static_cast<unsigned>(c.month)),
                                        std::chrono::day(static_cast<unsigned>(c.day))};
  if (c.day < 1 || !ymd.ok()) return bad("day out of range");
  if (c.hour > 23) return bad("hour out of range");
  if (c.minute > 59) return bad("minute out of range");
  if (c.second > 59) return bad("second out of range");
  return c;
}

}  // namespace

Result<CivilSecond> ParseCivilDateTime(std::string_view text) {
  return ReadLocalForm(text, "YYYY-MM-DD hh:mm:ss", true, true);
}

Result<CivilSecond> ParseCivilDate(std::string_view text) { return ReadLocalForm(text, "YYYY-MM-DD", true, false); }

Result<CivilSecond> ParseCivilClock(std::string_view text) { return ReadLocalForm(text, "hh:mm:ss", false, true); }

Result<WallTime> ParseToBaseTime(std::string_view text) {
  auto civil = ParseCivilDateTime(text);
  if (!civil) return std::unexpected(civil.error());
  const CivilSecond& c = *civil;
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;  // let the zone's rules decide
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) {
    return Fail("parsing time \"" + std::string(text) +
                "\" as \"YYYY-MM-DD hh:mm:ss\": not representable in the local time zone");
  }
  return std::chrono::system_clock::from_time_t(t);
}

Result<WallTime> ParseHTTPDate(std::string_view text) {
  if (auto t = ReadRFC1123(text, ZoneForm::kGMTOnly, "")) return *t;
  if (auto t = ReadRFC850(text)) return *t;
  if (auto t = ReadAsctime(text)) return *t;
  return Refused(text, "an HTTP date");
}

void AppendRFC3339(std::string& out, WallTime t, RFC3339Style style) {
  using namespace std::chrono;
  const sys_seconds secs = floor<seconds>(t);
  const auto frac = duration_cast<nanoseconds>(t - secs).count();
  const long offset = OffsetAt(secs, style.zone);
  const sys_seconds local = secs + seconds(offset);
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};

  // Digits written by hand: every log line formats its time here, and snprintf costs more
  // than the rest of the time encoding together.
  out.reserve(out.size() + 36);
  const int y = static_cast<int>(ymd.year());
  if (y >= 0 && y <= 9999) {
    TwoDigits(out, static_cast<unsigned>(y / 100));
    TwoDigits(out, static_cast<unsigned>(y % 100));
  } else {
    out += std::to_string(y);
  }
  out.push_back('-');
  TwoDigits(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  TwoDigits(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  TwoDigits(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  TwoDigits(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  TwoDigits(out, static_cast<unsigned>(hms.seconds().count()));
  auto fraction = [&out](long long value, int width, bool trim) {
    char digits[9];
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    int n = width;
    while (trim && n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  };
  if (style.fraction == RFC3339Style::Fraction::kMillis) {
    fraction(frac / 1000000, 3, false);
  } else if (style.fraction == RFC3339Style::Fraction::kNanos && frac != 0) {
    fraction(frac, 9, true);
  }
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  const unsigned a = static_cast<unsigned>(offset < 0 ? -offset : offset);
  out.push_back(offset < 0 ? '-' : '+');
  TwoDigits(out, a / 3600);
  if (style.zoneColon) out.push_back(':');
  TwoDigits(out, (a / 60) % 60);
}

std::string FormatRFC3339(WallTime t, RFC3339Style style) {
  std::string out;
  AppendRFC3339(out, t, style);
  return out;
}

std::string FormatHTTPDate(WallTime t) {
  using namespace std::chrono;
  const sys_seconds secs = floor<seconds>(t);
  const sys_days day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const unsigned wd = (weekday(day).c_encoding() + 6) % 7;  // kDays starts on Monday
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string FormatLayout(WallTime t, const char* layout, Zone zone) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if ((zone == Zone::kLocal ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm)) == nullptr) return "";
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::unexpected<Error> EpochCountOutOfRange(int64_t count) {
  return Fail("the time " + std::to_string(count) + " counted from 1970 is outside the times held (1677 to 2262)");
}

}  // namespace cx_common
