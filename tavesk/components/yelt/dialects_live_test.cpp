// The dialects on real databases: an SQLite file, the live MariaDB (under "mysql" and, with
// TiDB's texts, under "tidb") and the live PostgreSQL. Catalogue queries find a table named
// "o'brien" and its index; the MySQL upsert, PostgreSQL's placeholders, key returns and setval.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_write_models_testing.h"
#include "tavesk/components/yelt/dialects.h"
#include "tavesk/components/yelt/dialects_models_testing.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/querier.h"

namespace tavesk::components::yelt::dialect_live_cases {
namespace {

namespace wfx = yelt_write_fixture;
namespace dfx = yelt_dialect_fixture;

// One database to run the whole suite against. The driver name picks the dialect, so the same
// MariaDB server can stand behind two entries with different texts.
struct Database {
  const char* name;
  std::string_view server;  // empty for SQLite
  const char* driverName;
  const char* quote;
};

const Database kDatabases[] = {
    {"sqlite3", "", "sqlite3", "`"},
    {"mysql", testing_sqlpeers::kMariaDB, "mysql", "`"},
    {"tidb", testing_sqlpeers::kMariaDB, "tidb", "`"},
    {"postgres", testing_sqlpeers::kPostgres, "postgres", "\""},
};

class DialectLive : public ::testing::TestWithParam<Database> {
 protected:
  // The model cache is shared by the whole process, so it is emptied before the models are
  // registered and again in TearDown; otherwise the next parameter would find them already there.
  void SetUp() override {
    modelCache.clean();
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // argument.
    ASSERT_TRUE((RegisterModel<wfx::User, wfx::Counter, dfx::Label>()));
    ASSERT_TRUE(BootStrap());

    const Database& d = GetParam();
    live_.Open(std::string("dialect-") + d.name, d.server, d.driverName, sqldb::TimeZone::UTC());
    // A fatal failure or a skip inside Open leaves only Open, so SetUp has to look for it before
    // using the alias.
    if (HasFatalFailure() || IsSkipped()) return;
    al_ = live_.al();
    db_ = &live_.db();
    q_ = live_.q();
    ASSERT_EQ(dialect()->TableQuote(), d.quote);
  }
  void TearDown() override { modelCache.clean(); }

  const dbBaser* dialect() const { return al_->DbBaser; }
  std::string q(const std::string& name) const { return GetParam().quote + name + GetParam().quote; }
  void exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // The first column of every row of `query` run with `args`.
  std::set<std::string> firstColumn(const std::string& query, const Args& args = {}) {
    std::set<std::string> out;
    auto rows = q_->Query(query, args);
    EXPECT_TRUE(rows) << query << ": " << rows.error().Text();
    if (!rows) return out;
    std::vector<sqldb::Value> row;
    while (rows->Next()) {
      EXPECT_TRUE(rows->Scan(row));
      if (!row.empty()) out.insert(catalogueText(row[0]));
    }
    EXPECT_TRUE(rows->Err());
    return out;
  }
  // Nothing drops these tables, so each test counts on a database that does not hold them yet.
  void makeObrien() {
    exec("CREATE TABLE " + q("o'brien") + " (" + q("id") + " INTEGER NOT NULL PRIMARY KEY, " + q("a") +
         " VARCHAR(20))");
    exec("CREATE INDEX " + q("ix_obrien_a") + " ON " + q("o'brien") + " (" + q("a") + ")");
  }

