// The five dialects by their SQL, through the recording querier: operator and column-type maps,
// quotes, limits, placeholders, left-column rewrites, key returns, catalogue queries, the MySQL
// upsert and Oracle's inserts. Oracle is checked this way only.
#include <gtest/gtest.h>

#include <absl/strings/str_replace.h>

#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_write_models_testing.h"
#include "tavesk/components/yelt/dialects.h"
#include "tavesk/components/yelt/dialects_models_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/querier_testing.h"

namespace tavesk::components::yelt::dialect_cases {
namespace {

using yelt_testing::Answer;
using yelt_testing::RecordingQuerier;
namespace wfx = yelt_write_fixture;
namespace dfx = yelt_dialect_fixture;

// Each of these five functions looks its dialect up when called, after package start has filled
// dbBasers; at throws if the entry is missing instead of handing back a null pointer.
const dbBaser* mysql() { return dbBasers.at(DRMySQL); }
const dbBaser* tidb() { return dbBasers.at(DRTiDB); }
const dbBaser* postgres() { return dbBasers.at(DRPostgres); }
const dbBaser* sqlite() { return dbBasers.at(DRSqlite); }
const dbBaser* oracle() { return dbBasers.at(DROracle); }

// The recording querier with a sharding rule: every table gets "_s1".
class ShardedQuerier final : public dbQuerier {
 public:
  // Keeps a reference, so the recorder must outlive this object. All calls land in that recorder,
  // and a test reads them there.
  explicit ShardedQuerier(RecordingQuerier& rec) : rec_(rec) {}
  cx_common::Result<sqldb::Result> Exec(std::string_view query, const Args& args) override {
    return rec_.Exec(query, args);
  }
  cx_common::Result<std::unique_ptr<stmtQuerier>> Prepare(std::string_view query) override {
    return rec_.Prepare(query);
  }
  cx_common::Result<sqldb::Rows> Query(std::string_view query, const Args& args) override {
    return rec_.Query(query, args);
  }
  sqldb::Row QueryRow(std::string_view query, const Args& args) override { return rec_.QueryRow(query, args); }
  // The only method that does not just forward: "counter" becomes "counter_s1", so a recorded
  // query shows whether the dialect asked for the sharded name.
  std::string Sharding(std::string_view table) override { return std::string(table) + "_s1"; }

 private:
  RecordingQuerier& rec_;
};

class Dialects : public ::testing::Test {
 protected:
  // The cache is global, so each test registers the four models afresh, and TearDown empties it
  // for the next one.
  void SetUp() override {
    modelCache.clean();
    auto st = RegisterModel<wfx::User, wfx::Counter, dfx::Label, dfx::Pair>();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(BootStrap());
    tz_ = sqldb::TimeZone::UTC();
  }
  void TearDown() override { modelCache.clean(); }
  template <typename T>
  static const modelInfo* model() {
    return modelCache.getByType<T>();
  }
  // Gives null for an unknown name, so tests check the pointer before they rely on it.
  const fieldInfo* field(const modelInfo* mi, const char* name) { return mi->fields.GetByAny(name); }

