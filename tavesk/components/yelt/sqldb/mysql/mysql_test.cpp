/*
 * Runs the driver against a live MariaDB, first through the shared conformance suite and then
 * through cases of its own. The conformance rows are registered during static initialisation and
 * differ only in their row name and the driver name they open. The cases below get their data
 * sources from the sqlpeers helpers, except the one on a refused port, which needs no server.
 * Opening a handle does not log in, so connection failures are expected from the first Ping.
 * Handles made by the fixture share one database, so a case that needs a table empties it before
 * use and drops it at the end.
 */
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"

#include <gtest/gtest.h>

#include "tavesk/components/yelt/sqldb/server_error.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqldb_testing.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certs.h"

namespace tavesk::components::yelt::sqldb::mysql {
namespace {

using cx_common::ErrorKind;

// The conformance rows read DATETIME as time (parseTime) in the default parameters' zone.
constexpr std::string_view kConformanceArgs = "timeout=60s&charset=utf8&loc=Asia%2FShanghai&parseTime=true";

// Server access sits in callables, so building the fixture during static initialisation contacts
// nothing.
sqldb_testing::DriverFixture MariaDBFixture(std::string_view driverName, std::string_view rowName) {
  sqldb_testing::DriverFixture f;
  f.name = std::string(rowName);
  f.driverName = std::string(driverName);
  f.registerDriver = [] { Register(); };
  f.unavailable = [] { return testing_sqlpeers::UnavailableReason(testing_sqlpeers::kMariaDB); };
  f.dataSource = [] {
    auto s = testing_sqlpeers::Find(testing_sqlpeers::kMariaDB);
    // The empty Result only gives the conditional its type; s is tested first below, so its state
    // does not matter. With no server or no database the data source is an empty string.
    auto db = s ? testing_sqlpeers::SharedDatabase(*s) : cx_common::Result<const testing_sqlpeers::FreshDatabase*>();
    return s && db ? (*db)->DataSource(kConformanceArgs) : std::string();
  };
  // DATETIME(6) keeps microseconds, where a plain DATETIME would hold whole seconds.
  f.columnTypes = {{Kind::kBool, "BOOLEAN"}, {Kind::kInt64, "BIGINT"},     {Kind::kUint64, "BIGINT UNSIGNED"},
                   {Kind::kDouble, "DOUBLE"}, {Kind::kText, "LONGTEXT"},   {Kind::kBytes, "LONGBLOB"},
                   {Kind::kTime, "DATETIME(6)"}};
  // MySQL accepts AUTO_INCREMENT only on a key column, so the key is part of the declaration.
  f.autoIdColumn = "id BIGINT AUTO_INCREMENT PRIMARY KEY";
  // BOOLEAN is TINYINT(1): a boolean comes back as 0 or 1. A DATETIME holds no zone: a time comes
  // back as its instant in loc.
  f.readsBackAs = [](const Value& sent) {
    if (sent.kind() == Kind::kBool) return Value(int64_t{sent.AsBool() ? 1 : 0});
    if (sent.kind() == Kind::kTime) {
      // The instant stays as sent and only the zone changes. The name must match loc in
      // kConformanceArgs.
      auto loc = TimeZone::Load("Asia/Shanghai");
      return Value(Time{sent.AsTime().instant, loc ? *loc : TimeZone::UTC()});
    }
    return sent;
  };
  return f;
}

// Initialising the constant is what registers the row; its value is not read.
[[maybe_unused]] const int kMariaDBConformanceRow =
    sqldb_testing::RegisterConformanceFixture(MariaDBFixture(kDriverName, "mariadb"));
// TiDB's dialect runs against MariaDB as a server of the MySQL protocol.
[[maybe_unused]] const int kTidbConformanceRow =
    sqldb_testing::RegisterConformanceFixture(MariaDBFixture(kTidbDriverName, "tidb_on_mariadb"));

class MySQLDriver : public ::testing::Test {
 protected:
  void SetUp() override { Register(); }

