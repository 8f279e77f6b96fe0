// The conformance table of the SQL access layer's drivers (see sqldb_testing.h), run for every
// registered DriverFixture. Each case ends with no driver statement, rows or transaction left
// open and, once its database handle is closed, no connection.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "tavesk/components/yelt/sqldb/sqldb_testing.h"
#include "testing/support/poll.h"

namespace sqldb_testing {
namespace {

using sqldb::Args;
using sqldb::Bytes;
using sqldb::Kind;
using sqldb::Value;

class SqldbConformance : public ::testing::TestWithParam<DriverFixture> {
 protected:
  void SetUp() override {
    const DriverFixture& f = GetParam();
    if (f.registerDriver) f.registerDriver();
    if (f.unavailable) {
      if (auto why = f.unavailable()) GTEST_SKIP() << *why;
    }
    ASSERT_EQ(sqldb::OpenDriverObjects(), sqldb::DriverObjects{}) << "a case before this one left driver objects open";
    auto db = sqldb::Open(f.driverName, f.dataSource());
    ASSERT_TRUE(db) << db.error().Text();
    db_.emplace(std::move(*db));
    for (const char* t : {"conf_exec", "conf_kinds", "conf_prep", "conf_tx", "conf_pool"}) Drop(t);
  }

  void TearDown() override {
    if (!db_) return;
    for (const char* t : {"conf_exec", "conf_kinds", "conf_prep", "conf_tx", "conf_pool"}) Drop(t);
    const sqldb::DriverObjects open = sqldb::OpenDriverObjects();
    EXPECT_EQ(open.stmts, 0) << "statements left open";
    EXPECT_EQ(open.rows, 0) << "rows left open";
    EXPECT_EQ(open.txs, 0) << "transactions left open";
    EXPECT_TRUE(db_->Close());
    EXPECT_EQ(sqldb::OpenDriverObjects().conns, 0) << "connections left open after Close";
    db_.reset();
  }

  void Drop(const char* table) { (void)db_->Exec(std::string("DROP TABLE IF EXISTS ") + table); }

  std::string Q(std::string_view query) const { return Dialect(GetParam(), query); }

  std::string Type(Kind k) const {
    auto it = GetParam().columnTypes.find(k);
    return it == GetParam().columnTypes.end() ? std::string() : it->second;
  }

  void MustExec(std::string_view query, const Args& args = {}) {
    auto r = db_->Exec(Q(query), args);
    ASSERT_TRUE(r) << query << ": " << r.error().Text();
  }

  // The single value of a one-column, one-row query.
  Value One(std::string_view query, const Args& args = {}) {
    Value v;
    auto st = db_->QueryRow(Q(query), args).Scan({&v});
    EXPECT_TRUE(st) << query << ": " << st.error().Text();
    return v;
  }

  int64_t Count(const char* table) {
    Value v = One(std::string("SELECT COUNT(*) FROM ") + table);
    return v.kind() == Kind::kInt64 ? v.AsInt64() : -1;
  }

  std::optional<sqldb::DB> db_;
};

TEST_P(SqldbConformance, ExecReportsInsertIdsAndRowsAffected) {
  MustExec("CREATE TABLE conf_exec (" + GetParam().autoIdColumn + ", a " + Type(Kind::kInt64) + ", b " +
           Type(Kind::kText) + ")");
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = db_->Exec(Q("INSERT INTO conf_exec (a, b) VALUES (?, ?)"), {i, "row"});
    ASSERT_TRUE(r) << r.error().Text();
    auto affected = r->RowsAffected();
    ASSERT_TRUE(affected) << affected.error().Text();
    EXPECT_EQ(*affected, 1);
    if (GetParam().lastInsertId) {
      auto id = r->LastInsertId();
      ASSERT_TRUE(id) << id.error().Text();
      ids.push_back(*id);
    }
  }
  if (GetParam().lastInsertId) {
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);
    // The ids are the keys the rows got.
    EXPECT_EQ(One("SELECT a FROM conf_exec WHERE id = ?", {ids[2]}), Value(2));
  }
  auto upd = db_->Exec(Q("UPDATE conf_exec SET b = ? WHERE a >= ?"), {"changed", 0});
  ASSERT_TRUE(upd) << upd.error().Text();
  auto affected = upd->RowsAffected();
  ASSERT_TRUE(affected) << affected.error().Text();
  EXPECT_EQ(*affected, 3);
  EXPECT_EQ(One("SELECT COUNT(*) FROM conf_exec WHERE b = ?", {"changed"}), Value(3));
}

struct KindCase {
  const char* label;
  Kind column;
  Value sent;
};

