// The engine's deletes on SQLite and the live PostgreSQL and MariaDB servers: the related-record
// rules down a chain of tables, deleting by a column that is not the key, a rule that fails, and
// a batch delete of more keys than one statement carries; and the listing of tables and columns.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavesk/components/yelt/condition.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_read_models_testing.h"
#include "tavesk/components/yelt/db_tables_testing.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::yelt::read_live_cases {
namespace {

namespace rfx = yelt_read_fixture;
namespace qfx = yelt_query_fixture;

using Database = yelt_testing::LiveDatabase;
// Bound by reference, so the list is shared, not copied; the suite at the end of the file makes
// one run of every test from each entry.
const auto& kDatabases = yelt_testing::kLiveDatabases;

// SQLite and PostgreSQL update one table only; the catalogue queries are the dialects' own.
class sqliteNoJoin final : public qfx::sqliteDialect {
 public:
  // False here keeps the engine from writing an UPDATE that joins other tables, so a condition
  // reaching into them has to be met another way.
  bool SupportUpdateJoin() const override { return false; }
};
class postgresNoJoin final : public qfx::postgresDialect {
 public:
  bool SupportUpdateJoin() const override { return false; }
};
using mysqlCatalogue = qfx::mysqlDialect;

// Runs every statement on the database and counts the DELETEs.
class countingQuerier final : public dbQuerier {
 public:
  explicit countingQuerier(sqldb::DB db) : db_(std::move(db)) {}
  cx_common::Result<sqldb::Result> Exec(std::string_view query, const Args& args) override {
    // Counts before running, so a refused DELETE counts too. The match is on the exact capitals at
    // the very start, and only statements through Exec are seen: those sent by Query or Prepare
    // are not.
    if (query.starts_with("DELETE")) ++deletes;
    return db_.Exec(query, args);
  }
  cx_common::Result<std::unique_ptr<stmtQuerier>> Prepare(std::string_view query) override {
    return db_.Prepare(query);
  }
  cx_common::Result<sqldb::Rows> Query(std::string_view query, const Args& args) override {
    return db_.Query(query, args);
  }
  sqldb::Row QueryRow(std::string_view query, const Args& args) override { return db_.QueryRow(query, args); }
  std::string Sharding(std::string_view table) override { return std::string(table); }

  // Never set back to zero; seed() makes a new querier, so each test counts from 0.
  int deletes = 0;

