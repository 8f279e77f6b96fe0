// The argument readers of ruvo-cli's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools::ruvo_cli::command {

// A whole decimal integer within [low, high], or nothing.
std::optional<int32_t> ParseNumber(const std::string& s, long low, long high);
// A whole decimal number of seconds, finite and not negative, or nothing.
std::optional<float> ParseSeconds(const std::string& s);
// A whole decimal signed 64-bit integer, or nothing.
std::optional<int64_t> ParseKey(const std::string& s);
// An error text as printed: without its trailing NULs and line ends.
std::string Shown(std::string text);

}  // namespace tools::ruvo_cli::command
