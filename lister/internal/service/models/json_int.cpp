/*
 * Turns a JSON value into an int64 or an error; just the unsigned form needs the range check,
 * since a negative integer is already held as an int64.
 */
#include "lister/internal/service/models/json_int.h"

#include <limits>
#include <string>

namespace lister::service::models {

cx_common::Result<int64_t> ReadJsonInt64(const nlohmann::ordered_json& v, std::string_view what) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return cx_common::Fail(std::string(what) + " is out of range");
    }
    return v.get<int64_t>();
  }
  return cx_common::Fail(std::string(what) + " is not an integer");
}

}  // namespace lister::service::models
