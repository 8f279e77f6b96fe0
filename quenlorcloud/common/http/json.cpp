/*
 * Looks up members of a parsed JSON object and reads them into typed variables. The typed readers
 * go through Member, treat an absent or null member as success without touching the output, and
 * report a wrong type as a failed status that names the member. Parser exceptions are turned into
 * failed results here, so callers deal with results only.
 */
#include "quenlorcloud/common/http/json.h"

#include <cmath>
#include <limits>

namespace quenlorcloud::common::http {

namespace {
// Folds ASCII letters only; other bytes, such as those of UTF-8 sequences, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  // Reached only without an exact match. nlohmann::json keeps its keys sorted, so when "CODE" and
  // "Code" are both present and "code" is asked for, "CODE" wins. The pointer returned points into
  // `obj` and is valid only as long as that element is.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

cx_common::Result<nlohmann::json> ParseJson(std::string_view body) {
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return cx_common::Fail(e.what());
  }
}

cx_common::Status ReadText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  if (!v->is_string()) return cx_common::Fail("member " + std::string(name) + ": expected a string, got " + v->type_name());
  out = v->get<std::string>();
  return cx_common::Ok();
}

cx_common::Status ReadText(const nlohmann::json& obj, std::string_view name, std::optional<std::string>& out) {
  std::string s;
  const nlohmann::json* v = Member(obj, name);
  // Checked here as well because the other overload also reports success for an absent member;
  // without this test `out` would become an empty string instead of staying as it was.
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  if (auto st = ReadText(obj, name, s); !st) return st;
  out = std::move(s);
  return cx_common::Ok();
}

cx_common::Status ReadInt(const nlohmann::json& obj, std::string_view name, int64_t& out) {
  const nlohmann::json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  // A number beyond the 64-bit range is refused, not wrapped (an unsigned one) or converted
  // without a defined result (a fraction-less float such as 1e300).
  const auto out_of_range = [&] { return cx_common::Fail("member " + std::string(name) + ": integer out of range"); };
  // Must come before the is_number_integer test, which is also true for unsigned numbers. The
  // parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and is
  // refused, being one above the int64 maximum.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return out_of_range();
    out = static_cast<int64_t>(v->get<uint64_t>());
    return cx_common::Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return cx_common::Ok();
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 1e3 passes and gives 1000. 3.5 differs from its truncated value and falls through to the
    // type error below.
    if (d == std::trunc(d)) {
      // -2^63 is the lowest int64; 2^63 is one past the highest.
      if (!(d >= -0x1p63 && d < 0x1p63)) return out_of_range();
      out = static_cast<int64_t>(d);
      return cx_common::Ok();
    }
  }
  return cx_common::Fail("member " + std::string(name) + ": expected an integer, got " + v->type_name());
}

// Nothing is converted: 1 and "true" both fail.
cx_common::Status ReadBool(const nlohmann::json& obj, std::string_view name, bool& out) {
  const nlohmann::json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return cx_common::Ok();
  if (!v->is_boolean()) return cx_common::Fail("member " + std::string(name) + ": expected a boolean, got " + v->type_name());
  out = v->get<bool>();
  return cx_common::Ok();
}

// Callers have two things to check: first the result for a wrong type, then the pointer for an
// absent or null member. The pointer refers into `obj`, which has to outlive it.
cx_common::Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!v->is_object()) return cx_common::Fail("member " + std::string(name) + ": expected an object, got " + v->type_name());
  return v;
}

}  // namespace quenlorcloud::common::http