 private:
  dbWrapper db_;
};

// One test's database, dialect and querier. SetUp picks the dialect, so quoting works at once, but
// db_ and querier_ stay null until the test calls seed().
class LiveDeletes : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    sqldb::sqlite::Register();
    sqldb::postgres::Register();
    sqldb::mysql::Register();
    // The model cache outlives a single test, so it is emptied before registering and again in
    // TearDown. BootStrap comes after RegisterModel because it works on the models registered by
    // then.
    modelCache.clean();
    auto st = RegisterModel<rfx::User, rfx::Post, rfx::Comment, rfx::Like, rfx::Badge, rfx::Kinds>();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(BootStrap());
    const Database& d = GetParam();
    // An empty server name stands for SQLite. Whatever is neither empty nor PostgreSQL falls to
    // the MySQL dialect, which is how MariaDB gets it.
    if (d.server.empty()) {
      dialect_ = std::make_unique<sqliteNoJoin>();
    } else if (d.server == testing_sqlpeers::kPostgres) {
      dialect_ = std::make_unique<postgresNoJoin>();
    } else {
      dialect_ = std::make_unique<mysqlCatalogue>();
    }
  }
  void TearDown() override {
    // The querier holds its own handle on the same database, so it goes before the close. db_ is
    // null when the test was skipped ahead of seed().
    querier_.reset();
    if (db_) (void)db_->Close();
    modelCache.clean();
  }

  std::string q(std::string_view name) const { return dialect_->quoted(name); }

  void exec(std::string query, const sqldb::Args& args = {}) {
    // The query is taken by value because the marks are rewritten in place: tests write ?
    // everywhere and the dialect puts in its own form.
    dialect_->ReplaceMarks(query);
    auto r = db_->Exec(query, args);
    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(r) << query << ": " << r.error().Text();
  }
  // Puts id first and the given columns after it, in order. The INSERTs in seed() name no columns
  // and rely on that order. Names are quoted because some, such as like, are SQL keywords.
  void table(const std::string& name, const std::vector<std::string>& columns) {
    std::string ddl = "CREATE TABLE " + q(name) + " (" + q("id") + " " + GetParam().intType + " PRIMARY KEY";
    for (const auto& c : columns) ddl += ", " + c;
    ASSERT_NO_FATAL_FAILURE(exec(ddl + ")"));
  }

  // A fresh database: users 5 (age 1) and 9 (age 5); posts 1 (user 5), 2 and 3 (user 9);
  // comments 1 (post 2) and 2 (post 1); likes 1 (user 9) and 2 (user 5); badge 1 (user 9).
  void seed() {
    const Database& d = GetParam();
    // The SQLite file is the default source; a server run replaces it with the data source of a
    // newly made database.
    std::string source = dir_.Path("read.db");
    if (!d.server.empty()) {
      auto server = testing_sqlpeers::Find(d.server);
      ASSERT_TRUE(server) << server.error().Text();
      auto fresh = testing_sqlpeers::FreshDatabase::Make(*server);
      ASSERT_TRUE(fresh) << fresh.error().Text();
      source = (*fresh)->DataSource();
      // Moved into the fixture so that the database's owner lives as long as the test. The data
      // source is read first, since the local pointer is empty after the move.
      fresh_ = std::move(*fresh);
    }
    auto db = sqldb::Open(d.driverName, source);
    ASSERT_TRUE(db) << db.error().Text();
    // Two handles on one database: seeding and checking go through db_, the statements under test
    // through querier_, so only the latter reach the DELETE count.
    db_ = std::make_unique<sqldb::DB>(*db);
    querier_ = std::make_unique<countingQuerier>(*db);
    const std::string i = d.intType;
    // No table declares a foreign key, so whatever happens to related rows is the engine's work,
    // and the badge can take owner 7 though no such user exists.
    ASSERT_NO_FATAL_FAILURE(table("user", {q("name") + " VARCHAR(100) NOT NULL", q("age") + " " + i + " NOT NULL",
                                           q("ver") + " " + i + " NOT NULL"}));
    ASSERT_NO_FATAL_FAILURE(table("post", {q("title") + " VARCHAR(50) NOT NULL", q("user_id") + " " + i + " NOT NULL"}));
    ASSERT_NO_FATAL_FAILURE(table("comment", {q("body") + " VARCHAR(50) NOT NULL", q("post_id") + " " + i + " NOT NULL"}));
    // Nullable, unlike the post's user_id, because the set_null rule writes NULL here.
    ASSERT_NO_FATAL_FAILURE(table("like", {q("user_id") + " " + i + " NULL"}));
    ASSERT_NO_FATAL_FAILURE(table("badge", {q("user_id") + " " + i + " NULL"}));
    // User 9's age equals user 5's key. A walk that took the matched value 5 for a key would hit
    // post 1 and like 2, which the tests expect untouched.
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("user") + " VALUES (?, ?, ?, ?), (?, ?, ?, ?)",
                                 {5, "u5", 1, 1, 9, "u9", 5, 1}));
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO " + q("post") + " VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)", {1, "a", 5, 2, "b", 9, 3, "c", 9}));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("comment") + " VALUES (?, ?, ?), (?, ?, ?)", {1, "x", 2, 2, "y", 1}));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("like") + " VALUES (?, ?), (?, ?)", {1, 9, 2, 5}));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("badge") + " VALUES (?, ?)", {1, 9}));
  }

  // The first two columns of every row of `table` in id order, as numbers (NULL as -1).
  std::vector<std::pair<int64_t, int64_t>> rows(const std::string& table, const std::string& column) {
    std::string query = "SELECT " + q("id") + ", " + q(column) + " FROM " + q(table) + " ORDER BY " + q("id");
    std::vector<std::pair<int64_t, int64_t>> out;
    auto r = db_->Query(query);
    if (!r) {
      // A function that returns a value cannot use ASSERT, so the failure is recorded and the
      // empty list then fails the caller's comparison too.
      ADD_FAILURE() << query << ": " << r.error().Text();
      return out;
    }
    sqldb::Value a, b;
    // Integers may arrive as another kind, such as text, and are then parsed; text that is no
    // number throws and fails the test. A stored -1 would look like NULL, but no test stores one
    // in these columns.
    auto num = [](const sqldb::Value& v) -> int64_t {
      if (v.IsNull()) return -1;
      return v.kind() == sqldb::Kind::kInt64 ? v.AsInt64() : std::stoll(v.AsText());
    };
    while (r->Next()) {
      EXPECT_TRUE(r->Scan({&a, &b}));
      out.emplace_back(num(a), num(b));
    }
    // A read error also ends the loop and would pass for a shorter table, so it is checked once
    // the rows run out.
    EXPECT_TRUE(r->Err());
    return out;
  }

  template <typename T>
  static const modelInfo* model() {
    // Finds a model only between SetUp's registration and TearDown's clean.
    return modelCache.getByType<T>();
  }

  // Members are destroyed in reverse order, so the handles go before the server database in
  // fresh_, and the directory with the SQLite file goes last.
  testing_support::TempDir dir_{"yelt-read"};
  std::unique_ptr<testing_sqlpeers::FreshDatabase> fresh_;
  std::unique_ptr<sqldb::DB> db_;
  std::unique_ptr<countingQuerier> querier_;
  std::unique_ptr<dbBase> dialect_;
};

