/*
 * Tests the PostgreSQL driver through the SQL access layer, mostly against a live server. A
 * fixture description, registered while the program starts, puts the driver through the
 * conformance tests of sqldb_testing. The PostgresDriver tests add what is particular to
 * PostgreSQL: masked login errors, certificate checks, dates as text, error texts with their
 * SQLSTATE, transactions that survive a refused statement, and the mapping of column types. They
 * open handles of their own on a shared database, so a test that creates a table also drops it.
 */
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "tavesk/components/yelt/sqldb/datasource.h"
#include "tavesk/components/yelt/sqldb/server_error.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqldb_testing.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/local_zone.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certs.h"

namespace tavesk::components::yelt::sqldb::postgres {
namespace {

using cx_common::ErrorKind;

sqldb_testing::DriverFixture PostgresFixture() {
  sqldb_testing::DriverFixture f;
  f.name = "postgres";
  f.driverName = std::string(kDriverName);
  f.registerDriver = [] { Register(); };
  f.unavailable = [] { return testing_sqlpeers::UnavailableReason(testing_sqlpeers::kPostgres); };
  f.dataSource = [] {
    auto s = testing_sqlpeers::Find(testing_sqlpeers::kPostgres);
    // The data source is empty when the server or its database is not to be had; `s && db` stops
    // at a missing server before it looks at db.
    auto db = s ? testing_sqlpeers::SharedDatabase(*s) : cx_common::Result<const testing_sqlpeers::FreshDatabase*>();
    return s && db ? (*db)->DataSource() : std::string();
  };
  f.placeholder = [](int n) { return "$" + std::to_string(n); };
  // PostgreSQL has no unsigned integer type, so kUint64 shares BIGINT with kInt64 and readsBackAs
  // below allows for the change of kind.
  f.columnTypes = {{Kind::kBool, "BOOLEAN"},         {Kind::kInt64, "BIGINT"}, {Kind::kUint64, "BIGINT"},
                   {Kind::kDouble, "DOUBLE PRECISION"}, {Kind::kText, "TEXT"},    {Kind::kBytes, "BYTEA"},
                   {Kind::kTime, "TIMESTAMP WITH TIME ZONE"}};
  f.autoIdColumn = "id BIGSERIAL PRIMARY KEY";
  f.lastInsertId = false;
  // An unsigned value comes back from its BIGINT as a signed one, a time as its instant in UTC.
  f.readsBackAs = [](const Value& sent) {
    // An unsigned 7 is expected back as a signed 7, and a time of 05:06 at +05:30 as 23:36 UTC of
    // the day before.
    if (sent.kind() == Kind::kUint64) return Value(static_cast<int64_t>(sent.AsUint64()));
    if (sent.kind() == Kind::kTime) return Value(Time{sent.AsTime().instant, TimeZone::UTC()});
    return sent;
  };
  return f;
}

// The constant exists for its initializer, which registers the fixture before main starts the
// tests; nothing reads its value.
[[maybe_unused]] const int kPostgresConformanceRow = sqldb_testing::RegisterConformanceFixture(PostgresFixture());

class PostgresDriver : public ::testing::Test {
 protected:
  void SetUp() override { Register(); }

  // A handle on the shared test database with `extra` key words.
  DB Handle(const testing_sqlpeers::Server& s, std::string_view extra = "") {
    auto shared = testing_sqlpeers::SharedDatabase(s);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // DB does not allow.
    EXPECT_TRUE(shared) << shared.error().Text();
    auto db = Open(kDriverName, testing_sqlpeers::PostgresDataSource(s, shared ? (*shared)->Name() : "", extra));
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }
};

TEST_F(PostgresDriver, AWrongPasswordFailsMaskedInBothForms) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  // The punctuation has a meaning in a URI, so a wrongly escaped password would break the parsing.
  // The real password is the tail, so the checks below also notice a mask that covers only part of
  // the text.
  const std::string wrong = "wr@ng/:?&)" + pg.password;
  testing_sqlpeers::Server bad = pg;
  bad.password = wrong;
  // Key words, and a URI with the password escaped as a URI wants it.
  std::string escaped;
  // Unsigned, because isalnum is undefined for negative values and %02X would print a negative
  // char with its sign extended. '@' becomes "%40": three characters and the NUL fill buf.
  for (unsigned char c : wrong) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  const std::vector<std::string> sources = {
      testing_sqlpeers::PostgresDataSource(bad, "postgres"),
      "postgresql://" + pg.user + ":" + escaped + "@" + pg.host + ":" + std::to_string(pg.port) + "/postgres",
  };
  for (const std::string& source : sources) {
    // The trace is printed on a failure, so it gets the masked form as well.
    SCOPED_TRACE(MaskDataSource(kDriverName, source));
    auto db = Open(kDriverName, source);
    // Open only looks up the driver and succeeds with any password; Ping makes the first
    // connection and so meets the refusal.
    ASSERT_TRUE(db) << db.error().Text();
    auto st = db->Ping();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), ErrorKind::kPermission) << st.error().Text();
    EXPECT_NE(st.error().Text().find("******"), std::string::npos) << st.error().Text();
    EXPECT_EQ(st.error().Text().find(wrong), std::string::npos) << st.error().Text();
    EXPECT_EQ(st.error().Text().find(escaped), std::string::npos) << st.error().Text();
    EXPECT_EQ(st.error().Text().find(pg.password), std::string::npos) << st.error().Text();
  }
}

