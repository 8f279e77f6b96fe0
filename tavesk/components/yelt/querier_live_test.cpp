// The read/write split on each database: SQLite files, and the live PostgreSQL and MariaDB
// servers. A primary alias and its replica "<name>-slave" are two databases seeded differently,
// so that each read shows where it ran.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::yelt::routing_cases {
namespace {

// One parameter of the suite. `name` ends up in the test name and the alias names, `server` is the
// key for finding the live server, and `driverName` is what the alias is registered with, so
// MariaDB runs through the "mysql" driver.
struct Database {
  const char* name;
  std::string_view server;  // empty for SQLite
  const char* driverName;
};

const Database kDatabases[] = {
    {"sqlite3", "", "sqlite3"},
    {"postgres", testing_sqlpeers::kPostgres, "postgres"},
    {"mariadb", testing_sqlpeers::kMariaDB, "mysql"},
};

// The values of column v of `query`'s rows, in order (the rows closed after).
std::vector<std::string> valuesOf(cx_common::Result<sqldb::Rows> rows) {
  std::vector<std::string> out;
  if (!rows) {
    // Recorded as a failure without stopping the test; the empty list returned then normally fails
    // the caller's comparison too.
    ADD_FAILURE() << rows.error().Text();
    return out;
  }
  sqldb::Value v;
  while (rows->Next()) {
    EXPECT_TRUE(rows->Scan({&v}));
    out.push_back(v.IsNull() ? "NULL" : v.AsText());
  }
  // Checked after the loop, because rows that stopped early on an error would otherwise pass for a
  // shorter list.
  EXPECT_TRUE(rows->Err());
  return out;
}

std::string rowValue(sqldb::Row row) {
  sqldb::Value v;
  auto st = row.Scan({&v});
  // The error becomes the returned text, so a failing comparison prints the reason.
  if (!st) return "error: " + st.error().Text();
  return v.AsText();
}

class Routing : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    sqldb::sqlite::Register();
    sqldb::postgres::Register();
    sqldb::mysql::Register();
  }
  void TearDown() override {
    // A case that stops early while Debug is on must not leave it on for the next ones.
    Debug = false;
    // The registry keeps its aliases for the process; their connections go before the
    // databases are dropped.
    for (auto& h : handles_) (void)h.Close();
  }

  // A new database of the case's kind (a file, or a fresh database on the server), registered
  // as `aliasName`, holding table t(v) with the one row `seed`.
  void databaseAs(const std::string& aliasName, const std::string& seed) {
    const Database& d = GetParam();
    // Used as it is for SQLite and replaced by the fresh database's source for a server. The
    // ASSERTs below leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    std::string source = dir_.Path(aliasName + ".db");
    if (!d.server.empty()) {
      auto server = testing_sqlpeers::Find(d.server);
      ASSERT_TRUE(server) << server.error().Text();
      auto fresh = testing_sqlpeers::FreshDatabase::Make(*server);
      ASSERT_TRUE(fresh) << fresh.error().Text();
      source = (*fresh)->DataSource();
      // Kept in the fixture so that the database lives through the whole case, beyond TearDown,
      // which closes the connections first.
      fresh_.push_back(std::move(*fresh));
    }
    auto st = RegisterDataBase(aliasName, d.driverName, source, 2, 4);
    ASSERT_TRUE(st) << st.error().Text();
    sqldb::DB db = *dataBaseCache.get(aliasName)->DB;
    handles_.push_back(db);
    ASSERT_TRUE(db.Exec("CREATE TABLE t (v VARCHAR(20))"));
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('" + seed + "')"));
  }

  // The alias name stem of this case, unique in the process.
  std::string stem(const std::string& what) {
    // The counter is shared by all cases of the process, so a repeated case gets new aliases too:
    // stem("split") as the first call on SQLite gives "route-sqlite3-split-1".
    static int n = 0;
    return std::string("route-") + GetParam().name + "-" + what + "-" + std::to_string(++n);
  }

  // Reads through the alias's own handle, past the split, so it shows what that one database
  // holds. Sorting makes the result independent of storage order.
  std::vector<std::string> valuesIn(const std::string& aliasName) {
    return valuesOf(sqldb::DB(*dataBaseCache.get(aliasName)->DB).Query("SELECT v FROM t ORDER BY v"));
  }

  testing_support::TempDir dir_{"yelt-routing"};
  std::vector<std::unique_ptr<testing_sqlpeers::FreshDatabase>> fresh_;
  std::vector<sqldb::DB> handles_;
};

// A macro because skipping has to leave the test body itself. SQLite has an empty server and
// always runs.
#define SERVER_OR_SKIP()                                                     \
  if (!GetParam().server.empty()) {                                          \
    CX_SQL_SERVER_OR_SKIP(server, GetParam().server);                        \
    (void)server;                                                            \
  }

