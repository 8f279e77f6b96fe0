/*
 * Supplies what each database does differently from the generic engine: operator and type lookups,
 * catalogue queries, placeholders, key returns and two inserts of their own. Catalogue names and
 * row values travel as bound arguments, while the model's table and column names are quoted into
 * the text. Where a dialect's marks may differ, the finished text goes through ReplaceMarks just
 * before it is sent, so marks must appear in binding order. The helpers at the top keep no state.
 * Failed statements come back as error results, except in the index checks, which answer false or,
 * for SQLite, throw.
 */
#include "tavesk/components/yelt/dialects.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>

#include <map>
#include <string>
#include <vector>

#include "tavesk/components/yelt/dialect_tables.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {
namespace {

// The key is built as a string because these maps compare std::string only. The text is returned
// as a copy, so an absent operator can simply give an empty one.
std::string lookup(const std::map<std::string, std::string>& table, std::string_view op) {
  auto it = table.find(std::string(op));
  return it == table.end() ? std::string() : it->second;
}

// The count a one-row catalogue query answers; a failed query or scan counts as 0.
int64_t countOf(sqldb::Row row) {
  // The value is read untyped and parsed from its text, so 2 and "2" count alike; a text that is
  // no number gives 0.
  sqldb::Value v;
  if (!row.Scan({&v})) return 0;
  return StrTo(catalogueText(v)).Int64().value_or(0);
}

// The order given must be the order of the marks in the query. Each view is copied into a string
// of its own, so callers may pass temporaries such as Oracle's upper-cased names.
Args boundTexts(std::initializer_list<std::string_view> params) {
  sqldb::Args out;
  for (std::string_view p : params) out.emplace_back(std::string(p));
  return Args(std::move(out));
}

// '$' counts because PostgreSQL allows it inside a name: in a$b$ the word runs on and no dollar
// quote opens.
bool isIdentChar(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Where the text that opens at `i` with `quote` ends (one past the closing quote); a doubled
// quote stands for itself, and with `backslash` a backslash escapes the next character.
size_t quotedEnd(std::string_view s, size_t i, char quote, bool backslash) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (backslash && s[j] == '\\') {
      // Steps over the escaped character, so an escaped quote does not close the text. A backslash
      // at the very end moves j past the size and the loop stops.
      ++j;
    } else if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  // An unclosed text runs to the end, so the caller copies the rest unchanged.
  return s.size();
}

// The dollar-quote tag ("$tag$" or "$$") opening at `i`, or empty.
std::string_view dollarTag(std::string_view s, size_t i) {
  size_t j = i + 1;
  // A tag cannot start with a digit, which keeps a parameter such as $1 from being read as an
  // opening quote.
  if (j < s.size() && (absl::ascii_isalpha(static_cast<unsigned char>(s[j])) || s[j] == '_')) {
    while (j < s.size() && (absl::ascii_isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  }
  if (j < s.size() && s[j] == '$') return s.substr(i, j + 1 - i);
  return {};
}

}  // namespace

// ---- MySQL -------------------------------------------------------------------------------------

const std::map<std::string, std::string>* dbBaseMysqlFamily::DbTypes() const { return &mysqlTypes; }
std::string dbBaseMysqlFamily::OperatorSQL(std::string_view op) const { return lookup(mysqlOperators, op); }
std::string dbBaseMysqlFamily::ShowTablesQuery() const {
  return "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema = "
         "DATABASE()";
}
std::string dbBaseMysqlFamily::ShowColumnsQuery(std::string_view) const {
  return "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.columns WHERE table_schema = "
         "DATABASE() AND table_name = ?";
}
bool dbBaseMysqlFamily::IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const {
  // The catalogue has one row for each column of an index, so an index on two columns counts 2;
  // that is why the test is for more than 0.
  return countOf(db->QueryRow("SELECT count(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
                              "AND table_name = ? AND index_name = ?",
                              boundTexts({table, name}))) > 0;
}

// Works in three steps: the arguments are checked and sorted into expressions by column, the
// model's values are collected, and one statement is built from both. A wrong name throws in the
// first step, before anything is sent; later failures are returned.
cx_common::Result<int64_t> dbBaseMysql::InsertOrUpdate(dbQuerier* q, const modelInfo* mi, void* ind, const alias* a,
                                                       std::span<const Sql> args) const {
  // Every name is one of the model's columns; only the expressions are SQL, constant texts of the
  // program (Sql).
  std::map<std::string, std::string_view> exprs;  // by column
  for (const Sql& arg : args) {
    const std::string_view text = arg.Text();
    const size_t eq = text.find('=');
    // Exactly one '=' makes an assignment: "count=count+1" gives the name count and the expression
    // count+1. With none or several, the whole text is looked up as a name.
    const bool assignment = eq != std::string_view::npos && text.find('=', eq + 1) == std::string_view::npos;
    const std::string name = absl::AsciiStrToLower(std::string(assignment ? text.substr(0, eq) : text));
    const fieldInfo* fi = mi->fields.GetByAny(name);
    if (!fi) throw Panic("wrong db field/column name `" + name + "` for model `" + mi->fullName + "`");
    // Keyed by the field's column, because the loop below searches by column. A bare name leaves
    // no entry, and of two expressions for one column the later wins.
    if (assignment) exprs[fi->column] = text.substr(eq + 1);
  }

  std::vector<std::string> names;
  Args values;
  if (auto st = ins->collectValues(mi, ind, mi->fields.dbcols, true, true, &names, values, a->TZ); !st) {
    return cx_common::Fail(st.error());
  }
  // With no column the statement would end right after UPDATE, which MySQL does not accept.
  if (names.empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "model `" + mi->fullName + "` has no column to insert");
  }
  std::vector<std::string> assignments;
  Args updates;
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = exprs.find(names[i]);
    if (it != exprs.end()) {
      assignments.push_back("`" + names[i] + "`=" + std::string(it->second));
    } else {
      assignments.push_back("`" + names[i] + "`=?");
      updates.push_back(Arg(values[i], values.secret(i)));
    }
  }
  // The marks of VALUES come first in the text, so the update values are held apart until the loop
  // is done. Id 3 and count 9 with "count=count+1" bind 3, 9, 3.
  for (size_t i = 0; i < updates.size(); ++i) values.push_back(Arg(updates[i], updates.secret(i)));
  const std::string Q = ins->TableQuote();
  std::string marks;
  for (size_t i = 0; i < names.size(); ++i) marks += i ? ", ?" : "?";
  std::string query = "INSERT INTO " + Q + q->Sharding(mi->table) + Q + " (" + Q + absl::StrJoin(names, Q + ", " + Q) +
                      Q + ") VALUES (" + marks + ") ON DUPLICATE KEY UPDATE " + absl::StrJoin(assignments, ", ");
  ins->ReplaceMarks(query);
  auto res = q->Exec(query, values);
  if (!res) return cx_common::Fail(res.error());
  return ins->insertedId(*res);
}

