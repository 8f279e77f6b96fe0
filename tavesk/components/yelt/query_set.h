// Query sets: the fluent, table-level query over a registered model. The caller narrows one with
// filters, exclusions, ordering, grouping, paging and related-table selection, then runs a
// terminal operation, which hands the collected settings to the engine of the Ormer's dialect.
//
//   querySet qs(model, &ormer);
//   auto adults = qs.Filter("age__gte", 18).OrderBy("-age").Limit(10);
//   std::vector<User> users;
//   auto n = adults.RelatedSel().All(users);
//
// Building never touches the database, and every building operation returns a new query set:
// the receiver, and every query set derived from it before, stay as they were. A query set holds
// no lock; one may serve as the base for derivations in several threads. Building mistakes (a
// bad argument kind, an empty filter) throw Panic; database failures come back as results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/condition.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_read.h"
#include "tavesk/components/yelt/db_write.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/sql.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

class insertSet;

class querySet {
 public:
  // A query set over `mi` (table alias T0) run by `o`, which outlives it.
  querySet(const modelInfo* mi, orm* o) : mi_(mi), orm_(o) {}

  // ---- building ----------------------------------------------------------------------------
  // The condition gains an AND field term (Filter), an AND NOT field term (Exclude) or an AND raw
  // SQL term (Where), with the failures of Condition's And, AndNot and AndExpr.
  template <typename... A>
  querySet Filter(std::string_view expr, A&&... args) const {
    querySet out = *this;
    out.cond_ = condOrEmpty().And(expr, std::forward<A>(args)...);
    return out;
  }
  template <typename... A>
  querySet Exclude(std::string_view expr, A&&... args) const {
    querySet out = *this;
    out.cond_ = condOrEmpty().AndNot(expr, std::forward<A>(args)...);
    return out;
  }
  template <typename... A>
  querySet Where(const Sql& query, A&&... args) const {
    querySet out = *this;
    out.cond_ = condOrEmpty().AndExpr(query, std::forward<A>(args)...);
    return out;
  }
  // Replaces the whole condition (null: none).
  querySet SetCond(const Condition* cond) const;
  // The condition, or null when there is none.
  const Condition* GetCond() const { return cond_ ? &*cond_ : nullptr; }

  // `limit`, and `offset` when a second argument follows (further ones are ignored). Each is an
  // integer of any width; any other kind throws Panic "ToInt64 need numeric not `<kind>`".
  template <typename... A>
  querySet Limit(const sqldb::Value& limit, const A&... args) const {
    const sqldb::Value rest[] = {sqldb::Value(), sqldb::Value(args)...};
    return withLimit(limit, sizeof...(A) > 0 ? &rest[1] : nullptr);
  }
  querySet Offset(const sqldb::Value& offset) const;

  // Replace the GROUP BY / ORDER BY paths ("-" in front for descending); resolved only when a
  // statement is built.
  template <typename... S>
  querySet GroupBy(S&&... exprs) const {
    return withGroups({std::string(std::forward<S>(exprs))...});
  }
  template <typename... S>
  querySet OrderBy(S&&... exprs) const {
    return withOrders({std::string(std::forward<S>(exprs))...});
  }
  querySet Distinct() const;

  // No argument: the depth becomes DefaultRelsDepth. Otherwise each text is a relation path
  // appended to the related list and each integer becomes the depth; any other kind throws
  // Panic "<QuerySeter.RelatedSel> wrong param kind: <value>".
  template <typename... A>
  querySet RelatedSel(const A&... params) const {
    return withRelated({sqldb::Value(params)...});
  }

  // ---- terminal operations ----------------------------------------------------------------
  cx_common::Result<int64_t> Count() const;
  // Whether a row matches; a failed count is the error, not "no row".
  cx_common::Result<bool> Exist() const;
  cx_common::Result<int64_t> Update(const UpdateParams& values) const;
  // The rows deleted, and the error of the statement or of the related-record rules after it.
  writeCount Delete() const;

  // Reads into a record, a std::vector of records or of std::shared_ptr to records; `cols`
  // empty: every column. The rows read.
  template <typename C, typename... S>
  cx_common::Result<int64_t> All(C& container, S&&... cols) const {
    auto target = RowsInto(container);
    return readBatch(*target, {std::string(std::forward<S>(cols))...});
  }
  // Reads the one matching row into a record: ErrNoRows when none matches, ErrMultiRows when
  // more do (it reads at most two rows; with two, the record holds the first). That limit
  // applies to this read only; the query set keeps its own.
  template <typename C, typename... S>
  cx_common::Status One(C& container, S&&... cols) const {
    auto target = RowsInto(container);
    return readOne(*target, {std::string(std::forward<S>(cols))...});
  }
  // The values of `exprs` (empty: every column, by field name): one map per row, one list per
  // row, or the one expression's values of every row.
  template <typename... S>
  cx_common::Result<int64_t> Values(std::vector<Params>& results, S&&... exprs) const {
    return readValues(&results, {std::string(std::forward<S>(exprs))...});
  }
  template <typename... S>
  cx_common::Result<int64_t> ValuesList(std::vector<ParamsList>& results, S&&... exprs) const {
    return readValues(&results, {std::string(std::forward<S>(exprs))...});
  }
  cx_common::Result<int64_t> ValuesFlat(ParamsList& result, std::string_view expr) const;

  // The prepared insert of this query set's model (see insert_set.h).
  cx_common::Result<std::unique_ptr<insertSet>> PrepareInsert() const;

  // Not available on query sets (raw queries have them): throw Panic ErrNotImplement.
  [[noreturn]] cx_common::Result<int64_t> RowsToMap(Params& result, std::string_view keyCol,
                                                    std::string_view valueCol) const;
  template <typename T>
  [[noreturn]] cx_common::Result<int64_t> RowsToStruct(T& /*ptrStruct*/, std::string_view keyCol,
                                                       std::string_view valueCol) const {
    notImplemented(keyCol, valueCol);
  }

  // ---- the settings, for the engine and for tests -----------------------------------------
  const modelInfo* model() const { return mi_; }
  const querySettings& settings() const { return settings_; }

 private:
  Condition condOrEmpty() const { return cond_ ? *cond_ : NewCondition(); }
  querySet withLimit(const sqldb::Value& limit, const sqldb::Value* offset) const;
  querySet withGroups(std::vector<std::string> groups) const;
  querySet withOrders(std::vector<std::string> orders) const;
  querySet withRelated(std::vector<sqldb::Value> params) const;
  cx_common::Result<int64_t> readBatch(rowsTarget& target, std::vector<std::string> cols) const;
  cx_common::Status readOne(rowsTarget& target, std::vector<std::string> cols) const;
  cx_common::Result<int64_t> readValues(valuesContainer container, std::vector<std::string> exprs) const;
  [[noreturn]] static void notImplemented(std::string_view keyCol, std::string_view valueCol);
  // Readies the Ormer's sharding; the dialect of its alias.
  const dbBaser& ready() const;

  const modelInfo* mi_;
  std::optional<Condition> cond_;
  querySettings settings_;
  orm* orm_;
};

}  // namespace tavesk::components::yelt
