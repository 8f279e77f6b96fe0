// Percent-encoding as URLs and signatures need it: one escaper with a configurable set of bytes
// that stay, and the query form's inverse. The clients of the object stores and the listers all
// escape through these, so that one rule is written once.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace fennic {

enum class HexCase { Upper, Lower };

// Letters, digits, "-", "_", ".", "~" and the bytes of `keep` stay; with `blankAsPlus` a space
// becomes "+"; every other byte becomes "%" and two hex digits.
std::string PercentEncode(std::string_view s, std::string_view keep = {}, bool blankAsPlus = false,
                          HexCase hex = HexCase::Upper);

// The query form: PercentEncode with a space as "+".
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape ("+" is a space, "%XX" a byte). A "%" not followed by two hex digits fails
// with `invalid URL escape "<the bad escape>"`.
cx_common::Result<std::string> QueryUnescape(std::string_view s);
// Percent escapes only; "+" stays.
cx_common::Result<std::string> PathUnescape(std::string_view s);

}  // namespace fennic
