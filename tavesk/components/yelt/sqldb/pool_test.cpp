// The pool and the handles over a real driver (SQLite, on a file of its own per test): waits
// that a context or a close ends, statements prepared on several connections, the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::yelt::sqldb {
namespace {

class SqldbPool : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::Register();
    auto db = Open(sqlite::kDriverName, dir_.Path("pool.db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER)"));
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (1), (2)"));
  }
  void TearDown() override {
    if (db_) EXPECT_TRUE(db_->Close());
    db_.reset();
    EXPECT_EQ(OpenDriverObjects(), DriverObjects{});
  }

  testing_support::TempDir dir_{"sqldb-pool"};
  std::optional<DB> db_;
};

TEST_F(SqldbPool, AnUnknownDriverIsItsOwnErrorNamingIt) {
  auto db = Open("nosuchdriver", "x");
  ASSERT_FALSE(db);
  EXPECT_EQ(ErrorCodeOf(db.error()), ErrorCode::kNoDriver);
  EXPECT_NE(db.error().Text().find("nosuchdriver"), std::string::npos) << db.error().Text();
}

TEST_F(SqldbPool, ADriverNameRegistersOnce) {
  auto st = Register(std::string(sqlite::kDriverName), nullptr);
  EXPECT_FALSE(st);
  class Never final : public driver::Driver {
    cx_common::Result<std::unique_ptr<driver::Conn>> Open(std::string_view) override {
      return cx_common::Fail("not used");
    }
  };
  st = Register(std::string(sqlite::kDriverName), std::make_shared<Never>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
  // The first registration still serves.
  EXPECT_TRUE(db_->Ping());
}

TEST_F(SqldbPool, AWaitForAConnectionEndsWithItsContext) {
  db_->SetMaxOpenConns(1);
  auto held = db_->Query("SELECT a FROM t");
  ASSERT_TRUE(held) << held.error().Text();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cx_common::Status got = cx_common::Ok();
  std::atomic<bool> done{false};
  std::jthread waiter([&, ctx = ctx] {
    auto r = db_->Exec(ctx, "INSERT INTO t VALUES (3)");
    if (!r) got = cx_common::Fail(r.error());
    done = true;
  });
  ASSERT_TRUE(testing_support::PollUntil([&] { return db_->Stats().waitCount == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), cx_common::ErrorKind::kCancelled);
  // The connection was not given to the cancelled waiter: the rows still read, and it serves
  // the next caller once they are closed.
  EXPECT_TRUE(held->Next());
  ASSERT_TRUE(held->Close());
  EXPECT_TRUE(db_->Exec("INSERT INTO t VALUES (4)"));
  EXPECT_EQ(db_->Stats().openConnections, 1);
}

TEST_F(SqldbPool, CloseWakesWaitersAndRefusesLaterCalls) {
  db_->SetMaxOpenConns(1);
  auto held = db_->Query("SELECT a FROM t");
  ASSERT_TRUE(held) << held.error().Text();
  cx_common::Status got = cx_common::Ok();
  std::jthread waiter([&] { got = db_->Ping(); });
  ASSERT_TRUE(testing_support::PollUntil([&] { return db_->Stats().waitCount == 1; }));
  ASSERT_TRUE(db_->Close());
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorCodeOf(got.error()), ErrorCode::kClosed);
  // The connection in use closes when its rows let it go.
  EXPECT_EQ(OpenDriverObjects().conns, 1);
  ASSERT_TRUE(held->Close());
  EXPECT_EQ(OpenDriverObjects().conns, 0);
  auto later = db_->Exec("SELECT 1");
  ASSERT_FALSE(later);
  EXPECT_EQ(ErrorCodeOf(later.error()), ErrorCode::kClosed);
}

TEST_F(SqldbPool, AStatementClosesOnEveryConnectionItWasPreparedOn) {
  auto stmt = db_->Prepare("SELECT a FROM t WHERE a = ?");
  ASSERT_TRUE(stmt) << stmt.error().Text();
  // Two rows open at once: the statement runs on two connections.
  auto r1 = stmt->Query({1});
  auto r2 = stmt->Query({2});
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(db_->Stats().openConnections, 2);
  EXPECT_EQ(OpenDriverObjects().stmts, 2);
  ASSERT_TRUE(r1->Close());
  // Closing the statement closes it at once on the idle connection, and on the other one as
  // soon as its rows are closed.
  ASSERT_TRUE(stmt->Close());
  EXPECT_EQ(OpenDriverObjects().stmts, 1);
  ASSERT_TRUE(r2->Next());
  ASSERT_TRUE(r2->Close());
  EXPECT_EQ(OpenDriverObjects().stmts, 0);
}

TEST_F(SqldbPool, LoweringTheLimitsClosesIdleConnections) {
  auto r1 = db_->Query("SELECT a FROM t");
  auto r2 = db_->Query("SELECT a FROM t");
  auto r3 = db_->Query("SELECT a FROM t");
  ASSERT_TRUE(r1 && r2 && r3);
  ASSERT_TRUE(r1->Close() && r2->Close() && r3->Close());
  // The default keeps two idle.
  EXPECT_EQ(db_->Stats().idle, 2);
  db_->SetMaxOpenConns(1);
  EXPECT_EQ(db_->Stats().idle, 1);
  db_->SetMaxIdleConns(0);
  EXPECT_EQ(db_->Stats().openConnections, 0);
  EXPECT_TRUE(db_->Ping());
  EXPECT_EQ(db_->Stats().openConnections, 0);
}

TEST_F(SqldbPool, RowsReportTheirEndAndRefuseUseAfterIt) {
  auto rows = db_->Query("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(rows);
  std::vector<Value> row;
  EXPECT_FALSE(rows->Scan(row));  // before Next
  std::vector<int64_t> seen;
  while (rows->Next()) {
    ASSERT_TRUE(rows->Scan(row));
    seen.push_back(row.at(0).AsInt64());
  }
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(rows->Scan(row));
  EXPECT_FALSE(rows->Columns());
  EXPECT_EQ(db_->Stats().inUse, 0);
}

}  // namespace
}  // namespace tavesk::components::yelt::sqldb
