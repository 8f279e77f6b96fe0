// The drivers' conformance table: one set of cases (conformance_test.cpp) that every driver of
// the SQL access layer passes, run over a DriverFixture per driver and database server.
//
// A driver's test registers its fixture once, at static initialisation, in any source of the
// test program that holds conformance_test.cpp:
//
//   const int kSqliteRow = sqldb_testing::RegisterConformanceFixture(SqliteFixture());
//
// and the table runs for it as Drivers/SqldbConformance.<case>/<fixture name>. What differs
// between databases (placeholders, column types, the auto-increment key, how a value comes back
// from its column) comes from the fixture; the cases hold no SQL of one dialect.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace sqldb_testing {

namespace sqldb = tavesk::components::yelt::sqldb;

struct DriverFixture {
  // The row's name in test names: letters, digits and "_" ("sqlite3", "postgres", "mariadb").
  std::string name;
  // The registered driver to open.
  std::string driverName;
  // Makes the driver known (sqlite::Register()); run before each case.
  std::function<void()> registerDriver;
  // Why the cases cannot run here (the database server is not there), or nothing: each case then
  // skips with the reason. Where a missing server is a failure the hook records it.
  std::function<std::optional<std::string>()> unavailable;
  // A data source for one case. It may name a fresh database or a shared one: the cases drop
  // what they create (tables named "conf_*") before and after they run.
  std::function<std::string()> dataSource;
  // The placeholder of the n-th parameter, counted from 1: "?" or "$1".
  std::function<std::string(int)> placeholder = [](int) { return std::string("?"); };
  // The declared type of a column that holds values of each kind but kNull ("BOOLEAN",
  // "BIGINT", "BYTEA", "TIMESTAMP WITH TIME ZONE", ...).
  std::map<sqldb::Kind, std::string> columnTypes;
  // The definition of an integer key column "id" that the database numbers itself
  // ("id INTEGER PRIMARY KEY AUTOINCREMENT", "id SERIAL PRIMARY KEY").
  std::string autoIdColumn;
  // Whether Result::LastInsertId gives the new row's id (false: the driver has none).
  bool lastInsertId = true;
  // What `sent`, bound into its kind's column, reads back as (default: itself). SQLite gives an
  // unsigned integer back as a signed one and a time as its text, for instance.
  std::function<sqldb::Value(const sqldb::Value& sent)> readsBackAs;
};

// Test names and messages show a row by its name.
inline void PrintTo(const DriverFixture& f, std::ostream* os) { *os << f.name; }

inline std::vector<DriverFixture>& ConformanceFixtureList() {
  static std::vector<DriverFixture> list;
  return list;
}

// Adds a row to the table; the result is the row count, to initialise a static with.
inline int RegisterConformanceFixture(DriverFixture fixture) {
  ConformanceFixtureList().push_back(std::move(fixture));
  return static_cast<int>(ConformanceFixtureList().size());
}

// `query` with each "?" replaced by the fixture's placeholder for its place. The cases write no
// "?" inside literals.
inline std::string Dialect(const DriverFixture& f, std::string_view query) {
  std::string out;
  int n = 0;
  for (char ch : query) {
    if (ch == '?') {
      out += f.placeholder(++n);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace sqldb_testing
