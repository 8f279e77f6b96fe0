// Local date-and-time texts of the lister's configuration (limit periods): "2021-07-15 08:30:00".
// Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "framework/cx_common/error.h"

namespace lister::utils {

// Reads "YYYY-MM-DD hh:mm:ss" (every part in its full digits, hour 0 to 23, a real calendar date)
// as wall-clock time in the process's local time zone. Any other form, or a value out of range,
// is an error.
cx_common::Result<std::chrono::system_clock::time_point> ParseToBaseTime(std::string_view text);

}  // namespace lister::utils
