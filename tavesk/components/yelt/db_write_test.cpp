// The engine's write half on the MySQL dialect through the recording querier: the SQL text and the
// values in order for inserts, bulk inserts, prepared inserts, updates with and without versions,
// the generic insert-or-update, the JSON and relation values, and the flattening of arguments.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_write_models_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/querier_testing.h"

namespace tavesk::components::yelt::write_cases {
namespace {

using yelt_testing::Answer;
using yelt_testing::RecordingQuerier;
namespace wfx = yelt_write_fixture;

// Insert and InsertStmt return this id as their result, so a test can tell the key the database
// gave from the one already in the record.
Answer withId(int64_t id) {
  Answer a;
  a.lastInsertId = id;
  return a;
}
// Update returns this count as it is, while InsertMulti adds up the counts of its statements, so
// one answer is needed for each statement a test expects.
Answer withRows(int64_t n) {
  Answer a;
  a.rowsAffected = n;
  return a;
}
// The querier still records the call that gets this answer, so the SQL of a failed statement can
// be checked afterwards.
Answer failing(cx_common::Error err) {
  Answer a;
  a.error = std::move(err);
  return a;
}

// The parse result is dereferenced unchecked, so the text must be a well-formed date-time. The
// zone decides the instant: the same text read in UTC and in New York gives two different times.
sqldb::Time at(const char* text, const sqldb::TimeZone& zone) { return *sqldb::ParseDateTime(text, zone); }

// The generic engine with PostgreSQL's identifier quote.
class doubleQuoted final : public dbBase {
 public:
  std::string TableQuote() const override { return "\""; }
};

// Sets up process-wide state for each test and puts it back afterwards: the model cache,
// DefaultTimeLoc and the stamp clock. Three zones are in play on purpose of telling them apart in
// the checks: the clock is set in UTC, records are stamped in Asia/Shanghai, and arguments go out
// in tz_, America/New_York. The frozen 2024-03-05 06:07:09 UTC is 14:07:09 in the second and
// 01:07:09 in the third.
class EngineWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is shared by the whole process, so models left by another test would otherwise mix
    // with the ones registered below.
    modelCache.clean();
    // Stray is left out of this list, and FlatParamsRaiseOnUnknownRecordsAndNames depends on that:
    // registering it here would make its record acceptable as an argument.
    auto st = RegisterModel<wfx::User, wfx::Counter, wfx::Tally, wfx::Account, wfx::Note, wfx::Stamp, wfx::Badge>();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(BootStrap());
    // Must be read before the next line overwrites the global, since TearDown restores from this
    // copy.
    savedLoc_ = DefaultTimeLoc;
    DefaultTimeLoc = *sqldb::TimeZone::Load("Asia/Shanghai");
    tz_ = *sqldb::TimeZone::Load("America/New_York");
    // The clock stands still unless a test moves it, so expected stamps can be compared exactly
    // with WallNow() instead of within a tolerance.
    clock_ = std::make_shared<cx_common::FakeClock>(at("2024-03-05 06:07:09", sqldb::TimeZone::UTC()).instant);
    SetStampClock(clock_);
  }
  void TearDown() override {
    // The stamp clock is global too; without this, code run after the test would go on being
    // stamped with the fixture's frozen time.
    SetStampClock(nullptr);
    DefaultTimeLoc = savedLoc_;
    modelCache.clean();
  }
  template <typename T>
  static const modelInfo* model() {
    // The lookup goes by C++ type and finds only what SetUp registered, so a model used in a new
    // test has to be added to the registration list first.
    return modelCache.getByType<T>();
  }
  const dbBaser* mysql() const { return dbBasers.at(DRMySQL); }

  RecordingQuerier rec_;
  sqldb::TimeZone tz_;
  sqldb::TimeZone savedLoc_;
  std::shared_ptr<cx_common::FakeClock> clock_;
};