  RecordingQuerier rec_;
  sqldb::TimeZone tz_;
};

TEST_F(Dialects, OperatorTextsOfEveryDialect) {
  // One operator and the text each dialect must give for it. TiDB has no column because it shares
  // MySQL's map.
  struct Row {
    const char* op;
    const char* mysql;
    const char* postgres;
    const char* sqlite;
    const char* oracle;
  };
  // A raw string, so the backslash stands for itself and is not an escape of the C++ literal.
  const char* like = R"(LIKE ? ESCAPE '\')";
  // An empty text means that the operator is absent from that dialect's map. Oracle has only exact
  // and the four order comparisons, and the last two operators are in none of the maps.
  const Row rows[] = {
      {"exact", "= ?", "= ?", "= ?", "= ?"},
      {"iexact", "LIKE ?", "= UPPER(?)", like, ""},
      {"contains", "LIKE BINARY ?", "LIKE ?", like, ""},
      {"icontains", "LIKE ?", "LIKE UPPER(?)", like, ""},
      {"gt", "> ?", "> ?", "> ?", "> ?"},
      {"gte", ">= ?", ">= ?", ">= ?", ">= ?"},
      {"lt", "< ?", "< ?", "< ?", "< ?"},
      {"lte", "<= ?", "<= ?", "<= ?", "<= ?"},
      {"eq", "= ?", "= ?", "= ?", ""},
      {"ne", "!= ?", "!= ?", "!= ?", ""},
      {"startswith", "LIKE BINARY ?", "LIKE ?", like, ""},
      {"endswith", "LIKE BINARY ?", "LIKE ?", like, ""},
      {"istartswith", "LIKE ?", "LIKE UPPER(?)", like, ""},
      {"iendswith", "LIKE ?", "LIKE UPPER(?)", like, ""},
      {"nq", "", "", "", ""},
      {"in", "", "", "", ""},
  };
  for (const Row& r : rows) {
    // Names the operator in a failure message, since all rows share the same checks.
    SCOPED_TRACE(r.op);
    EXPECT_EQ(mysql()->OperatorSQL(r.op), r.mysql);
    EXPECT_EQ(tidb()->OperatorSQL(r.op), r.mysql);
    EXPECT_EQ(postgres()->OperatorSQL(r.op), r.postgres);
    EXPECT_EQ(sqlite()->OperatorSQL(r.op), r.sqlite);
    EXPECT_EQ(oracle()->OperatorSQL(r.op), r.oracle);
  }
  // The escape is one backslash between single quotes.
  EXPECT_EQ(sqlite()->OperatorSQL("contains").substr(std::string("LIKE ? ESCAPE ").size()),
            std::string("'") + '\\' + "'");
}

// A type text as the DDL builder fills it: sizes and digits 10, then 2; the column "flags".
std::string filled(const dbBaser* d, const char* key) {
  const auto* types = d->DbTypes();
  // A dialect may have no type map at all; the marker text then fails the comparison instead of a
  // null pointer being read.
  if (!types) return "<no types>";
  auto it = types->find(key);
  // An absent key gives an empty text, which is how the table below writes "not in this map".
  if (it == types->end()) return "";
  std::string text = absl::StrReplaceAll(it->second, {{"%COL%", "flags"}});
  // Each turn fills the first %d still left, so a text with two gets 10 and then 2, as in
  // numeric(10, 2), and a text with one takes 10 and ignores the 2.
  for (const char* n : {"10", "2"}) {
    const size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, n);
  }
  return text;
}

TEST_F(Dialects, ColumnTypesOfEveryDialect) {
  struct Row {
    const char* key;
    const char* mysql;
    const char* postgres;
    const char* sqlite;
    const char* oracle;
  };
  // PostgreSQL has no unsigned types, so its texts take a signed type and add a CHECK on the
  // column. For uint8 that is smallint with the range 0 to 255, and this is where %COL% is needed.
  const Row rows[] = {
      {"auto", "AUTO_INCREMENT NOT NULL PRIMARY KEY", "serial NOT NULL PRIMARY KEY",
       "integer NOT NULL PRIMARY KEY AUTOINCREMENT", ""},
      {"pk", "NOT NULL PRIMARY KEY", "NOT NULL PRIMARY KEY", "NOT NULL PRIMARY KEY", "NOT NULL PRIMARY KEY"},
      {"bool", "bool", "bool", "bool", "bool"},
      {"string", "varchar(10)", "varchar(10)", "varchar(10)", "VARCHAR2(10)"},
      {"string-text", "longtext", "text", "text", "VARCHAR2(10)"},
      {"time.Time-date", "date", "date", "date", "DATE"},
      {"time.Time", "datetime", "timestamp with time zone", "datetime", "TIMESTAMP"},
      {"int8", "tinyint", R"(smallint CHECK("flags" >= -128 AND "flags" <= 127))", "tinyint", "INTEGER"},
      {"int16", "smallint", "smallint", "smallint", "INTEGER"},
      {"int32", "integer", "integer", "integer", "INTEGER"},
      {"int64", "bigint", "bigint", "bigint", "INTEGER"},
      {"uint8", "tinyint unsigned", R"(smallint CHECK("flags" >= 0 AND "flags" <= 255))", "tinyint unsigned",
       "INTEGER"},
      {"uint16", "smallint unsigned", R"(integer CHECK("flags" >= 0))", "smallint unsigned", "INTEGER"},
      {"uint32", "integer unsigned", R"(bigint CHECK("flags" >= 0))", "integer unsigned", "INTEGER"},
      {"uint64", "bigint unsigned", R"(bigint CHECK("flags" >= 0))", "bigint unsigned", "INTEGER"},
      {"float64", "double precision", "double precision", "real", "NUMBER"},
      {"float64-decimal", "numeric(10, 2)", "numeric(10, 2)", "decimal", "NUMBER(10, 2)"},
      {"json", "", "json", "", ""},
      {"jsonb", "", "jsonb", "", ""},
  };
  // The filled texts are compared, not the raw templates, so a wrong number or place of the %d
  // marks shows up too.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(filled(mysql(), r.key), r.mysql);
    EXPECT_EQ(filled(tidb(), r.key), r.mysql);
    EXPECT_EQ(filled(postgres(), r.key), r.postgres);
    EXPECT_EQ(filled(sqlite(), r.key), r.sqlite);
    EXPECT_EQ(filled(oracle(), r.key), r.oracle);
  }
  // No key beyond the table's.
  EXPECT_EQ(mysql()->DbTypes()->size(), 17u);
  // PostgreSQL has all 19 keys listed above; MySQL and SQLite lack json and jsonb, which leaves
  // 17.
  EXPECT_EQ(postgres()->DbTypes()->size(), 19u);
  EXPECT_EQ(sqlite()->DbTypes()->size(), 17u);
  // Oracle lacks auto as well as the two JSON keys, which leaves 16.
  EXPECT_EQ(oracle()->DbTypes()->size(), 16u);
}

