// A 64-bit integer read out of a stored JSON record: a JSON integer within the int64 range and
// nothing else. A larger integer, a number with a fraction or an exponent (which JSON readers
// hold as floating point, and whose conversion to an integer is undefined out of range), or any
// other value is an error whose text starts with `what`.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_common/json.h"

namespace lister::service::models {

cx_common::Result<int64_t> ReadJsonInt64(const nlohmann::ordered_json& v, std::string_view what);

}  // namespace lister::service::models
