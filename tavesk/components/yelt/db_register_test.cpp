// Registration of aliases, on SQLite and on the live servers (PostgreSQL, MariaDB, and MariaDB
// under the "tidb" name): the record it fills, the pool limits it applies, and what it refuses
// (a taken name, an unknown driver, a database that cannot be opened, a wrong password). The
// MySQL-protocol aliases are registered on the text DbConfig makes, with the servers' awkward
// password in it.
#include "tavesk/components/yelt/db_alias.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::yelt {
namespace {

void registerDrivers() {
  sqldb::sqlite::Register();
  sqldb::postgres::Register();
  sqldb::mysql::Register();
}

struct Backend {
  const char* name;          // of the case, and the alias prefix
  std::string_view server;   // testing_sqlpeers::kPostgres or kMariaDB; empty for SQLite
  const char* driverName;
  DriverType type;
  const char* engine;        // the database's default table engine, as the alias holds it
};

const Backend kBackends[] = {
    {"sqlite3", "", "sqlite3", DRSqlite, ""},
    {"postgres", testing_sqlpeers::kPostgres, "postgres", DRPostgres, ""},
    {"mysql", testing_sqlpeers::kMariaDB, "mysql", DRMySQL, "InnoDB"},
    {"tidb", testing_sqlpeers::kMariaDB, "tidb", DRTiDB, "InnoDB"},
};

// The data source of `server`'s driver on `database`, with `password` as the login's: the
// libpq key words for PostgreSQL, the text DbConfig makes for MySQL.
std::string serverSource(const testing_sqlpeers::Server& server, const std::string& database, const std::string& password) {
  testing_sqlpeers::Server s = server;
  s.password = password;
  if (server.name == testing_sqlpeers::kPostgres) return testing_sqlpeers::PostgresDataSource(s, database);
  DbConfig c;
  c.Host = s.host;
  c.Port = s.port;
  c.UserName = s.user;
  c.Password = s.password;
  c.DbName = database;
  auto url = c.GetFullUrl();
  EXPECT_TRUE(url) << url.error().Text();
  return url ? *url : std::string();
}

class RegisterDataBaseOn : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { registerDrivers(); }
  testing_support::TempDir dir_{"yelt-register"};
};