TEST_F(Dialects, QuotesLimitsAndUpdateJoins) {
  struct Row {
    const char* name;
    const dbBaser* d;
    const char* quote;
    uint64_t maxLimit;
    bool updateJoin;
  };
  // The first three dialects replace none of these methods, so their rows show the engine's own
  // answers: a backtick, 2^64 - 1 and true. SQLite's limit is 2^63 - 1.
  const Row rows[] = {
      {"mysql", mysql(), "`", 18446744073709551615ULL, true},
      {"tidb", tidb(), "`", 18446744073709551615ULL, true},
      {"oracle", oracle(), "`", 18446744073709551615ULL, true},
      {"postgres", postgres(), "\"", 0, false},
      {"sqlite", sqlite(), "`", 9223372036854775807ULL, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.d->TableQuote(), r.quote);
    EXPECT_EQ(r.d->MaxLimit(), r.maxLimit);
    EXPECT_EQ(r.d->SupportUpdateJoin(), r.updateJoin);
  }
}

TEST_F(Dialects, PostgresPlaceholders) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = ? AND b = ? OR c = ?", "SELECT * FROM t WHERE a = $1 AND b = $2 OR c = $3"},
      {"SELECT 1", "SELECT 1"},
      {"SELECT '?', \"a?\", ? -- ?", "SELECT '?', \"a?\", $1 -- ?"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT E'a\\'?', ?", "SELECT E'a\\'?', $1"},
      {"SELECT $$ ? $$, $q$ '?' $q$, ?", "SELECT $$ ? $$, $q$ '?' $q$, $1"},
      {"SELECT /* ? /* ? */ ? */ ?, ?\n-- ?\n, ?", "SELECT /* ? /* ? */ ? */ $1, $2\n-- ?\n, $3"},
      {"SELECT \"x\"\"?\", ?", "SELECT \"x\"\"?\", $1"},
      {"SELECT name?", "SELECT name$1"},
      {"SELECT 'open ?", "SELECT 'open ?"},
  };
  for (const Case& c : cases) {
    std::string q = c.in;
    // Rewrites the string in place, so each case works on a copy and keeps its input for the
    // message.
    postgres()->ReplaceMarks(q);
    EXPECT_EQ(q, c.out) << c.in;
    // The other dialects leave the marks.
    std::string m = c.in;
    mysql()->ReplaceMarks(m);
    EXPECT_EQ(m, c.in);
  }
}

