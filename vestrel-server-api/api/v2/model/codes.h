// The result codes of the registry's version-2 answers and their texts (`code2info`): the codes
// of version 1 but 400149 and 400169, with the same texts. Filled once, on first use, and never
// changed: safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace api::v2::model {

#define VESTREL_CODE_kBoth(name, number) inline constexpr uint32_t name = number;
#define VESTREL_CODE_kV1Only(name, number)
#define VESTREL_CODE(name, number, scope, text) VESTREL_CODE_##scope(name, number)
#include "vestrel-server-api/api/codes/result_codes.inc"
#undef VESTREL_CODE
#undef VESTREL_CODE_kV1Only
#undef VESTREL_CODE_kBoth

// Code to text: 119 entries (every code but 400149, 400169 and 400214).
const std::map<uint32_t, std::string>& code2info();

// The text of `code`, or "" for a code without one.
std::string_view CodeInfo(uint32_t code);

}  // namespace api::v2::model
