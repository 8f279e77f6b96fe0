// The engine's write half on real databases: an SQLite file and the live MariaDB and PostgreSQL
// servers, each registered as an alias in Asia/Shanghai, with the tables made by literal DDL.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_write_models_testing.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/querier.h"

namespace tavesk::components::yelt::write_live_cases {
namespace {

namespace wfx = yelt_write_fixture;

// One row of the parameter table: SetUp opens the alias from the first three members and then runs
// the ddl in order.
struct Database {
  const char* name;
  std::string_view server;  // empty for SQLite
  const char* driverName;
  std::vector<const char*> ddl;
};

// The column names are the same in all three tables, so the tests can share their queries. Types,
// quotes and the way the id is generated follow each database.
const Database kDatabases[] = {
    {"sqlite3",
     "",
     "sqlite3",
     {"CREATE TABLE `user` (`id` INTEGER PRIMARY KEY AUTOINCREMENT, `name` VARCHAR(100) NOT NULL, `age` INTEGER NOT "
      "NULL, `ver` INTEGER NOT NULL, `created` DATETIME, `updated` DATETIME, `meta` TEXT)"}},
    {"mariadb",
     testing_sqlpeers::kMariaDB,
     "mysql",
     {"CREATE TABLE `user` (`id` INTEGER AUTO_INCREMENT PRIMARY KEY, `name` VARCHAR(100) NOT NULL, `age` INTEGER NOT "
      "NULL, `ver` INTEGER UNSIGNED NOT NULL, `created` DATETIME, `updated` DATETIME, `meta` TEXT)"}},
    {"postgres",
     testing_sqlpeers::kPostgres,
     "postgres",
     {"CREATE TABLE \"user\" (\"id\" SERIAL PRIMARY KEY, \"name\" VARCHAR(100) NOT NULL, \"age\" INTEGER NOT NULL, "
      "\"ver\" BIGINT NOT NULL, \"created\" TIMESTAMP WITH TIME ZONE, \"updated\" TIMESTAMP WITH TIME ZONE, "
      "\"meta\" TEXT)"}},
};

class WriteLive : public ::testing::TestWithParam<Database> {
 protected:
  // The model cache is shared by the whole process, so it is cleaned before registering, and
  // BootStrap runs once the models are in. The alias is opened after that and the table is created
  // last.
  void SetUp() override {
    modelCache.clean();
    ASSERT_TRUE((RegisterModel<wfx::User, wfx::Counter, wfx::Tally, wfx::Account, wfx::Note, wfx::Stamp>()));
    ASSERT_TRUE(BootStrap());
    zone_ = *sqldb::TimeZone::Load("Asia/Shanghai");
    const Database& d = GetParam();
    live_.Open(std::string("write-") + d.name, d.server, d.driverName, zone_);
    // A fatal failure or skip inside Open returns only from Open, so SetUp has to look for it
    // itself before using the handles.
    if (HasFatalFailure() || IsSkipped()) return;
    al_ = live_.al();
    db_ = &live_.db();
    q_ = live_.q();
    for (const char* ddl : d.ddl) ASSERT_TRUE(db_->Exec(ddl)) << ddl;
  }
  void TearDown() override { modelCache.clean(); }

  const dbBaser* dialect() const { return al_->DbBaser; }
  const modelInfo* user() const { return modelCache.getByType<wfx::User>(); }
  // `name` between the dialect's quotes.
  std::string q(const std::string& name) const { return dialect()->TableQuote() + name + dialect()->TableQuote(); }

  // One column of the row of user `id` as text.
  std::string column(const std::string& col, int64_t id) {
    // Errors and NULL come back as text too, so a failed comparison prints what went wrong. Times
    // are shown in zone_ whatever zone the driver gave them.
    sqldb::Value v;
    std::string query = "SELECT " + q(col) + " FROM " + q("user") + " WHERE " + q("id") + " = ?";
    dialect()->ReplaceMarks(query);
    auto st = db_->QueryRow(query, {sqldb::Value(id)}).Scan({&v});
    if (!st) return "error: " + st.error().Text();
    if (v.IsNull()) return "NULL";
    if (v.kind() == sqldb::Kind::kTime) return sqldb::FormatDateTime(sqldb::Time{v.AsTime().instant, zone_});
    if (v.kind() == sqldb::Kind::kInt64) return std::to_string(v.AsInt64());
    return v.AsText();
  }

