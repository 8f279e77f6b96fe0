// Many-to-many queries: the links between one record and the records of one of its
// many-to-many relations, kept as rows of the relation's link table. An Ormer makes one with
// QueryM2M; it adds, removes, tests, clears and counts links.
//
//   auto m2m = o->QueryM2M(&post, "Tags");
//   auto n = m2m.Add(&tag1, &tag2);     // two rows in one statement
//   auto on = m2m.Exist(&tag1);         // Result<bool>
//   auto gone = m2m.Remove(tag2.Id);    // a record or a bare key
//
// A many-to-many query refers to its record and Ormer, which outlive it, and belongs to the
// Ormer's task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/db_write.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/query_set.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

// One argument of a many-to-many operation: a record (by reference or by value), a key value, or
// a std::vector of either, which stands for its elements.
class linkArg {
 public:
  enum class Kind : uint8_t { kRecord, kValue, kList };

  template <typename T>
    requires std::is_constructible_v<sqldb::Value, T>
  linkArg(T&& v) : kind_(Kind::kValue), value_(std::forward<T>(v)) {}
  template <typename T>
    requires modelType<T>
  linkArg(T* p) : kind_(Kind::kRecord), record_(recordRef(p)) {}
  template <typename T>
    requires modelType<T>
  linkArg(const std::shared_ptr<T>& p) : kind_(Kind::kRecord), record_(recordRef(p)) {}
  template <typename T>
    requires modelType<T>
  linkArg(const T& r) : kind_(Kind::kRecord), record_(recordRef(r)) {}
  template <typename E>
  linkArg(const std::vector<E>& list) : kind_(Kind::kList) {
    for (const auto& e : list) list_.emplace_back(e);
  }

  Kind kind() const { return kind_; }
  const sqldb::Value& value() const { return value_; }
  const recordRef& record() const { return *record_; }
  const std::vector<linkArg>& list() const { return list_; }

 private:
  Kind kind_;
  sqldb::Value value_;
  std::optional<recordRef> record_;
  std::vector<linkArg> list_;
};

class queryM2M {
 public:
  // The links of the record `ind` of `mi` through the many-to-many field `fi`; `qs` is a query
  // set on the link model for the Ormer `o`.
  queryM2M(const modelInfo* mi, const fieldInfo* fi, void* ind, querySet qs, orm* o)
      : mi_(mi), fi_(fi), ind_(ind), qs_(std::move(qs)), orm_(o) {}

  // Links the record to each record or key given (lists stand for their elements). Arguments
  // after the first that are plain values are the values of the link table's other columns, in
  // their order, and go into every row. One statement; the rows inserted. Throws ErrMissPK for a
  // record (or a linked one) without key.
  template <typename... A>
  cx_common::Result<int64_t> Add(A&&... args) const {
    return add({linkArg(std::forward<A>(args))...});
  }
  // Removes the links to the records or keys given; the rows deleted.
  template <typename... A>
  writeCount Remove(A&&... args) const {
    return remove({linkArg(std::forward<A>(args))...});
  }
  // Whether the record is linked to that record or key; a failed count is the error.
  cx_common::Result<bool> Exist(linkArg other) const;
  // Removes every link of the record; the rows deleted.
  writeCount Clear() const;
  // The number of links of the record.
  cx_common::Result<int64_t> Count() const;

 private:
  cx_common::Result<int64_t> add(std::vector<linkArg> args) const;
  writeCount remove(std::vector<linkArg> args) const;
  // The link query set narrowed to this record's links (a copy: qs_ keeps no condition).
  querySet mine() const;
  // The key of a linked record or the key value given.
  sqldb::Value otherKey(const linkArg& a, std::string_view who) const;

  const modelInfo* mi_;
  const fieldInfo* fi_;
  void* ind_;
  querySet qs_;
  orm* orm_;
};

}  // namespace tavesk::components::yelt
