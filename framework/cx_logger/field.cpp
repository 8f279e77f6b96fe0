/*
 * Builds the typed values a log call carries. A builder sets the key, the kind and the member that
 * kind uses, and leaves the rest at its defaults, so a reader has to check the kind before it
 * picks a member. Int, Time and Duration share one signed slot, where the kind alone tells a count
 * from nanoseconds.
 */
#include "framework/cx_logger/field.h"

#include <utility>

namespace cx_logger {

Field String(std::string key, std::string value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::String;
  f.str = std::move(value);
  return f;
}

Field MaskedString(std::string key, std::string value) {
  Field f = String(std::move(key), std::move(value));
  f.masked = true;
  return f;
}

Field Int(std::string key, int64_t value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Int;
  f.i = value;
  return f;
}

Field Uint(std::string key, uint64_t value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Uint;
  f.u = value;
  return f;
}

Field Float(std::string key, double value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Float;
  f.f = value;
  return f;
}

Field Bool(std::string key, bool value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Bool;
  f.b = value;
  return f;
}

Field Strings(std::string key, std::vector<std::string> values) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Strings;
  f.strs = std::move(values);
  return f;
}

Field Time(std::string key, WallTime value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Time;
  // Signed 64-bit nanoseconds reach about 292 years either side of 1970; an instant before 1970 is
  // stored as a negative number.
  f.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
  return f;
}

Field Duration(std::string key, std::chrono::nanoseconds value) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Duration;
  f.i = value.count();
  return f;
}

Field Object(std::string key, std::vector<Field> members) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::Object;
  // Copies of the field share this one vector; it is const, so threads can read it together
  // without a lock.
  f.obj = std::make_shared<const std::vector<Field>>(std::move(members));
  return f;
}

Field Null(std::string key) {
  Field f;
  f.key = std::move(key);
  return f;
}

Field ErrorField(const cx_common::Error& error) { return String("error", error.Text()); }

}  // namespace cx_logger
