// Parses YAML text into the typed value tree. Plain scalars are resolved by the YAML 1.2 core
// schema (null as ~, null or nothing; booleans true/false in three spellings each; decimal, 0x,
// 0o and 0b integers, with a leading 0 read as octal; floats, .inf and .nan); quoted scalars and
// scalars tagged !!str are texts. So `yes` stays the text "yes" and '010' the text "010".
#pragma once

#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_config/value.h"

namespace cx_config {

struct ParseOptions {
  bool lowerCaseKeys = false;  // the configuration reader matches keys without regard to case
};

cx_common::Result<ValuePtr> ParseYaml(std::string_view text, ParseOptions options = {});

// A plain (untagged, unquoted) scalar resolved by the core schema.
ValuePtr ResolvePlainScalar(std::string_view text);

std::string AsciiLower(std::string_view s);

}  // namespace cx_config
