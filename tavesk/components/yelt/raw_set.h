// Raw SQL: a text of the program's own (yelt::Sql) with its arguments, run on an Ormer's querier.
// The dialect rewrites the "?" marks; the arguments always go as parameters, never into the text.
//
//   rawSet rs(yelt::Sql("SELECT id, name FROM job WHERE state = ?"), {"new"}, &ormer);
//   int64_t id; std::string name;
//   auto st = rs.QueryRow(&id, &name);            // the first row; ErrNoRows when none
//   std::vector<Job> jobs;                        // a model, or a record of YELT_RECORD
//   auto n = rs.QueryRows(&jobs);                 // every row
//   std::vector<ParamsList> rows;
//   auto m = rs.ValuesList(rows);                 // every row as text values
//   auto r = rs.SetArgs({7}).Exec();              // the same text, other arguments
//   auto p = rs.Prepare();                        // a prepared statement: Exec(args), Close()
//
// Destinations are pointers to the caller's variables: a value (bool, an integer of any width,
// float or double, std::string, a time type of model.h, or std::optional / yelt::Null of one,
// empty for NULL), a record (a model's or a YELT_RECORD's type, or std::optional or
// std::shared_ptr of one, which an empty one gets made for), and for QueryRows a std::vector of
// values or of records (or of std::shared_ptr to records).
//
// A value converts to its destination by the destination's kind: integers from integers or
// decimal text, booleans from a boolean or "1"/"t"/"true"... and "0"/"f"/"false"..., times from
// a time or a "YYYY-MM-DD[ hh:mm:ss]" text, text from anything. A value that does not convert
// fails the read ("<RawSeter> cannot convert `abc` to int64") and leaves every destination as it
// was. Wrong destinations (not a pointer, two records) throw Panic before the text is sent.
//
// A rawSet never changes and may be shared; a rawPrepare is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/db_read.h"
#include "tavesk/components/yelt/db_write.h"
#include "tavesk/components/yelt/model.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sql.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace tavesk::components::yelt {

class rawPrepare;

namespace raw_detail {

// What the record mapping knows of a record type: its model's description (the model may be
// registered or not) or its YELT_RECORD description.
struct recordType {
  const modelDesc* model = nullptr;
  const recordDesc* record = nullptr;
  std::string typeName;
};

template <typename T>
concept modelType = requires { yeltModelDesc(static_cast<const T*>(nullptr)); };
template <typename T>
concept recordOnly = model_detail::declaredRecord<T> && !modelType<T>;
template <typename T>
concept record = modelType<T> || recordOnly<T>;
template <typename T>
concept value = model_detail::recordValue<T>();

template <typename T>
  requires record<T>
recordType recordTypeOf() {
  recordType t;
  if constexpr (modelType<T>) {
    t.model = &yeltModelDesc(static_cast<const T*>(nullptr));
  } else {
    t.record = &yeltRecordDesc(static_cast<const T*>(nullptr));
  }
  t.typeName = model_detail::prettyName<T>();
  return t;
}

// Where the values of one column go: one variable, or a list that gets one element per row.
// stage converts into a place of its own; commit hands what was staged over.
class valueSink {
 public:
  virtual ~valueSink() = default;
  // The field kind of the variable's type (model.h) and whether NULL empties it.
  virtual int kind() const = 0;
  virtual bool nullable() const = 0;
  virtual cx_common::Status stage(const sqldb::Value& v) = 0;
  virtual void commit() = 0;
};

// Where records go: one record (staged as a copy of the caller's) or a list.
class recordSink {
 public:
  virtual ~recordSink() = default;
  virtual const recordType& type() const = 0;
  // The record to fill next: the staged copy (one record) or a new element of the staged list.
  virtual void* next() = 0;
  virtual void commit() = 0;
};

template <typename T>
class oneValue final : public valueSink {
 public:
  explicit oneValue(T* dst) : dst_(dst) {}
  int kind() const override { return model_detail::field<T>::kind(); }
  bool nullable() const override { return model_detail::field<T>::shape != fieldShape::plain; }
  cx_common::Status stage(const sqldb::Value& v) override {
    T fresh{};
    if (auto st = model_detail::field<T>::set(fresh, v); !st) return st;
    staged_ = std::move(fresh);
    return {};
  }
  void commit() override { *dst_ = std::move(staged_); }

