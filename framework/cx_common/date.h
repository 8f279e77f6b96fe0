// Calendar times as text: the one place where the tree reads and writes RFC 3339 times, RFC 1123
// dates and HTTP dates, so that every client and lister agrees on fractions, zones and what is
// refused.
//
// Each parser takes the whole text or refuses it (trailing text, a field out of range, a time
// outside what a WallTime holds) with an error that names the text and the form. Fractions of a
// second are read to the nanosecond; further digits are dropped. All functions are safe for
// concurrent use; those that consult the host's local zone read it as the process has it set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"

namespace cx_common {

// "2006-01-02T15:04:05Z" or with a numeric zone "+07:00" / "-07:00", an optional fraction of a
// second ("." or "," and digits) after the seconds.
Result<WallTime> ParseRFC3339(std::string_view text);
// As ParseRFC3339, but a time without a zone reads as UTC (the looser ISO 8601 form that some
// listings give).
Result<WallTime> ParseISO8601(std::string_view text);
// "Mon, 02 Jan 2006 15:04:05 MST" (an optional fraction after the seconds): RFC 1123 with a
// zone abbreviation of three to five capital letters. GMT and UTC are offset zero; an
// abbreviation that the host's local zone uses takes that zone's offset; any other counts as
// offset zero. A numeric zone is refused here (see ParseRFC1123Z).
Result<WallTime> ParseRFC1123(std::string_view text);
// "Mon, 02 Jan 2006 15:04:05 -0700": RFC 1123 with a numeric zone.
Result<WallTime> ParseRFC1123Z(std::string_view text);
// An HTTP date in any of the three forms a recipient has to accept: the IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT";
// a two-digit year of 69 or more is in the 1900s) and the asctime form ("Sun Nov  6 08:49:37
// 1994", read as UTC).
Result<WallTime> ParseHTTPDate(std::string_view text);

// "YYYY-MM-DD hh:mm:ss" (every part in its full digits, hour 0 to 23, a real calendar date), the
// local date-and-time texts of configuration (the lister's limit periods: "2021-07-15 08:30:00"),
// read as wall-clock time in the process's local time zone. Any other form, or a value out of
// range, is an error.
Result<WallTime> ParseToBaseTime(std::string_view text);

// A wall-clock reading without a zone: what the local forms give before a zone places it
// (datezone.h places it in a named zone).
struct CivilSecond {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// The local forms read with the checks of ParseToBaseTime, without a zone: the date and time
// "YYYY-MM-DD hh:mm:ss", the date "YYYY-MM-DD" (at midnight) and the time of day "hh:mm:ss" (on
// 1970-01-01).
Result<CivilSecond> ParseCivilDateTime(std::string_view text);
Result<CivilSecond> ParseCivilDate(std::string_view text);
Result<CivilSecond> ParseCivilClock(std::string_view text);

// The time that `sinceEpoch` counts from 1970-01-01 00:00:00 UTC (before it when negative), as
// listings give times: in seconds, in 100-ns ticks. A count outside what a WallTime holds (about
// 1677 to 2262) is an error that names it, where the conversion to nanoseconds would overflow.
template <class Period>
Result<WallTime> SinceUnixEpoch(std::chrono::duration<int64_t, Period> sinceEpoch);

// The zone a time is written in.
enum class Zone { kUTC, kLocal };

struct RFC3339Style {
  Zone zone = Zone::kUTC;
  // kNone: whole seconds; kMillis: always three digits; kNanos: up to nine digits with trailing
  // zeros cut, and none at all for a whole second.
  enum class Fraction { kNone, kMillis, kNanos } fraction = Fraction::kNone;
  // "+08:00" (RFC 3339) or "+0800" (the basic ISO 8601 form). Offset zero is written "Z".
  bool zoneColon = true;
};
std::string FormatRFC3339(WallTime t, RFC3339Style style = {});
// The same text appended to `out`.
void AppendRFC3339(std::string& out, WallTime t, RFC3339Style style = {});
// "Mon, 02 Jan 2006 15:04:05 GMT", always in UTC.
std::string FormatHTTPDate(WallTime t);
// The time through a strftime layout in `zone`, for the forms that have no name of their own (a
// log line's stamp, a signing date "20060102T150405Z"). Whole seconds only.
std::string FormatLayout(WallTime t, const char* layout, Zone zone);

// Reads the local zone again from TZ (tzset) and forgets the offsets the formatters remember
// per second. Whoever changes TZ while the process runs (tests do) calls this instead of tzset.
void ResetLocalZone();

// ---- implementation -------------------------------------------------------------------------

std::unexpected<Error> EpochCountOutOfRange(int64_t count);

template <class Period>
Result<WallTime> SinceUnixEpoch(std::chrono::duration<int64_t, Period> sinceEpoch) {
  using Count = std::chrono::duration<int64_t, Period>;
  // Rounded towards zero, so that the bounds themselves convert without overflow.
  constexpr Count lo = std::chrono::duration_cast<Count>(WallTime::duration::min());
  constexpr Count hi = std::chrono::duration_cast<Count>(WallTime::duration::max());
  if (sinceEpoch < lo || sinceEpoch > hi) return EpochCountOutOfRange(sinceEpoch.count());
  return WallTime(std::chrono::duration_cast<WallTime::duration>(sinceEpoch));
}

}  // namespace cx_common
