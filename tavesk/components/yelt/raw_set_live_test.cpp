// Raw queries on SQLite and the live PostgreSQL and MariaDB servers: one row into values and
// their conversions, records of a registered model and of YELT_RECORD, lists, the text readers
// and the key/value readers, through an Ormer pointed at the registered alias.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavesk/components/yelt/db_read_models_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/raw_records_testing.h"
#include "tavesk/components/yelt/raw_set.h"

namespace tavesk::components::yelt::raw_set_live_cases {
namespace {

namespace rfx = yelt_read_fixture;
namespace raw = yelt_raw_fixture;
using V = sqldb::Value;
using Database = yelt_testing::LiveDatabase;

// Each test runs once for every entry of kLiveDatabases, against tables that SetUp creates and
// fills. SetUp registers the models, opens the server, then points o_ at the opened connection and
// its alias. Tests reach the database through raw(), whose queries hold a pointer to o_, so they
// depend on SetUp having finished. The expected values in the tests come straight from the three
// item rows and the one post row.
class LiveRaw : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    // The model cache is shared by the whole process, so it is emptied before registering and
    // again in TearDown.
    modelCache.clean();
    auto st = RegisterModel<rfx::User, rfx::Post, rfx::Comment, rfx::Like, rfx::Badge, rfx::Kinds>();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(BootStrap());
    const Database& d = GetParam();
    ASSERT_NO_FATAL_FAILURE(live_.Open("raw", d.server, d.driverName, DefaultTimeLoc));
    // A skip inside Open returns only from Open. Without this check SetUp would go on to use a
    // connection that is not there.
    if (IsSkipped()) return;
    o_.db = std::make_shared<dbWrapper>(live_.db());
    o_.alias = *live_.al();
    const std::string i = d.intType;
    ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE item (id " + i + " PRIMARY KEY, user_name VARCHAR(20), total " + i +
                                 ", note VARCHAR(20))"));
    // The NULLs are deliberate: row 1 has no note and row 3 no user_name, which the list, map and
    // key tests rely on.
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO item VALUES (1, 'ann', 10, NULL), (2, 'bob', 20, 'b'), (3, NULL, 30, 'c')"));
    ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE post (id " + i + " PRIMARY KEY, title VARCHAR(20), user_id " + i + ")"));
    // No user table is created, so the key 9 is all a read can know about the related user.
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO post VALUES (4, 't4', 9)"));
  }
  void TearDown() override {
    o_.db.reset();
    modelCache.clean();
  }

  // ASSERT_TRUE returns from this function only, so SetUp wraps each call in
  // ASSERT_NO_FATAL_FAILURE to stop at the first failed statement.
  void exec(const std::string& query) {
    auto r = live_.db().Exec(query, {});
    ASSERT_TRUE(r) << query << ": " << r.error().Text();
  }
  // The name is shared with the namespace alias raw. Lookup before `::` ignores functions, so
  // raw::Line still works inside the tests.
  rawSet raw(Sql text, std::vector<FlatArg> args = {}) { return rawSet(std::move(text), std::move(args), &o_); }

  yelt_testing::LiveAlias live_;
  orm o_;
};

TEST_P(LiveRaw, QueryRowReadsTheFirstRowOrNone) {
  // Both destinations start with recognisable values, so the checks after the empty result can
  // tell that nothing was stored.
  int64_t id = 5;
  std::string name = "kept";
  auto none = raw("SELECT id, user_name FROM item WHERE id = ?", {99}).QueryRow(&id, &name);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows)) << none.error().Text();
  EXPECT_EQ(id, 5);
  EXPECT_EQ(name, "kept");

  // All three rows match. ORDER BY is what makes row 1 the first, since SQL promises no order
  // without it.
  auto first = raw("SELECT id, user_name FROM item WHERE id > ? ORDER BY id", {0}).QueryRow(&id, &name);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "ann");
}

TEST_P(LiveRaw, TextsConvertToTheDestinationsKind) {
  int64_t i = 0;
  bool b = false;
  DateTime at;
  DateTime day;
  // Every column is a text literal, so the destination's type alone decides the conversion.
  auto st = raw("SELECT '42', 'T', '2021-03-04 05:06:07.123', '2021-03-04'").QueryRow(&i, &b, &at, &day);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(b);
  // The expected time has no fraction: the `.123` of the text is dropped.
  sqldb::CivilTime c;
  c.year = 2021;
  c.month = 3;
  c.day = 4;
  c.hour = 5;
  c.minute = 6;
  c.second = 7;
  auto want = sqldb::FromCivil(c, o_.alias.TZ);
  ASSERT_TRUE(want);
  // Only the instants are compared, so the zone in which `at` is expressed plays no part.
  EXPECT_EQ(at.instant, want->instant);
  c.hour = c.minute = c.second = 0;
  auto midnight = sqldb::FromCivil(c, DefaultTimeLoc);
  ASSERT_TRUE(midnight);
  EXPECT_EQ(day, *midnight);

  // What does not convert fails the read and leaves every destination as it was.
  struct Case {
    Sql text;
    const char* message;
  };
  // The bad text sits in the second, third and fourth column in turn. The columns before it
  // convert, yet `first` must stay 1 and not become 7.
  for (const Case& k : {Case{"SELECT '7', 'abc', 'T', '2021-03-04'", "<RawSeter> cannot convert `abc` to int64"},
                        Case{"SELECT '7', '8', 'yes', '2021-03-04'", "<RawSeter> cannot convert `yes` to bool"},
                        Case{"SELECT '7', '8', 'T', '2021'", "<RawSeter> cannot convert `2021` to time"}}) {
    int64_t first = 1;
    int64_t second = 2;
    bool flag = false;
    DateTime when = at;
    auto bad = raw(k.text).QueryRow(&first, &second, &flag, &when);
    ASSERT_FALSE(bad) << k.message;
    EXPECT_EQ(bad.error().Text(), k.message);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_FALSE(flag);
    EXPECT_EQ(when, at);
  }
}