  // Extra parameters are appended to args with a leading "&". EXPECT is used because gtest's
  // ASSERT macros need a function returning void.
  DB Handle(const testing_sqlpeers::Server& s, std::string_view args = testing_sqlpeers::kTestMySQLArgs) {
    auto shared = testing_sqlpeers::SharedDatabase(s);
    EXPECT_TRUE(shared) << shared.error().Text();
    auto db = Open(kDriverName, testing_sqlpeers::MySQLDataSource(s, shared ? (*shared)->Name() : "", args));
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }
};

TEST_F(MySQLDriver, TheAwkwardPasswordLogsInFromTheFormattedText) {
  CX_SQL_SERVER_OR_SKIP(my, testing_sqlpeers::kMariaDB);
  // With a plain password the login would prove nothing about splitting the data source at its
  // delimiters.
  ASSERT_NE(my.password.find_first_of("@/:?&)"), std::string::npos) << "the servers' password is not awkward";
  for (std::string_view driver : {kDriverName, kTidbDriverName}) {
    SCOPED_TRACE(driver);
    auto db = Open(driver, testing_sqlpeers::MySQLDataSource(my, ""));
    ASSERT_TRUE(db) << db.error().Text();
    Value user;
    auto st = db->QueryRow("SELECT CURRENT_USER()").Scan({&user});
    ASSERT_TRUE(st) << st.error().Text();
    // CURRENT_USER() answers user@host, and the host depends on the account. Only the user and the
    // "@" are compared, hence size() + 1: for "app@%" that is the four characters "app@".
    EXPECT_EQ(user.AsText().substr(0, my.user.size() + 1), my.user + "@");
    (void)db->Close();
  }
}

TEST_F(MySQLDriver, AWrongPasswordFailsMasked) {
  CX_SQL_SERVER_OR_SKIP(my, testing_sqlpeers::kMariaDB);
  testing_sqlpeers::Server bad = my;
  // The real password follows delimiters, so a mask that stopped at the first "@" would leave it
  // in the message and fail the last check.
  bad.password = "wr@ng/:?&)" + my.password;
  auto db = Open(kDriverName, testing_sqlpeers::MySQLDataSource(bad, ""));
  ASSERT_TRUE(db) << db.error().Text();
  auto st = db->Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kPermission) << st.error().Text();
  EXPECT_NE(st.error().Text().find(my.user + ":******@tcp("), std::string::npos) << st.error().Text();
  EXPECT_EQ(st.error().Text().find(my.password), std::string::npos) << st.error().Text();
}

// Even when no server answers, the error must not show the password.
TEST_F(MySQLDriver, ARefusedPortIsUnavailable) {
  Register();
  testing_support::ReservedPort port;
  ASSERT_NE(port.port(), 0) << port.error();
  auto db = Open(kDriverName, "u:secret@tcp(" + port.hostPort() + ")/d?timeout=10s");
  ASSERT_TRUE(db) << db.error().Text();
  auto st = db->Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kUnavailable) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("secret"), std::string::npos) << st.error().Text();
}

TEST_F(MySQLDriver, TheRunsAuthorityVerifiesTheServerAndAnotherDoesNot) {
  CX_SQL_SERVER_OR_SKIP(my, testing_sqlpeers::kMariaDB);
  // Encodes slashes only: /tmp/ca.pem becomes %2Ftmp%2Fca.pem.
  auto escape = [](const std::string& path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  };
  {
    DB db = Handle(my, std::string(testing_sqlpeers::kTestMySQLArgs) + "&tls=" + escape(my.caFile));
    std::vector<Value> row;
    // Ssl_cipher comes back as one row of name and value, and the value is empty on an unencrypted
    // connection.
    auto rows = db.Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_TRUE(rows->Next()) << rows->Err().error().Text();
    ASSERT_TRUE(rows->Scan(row));
    ASSERT_EQ(row.size(), 2u);
    EXPECT_NE(row[1], Value("")) << "no cipher: the connection is not encrypted";
    ASSERT_TRUE(rows->Close());
    (void)db.Close();
  }
  testing_support::TempDir dir;
  auto other = testing_support::TestCerts::Make(dir.path());
  ASSERT_TRUE(other) << other.error().Text();
  // Another authority, and the system's ones (which know nothing of the run's): both refuse.
  for (const std::string& tls : {escape(other->caCert), std::string("true")}) {
    SCOPED_TRACE(tls);
    DB db = Handle(my, std::string(testing_sqlpeers::kTestMySQLArgs) + "&tls=" + tls);
    auto st = db.Ping();
    ASSERT_FALSE(st);
    // A failed certificate check counts as unavailable, not as a refused login.
    EXPECT_EQ(st.error().Kind(), ErrorKind::kUnavailable) << st.error().Text();
    (void)db.Close();
  }
}