 private:
  T* dst_;
  T staged_{};
};

template <typename T>
class valueList final : public valueSink {
 public:
  explicit valueList(std::vector<T>* dst) : dst_(dst) {}
  int kind() const override { return model_detail::field<T>::kind(); }
  bool nullable() const override { return model_detail::field<T>::shape != fieldShape::plain; }
  cx_common::Status stage(const sqldb::Value& v) override {
    T fresh{};
    if (auto st = model_detail::field<T>::set(fresh, v); !st) return st;
    work_.push_back(std::move(fresh));
    return {};
  }
  void commit() override { *dst_ = std::move(work_); }

 private:
  std::vector<T>* dst_;
  std::vector<T> work_;
};

// A record, std::optional of one or std::shared_ptr to one.
template <typename T, typename Holder>
class oneRecord final : public recordSink {
 public:
  explicit oneRecord(Holder* dst) : dst_(dst), type_(recordTypeOf<T>()) {}
  const recordType& type() const override { return type_; }
  void* next() override {
    if constexpr (std::is_same_v<Holder, T>) {
      staged_ = *dst_;
    } else {
      staged_ = *dst_ ? T(**dst_) : T{};
    }
    return &staged_;
  }
  void commit() override {
    if constexpr (std::is_same_v<Holder, T>) {
      *dst_ = std::move(staged_);
    } else if constexpr (std::is_same_v<Holder, std::optional<T>>) {
      *dst_ = std::move(staged_);
    } else if (*dst_) {
      **dst_ = std::move(staged_);
    } else {
      *dst_ = std::make_shared<T>(std::move(staged_));
    }
  }

 private:
  Holder* dst_;
  recordType type_;
  T staged_{};
};

// A list of records or of std::shared_ptr to records.
template <typename T, typename E>
class recordList final : public recordSink {
 public:
  explicit recordList(std::vector<E>* dst) : dst_(dst), type_(recordTypeOf<T>()) {}
  const recordType& type() const override { return type_; }
  void* next() override {
    if constexpr (std::is_same_v<E, T>) {
      return &work_.emplace_back();
    } else {
      return work_.emplace_back(std::make_shared<T>()).get();
    }
  }
  void commit() override { *dst_ = std::move(work_); }

 private:
  std::vector<E>* dst_;
  recordType type_;
  std::vector<E> work_;
};

// One destination as QueryRow and QueryRows see it.
struct dest {
  enum class Mode { kNotPointer, kValue, kRecord, kValueList, kRecordList };
  Mode mode = Mode::kNotPointer;
  std::unique_ptr<valueSink> values;
  std::unique_ptr<recordSink> records;
};

template <typename T>
struct isVector : std::false_type {};
template <typename E>
struct isVector<std::vector<E>> : std::true_type {
  using element = E;
};
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {
  using inner = T;
};
template <typename T>
struct isShared : std::false_type {};
template <typename T>
struct isShared<std::shared_ptr<T>> : std::true_type {
  using inner = T;
};

// A record of the mapping: T itself, std::optional<T> or std::shared_ptr<T>.
template <typename H>
constexpr bool recordHolder() {
  if constexpr (record<H>) {
    return true;
  } else if constexpr (isOptional<H>::value) {
    return record<typename isOptional<H>::inner>;
  } else if constexpr (isShared<H>::value) {
    return record<typename isShared<H>::inner>;
  } else {
    return false;
  }
}
template <typename H>
struct recordOf {
  using type = H;
};
template <typename T>
struct recordOf<std::optional<T>> {
  using type = T;
};
template <typename T>
struct recordOf<std::shared_ptr<T>> {
  using type = T;
};

template <typename P>
constexpr bool knownTarget() {
  if constexpr (value<P> || recordHolder<P>()) {
    return true;
  } else if constexpr (isVector<P>::value) {
    using E = typename isVector<P>::element;
    if constexpr (isShared<E>::value) {
      return record<typename isShared<E>::inner>;
    } else {
      return value<E> || record<E>;
    }
  } else {
    return false;
  }
}
template <typename D>
constexpr bool isList() {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<D>>) {
    return isVector<std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<D>>>>::value;
  } else {
    return false;
  }
}