TEST_F(PostgresDriver, ARefusedPortIsUnavailable) {
  testing_support::ReservedPort port;  // bound, never listening: a connection is refused
  // Port 0 means that no port could be reserved, and error() tells why.
  ASSERT_NE(port.port(), 0) << port.error();
  auto db = Open(kDriverName, "host=127.0.0.1 port=" + std::to_string(port.port()) + " user=u password=secret dbname=d");
  ASSERT_TRUE(db) << db.error().Text();
  auto st = db->Ping();
  ASSERT_FALSE(st);
  // The kind sets a server that cannot be reached apart from a refused login, which is
  // kPermission.
  EXPECT_EQ(st.error().Kind(), ErrorKind::kUnavailable) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("secret"), std::string::npos) << st.error().Text();
}

TEST_F(PostgresDriver, TheRunsAuthorityVerifiesTheServerAndAnotherDoesNot) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  {
    // The path is quoted because a space or quote in it would end the value early in a key word
    // string.
    DB db = Handle(pg, "sslmode=verify-full sslrootcert=" + testing_sqlpeers::QuoteKeyword(pg.caFile));
    Value ssl;
    // Asks the server about this very session, so the test shows that the connection is encrypted
    // and not merely that it was accepted.
    auto st = db.QueryRow("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").Scan({&ssl});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(ssl, Value(true));
    (void)db.Close();
  }
  testing_support::TempDir dir;
  // A second authority that did not sign the server's certificate: with verify-full the handshake
  // has to fail, at the Ping and not in Handle.
  auto other = testing_support::TestCerts::Make(dir.path());
  ASSERT_TRUE(other) << other.error().Text();
  DB db = Handle(pg, "sslmode=verify-full sslrootcert=" + testing_sqlpeers::QuoteKeyword(other->caCert));
  auto st = db.Ping();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("certificate"), std::string::npos) << st.error().Text();
  (void)db.Close();
}

TEST_F(PostgresDriver, ADateReadsAsItsTextUnderAnyZone) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  // The zones reach from 14 hours ahead of UTC (Kiritimati) to 12 behind (Etc/GMT+12, whose sign
  // is reversed). Midnight of 2021-03-04 in Kiritimati is still 2021-03-03 in UTC, so a date
  // converted through an instant would show.
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/Los_Angeles", "Pacific/Kiritimati", "Etc/GMT+12"}) {
    SCOPED_TRACE(zone);
    testing_support::LocalZone local;
    local.Use(zone);
    DB db = Handle(pg);
    Value date, time, stamp;
    // At 23:30 a shift of one hour forward would already change the day of the timestamp.
    auto st = db.QueryRow("SELECT DATE '2021-03-04', TIME '05:06:07', TIMESTAMP '2021-03-04 23:30:00'")
                  .Scan({&date, &time, &stamp});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(date, Value("2021-03-04"));
    EXPECT_EQ(time, Value("05:06:07"));
    EXPECT_EQ(stamp, Value("2021-03-04 23:30:00"));
    (void)db.Close();
  }
}

TEST_F(PostgresDriver, ServerErrorsCarryPqTextAndTheirState) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  DB db = Handle(pg);
  auto r = db.Exec("SELECT a FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pq: relation \"no_such_table\" does not exist");
  EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidArgument);
  const auto* detail = r.error().Detail<ServerError>();
  ASSERT_NE(detail, nullptr);
  // 42P01 is the SQLSTATE of an undefined table; code that must tell errors apart reads it here
  // and not from the text.
  EXPECT_EQ(detail->sqlState, "42P01");
  // The text the ORM rewrites for servers without ON CONFLICT comes in this form.
  r = db.Exec("INSERT INTO t VALUES (1) ON CONFLICTS");
  ASSERT_FALSE(r);
  // rfind from position 0 matches only at the start, so this tests for a prefix; the rest of the
  // message quotes the statement.
  EXPECT_EQ(r.error().Text().rfind("pq: syntax error at or near ", 0), 0u) << r.error().Text();
  // Ids come from RETURNING: LastInsertId says it has none.
  ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS pg_ids (id BIGSERIAL PRIMARY KEY, a INT)"));
  auto ins = db.Exec("INSERT INTO pg_ids (a) VALUES ($1)", {1});
  ASSERT_TRUE(ins) << ins.error().Text();
  // An error becomes -1, which fails the comparison instead of being dereferenced.
  EXPECT_EQ(ins->RowsAffected().value_or(-1), 1);
  auto id = ins->LastInsertId();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "LastInsertId is not supported by this driver");
  ASSERT_TRUE(db.Exec("DROP TABLE pg_ids"));
  (void)db.Close();
}