  yelt_testing::LiveAlias live_;
  std::shared_ptr<const alias> al_;
  // This pointer and q_ point to what live_ holds and are good only as long as it is.
  sqldb::DB* db_ = nullptr;
  dbWrapper* q_ = nullptr;
};

// The apostrophe would end a string literal if a query wrote the name into its text, so finding
// this table shows that the name is bound.
TEST_P(DialectLive, CatalogueFindsTheTableItsColumnsAndItsIndex) {
  makeObrien();
  EXPECT_EQ(firstColumn(dialect()->ShowTablesQuery()).count("o'brien"), 1u);
  EXPECT_TRUE(dialect()->IndexExists(q_, "o'brien", "ix_obrien_a"));
  EXPECT_FALSE(dialect()->IndexExists(q_, "o'brien", "ix_none"));
  // A prefix of the table's name must not match.
  EXPECT_FALSE(dialect()->IndexExists(q_, "o'", "ix_obrien_a"));
  auto cols = dialect()->GetColumns(q_, "o'brien");
  ASSERT_TRUE(cols) << cols.error().Text();
  ASSERT_EQ(cols->size(), 2u);
  ASSERT_EQ(cols->count("a"), 1u);
  EXPECT_EQ(cols->at("a")[0], "a");
  // SQLite gives the type as declared, VARCHAR(20). The servers give their own spelling,
  // varchar(20) or character varying, and "var" is common to both.
  EXPECT_NE(cols->at("a")[1].find(GetParam().server.empty() ? "VARCHAR" : "var"), std::string::npos)
      << cols->at("a")[1];
  if (GetParam().server.empty()) {
    // SQLite's third text is the not-null flag.
    EXPECT_EQ(cols->at("id")[2], "1");
    EXPECT_EQ(cols->at("a")[2], "0");
  } else {
    EXPECT_EQ(cols->at("id")[2], "NO");
    EXPECT_EQ(cols->at("a")[2], "YES");
  }
}

// Follows one row with id 5 through three upserts: the first inserts count 1, the second runs
// count+1 and leaves 2, the third has no expression and writes the model's 1 back.
TEST_P(DialectLive, Upserts) {
  exec("CREATE TABLE " + q("counter") + " (" + q("id") + " BIGINT NOT NULL PRIMARY KEY, " + q("count") +
       " BIGINT NOT NULL)");
  wfx::Counter c;
  c.Id = 5;
  c.Count = 1;
  const modelInfo* mi = modelCache.getByType<wfx::Counter>();
  const Sql args[] = {"id", "count=count+1"};
  auto first = dialect()->InsertOrUpdate(q_, mi, &c, al_.get(), args);
  const std::string driver = GetParam().driverName;
  // Neither dialect replaces the engine's upsert, and the engine refuses them by driver name.
  if (driver == "sqlite3" || driver == "tidb") {
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), "`" + driver + "` nonsupport InsertOrUpdate in drelm");
    return;
  }
  ASSERT_TRUE(first) << first.error().Text();
  auto second = dialect()->InsertOrUpdate(q_, mi, &c, al_.get(), args);
  ASSERT_TRUE(second) << second.error().Text();
  std::string read = "SELECT " + q("count") + " FROM " + q("counter") + " WHERE " + q("id") + " = ?";
  // Gives $1 on PostgreSQL and leaves the text alone on MariaDB. The rewritten text is used for
  // both reads.
  dialect()->ReplaceMarks(read);
  EXPECT_EQ(firstColumn(read, {sqldb::Value(int64_t{5})}), std::set<std::string>{"2"});
  // The conflict column alone changes nothing but the values it is given (here the same).
  const Sql keyOnly[] = {"id"};
  auto third = dialect()->InsertOrUpdate(q_, mi, &c, al_.get(), keyOnly);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(firstColumn(read, {sqldb::Value(int64_t{5})}), std::set<std::string>{"1"});
}

TEST_P(DialectLive, PostgresMarksKeysAndSequences) {
  if (std::string(GetParam().driverName) != "postgres") GTEST_SKIP() << "PostgreSQL only";
  // A raw statement with a mark inside a literal: the literal comes back as written.
  std::string raw = "SELECT '?' AS lit, ? AS val";
  dialect()->ReplaceMarks(raw);
  EXPECT_EQ(raw, "SELECT '?' AS lit, $1 AS val");
  sqldb::Value lit, val;
  // Only one value is bound. Had the mark in the literal been numbered too, the statement would
  // ask for two.
  ASSERT_TRUE(q_->QueryRow(raw, {sqldb::Value("x")}).Scan({&lit, &val}));
  EXPECT_EQ(catalogueText(lit), "?");
  EXPECT_EQ(catalogueText(val), "x");

  // A text key: the row is written, the id is 0.
  exec(R"(CREATE TABLE "label" ("code" VARCHAR(20) NOT NULL PRIMARY KEY, "hits" BIGINT NOT NULL))");
  dfx::Label l;
  l.Code = "k1";
  l.Hits = 3;
  auto id = dialect()->Insert(q_, modelCache.getByType<dfx::Label>(), &l, al_->TZ);
  ASSERT_TRUE(id) << id.error().Text();
  // The key is a text, so no RETURNING is added and the insert goes through insertedId.
  EXPECT_EQ(*id, 0);
  EXPECT_EQ(firstColumn(R"(SELECT "hits" FROM "label" WHERE "code" = 'k1')"), std::set<std::string>{"3"});

  // Three rows with keys of their own leave the sequence behind; setval moves it past them.
  exec(R"(CREATE TABLE "user" ("id" SERIAL PRIMARY KEY, "name" VARCHAR(100) NOT NULL, "age" INTEGER NOT NULL, )"
       R"("ver" BIGINT NOT NULL, "created" TIMESTAMP WITH TIME ZONE, "updated" TIMESTAMP WITH TIME ZONE, "meta" TEXT))");
  for (int k = 1; k <= 3; ++k) {
    // An id written by hand does not advance a SERIAL column's sequence, so without setval the
    // next insert would draw 1 and collide.
    exec("INSERT INTO \"user\" (\"id\", \"name\", \"age\", \"ver\") VALUES (" + std::to_string(k) + ", 'm', 0, 1)");
  }
  const modelInfo* user = modelCache.getByType<wfx::User>();
  const std::string autoCols[] = {"id"};
  ASSERT_TRUE(dialect()->setval(q_, user, autoCols));
  wfx::User u;
  u.Name = "next";
  auto next = dialect()->Insert(q_, user, &u, al_->TZ);
  ASSERT_TRUE(next) << next.error().Text();
  // MAX(id) is 3, and setval marks 3 as used, so the next key drawn is 4.
  EXPECT_EQ(*next, 4);
}

// The entry's name becomes the end of the test's name, as in Upserts/tidb, so it must be unique
// and use only characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Databases, DialectLive, ::testing::ValuesIn(kDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::dialect_live_cases