// Runs one insert with the stamps unset and one with them set. The first shows which columns go
// out, in which order, and what is written back to the record; the second shows that only the zone
// of a given time changes.
TEST_F(EngineWrite, InsertCollectsEveryColumnButTheAutoKeyAndStampsTimes) {
  rec_.Answer(withId(7));
  wfx::User u;
  u.Name = "ann";
  u.Age = 30;
  // This value and the Id below are there to be overruled. An insert starts the version at 1
  // whatever the record holds, and the auto key is left out of the column list, so neither 9 nor
  // 42 may appear in the arguments.
  u.Ver = 9;
  u.Id = 42;
  auto id = mysql()->Insert(&rec_, model<wfx::User>(), &u, tz_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 7);
  ASSERT_EQ(rec_.Calls().size(), 1u);
  const auto& c = rec_.Calls()[0];
  EXPECT_EQ(c.operation, "db.Exec");
  EXPECT_EQ(c.query,
            "INSERT INTO `user` (`name`, `age`, `ver`, `created`, `updated`, `meta`) VALUES (?, ?, ?, ?, ?, ?)");
  const sqldb::Time now{clock_->WallNow(), tz_};
  // The values follow the column order of the statement. Meta is empty in the record, so its
  // declared default text is sent in its place.
  const sqldb::Args want = {sqldb::Value("ann"), sqldb::Value(30), sqldb::Value(int64_t{1}), sqldb::Value(now),
                            sqldb::Value(now), sqldb::Value("{\"a\":1}")};
  EXPECT_EQ(c.args, want);
  // Both stamps written back in DefaultTimeLoc.
  EXPECT_EQ(u.Created, (sqldb::Time{clock_->WallNow(), DefaultTimeLoc}));
  EXPECT_EQ(u.Updated, (sqldb::Time{clock_->WallNow(), DefaultTimeLoc}));

  // Times already set stay on insert (auto_now stamps them on every update).
  rec_.ClearCalls();
  wfx::User v;
  v.Name = "bob";
  v.Created = at("2020-01-02 03:04:05", sqldb::TimeZone::UTC());
  v.Updated = at("2020-01-02 03:04:05", sqldb::TimeZone::UTC());
  ASSERT_TRUE(mysql()->Insert(&rec_, model<wfx::User>(), &v, tz_));
  const auto& args = rec_.Calls()[0].args;
  // The instant is kept and only expressed in the database's zone: 03:04:05 UTC on 2 January is
  // 22:04:05 on 1 January in New York. The record itself keeps its UTC value, as the last two
  // checks show.
  EXPECT_EQ(args[3], sqldb::Value(sqldb::Time{v.Created.instant, tz_}));
  EXPECT_EQ(args[4], sqldb::Value(sqldb::Time{v.Updated.instant, tz_}));
  EXPECT_EQ(v.Created, at("2020-01-02 03:04:05", sqldb::TimeZone::UTC()));
  EXPECT_EQ(v.Updated, at("2020-01-02 03:04:05", sqldb::TimeZone::UTC()));
}

// The version column leaves its place among the SET columns and comes last as an expression
// without a placeholder. With version 3 the arguments are five SET values, the key and the
// version, seven in all; with version 0 neither the increment nor the extra condition is written,
// which leaves six.
TEST_F(EngineWrite, UpdateWithAndWithoutVersion) {
  struct Case {
    const char* name;
    uint32_t ver;
    const char* query;
    size_t values;
  };
  const Case cases[] = {
      {"version 3", 3,
       "UPDATE `user` SET `name` = ?, `age` = ?, `created` = ?, `updated` = ?, `meta` = ?, `ver` = `ver` + 1 WHERE "
       "`id` = ? AND `ver` = ?",
       7},
      {"unsigned version 0", 0,
       "UPDATE `user` SET `name` = ?, `age` = ?, `created` = ?, `updated` = ?, `meta` = ? WHERE `id` = ?", 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rec_.ClearCalls();
    rec_.Answer(withRows(1));
    wfx::User u;
    u.Id = 5;
    u.Name = "ann";
    u.Ver = k.ver;
    u.Created = at("2020-01-02 03:04:05", sqldb::TimeZone::UTC());
    // The empty column list selects every column the update may set; a list with names would
    // restrict it to those.
    auto n = mysql()->Update(&rec_, model<wfx::User>(), &u, tz_, {});
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 1);
    ASSERT_EQ(rec_.Calls().size(), 1u);
    const auto& c = rec_.Calls()[0];
    EXPECT_EQ(c.query, k.query);
    ASSERT_EQ(c.args.size(), k.values);
    EXPECT_EQ(c.args[2], sqldb::Value(sqldb::Time{u.Created.instant, tz_}));  // kept on update
    EXPECT_EQ(c.args[3], sqldb::Value(sqldb::Time{clock_->WallNow(), tz_}));  // auto_now
    // Indexes 0 to 4 hold the SET values, so the key of the WHERE clause is at 5 and the version
    // it must still match, when there is one, at 6. That is the record's old version; the database
    // does the adding.
    EXPECT_EQ(c.args[5], sqldb::Value(int64_t{5}));
    if (k.ver) EXPECT_EQ(c.args[6], sqldb::Value(uint64_t{k.ver}));
  }
}