std::vector<KindCase> KindCases() {
  auto zone = sqldb::TimeZone::Load("Asia/Shanghai");
  const sqldb::TimeZone shanghai = zone ? *zone : sqldb::TimeZone::Fixed("CST", 8 * 3600);
  auto t = sqldb::ParseDateTime("2024-02-29 13:45:07.123456", shanghai);
  auto whole = sqldb::ParseDateTime("1999-12-31 23:59:59", sqldb::TimeZone::UTC());
  return {
      {"true", Kind::kBool, Value(true)},
      {"false", Kind::kBool, Value(false)},
      {"int64 max", Kind::kInt64, Value(std::numeric_limits<int64_t>::max())},
      {"int64 min", Kind::kInt64, Value(std::numeric_limits<int64_t>::min())},
      {"uint64", Kind::kUint64, Value(uint64_t{4611686018427387909u})},
      {"double", Kind::kDouble, Value(-1234.5e-3)},
      {"text", Kind::kText, Value("it's; DROP TABLE t")},
      {"empty text", Kind::kText, Value("")},
      {"unicode text", Kind::kText, Value("Grüße, 世界")},
      {"bytes", Kind::kBytes, Value(Bytes{std::string("\x00\xff\x00" "ab\xff", 6)})},
      {"empty bytes", Kind::kBytes, Value(Bytes{})},
      {"time with a fraction", Kind::kTime, t ? Value(*t) : Value()},
      {"whole time", Kind::kTime, whole ? Value(*whole) : Value()},
  };
}

TEST_P(SqldbConformance, EveryValueKindRoundTripsThroughItsColumn) {
  const std::vector<Kind> kinds = {Kind::kBool,  Kind::kInt64, Kind::kUint64, Kind::kDouble,
                                   Kind::kText, Kind::kBytes, Kind::kTime};
  std::string ddl = "CREATE TABLE conf_kinds (k " + Type(Kind::kInt64);
  for (Kind k : kinds) ddl += ", c_" + std::string(sqldb::KindName(k)) + " " + Type(k);
  MustExec(ddl + ")");
  // The table the text names must still be there afterwards.
  MustExec("CREATE TABLE t (x " + Type(Kind::kInt64) + ")");

  int key = 0;
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.sent.IsNull()) << "the case's value could not be made";
    const std::string col = "c_" + std::string(sqldb::KindName(c.column));
    ++key;
    MustExec("INSERT INTO conf_kinds (k, " + col + ") VALUES (?, ?)", {key, c.sent});
    const Value want = GetParam().readsBackAs ? GetParam().readsBackAs(c.sent) : c.sent;
    const Value got = One("SELECT " + col + " FROM conf_kinds WHERE k = ?", {key});
    EXPECT_EQ(got, want) << "sent " << c.sent.DebugString() << ", want " << want.DebugString() << ", got "
                         << got.DebugString();
  }
  // NULL in a column of every kind.
  for (Kind k : kinds) {
    const std::string col = "c_" + std::string(sqldb::KindName(k));
    SCOPED_TRACE(col);
    ++key;
    MustExec("INSERT INTO conf_kinds (k, " + col + ") VALUES (?, ?)", {key, Value::Null()});
    EXPECT_TRUE(One("SELECT " + col + " FROM conf_kinds WHERE k = ?", {key}).IsNull());
  }
  // A NULL argument compared in SQL is NULL, not a text "NULL".
  EXPECT_TRUE(One("SELECT COUNT(*) FROM conf_kinds WHERE c_text = ?", {Value::Null()}) == Value(0));
  EXPECT_EQ(Count("t"), 0);
  Drop("t");
}

TEST_P(SqldbConformance, OnePreparedStatementRunsThreeTimes) {
  MustExec("CREATE TABLE conf_prep (a " + Type(Kind::kInt64) + ", b " + Type(Kind::kText) + ")");
  {
    auto ins = db_->Prepare(Q("INSERT INTO conf_prep (a, b) VALUES (?, ?)"));
    ASSERT_TRUE(ins) << ins.error().Text();
    for (int i = 1; i <= 3; ++i) {
      auto r = ins->Exec({i * 10, "v" + std::to_string(i)});
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->RowsAffected().value_or(-1), 1);
    }
    EXPECT_TRUE(ins->Close());
    // A closed statement refuses to run and says so by its code.
    auto again = ins->Exec({1, "x"});
    ASSERT_FALSE(again);
    EXPECT_EQ(sqldb::ErrorCodeOf(again.error()), sqldb::ErrorCode::kClosed);
  }
  auto sel = db_->Prepare(Q("SELECT b FROM conf_prep WHERE a = ?"));
  ASSERT_TRUE(sel) << sel.error().Text();
  for (int i = 1; i <= 3; ++i) {
    Value b;
    auto st = sel->QueryRow({i * 10}).Scan({&b});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(b, Value("v" + std::to_string(i)));
  }
  // Rows of the statement, read to the end, then the statement once more.
  auto rows = sel->Query({20});
  ASSERT_TRUE(rows) << rows.error().Text();
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(n, 1);
  Value b;
  EXPECT_TRUE(sqldb::IsNoRows(sel->QueryRow({40}).Scan({&b}).error()));
}

