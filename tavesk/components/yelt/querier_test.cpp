// The queriers without a database server: the query-log line (over the recording querier, with
// a fake clock), the read/write split's refusals and transaction states, the SQL hook and what
// it is told, and that no time is read when nobody needs it.
#include "tavesk/components/yelt/querier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/date.h"
#include "tavesk/components/yelt/querier_testing.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::yelt::querier_cases {
namespace {

using namespace std::chrono_literals;

// A fake clock that counts how often the monotonic time is read.
class CountingClock final : public cx_common::Clock {
 public:
  // Only this call is counted. WallNow and SleepUntil pass straight through, so a test can tell
  // whether a duration was being measured, whatever else used the clock.
  cx_common::TimePoint Now() const override {
    ++reads;
    return fake.Now();
  }
  cx_common::WallTime WallNow() const override { return fake.WallNow(); }
  bool SleepUntil(const cx_common::ContextPtr& ctx, cx_common::TimePoint deadline) override {
    return fake.SleepUntil(ctx, deadline);
  }
  void Advance(cx_common::Duration d) { fake.Advance(d); }

  cx_common::FakeClock fake;
  // Mutable because Now is const in the Clock interface yet has to count.
  mutable std::atomic<int> reads{0};
};

// DebugLog replaced by a writer that keeps the lines, with its date and time from a fake clock;
// the log before is restored at the end.
class CapturedLog {
 public:
  // The old log is copied into saved_ before the body replaces DebugLog. The writer captures this,
  // so the object has to stay in place while lines are written.
  CapturedLog() : saved_(DebugLog), wall_(std::make_shared<cx_common::FakeClock>()) {
    // The logger takes its date from wall_, which nothing here advances. That lets Head rebuild
    // the same stamp after the line was written.
    DebugLog = Log{std::make_shared<const LineLogger>(
        "[ORM]", [this](std::string_view line) { lines.emplace_back(line); }, wall_)};
  }
  ~CapturedLog() { DebugLog = saved_; }
  // What a line written now starts with: the prefix, the local date and time, and a blank.
  std::string Head() const {
    // No blank follows the prefix, but one follows the time. The expected texts below begin with a
    // blank of their own, so a full line has two there.
    return "[ORM]" + cx_common::FormatLayout(wall_->WallNow(), "%Y/%m/%d %H:%M:%S", cx_common::Zone::kLocal) + " ";
  }
  std::vector<std::string> lines;

