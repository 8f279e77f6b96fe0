// What the engine's read half (db_read.cpp) takes beside records, queriers and conditions: the
// settings a batch statement reads from its query set, the values a batch update assigns
// (plain values, or a computation from the column's current value, ColValue), and the column
// listing of a table.
//
// Plain value types, made for one call.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

// The settings of a query set that the batch statements apply.
struct querySettings {
  std::vector<std::string> related;
  int relDepth = 0;
  int64_t limit = 0;
  int64_t offset = 0;
  std::vector<std::string> groups;
  std::vector<std::string> orders;
  bool distinct = false;
};

// How a batch update computes a column from its current value.
enum colOperator : uint8_t { ColAdd = 0, ColMinus = 1, ColMultiply = 2, ColExcept = 3 };

struct colValue {
  int64_t value = 0;
  colOperator opt = ColAdd;
};

// column = column <op> value.
inline colValue ColValue(colOperator opt, int64_t value) { return colValue{value, opt}; }

// One value of a batch update: a plain value, or a computed one.
class updateValue {
 public:
  template <typename T>
    requires std::is_constructible_v<sqldb::Value, T>
  updateValue(T&& v) : value_(std::forward<T>(v)) {}
  updateValue(colValue c) : col_(c) {}

  const sqldb::Value& value() const { return value_; }
  const std::optional<colValue>& col() const { return col_; }

 private:
  sqldb::Value value_;
  std::optional<colValue> col_;
};

// A batch update's assignments by field name or column.
using UpdateParams = std::map<std::string, updateValue, std::less<>>;

// A table's columns by name: (name, type, nullable) as the dialect's column query gives them.
using columnListing = std::map<std::string, std::array<std::string, 3>, std::less<>>;
using tableSet = std::set<std::string, std::less<>>;

}  // namespace tavesk::components::yelt