// ---- PostgreSQL --------------------------------------------------------------------------------

const std::map<std::string, std::string>* dbBasePostgres::DbTypes() const { return &postgresTypes; }
std::string dbBasePostgres::OperatorSQL(std::string_view op) const { return lookup(postgresOperators, op); }
std::string dbBasePostgres::TableQuote() const { return "\""; }

// Copies the statement piece by piece. Each turn takes one whole literal, quoted name, comment or
// word, or else a single character, so a '?' is numbered only when it is a piece of its own.
void dbBasePostgres::ReplaceMarks(std::string& query) const {
  if (query.find('?') == std::string::npos) return;
  const std::string_view s = query;
  std::string out;
  out.reserve(s.size() + 8);
  int n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool wordBefore = i > 0 && isIdentChar(s[i - 1]);
    size_t end = i + 1;
    if (c == '?') {
      out += "$" + std::to_string(++n);
      i = end;
      continue;
    }
    if (c == '\'') {
      end = quotedEnd(s, i, '\'', false);
    } else if ((c == 'E' || c == 'e') && !wordBefore && i + 1 < s.size() && s[i + 1] == '\'') {
      // The scan starts at the quote behind the E; started at i, it would take the real opening
      // quote for the closing one.
      end = quotedEnd(s, i + 1, '\'', true);
    } else if (c == '"') {
      end = quotedEnd(s, i, '"', false);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      end = s.find('\n', i);
      end = end == std::string_view::npos ? s.size() : end;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      // Block comments nest.
      int depth = 1;
      end = i + 2;
      while (end < s.size() && depth > 0) {
        // At the last character compare sees only one character and finds no match, so an unclosed
        // comment ends at the size of the text.
        if (s.compare(end, 2, "/*") == 0) {
          ++depth;
          end += 2;
        } else if (s.compare(end, 2, "*/") == 0) {
          --depth;
          end += 2;
        } else {
          ++end;
        }
      }
    } else if (c == '$' && !wordBefore) {
      const std::string_view tag = dollarTag(s, i);
      if (!tag.empty()) {
        // Only the same tag closes the text, so a $$ inside $q$ ... $q$ is skipped. A '$' without
        // a tag is copied alone.
        const size_t close = s.find(tag, i + tag.size());
        end = close == std::string_view::npos ? s.size() : close + tag.size();
      }
    } else {
      while (end < s.size() && isIdentChar(s[end]) && isIdentChar(c)) ++end;
    }
    out.append(s.substr(i, end - i));
    i = end;
  }
  // `s` is a view of `query` and must not be read after this.
  query = std::move(out);
}

