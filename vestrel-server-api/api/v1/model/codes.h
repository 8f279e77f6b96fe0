// The result codes of the registry's version-1 answers and their texts (`code2info`). A code's
// class is the code divided by 1000 and follows the HTTP status classes; any code of class 200
// counts as success. The table is filled once, on first use, and never changed: safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace api::v1::model {

#define VESTREL_CODE(name, number, scope, text) inline constexpr uint32_t name = number;
#include "vestrel-server-api/api/codes/result_codes.inc"
#undef VESTREL_CODE

// Version 1 names one code twice.
inline constexpr uint32_t InvalidAnnotation = ServicesExistedMesh;

// Code to text: 120 entries (every code but 400169 and 400214).
const std::map<uint32_t, std::string>& code2info();

// The text of `code`, or "" for a code without one.
std::string_view CodeInfo(uint32_t code);

}  // namespace api::v1::model