TEST_P(Routing, ReadsOnTheReplicaWritesOnThePrimary) {
  SERVER_OR_SKIP();
  const std::string name = stem("split");
  ASSERT_NO_FATAL_FAILURE(databaseAs(name, "primary"));
  ASSERT_NO_FATAL_FAILURE(databaseAs(name + "-slave", "replica"));
  dbQueryRWSplit q(name, nullptr);

  // The two seeds differ and nothing copies rows between the databases, so the value alone tells
  // which one answered.
  EXPECT_EQ(valuesOf(q.Query("SELECT v FROM t", {})), std::vector<std::string>{"replica"});
  EXPECT_EQ(rowValue(q.QueryRow("SELECT v FROM t", {})), "replica");
  ASSERT_TRUE(q.Exec("INSERT INTO t VALUES ('written')", {}));
  auto st = q.Prepare("INSERT INTO t VALUES ('prepared')");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*st)->Exec({}));
  ASSERT_TRUE((*st)->Close());
  // Both writes, the direct and the prepared one, arrived on the primary; the next check shows
  // that the replica got neither.
  EXPECT_EQ(valuesIn(name), (std::vector<std::string>{"prepared", "primary", "written"}));
  EXPECT_EQ(valuesIn(name + "-slave"), std::vector<std::string>{"replica"});

  // Inside a transaction every statement, reads too, runs on it: on the primary, and its own
  // uncommitted row shows.
  ASSERT_TRUE(q.Begin());
  ASSERT_TRUE(q.Exec("INSERT INTO t VALUES ('in-tx')", {}));
  // 'replica' is in the list on purpose: a read that wrongly left the transaction would return
  // that row and be recognised by it.
  EXPECT_EQ(valuesOf(q.Query("SELECT v FROM t WHERE v IN ('in-tx', 'primary', 'replica') ORDER BY v", {})),
            (std::vector<std::string>{"in-tx", "primary"}));
  EXPECT_EQ(rowValue(q.QueryRow("SELECT v FROM t WHERE v = 'in-tx'", {})), "in-tx");
  ASSERT_TRUE(q.Rollback());
  // The rollback removed 'in-tx', and the read after it goes to the replica again.
  EXPECT_EQ(valuesIn(name), (std::vector<std::string>{"prepared", "primary", "written"}));
  EXPECT_EQ(valuesOf(q.Query("SELECT v FROM t", {})), std::vector<std::string>{"replica"});
}

TEST_P(Routing, WithoutAReplicaEverythingOnThePrimary) {
  SERVER_OR_SKIP();
  const std::string name = stem("solo");
  ASSERT_NO_FATAL_FAILURE(databaseAs(name, "primary"));
  dbQueryRWSplit q(name, nullptr);
  EXPECT_EQ(valuesOf(q.Query("SELECT v FROM t", {})), std::vector<std::string>{"primary"});
  EXPECT_EQ(rowValue(q.QueryRow("SELECT v FROM t", {})), "primary");
  ASSERT_TRUE(q.Exec("INSERT INTO t VALUES ('written')", {}));
  // Read without a transaction, the new row shows at once, as reads and writes share one database
  // here.
  EXPECT_EQ(valuesOf(q.Query("SELECT v FROM t ORDER BY v", {})), (std::vector<std::string>{"primary", "written"}));
  ASSERT_TRUE(q.Begin());
  ASSERT_TRUE(q.Exec("INSERT INTO t VALUES ('in-tx')", {}));
  EXPECT_EQ(rowValue(q.QueryRow("SELECT v FROM t WHERE v = 'in-tx'", {})), "in-tx");
  ASSERT_TRUE(q.Commit());
  // Read past the querier after Commit, so 'in-tx' was really stored and not just visible inside
  // the transaction.
  EXPECT_EQ(valuesIn(name), (std::vector<std::string>{"in-tx", "primary", "written"}));
}

TEST_P(Routing, TheQueryLogNamesTheAliasUsed) {
  SERVER_OR_SKIP();
  const std::string name = stem("logged");
  ASSERT_NO_FATAL_FAILURE(databaseAs(name, "primary"));
  ASSERT_NO_FATAL_FAILURE(databaseAs(name + "-slave", "replica"));
  std::vector<std::string> lines;
  const Log saved = DebugLog;
  DebugLog = Log{std::make_shared<const LineLogger>("[ORM]", [&](std::string_view l) { lines.emplace_back(l); })};
  // Debug is on only around Using, yet the statements below are logged: the querier gets its
  // logging at that point and keeps it.
  Debug = true;
  orm o;
  ASSERT_TRUE(o.Using(name));
  Debug = false;
  EXPECT_EQ(valuesOf(o.db->Query("SELECT v FROM t", {})), std::vector<std::string>{"replica"});
  ASSERT_TRUE(o.db->Exec("INSERT INTO t VALUES ('written')", {}));
  ASSERT_TRUE(o.Begin());
  // The row exists only on the primary, so finding it shows that the read ran on the transaction.
  EXPECT_EQ(rowValue(o.db->QueryRow("SELECT v FROM t WHERE v = 'written'", {})), "written");
  ASSERT_TRUE(o.Commit());
  DebugLog = saved;

  const std::string primary = " -[Queries/" + name + "] - [  OK / ";
  const std::string replica = " -[Queries/" + name + "-slave] - [  OK / ";
  // One line for each of the three statements, plus Begin and Commit.
  ASSERT_EQ(lines.size(), 5u);
  const std::pair<std::string, std::string> want[] = {
      {replica, "db.Query /"},   {primary, "db.Exec /"},   {primary, "db.Begin /"},
      {primary, "db.QueryRow /"}, {primary, "tx.Commit /"},
  };
  // Only parts of each line are compared, since the time varies and the operation is padded:
  // "db.Query" has 8 characters and gets three spaces before it. The " /" after the operation
  // keeps "db.Query" from matching "db.QueryRow".
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find(want[i].first), std::string::npos);
    EXPECT_NE(lines[i].find(want[i].second), std::string::npos);
  }
}

// The database's name becomes the test's suffix, so it may hold only letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Databases, Routing, ::testing::ValuesIn(kDatabases),
                         [](const ::testing::TestParamInfo<Database>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::routing_cases