bool dbBasePostgres::HasReturningID(const modelInfo* mi, std::string& query) const {
  const fieldInfo* pk = mi->fields.pk;
  // Any other key leaves `query` untouched, and insertedId then answers for the insert.
  if (!pk || !(pk->fieldType & IsIntegerField)) return false;
  if (!query.empty()) query += " RETURNING \"" + pk->column + "\"";
  return true;
}

cx_common::Result<int64_t> dbBasePostgres::insertedId(const sqldb::Result&) const { return 0; }

cx_common::Status dbBasePostgres::setval(dbQuerier* db, const modelInfo* mi,
                                         std::span<const std::string> autoFields) const {
  const std::string Q = ins->TableQuote();
  for (const std::string& column : autoFields) {
    // The column is needed twice: bound as text for pg_get_serial_sequence and quoted as a name
    // inside MAX.
    std::string query = "SELECT setval(pg_get_serial_sequence(?, ?), (SELECT MAX(" + Q + column + Q + ") FROM " + Q +
                        mi->table + Q + "));";
    ins->ReplaceMarks(query);
    // Stops at the first failure; sequences already moved stay moved.
    if (auto res = db->Exec(query, boundTexts({mi->table, column})); !res) return cx_common::Fail(res.error());
  }
  return cx_common::Ok();
}

bool dbBasePostgres::SupportUpdateJoin() const { return false; }
uint64_t dbBasePostgres::MaxLimit() const { return 0; }

void dbBasePostgres::GenerateOperatorLeftCol(const fieldInfo*, std::string_view op, std::string& leftCol) const {
  if (op == "contains" || op == "startswith" || op == "endswith") {
    // LIKE needs a text on its left, so the cast lets these operators work on other column types
    // too.
    leftCol = leftCol + "::text";
  } else if (op == "iexact" || op == "icontains" || op == "istartswith" || op == "iendswith") {
    // Pairs with the UPPER(?) in the operator's text; changing one side alone would break the
    // match regardless of case.
    leftCol = "UPPER(" + leftCol + "::text)";
  }
}

std::string dbBasePostgres::ShowTablesQuery() const {
  return "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema NOT IN "
         "('pg_catalog', 'information_schema')";
}

std::string dbBasePostgres::ShowColumnsQuery(std::string_view) const {
  return "SELECT column_name, data_type, is_nullable FROM information_schema.columns where table_schema NOT IN "
         "('pg_catalog', 'information_schema') and table_name = ?";
}

bool dbBasePostgres::IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const {
  std::string query = "SELECT COUNT(*) FROM pg_indexes WHERE tablename = ? AND indexname = ?";
  ins->ReplaceMarks(query);
  return countOf(db->QueryRow(query, boundTexts({table, name}))) > 0;
}

// ---- SQLite ------------------------------------------------------------------------------------

const std::map<std::string, std::string>* dbBaseSqlite::DbTypes() const { return &sqliteTypes; }
std::string dbBaseSqlite::OperatorSQL(std::string_view op) const { return lookup(sqliteOperators, op); }
bool dbBaseSqlite::SupportUpdateJoin() const { return false; }
// The largest signed 64-bit number, 2^63 - 1.
uint64_t dbBaseSqlite::MaxLimit() const { return 9223372036854775807ULL; }

void dbBaseSqlite::GenerateOperatorLeftCol(const fieldInfo* fi, std::string_view, std::string& leftCol) const {
  if (fi && fi->fieldType == TypeDateField) leftCol = "DATE(" + leftCol + ")";
}

std::string dbBaseSqlite::ShowTablesQuery() const { return "SELECT name FROM sqlite_master WHERE type = 'table'"; }
std::string dbBaseSqlite::ShowColumnsQuery(std::string_view) const { return "SELECT * FROM pragma_table_info(?)"; }