TEST_P(SqldbConformance, CommitKeepsRollbackDropsAndASecondEndFails) {
  MustExec("CREATE TABLE conf_tx (a " + Type(Kind::kInt64) + ")");
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec(Q("INSERT INTO conf_tx (a) VALUES (?)"), {1}));
    Value inside;
    ASSERT_TRUE(tx->QueryRow(Q("SELECT COUNT(*) FROM conf_tx")).Scan({&inside}));
    EXPECT_EQ(inside, Value(1));
    ASSERT_TRUE(tx->Commit());

    auto second = tx->Commit();
    ASSERT_FALSE(second);
    EXPECT_TRUE(sqldb::IsTxDone(second.error()));
    EXPECT_EQ(second.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
    EXPECT_EQ(second.error().Text(), "transaction has already been committed or rolled back");
    auto rollback = tx->Rollback();
    ASSERT_FALSE(rollback);
    EXPECT_TRUE(sqldb::IsTxDone(rollback.error()));
    auto exec = tx->Exec(Q("INSERT INTO conf_tx (a) VALUES (?)"), {9});
    ASSERT_FALSE(exec);
    EXPECT_TRUE(sqldb::IsTxDone(exec.error()));
  }
  EXPECT_EQ(Count("conf_tx"), 1);
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec(Q("INSERT INTO conf_tx (a) VALUES (?)"), {2}));
    auto stmt = tx->Prepare(Q("INSERT INTO conf_tx (a) VALUES (?)"));
    ASSERT_TRUE(stmt) << stmt.error().Text();
    ASSERT_TRUE(stmt->Exec({3}));
    // Rows still open when the transaction ends are closed by it.
    auto open = tx->Query(Q("SELECT a FROM conf_tx"));
    ASSERT_TRUE(open) << open.error().Text();
    ASSERT_TRUE(open->Next());
    ASSERT_TRUE(tx->Rollback());
    EXPECT_FALSE(open->Next());
    auto after = stmt->Exec({4});
    ASSERT_FALSE(after);
    EXPECT_TRUE(sqldb::IsTxDone(after.error()));
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(Count("conf_tx"), 1);
  {
    // A transaction dropped without an end rolls back.
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec(Q("INSERT INTO conf_tx (a) VALUES (?)"), {5}));
  }
  EXPECT_EQ(Count("conf_tx"), 1);
}

TEST_P(SqldbConformance, QueryRowWithoutARowReportsNoRows) {
  MustExec("CREATE TABLE conf_exec (a " + Type(Kind::kInt64) + ")");
  Value v;
  auto st = db_->QueryRow(Q("SELECT a FROM conf_exec WHERE a = ?"), {1}).Scan({&v});
  ASSERT_FALSE(st);
  EXPECT_TRUE(sqldb::IsNoRows(st.error()));
  EXPECT_EQ(sqldb::ErrorCodeOf(st.error()), sqldb::ErrorCode::kNoRows);
  // A failed query is its own error, not "no rows".
  auto bad = db_->QueryRow(Q("SELECT a FROM conf_no_such_table WHERE a = ?"), {1});
  EXPECT_FALSE(bad.Err());
  auto badScan = bad.Scan({&v});
  ASSERT_FALSE(badScan);
  EXPECT_FALSE(sqldb::IsNoRows(badScan.error()));
  EXPECT_FALSE(sqldb::ErrorCodeOf(badScan.error()).has_value());
}

TEST_P(SqldbConformance, OneOpenConnectionMakesASecondQueryWaitForTheFirstRows) {
  MustExec("CREATE TABLE conf_pool (a " + Type(Kind::kInt64) + ")");
  MustExec("INSERT INTO conf_pool (a) VALUES (?)", {1});
  db_->SetMaxOpenConns(1);
  auto first = db_->Query(Q("SELECT a FROM conf_pool"));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Next());

  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  const int64_t waitsBefore = db_->Stats().waitCount;
  std::jthread second([&] {
    Value v;
    auto st = db_->QueryRow(Q("SELECT a FROM conf_pool")).Scan({&v});
    note(st ? "second query answered" : "second query failed: " + st.error().Text());
  });
  // The second query is queued for the one connection before the first rows let it go.
  ASSERT_TRUE(testing_support::PollUntil([&] { return db_->Stats().waitCount > waitsBefore; }));
  note("first rows closed");
  ASSERT_TRUE(first->Close());
  second.join();
  EXPECT_EQ(events, (std::vector<std::string>{"first rows closed", "second query answered"}));
  EXPECT_EQ(db_->Stats().openConnections, 1);
}

