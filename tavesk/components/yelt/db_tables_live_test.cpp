// The rendered WHERE, JOIN and LIKE pieces run as SELECTs on SQLite and the live PostgreSQL and
// MariaDB servers over a small seeded set of tickets, users and profiles, and return the rows
// they describe.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/db_tables.h"
#include "tavesk/components/yelt/db_tables_testing.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/temp_dir.h"

namespace yelt_query_fixture {
namespace {

using yelt::Condition;
using yelt::NewCondition;
namespace sqldb = yelt::sqldb;

using Database = yelt_testing::LiveDatabase;
const auto& kDatabases = yelt_testing::kLiveDatabases;

// Each test runs once per entry of kDatabases. SetUp only registers the drivers and the schema and
// picks the dialect; db_ stays null until seed() has opened it, so exec() and ids() must come
// after seed().
class LiveQueries : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    sqldb::sqlite::Register();
    sqldb::postgres::Register();
    sqldb::mysql::Register();
    registerSchema();
    const Database& d = GetParam();
    // An empty server name stands for SQLite, which needs only a file in dir_. A name other than
    // PostgreSQL's gets the MySQL dialect, which serves MariaDB too.
    if (d.server.empty()) {
      dialect_ = std::make_unique<sqliteDialect>();
    } else if (d.server == testing_sqlpeers::kPostgres) {
      dialect_ = std::make_unique<postgresDialect>();
    } else {
      dialect_ = std::make_unique<mysqlDialect>();
    }
  }
  void TearDown() override {
    // db_ is still null when the test was skipped or seed() stopped before opening it.
    if (db_) (void)db_->Close();
    yelt::modelCache.clean();
  }

  // Quoting is needed, not cosmetic: `user` is a reserved word in PostgreSQL, and MySQL quotes
  // with other characters than PostgreSQL.
  std::string q(std::string_view name) const { return dialect_->quoted(name); }

  // `query` is taken by value because ReplaceMarks rewrites its marks in place. A failed
  // ASSERT_TRUE leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void exec(std::string query, const sqldb::Args& args = {}) {
    dialect_->ReplaceMarks(query);
    auto r = db_->Exec(query, args);
    ASSERT_TRUE(r) << query << ": " << r.error().Text();
  }

  // A fresh database with the tables of the schema, seeded.
  void seed() {
    const Database& d = GetParam();
    std::string source = dir_.Path("query.db");
    if (!d.server.empty()) {
      auto server = testing_sqlpeers::Find(d.server);
      ASSERT_TRUE(server) << server.error().Text();
      auto fresh = testing_sqlpeers::FreshDatabase::Make(*server);
      ASSERT_TRUE(fresh) << fresh.error().Text();
      source = (*fresh)->DataSource();
      // Moved into the fixture so that the database handle outlives seed() and lasts as long as
      // db_ uses it.
      fresh_ = std::move(*fresh);
    }
    auto db = sqldb::Open(d.driverName, source);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::make_unique<sqldb::DB>(*db);

    const std::string i = d.intType;
    ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE " + q("profile") + " (" + q("id") + " " + i + " PRIMARY KEY, " +
                                 q("city") + " VARCHAR(50) NOT NULL)"));
    // profile_id may be NULL while the ticket's user_id may not, matching the model's nullable and
    // required relations, which decide between LEFT and INNER joins. There are no tables for cards
    // and teams, so a case cannot join through those.
    ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE " + q("user") + " (" + q("id") + " " + i + " PRIMARY KEY, " +
                                 q("name") + " VARCHAR(50) NOT NULL, " + q("profile_id") + " " + i + " NULL)"));
    ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE " + q("ticket") + " (" + q("id") + " " + i + " PRIMARY KEY, " +
                                 q("name") + " VARCHAR(50) NOT NULL, " + q("age") + " " + i + " NOT NULL, " +
                                 q("status") + " " + i + " NOT NULL, " + q("user_id") + " " + i + " NOT NULL)"));
    // "Paris" and "paradise" differ in the case of their first letter, so a search for "pa" finds
    // both only if it ignores case.
    for (const auto& [id, city] : std::vector<std::pair<int, const char*>>{{1, "Paris"}, {2, "paradise"}, {3, "Lyon"}}) {
      ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("profile") + " VALUES (?, ?)", {id, city}));
    }
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("user") + " VALUES (?, ?, ?)", {1, "ann", 1}));
    // bob has no profile; his tickets 2 and 6 are the rows that an INNER JOIN to profile would
    // lose.
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("user") + " VALUES (?, ?, ?)", {2, "bob", nullptr}));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("user") + " VALUES (?, ?, ?)", {3, "cy", 2}));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("user") + " VALUES (?, ?, ?)", {4, "dee", 3}));
    // The names come in near pairs that tell an escaped wildcard from a live one: "axb" would
    // match a_b if "_" were not escaped. "x\\" is the two characters x and backslash.
    const struct {
      int id;
      const char* name;
      int age, status, user;
    } tickets[] = {
        {1, "a", 20, 1, 1},  {2, "a", 10, 3, 2},      {3, "b", 18, 2, 3}, {4, "a_b", 30, 5, 1},
        {5, "axb", 30, 5, 1}, {6, "50%off", 5, 4, 2}, {7, "x\\", 5, 4, 3}, {8, "c", 17, 2, 4},
        {9, "50%", 1, 9, 4},  {10, "x\\y", 2, 9, 4},
    };
    // The INSERT names no columns, so the values must keep the order of CREATE TABLE.
    for (const auto& t : tickets) {
      ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("ticket") + " VALUES (?, ?, ?, ?, ?)",
                                   {t.id, t.name, t.age, t.status, t.user}));
    }
  }

  // The ids of the tickets that `cond` selects, in id order.
  std::vector<int64_t> ids(const Condition& cond) {
    // A new dbTables for each condition, so joined aliases start again at T1.
    yelt::dbTables t(model("ticket"), dialect_.get());
    auto [where, args] = t.getCondSQL(&cond, false, sqldb::TimeZone::UTC());
    const std::string order = t.getOrderSQL({"id"});
    // -1 asks for no limit; 0 would apply DefaultRowsLimit. With offset 0 the piece is empty.
    const std::string limit = t.getLimitSQL(model("ticket"), 0, -1);
    // The joins are rendered after WHERE and ORDER BY, since those register the tables, yet they
    // stand before them in the text.
    std::string query = "SELECT T0." + q("id") + " FROM " + q("ticket") + " T0 " + t.getJoinSQL() + where + order + limit;
    dialect_->ReplaceMarks(query);
    std::vector<int64_t> out;
    auto rows = db_->Query(query, args);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // and an empty list returned.
    if (!rows) {
      ADD_FAILURE() << query << ": " << rows.error().Text();
      return out;
    }
    sqldb::Value v;
    while (rows->Next()) {
      EXPECT_TRUE(rows->Scan({&v}));
      // An id that does not arrive as an int64 is parsed from its text.
      out.push_back(v.kind() == sqldb::Kind::kInt64 ? v.AsInt64() : std::stoll(v.AsText()));
    }
    // Next() also returns false on an error, so a result cut short shows only here.
    EXPECT_TRUE(rows->Err()) << query;
    return out;
  }

  // Members are destroyed in reverse order, so db_ goes before the server database and the
  // directory it was opened on.
  testing_support::TempDir dir_{"yelt-query"};
  std::unique_ptr<testing_sqlpeers::FreshDatabase> fresh_;
  std::unique_ptr<sqldb::DB> db_;
  std::unique_ptr<yelt::dbBase> dialect_;
};

