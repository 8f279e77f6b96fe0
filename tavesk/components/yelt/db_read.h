// What the engine's read half (db_read.cpp) takes beside records, queriers and conditions: the
// settings a batch statement reads from its query set, the values a batch update assigns
// (plain values, or a computation from the column's current value, ColValue), and the column
// listing of a table.
//
// Plain value types, made for one call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavesk/components/yelt/model.h"
#include "tavesk/components/yelt/models.h"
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

// Where ReadBatch puts the records it reads: one record, or a list of records or of references
// to records (RowsInto makes one for a container).
class rowsTarget {
 public:
  virtual ~rowsTarget() = default;
  virtual bool many() const = 0;
  // The container's type name and the full name of the model it holds (empty when none).
  virtual std::string typeName() const = 0;
  virtual std::string modelName() const = 0;
  // One record: replaces the target with `record` (a record of the model's type).
  virtual void setOne(void* record) = 0;
  // Many: the first row starts the list (in the container's own storage when it is empty, else
  // in a new list); `record` is appended; after the rows, `done` hands a new list over when rows
  // were found.
  virtual void start() = 0;
  virtual void append(std::shared_ptr<void> record) = 0;
  virtual void done(int64_t rows) = 0;
};

namespace read_detail {

template <typename T>
std::string modelNameOf() {
  if constexpr (requires { yeltModelDesc(static_cast<const T*>(nullptr)); }) {
    return getFullName<T>();
  } else {
    return {};
  }
}

template <typename T>
class oneTarget final : public rowsTarget {
 public:
  explicit oneTarget(T& t) : t_(t) {}
  bool many() const override { return false; }
  std::string typeName() const override { return model_detail::prettyName<T>(); }
  std::string modelName() const override { return modelNameOf<T>(); }
  void setOne(void* record) override { t_ = std::move(*static_cast<T*>(record)); }
  void start() override {}
  void append(std::shared_ptr<void>) override {}
  void done(int64_t) override {}

 private:
  T& t_;
};

template <typename E, typename T, bool Ref>
class listTarget final : public rowsTarget {
 public:
  explicit listTarget(std::vector<E>& list) : list_(list) {}
  bool many() const override { return true; }
  std::string typeName() const override { return model_detail::prettyName<std::vector<E>>(); }
  std::string modelName() const override { return modelNameOf<T>(); }
  void setOne(void*) override {}
  void start() override { fresh_ = !list_.empty(); }
  void append(std::shared_ptr<void> record) override {
    std::vector<E>& to = fresh_ ? work_ : list_;
    if constexpr (Ref) {
      to.push_back(std::static_pointer_cast<T>(std::move(record)));
    } else {
      to.push_back(std::move(*static_cast<T*>(record.get())));
    }
  }
  void done(int64_t rows) override {
    if (fresh_ && rows > 0) list_ = std::move(work_);
  }

 private:
  std::vector<E>& list_;
  std::vector<E> work_;
  bool fresh_ = false;
};

}  // namespace read_detail

// The target for a record, a std::vector of records or a std::vector of std::shared_ptr to
// records.
template <typename T>
  requires std::is_class_v<T>
std::unique_ptr<rowsTarget> RowsInto(T& record) {
  return std::make_unique<read_detail::oneTarget<T>>(record);
}
template <typename T>
  requires std::is_class_v<T>
std::unique_ptr<rowsTarget> RowsInto(std::vector<T>& list) {
  return std::make_unique<read_detail::listTarget<T, T, false>>(list);
}
template <typename T>
  requires std::is_class_v<T>
std::unique_ptr<rowsTarget> RowsInto(std::vector<std::shared_ptr<T>>& list) {
  return std::make_unique<read_detail::listTarget<std::shared_ptr<T>, T, true>>(list);
}

// Where ReadValues puts the values it reads: one map per row, one list per row, or one flat list
// of every value of every row.
using valuesContainer = std::variant<std::vector<Params>*, std::vector<ParamsList>*, ParamsList*>;
// Replaces what `container` held with the list of its kind among those read.
void storeValues(valuesContainer container, std::vector<Params>&& maps, std::vector<ParamsList>&& lists,
                 ParamsList&& flat);

// A table's columns by name: (name, type, nullable) as the dialect's column query gives them.
using columnListing = std::map<std::string, std::array<std::string, 3>, std::less<>>;
using tableSet = std::set<std::string, std::less<>>;

}  // namespace tavesk::components::yelt
