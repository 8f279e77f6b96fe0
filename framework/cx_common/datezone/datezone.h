// The local date and time forms of date.h read and written in a named zone of the host's
// time-zone database: the date and time "YYYY-MM-DD hh:mm:ss", the date "YYYY-MM-DD" and the
// time of day "hh:mm:ss". Kept apart from date.h so that only its users include the zone library.
//
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"

namespace cx_common {

enum class LocalForm {
  kDateTime,  // "YYYY-MM-DD hh:mm:ss"
  kDate,      // "YYYY-MM-DD", read as midnight
  kClock,     // "hh:mm:ss", read on 1970-01-01
};

// The instant that `text`, in `form`, reads as on the wall clock of `zone` (a reading that a change
// of offset skips or repeats takes the earlier offset). The whole text must be in the form (the
// checks of ParseToBaseTime); anything else, or an instant outside what a WallTime holds, is an
// error naming the text.
Result<WallTime> ParseInZone(std::string_view text, LocalForm form, const absl::TimeZone& zone);

// `t` on the wall clock of `zone`, in `form` (whole seconds).
std::string FormatInZone(WallTime t, LocalForm form, const absl::TimeZone& zone);

}  // namespace cx_common
