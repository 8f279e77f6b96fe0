// The Ormer's state: transactions, Using and its refusal inside a transaction, the dialect and
// zone an alias gives it, database and table sharding; and, on the live PostgreSQL server, a
// commit that the server refuses.
#include "tavesk/components/yelt/ormer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tavesk/components/yelt/querier_testing.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::yelt::ormer_cases {
namespace {

// Registers `name` on a SQLite file in `dir` unless a case before registered it (the registry
// lives as long as the process).
void sqliteAlias(const testing_support::TempDir& dir, const std::string& name, sqldb::TimeZone zone) {
  // The driver has to be known before a database can be registered under the name "sqlite3".
  sqldb::sqlite::Register();
  // The first registration of a name stands, zone included: a later call with another zone changes
  // nothing. Cases that share a name therefore have to agree on its zone.
  if (dataBaseCache.get(name)) return;
  auto st = RegisterDataBase(name, "sqlite3", dir.Path(name + ".db"), 2, 0, zone);
  // In a helper this assertion leaves only the helper. The calling case is marked as failed but
  // runs on.
  ASSERT_TRUE(st) << st.error().Text();
}

// Counts through the alias's own handle, past the Ormer and its sharding, so it shows where a row
// really went. An unknown alias, a failed query or a value that is not an integer gives -1, which
// no count can equal.
int64_t countIn(const std::string& aliasName, const std::string& query) {
  auto al = dataBaseCache.get(aliasName);
  if (!al) return -1;
  sqldb::Value n;
  auto st = sqldb::DB(*al->DB).QueryRow(query).Scan({&n});
  return st && n.kind() == sqldb::Kind::kInt64 ? n.AsInt64() : -1;
}

// The directory belongs to the suite and not to a case, because an alias stays registered after
// the case that made it and its SQLite file has to stay with it.
class Ormer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testing_support::TempDir("yelt-ormer"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testing_support::TempDir* dir_;
};
testing_support::TempDir* Ormer::dir_ = nullptr;

TEST_F(Ormer, TransactionsAndUsing) {
  sqliteAlias(*dir_, "ormer-tx", sqldb::TimeZone::UTC());
  orm o;
  ASSERT_TRUE(o.Using("ormer-tx"));
  // Commit and Rollback without an open transaction report ErrTxDone, the same error as for one
  // that has already ended.
  auto st = o.Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTxDone)) << st.error().Text();
  st = o.Rollback();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTxDone)) << st.error().Text();

  ASSERT_TRUE(o.Begin());
  EXPECT_TRUE(o.isTx);
  // A second Begin is refused and does not nest. The first transaction stays open, which is why
  // the single Rollback below succeeds.
  st = o.Begin();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTxHasBegan)) << st.error().Text();
  // Even the alias already in use is refused. Changing the querier here would leave the open
  // transaction with no one to end it.
  try {
    (void)o.Using("ormer-tx");
    ADD_FAILURE() << "Using inside a transaction went through";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "<Ormer.Using> transaction has been start, cannot change db");
  }
  // The transaction is the one still open, and ends.
  ASSERT_TRUE(o.Rollback());
  EXPECT_FALSE(o.isTx);
  EXPECT_TRUE(o.Using("ormer-tx"));
  EXPECT_EQ(o.Driver().Name(), "ormer-tx");
  EXPECT_EQ(o.Driver().Type(), DRSqlite);
}

TEST_F(Ormer, TheLayersEndedTransactionIsErrTxDoneAndAnyOtherErrorStays) {
  orm o;
  ASSERT_TRUE(o.Using("ormer-recorded"));
  auto rec = std::make_shared<yelt_testing::RecordingQuerier>();
  // Set after Using, which would otherwise put its own querier back in this place.
  o.db = rec;
  ASSERT_TRUE(o.Begin());
  // Asked for after Begin, so that it is the commit that fails. The database layer has an
  // ErrTxDone of its own, and callers of the Ormer must see the Ormer's ErrTxDone in its place.
  rec->FailNextTx(sqldb::ErrTxDone());
  auto st = o.Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTxDone)) << st.error().Text();
  EXPECT_FALSE(o.isTx);

  ASSERT_TRUE(o.Begin());
  const cx_common::Error refused(cx_common::ErrorKind::kUnavailable, "connection lost");
  rec->FailNextTx(refused);
  st = o.Rollback();
  ASSERT_FALSE(st);
  // An error other than that one is passed on as it is, so the caller can still tell a lost
  // connection from a transaction that was already over.
  EXPECT_EQ(st.error(), refused);
  EXPECT_FALSE(Is(st.error(), ErrTxDone));
  // The querier has ended it: the Ormer begins again.
  EXPECT_FALSE(o.isTx);
  ASSERT_TRUE(o.Begin());
  ASSERT_TRUE(o.Commit());
  // Three rounds of Begin and an ending make six calls. The two failed endings are at index 1 and
  // 3, so they did reach the querier.
  ASSERT_EQ(rec->Calls().size(), 6u);
  EXPECT_EQ(rec->Calls()[1].operation, "tx.Commit");
  EXPECT_EQ(rec->Calls()[3].operation, "tx.Rollback");
}

