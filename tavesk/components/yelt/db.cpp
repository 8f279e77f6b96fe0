/*
 * Supplies the engine's defaults for the steps in which databases differ, and the reading of a
 * table's columns. A default either does nothing, returns a fixed answer or throws Panic where no
 * generic form exists. Shared code calls these steps through `ins`, so a dialect's override takes
 * effect there too. GetColumns obtains the query that way and leaves running it to readColumns.
 */
#include "tavesk/components/yelt/db.h"

#include "tavesk/components/yelt/dialects.h"
#include "tavesk/components/yelt/errors.h"

namespace tavesk::components::yelt {

const std::map<std::string, std::string>* dbBase::DbTypes() const { return nullptr; }

void dbBase::GenerateOperatorLeftCol(const fieldInfo*, std::string_view, std::string&) const {}

bool dbBase::HasReturningID(const modelInfo*, std::string&) const { return false; }

// A dialect that omits this override still compiles; the Panic comes only when the call is made.
bool dbBase::IndexExists(dbQuerier*, std::string_view, std::string_view) const { throw Panic(ErrNotImplement); }

// The largest uint64_t, 2^64 - 1.
uint64_t dbBase::MaxLimit() const { return 18446744073709551615ULL; }

std::string dbBase::OperatorSQL(std::string_view) const { throw Panic(ErrNotImplement); }

void dbBase::ReplaceMarks(std::string&) const {}

cx_common::Result<int64_t> dbBase::RowsTo(dbQuerier*, querySet*, const modelInfo*, const Condition*, std::any&,
                                          std::string_view, std::string_view, const sqldb::TimeZone&) const {
  // Reports zero rows without running a query or touching the container.
  return 0;
}

std::string dbBase::ShowColumnsQuery(std::string_view) const { throw Panic(ErrNotImplement); }

std::string dbBase::ShowTablesQuery() const { throw Panic(ErrNotImplement); }

bool dbBase::SupportUpdateJoin() const { return true; }

std::string dbBase::TableQuote() const { return "`"; }

// Only the zone is assigned here; a dialect needing other adjustments overrides this.
void dbBase::TimeFromDB(sqldb::Time& t, const sqldb::TimeZone& tz) const { t.zone = tz; }

void dbBase::TimeToDB(sqldb::Time& t, const sqldb::TimeZone& tz) const { t.zone = tz; }

cx_common::Status dbBase::setval(dbQuerier*, const modelInfo*, std::span<const std::string>) const {
  return cx_common::Ok();
}

std::string dbBase::quoted(std::string_view name) const {
  const std::string q = ins->TableQuote();
  std::string out;
  out.reserve(name.size() + 2 * q.size());
  out += q;
  out += name;
  out += q;
  return out;
}

}  // namespace tavesk::components::yelt

namespace tavesk::components::yelt {

cx_common::Result<columnListing> dbBase::GetColumns(dbQuerier* db, std::string_view table) const {
  std::string query = ins->ShowColumnsQuery(table);
  // Must follow ShowColumnsQuery, as it rewrites the marks in that finished text before the query
  // is run.
  ins->ReplaceMarks(query);
  return readColumns(db, query, table);
}

cx_common::Result<int64_t> dbBase::insertedId(const sqldb::Result& res) const { return res.LastInsertId(); }

cx_common::Result<columnListing> readColumns(dbQuerier* db, std::string_view query, std::string_view param) {
  auto rows = db->Query(query, Args(sqldb::Args{sqldb::Value(std::string(param))}));
  if (!rows) return cx_common::Fail(rows.error());
  columnListing out;
  sqldb::Value name, type, nullable;
  // One set of values serves every row, so each row's texts are extracted before the next Scan.
  while (rows->Next()) {
    if (auto st = rows->Scan({&name, &type, &nullable}); !st) {
      (void)rows->Close();
      return cx_common::Fail(st.error());
    }
    // Keyed by column name: a repeated name replaces the earlier entry.
    out[catalogueText(name)] = {catalogueText(name), catalogueText(type), catalogueText(nullable)};
  }
  // Next() also ends the loop when reading breaks off, so without this check a partial listing
  // would pass as complete.
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  return out;
}

std::string catalogueText(const sqldb::Value& v) {
  // Catalogue values may arrive as text, bytes or integers; all become plain text, so an integer 1
  // gives "1" and null gives an empty string.
  switch (v.kind()) {
    case sqldb::Kind::kNull: return "";
    case sqldb::Kind::kText:
    case sqldb::Kind::kBytes: return v.AsText();
    case sqldb::Kind::kInt64: return std::to_string(v.AsInt64());
    case sqldb::Kind::kUint64: return std::to_string(v.AsUint64());
    default: return v.DebugString();
  }
}

}  // namespace tavesk::components::yelt