TEST_F(Dialects, LeftColumnRewrites) {
  const fieldInfo* name = field(model<wfx::User>(), "name");
  const fieldInfo* day = field(model<dfx::Pair>(), "day");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(day, nullptr);
  // Runs the rewrite on a copy of the column, so one call can be compared with the expected text.
  auto left = [](const dbBaser* d, const fieldInfo* fi, const char* op, const char* col) {
    std::string s = col;
    d->GenerateOperatorLeftCol(fi, op, s);
    return s;
  };
  struct Pg {
    const char* op;
    const char* out;
  };
  // The four operators that ignore case are cast and upper-cased, the three that respect it are
  // only cast, and comparisons keep the bare column.
  const Pg pg[] = {
      {"contains", "T0.\"name\"::text"},          {"startswith", "T0.\"name\"::text"},
      {"endswith", "T0.\"name\"::text"},          {"iexact", "UPPER(T0.\"name\"::text)"},
      {"icontains", "UPPER(T0.\"name\"::text)"},  {"istartswith", "UPPER(T0.\"name\"::text)"},
      {"iendswith", "UPPER(T0.\"name\"::text)"},  {"exact", "T0.\"name\""},
      {"gt", "T0.\"name\""},
  };
  for (const Pg& c : pg) EXPECT_EQ(left(postgres(), name, c.op, "T0.\"name\""), c.out) << c.op;
  // SQLite goes by the field and not by the operator: the date column is wrapped for each of
  // these, the text column for none.
  for (const char* op : {"exact", "gt", "lte", "contains", "iexact", "in"}) {
    EXPECT_EQ(left(sqlite(), day, op, "T0.`day`"), "DATE(T0.`day`)") << op;
    EXPECT_EQ(left(sqlite(), name, op, "T0.`name`"), "T0.`name`") << op;
    // These three keep the engine's rewrite, which leaves the column as it is even for a date.
    for (const dbBaser* d : {mysql(), tidb(), oracle()}) {
      EXPECT_EQ(left(d, day, op, "T0.`day`"), "T0.`day`") << op;
      EXPECT_EQ(left(d, name, op, "T0.`name`"), "T0.`name`") << op;
    }
  }
}