// Values longer than the first buffer a prepared statement's column gets are fetched whole, and
// the rows after them (shorter and longer) too.
TEST_F(MySQLDriver, LongValuesComeBackWholeFromPreparedStatements) {
  CX_SQL_SERVER_OR_SKIP(my, testing_sqlpeers::kMariaDB);
  DB db = Handle(my);
  ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS my_long (k BIGINT, t LONGTEXT, b LONGBLOB)"));
  ASSERT_TRUE(db.Exec("DELETE FROM my_long"));
  // The order matters: 5 after 70000 shows a stale length or leftover data, and 2000 then has to
  // grow again. 70000 is also beyond the 65535 bytes a TEXT column holds.
  const std::vector<size_t> sizes = {10, 300, 70000, 5, 2000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string text(sizes[i], static_cast<char>('a' + i));
    std::string bytes(sizes[i], '\0');
    // As 7 is odd, the pattern passes through all 256 byte values, zero included, before
    // repeating. The row number shifts it: row 2 starts 2, 9, 16.
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 7 + i) & 0xff);
    ASSERT_TRUE(db.Exec("INSERT INTO my_long (k, t, b) VALUES (?, ?, ?)", {static_cast<int64_t>(i), text, Bytes{bytes}}));
  }
  // The argument matches every row and is there to force the prepared protocol.
  auto rows = db.Query("SELECT k, t, b FROM my_long WHERE k >= ? ORDER BY k", {0});
  ASSERT_TRUE(rows) << rows.error().Text();
  size_t i = 0;
  std::vector<Value> row;
  while (rows->Next()) {
    ASSERT_LT(i, sizes.size());
    ASSERT_TRUE(rows->Scan(row));
    EXPECT_EQ(row[0], Value(static_cast<int64_t>(i)));
    ASSERT_EQ(row[1].kind(), Kind::kText);
    EXPECT_EQ(row[1].AsText(), std::string(sizes[i], static_cast<char>('a' + i))) << "row " << i;
    ASSERT_EQ(row[2].kind(), Kind::kBytes);
    ASSERT_EQ(row[2].AsBytes().data.size(), sizes[i]) << "row " << i;
    for (size_t j = 0; j < sizes[i]; ++j) {
      // Plain char may be signed, so without the cast bytes above 0x7f would compare as negative.
      ASSERT_EQ(static_cast<unsigned char>(row[2].AsBytes().data[j]), (j * 7 + i) & 0xff) << "row " << i << " byte " << j;
    }
    ++i;
  }
  // Next also returns false on a failure, so Err and the row count together show that the rows
  // were read to their end.
  EXPECT_TRUE(rows->Err()) << rows->Err().error().Text();
  EXPECT_EQ(i, sizes.size());
  ASSERT_TRUE(db.Exec("DROP TABLE my_long"));
  (void)db.Close();
}