TEST_P(RegisterDataBaseOn, FillsTheRecordAndRefuses) {
  const Backend& b = GetParam();
  std::optional<testing_sqlpeers::Server> server;
  std::unique_ptr<testing_sqlpeers::FreshDatabase> fresh;
  std::string source = dir_.Path("a.db");
  if (!b.server.empty()) {
    CX_SQL_SERVER_OR_SKIP(found, b.server);
    server = found;
    auto made = testing_sqlpeers::FreshDatabase::Make(found);
    ASSERT_TRUE(made) << made.error().Text();
    fresh = std::move(*made);
    source = serverSource(found, fresh->Name(), found.password);
  }
  const std::string aliasName = std::string("on-") + b.name;

  auto st = RegisterDataBase(aliasName, b.driverName, source, 2, 4);
  ASSERT_TRUE(st) << st.error().Text();
  auto al = dataBaseCache.get(aliasName);
  ASSERT_NE(al, nullptr);
  ASSERT_TRUE(al->DB);
  sqldb::DB db = *al->DB;
  EXPECT_EQ(al->Name, aliasName);
  EXPECT_EQ(al->Driver, b.type);
  EXPECT_EQ(driver(aliasName).Type(), b.type);
  EXPECT_EQ(driver(aliasName).Name(), aliasName);
  EXPECT_EQ(al->DriverName, b.driverName);
  EXPECT_EQ(al->DataSource, source);
  EXPECT_EQ(al->DbBaser, dbBasers.at(b.type));
  EXPECT_EQ(al->TZ, DefaultTimeLoc);
  EXPECT_EQ(al->Engine, b.engine);
  EXPECT_EQ(al->Conf, nullptr);
  EXPECT_EQ(al->MaxIdleConns, 2);
  EXPECT_EQ(al->MaxOpenConns, 4);
  EXPECT_EQ(db.Stats().maxOpenConnections, 4);
  // Three rows open at once take three connections, of which two stay open once closed.
  std::vector<sqldb::Rows> open;
  for (int i = 0; i < 3; ++i) {
    auto rows = db.Query("SELECT 1");
    ASSERT_TRUE(rows) << rows.error().Text();
    open.push_back(std::move(*rows));
  }
  EXPECT_EQ(db.Stats().inUse, 3);
  for (auto& r : open) ASSERT_TRUE(r.Close());
  EXPECT_EQ(db.Stats().openConnections, 2);
  EXPECT_EQ(db.Stats().idle, 2);

  // A taken name is refused and the first record stays; so is an unknown driver name.
  auto taken = RegisterDataBase(aliasName, b.driverName, source, 1, 1);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("`" + aliasName + "`"), std::string::npos) << taken.error().Text();
  EXPECT_NE(taken.error().Text().find("registered already"), std::string::npos) << taken.error().Text();
  EXPECT_EQ(dataBaseCache.get(aliasName), al);
  auto unknown = RegisterDataBase(aliasName + "-unknown", "maria", source, 1, 1);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("unknown driver name `maria`"), std::string::npos) << unknown.error().Text();
  EXPECT_EQ(dataBaseCache.get(aliasName + "-unknown"), nullptr);

  if (server) {
    // A wrong password: refused, and its error shows the mask, never a password.
    const std::string wrong = server->password + "-not-it";
    auto refused = RegisterDataBase(aliasName + "-wrong", b.driverName, serverSource(*server, fresh->Name(), wrong), 1, 1);
    ASSERT_FALSE(refused);
    const std::string text = refused.error().Text();
    EXPECT_NE(text.find("******"), std::string::npos) << text;
    EXPECT_EQ(text.find(server->password), std::string::npos) << text;
    EXPECT_EQ(dataBaseCache.get(aliasName + "-wrong"), nullptr);
  }
  // The registry keeps its aliases for the process; this one's connections go before its
  // database is dropped.
  ASSERT_TRUE(db.Close());
}

INSTANTIATE_TEST_SUITE_P(Databases, RegisterDataBaseOn, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

class RegisterSqlite : public ::testing::Test {
 protected:
  void SetUp() override { registerDrivers(); }
  testing_support::TempDir dir_{"yelt-register"};
};

TEST_F(RegisterSqlite, GivenZone) {
  auto zone = sqldb::TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(zone);
  ASSERT_TRUE(RegisterDataBase("zoned", "sqlite3", dir_.Path("z.db"), 2, 0, *zone));
  auto al = dataBaseCache.get("zoned");
  ASSERT_NE(al, nullptr);
  EXPECT_EQ(al->TZ, *zone);
  EXPECT_EQ(al->DB->Stats().maxOpenConnections, 0);
  EXPECT_EQ(driver("not registered").Type(), DriverType{0});
  EXPECT_EQ(dataBaseCache.get("not registered"), nullptr);
}

TEST_F(RegisterSqlite, OpenFailuresLeaveNothing) {
  const sqldb::DriverObjects before = sqldb::OpenDriverObjects();
  const struct {
    const char* name;
    const char* alias;
    const char* driverName;
    std::string dataSource;
    const char* says;
  } cases[] = {
      // Known to the ORM, but no driver of the access layer is registered under it.
      {"a driver without a layer driver", "no-layer-driver", "oracle", "scott/tiger@db", "open"},
      {"a database that cannot be opened", "bad-path", "sqlite3", dir_.Path("missing/dir/x.db"), "ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = RegisterDataBase(c.alias, c.driverName, c.dataSource, 1, 1);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.says), std::string::npos) << st.error().Text();
    EXPECT_NE(st.error().Text().find(std::string("`") + c.alias + "`"), std::string::npos) << st.error().Text();
    EXPECT_EQ(dataBaseCache.get(c.alias), nullptr);
  }
  // No connection was left open.
  EXPECT_EQ(sqldb::OpenDriverObjects(), before);
}

}  // namespace
}  // namespace tavesk::components::yelt
