/*
 * Builds nodes of the value tree. Each kind but null gets a fresh node, filled while still mutable
 * and returned as pointer to const.
 */
#include "framework/cx_config/value.h"

namespace cx_config {
ValuePtr Value::Null() {
  // Callers of Null() share this one node.
  static const ValuePtr null = std::make_shared<const Value>();
  return null;
}

ValuePtr Value::Bool(bool b) {
  auto p = std::make_shared<Value>();
  p->v_ = b;
  return p;
}

ValuePtr Value::Int(int64_t i) {
  auto p = std::make_shared<Value>();
  p->v_ = i;
  return p;
}

ValuePtr Value::Float(double d) {
  auto p = std::make_shared<Value>();
  p->v_ = d;
  return p;
}

ValuePtr Value::Text(std::string s) {
  auto p = std::make_shared<Value>();
  p->v_ = std::move(s);
  return p;
}

ValuePtr Value::MakeList(List l) {
  auto p = std::make_shared<Value>();
  p->v_ = std::move(l);
  return p;
}

ValuePtr Value::MakeMap(Map m) {
  auto p = std::make_shared<Value>();
  p->v_ = std::move(m);
  return p;
}

// A key written without a value yields a non-null pointer to a Null value, unlike a missing key.
ValuePtr Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  const Map& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace cx_config