 private:
  Log saved_;
  std::shared_ptr<cx_common::FakeClock> wall_;
};

// Fills in the name alone. The record has no database handle set here, so it serves for log lines
// and not for running statements.
std::shared_ptr<const alias> namedAlias(std::string name) {
  auto al = std::make_shared<alias>();
  al->Name = std::move(name);
  return al;
}

TEST(QueryLog, LinesOfEachOperation) {
  CapturedLog log;
  auto clock = std::make_shared<CountingClock>();
  auto rec = std::make_shared<yelt_testing::RecordingQuerier>();
  dbQueryLog q(namedAlias("default"), rec, clock);
  cx_common::Duration step{};
  // The recorder calls this while a statement or a transaction step runs, so the measured time is
  // exactly step. Preparing does not call it, which is why the prepare case has to expect 0.0ms.
  rec->During([&] { clock->Advance(step); });
  const cx_common::Error refused(cx_common::ErrorKind::kInvalidArgument, "no such table: t");

  struct Case {
    const char* name;
    cx_common::Duration took;
    bool fails;
    // Chooses where a failure is scripted: transaction steps take their errors from a queue apart
    // from the statements' answers.
    bool txStep;                // Begin, Commit or Rollback
    std::function<bool()> run;  // true when the operation reported success
    std::string line;           // after the head
  };
  // The operation is padded to 11 characters and the milliseconds to 7. For example, 12340us is
  // 12.34ms and prints as 12.3 after three pad blanks, 99us prints as 0.0, and 1234567890us gives
  // 1234567.8, whose 9 characters widen the column instead of being cut.
  const Case cases[] = {
      {"exec", 12340us, false, false, [&] { return q.Exec("INSERT INTO t VALUES (?, ?)", {1, "a"}).has_value(); },
       " -[Queries/default] - [  OK /     db.Exec /    12.3ms] - [INSERT INTO t VALUES (?, ?)] - `1`, `a`"},
      {"failed exec", 2ms, true, false, [&] { return q.Exec("INSERT INTO t VALUES (?)", {2}).has_value(); },
       " -[Queries/default] - [FAIL /     db.Exec /     2.0ms] - [INSERT INTO t VALUES (?)] - `2` - no such table: t"},
      {"a secret argument", 0ms, false, false,
       [&] { return q.Exec("UPDATE u SET pw = ? WHERE id = ?", {Secret("hunter2"), 7}).has_value(); },
       " -[Queries/default] - [  OK /     db.Exec /     0.0ms] - [UPDATE u SET pw = ? WHERE id = ?] - `******`, `7`"},
      // Tenths are truncated, not rounded.
      {"query", 12399us, false, false, [&] { return q.Query("SELECT a FROM t WHERE b = ?", {"x y"}).has_value(); },
       " -[Queries/default] - [  OK /    db.Query /    12.3ms] - [SELECT a FROM t WHERE b = ?] - `x y`"},
      {"failed query", 99us, true, false, [&] { return q.Query("SELECT nothing", {}).has_value(); },
       " -[Queries/default] - [FAIL /    db.Query /     0.0ms] - [SELECT nothing] - no such table: t"},
      {"query row, values of every kind", 1234567890us, false, false,
       [&] {
         // The explicit length 2 keeps the leading zero byte, which would otherwise end the string
         // at once. The unsigned number is the largest of 64 bits, so printing it as a signed one
         // would show up as -1.
         q.QueryRow("SELECT ?", {nullptr, true, -3, uint64_t{18446744073709551615u}, 0.5, sqldb::Bytes{std::string("\0\377", 2)}});
         return true;
       },
       " -[Queries/default] - [  OK / db.QueryRow / 1234567.8ms] - [SELECT ?] - `<nil>`, `true`, `-3`, "
       "`18446744073709551615`, `0.5`, `[0 255]`"},
      {"prepare", 0ms, false, false, [&] { return q.Prepare("INSERT INTO t VALUES (?)").has_value(); },
       " -[Queries/default] - [  OK /  db.Prepare /     0.0ms] - [INSERT INTO t VALUES (?)]"},
      {"begin", 0ms, false, true, [&] { return q.Begin().has_value(); },
       " -[Queries/default] - [  OK /    db.Begin /     0.0ms] - [START TRANSACTION]"},
      {"failed commit", 300us, true, true, [&] { return q.Commit().has_value(); },
       " -[Queries/default] - [FAIL /   tx.Commit /     0.3ms] - [COMMIT] - no such table: t"},
      {"rollback", 0ms, false, true, [&] { return q.Rollback().has_value(); },
       " -[Queries/default] - [  OK / tx.Rollback /     0.0ms] - [ROLLBACK]"},
  };
  // The cases share one logger and one recorder and run in order. The check on calls[2] after the
  // loop relies on the secret case staying third.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    // Set before the run, because the During function reads step by reference while the operation
    // is under way.
    step = c.took;
    if (c.fails) {
      if (c.txStep) {
        // An answer scripted here instead would not be used by the transaction step and would fail
        // the next statement.
        rec->FailNextTx(refused);
      } else {
        yelt_testing::Answer failing;
        failing.error = refused;
        // Earlier cases leave no answer queued, so this one goes to the very next statement. Cases
        // that succeed script nothing and get the empty default answer.
        rec->Answer(failing);
      }
    }
    EXPECT_EQ(c.run(), !c.fails);
    // Stops the test on a mismatch, since the next lines index lines[0]. Exactly one line per
    // operation is required, for failures too.
    ASSERT_EQ(log.lines.size(), 1u);
    // The head can be computed after the run because step moves the other fake clock, not the one
    // that dates the lines.
    EXPECT_EQ(log.lines[0], log.Head() + c.line + "\n");
    EXPECT_EQ(log.lines[0].find("hunter2"), std::string::npos);
  }
  // The querier underneath got the secret argument itself, marked.
  const auto& calls = rec->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2].args[0], sqldb::Value("hunter2"));
  EXPECT_EQ(calls[2].secret, (std::vector<bool>{true, false}));
}