// A macro, so that a skip leaves the test body itself. It comes before seed(), which treats a
// server it cannot find as a failure. SQLite needs no server and runs on.
#define SERVER_OR_SKIP()                              \
  if (!GetParam().server.empty()) {                   \
    CX_SQL_SERVER_OR_SKIP(server, GetParam().server); \
    (void)server;                                     \
  }

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// Deleting the user aged 5 (key 9) by its age: the rules run for key 9, never for user 5.
TEST_P(LiveDeletes, RulesRunDownTheChainForTheDeletedKeys) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());
  rfx::User u;
  u.Age = 5;
  // Only Age is matched and u.Id is never set, so the key 9 that the rules need has to come from
  // the table.
  const std::vector<std::string> cols = {"age"};
  writeCount n = dialect_->Delete(querier_.get(), model<rfx::User>(), &u, sqldb::TimeZone::UTC(), cols);
  ASSERT_TRUE(n.status) << n.status.error().Text();
  // Counts the user's row alone, though posts 2 and 3 and comment 1 go with it.
  EXPECT_EQ(n.rows, 1);
  EXPECT_EQ(rows("user", "age"), (Pairs{{5, 1}}));
  EXPECT_EQ(rows("post", "user_id"), (Pairs{{1, 5}}));       // cascade
  EXPECT_EQ(rows("comment", "post_id"), (Pairs{{2, 1}}));    // and down to the grandchildren
  EXPECT_EQ(rows("like", "user_id"), (Pairs{{1, -1}, {2, 5}}));  // set_null
  EXPECT_EQ(rows("badge", "user_id"), (Pairs{{1, 7}}));      // set_default
}

TEST_P(LiveDeletes, AFailingRuleComesBackWithTheParentsCount) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());
  // With this table gone the cascade breaks one level down: user 9 and posts 2 and 3 are already
  // deleted when the step to their comments fails.
  ASSERT_NO_FATAL_FAILURE(exec("DROP TABLE " + q("comment")));
  rfx::User u;
  u.Id = 9;
  writeCount n = dialect_->Delete(querier_.get(), model<rfx::User>(), &u, sqldb::TimeZone::UTC(), {});
  // The count is filled in even though the status is an error, so a caller has to look at both.
  EXPECT_EQ(n.rows, 1);
  EXPECT_FALSE(n.status);
  EXPECT_EQ(rows("user", "age"), (Pairs{{5, 1}}));  // the delete stays done
  EXPECT_EQ(rows("post", "user_id"), (Pairs{{1, 5}}));
  EXPECT_EQ(rows("like", "user_id"), (Pairs{{1, 9}, {2, 5}}));  // the walk stopped before the likes
}