TEST_F(EngineWrite, UpdateKeyZero) {
  // A signed key 0 is a key (a key that is not auto is set like any other column).
  wfx::Counter c0;
  c0.Count = 4;
  auto n = mysql()->Update(&rec_, model<wfx::Counter>(), &c0, tz_, {});
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(rec_.Calls().size(), 1u);
  EXPECT_EQ(rec_.Calls()[0].query, "UPDATE `counter` SET `id` = ?, `count` = ? WHERE `id` = ?");
  // The key is bound twice, once as a SET column because it is not auto and once in the WHERE
  // clause, hence 0, 4, 0.
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value(0), sqldb::Value(4), sqldb::Value(0)}));

  // An unsigned key 0 is none: nothing is sent.
  rec_.ClearCalls();
  wfx::Account a;
  auto m = mysql()->Update(&rec_, model<wfx::Account>(), &a, tz_, {});
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrMissPK));
  EXPECT_TRUE(rec_.Calls().empty());
}

// Badge's key is a pointer to a Counter, so whether a key exists depends on the pointer being set,
// and the key's value is read from the related record.
TEST_F(EngineWrite, AKeyThatIsARelation) {
  // No related record: no key, so no update; with one, its key.
  wfx::Badge b;
  b.Label = "gold";
  auto none = mysql()->getExistPk(model<wfx::Badge>(), &b);
  EXPECT_FALSE(none.exist);
  auto m = mysql()->Update(&rec_, model<wfx::Badge>(), &b, tz_, {});
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrMissPK));
  EXPECT_TRUE(rec_.Calls().empty());

  b.Owner = std::make_shared<wfx::Counter>();
  b.Owner->Id = 6;
  auto key = mysql()->getExistPk(model<wfx::Badge>(), &b);
  EXPECT_TRUE(key.exist);
  // The column name comes from the relation, the field's name with _id added, while the value 6 is
  // the Id of the Counter it points to.
  EXPECT_EQ(key.column, "owner_id");
  EXPECT_EQ(key.value, sqldb::Value(6));
}

// Five records with a bulk size of 2 make three statements of 2, 2 and 1 rows. The last one is
// shorter, so its text has to be built anew with a single group of placeholders.
TEST_F(EngineWrite, InsertMultiInBulks) {
  std::vector<wfx::User> users(5);
  std::vector<void*> inds;
  for (size_t i = 0; i < users.size(); ++i) {
    users[i].Name = "u" + std::to_string(i);
    inds.push_back(&users[i]);
  }
  // The answers are used up in the order they are queued, one for each statement; their counts 2 +
  // 2 + 1 give the 5 rows checked below.
  for (int i = 0; i < 3; ++i) rec_.Answer(withRows(i < 2 ? 2 : 1));
  writeCount w = mysql()->InsertMulti(&rec_, model<wfx::User>(), inds, 2, tz_);
  ASSERT_TRUE(w.status) << w.status.error().Text();
  EXPECT_EQ(w.rows, 5);
  ASSERT_EQ(rec_.Calls().size(), 3u);
  const std::string head = "INSERT INTO `user` (`name`, `age`, `ver`, `created`, `updated`, `meta`) VALUES (";
  const std::string row = "?, ?, ?, ?, ?, ?";
  EXPECT_EQ(rec_.Calls()[0].query, head + row + "), (" + row + ")");
  EXPECT_EQ(rec_.Calls()[1].query, head + row + "), (" + row + ")");
  EXPECT_EQ(rec_.Calls()[2].query, head + row + ")");
  EXPECT_EQ(rec_.Calls()[0].args.size(), 12u);
  EXPECT_EQ(rec_.Calls()[2].args.size(), 6u);
  // Arguments of a bulk lie flat, row after row, with six values to a row. Index 6 is therefore
  // the name in the second row.
  EXPECT_EQ(rec_.Calls()[0].args[6], sqldb::Value("u1"));
  EXPECT_EQ(rec_.Calls()[2].args[0], sqldb::Value("u4"));
}