#define SERVER_OR_SKIP()                                                     \
  if (!GetParam().server.empty()) {                                          \
    CX_SQL_SERVER_OR_SKIP(server, GetParam().server);                        \
    (void)server;                                                            \
  }

using Ids = std::vector<int64_t>;

// The "where" case relies on AND binding tighter than OR. name = a gives 1 and 2; age >= 18 gives
// 1, 3, 4 and 5, of which status 1 and 2 remove 1 and 3. The union is 1, 2, 4, 5. An empty nested
// condition must leave that result unchanged.
TEST_P(LiveQueries, WhereJoinsAndLikesSelectTheirRows) {
  SERVER_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(seed());

  const Condition in = NewCondition().And("status__in", 1, 2);
  const Condition empty;
  const struct {
    const char* what;
    Condition cond;
    Ids want;
  } cases[] = {
      // name = a OR (age >= 18 AND NOT status IN (1, 2)).
      {"where", NewCondition().And("name", "a").Or("age__gte", 18).AndNotCond(&in), {1, 2, 4, 5}},
      {"where with an empty nested condition",
       NewCondition().And("name", "a").Or("age__gte", 18).AndNotCond(&in).OrNotCond(&empty), {1, 2, 4, 5}},
      {"in of three", NewCondition().And("status__in", 1, 3, 9), {1, 2, 9, 10}},
      {"between", NewCondition().And("age__between", 17, 20), {1, 3, 8}},
      {"raw expression", NewCondition().AndExpr("T0.status * 2 = ?", 8), {6, 7}},
      {"inner join", NewCondition().And("user__name", "ann"), {1, 4, 5}},
      {"two paths, one join", NewCondition().And("user__name", "cy").Or("user__profile__city", "Lyon"), {3, 7, 8, 9, 10}},
      {"left join keeps users without a profile", NewCondition().And("user__profile__city__isnull", true), {2, 6}},
      {"istartswith through two joins", NewCondition().And("user__profile__city__istartswith", "pa"), {1, 3, 4, 5, 7}},
      {"contains a_b", NewCondition().And("name__contains", "a_b"), {4}},
      {"contains 50%off", NewCondition().And("name__contains", "50%off"), {6}},
      {"contains 50%", NewCondition().And("name__contains", "50%"), {6, 9}},
      {"endswith x\\", NewCondition().And("name__endswith", "x\\"), {7}},
      {"contains x\\", NewCondition().And("name__contains", "x\\"), {7, 10}},
      {"iexact 50%", NewCondition().And("name__iexact", "50%"), {9}},
      {"icontains A_B", NewCondition().And("name__icontains", "A_B"), {4}},
      {"exact NULL", NewCondition().And("user__profile", nullptr), {2, 6}},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the message names the database
  // and the case.
  for (const auto& k : cases) EXPECT_EQ(ids(k.cond), k.want) << GetParam().name << ": " << k.what;
}

// The database name becomes part of the test name, so it must be unique and hold only characters
// that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Databases, LiveQueries, ::testing::ValuesIn(kDatabases),
                         [](const ::testing::TestParamInfo<Database>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace yelt_query_fixture
