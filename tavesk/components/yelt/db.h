// The dialect interface dbBaser: the one seam between the ORM's generic SQL engine dbBase and the
// databases it speaks to. The engine implements every operation in its generic form; a dialect
// derives from the engine and replaces only the operations in which its database differs. The
// engine reaches every database-dependent step through `ins`, the dialect object it is part of,
// so that a dialect's replacement is used from inside the generic code as well.
//
// Dialect objects hold no state of their own: one object per driver type serves every alias and
// task at once (see dbBasers in orm.h).
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/db_read.h"
#include "tavesk/components/yelt/db_write.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sql.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

// Made by the queriers, the model registry, query sets and conditions.
class dbQuerier;
struct modelInfo;
struct fieldInfo;
class querySet;
class Condition;

class dbBaser {
 public:
  virtual ~dbBaser() = default;

  // ---- writing rows (db_write.cpp): records are of mi's type; `tz` is the alias's zone ----------
  // The columns and values of the fields named in `cols` (field names or columns), auto fields
  // left out, the version field too when `skipAuto`, and 1 for it when `insert`. Values of fields
  // whose name or column is a secret name are marked secret. Throws Panic for an unknown name.
  virtual cx_common::Status collectValues(const modelInfo* mi, void* ind, std::span<const std::string> cols,
                                          bool skipAuto, bool insert, std::vector<std::string>* names,
                                          Args& values, const sqldb::TimeZone& tz) const = 0;
  // The value of one field (stamping auto_now fields into the record).
  virtual cx_common::Result<sqldb::Value> collectFieldValue(const modelInfo* mi, const fieldInfo* fi, void* ind,
                                                            bool insert, const sqldb::TimeZone& tz) const = 0;
  virtual pkValue getExistPk(const modelInfo* mi, const void* ind) const = 0;
  virtual pkValue getExistVersion(const modelInfo* mi, const void* ind) const = 0;
  // The new id.
  virtual cx_common::Result<int64_t> Insert(dbQuerier* q, const modelInfo* mi, void* ind,
                                            const sqldb::TimeZone& tz) const = 0;
  // One row per names.size() values; `isMulti`: the rows affected, else the new id.
  virtual cx_common::Result<int64_t> InsertValue(dbQuerier* q, const modelInfo* mi, bool isMulti,
                                                 std::span<const std::string> names, const Args& values) const = 0;
  // Statements of up to `bulk` rows (at least 2).
  virtual writeCount InsertMulti(dbQuerier* q, const modelInfo* mi, std::span<void* const> inds, int bulk,
                                 const sqldb::TimeZone& tz) const = 0;
  virtual cx_common::Result<preparedInsert> PrepareInsert(dbQuerier* q, const modelInfo* mi) const = 0;
  virtual cx_common::Result<int64_t> InsertStmt(stmtQuerier* stmt, const modelInfo* mi, void* ind,
                                                const sqldb::TimeZone& tz) const = 0;
  // `args`: the conflict column first, then "column=expression" assignments.
  virtual cx_common::Result<int64_t> InsertOrUpdate(dbQuerier* q, const modelInfo* mi, void* ind, const alias* a,
                                                    std::span<const Sql> args) const = 0;
  // The rows affected; `cols` empty: every column.
  virtual cx_common::Result<int64_t> Update(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz,
                                            std::span<const std::string> cols) const = 0;
  // The parameters that `args` stand for, compared with the field `fi` (null: none).
  virtual sqldb::Args getFlatParams(const fieldInfo* fi, std::span<const FlatArg> args,
                                    const sqldb::TimeZone& tz) const = 0;
  // The registered alias `name`; throws Panic "unknown DataBase alias name <name>" when none.
  virtual std::shared_ptr<const alias> getDbAlias(std::string_view name) const = 0;