TEST_P(LiveDeletes, ABatchDeleteOfManyKeysGoesInChunks) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());
  // Five INSERTs of 500 rows give ids 100 to 2599. Each binds 1500 values, where a single
  // statement would bind 7500.
  for (int from = 100; from < 2600; from += 500) {
    std::string query = "INSERT INTO " + q("comment") + " VALUES ";
    sqldb::Args args;
    for (int id = from; id < from + 500; ++id) {
      query += id == from ? "(?, ?, ?)" : ", (?, ?, ?)";
      args.insert(args.end(), {id, "bulk", 3});
    }
    ASSERT_NO_FATAL_FAILURE(exec(query, args));
  }
  // Names the relation, not its column post_id. All the bulk rows hang on post 3 and the two
  // seeded comments on posts 2 and 1, so those two stay.
  const Condition cond = Condition().And("post", 3);
  writeCount n = dialect_->DeleteBatch(querier_.get(), nullptr, model<rfx::Comment>(), &cond, sqldb::TimeZone::UTC());
  ASSERT_TRUE(n.status) << n.status.error().Text();
  EXPECT_EQ(n.rows, 2500);
  // With equal chunks except for the last, three statements for 2500 keys mean 834 to 1249 keys
  // each, for example 1000, 1000 and 500. Another chunk size in the engine can change this number.
  EXPECT_EQ(querier_->deletes, 3);
  EXPECT_EQ(rows("comment", "post_id"), (Pairs{{1, 2}, {2, 1}}));
}

TEST_P(LiveDeletes, UpdateBatchAndCount) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());
  const Condition cond = Condition().And("name", "u9");
  auto n = dialect_->UpdateBatch(querier_.get(), nullptr, model<rfx::User>(), &cond, {{"age", ColValue(ColAdd, 5)}},
                                 sqldb::TimeZone::UTC());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // 5 + 5 = 10 shows that the column was computed from its current value; a plain assignment of 5
  // would have left the age at 5.
  EXPECT_EQ(rows("user", "age"), (Pairs{{5, 1}, {9, 10}}));
  querySettings qs;
  qs.groups = {"age"};
  const Condition all;
  auto groups = dialect_->Count(querier_.get(), &qs, model<rfx::User>(), &all, sqldb::TimeZone::UTC());
  ASSERT_TRUE(groups) << groups.error().Text();
  // With groups set, the result is the number of groups, here ages 1 and 10, and not the size of
  // the first group, which would be 1.
  EXPECT_EQ(*groups, 2);
  // Relies on the update above: only the raised age 10 meets "at least 10".
  const Condition old = Condition().And("age__gte", 10);
  auto some = dialect_->Count(querier_.get(), nullptr, model<rfx::User>(), &old, sqldb::TimeZone::UTC());
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 1);
}

TEST_P(LiveDeletes, ReadFillsTheRecord) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());
  rfx::User u;
  u.Id = 9;
  // With no columns named, the record is looked up by its key, so Id is the one field that must be
  // set beforehand.
  ASSERT_TRUE(dialect_->Read(querier_.get(), model<rfx::User>(), &u, sqldb::TimeZone::UTC(), false, {}));
  EXPECT_EQ(u.Name, "u9");
  EXPECT_EQ(u.Age, 5);
  EXPECT_EQ(u.Ver, 1u);
}

TEST_P(LiveDeletes, ListingsShowAFreshTable) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());
  tableSet tables;
  auto st = dialect_->GetTables(querier_.get(), tables);
  ASSERT_TRUE(st) << st.error().Text();
  // An exact match, which holds because each run has its own database; a table left by another
  // test would break it.
  EXPECT_EQ(tables, (tableSet{"badge", "comment", "like", "post", "user"}));
  if (GetParam().server.empty()) return;  // SQLite lists its columns in its own way
  auto listed = dialect_->GetColumns(querier_.get(), "like");
  ASSERT_TRUE(listed) << listed.error().Text();
  columnListing& columns = *listed;
  // Checked before the lookups below, because operator[] adds an empty entry for a missing name
  // and would change the size.
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns["id"][0], "id");
  // The id is declared only as PRIMARY KEY, which by itself rules out NULL.
  EXPECT_EQ(columns["id"][2], "NO");
  EXPECT_EQ(columns["user_id"][2], "YES");
  // Servers spell their integer types differently, so only the common part is compared.
  EXPECT_NE(columns["user_id"][1].find("int"), std::string::npos) << columns["user_id"][1];
}

