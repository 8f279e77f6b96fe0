/*
 * Decodes a map of settings into the caller's variables with strict types, so text is not turned
 * into a number or a number into text. DecodeSection matches keys to members without regard to
 * case and passes each match to DecodeValue, which picks the decoder by the type of the target
 * pointer. A target is written only once its whole value has passed, but members decoded before a
 * failure keep their new values.
 */
#include "framework/cx_config/section.h"

#include <limits>

#include "framework/cx_config/convert.h"
#include "framework/cx_config/yaml_tree.h"

namespace cx_config {

namespace {

// For a key port that holds text where an int32 is wanted, the message starts: 'port' expected
// type 'int32', got unconvertible type 'string'.
cx_common::Error TypeError(std::string_view key, std::string_view want, const ValuePtr& v) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                          "'" + std::string(key) + "' expected type '" + std::string(want) +
                              "', got unconvertible type '" + KindName(v) + "', value: " + Describe(v));
}

template <typename Int>
cx_common::Status SetInt(std::string_view key, std::string_view want, const ValuePtr& v, Int* out) {
  // A Float is refused even when its value is whole.
  if (v->kind() != Value::Kind::Int) return std::unexpected(TypeError(key, want, v));
  int64_t i = v->AsInt();
  // The range is checked on the 64-bit value before the cast narrows it: 200 for an int8_t is
  // above 127 and gives an error, not a wrapped number.
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "'" + std::string(key) + "' value " + std::to_string(i) + " overflows " + std::string(want));
  *out = static_cast<Int>(i);
  return cx_common::Ok();
}

template <typename Item>
cx_common::Status SetMap(std::string_view key, std::string_view want, std::string_view itemWant, Value::Kind itemKind,
                         const ValuePtr& v, std::map<std::string, Item>* p) {
  if (!v->IsMap()) return std::unexpected(TypeError(key, want, v));
  // Built aside and moved in at the end, so a bad item leaves the caller's map as it was. On
  // success the old entries are replaced, not merged with the new ones.
  std::map<std::string, Item> out;
  for (const auto& [name, item] : v->AsMap()) {
    // The error names the item and not just the map: a bad item x in labels is reported as
    // 'labels[x]'. A null item is an error too.
    if (!item || item->kind() != itemKind)
      return std::unexpected(TypeError(std::string(key) + "[" + name + "]", itemWant, item ? item : Value::Null()));
    if constexpr (std::is_same_v<Item, bool>)
      out[name] = item->AsBool();
    else
      out[name] = item->AsText();
  }
  *p = std::move(out);
  return cx_common::Ok();
}

}  // namespace

std::string KindName(const ValuePtr& v) {
  if (!v) return "null";
  switch (v->kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float64";
    case Value::Kind::Text: return "string";
    case Value::Kind::List: return "slice";
    case Value::Kind::Map: return "map";
  }
  return "unknown";
}

// `v` must not be null, as the overloads read its kind unchecked; DecodeSection skips null values
// before it calls this.
cx_common::Status DecodeValue(std::string_view key, const ValuePtr& v, const SectionTarget& target) {
  struct Visit {
    std::string_view key;
    const ValuePtr& v;
    cx_common::Status operator()(int8_t* p) const { return SetInt(key, "int8", v, p); }
    cx_common::Status operator()(int32_t* p) const { return SetInt(key, "int32", v, p); }
    cx_common::Status operator()(int64_t* p) const { return SetInt(key, "int64", v, p); }
    cx_common::Status operator()(bool* p) const {
      if (v->kind() != Value::Kind::Bool) return std::unexpected(TypeError(key, "bool", v));
      *p = v->AsBool();
      return cx_common::Ok();
    }
    cx_common::Status operator()(std::string* p) const {
      if (v->kind() != Value::Kind::Text) return std::unexpected(TypeError(key, "string", v));
      *p = v->AsText();
      return cx_common::Ok();
    }
    cx_common::Status operator()(std::vector<std::string>* p) const {
      if (!v->IsList()) return std::unexpected(TypeError(key, "[]string", v));
      std::vector<std::string> out;
      for (const auto& item : v->AsList()) {
        // A bad item is reported under the list's key and type, but with the item's own kind and
        // value.
        if (!item || item->kind() != Value::Kind::Text)
          return std::unexpected(TypeError(key, "[]string", item ? item : Value::Null()));
        out.push_back(item->AsText());
      }
      *p = std::move(out);
      return cx_common::Ok();
    }
    cx_common::Status operator()(std::map<std::string, bool>* p) const {
      return SetMap(key, "map[string]bool", "bool", Value::Kind::Bool, v, p);
    }
    cx_common::Status operator()(std::map<std::string, std::string>* p) const {
      return SetMap(key, "map[string]string", "string", Value::Kind::Text, v, p);
    }
  };
  return std::visit(Visit{key, v}, target);
}

cx_common::Status DecodeSection(const ValuePtr& section, std::initializer_list<SectionMember> members) {
  // A missing section is no error: the targets keep what they held, so defaults set beforehand
  // stay.
  if (!section || section->IsNull()) return cx_common::Ok();
  if (!section->IsMap())
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "expected a map, got unconvertible type '" + KindName(section) + "', value: " + Describe(section));
  for (const auto& [key, value] : section->AsMap()) {
    if (!value || value->IsNull()) continue;
    std::string lower = AsciiLower(key);
    for (const SectionMember& m : members) {
      // A key that matches no member falls out of this loop and is ignored. When two members share
      // a name, the first one takes the value.
      if (AsciiLower(m.name) != lower) continue;
      if (auto st = DecodeValue(m.name, value, m.target); !st) return st;
      break;
    }
  }
  return cx_common::Ok();
}

}  // namespace cx_config