TEST_F(Dialects, PostgresInsertReturnsIntegerKeysAndZeroForOthers) {
  // Stands for the one row that RETURNING "id" sends back. The 42 must come out as the insert's
  // id.
  Answer withId;
  withId.columns = {"id"};
  withId.rows = {{sqldb::Value(int64_t{42})}};
  rec_.Answer(withId);
  wfx::User u;
  u.Name = "ann";
  auto id = postgres()->Insert(&rec_, model<wfx::User>(), &u, tz_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 42);
  ASSERT_EQ(rec_.Calls().size(), 1u);
  // A returned key arrives as a row, so the insert has to be sent as a query and not with Exec.
  EXPECT_EQ(rec_.Calls()[0].operation, "db.QueryRow");
  // The automatic key is left out of the column list, and the six other columns are numbered $1 to
  // $6.
  EXPECT_EQ(rec_.Calls()[0].query,
            "INSERT INTO \"user\" (\"name\", \"age\", \"ver\", \"created\", \"updated\", \"meta\") VALUES ($1, $2, "
            "$3, $4, $5, $6) RETURNING \"id\"");

  rec_.ClearCalls();
  Answer noId;
  noId.rowsAffected = 1;
  noId.lastInsertId = 99;  // a driver without ids: what it says is not asked
  rec_.Answer(noId);
  dfx::Label l;
  l.Code = "x";
  auto none = postgres()->Insert(&rec_, model<dfx::Label>(), &l, tz_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);
  ASSERT_EQ(rec_.Calls().size(), 1u);
  // With a text key there is no row to read, so the same Insert takes the Exec path and its text
  // has no RETURNING.
  EXPECT_EQ(rec_.Calls()[0].operation, "db.Exec");
  EXPECT_EQ(rec_.Calls()[0].query, "INSERT INTO \"label\" (\"code\", \"hits\") VALUES ($1, $2)");

  // An empty text makes HasReturningID a plain question, so it must still be empty after a yes.
  std::string q;
  EXPECT_TRUE(postgres()->HasReturningID(model<wfx::User>(), q));
  EXPECT_EQ(q, "");
  EXPECT_FALSE(postgres()->HasReturningID(model<dfx::Label>(), q));
  EXPECT_FALSE(mysql()->HasReturningID(model<wfx::User>(), q));
}

TEST_F(Dialects, PostgresSetvalBindsTheNames) {
  const std::string cols[] = {"id", "ver"};
  ASSERT_TRUE(postgres()->setval(&rec_, model<wfx::User>(), cols));
  // Two columns make two statements, each with its own pair of names.
  ASSERT_EQ(rec_.Calls().size(), 2u);
  EXPECT_EQ(rec_.Calls()[0].query,
            "SELECT setval(pg_get_serial_sequence($1, $2), (SELECT MAX(\"id\") FROM \"user\"));");
  // Table and column are bound as texts for pg_get_serial_sequence, though the column also stands
  // quoted inside MAX.
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value("user"), sqldb::Value("id")}));
  EXPECT_EQ(rec_.Calls()[1].args, (sqldb::Args{sqldb::Value("user"), sqldb::Value("ver")}));

  rec_.ClearCalls();
  Answer fail;
  fail.error = cx_common::Error(cx_common::ErrorKind::kInternal, "no sequence");
  rec_.Answer(fail);
  auto st = postgres()->setval(&rec_, model<wfx::User>(), cols);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no sequence");
  // The first statement fails, so the one for "ver" must not be sent.
  EXPECT_EQ(rec_.Calls().size(), 1u);
}

TEST_F(Dialects, CatalogueTexts) {
  struct Row {
    const char* name;
    const dbBaser* d;
    const char* tables;
    const char* columns;
  };
  const char* myTables =
      "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema = "
      "DATABASE()";
  const char* myColumns =
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.columns WHERE table_schema = DATABASE() "
      "AND table_name = ?";
  const Row rows[] = {
      {"mysql", mysql(), myTables, myColumns},
      {"tidb", tidb(), myTables, myColumns},
      {"postgres", postgres(),
       "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema NOT IN "
       "('pg_catalog', 'information_schema')",
       "SELECT column_name, data_type, is_nullable FROM information_schema.columns where table_schema NOT IN "
       "('pg_catalog', 'information_schema') and table_name = ?"},
      {"sqlite", sqlite(), "SELECT name FROM sqlite_master WHERE type = 'table'",
       "SELECT * FROM pragma_table_info(?)"},
      {"oracle", oracle(), "SELECT TABLE_NAME FROM USER_TABLES",
       "SELECT COLUMN_NAME, DATA_TYPE, NULLABLE FROM ALL_TAB_COLUMNS WHERE TABLE_NAME = ?"},
  };
  // The name given here must not show up in the text; each column query has a mark in its place.
  // PostgreSQL's text still has "?", because the numbering is done only on the way to the
  // database.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.d->ShowTablesQuery(), r.tables);
    EXPECT_EQ(r.d->ShowColumnsQuery("o'brien"), r.columns);
  }
}

