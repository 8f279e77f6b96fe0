/*
 * Turns local date and time texts into instants in a given zone and back, joining the civil
 * parsers of date.h to Abseil's zone arithmetic.
 */
#include "framework/cx_common/datezone/datezone.h"

#include <chrono>

#include <absl/time/civil_time.h>

#include "framework/cx_common/date.h"

namespace cx_common {

Result<WallTime> ParseInZone(std::string_view text, LocalForm form, const absl::TimeZone& zone) {
  auto civil = form == LocalForm::kDateTime ? ParseCivilDateTime(text)
               : form == LocalForm::kDate   ? ParseCivilDate(text)
                                            : ParseCivilClock(text);
  if (!civil) return std::unexpected(civil.error());
  const absl::CivilSecond cs(civil->year, civil->month, civil->day, civil->hour, civil->minute, civil->second);
  // pre applies the offset from before a clock change: 02:30 on 2021-03-14 in New York, which the
  // clock skips, is read at UTC-5 and gives 07:30Z.
  const absl::Time at = zone.At(cs).pre;
  const int64_t secs = absl::ToUnixSeconds(at);
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();
  // Has to come before the cast below, where multiplying seconds by 10^9 could overflow. The limit
  // second itself is refused on both sides.
  if (secs >= kLimit || secs <= -kLimit) {
    return Fail("parsing time \"" + std::string(text) + "\": outside the range of times");
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs)));
}

std::string FormatInZone(WallTime t, LocalForm form, const absl::TimeZone& zone) {
  const absl::Time at =
      absl::FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  const char* layout = form == LocalForm::kDateTime ? "%Y-%m-%d %H:%M:%S"
                       : form == LocalForm::kDate   ? "%Y-%m-%d"
                                                    : "%H:%M:%S";
  return absl::FormatTime(layout, at, zone);
}

}  // namespace cx_common
