// The SQLite driver: its row of the conformance table, and what is its own (binding rules,
// declared column types, one statement per text, the busy time-out between two connections).
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqldb_testing.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::yelt::sqldb::sqlite {
namespace {

using cx_common::ErrorKind;

// A fresh database file for each call, under one directory that lives as long as the program.
std::string FreshSqliteFile() {
  static testing_support::TempDir dir("sqldb-sqlite");
  static std::atomic<int> n{0};
  return dir.Path("case" + std::to_string(n.fetch_add(1)) + ".db");
}

sqldb_testing::DriverFixture SqliteFixture() {
  sqldb_testing::DriverFixture f;
  f.name = "sqlite3";
  f.driverName = std::string(kDriverName);
  f.registerDriver = [] { Register(); };
  // A file, not ":memory:": every connection of the pool must see the same database.
  f.dataSource = [] { return FreshSqliteFile(); };
  f.columnTypes = {{Kind::kBool, "BOOLEAN"}, {Kind::kInt64, "INTEGER"}, {Kind::kUint64, "UNSIGNED BIG INT"},
                   {Kind::kDouble, "REAL"},  {Kind::kText, "TEXT"},     {Kind::kBytes, "BLOB"},
                   {Kind::kTime, "DATETIME"}};
  f.autoIdColumn = "id INTEGER PRIMARY KEY AUTOINCREMENT";
  f.readsBackAs = [](const Value& sent) -> Value {
    if (sent.kind() == Kind::kUint64) return Value(static_cast<int64_t>(sent.AsUint64()));
    if (sent.kind() == Kind::kTime) return Value(FormatDateTime(sent.AsTime()));
    return sent;
  };
  return f;
}

const int kSqliteConformanceRow = sqldb_testing::RegisterConformanceFixture(SqliteFixture());

class SqliteDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    path_ = FreshSqliteFile();
    auto db = Open(kDriverName, path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    if (db_) EXPECT_TRUE(db_->Close());
    EXPECT_EQ(OpenDriverObjects(), DriverObjects{});
  }

  Value One(std::string_view query, const Args& args = {}) {
    Value v;
    auto st = db_->QueryRow(query, args).Scan({&v});
    EXPECT_TRUE(st) << query << ": " << st.error().Text();
    return v;
  }

  std::string path_;
  std::optional<DB> db_;
};

TEST_F(SqliteDriverTest, RegistersOnceUnderItsName) {
  Register();
  const auto names = Drivers();
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(kDriverName)), 1);
}

TEST_F(SqliteDriverTest, TimesBindAsTextInTheirOwnZone) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (d DATETIME, s TEXT)"));
  auto shanghai = TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(shanghai) << shanghai.error().Text();
  auto t = ParseDateTime("2024-02-29 13:45:07", *shanghai);
  ASSERT_TRUE(t);
  const Time utc{t->instant, TimeZone::UTC()};
  ASSERT_TRUE(db_->Exec("INSERT INTO t (d, s) VALUES (?, ?)", {*t, utc}));
  // A declared DATETIME column gives its stored text back, not a time.
  EXPECT_EQ(One("SELECT d FROM t"), Value("2024-02-29 13:45:07"));
  EXPECT_EQ(One("SELECT s FROM t"), Value("2024-02-29 05:45:07"));
  auto frac = ParseDateTime("2024-02-29 13:45:07.5", *shanghai);
  ASSERT_TRUE(frac);
  EXPECT_EQ(One("SELECT ?", {*frac}), Value("2024-02-29 13:45:07.5"));
}

TEST_F(SqliteDriverTest, DeclaredBooleanColumnsGiveBooleansAndOthersTheirStoredKind) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (b BOOLEAN, i INTEGER, r REAL, x BLOB)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {true, true, 2.5, Bytes{"ab"}}));
  auto rows = db_->Query("SELECT b, i, r, x, b + 1 FROM t");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Columns().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"b", "i", "r", "x", "b + 1"}));
  ASSERT_TRUE(rows->Next());
  std::vector<Value> got;
  ASSERT_TRUE(rows->Scan(got));
  EXPECT_EQ(got, (std::vector<Value>{Value(true), Value(1), Value(2.5), Value(Bytes{"ab"}), Value(2)}));
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err());
}

TEST_F(SqliteDriverTest, RefusesUnsignedValuesAboveTheSignedRange) {
  auto r = db_->Exec("SELECT ?", {uint64_t{9223372036854775808u}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidArgument);
  EXPECT_NE(r.error().Text().find("9223372036854775808"), std::string::npos) << r.error().Text();
  EXPECT_EQ(One("SELECT ?", {uint64_t{9223372036854775807u}}), Value(int64_t{9223372036854775807}));
}

TEST_F(SqliteDriverTest, RefusesATextOfTwoStatements) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER);"));
  auto r = db_->Exec("INSERT INTO t VALUES (1); DROP TABLE t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidArgument);
  // Nothing of it ran.
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), Value(0));
  EXPECT_FALSE(db_->Exec("  "));
}

TEST_F(SqliteDriverTest, AnUnopenableSourceFailsAtTheFirstUse) {
  auto db = Open(kDriverName, path_ + ".missing-dir/x.db");
  ASSERT_TRUE(db);
  auto st = db->Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kUnavailable);
  EXPECT_NE(st.error().Text().find(".missing-dir/x.db"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(db->Close());
}

TEST_F(SqliteDriverTest, MemoryDatabaseServesItsConnection) {
  auto db = Open(kDriverName, ":memory:");
  ASSERT_TRUE(db);
  db->SetMaxOpenConns(1);
  ASSERT_TRUE(db->Exec("CREATE TABLE m (a INTEGER)"));
  ASSERT_TRUE(db->Exec("INSERT INTO m VALUES (?)", {7}));
  Value v;
  ASSERT_TRUE(db->QueryRow("SELECT a FROM m").Scan({&v}));
  EXPECT_EQ(v, Value(7));
  EXPECT_TRUE(db->Close());
}

// A COMMIT that SQLite refuses leaves its transaction open; the connection goes back to the pool
// and must not carry the transaction to its next user.
TEST_F(SqliteDriverTest, ARefusedCommitDoesNotLeaveItsTransactionOpen) {
  db_->SetMaxOpenConns(1);  // the one connection, with its foreign keys on
  ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(db_->Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec("CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(tx->Exec("INSERT INTO child VALUES (99)"));
  auto st = tx->Commit();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("FOREIGN KEY"), std::string::npos) << st.error().Text();
  auto next = db_->Begin();
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE(next->Rollback());
  EXPECT_EQ(One("SELECT COUNT(*) FROM child"), Value(0));
}

// A second connection that finds the file locked by the first waits for it instead of failing
// with "database is locked".
TEST_F(SqliteDriverTest, ASecondConnectionWaitsForTheFirstOnesLock) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  // The insert takes the file's write lock until the commit.
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  std::atomic<bool> started{false};
  cx_common::Status other = cx_common::Ok();
  std::jthread writer([&] {
    started = true;
    // Another connection of the pool: the transaction holds the first.
    auto r = db_->Exec("INSERT INTO t VALUES (2)");
    if (!r) other = cx_common::Fail(r.error());
  });
  ASSERT_TRUE(testing_support::PollUntil([&] { return started.load(); }));
  ASSERT_TRUE(tx->Commit());
  writer.join();
  EXPECT_TRUE(other) << other.error().Text();
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), Value(2));
  EXPECT_EQ(db_->Stats().openConnections, 2);
}

}  // namespace
}  // namespace tavesk::components::yelt::sqldb::sqlite