template <typename D>
dest makeDest(D&& d) {
  using A = std::remove_cvref_t<D>;
  dest out;
  if constexpr (std::is_pointer_v<A>) {
    using P = std::remove_pointer_t<A>;
    static_assert(!std::is_const_v<P>, "a raw query's destination is a pointer to a variable it may change");
    static_assert(knownTarget<P>(),
                  "a raw query reads into values, records of models or of YELT_RECORD, and lists of them "
                  "(see raw_set.h)");
    if (d == nullptr) return out;
    if constexpr (value<P>) {
      out.mode = dest::Mode::kValue;
      out.values = std::make_unique<oneValue<P>>(d);
    } else if constexpr (recordHolder<P>()) {
      out.mode = dest::Mode::kRecord;
      out.records = std::make_unique<oneRecord<typename recordOf<P>::type, P>>(d);
    } else {
      using E = typename isVector<P>::element;
      if constexpr (value<E>) {
        out.mode = dest::Mode::kValueList;
        out.values = std::make_unique<valueList<E>>(d);
      } else if constexpr (record<E>) {
        out.mode = dest::Mode::kRecordList;
        out.records = std::make_unique<recordList<E, E>>(d);
      } else {
        out.mode = dest::Mode::kRecordList;
        out.records = std::make_unique<recordList<typename isShared<E>::inner, E>>(d);
      }
    }
  }
  return out;
}

template <typename... S>
std::vector<std::string> names(S&&... s) {
  return {std::string(std::forward<S>(s))...};
}

}  // namespace raw_detail

class rawSet {
 public:
  // Run by `o`, which outlives it.
  rawSet(Sql query, std::vector<FlatArg> args, orm* o) : query_(std::move(query)), args_(std::move(args)), orm_(o) {}

  // Runs the text as a command with the arguments flattened (lists become several arguments,
  // times text in the alias's zone).
  cx_common::Result<sqldb::Result> Exec() const;
  // A new raw query with the same text and these arguments in place of the old ones.
  rawSet SetArgs(std::vector<FlatArg> args) const { return rawSet(query_, std::move(args), orm_); }
  // The text prepared on the Ormer's querier (under the query log when Debug is on).
  cx_common::Result<std::unique_ptr<rawPrepare>> Prepare() const;

  // The first row: value destinations take its columns in order (as many as it has), or the one
  // record destination is filled by column name (a registered model by its columns, relations
  // as a related record holding the key; any other record by each field's column, nested records
  // left alone). ErrNoRows when there is none, and the destinations stay as they were.
  // Throws Panic "<RawSeter.QueryRow> all args must be use ptr" for a destination that is no
  // pointer (or null) and "<RawSeter.QueryRow> now support one struct only. see #384" for a
  // record beside another destination.
  template <typename... D>
  cx_common::Status QueryRow(D&&... containers) const {
    static_assert(sizeof...(D) > 0, "QueryRow needs a destination");
    static_assert((!raw_detail::isList<D>() && ...), "QueryRow reads one row: lists are QueryRows' destinations");
    std::vector<raw_detail::dest> dests;
    (dests.push_back(raw_detail::makeDest(std::forward<D>(containers))), ...);
    return queryRow(dests);
  }
  // Every row, into lists: one list per column, or one list of records (nested records of a
  // YELT_RECORD filled from the same row). The lists are replaced when there are rows and keep
  // what they held when there are none. The rows read.
  // Throws Panic "<RawSeter.QueryRows> all args must be use ptr slice" for a destination that is
  // no pointer to a list, "<RawSeter.QueryRow> now support one struct only. see #384" for a list
  // of records beside another destination, and "<RawSeter.QueryRows> needs a destination" for
  // none.
  template <typename... D>
  cx_common::Result<int64_t> QueryRows(D&&... containers) const {
    std::vector<raw_detail::dest> dests;
    (dests.push_back(raw_detail::makeDest(std::forward<D>(containers))), ...);
    return queryRows(dests);
  }