TEST_P(SqldbConformance, OneIdleConnectionIsKeptAfterThreeConcurrentQueries) {
  MustExec("CREATE TABLE conf_pool (a " + Type(Kind::kInt64) + ")");
  MustExec("INSERT INTO conf_pool (a) VALUES (?)", {1});
  db_->SetMaxIdleConns(1);
  std::latch allOpen(3);
  std::vector<std::jthread> threads;
  std::atomic<int> read{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto rows = db_->Query(Q("SELECT a FROM conf_pool"));
      // Every query holds its rows (and so its connection) until all three have theirs.
      allOpen.arrive_and_wait();
      if (rows && rows->Next()) read.fetch_add(1);
    });
  }
  threads.clear();
  EXPECT_EQ(read.load(), 3);
  const sqldb::DBStats s = db_->Stats();
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.maxIdleClosed, 2);
}

// The failure paths: each must leave nothing open (checked after the case).
TEST_P(SqldbConformance, FailuresCloseWhatTheyOpened) {
  MustExec("CREATE TABLE conf_exec (a " + Type(Kind::kInt64) + " NOT NULL)");
  MustExec("INSERT INTO conf_exec (a) VALUES (?)", {1});
  MustExec("INSERT INTO conf_exec (a) VALUES (?)", {2});
  // A statement the database refuses, in every form.
  EXPECT_FALSE(db_->Exec("SELEKT 1"));
  EXPECT_FALSE(db_->Query("SELEKT 1"));
  EXPECT_FALSE(db_->Prepare("SELEKT 1"));
  // Too few arguments; a constraint the row breaks.
  EXPECT_FALSE(db_->Exec(Q("INSERT INTO conf_exec (a) VALUES (?)"), {}));
  EXPECT_FALSE(db_->Query(Q("SELECT a FROM conf_exec WHERE a = ?"), {}));
  EXPECT_FALSE(db_->Exec(Q("INSERT INTO conf_exec (a) VALUES (?)"), {Value::Null()}));
  {
    auto stmt = db_->Prepare(Q("SELECT a FROM conf_exec WHERE a > ?"));
    ASSERT_TRUE(stmt) << stmt.error().Text();
    EXPECT_FALSE(stmt->Query({}));
    // Rows left after their first row, then the statement left unclosed.
    auto rows = stmt->Query({0});
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_TRUE(rows->Next());
    Value a, extra;
    // A Scan into the wrong number of destinations fails and leaves the rows as they were.
    EXPECT_FALSE(rows->Scan({&a, &extra}));
    EXPECT_TRUE(rows->Scan({&a}));
  }
  {
    // Rows abandoned half read through the database handle.
    auto rows = db_->Query(Q("SELECT a FROM conf_exec"));
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_TRUE(rows->Next());
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    EXPECT_FALSE(tx->Exec("SELEKT 1"));
    EXPECT_FALSE(tx->Query("SELEKT 1"));
    EXPECT_FALSE(tx->Prepare("SELEKT 1"));
    EXPECT_FALSE(tx->Query(Q("SELECT a FROM conf_exec WHERE a = ?"), {}));
    EXPECT_FALSE(tx->Exec(Q("INSERT INTO conf_exec (a) VALUES (?)"), {}));
    auto stmt = tx->Prepare(Q("SELECT a FROM conf_exec WHERE a > ?"));
    ASSERT_TRUE(stmt) << stmt.error().Text();
    auto rows = stmt->Query({0});
    ASSERT_TRUE(rows) << rows.error().Text();
    // The transaction's one connection cannot run the statement again under its open rows.
    EXPECT_FALSE(stmt->Query({1}));
    EXPECT_FALSE(stmt->Exec({1}));
    EXPECT_TRUE(tx->Commit());
  }
  const sqldb::DriverObjects open = sqldb::OpenDriverObjects();
  EXPECT_EQ(open.stmts, 0);
  EXPECT_EQ(open.rows, 0);
  EXPECT_EQ(open.txs, 0);
}

std::string FixtureName(const ::testing::TestParamInfo<DriverFixture>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Drivers, SqldbConformance, ::testing::ValuesIn(ConformanceFixtureList()), FixtureName);

}  // namespace
}  // namespace sqldb_testing