// Three ways for the third record to fail with a bulk size of 2. Each time the first two rows have
// already gone out, so the result carries both an error and a row count of 2, and a caller must
// not take a failure to mean that nothing was written.
TEST_F(EngineWrite, InsertMultiStopsAtARowOfAnotherSize) {
  // A dialect whose third row comes out one value short: ErrArgs, with the first two rows
  // (one statement) written.
  class shortThird final : public dbBase {
   public:
    cx_common::Status collectValues(const modelInfo* mi, void* ind, std::span<const std::string> cols, bool skipAuto,
                                    bool insert, std::vector<std::string>* names, Args& values,
                                    const sqldb::TimeZone& tz) const override {
      auto st = dbBase::collectValues(mi, ind, cols, skipAuto, insert, names, values, tz);
      // InsertMulti collects each record through this virtual method, so the third call is the
      // third record. Dropping its last value leaves five where the first row set the size at six.
      if (++calls == 3) {
        Args fewer;
        for (size_t i = 0; i + 1 < values.size(); ++i) fewer.push_back(values[i]);
        values = fewer;
      }
      return st;
    }
    // Mutable because the overridden method is const and still has to count its calls across
    // records.
    mutable int calls = 0;
  } dialect;
  std::vector<wfx::User> users(4);
  std::vector<void*> inds;
  for (auto& u : users) inds.push_back(&u);
  rec_.Answer(withRows(2));
  writeCount w = dialect.InsertMulti(&rec_, model<wfx::User>(), inds, 2, tz_);
  ASSERT_FALSE(w.status);
  EXPECT_TRUE(Is(w.status.error(), ErrArgs));
  EXPECT_EQ(w.rows, 2);
  EXPECT_EQ(rec_.Calls().size(), 1u);

  // A null record: the same.
  rec_.ClearCalls();
  rec_.Answer(withRows(2));
  // Index 2 is the first record of the second bulk, so the first statement is complete before the
  // null is met.
  inds[2] = nullptr;
  w = mysql()->InsertMulti(&rec_, model<wfx::User>(), inds, 2, tz_);
  ASSERT_FALSE(w.status);
  EXPECT_TRUE(Is(w.status.error(), ErrArgs));
  EXPECT_EQ(w.rows, 2);

  // A row whose value fails (no author): its error, with the rows written so far.
  std::vector<wfx::Note> notes(3);
  auto author = std::make_shared<wfx::User>();
  author->Id = 3;
  // Only the first two notes get an author. The third keeps an empty relation, which is not
  // allowed to be NULL, so collecting its values fails.
  notes[0].Author = notes[1].Author = author;
  std::vector<void*> noteInds = {&notes[0], &notes[1], &notes[2]};
  rec_.ClearCalls();
  rec_.Answer(withRows(2));
  w = mysql()->InsertMulti(&rec_, model<wfx::Note>(), noteInds, 2, tz_);
  ASSERT_FALSE(w.status);
  EXPECT_EQ(w.status.error().Text(), "field `example.org/app.Note.Author` cannot be NULL");
  EXPECT_EQ(w.rows, 2);
}

TEST_F(EngineWrite, ValuesOfJsonRelationsAndFloats) {
  // Empty JSON: the default text when set (User.Meta), NULL when not (Note.Body); a float sent
  // by its printed digits; the related record's key.
  auto author = std::make_shared<wfx::User>();
  author->Id = 3;
  wfx::Note n;
  n.Author = author;
  // Widening 0.1f directly to a double would give about 0.10000000149. Going through the printed
  // digits gives the double 0.1, which is what the check below expects.
  n.Score = 0.1f;
  ASSERT_TRUE(mysql()->Insert(&rec_, model<wfx::Note>(), &n, tz_));
  ASSERT_EQ(rec_.Calls().size(), 1u);
  EXPECT_EQ(rec_.Calls()[0].query, "INSERT INTO `note` (`body`, `author_id`, `score`, `day`) VALUES (?, ?, ?, ?)");
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value(), sqldb::Value(int64_t{3}), sqldb::Value(0.1),
                                               sqldb::Value()}));

  wfx::User u;
  ASSERT_TRUE(mysql()->Insert(&rec_, model<wfx::User>(), &u, tz_));
  EXPECT_EQ(rec_.Calls()[1].args[5], sqldb::Value("{\"a\":1}"));

  // A required relation without a record: nothing is sent.
  rec_.ClearCalls();
  wfx::Note orphan;
  auto id = mysql()->Insert(&rec_, model<wfx::Note>(), &orphan, tz_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "field `example.org/app.Note.Author` cannot be NULL");
  EXPECT_TRUE(rec_.Calls().empty());
}

