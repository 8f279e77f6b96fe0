// The integer fields of the services' JSON answers, read as nlohmann::json's value() reads them
// but without its undefined conversion of a number that the integer type cannot hold.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "framework/cx_common/json.h"

namespace sources::common {

// The field `name` of the JSON object `object` as a T, as `object.value(name, fallback)` reads
// it: an absent field is `fallback`; a number is converted (a fraction dropped); anything else,
// or an `object` that is no object, throws nlohmann's type_error. A number with a fraction or an
// exponent outside what T holds (or not a number at all) throws std::out_of_range naming the field,
// where the conversion would have undefined behaviour; the decoders' handlers of std::exception
// give it as their error text.
template <class T>
T JsonInt(const nlohmann::json& object, const char* name, T fallback) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  if (object.is_object()) {
    const auto it = object.find(name);
    if (it != object.end() && it->is_number_float()) {
      const double v = it->get<double>();
      // T holds [min, -min): both bounds are powers of two, exact as doubles; NaN is in neither.
      constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
      if (!(v >= lo && v < -lo)) throw std::out_of_range(std::string(name) + " " + it->dump() + " is out of range");
    }
  }
  return object.value(name, fallback);
}

}  // namespace sources::common
