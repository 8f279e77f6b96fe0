/*
 * Reads typed values out of a loaded YAML tree. A target is written only after its value has
 * converted fully, so an absent, null or malformed key leaves the caller's default in place.
 * Problems go, with their dotted path, into one error list shared by a reader and those made from
 * it by Sub and Item, and reading goes on, so one pass can report several. Plain overloads read
 * through the optional ones and copy only a value that arrived.
 */
#include "vestrel/pkg/config/yaml_reader.h"

#include <cmath>
#include <limits>

#include "framework/cx_config/convert.h"

namespace vestrel::config {
namespace {

using cx_config::Value;

struct Unit {
  std::string_view name;
  double ns;
};
// Microseconds appear three times because the prefix may be a plain u, the micro sign or the Greek
// letter mu, which look alike but are different characters.
constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1e3},           {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
                           {"ms", 1e6},         {"s", 1e9},            {"m", 60e9},      {"h", 3600e9}};

}  // namespace

// Adds up pairs of number and unit after one optional sign. "1h30m" gives 3600e9 + 30 * 60e9 =
// 5400e9 ns, and "-1m30s" is minus 90 seconds, because the sign applies to the whole sum.
cx_common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "invalid duration \"" + std::string(text) + "\"");
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    // Digits after the point are weighted by a shrinking scale: "1.25s" gives whole 1 and frac 2 *
    // 0.1 + 5 * 0.01, so 1.25e9 ns.
    double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') scale /= 10, frac += (s[i++] - '0') * scale, digits = true;
    }
    // One digit on either side of the point is enough: "5.s" and ".5s" are read, ".s" is refused.
    if (!digits) return bad();
    // The unit reaches to the next digit or point. A blank or a second sign becomes part of it, so
    // "1 s" looks for the unit " s" and is refused.
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    const Unit* u = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) u = &k;
    }
    if (!u) return bad();
    total += (whole + frac) * u->ns;
    s.remove_prefix(j);
  }
  if (total > static_cast<double>(std::numeric_limits<int64_t>::max())) return bad();
  // Rounds to the nearest nanosecond instead of cutting off, so "1.5ns" becomes 2.
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

// Anything but a map becomes null, and every lookup then finds nothing. No error is recorded here;
// Sub does that for a value of the wrong type.
YamlReader::YamlReader(cx_config::ValuePtr map, std::string path, std::vector<std::string>* errors)
    : map_(map && map->IsMap() ? std::move(map) : nullptr), path_(std::move(path)), errors_(errors) {}

std::string YamlReader::KeyPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void YamlReader::Fail(std::string_view key, std::string_view what) const {
  if (errors_) errors_->push_back(KeyPath(key) + ": " + std::string(what));
}

bool YamlReader::Has(std::string_view key) const { return Present(key) != nullptr; }

cx_config::ValuePtr YamlReader::Raw(std::string_view key) const { return map_ ? map_->Find(key) : nullptr; }

// A key written with an explicit null counts as not given; only Raw can tell the two apart.
cx_config::ValuePtr YamlReader::Present(std::string_view key) const {
  auto v = Raw(key);
  return v && !v->IsNull() ? v : nullptr;
}

// An absent key gives an empty reader without an error, so callers can read nested sections
// without testing for them first.
YamlReader YamlReader::Sub(std::string_view key) const {
  auto v = Present(key);
  if (v && !v->IsMap()) Fail(key, cx_config::Describe(v) + " is not a map");
  return YamlReader(v, KeyPath(key), errors_);
}

// A missing list, an index past its end or an item that is not a map gives an empty reader and no
// error. Paths take the form "key[2]".
YamlReader YamlReader::Item(std::string_view key, size_t index) const {
  auto v = Present(key);
  cx_config::ValuePtr item = v && v->IsList() && index < v->AsList().size() ? v->AsList()[index] : nullptr;
  return YamlReader(item, KeyPath(key) + "[" + std::to_string(index) + "]", errors_);
}

void YamlReader::Text(std::string_view key, std::string& out) const {
  auto v = Present(key);
  if (!v) return;
  if (!cx_config::IsText(v)) return Fail(key, cx_config::Describe(v) + " is not a text");
  out = cx_config::ToText(v);
}