  // ---- reading, deleting and batches (db_read.cpp); `qs` may be null -----------------------------
  // Reads the row of `ind`'s key (or of the named columns) and replaces the whole record with it.
  virtual cx_common::Status Read(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz, bool lock,
                                 std::span<const std::string> cols) const = 0;
  // The rows deleted, and the error of the related-record rules that ran after.
  virtual writeCount Delete(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz,
                            std::span<const std::string> cols) const = 0;
  virtual cx_common::Result<int64_t> UpdateBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                                 const Condition* cond, const UpdateParams& params,
                                                 const sqldb::TimeZone& tz) const = 0;
  virtual writeCount DeleteBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi, const Condition* cond,
                                 const sqldb::TimeZone& tz) const = 0;
  // Runs the related-record rules of `mi` for the deleted rows of `keys`.
  virtual cx_common::Status deleteRels(dbQuerier* q, const modelInfo* mi, std::span<const sqldb::Value> keys,
                                       const sqldb::TimeZone& tz) const = 0;
  virtual cx_common::Result<int64_t> Count(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                           const Condition* cond, const sqldb::TimeZone& tz) const = 0;
  // Stores the scanned `values` of `cols` into `ind`; throws Panic "Raw value: ..." on a failure.
  virtual void setColsValues(const modelInfo* mi, void* ind, std::span<const std::string> cols,
                             std::span<const sqldb::Value> values, const sqldb::TimeZone& tz) const = 0;
  // A database value as the field `fi` holds it.
  virtual cx_common::Result<sqldb::Value> convertValueFromDB(const fieldInfo* fi, const sqldb::Value& v,
                                                             const sqldb::TimeZone& tz) const = 0;
  // Stores a converted value in the field `fi` of `ind`; the value stored.
  virtual cx_common::Result<sqldb::Value> setFieldValue(const fieldInfo* fi, const sqldb::Value& v,
                                                        void* ind) const = 0;
  // Reads the rows `cond` matches into `container`; the number of rows found (in one-record mode
  // too). Throws Panic for a container of another model and for unknown column names.
  virtual cx_common::Result<int64_t> ReadBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                               const Condition* cond, rowsTarget& container,
                                               const sqldb::TimeZone& tz, std::span<const std::string> cols) const = 0;
  // Reads the values of `exprs` (field paths; empty: every column, named by field) of the rows
  // `cond` matches into `container`; the number of rows read.
  virtual cx_common::Result<int64_t> ReadValues(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                                const Condition* cond, std::span<const std::string> exprs,
                                                valuesContainer container, const sqldb::TimeZone& tz) const = 0;
  // The database's tables into `out`; an error keeps what was gathered.
  virtual cx_common::Status GetTables(dbQuerier* q, tableSet& out) const = 0;

  // The dialect's column types by field kind, or null when it has none.
  virtual const std::map<std::string, std::string>* DbTypes() const = 0;
  // Rewrites the left side of a condition on `fi` for the operator `op`, in place.
  virtual void GenerateOperatorLeftCol(const fieldInfo* fi, std::string_view op, std::string& leftCol) const = 0;
  // Whether an insert into `mi` returns the new key itself (and then adds what it needs to
  // `query`).
  virtual bool HasReturningID(const modelInfo* mi, std::string& query) const = 0;
  // Whether the index `name` exists on `table`.
  virtual bool IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const = 0;
  // The largest row count a LIMIT takes.
  virtual uint64_t MaxLimit() const = 0;
  // The SQL of a condition operator ("exact", "gt", ...).
  virtual std::string OperatorSQL(std::string_view op) const = 0;
  // Turns the engine's "?" marks into the database's own, in place.
  virtual void ReplaceMarks(std::string& query) const = 0;
  // Reads the rows of a query set into `container` keyed by `keyCol`; the number of rows read.
  virtual cx_common::Result<int64_t> RowsTo(dbQuerier* db, querySet* qs, const modelInfo* mi, const Condition* cond,
                                            std::any& container, std::string_view keyCol, std::string_view valueCol,
                                            const sqldb::TimeZone& tz) const = 0;
  // The query that lists a table's columns, and the one that lists the tables.
  virtual std::string ShowColumnsQuery(std::string_view table) const = 0;
  virtual std::string ShowTablesQuery() const = 0;
  // Whether an UPDATE may join other tables.
  virtual bool SupportUpdateJoin() const = 0;
  // The character that quotes table and column names.
  virtual std::string TableQuote() const = 0;
  // A time read from the database, and one about to be written to it, put into the zone `tz`.
  virtual void TimeFromDB(sqldb::Time& t, const sqldb::TimeZone& tz) const = 0;
  virtual void TimeToDB(sqldb::Time& t, const sqldb::TimeZone& tz) const = 0;
  // Moves the key sequences of `mi` past the keys just written to `autoFields`.
  virtual cx_common::Status setval(dbQuerier* db, const modelInfo* mi, std::span<const std::string> autoFields) const = 0;

  // The SQL of the condition operator `op` on the field `fi` of `mi` ("= ?", "IN (?, ?)",
  // "IS NULL") and the parameters of its marks, made from `args`; throws Panic on arguments that
  // do not suit the operator.
  virtual std::pair<std::string, std::vector<sqldb::Value>> GenerateOperatorSQL(
      const modelInfo* mi, const fieldInfo* fi, std::string_view op, const std::vector<sqldb::Value>& args,
      const sqldb::TimeZone& tz) const = 0;
  // ---- the catalogue and inserted keys --------------------------------------------------------
  // The columns of `table`, each name with (name, type, nullable) as the database states them.
  virtual cx_common::Result<columnListing> GetColumns(dbQuerier* db, std::string_view table) const = 0;
  // The id an insert run without RETURNING reports (the driver's last insert id).
  virtual cx_common::Result<int64_t> insertedId(const sqldb::Result& res) const = 0;
};

