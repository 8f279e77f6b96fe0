// The written form of a time span in the registry client's check messages and configuration:
// "0s" for zero; below one second the value in the largest of ns, µs (U+00B5) and ms that keeps
// an integer part, with fraction digits but no trailing zeros ("100ms", "1.5ms"); from one second
// on, seconds with fraction digits but no trailing zeros, preceded by minutes and hours when the
// span reaches them ("30s", "1m0s", "24h0m0s"). Negative spans carry a leading "-".
#pragma once

#include <chrono>
#include <string>

namespace vestrel::model {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace vestrel::model
