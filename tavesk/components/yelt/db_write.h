// What the engine's write half (db_write.cpp) takes and gives beside records and queriers: a key
// or version lookup, the count and error of a bulk insert, a prepared insert, and FlatArg, an
// argument of a condition or raw statement before getFlatParams flattens it into parameters.
//
// Plain value types; FlatArg refers to the records and values it was made from (it is made for
// one call and lives no longer than they do).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

class stmtQuerier;

// A record's key (or version) field: its column, its value, and whether that value counts as
// set.
struct pkValue {
  std::string column;
  sqldb::Value value;
  bool exist = false;
};

// Rows written by a bulk insert, and the error that stopped it (rows of earlier statements stay
// written).
struct writeCount {
  int64_t rows = 0;
  cx_common::Status status;
};

// A prepared insert and its final text.
struct preparedInsert {
  std::unique_ptr<stmtQuerier> stmt;
  std::string query;
};

// Whether T is declared as a model (YELT_MODEL).
template <typename T>
concept modelType = requires { yeltModelDesc(static_cast<const T*>(nullptr)); };

// One argument of a condition or raw statement: a value, a single-precision number, a list of
// arguments, or a model record (which stands for its key value).
class FlatArg {
 public:
  enum class Kind : uint8_t { kValue, kFloat32, kList, kRecord };

  // NULL.
  FlatArg() = default;
  FlatArg(std::nullptr_t) {}
  // A value of the SQL access layer (bool, integers, double, text, Bytes, times).
  template <typename T>
    requires(std::is_constructible_v<sqldb::Value, T> && !std::is_same_v<std::remove_cvref_t<T>, float>)
  FlatArg(T&& v) : value_(std::forward<T>(v)) {}
  FlatArg(float f) : kind_(Kind::kFloat32), f_(f) {}
  // A list; NULL elements add nothing.
  FlatArg(std::vector<FlatArg> list) : kind_(Kind::kList), list_(std::move(list)) {}
  template <typename T>
    requires(!std::is_same_v<T, FlatArg>)
  FlatArg(const std::vector<T>& list) : kind_(Kind::kList), list_(list.begin(), list.end()) {}
  static FlatArg List(std::vector<FlatArg> list) { return FlatArg(std::move(list)); }
  // An optional value: NULL when empty.
  template <typename T>
  FlatArg(const std::optional<T>& v) : FlatArg(v ? FlatArg(*v) : FlatArg()) {}
  // A reference, followed once: NULL when it points nowhere.
  template <typename T>
    requires(!std::is_constructible_v<sqldb::Value, const T*>)
  FlatArg(const T* p) : FlatArg(p ? FlatArg(*p) : FlatArg()) {}
  template <typename T>
  FlatArg(const std::shared_ptr<T>& p) : FlatArg(static_cast<const T*>(p.get())) {}
  // A record of a model type; getFlatParams raises when the type is not registered.
  template <typename T>
    requires modelType<T>
  FlatArg(const T& record) : kind_(Kind::kRecord), record_(&record), fullName_(&fullNameOf<T>) {}

  Kind kind() const { return kind_; }
  const sqldb::Value& value() const { return value_; }
  float float32() const { return f_; }
  const std::vector<FlatArg>& list() const { return list_; }
  const void* record() const { return record_; }
  // The full name of the record's type ("<package path>.<type name>").
  std::string recordType() const { return fullName_ ? fullName_() : std::string(); }

 private:
  template <typename T>
  static std::string fullNameOf() {
    return getFullName(yeltModelDesc(static_cast<const T*>(nullptr)));
  }

  Kind kind_ = Kind::kValue;
  sqldb::Value value_;
  float f_ = 0;
  std::vector<FlatArg> list_;
  const void* record_ = nullptr;
  std::string (*fullName_)() = nullptr;
};

// The clock that auto_now and auto_now_add fields are stamped from (null: the system clock). Set at
// start only, like the switches (tests give their own).
void SetStampClock(cx_common::ClockPtr clock);

}  // namespace tavesk::components::yelt