// The secret flags run parallel to the arguments, one for each value in the same order. The
// password is still sent to the database in full; the flag at index 1 only marks it. Account puts
// no tag on the field, so the mark does not come from the model's declaration.
TEST_F(EngineWrite, SecretFieldsAreMarkedForTheLog) {
  wfx::Account a;
  a.Id = 4;
  a.Password = "hunter2";
  ASSERT_TRUE(mysql()->Insert(&rec_, model<wfx::Account>(), &a, tz_));
  ASSERT_EQ(rec_.Calls().size(), 1u);
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{sqldb::Value(uint64_t{4}), sqldb::Value("hunter2")}));
  EXPECT_EQ(rec_.Calls()[0].secret, (std::vector<bool>{false, true}));
}

// Stamp has only its auto key, and that is skipped on insert, so the column list would be empty.
// All three insert paths must refuse with the same text before they reach the querier.
TEST_F(EngineWrite, NoColumnToInsert) {
  wfx::Stamp s;
  const std::string want = "model `example.org/app.Stamp` has no column to insert";
  auto id = mysql()->Insert(&rec_, model<wfx::Stamp>(), &s, tz_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), want);
  auto p = mysql()->PrepareInsert(&rec_, model<wfx::Stamp>());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), want);
  alias pg;
  // A PostgreSQL alias and a conflict column are given so that InsertOrUpdate gets past its own
  // checks on driver and arguments and fails for the missing columns instead.
  pg.Driver = DRPostgres;
  pg.DriverName = "postgres";
  const Sql args[] = {"id"};
  auto u = mysql()->InsertOrUpdate(&rec_, model<wfx::Stamp>(), &s, &pg, args);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), want);
  EXPECT_TRUE(rec_.Calls().empty());
}

// Preparing is itself a recorded call, so the execution is found at index 1. Values are collected
// as for a plain insert: the version goes out as 1 although the record holds 0.
TEST_F(EngineWrite, PreparedInsert) {
  auto p = mysql()->PrepareInsert(&rec_, model<wfx::User>());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->query,
            "INSERT INTO `user` (`name`, `age`, `ver`, `created`, `updated`, `meta`) VALUES (?, ?, ?, ?, ?, ?)");
  rec_.Answer(withId(11));
  wfx::User u;
  u.Name = "cy";
  // The statement is borrowed from p, which has to stay alive for as long as the statement is
  // executed.
  auto id = mysql()->InsertStmt(p->stmt.get(), model<wfx::User>(), &u, tz_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 11);
  ASSERT_EQ(rec_.Calls().size(), 2u);
  EXPECT_EQ(rec_.Calls()[1].operation, "st.Exec");
  EXPECT_EQ(rec_.Calls()[1].args.size(), 6u);
  EXPECT_EQ(rec_.Calls()[1].args[2], sqldb::Value(int64_t{1}));
}

