// An alias on a real database for the ORM's live tests: an SQLite file, or a fresh database on a
// live server (testing/sqlpeers), registered under a name of its own, with a plain querier over
// it. A server that is not there skips the test, or fails it when servers are required.
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/temp_dir.h"

namespace yelt_testing {

namespace yelt = tavesk::components::yelt;

// The databases the live suites run on, each with the name of its integer column type.
struct LiveDatabase {
  const char* name;
  std::string_view server;  // empty for SQLite
  const char* driverName;
  const char* intType;
};

inline const LiveDatabase kLiveDatabases[] = {
    {"sqlite3", "", "sqlite3", "INTEGER"},
    {"postgres", testing_sqlpeers::kPostgres, "postgres", "INTEGER"},
    {"mariadb", testing_sqlpeers::kMariaDB, "mysql", "INT"},
};

inline void PrintTo(const LiveDatabase& d, std::ostream* os) { *os << d.name; }

class LiveAlias {
 public:
  // Registers alias "<prefix>-<n>" of `driverName` on `server` (empty: an SQLite file) in `zone`.
  // Check HasFatalFailure / IsSkipped after it.
  void Open(std::string_view prefix, std::string_view server, const std::string& driverName,
            const tavesk::components::yelt::sqldb::TimeZone& zone) {
    namespace sqldb = tavesk::components::yelt::sqldb;
    sqldb::sqlite::Register();
    sqldb::mysql::Register();
    sqldb::postgres::Register();
    std::string source = dir_.Path("live.db");
    if (!server.empty()) {
      CX_SQL_SERVER_OR_SKIP(found, server);
      auto fresh = testing_sqlpeers::FreshDatabase::Make(found);
      ASSERT_TRUE(fresh) << fresh.error().Text();
      source = (*fresh)->DataSource();
      fresh_ = std::move(*fresh);
    }
    static int n = 0;
    name_ = std::string(prefix) + "-" + std::to_string(++n);
    auto st = yelt::RegisterDataBase(name_, driverName, source, 2, 4, zone);
    ASSERT_TRUE(st) << st.error().Text();
    al_ = yelt::dataBaseCache.get(name_);
    db_.emplace(*al_->DB);
    q_ = std::make_unique<yelt::dbWrapper>(*db_);
  }
  ~LiveAlias() {
    q_.reset();
    if (db_) (void)db_->Close();
  }

  const std::shared_ptr<const yelt::alias>& al() const { return al_; }
  const yelt::dbBaser* dialect() const { return al_->DbBaser; }
  tavesk::components::yelt::sqldb::DB& db() { return *db_; }
  yelt::dbWrapper* q() { return q_.get(); }

 private:
  testing_support::TempDir dir_{"yelt-live"};
  std::unique_ptr<testing_sqlpeers::FreshDatabase> fresh_;
  std::string name_;
  std::shared_ptr<const yelt::alias> al_;
  std::optional<tavesk::components::yelt::sqldb::DB> db_;
  std::unique_ptr<yelt::dbWrapper> q_;
};

}  // namespace yelt_testing