// The generic engine. Not used on its own: every dialect derives from it.
class dbBase : public dbBaser {
 public:
  // ---- writing rows (db_write.cpp) ----
  cx_common::Status collectValues(const modelInfo* mi, void* ind, std::span<const std::string> cols, bool skipAuto,
                                  bool insert, std::vector<std::string>* names, Args& values,
                                  const sqldb::TimeZone& tz) const override;
  cx_common::Result<sqldb::Value> collectFieldValue(const modelInfo* mi, const fieldInfo* fi, void* ind, bool insert,
                                                    const sqldb::TimeZone& tz) const override;
  pkValue getExistPk(const modelInfo* mi, const void* ind) const override;
  pkValue getExistVersion(const modelInfo* mi, const void* ind) const override;
  cx_common::Result<int64_t> Insert(dbQuerier* q, const modelInfo* mi, void* ind,
                                    const sqldb::TimeZone& tz) const override;
  cx_common::Result<int64_t> InsertValue(dbQuerier* q, const modelInfo* mi, bool isMulti,
                                         std::span<const std::string> names, const Args& values) const override;
  writeCount InsertMulti(dbQuerier* q, const modelInfo* mi, std::span<void* const> inds, int bulk,
                         const sqldb::TimeZone& tz) const override;
  cx_common::Result<preparedInsert> PrepareInsert(dbQuerier* q, const modelInfo* mi) const override;
  cx_common::Result<int64_t> InsertStmt(stmtQuerier* stmt, const modelInfo* mi, void* ind,
                                        const sqldb::TimeZone& tz) const override;
  cx_common::Result<int64_t> InsertOrUpdate(dbQuerier* q, const modelInfo* mi, void* ind, const alias* a,
                                            std::span<const Sql> args) const override;
  cx_common::Result<int64_t> Update(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz,
                                    std::span<const std::string> cols) const override;
  sqldb::Args getFlatParams(const fieldInfo* fi, std::span<const FlatArg> args,
                            const sqldb::TimeZone& tz) const override;
  std::shared_ptr<const alias> getDbAlias(std::string_view name) const override;