// The first argument names the conflict column and the later ones have the form column=expression.
// The blocks go from refusals by driver and by missing argument, through a full statement, to a
// wrong field order and unknown names.
TEST_F(EngineWrite, GenericInsertOrUpdate) {
  doubleQuoted pgDialect;
  alias pg;
  pg.Driver = DRPostgres;
  pg.DriverName = "postgres";
  pg.TZ = tz_;
  wfx::Counter c;
  c.Id = 8;
  c.Count = 2;

  {
    alias lite;
    lite.Driver = DRSqlite;
    lite.DriverName = "sqlite3";
    const Sql args[] = {"id"};
    auto r = pgDialect.InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &lite, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "`sqlite3` nonsupport InsertOrUpdate in drelm");
  }
  {
    auto r = pgDialect.InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &pg, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "`postgres` use InsertOrUpdate must have a conflict column");
  }
  EXPECT_TRUE(rec_.Calls().empty());
  {
    rec_.Answer(withId(8));
    // The record holds id 8 and count 2. The insert binds 8 and 2, the update sets id to 8 again,
    // and the subselect for count finds its row by 8, giving 8, 2, 8, 8. The new count comes from
    // the expression, so the record's 2 is not bound a second time.
    const Sql args[] = {"id", "count=count+1"};
    auto r = pgDialect.InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &pg, args);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(rec_.Calls().size(), 1u);
    EXPECT_EQ(rec_.Calls()[0].query,
              "INSERT INTO \"counter\" (\"id\", \"count\") VALUES (?, ?) ON CONFLICT (\"id\") DO UPDATE SET "
              "\"id\"=?, \"count\"=(select count+1 from \"counter\" where \"id\" = ? )");
    EXPECT_EQ(rec_.Calls()[0].args,
              (sqldb::Args{sqldb::Value(8), sqldb::Value(2), sqldb::Value(8), sqldb::Value(8)}));
  }
  {
    rec_.ClearCalls();
    // Tally has the same columns as Counter with Count first. The expression for count needs the
    // value of the conflict column, so id has to come earlier in the struct, and the call is
    // refused before anything is sent.
    wfx::Tally t;
    const Sql args[] = {"id", "count=count+1"};
    auto r = pgDialect.InsertOrUpdate(&rec_, model<wfx::Tally>(), &t, &pg, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "`id` must be in front of `count` in your struct");
    EXPECT_TRUE(rec_.Calls().empty());
  }
  // Names are the model's columns: anything else throws before a statement is built.
  for (const Sql& bad : {Sql("id; DROP TABLE counter"), Sql("nope=1")}) {
    // The first bad name is tried as the conflict column. The second has a valid conflict column
    // in front of it, so that the unknown name on the left of the equals sign is what gets
    // rejected.
    const Sql args[] = {bad == Sql("nope=1") ? Sql("id") : bad, bad};
    try {
      (void)pgDialect.InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &pg, args);
      ADD_FAILURE() << "no throw for " << bad.Text();
    } catch (const Panic& p) {
      EXPECT_NE(std::string(p.what()).find("wrong db field/column name `"), std::string::npos) << p.what();
      EXPECT_NE(std::string(p.what()).find("for model `example.org/app.Counter`"), std::string::npos) << p.what();
    }
  }
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(EngineWrite, UpsertRewritesTheOldServersSyntaxError) {
  // A dialect whose insert returns the key (as PostgreSQL's does) sees the driver's error text of
  // a server without ON CONFLICT in its own words; other errors come back as they are.
  class returning final : public dbBase {
   public:
    std::string TableQuote() const override { return "\""; }
    // With an empty query this only answers whether the dialect returns keys; with a statement it
    // also appends the clause. Answering true makes the engine read the key with QueryRow instead
    // of Exec, as the operation checked at the end shows.
    bool HasReturningID(const modelInfo*, std::string& query) const override {
      if (!query.empty()) query += " RETURNING \"id\"";
      return true;
    }
  } dialect;
  alias pg;
  pg.Driver = DRPostgres;
  pg.DriverName = "postgres";
  wfx::Counter c;
  c.Id = 1;
  const Sql args[] = {"id"};
  struct Case {
    const char* driverText;
    const char* want;
  };
  const Case cases[] = {
      {"pq: syntax error at or near \"ON\"", "postgres version must 9.5 or higher"},
      {"pq: relation \"counter\" does not exist", "pq: relation \"counter\" does not exist"},
  };
  for (const Case& k : cases) {
    rec_.Answer(failing(cx_common::Error(k.driverText)));
    auto r = dialect.InsertOrUpdate(&rec_, model<wfx::Counter>(), &c, &pg, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.want);
  }
  EXPECT_EQ(rec_.Calls().back().operation, "db.QueryRow");
  EXPECT_TRUE(rec_.Calls().back().query.ends_with(" RETURNING \"id\""));
}