TEST(QueryLog, NoAliasNoLine) {
  CapturedLog log;
  auto rec = std::make_shared<yelt_testing::RecordingQuerier>();
  // No clock is given, so the duration in the line is not fixed. The search below therefore stops
  // just before it.
  dbQueryLog q(nullptr, rec);
  ASSERT_TRUE(q.Exec("DELETE FROM t", {}));
  EXPECT_TRUE(log.lines.empty());
  q.SetAlias(namedAlias("late"));
  ASSERT_TRUE(q.Exec("DELETE FROM t", {}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(" -[Queries/late] - [  OK /     db.Exec /"), std::string::npos) << log.lines[0];
  // Both statements reached the querier underneath: a missing alias silences the log but does not
  // hold back the statement.
  ASSERT_EQ(rec->Calls().size(), 2u);
}

TEST(QueryLog, StatementLines) {
  CapturedLog log;
  auto clock = std::make_shared<CountingClock>();
  auto rec = std::make_shared<yelt_testing::RecordingQuerier>();
  // Prepared on the recorder itself, not through a dbQueryLog, so no db.Prepare line comes before
  // the four expected ones.
  auto prepared = rec->Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(prepared);
  // The recorder's statement keeps a plain pointer to the recorder. Since rec is declared first,
  // it is destroyed after st.
  stmtQueryLog st(namedAlias("default"), "INSERT INTO t VALUES (?)", std::move(*prepared), clock);
  rec->During([&] { clock->Advance(5ms); });
  ASSERT_TRUE(st.Exec({Secret("s3cret")}));
  ASSERT_TRUE(st.Query({4}));
  st.QueryRow({5});
  // Closing does not run the During function, so its line shows 0.0ms while the three runs before
  // it show 5.0ms.
  ASSERT_TRUE(st.Close());
  const std::string text = "INSERT INTO t VALUES (?)";
  const std::vector<std::string> want = {
      log.Head() + " -[Queries/default] - [  OK /     st.Exec /     5.0ms] - [" + text + "] - `******`\n",
      log.Head() + " -[Queries/default] - [  OK /    st.Query /     5.0ms] - [" + text + "] - `4`\n",
      log.Head() + " -[Queries/default] - [  OK / st.QueryRow /     5.0ms] - [" + text + "] - `5`\n",
      log.Head() + " -[Queries/default] - [  OK /    st.Close /     0.0ms] - [" + text + "]\n",
  };
  // Comparing the whole vector also fixes the order of the lines and rules out extra ones.
  EXPECT_EQ(log.lines, want);
}

// ---- the read/write split on SQLite -----------------------------------------------------------

class SplitOnSqlite : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so registering the driver has to bear being repeated in
  // one process.
  void SetUp() override { sqldb::sqlite::Register(); }
  // The hook is global and the tests' hooks capture local variables by reference. Dropping it here
  // keeps a later test from calling into variables that are gone.
  void TearDown() override { SetSqlCallback(nullptr); }

  // A fresh alias on a file of its own, holding table t(v).
  std::string registered(const std::string& stem) {
    // Registered aliases outlast a single test, so the counter keeps names apart: the stem
    // "split-tx" may become "split-tx-1", with a database file named after it.
    static int n = 0;
    const std::string name = stem + "-" + std::to_string(++n);
    auto st = RegisterDataBase(name, "sqlite3", dir_.Path(name + ".db"), 2, 0);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper returns a
    // string.
    EXPECT_TRUE(st) << st.error().Text();
    auto al = dataBaseCache.get(name);
    // The check of al comes first, so a failed registration is reported here and not dereferenced.
    // The table is created directly on the database layer, past the split and its hook.
    EXPECT_TRUE(al && sqldb::DB(*al->DB).Exec("CREATE TABLE t (v TEXT)"));
    return name;
  }

  testing_support::TempDir dir_{"yelt-split"};
};

TEST_F(SplitOnSqlite, AnAliasNotRegisteredRunsNothing) {
  int hooked = 0;
  // Set only to be counted: a statement refused for want of an alias must not be reported as one
  // that ran.
  SetSqlCallback([&](const ConnInfo&, std::string_view, std::string_view, cx_common::Duration,
                     const cx_common::Error*, const Args&) { ++hooked; });
  // Taken before the split exists and compared at the end, to show that the refusals left no
  // driver object open.
  const sqldb::DriverObjects before = sqldb::OpenDriverObjects();
  dbQueryRWSplit q("nowhere", nullptr);
  int announced = 0;
  q.SetCallback([&](std::shared_ptr<const alias>) { ++announced; });
  const std::string want = "DataBase alias name `nowhere` not registered";

  auto exec = q.Exec("INSERT INTO t VALUES (1)", {});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), want);
  auto query = q.Query("SELECT 1", {});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Text(), want);
  auto prepare = q.Prepare("SELECT 1");
  ASSERT_FALSE(prepare);
  EXPECT_EQ(prepare.error().Text(), want);
  auto begin = q.Begin();
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().Text(), want);
  // A Begin that fails must leave the split outside a transaction.
  EXPECT_FALSE(q.InTransaction());
  sqldb::Value v;
  // QueryRow returns a row and not a result, so its refusal comes out only when the row is
  // scanned.
  auto scanned = q.QueryRow("SELECT 1", {}).Scan({&v});
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().Text(), want);

  EXPECT_EQ(hooked, 0);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(sqldb::OpenDriverObjects(), before);
}