TEST_F(MySQLDriver, AnUpdateThatMatchesARowAndChangesNothingReportsIt) {
  CX_SQL_SERVER_OR_SKIP(my, testing_sqlpeers::kMariaDB);
  DB db = Handle(my);
  ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS my_found (a BIGINT, b TEXT)"));
  ASSERT_TRUE(db.Exec("DELETE FROM my_found"));
  ASSERT_TRUE(db.Exec("INSERT INTO my_found (a, b) VALUES (?, ?)", {1, "same"}));
  // Both protocols: with arguments (prepared) and without (text).
  auto r = db.Exec("UPDATE my_found SET b = ? WHERE a = ?", {"same", 1});
  ASSERT_TRUE(r) << r.error().Text();
  // The fallback of -1 keeps a missing count apart from a count of 0.
  EXPECT_EQ(r->RowsAffected().value_or(-1), 1);
  r = db.Exec("UPDATE my_found SET b = 'same' WHERE a = 1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->RowsAffected().value_or(-1), 1);
  ASSERT_TRUE(db.Exec("DROP TABLE my_found"));
  (void)db.Close();
}

TEST_F(MySQLDriver, ServerErrorsCarryTheirNumberAndState) {
  CX_SQL_SERVER_OR_SKIP(my, testing_sqlpeers::kMariaDB);
  DB db = Handle(my);
  auto r = db.Exec("SELECT a FROM no_such_table WHERE a = ?", {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidArgument);
  const auto* detail = r.error().Detail<ServerError>();
  ASSERT_NE(detail, nullptr) << r.error().Text();
  EXPECT_EQ(detail->number, 1146);
  EXPECT_EQ(detail->sqlState, "42S02");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().Text().rfind("Error 1146 (42S02): ", 0), 0u) << r.error().Text();
  (void)db.Close();
}

TEST_F(MySQLDriver, DateTimesAreTextWithoutParseTimeAndTimesInLocWithIt) {
  CX_SQL_SERVER_OR_SKIP(my, testing_sqlpeers::kMariaDB);
  const char* query = "SELECT CAST('2021-03-04 05:06:07' AS DATETIME), DATE '2021-03-04', TIME '05:06:07', 1.50, x'00ff'";
  for (bool parse : {false, true}) {
    SCOPED_TRACE(parse ? "parseTime" : "text");
    DB db = Handle(my, std::string(testing_sqlpeers::kTestMySQLArgs) + (parse ? "&parseTime=true" : ""));
    // Through the text protocol and, with an argument, the prepared one.
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(prepared ? "prepared" : "text protocol");
      std::vector<Value> row;
      // Both forms end in a seventh-valued column, 7, so the same six checks serve either
      // protocol.
      auto rows = prepared ? db.Query(std::string(query) + ", ?", {7}) : db.Query(std::string(query) + ", 7");
      ASSERT_TRUE(rows) << rows.error().Text();
      ASSERT_TRUE(rows->Next()) << rows->Err().error().Text();
      ASSERT_TRUE(rows->Scan(row));
      ASSERT_EQ(row.size(), 6u);
      if (parse) {
        auto shanghai = TimeZone::Load("Asia/Shanghai");
        ASSERT_TRUE(shanghai);
        // The expected instant reads the text as Shanghai time: 05:06:07 at +08 is 21:06:07 UTC
        // the day before. The bare date stands for midnight there.
        auto dt = ParseDateTime("2021-03-04 05:06:07", *shanghai);
        auto d = ParseDateTime("2021-03-04", *shanghai);
        ASSERT_TRUE(dt && d);
        EXPECT_EQ(row[0], Value(*dt)) << row[0].DebugString();
        EXPECT_EQ(row[1], Value(*d)) << row[1].DebugString();
      } else {
        EXPECT_EQ(row[0], Value("2021-03-04 05:06:07"));
        EXPECT_EQ(row[1], Value("2021-03-04"));
      }
      // From here on parseTime makes no difference: TIME stays text, and the decimal keeps its
      // trailing zero.
      EXPECT_EQ(row[2], Value("05:06:07"));
      EXPECT_EQ(row[3], Value("1.50"));
      // The length is given because the literal starts with a NUL and would otherwise make an
      // empty string.
      EXPECT_EQ(row[4], Value(Bytes{std::string("\x00\xff", 2)}));
      EXPECT_EQ(row[5], Value(int64_t{7}));
      ASSERT_TRUE(rows->Close());
    }
    (void)db.Close();
  }
}

}  // namespace
}  // namespace tavesk::components::yelt::sqldb::mysql
