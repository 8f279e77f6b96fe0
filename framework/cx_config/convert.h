// Conversions of configuration values to the types that settings are read as. They never fail:
// a value that does not convert gives the type's zero (empty text, false, 0 s, empty list), and
// callers apply defaults only to absent keys, never to values that failed to convert.
//
//   text     a text unchanged; integers in decimal; fractions in plain decimal notation (no
//            exponent); booleans "true"/"false"; lists and maps the empty text.
//   boolean  a boolean unchanged; an integer is true when not 0; the texts 1 t T TRUE true True
//            are true (0 f F FALSE false False and everything else, fractions included, false).
//   seconds  an integer unchanged; a fraction cut toward zero; a boolean 1 or 0; a text read as
//            an integer with its base prefix ("0x" hexadecimal, "0o" or a leading "0" octal,
//            "0b" binary); anything else 0.
//   list     a list's elements as texts; a text split at white space; any other value that has a
//            text form, that one text; anything else empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/cx_config/value.h"

namespace cx_config {

std::string ToText(const ValuePtr& v);
bool ToBool(const ValuePtr& v);
// A whole number: integers as they are, floats truncated, flags 1/0, texts as ParsePrefixedInt
// reads them; anything else (and an absent value) is 0.
int64_t ToInt(const ValuePtr& v);
std::chrono::seconds ToSeconds(const ValuePtr& v);
std::vector<std::string> ToTextList(const ValuePtr& v);

// Whether a present value converts as meant, rather than to the type's zero by failing: a list
// or map is no text, "maybe" or 0.5 no boolean, "ten" no whole number, a map (or a list holding
// lists or maps) no list of texts. Used to tell users about settings of the wrong type.
bool IsText(const ValuePtr& v);
bool IsBool(const ValuePtr& v);
bool IsWholeNumber(const ValuePtr& v);
bool IsTextList(const ValuePtr& v);

// The value in YAML's flow form for messages: texts quoted ("maybe"), lists [1, 2], maps
// {a: 1}, the members of secret names masked; cut to about `limit` bytes.
std::string Describe(const ValuePtr& v, size_t limit = 80);

}  // namespace cx_config
