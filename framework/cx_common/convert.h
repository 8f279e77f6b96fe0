// Tolerant text helpers of both programs: decimal texts read from stores, headers and settings,
// where anything unreadable counts as 0, and the line-break escape of one-line records.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cx_common {

// The decimal integer in `str`: an optional "+" or "-" and one or more digits, nothing else (no
// blanks). Empty text, any other character and a value outside the 64-bit range give 0.
int64_t StrConInt(std::string_view str);
// The low 32 bits of StrConInt's value as a signed number: 4294967297 gives 1.
int32_t StrConInt32(std::string_view str);
int64_t StrconInt64(std::string_view str);

// Carriage return becomes the two characters "\r", line feed "\n"; nothing else changes.
std::string Escape(std::string_view str);

}  // namespace cx_common