// Each case gives the field the arguments are meant for, or none, and the flat list expected. The
// field matters for text and times, which are rewritten to suit a date or date-time column.
TEST_F(EngineWrite, FlatParams) {
  const fieldInfo* day = model<wfx::Note>()->fields.GetByName("Day");
  const fieldInfo* created = model<wfx::User>()->fields.GetByName("Created");
  ASSERT_TRUE(day && created);
  const sqldb::TimeZone utc = sqldb::TimeZone::UTC();
  int64_t seven = 7;
  const int64_t* nowhere = nullptr;
  sqldb::Time when = at("2021-03-04 05:06:07", utc);

  struct Case {
    const char* name;
    const fieldInfo* fi;
    std::vector<FlatArg> args;
    sqldb::Args want;
  };
  // A null inside a list is dropped, so 1, null, (2, 3) becomes 1, 2, 3, whereas a null given
  // directly becomes NULL. Text with both date and time is moved from DefaultTimeLoc to the target
  // zone, which here crosses midnight into the day before; text with only a date or only a time is
  // completed without a shift.
  const Case cases[] = {
      {"nested list", nullptr, {FlatArg::List({1, nullptr, FlatArg::List({2, 3})})},
       {sqldb::Value(1), sqldb::Value(2), sqldb::Value(3)}},
      {"bytes add nothing", nullptr, {sqldb::Bytes{"ab"}}, {}},
      {"absent and nowhere are NULL", nullptr, {nullptr, nowhere}, {sqldb::Value(), sqldb::Value()}},
      {"a reference is followed", nullptr, {&seven}, {sqldb::Value(7)}},
      {"scalars", nullptr, {true, uint8_t{5}, 0.1f, 2.5}, {sqldb::Value(true), sqldb::Value(uint64_t{5}),
                                                          sqldb::Value(0.1), sqldb::Value(2.5)}},
      // Read in DefaultTimeLoc (+8): 2021-03-03 16:06:07 in UTC.
      {"date-time text for a date field", day, {"2021-03-04 05:06:07.5"}, {sqldb::Value("2021-03-03")}},
      {"date text for a date-time field", created, {"2021-03-04"}, {sqldb::Value("2021-03-04 00:00:00")}},
      {"time text", created, {"05:06:07"}, {sqldb::Value("1970-01-01 05:06:07")}},
      {"not a time stays", day, {"soon"}, {sqldb::Value("soon")}},
      {"text without field", nullptr, {"2021-03-04"}, {sqldb::Value("2021-03-04")}},
      {"time for a date field", day, {when}, {sqldb::Value("2021-03-04")}},
      {"time for other fields", nullptr, {when}, {sqldb::Value("2021-03-04 05:06:07")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(mysql()->getFlatParams(k.fi, k.args, utc), k.want);
  }

  // A registered record stands for its key.
  wfx::Counter c;
  c.Id = 12;
  const FlatArg rec[] = {c};
  EXPECT_EQ(mysql()->getFlatParams(nullptr, rec, utc), (sqldb::Args{sqldb::Value(12)}));
}

// The two records fail for different reasons with the same message: Stray has no registered model,
// and Account is registered but its unsigned key is 0, which counts as no key.
TEST_F(EngineWrite, FlatParamsRaiseOnUnknownRecordsAndNames) {
  wfx::Stray s;
  wfx::Account zero;
  for (const FlatArg& arg : {FlatArg(s), FlatArg(zero)}) {
    const FlatArg args[] = {arg};
    try {
      (void)mysql()->getFlatParams(nullptr, args, sqldb::TimeZone::UTC());
      ADD_FAILURE() << "no throw";
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), "need a valid args value, unknown table or value `" + arg.recordType() + "`");
    }
  }
  wfx::User u;
  u.Id = 1;
  // An unknown column name raises a Panic and does not come back as an error result, unlike a
  // missing key, so callers cannot handle both in the same way.
  const std::vector<std::string> cols = {"x"};
  try {
    (void)mysql()->Update(&rec_, model<wfx::User>(), &u, tz_, cols);
    ADD_FAILURE() << "no throw";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()), "wrong db field/column name `x` for model `example.org/app.User`");
  }
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(EngineWrite, DbAliasLookup) {
  try {
    (void)mysql()->getDbAlias("no-such-alias");
    ADD_FAILURE() << "no throw";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()), "unknown DataBase alias name no-such-alias");
  }
}

}  // namespace
}  // namespace tavesk::components::yelt::write_cases
