// The typed value tree of the configuration.
//
// YAML scalars carry no type of their own once parsed, while the framework's conversion rules
// depend on it (a plain 010 is a number, a quoted '010' is a text that reads as octal seconds;
// a plain yes is a text). The loader therefore resolves every scalar to one of these kinds, and
// services read values through the conversions in convert.h.
//
// A tree is immutable once built and is shared between readers by const pointers; it is safe to
// read from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cx_config {

class Value;
using ValuePtr = std::shared_ptr<const Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };
  using List = std::vector<ValuePtr>;
  using Map = std::map<std::string, ValuePtr, std::less<>>;

  Value() = default;
  static ValuePtr Null();
  static ValuePtr Bool(bool b);
  static ValuePtr Int(int64_t i);
  static ValuePtr Float(double d);
  static ValuePtr Text(std::string s);
  static ValuePtr MakeList(List l);
  static ValuePtr MakeMap(Map m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsMap() const { return kind() == Kind::Map; }
  bool IsList() const { return kind() == Kind::List; }

  // Accessors for the kind the value holds; they must not be called for another kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }

  // The member `key` of a map value, or null when this is no map or has no such member.
  ValuePtr Find(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

}  // namespace cx_config