TEST_F(Ormer, UsingTakesTheRegisteredDriverDialectAndZone) {
  // A zone other than UTC, so that a zone left at UTC cannot pass for the alias's own.
  auto shanghai = sqldb::TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(shanghai);
  sqliteAlias(*dir_, "ormer-zoned", *shanghai);
  orm o;
  ASSERT_TRUE(o.Using("ormer-zoned"));
  EXPECT_EQ(o.alias.Name, "ormer-zoned");
  EXPECT_EQ(o.alias.Driver, DRSqlite);
  EXPECT_EQ(o.alias.DriverName, "sqlite3");
  EXPECT_EQ(o.alias.DbBaser, dbBasers.at(DRSqlite));
  EXPECT_EQ(o.alias.TZ, *shanghai);
  // The Ormer's own record: no handle, no data source.
  EXPECT_FALSE(o.alias.DB);
  EXPECT_EQ(o.alias.DataSource, "");

  // Not registered: the MySQL record, and the statements fail at the querier.
  ASSERT_TRUE(o.Using("ormer-nowhere"));
  EXPECT_EQ(o.alias.Name, "ormer-nowhere");
  EXPECT_EQ(o.alias.Driver, DRMySQL);
  EXPECT_EQ(o.alias.DriverName, "mysql");
  EXPECT_EQ(o.alias.DbBaser, dbBasers.at(DRMySQL));
  // Using accepts an unknown alias. The mistake surfaces at the first statement or Begin, and a
  // failed Begin leaves isTx false.
  auto r = o.db->Exec("SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DataBase alias name `ormer-nowhere` not registered");
  auto begin = o.Begin();
  ASSERT_FALSE(begin);
  EXPECT_FALSE(o.isTx);

  // A preparation that shards onto a registered alias takes its driver, dialect and zone.
  o.ShardingDB([](std::string_view) { return std::string("ormer-zoned"); });
  o.ReadySharding();
  // The name stays the one given to Using while driver, dialect and zone come from the target, so
  // alias.Name does not tell where statements go once a hook is set.
  EXPECT_EQ(o.alias.Name, "ormer-nowhere");
  EXPECT_EQ(o.alias.Driver, DRSqlite);
  EXPECT_EQ(o.alias.DriverName, "sqlite3");
  EXPECT_EQ(o.alias.DbBaser, dbBasers.at(DRSqlite));
  EXPECT_EQ(o.alias.TZ, *shanghai);
  EXPECT_TRUE(o.db->Exec("SELECT 1", {}));
}

TEST_F(Ormer, NewOrmIsOnDefaultWithoutTransaction) {
  // NewOrm starts on the alias called "default", so that has to be registered first.
  sqliteAlias(*dir_, "default", sqldb::TimeZone::UTC());
  auto o = NewOrm();
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(o->isTx);
  EXPECT_EQ(o->alias.Name, "default");
  EXPECT_EQ(o->alias.Driver, DRSqlite);
  ASSERT_TRUE(o->db->Exec("CREATE TABLE IF NOT EXISTS new_orm (a INTEGER)", {}));
}

TEST_F(Ormer, ShardingDBMovesTheNextStatementWithItsZone) {
  auto shanghai = sqldb::TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(shanghai);
  sqliteAlias(*dir_, "default", sqldb::TimeZone::UTC());
  // The name is what the hook below makes of "default", and its different zone makes the move
  // visible in alias.TZ.
  sqliteAlias(*dir_, "default_2", *shanghai);
  for (const char* name : {"default", "default_2"}) {
    // Both databases need the table: without it the count on the side that stayed empty would be
    // -1 and not the expected 0.
    ASSERT_TRUE(sqldb::DB(*dataBaseCache.get(name)->DB).Exec("CREATE TABLE IF NOT EXISTS sharded (v TEXT)"));
  }
  auto o = NewOrm();
  EXPECT_EQ(o->alias.TZ, sqldb::TimeZone::UTC());
  o->ShardingDB([](std::string_view n) { return std::string(n) + "_2"; });
  o->ReadySharding();
  ASSERT_TRUE(o->db->Exec("INSERT INTO sharded VALUES ('moved')", {}));
  EXPECT_EQ(countIn("default_2", "SELECT count(*) FROM sharded WHERE v = 'moved'"), 1);
  EXPECT_EQ(countIn("default", "SELECT count(*) FROM sharded WHERE v = 'moved'"), 0);
  EXPECT_EQ(o->alias.TZ, *shanghai);
  EXPECT_EQ(o->alias.Name, "default");

  // Cleared: the next preparation leaves the querier where it is until Using.
  o->ShardingDB(nullptr);
  // Removing the hook does not bring the Ormer back by itself. Using does, and the following
  // ReadySharding then leaves it on "default" with UTC.
  ASSERT_TRUE(o->Using("default"));
  o->ReadySharding();
  EXPECT_EQ(o->alias.TZ, sqldb::TimeZone::UTC());
  ASSERT_TRUE(o->db->Exec("INSERT INTO sharded VALUES ('home')", {}));
  EXPECT_EQ(countIn("default", "SELECT count(*) FROM sharded WHERE v = 'home'"), 1);
  EXPECT_EQ(countIn("default_2", "SELECT count(*) FROM sharded WHERE v = 'home'"), 0);
}

