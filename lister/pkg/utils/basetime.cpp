/*
 * Turns a fixed-width local date and time into a system clock point. The checks run from shape to
 * digits to ranges, and each relies on the ones before it; mktime comes last because it would
 * silently normalize an impossible date.
 */
#include "lister/pkg/utils/basetime.h"

#include <cerrno>
#include <ctime>
#include <string>

namespace lister::utils {
namespace {

// The caller guarantees that at + n lies within s. Signs and spaces fail, so results are never
// negative; on failure out may hold a partial number.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Month must already be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

cx_common::Result<std::chrono::system_clock::time_point> ParseToBaseTime(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return cx_common::Fail("parsing time \"" + std::string(text) + "\" as \"YYYY-MM-DD hh:mm:ss\": " +
                           std::string(why));
  };
  // Positions: YYYY-MM-DD hh:mm:ss
  //            0123456789012345678
  if (text.size() != 19) return bad("wrong length");
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return bad("wrong separators");
  }
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
      !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second)) {
    return bad("not a number");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone's rules decide
  // A result of -1 is also the valid second before the epoch, so only errno tells failure apart,
  // and it must start at zero.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return bad("not representable in the local time zone");
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace lister::utils