  // ---- reading, deleting and batches (db_read.cpp) ----
  cx_common::Status Read(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz, bool lock,
                         std::span<const std::string> cols) const override;
  writeCount Delete(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz,
                    std::span<const std::string> cols) const override;
  cx_common::Result<int64_t> UpdateBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                         const Condition* cond, const UpdateParams& params,
                                         const sqldb::TimeZone& tz) const override;
  writeCount DeleteBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi, const Condition* cond,
                         const sqldb::TimeZone& tz) const override;
  cx_common::Status deleteRels(dbQuerier* q, const modelInfo* mi, std::span<const sqldb::Value> keys,
                               const sqldb::TimeZone& tz) const override;
  cx_common::Result<int64_t> Count(dbQuerier* q, const querySettings* qs, const modelInfo* mi, const Condition* cond,
                                   const sqldb::TimeZone& tz) const override;
  void setColsValues(const modelInfo* mi, void* ind, std::span<const std::string> cols,
                     std::span<const sqldb::Value> values, const sqldb::TimeZone& tz) const override;
  cx_common::Result<sqldb::Value> convertValueFromDB(const fieldInfo* fi, const sqldb::Value& v,
                                                     const sqldb::TimeZone& tz) const override;
  cx_common::Result<sqldb::Value> setFieldValue(const fieldInfo* fi, const sqldb::Value& v, void* ind) const override;
  cx_common::Result<int64_t> ReadBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                       const Condition* cond, rowsTarget& container, const sqldb::TimeZone& tz,
                                       std::span<const std::string> cols) const override;
  cx_common::Result<int64_t> ReadValues(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                        const Condition* cond, std::span<const std::string> exprs,
                                        valuesContainer container, const sqldb::TimeZone& tz) const override;
  cx_common::Status GetTables(dbQuerier* q, tableSet& out) const override;

  const std::map<std::string, std::string>* DbTypes() const override;
  void GenerateOperatorLeftCol(const fieldInfo* fi, std::string_view op, std::string& leftCol) const override;
  bool HasReturningID(const modelInfo* mi, std::string& query) const override;
  // Throws Panic(ErrNotImplement): each dialect gives its own.
  bool IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const override;
  uint64_t MaxLimit() const override;
  // Throws Panic(ErrNotImplement): each dialect gives its own.
  std::string OperatorSQL(std::string_view op) const override;
  void ReplaceMarks(std::string& query) const override;
  cx_common::Result<int64_t> RowsTo(dbQuerier* db, querySet* qs, const modelInfo* mi, const Condition* cond,
                                    std::any& container, std::string_view keyCol, std::string_view valueCol,
                                    const sqldb::TimeZone& tz) const override;
  // Both throw Panic(ErrNotImplement): each dialect gives its own.
  std::string ShowColumnsQuery(std::string_view table) const override;
  std::string ShowTablesQuery() const override;
  bool SupportUpdateJoin() const override;
  std::string TableQuote() const override;
  void TimeFromDB(sqldb::Time& t, const sqldb::TimeZone& tz) const override;
  void TimeToDB(sqldb::Time& t, const sqldb::TimeZone& tz) const override;
  cx_common::Status setval(dbQuerier* db, const modelInfo* mi, std::span<const std::string> autoFields) const override;
  // Runs ShowColumnsQuery with the table name as its parameter; three texts per row.
  cx_common::Result<columnListing> GetColumns(dbQuerier* db, std::string_view table) const override;
  cx_common::Result<int64_t> insertedId(const sqldb::Result& res) const override;

  std::pair<std::string, std::vector<sqldb::Value>> GenerateOperatorSQL(const modelInfo* mi, const fieldInfo* fi,
                                                                        std::string_view op,
                                                                        const std::vector<sqldb::Value>& args,
                                                                        const sqldb::TimeZone& tz) const override;

  // `name` between the dialect's quotes: `name`.
  std::string quoted(std::string_view name) const;

 protected:
  dbBase() : ins(this) {}
  dbBase(const dbBase&) = delete;
  dbBase& operator=(const dbBase&) = delete;

  // The dialect object this engine is part of.
  const dbBaser* const ins;
};

}  // namespace tavesk::components::yelt