TEST_F(Ormer, ShardingTableIsReadWhenTheQuerierAsks) {
  orm o;
  // No database has to be registered for this: Sharding only maps a table name and sends nothing.
  ASSERT_TRUE(o.Using("ormer-tables"));
  EXPECT_EQ(o.db->Sharding("job"), "job");
  o.ShardingTable([](std::string_view t) { return std::string(t) + "_3"; });
  // The hook was set after Using had made the querier and still applies, since it is looked up on
  // each call. Without a hook the name comes back unchanged.
  EXPECT_EQ(o.db->Sharding("job"), "job_3");
  // Using keeps the hooks.
  ASSERT_TRUE(o.Using("ormer-tables-2"));
  EXPECT_EQ(o.db->Sharding("job"), "job_3");
  o.ShardingTable(nullptr);
  EXPECT_EQ(o.db->Sharding("job"), "job");
}

// ---- on the live PostgreSQL server --------------------------------------------------------------

TEST(OrmerOnPostgres, UsingGivesThePostgresDialect) {
  // Skips the case when there is no server to run it on.
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  sqldb::postgres::Register();
  auto fresh = testing_sqlpeers::FreshDatabase::Make(pg);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  ASSERT_TRUE(RegisterDataBase("ormer-pg-dialect", "postgres", (*fresh)->DataSource(), 1, 2));
  orm o;
  ASSERT_TRUE(o.Using("ormer-pg-dialect"));
  EXPECT_EQ(o.alias.Driver, DRPostgres);
  EXPECT_EQ(o.alias.DriverName, "postgres");
  EXPECT_EQ(o.alias.DbBaser, dbBasers.at(DRPostgres));
  EXPECT_EQ(o.Driver().Type(), DRPostgres);
  // The handle is closed while `fresh` still holds the database, as PostgreSQL will not drop a
  // database that has open sessions.
  ASSERT_TRUE(sqldb::DB(*dataBaseCache.get("ormer-pg-dialect")->DB).Close());
}

TEST(OrmerOnPostgres, AFailedCommitEndsTheTransaction) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  sqldb::postgres::Register();
  auto fresh = testing_sqlpeers::FreshDatabase::Make(pg);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  const std::string name = "ormer-pg-commit";
  ASSERT_TRUE(RegisterDataBase(name, "postgres", (*fresh)->DataSource(), 1, 2));
  // A second way to the same database, used to prepare the tables and to read what was really
  // stored without going through the Ormer.
  sqldb::DB handle = *dataBaseCache.get(name)->DB;
  ASSERT_TRUE(handle.Exec("CREATE TABLE p (id INT PRIMARY KEY)"));
  // A deferred constraint is checked at commit and not at the insert. That makes it possible for
  // every statement to succeed and for the commit alone to fail.
  ASSERT_TRUE(handle.Exec("CREATE TABLE c (pid INT REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)"));

  orm o;
  ASSERT_TRUE(o.Using(name));
  ASSERT_TRUE(o.Begin());
  // Accepted now; the key is checked at commit.
  ASSERT_TRUE(o.db->Exec("INSERT INTO c VALUES (99)", {}));
  auto st = o.Commit();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("pq: "), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("foreign key"), std::string::npos) << st.error().Text();
  // The server's refusal must not look like a transaction that was already over: the caller has to
  // learn that the work was lost.
  EXPECT_FALSE(Is(st.error(), ErrTxDone));
  EXPECT_FALSE(o.isTx);

  // The Ormer is out of the transaction: it begins again, and may change its alias.
  ASSERT_TRUE(o.Begin());
  ASSERT_TRUE(o.db->Exec("INSERT INTO p VALUES (1)", {}));
  ASSERT_TRUE(o.Commit());
  EXPECT_NO_THROW(EXPECT_TRUE(o.Using(name)));
  sqldb::Value n;
  ASSERT_TRUE(handle.QueryRow("SELECT count(*) FROM c").Scan({&n}));
  // The refused commit rolled back the row with 99, so c is empty, while p holds the one row of
  // the transaction begun afterwards.
  EXPECT_EQ(n, sqldb::Value(0));
  ASSERT_TRUE(handle.QueryRow("SELECT count(*) FROM p").Scan({&n}));
  EXPECT_EQ(n, sqldb::Value(1));
  ASSERT_TRUE(handle.Close());
}

}  // namespace
}  // namespace tavesk::components::yelt::ormer_cases