TEST_F(SplitOnSqlite, OneTransactionAtATime) {
  const std::string name = registered("split-tx");
  dbQueryRWSplit q(name, nullptr);
  auto none = q.Commit();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "None transation is running");
  none = q.Rollback();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "None transation is running");

  ASSERT_TRUE(q.Begin());
  ASSERT_TRUE(q.Exec("INSERT INTO t VALUES ('in-tx')", {}));
  auto again = q.Begin();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "A nother transation is running");
  // The first transaction is still the one the statements run on.
  EXPECT_TRUE(q.InTransaction());
  sqldb::Value v;
  // Sees the uncommitted row, so the count of 1 proves that the query ran inside the first
  // transaction. After the rollback the same query counts 0.
  ASSERT_TRUE(q.QueryRow("SELECT count(*) FROM t WHERE v = 'in-tx'", {}).Scan({&v}));
  EXPECT_EQ(v, sqldb::Value(1));
  ASSERT_TRUE(q.Rollback());
  EXPECT_FALSE(q.InTransaction());
  ASSERT_TRUE(q.QueryRow("SELECT count(*) FROM t WHERE v = 'in-tx'", {}).Scan({&v}));
  EXPECT_EQ(v, sqldb::Value(0));
  // The rollback has ended the transaction, so a commit is refused just as it was before any
  // Begin.
  none = q.Commit();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "None transation is running");
}

TEST_F(SplitOnSqlite, TheHookIsToldOfEachStatementAndOnlyItReadsTheClock) {
  const std::string name = registered("split-hook");
  auto clock = std::make_shared<CountingClock>();
  dbQueryRWSplit q(name, nullptr, clock);
  // Makes seven reported operations, in the order of the arrays below. The insert comes first so
  // that the scan finds a row.
  auto runAll = [&] {
    EXPECT_TRUE(q.Exec("INSERT INTO t VALUES (?)", {"a"}));
    auto rows = q.Query("SELECT v FROM t WHERE v = ?", {"a"});
    EXPECT_TRUE(rows);
    sqldb::Value v;
    EXPECT_TRUE(q.QueryRow("SELECT v FROM t", {}).Scan({&v}));
    auto st = q.Prepare("SELECT 1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(q.Begin());
    // Fails on purpose, as there is no such table, and becomes the entry with index 5. The
    // transaction can still be committed after it.
    EXPECT_FALSE(q.Exec("INSERT INTO nowhere VALUES (1)", {}));
    EXPECT_TRUE(q.Commit());
  };
  // Has to run before a hook is set: without one, the split must not read the monotonic clock even
  // once.
  runAll();
  EXPECT_EQ(clock->reads.load(), 0);

  struct Seen {
    std::string conn, operation, query, error;
    size_t args;
  };
  std::vector<Seen> seen;
  SetSqlCallback([&](const ConnInfo& c, std::string_view op, std::string_view query, cx_common::Duration,
                     const cx_common::Error* err, const Args& args) {
    // The operation and query arrive as views, which own no text, so they are copied to be
    // compared after the call. A null error means success.
    seen.push_back({c.Name, std::string(op), std::string(query), err ? err->Text() : "", args.size()});
  });
  runAll();
  EXPECT_GT(clock->reads.load(), 0);
  // The loop runs over seen but indexes arrays of seven entries, so any other size has to stop the
  // test here.
  ASSERT_EQ(seen.size(), 7u);
  const char* ops[] = {"db.Exec", "db.Query", "db.QueryRow", "db.Prepare", "db.Begin", "db.Exec", "tx.Commit"};
  const char* queries[] = {"INSERT INTO t VALUES (?)", "SELECT v FROM t WHERE v = ?", "SELECT v FROM t",
                           "SELECT 1", "START TRANSACTION", "INSERT INTO nowhere VALUES (1)", "COMMIT"};
  const size_t argCounts[] = {1, 1, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].conn, name);
    EXPECT_EQ(seen[i].operation, ops[i]);
    EXPECT_EQ(seen[i].query, queries[i]);
    EXPECT_EQ(seen[i].args, argCounts[i]);
    // The error text is empty for each entry but index 5, the insert into the unknown table.
    EXPECT_EQ(seen[i].error.empty(), i != 5) << seen[i].error;
  }
}