void YamlReader::Int(std::string_view key, std::optional<int64_t>& out) const {
  auto v = Present(key);
  if (!v) return;
  if (v->kind() != Value::Kind::Int) return Fail(key, cx_config::Describe(v) + " is not a whole number");
  out = v->AsInt();
}

// Reads the wide form first, so 2147483648 is reported as out of range instead of being cut to a
// wrong 32-bit value.
void YamlReader::Int(std::string_view key, std::optional<int32_t>& out) const {
  std::optional<int64_t> wide;
  Int(key, wide);
  if (!wide) return;
  if (*wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max()) {
    return Fail(key, std::to_string(*wide) + " is out of range");
  }
  out = static_cast<int32_t>(*wide);
}

void YamlReader::Int(std::string_view key, int64_t& out) const {
  std::optional<int64_t> v;
  Int(key, v);
  if (v) out = *v;
}

void YamlReader::Int(std::string_view key, int32_t& out) const {
  std::optional<int32_t> v;
  Int(key, v);
  if (v) out = *v;
}

void YamlReader::Float(std::string_view key, std::optional<double>& out) const {
  auto v = Present(key);
  if (!v) return;
  // Whole numbers are accepted too, so "1" works where "1.0" is meant.
  if (v->kind() == Value::Kind::Float) out = v->AsFloat();
  else if (v->kind() == Value::Kind::Int) out = static_cast<double>(v->AsInt());
  else Fail(key, cx_config::Describe(v) + " is not a number");
}

void YamlReader::Float(std::string_view key, double& out) const {
  std::optional<double> v;
  Float(key, v);
  if (v) out = *v;
}

void YamlReader::Bool(std::string_view key, std::optional<bool>& out) const {
  auto v = Present(key);
  if (!v) return;
  if (v->kind() != Value::Kind::Bool) return Fail(key, cx_config::Describe(v) + " is not true or false");
  out = v->AsBool();
}

void YamlReader::Bool(std::string_view key, bool& out) const {
  std::optional<bool> v;
  Bool(key, v);
  if (v) out = *v;
}

void YamlReader::Duration(std::string_view key, std::optional<std::chrono::nanoseconds>& out) const {
  auto v = Present(key);
  if (!v) return;
  // A bare number would have to mean nanoseconds, which nobody writing "timeout: 1" means.
  if (v->kind() == Value::Kind::Int && v->AsInt() == 0) {
    out = std::chrono::nanoseconds(0);
    return;
  }
  if (v->kind() != Value::Kind::Text) {
    return Fail(key, cx_config::Describe(v) + " is not a duration (a number with a unit: 500ms, 1.5s, 10m)");
  }
  auto d = ParseDuration(v->AsText());
  if (!d) return Fail(key, cx_config::Describe(v) + " is not a duration (a number with a unit: 500ms, 1.5s, 10m)");
  out = *d;
}

void YamlReader::Duration(std::string_view key, std::chrono::nanoseconds& out) const {
  std::optional<std::chrono::nanoseconds> v;
  Duration(key, v);
  if (v) out = *v;
}

void YamlReader::TextList(std::string_view key, std::vector<std::string>& out) const {
  auto v = Present(key);
  if (!v) return;
  if (!v->IsList()) return Fail(key, cx_config::Describe(v) + " is not a list");
  // Collected aside, so one bad item leaves the target as it was instead of half filled. An empty
  // list that is present does replace the target.
  std::vector<std::string> items;
  for (const auto& item : v->AsList()) {
    if (!cx_config::IsText(item)) return Fail(key, cx_config::Describe(item) + " is not a text");
    items.push_back(cx_config::ToText(item));
  }
  out = std::move(items);
}

void YamlReader::TextMap(std::string_view key, std::optional<std::map<std::string, std::string>>& out) const {
  auto v = Present(key);
  if (!v) return;
  if (!v->IsMap()) return Fail(key, cx_config::Describe(v) + " is not a map");
  std::map<std::string, std::string> m;
  for (const auto& [k, item] : v->AsMap()) {
    if (!item || !cx_config::IsText(item)) return Fail(key, cx_config::Describe(item) + " is not a text");
    m[k] = cx_config::ToText(item);
  }
  // An empty map still sets the optional, which keeps "given but empty" apart from "not given".
  out = std::move(m);
}

}  // namespace vestrel::config
