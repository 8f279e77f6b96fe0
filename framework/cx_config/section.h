// Strict decoding of one configuration section into the members of a record.
//
// A member takes a value of its own type only: the file's author meant a number when writing
// one, so a quoted number is refused rather than read. Members are matched by name without
// regard to case; keys no member has are ignored; a null value (a key written without one)
// leaves the member as it is. A failure's text names the key, the type wanted and the value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_config/value.h"

namespace cx_config {

using SectionTarget = std::variant<int8_t*, int32_t*, int64_t*, bool*, std::string*, std::vector<std::string>*,
                                   std::map<std::string, bool>*, std::map<std::string, std::string>*>;
struct SectionMember {
  std::string_view name;
  SectionTarget target;
};

// The decoder's name of a value's kind ("int", "string", "map", ...).
std::string KindName(const ValuePtr& v);

// Decodes one value into one target.
cx_common::Status DecodeValue(std::string_view key, const ValuePtr& v, const SectionTarget& target);
// Decodes the members of a map section; an absent or null section leaves every member as it is.
cx_common::Status DecodeSection(const ValuePtr& section, std::initializer_list<SectionMember> members);

}  // namespace cx_config