TEST_F(Dialects, IndexQueriesBindTheNames) {
  struct Row {
    const char* name;
    const dbBaser* d;
    const char* query;
    const char* table;
    const char* index;
  };
  const char* my =
      "SELECT count(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? AND "
      "index_name = ?";
  // The last two fields are the arguments expected. The test asks for o'brien and ix_a each time,
  // and only Oracle changes them, to upper case.
  const Row rows[] = {
      {"mysql", mysql(), my, "o'brien", "ix_a"},
      {"tidb", tidb(), my, "o'brien", "ix_a"},
      // Sent in PostgreSQL's own marks.
      {"postgres", postgres(), "SELECT COUNT(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2", "o'brien",
       "ix_a"},
      {"oracle", oracle(),
       "SELECT COUNT(*) FROM USER_IND_COLUMNS, USER_INDEXES WHERE USER_IND_COLUMNS.INDEX_NAME = "
       "USER_INDEXES.INDEX_NAME AND  USER_IND_COLUMNS.TABLE_NAME = ? AND USER_IND_COLUMNS.INDEX_NAME = ?",
       "O'BRIEN", "IX_A"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both answers are tried, so a dialect that only checked whether a row came back would fail on
    // the count of 0.
    for (int64_t count : {int64_t{1}, int64_t{0}}) {
      rec_.ClearCalls();
      Answer a;
      a.columns = {"count"};
      a.rows = {{sqldb::Value(count)}};
      rec_.Answer(a);
      EXPECT_EQ(r.d->IndexExists(&rec_, "o'brien", "ix_a"), count > 0);
      ASSERT_EQ(rec_.Calls().size(), 1u);
      EXPECT_EQ(rec_.Calls()[0].query, r.query);
      EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value(r.table), sqldb::Value(r.index)}));
    }
    // A failed count is false.
    Answer fail;
    // For these dialects an error cannot be told from a missing index: both give false. SQLite,
    // below, throws instead.
    fail.error = cx_common::Error(cx_common::ErrorKind::kInternal, "gone");
    rec_.Answer(fail);
    EXPECT_FALSE(r.d->IndexExists(&rec_, "o'brien", "ix_a"));
  }

  // SQLite reads the index list: the second value of each row is the name, compared exactly.
  rec_.ClearCalls();
  auto listing = [] {
    Answer a;
    a.columns = {"seq", "name", "unique", "origin", "partial"};
    // The wanted name is in the second row, so the search has to go past ix_b to find it.
    a.rows = {{sqldb::Value(int64_t{0}), sqldb::Value("ix_b"), sqldb::Value(int64_t{0}), sqldb::Value("c"),
               sqldb::Value(int64_t{0})},
              {sqldb::Value(int64_t{1}), sqldb::Value("ix_a"), sqldb::Value(int64_t{0}), sqldb::Value("c"),
               sqldb::Value(int64_t{0})}};
    return a;
  };
  rec_.Answer(listing());
  EXPECT_TRUE(sqlite()->IndexExists(&rec_, "o'brien", "ix_a"));
  EXPECT_EQ(rec_.Calls()[0].query, "SELECT * FROM pragma_index_list(?)");
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value("o'brien")}));
  rec_.Answer(listing());
  // A name that differs only in case goes through the whole list and is not found.
  EXPECT_FALSE(sqlite()->IndexExists(&rec_, "o'brien", "IX_A"));
  Answer fail;
  fail.error = cx_common::Error(cx_common::ErrorKind::kInternal, "no such table");
  rec_.Answer(fail);
  // A plain return would reach ADD_FAILURE, so the test passes only if the Panic carries the
  // query's own error.
  try {
    (void)sqlite()->IndexExists(&rec_, "o'brien", "ix_a");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Error().Text(), "no such table");
  }
}