  // live_ is what the fixture opens, and db_ and q_ are plain pointers obtained from it, so they
  // must not be used beyond its lifetime.
  yelt_testing::LiveAlias live_;
  std::shared_ptr<const alias> al_;
  sqldb::DB* db_ = nullptr;
  dbWrapper* q_ = nullptr;
  sqldb::TimeZone zone_;
};

TEST_P(WriteLive, InsertGivesTheIdAndTimesReadBackInTheAliasZone) {
  wfx::User a;
  a.Name = "ann";
  a.Age = 30;
  // Created is set by hand, and an insert keeps a time that is already set, so the stamp clock
  // doesn't replace it.
  a.Created = *sqldb::ParseDateTime("2021-03-04 05:06:07", sqldb::TimeZone::UTC());
  auto id1 = dialect()->Insert(q_, user(), &a, al_->TZ);
  ASSERT_TRUE(id1) << id1.error().Text();
  wfx::User b;
  b.Name = "bob";
  auto id2 = dialect()->Insert(q_, user(), &b, al_->TZ);
  ASSERT_TRUE(id2) << id2.error().Text();
  EXPECT_GT(*id1, 0);
  EXPECT_EQ(*id2, *id1 + 1);
  EXPECT_EQ(column("name", *id2), "bob");
  // The record's version was never set: the 1 comes from collectValues, which starts each inserted
  // row at that version.
  EXPECT_EQ(column("ver", *id1), "1");
  // 05:06:07 UTC is 13:06:07 in Shanghai, as written and as read back.
  EXPECT_EQ(column("created", *id1), "2021-03-04 13:06:07");
  // The test sets no value for this column, so the text has to come from the model's side.
  EXPECT_EQ(column("meta", *id1), "{\"a\":1}");
}

TEST_P(WriteLive, UpdateWithAStaleVersionChangesNothing) {
  wfx::User u;
  u.Name = "ann";
  auto id = dialect()->Insert(q_, user(), &u, al_->TZ);
  ASSERT_TRUE(id) << id.error().Text();
  // Insert returns the id and writes version 1 to the row without storing either in the record, so
  // both are filled in by hand before Update can match the row.
  u.Id = *id;
  u.Ver = 1;
  u.Name = "anna";
  // An empty column list means all the model's columns, without the auto and version ones.
  auto n = dialect()->Update(q_, user(), &u, al_->TZ, {});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(column("ver", *id), "2");
  // Another writer moved the version on: this record's version 1 no longer matches.
  u.Name = "stale";
  // u.Ver is still 1 because Update doesn't advance it, while the row is at 2. The WHERE clause
  // finds nothing, which is reported as a success with 0 rows.
  n = dialect()->Update(q_, user(), &u, al_->TZ, {});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(column("name", *id), "anna");
}

TEST_P(WriteLive, InsertMultiRowsLand) {
  std::vector<wfx::User> users(5);
  std::vector<void*> inds;
  for (size_t i = 0; i < users.size(); ++i) {
    users[i].Name = "m" + std::to_string(i);
    inds.push_back(&users[i]);
  }
  // Five records with bulk 2 go out as statements of 2, 2 and 1 rows, so this covers both full
  // batches and the remainder, and w.rows is their sum.
  writeCount w = dialect()->InsertMulti(q_, user(), inds, 2, al_->TZ);
  ASSERT_TRUE(w.status) << w.status.error().Text();
  EXPECT_EQ(w.rows, 5);
  sqldb::Value count;
  // Counts the rows in the table itself, so the check doesn't rest on the number InsertMulti
  // reports.
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM " + q("user") + " WHERE " + q("name") + " LIKE 'm%'").Scan({&count}));
  EXPECT_EQ(count, sqldb::Value(int64_t{5}));
}

TEST_P(WriteLive, PreparedInsertThreeTimes) {
  auto p = dialect()->PrepareInsert(q_, user());
  ASSERT_TRUE(p) << p.error().Text();
  std::vector<int64_t> ids;
  for (const char* name : {"p1", "p2", "p3"}) {
    wfx::User u;
    u.Name = name;
    // The statement is prepared once and bound again for each record, so the ids show that every
    // run inserted a row of its own.
    auto id = dialect()->InsertStmt(p->stmt.get(), user(), &u, al_->TZ);
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  ASSERT_TRUE(p->stmt->Close());
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  EXPECT_EQ(column("name", ids[2]), "p3");
}

// GoogleTest accepts only letters, digits and underscores in these suffixes and wants them unique,
// so the names in kDatabases have to keep to that.
INSTANTIATE_TEST_SUITE_P(Databases, WriteLive, ::testing::ValuesIn(kDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::write_live_cases