// The server refuses every statement of a transaction after a failed one, and answers its COMMIT
// with a rollback: without the savepoints the commit below would report success and keep nothing.
TEST_F(PostgresDriver, ARefusedStatementLeavesTheTransactionGoing) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  DB db = Handle(pg);
  ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS pg_failed_tx (a INT)"));
  // The table may be left over from a run that broke off, and the count at the end relies on an
  // empty start.
  ASSERT_TRUE(db.Exec("DELETE FROM pg_failed_tx"));
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO pg_failed_tx (a) VALUES ($1)", {1}));
    // Three refusals in a row: an unknown table, a syntax error and a refused Prepare. Each must
    // roll back to its own savepoint for the insert of 2 to be accepted.
    EXPECT_FALSE(tx->Exec("SELECT a FROM no_such_table WHERE a = $1", {1}));
    EXPECT_FALSE(tx->Exec("SELEKT 1"));
    EXPECT_FALSE(tx->Prepare("SELECT a FROM no_such_table"));
    auto second = tx->Exec("INSERT INTO pg_failed_tx (a) VALUES ($1)", {2});
    ASSERT_TRUE(second) << second.error().Text();
    auto st = tx->Commit();
    ASSERT_TRUE(st) << st.error().Text();
  }
  Value n;
  ASSERT_TRUE(db.QueryRow("SELECT COUNT(*) FROM pg_failed_tx").Scan({&n}));
  // Both rows count, the one from before the refusals too: rolling back to a savepoint must not
  // undo earlier statements.
  EXPECT_EQ(n, Value(int64_t{2}));
  ASSERT_TRUE(db.Exec("DROP TABLE pg_failed_tx"));
  (void)db.Close();
}

TEST_F(PostgresDriver, ValuesComeBackByType) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  DB db = Handle(pg);
  std::vector<Value> row;
  auto rows = db.Query(
      "SELECT 1::int2, 2::int4, 3::int8, 1.5::float4, 'NaN'::float8, true, '\\x00ff'::bytea, "
      "TIMESTAMPTZ '2021-03-04 05:06:07.5+05:30', 12.50::numeric, 'x'::varchar, NULL::int8, $1::text",
      {"arg"});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_TRUE(rows->Next()) << rows->Err().error().Text();
  ASSERT_TRUE(rows->Scan(row));
  // Checked first, so that the indexes below stay within the row.
  ASSERT_EQ(row.size(), 12u);
  EXPECT_EQ(row[0], Value(int64_t{1}));
  EXPECT_EQ(row[1], Value(int64_t{2}));
  EXPECT_EQ(row[2], Value(int64_t{3}));
  // 1.5 is exact in float4, so widening it to double changes nothing and equality holds.
  EXPECT_EQ(row[3], Value(1.5));
  // NaN is unequal to itself, so the kind and isnan are checked in place of a comparison.
  ASSERT_EQ(row[4].kind(), Kind::kDouble);
  EXPECT_TRUE(std::isnan(row[4].AsDouble()));
  EXPECT_EQ(row[5], Value(true));
  // The length is given because the first byte is NUL, where a plain C string would end.
  EXPECT_EQ(row[6], Value(Bytes{std::string("\x00\xff", 2)}));
  // 05:06:07.5 at +05:30 less five and a half hours is 23:36:07.5 of the previous day.
  auto want = ParseDateTime("2021-03-03 23:36:07.5", TimeZone::UTC());
  ASSERT_TRUE(want);
  EXPECT_EQ(row[7], Value(*want)) << row[7].DebugString();
  // As text the numeric keeps its scale: the trailing zero would be lost in a double.
  EXPECT_EQ(row[8], Value("12.50"));
  EXPECT_EQ(row[9], Value("x"));
  EXPECT_TRUE(row[10].IsNull());
  EXPECT_EQ(row[11], Value("arg"));
  ASSERT_TRUE(rows->Close());
  // Text holding a NUL byte would be cut short on its way: refused instead.
  auto cut = db.Exec("SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Kind(), ErrorKind::kInvalidArgument);
  (void)db.Close();
}

}  // namespace
}  // namespace tavesk::components::yelt::sqldb::postgres