TEST_F(SplitOnSqlite, TheHookSeesNoPassword) {
  sqldb::sqlite::Register();
  // Holds characters that also separate the parts of a data source. In the first form the '@' that
  // ends the password is the second one, not the one after "p".
  const std::string secret = "p@ss/w:rd?&)";
  auto conf = std::make_shared<DbConfig>();
  conf->Host = "db.example";
  conf->UserName = "u";
  conf->Password = secret;
  conf->DbName = "d";
  struct Form {
    const char* name;
    const char* driverName;
    DriverType type;
    std::string dataSource;
  };
  const Form forms[] = {
      {"mysql text", "mysql", DRMySQL, "u:" + secret + "@tcp(db.example:3306)/d?timeout=2s"},
      {"libpq key words", "postgres", DRPostgres, "host=db.example user=u password='" + secret + "' dbname=d"},
      {"URI", "postgres", DRPostgres, "postgresql://u:" + secret + "@db.example:5432/d"},
  };
  // One in-memory SQLite handle serves all three forms, so the statements run without a server
  // while the alias claims another driver.
  auto handle = sqldb::Open("sqlite3", ":memory:");
  ASSERT_TRUE(handle);
  static int n = 0;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    auto al = std::make_shared<alias>();
    al->Name = std::string("hook-form-") + std::to_string(++n);
    al->Driver = f.type;
    al->DriverName = f.driverName;
    al->DataSource = f.dataSource;
    al->DB = *handle;
    al->Conf = conf;
    // Put into the cache by hand, since RegisterDataBase takes a driver name and data source and
    // not a ready handle.
    ASSERT_TRUE(dataBaseCache.add(al->Name, al));
    // Lives for one turn of the loop, so each turn sets a new hook before its statement. Left
    // empty, it shows that the hook was not called.
    std::optional<ConnInfo> told;
    SetSqlCallback([&](const ConnInfo& c, std::string_view, std::string_view, cx_common::Duration,
                       const cx_common::Error*, const Args&) { told = c; });
    dbQueryRWSplit q(al->Name, nullptr);
    ASSERT_TRUE(q.Exec("SELECT 1", {}));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->Name, al->Name);
    EXPECT_EQ(told->Driver, f.type);
    EXPECT_EQ(told->DriverName, f.driverName);
    EXPECT_NE(told->DataSource.find("******"), std::string::npos) << told->DataSource;
    EXPECT_EQ(told->DataSource.find(secret), std::string::npos) << told->DataSource;
    // The host must survive the masking, so hiding the whole data source would not pass.
    EXPECT_NE(told->DataSource.find("db.example"), std::string::npos) << told->DataSource;
    ASSERT_NE(told->Conf, nullptr);
    // In the copied settings the password is emptied, whereas in the data source text it is
    // replaced by asterisks.
    EXPECT_EQ(told->Conf->Password, "");
    EXPECT_EQ(told->Conf->Host, "db.example");
    EXPECT_EQ(told->Conf->UserName, "u");
    // The registered record keeps its own.
    EXPECT_EQ(conf->Password, secret);
  }
  ASSERT_TRUE(handle->Close());
}

TEST(Sharding, TheSplitAppliesItsTableFunction) {
  // The alias "any" is not registered here: Sharding works on the table name alone. Without a
  // function the name comes back unchanged.
  dbQueryRWSplit plain("any", nullptr);
  EXPECT_EQ(plain.Sharding("job"), "job");
  dbQueryRWSplit sharded("any", [](std::string_view t) { return std::string(t) + "_07"; });
  EXPECT_EQ(sharded.Sharding("job"), "job_07");
  // The log has no function of its own and passes the question to the querier it wraps, even with
  // a null alias.
  dbQueryLog logged(nullptr, std::make_shared<dbQueryRWSplit>("any", [](std::string_view t) {
    return "x_" + std::string(t);
  }));
  EXPECT_EQ(logged.Sharding("job"), "x_job");
  sqldb::sqlite::Register();
  auto handle = sqldb::Open("sqlite3", ":memory:");
  ASSERT_TRUE(handle);
  dbWrapper wrapped(*handle);
  EXPECT_EQ(wrapped.Sharding("job"), "job");
}

}  // namespace
}  // namespace tavesk::components::yelt::querier_cases