cx_common::Result<columnListing> dbBaseSqlite::GetColumns(dbQuerier* db, std::string_view table) const {
  auto rows = db->Query(ins->ShowColumnsQuery(table), boundTexts({table}));
  if (!rows) return cx_common::Fail(rows.error());
  columnListing out;
  sqldb::Value pos, name, type, notNull, dflt, key;
  while (rows->Next()) {
    if (auto st = rows->Scan({&pos, &name, &type, &notNull, &dflt, &key}); !st) {
      (void)rows->Close();
      return cx_common::Fail(st.error());
    }
    // The flag runs opposite to the other catalogues: "1" means NOT NULL, where information_schema
    // answers "NO".
    out[catalogueText(name)] = {catalogueText(name), catalogueText(type), catalogueText(notNull)};
  }
  // Next also ends the loop on an error; without this check a listing cut short would pass for a
  // complete one.
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  return out;
}

bool dbBaseSqlite::IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const {
  auto rows = db->Query("SELECT * FROM pragma_index_list(?)", boundTexts({table}));
  if (!rows) throw Panic(rows.error());
  // A vector takes a row of any width; the index name is the second value.
  std::vector<sqldb::Value> row;
  while (rows->Next()) {
    if (rows->Scan(row) && row.size() > 1 && catalogueText(row[1]) == name) {
      (void)rows->Close();
      return true;
    }
  }
  return false;
}

// ---- Oracle ------------------------------------------------------------------------------------

const std::map<std::string, std::string>* dbBaseOracle::DbTypes() const { return &oracleTypes; }
std::string dbBaseOracle::OperatorSQL(std::string_view op) const { return lookup(oracleOperators, op); }
std::string dbBaseOracle::ShowTablesQuery() const { return "SELECT TABLE_NAME FROM USER_TABLES"; }
std::string dbBaseOracle::ShowColumnsQuery(std::string_view) const {
  return "SELECT COLUMN_NAME, DATA_TYPE, NULLABLE FROM ALL_TAB_COLUMNS WHERE TABLE_NAME = ?";
}

cx_common::Result<columnListing> dbBaseOracle::GetColumns(dbQuerier* db, std::string_view table) const {
  std::string query = ins->ShowColumnsQuery(table);
  ins->ReplaceMarks(query);
  // Oracle keeps unquoted names in upper case, so "user" is bound as "USER".
  return readColumns(db, query, absl::AsciiStrToUpper(std::string(table)));
}

bool dbBaseOracle::IndexExists(dbQuerier* db, std::string_view table, std::string_view name) const {
  return countOf(db->QueryRow("SELECT COUNT(*) FROM USER_IND_COLUMNS, USER_INDEXES WHERE USER_IND_COLUMNS.INDEX_NAME "
                              "= USER_INDEXES.INDEX_NAME AND  USER_IND_COLUMNS.TABLE_NAME = ? AND "
                              "USER_IND_COLUMNS.INDEX_NAME = ?",
                              boundTexts({absl::AsciiStrToUpper(std::string(table)), absl::AsciiStrToUpper(std::string(name))}))) > 0;
}

cx_common::Result<int64_t> dbBaseOracle::InsertValue(dbQuerier* q, const modelInfo* mi, bool isMulti,
                                                     std::span<const std::string> names, const Args& values) const {
  // Also guards the division by names.size() below.
  if (names.empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "model `" + mi->fullName + "` has no column to insert");
  }
  std::vector<std::string> colMarks;
  for (const std::string& n : names) colMarks.push_back(":" + n);
  const std::string marks = absl::StrJoin(colMarks, ", ");
  const size_t rows = values.size() / names.size();
  std::string qmarks = marks;
  for (size_t i = 1; isMulti && i < rows; ++i) qmarks += "), (" + marks;
  const std::string Q = ins->TableQuote();
  std::string query = "INSERT INTO " + Q + mi->table + Q + " (" + Q + absl::StrJoin(names, Q + ", " + Q) + Q +
                      ") VALUES (" + qmarks + ")";
  ins->ReplaceMarks(query);
  auto res = q->Exec(query, values);
  if (!res) return cx_common::Fail(res.error());
  // Several rows give the number written, a single row its id.
  return isMulti ? res->RowsAffected() : ins->insertedId(*res);
}

}  // namespace tavesk::components::yelt