TEST_P(LiveRaw, RecordsOfAModelAndOfYeltRecord) {
  rfx::Post post;
  auto st = raw("SELECT id, title, user_id FROM post WHERE id = ?", {4}).QueryRow(&post);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(post.Title, "t4");
  ASSERT_TRUE(post.User);
  EXPECT_EQ(post.User->Id, 9);

  raw::Line line;
  // Total answers to the column name sum_total, hence the alias in the query. No column is named
  // for Untouched, so it keeps its initial value.
  st = raw("SELECT id, user_name, total AS sum_total, note FROM item WHERE id = 2").QueryRow(&line);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(line.UserName, "bob");
  EXPECT_EQ(line.Total, 20);
  EXPECT_EQ(line.Note, "b");
  EXPECT_EQ(line.Untouched, "kept");

  std::vector<raw::Entry> entries;
  // The owner_ prefix leads into the nested record: owner_name fills Who.Name and owner_age fills
  // Who.Age.
  auto n = raw("SELECT id, user_name AS owner_name, total AS owner_age FROM item WHERE id < 3 ORDER BY id")
               .QueryRows(&entries);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Who.Name, "bob");
  EXPECT_EQ(entries[1].Who.Age, 20);
  raw::Entry entry;
  // QueryRow does not fill nested records, so Who.Name stays empty although row 1 holds 'ann'.
  ASSERT_TRUE(raw("SELECT id, user_name AS owner_name FROM item WHERE id = 1").QueryRow(&entry));
  EXPECT_EQ(entry.Id, 1);
  EXPECT_EQ(entry.Who.Name, "");
}

TEST_P(LiveRaw, ListsAreReplacedOnlyByRows) {
  // The held 7 must be gone after the read: rows replace the list and are not appended to it.
  std::vector<int64_t> ids{7};
  std::vector<std::optional<std::string>> names;
  auto n = raw("SELECT id, user_name FROM item ORDER BY id").QueryRows(&ids, &names);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"ann", "bob", std::nullopt}));
  // No rows is a success with count 0 here, whereas QueryRow reports ErrNoRows.
  auto none = raw("SELECT id, user_name FROM item WHERE id > ?", {10}).QueryRows(&ids, &names);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(ids.size(), 3u);

  std::vector<ParamsList> lists;
  // The names choose columns but do not order them: asking for b, a still gives a first. The
  // integer ids come back as text.
  ASSERT_TRUE(raw("SELECT id AS a, user_name AS b FROM item WHERE id < 3 ORDER BY id").ValuesList(lists, "b", "a"));
  EXPECT_EQ(lists, (std::vector<ParamsList>{{V("1"), V("ann")}, {V("2"), V("bob")}}));
  ASSERT_TRUE(raw("SELECT id AS a, user_name AS b FROM item WHERE id = 1").ValuesList(lists, "a", "a"));
  EXPECT_EQ(lists, (std::vector<ParamsList>{{V("1"), V("1")}}));
  std::vector<Params> maps;
  // The NULL note stays a NULL value in the map and does not turn into an empty text.
  ASSERT_TRUE(raw("SELECT user_name, note FROM item WHERE id = 1").Values(maps));
  EXPECT_EQ(maps, (std::vector<Params>{{{"user_name", V("ann")}, {"note", V()}}}));
}

TEST_P(LiveRaw, KeyValueRows) {
  Params m;
  auto n = raw("SELECT user_name, note FROM item ORDER BY id").RowsToMap(m, "user_name", "note");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(m, (Params{{"ann", V()}, {"bob", V("b")}, {"", V("c")}}));
  // Both rows share the key 'k', so the later one wins: 'b' from row 2, then 'c' from row 3. ORDER
  // BY fixes which is later, and the entries of the previous read are gone.
  ASSERT_TRUE(raw("SELECT 'k' AS k, note FROM item WHERE id > 1 ORDER BY id").RowsToMap(m, "k", "note"));
  EXPECT_EQ(m, (Params{{"k", V("c")}}));

  raw::Line line;
  // A UNION takes its column names from the first SELECT, so k and v are named only there. The key
  // 'total' finds the field Total, which takes the text '12' as a number.
  n = raw("SELECT 'user_name' AS k, user_name AS v FROM item WHERE id = 2 UNION ALL "
          "SELECT 'total', '12' FROM item WHERE id = 1")
          .RowsToStruct(&line, "k", "v");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(line.UserName, "bob");
  EXPECT_EQ(line.Total, 12);

  std::string what;
  // Asking for a column the result lacks panics and does not return an error. If nothing were
  // thrown, `what` would stay empty and the comparison below would fail.
  try {
    (void)raw("SELECT user_name, note FROM item").RowsToMap(m, "user_name", "nothing");
  } catch (const Panic& p) {
    what = p.what();
  }
  EXPECT_EQ(what, "<RawSeter> RowsTo unknown key, value column name `user_name: nothing`");
}

// The generator puts the database's name into each test name. GoogleTest requires these suffixes
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, LiveRaw, ::testing::ValuesIn(yelt_testing::kLiveDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::raw_set_live_cases