// A record of every field kind written and read back: equal, times as the same instants.
TEST_P(LiveDeletes, EveryFieldKindReadsBackEqual) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string name = GetParam().name;
  const bool pg = name == "postgres", maria = name == "mariadb";
  const std::string i = GetParam().intType;
  ASSERT_NO_FATAL_FAILURE(table(
      "kinds", {q("flag") + (pg ? " BOOLEAN" : maria ? " TINYINT(1)" : " INTEGER") + " NOT NULL",
                q("small") + " SMALLINT NOT NULL", q("count") + " " + i + " NOT NULL",
                q("ratio") + (pg ? " DOUBLE PRECISION" : maria ? " DOUBLE" : " REAL") + " NOT NULL",
                q("text") + " VARCHAR(50) NOT NULL", q("at") + (pg ? " TIMESTAMP" : " DATETIME") + " NULL",
                q("day") + " DATE NULL", q("clock") + " TIME NULL", q("maybe") + " " + i + " NULL",
                q("owner_id") + " " + i + " NULL"}));
  // The same zone goes into the write and the read. Shanghai is eight hours ahead of UTC, so a
  // side that ignored it would shift the instants by that much.
  const sqldb::TimeZone zone = *sqldb::TimeZone::Load("Asia/Shanghai");
  rfx::Kinds k;
  k.Id = 4;
  k.Flag = true;
  k.Small = -7;
  k.Count = 65535;
  // Exact in binary, so the comparison with == after the round trip holds.
  k.Ratio = 0.25;
  k.Text = "héllo";
  k.At = *sqldb::ParseDateTime("2021-03-04 05:06:07", zone);
  // Day and Clock have types derived from sqldb::Time, so the parsed time is assigned through the
  // base. A DATE column keeps no time of day, hence midnight; a TIME column keeps no date, hence
  // 1970-01-01, the date a clock value reads back with.
  static_cast<sqldb::Time&>(k.Day) = *sqldb::ParseDateTime("2021-03-04 00:00:00", zone);
  static_cast<sqldb::Time&>(k.Clock) = *sqldb::ParseDateTime("1970-01-01 05:06:07", zone);
  k.Maybe = 12;
  k.Owner = std::make_shared<rfx::User>();
  // Only the key is stored, as owner_id, so the record read back is checked for its Id alone.
  k.Owner->Id = 9;
  // Written as a row count: the new key's return is the PostgreSQL dialect's.
  std::vector<std::string> names;
  Args values;
  // Names and values are filled side by side, and InsertValue pairs them by position, so neither
  // list may be reordered alone.
  ASSERT_TRUE(dialect_->collectValues(model<rfx::Kinds>(), &k, model<rfx::Kinds>()->fields.dbcols, false, true, &names,
                                      values, zone));
  auto written = dialect_->InsertValue(querier_.get(), model<rfx::Kinds>(), true, names, values);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(*written, 1);

  rfx::Kinds back;
  back.Id = 4;
  auto st = dialect_->Read(querier_.get(), model<rfx::Kinds>(), &back, zone, false, {});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(back.Id, 4);
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Small, -7);
  EXPECT_EQ(back.Count, 65535);
  EXPECT_EQ(back.Ratio, 0.25);
  EXPECT_EQ(back.Text, "héllo");
  EXPECT_EQ(back.At.instant, k.At.instant);
  EXPECT_EQ(back.Day.instant, k.Day.instant);
  EXPECT_EQ(back.Clock.instant, k.Clock.instant);
  EXPECT_EQ(back.Maybe, std::optional<int32_t>(12));
  // Stops here when no owner came back, since the next line dereferences it.
  ASSERT_TRUE(back.Owner);
  EXPECT_EQ(back.Owner->Id, 9);
}

// The database's name becomes the last part of the test name, as in
// Databases/LiveDeletes.ReadFillsTheRecord/postgres, so names must be unique and made of
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Databases, LiveDeletes, ::testing::ValuesIn(kDatabases),
                         [](const ::testing::TestParamInfo<Database>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::read_live_cases