TEST_F(Dialects, ColumnListings) {
  // SQLite: six values a row, read as nullable texts; (name, type, not-null flag).
  Answer six;
  six.columns = {"cid", "name", "type", "notnull", "dflt_value", "pk"};
  // The first row has a NULL default and the second a text, so both kinds must pass the scan. Of
  // the six values only the name, type and not-null flag are kept.
  six.rows = {{sqldb::Value(int64_t{0}), sqldb::Value("id"), sqldb::Value("INTEGER"), sqldb::Value(int64_t{1}),
               sqldb::Value(), sqldb::Value(int64_t{1})},
              {sqldb::Value(int64_t{1}), sqldb::Value("note"), sqldb::Value("TEXT"), sqldb::Value(int64_t{0}),
               sqldb::Value("'x'"), sqldb::Value(int64_t{0})}};
  rec_.Answer(six);
  auto cols = sqlite()->GetColumns(&rec_, "o'brien");
  ASSERT_TRUE(cols) << cols.error().Text();
  // The listing is a map keyed by column name, and the name is repeated as the first of the three
  // texts.
  EXPECT_EQ(*cols, (columnListing{{"id", {"id", "INTEGER", "1"}}, {"note", {"note", "TEXT", "0"}}}));
  EXPECT_EQ(rec_.Calls()[0].query, "SELECT * FROM pragma_table_info(?)");
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value("o'brien")}));

  // Oracle: three values a row, the table name upper-cased.
  rec_.ClearCalls();
  Answer three;
  three.columns = {"COLUMN_NAME", "DATA_TYPE", "NULLABLE"};
  three.rows = {{sqldb::Value("ID"), sqldb::Value("NUMBER"), sqldb::Value("N")}};
  rec_.Answer(three);
  cols = oracle()->GetColumns(&rec_, "user");
  ASSERT_TRUE(cols) << cols.error().Text();
  // The third text is the catalogue's own, here "N", and is not turned into a common form.
  EXPECT_EQ(*cols, (columnListing{{"ID", {"ID", "NUMBER", "N"}}}));
  EXPECT_EQ(rec_.Calls()[0].query, "SELECT COLUMN_NAME, DATA_TYPE, NULLABLE FROM ALL_TAB_COLUMNS WHERE TABLE_NAME = ?");
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value("USER")}));

  // PostgreSQL sends its own marks, the name bound.
  rec_.ClearCalls();
  cols = postgres()->GetColumns(&rec_, "o'brien");
  ASSERT_TRUE(cols) << cols.error().Text();
  // No rows is not an error: the result is good and the listing empty.
  EXPECT_TRUE(cols->empty());
  EXPECT_EQ(rec_.Calls()[0].query,
            "SELECT column_name, data_type, is_nullable FROM information_schema.columns where table_schema NOT IN "
            "('pg_catalog', 'information_schema') and table_name = $1");
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value("o'brien")}));

  // A failed query: the error, no listing.
  Answer fail;
  fail.error = cx_common::Error(cx_common::ErrorKind::kInternal, "denied");
  rec_.Answer(fail);
  cols = mysql()->GetColumns(&rec_, "user");
  ASSERT_FALSE(cols);
  EXPECT_EQ(cols.error().Text(), "denied");
}

