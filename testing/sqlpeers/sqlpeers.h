// The live SQL servers of the ORM's tests: one PostgreSQL and one MariaDB that scripts/sql-peers
// starts once per test run (the CTest fixture sql_peers), described by the peers file that the
// environment variable CX_SQL_PEERS_FILE names. Test-only.
//
//   CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
//   auto db = testing_sqlpeers::FreshDatabase::Make(pg);   // yelt_<pid>_<n>, dropped afterwards
//   auto handle = sqldb::Open("postgres", (*db)->DataSource());
//
// A server that is not there makes a test skip with the reason, or fail when
// CX_SQL_PEERS_REQUIRED=1 (scripts/test sets it: in CI a missing server is a failure).
// CX_SQL_KEEP=1 keeps each fresh database and names it on stderr. Safe for concurrent use.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace testing_sqlpeers {

inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kMariaDB = "mariadb";
// The parameters the tests put behind the "?" of a MySQL connection text: those the ORM puts there
// when it has none, but a dial timeout of 60 s instead of 2 s, as the PostgreSQL logins'
// connect_timeout=60: on a loaded 2-core machine the server has taken over 2 s to send its
// handshake.
inline constexpr std::string_view kTestMySQLArgs = "timeout=60s&charset=utf8&loc=Asia%2FShanghai";

struct Server {
  std::string name;  // kPostgres or kMariaDB
  std::string host;
  int port = 0;
  std::string socket;
  std::string user;
  std::string password;
  std::string caFile;  // the authority that signed the server's certificate for 127.0.0.1
};

// The server `name` of the peers file; an error (kUnavailable) with the reason when the file or
// the server is not there.
cx_common::Result<Server> Find(std::string_view name);
// Whether CX_SQL_PEERS_REQUIRED is "1".
bool Required();

// libpq's key-word form of the login on `database` ("host=... password='...' dbname=..."),
// `extra` key words appended (and connect_timeout=60 unless `extra` sets one).
std::string PostgresDataSource(const Server& s, std::string_view database, std::string_view extra = "");
// The MySQL connection text "%s:%s@tcp(%s:%d)/%s?%s", pasted as the ORM builds it.
std::string MySQLDataSource(const Server& s, std::string_view database, std::string_view args = kTestMySQLArgs);
// A value quoted for libpq's key-word form.
std::string QuoteKeyword(std::string_view value);

// A database of its own on a server, dropped when the object goes (close every handle on it
// first).
class FreshDatabase {
 public:
  static cx_common::Result<std::unique_ptr<FreshDatabase>> Make(const Server& server);
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;
  ~FreshDatabase();

  const std::string& Name() const { return name_; }
  const Server& server() const { return server_; }
  // The data source of the server's driver on this database (MySQL: with `mysqlArgs`).
  std::string DataSource(std::string_view mysqlArgs = kTestMySQLArgs) const;

 private:
  FreshDatabase(Server server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
  Server server_;
  std::string name_;
};

// One database per server for the whole test program, made on first use and dropped when the
// program's tests have run: for fixtures that cannot own one (the drivers' conformance rows).
cx_common::Result<const FreshDatabase*> SharedDatabase(const Server& server);

// Why the server `name` (and its shared database) cannot be used, or nothing when it can. With
// CX_SQL_PEERS_REQUIRED=1 the reason is also recorded as a failure of the running test.
std::optional<std::string> UnavailableReason(std::string_view name);

}  // namespace testing_sqlpeers

// Declares `var` as the server `name`, or ends the test: skipped with the reason, or failed when
// CX_SQL_PEERS_REQUIRED=1.
#define CX_SQL_SERVER_OR_SKIP(var, name)                                                        \
  auto var##_found = ::testing_sqlpeers::Find(name);                                             \
  if (!var##_found) {                                                                            \
    if (::testing_sqlpeers::Required()) FAIL() << var##_found.error().Text();                   \
    GTEST_SKIP() << var##_found.error().Text();                                                  \
  }                                                                                              \
  const ::testing_sqlpeers::Server& var = *var##_found
