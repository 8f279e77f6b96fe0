// The five dialects: one class per database, each the generic engine with the operations in
// which its database differs replaced. One object of each is made at package start and held in
// dbBasers (orm.h). Their operator and column-type maps are in dialect_tables.h.
//
// Catalogue queries take the table and index names as parameters, never written into the text.
#pragma once

#include <string>
#include <string_view>

#include "tavesk/components/yelt/db.h"

namespace tavesk::components::yelt {

// What MySQL and TiDB share: their operator and type maps and their catalogue queries.
class dbBaseMysqlFamily : public dbBase {
 public:
  const std::map<std::string, std::string>* DbTypes() const override;
  std::string OperatorSQL(std::string_view op) const override;
  std::string ShowTablesQuery() const override;
  std::string ShowColumnsQuery(std::string_view table) const override;
  bool IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const override;
};

// MySQL and MariaDB.
class dbBaseMysql : public dbBaseMysqlFamily {
 public:
  // On a duplicate key the row's columns take their new values, or the expression of a
  // "column=expression" argument. Names are the model's columns (others throw); no conflict
  // column is named.
  cx_common::Result<int64_t> InsertOrUpdate(dbQuerier* q, const modelInfo* mi, void* ind, const alias* a,
                                            std::span<const Sql> args) const override;
};

// TiDB: MySQL's maps and catalogue queries, and no upsert (the engine's refuses it).
class dbBaseTidb : public dbBaseMysqlFamily {};

// PostgreSQL: double-quoted names, $n placeholders, keys returned by RETURNING.
class dbBasePostgres : public dbBase {
 public:
  const std::map<std::string, std::string>* DbTypes() const override;
  std::string OperatorSQL(std::string_view op) const override;
  std::string TableQuote() const override;
  // Numbers the "?" marks $1, $2, ... from the left; marks inside string literals (plain, E'..'
  // and dollar-quoted), quoted identifiers and comments are text and stay.
  void ReplaceMarks(std::string& query) const override;
  // Yes for an integer key; appends ` RETURNING "key"` to a non-empty `query`.
  bool HasReturningID(const modelInfo* mi, std::string& query) const override;
  // Without RETURNING the driver has no id to give: 0, the row written.
  cx_common::Result<int64_t> insertedId(const sqldb::Result& res) const override;
  cx_common::Status setval(dbQuerier* db, const modelInfo* mi, std::span<const std::string> autoFields) const override;
  bool SupportUpdateJoin() const override;
  uint64_t MaxLimit() const override;
  void GenerateOperatorLeftCol(const fieldInfo* fi, std::string_view op, std::string& leftCol) const override;
  std::string ShowTablesQuery() const override;
  std::string ShowColumnsQuery(std::string_view table) const override;
  bool IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const override;
};

class dbBaseSqlite : public dbBase {
 public:
  const std::map<std::string, std::string>* DbTypes() const override;
  std::string OperatorSQL(std::string_view op) const override;
  bool SupportUpdateJoin() const override;
  uint64_t MaxLimit() const override;
  // A date field is compared through DATE(column), whatever the operator.
  void GenerateOperatorLeftCol(const fieldInfo* fi, std::string_view op, std::string& leftCol) const override;
  std::string ShowTablesQuery() const override;
  std::string ShowColumnsQuery(std::string_view table) const override;
  // The pragma's six columns per row; the not-null flag stands as the third text.
  cx_common::Result<columnListing> GetColumns(dbQuerier* db, std::string_view table) const override;
  // Throws Panic with the error when the index listing fails.
  bool IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const override;
};

// Oracle: checked by its SQL only. Names are upper-cased for the catalogue.
class dbBaseOracle : public dbBase {
 public:
  const std::map<std::string, std::string>* DbTypes() const override;
  std::string OperatorSQL(std::string_view op) const override;
  std::string ShowTablesQuery() const override;
  std::string ShowColumnsQuery(std::string_view table) const override;
  cx_common::Result<columnListing> GetColumns(dbQuerier* db, std::string_view table) const override;
  bool IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const override;
  // Marks ":column"; the table is named as it is, without the querier's sharding.
  cx_common::Result<int64_t> InsertValue(dbQuerier* q, const modelInfo* mi, bool isMulti,
                                         std::span<const std::string> names, const Args& values) const override;
};

// `query` run with `param` bound; three texts per row (name, type, nullable) under the name.
cx_common::Result<columnListing> readColumns(dbQuerier* db, std::string_view query, std::string_view param);
// A catalogue value as text: NULL empty, numbers in decimal.
std::string catalogueText(const sqldb::Value& v);

}  // namespace tavesk::components::yelt