TEST_F(Dialects, MysqlUpsert) {
  // Wraps the same recorder, so the plain and the sharded calls are read from one place.
  ShardedQuerier sharded(rec_);
  alias my;
  my.Driver = DRMySQL;
  my.DriverName = "mysql";
  my.TZ = tz_;
  wfx::Counter c;
  c.Id = 3;
  c.Count = 9;
  {
    const Sql args[] = {"id", "count=count+1"};
    // The alias is passed for its time zone, which the upsert needs when it collects the model's
    // values.
    auto r = mysql()->InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &my, args);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(rec_.Calls().size(), 1u);
    // The id has no expression, so it is set from a mark of its own, while count takes the
    // expression as written and needs no value.
    EXPECT_EQ(rec_.Calls()[0].query,
              "INSERT INTO `counter` (`id`, `count`) VALUES (?, ?) ON DUPLICATE KEY UPDATE `id`=?, `count`=count+1");
    // The values 3 and 9 fill the row, and the second 3 is the id again for the update.
    EXPECT_EQ(rec_.Calls()[0].args,
              (sqldb::Args{sqldb::Value(int64_t{3}), sqldb::Value(int64_t{9}), sqldb::Value(int64_t{3})}));
  }
  {
    // "id" alone names nothing to change: every column takes its new value. The table is sharded.
    rec_.ClearCalls();
    const Sql args[] = {"id"};
    auto r = mysql()->InsertOrUpdate(&sharded, model<wfx::Counter>(), &c, &my, args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(rec_.Calls()[0].query,
              "INSERT INTO `counter_s1` (`id`, `count`) VALUES (?, ?) ON DUPLICATE KEY UPDATE `id`=?, `count`=?");
    // Both columns are now bound twice, as 3, 9, 3, 9.
    EXPECT_EQ(rec_.Calls()[0].args.size(), 4u);
  }
  // The name is checked the same way with and without an expression, and the message must name
  // only the part before the '='.
  for (Sql bad : {Sql("nosuch=1"), Sql("nosuch")}) {
    rec_.ClearCalls();
    const Sql args[] = {bad};
    try {
      (void)mysql()->InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &my, args);
      ADD_FAILURE() << "no panic for " << bad.Text();
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), "wrong db field/column name `nosuch` for model `example.org/app.Counter`");
    }
    // The check comes before the statement is built, so nothing may have been sent.
    EXPECT_TRUE(rec_.Calls().empty());
  }
  // TiDB has no upsert of its own.
  alias ti;
  ti.Driver = DRTiDB;
  ti.DriverName = "tidb";
  const Sql args[] = {"id"};
  // TiDB shares MySQL's maps but not its upsert, which sits in the class for MySQL alone, so this
  // call reaches the engine's refusal.
  auto r = tidb()->InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &ti, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "`tidb` nonsupport InsertOrUpdate in drelm");
}

TEST_F(Dialects, OracleInsertMarksAndTable) {
  ShardedQuerier sharded(rec_);
  dfx::Pair p;
  p.A = "x";
  p.B = "y";
  const std::string names[] = {"a", "b"};
  // Must stand in the order of `names`, because InsertValue pairs them by position only.
  Args values{Arg(sqldb::Value("x")), Arg(sqldb::Value("y"))};
  auto id = oracle()->InsertValue(&sharded, model<dfx::Pair>(), false, names, values);
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_EQ(rec_.Calls().size(), 1u);
  // The querier would give "pair_s1", so the plain "pair" shows that Oracle's insert does not ask
  // it. Each mark is a colon and the column's name.
  EXPECT_EQ(rec_.Calls()[0].query, "INSERT INTO `pair` (`a`, `b`) VALUES (:a, :b)");
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value("x"), sqldb::Value("y")}));

  // Through the engine's Insert: every column marked by its name.
  rec_.ClearCalls();
  id = oracle()->Insert(&sharded, model<dfx::Pair>(), &p, tz_);
  ASSERT_TRUE(id) << id.error().Text();
  // The automatic id is left out, and the date column is marked like the others although the model
  // leaves it unset.
  EXPECT_EQ(rec_.Calls()[0].query, "INSERT INTO `pair` (`a`, `b`, `day`) VALUES (:a, :b, :day)");
}

}  // namespace
}  // namespace tavesk::components::yelt::dialect_cases