  // The rows as text values (NULL: no value) of the columns named in `cols` (none: every
  // column), in the result's order, a name listed twice taken twice: a map by column name per
  // row, a list per row, or one list of every row's values. The container is replaced (an empty
  // one when there are no rows). The rows read.
  template <typename... S>
  cx_common::Result<int64_t> Values(std::vector<Params>& container, S&&... cols) const {
    return readValues(&container, raw_detail::names(std::forward<S>(cols)...));
  }
  template <typename... S>
  cx_common::Result<int64_t> ValuesList(std::vector<ParamsList>& container, S&&... cols) const {
    return readValues(&container, raw_detail::names(std::forward<S>(cols)...));
  }
  template <typename... S>
  cx_common::Result<int64_t> ValuesFlat(ParamsList& container, S&&... cols) const {
    return readValues(&container, raw_detail::names(std::forward<S>(cols)...));
  }

  // Key/value rows: the text of `keyCol` (NULL: "") maps to the text of `valueCol` (NULL: no
  // value), a repeated key keeping its last row. RowsToMap replaces `result` with the map;
  // RowsToStruct stores each value in the field of the record named by the key (user_name:
  // UserName), rows whose key names no field skipped. Throws Panic "<RawSeter> RowsTo unknown
  // key, value column name `k: v`" when the result lacks either column, and RowsToStruct
  // "<RawSeter> RowsTo unsupport type `T` need ptr struct" for anything but a pointer to a record.
  cx_common::Result<int64_t> RowsToMap(Params& result, std::string_view keyCol, std::string_view valueCol) const;
  template <typename D>
  cx_common::Result<int64_t> RowsToStruct(D&& ptrStruct, std::string_view keyCol, std::string_view valueCol) const {
    using A = std::remove_cvref_t<D>;
    if constexpr (std::is_pointer_v<A> && raw_detail::record<std::remove_pointer_t<A>>) {
      if (ptrStruct != nullptr) {
        raw_detail::oneRecord<std::remove_pointer_t<A>, std::remove_pointer_t<A>> sink(ptrStruct);
        return rowsToStruct(sink, keyCol, valueCol);
      }
    }
    unsupportedRowsTo(model_detail::prettyName<A>());
  }

 private:
  // The text with the dialect's marks.
  std::string text() const;
  // The text run as a query with the flattened arguments.
  cx_common::Result<sqldb::Rows> query() const;
  cx_common::Status queryRow(std::vector<raw_detail::dest>& dests) const;
  cx_common::Result<int64_t> queryRows(std::vector<raw_detail::dest>& dests) const;
  cx_common::Result<int64_t> readValues(valuesContainer container, const std::vector<std::string>& cols) const;
  cx_common::Result<int64_t> rowsToStruct(raw_detail::recordSink& sink, std::string_view keyCol,
                                          std::string_view valueCol) const;
  [[noreturn]] static void unsupportedRowsTo(const std::string& typeName);

  Sql query_;
  std::vector<FlatArg> args_;
  orm* orm_;
};

// A prepared raw query.
class rawPrepare {
 public:
  explicit rawPrepare(std::unique_ptr<stmtQuerier> stmt) : stmt_(std::move(stmt)) {}

  // Runs the statement with `args` as given; ErrStmtClosed after Close.
  cx_common::Result<sqldb::Result> Exec(const Args& args);
  // Closes the statement; its result, on every call.
  cx_common::Status Close();

 private:
  std::unique_ptr<stmtQuerier> stmt_;
  bool closed_ = false;
};

}  // namespace tavesk::components::yelt
