// Raw queries read through the recording querier: how a value converts to each kind of
// destination (and fails without touching any), rows into values, records and lists, the
// text readers, the key/value readers, and the destinations refused before the text is sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavesk/components/yelt/db_read_models_testing.h"
#include "tavesk/components/yelt/db_tables_testing.h"
#include "tavesk/components/yelt/db_write_models_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/querier_testing.h"
#include "tavesk/components/yelt/raw_records_testing.h"
#include "tavesk/components/yelt/raw_set.h"

namespace tavesk::components::yelt::raw_set_cases {
namespace {

using yelt_testing::Answer;
using yelt_testing::PanicText;
using yelt_testing::RowsOf;
using yelt_testing::RecordingQuerier;
namespace rfx = yelt_read_fixture;
namespace raw = yelt_raw_fixture;
using V = sqldb::Value;

// Builds an expected time from a clock reading in the given zone. ASSERT cannot be used in a
// function that returns a value, so a reading that fails to convert is recorded as a failure and a
// default Time is returned. The error text is evaluated only when the check fails.
sqldb::Time civil(int y, int mo, int d, int h, int mi, int s, const sqldb::TimeZone& zone) {
  sqldb::CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  auto t = sqldb::FromCivil(c, zone);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : sqldb::Time{};
}

// A test queues a result with rec_->Answer and then reads it through raw(), so the queued rows,
// not the query text, decide what arrives. SetUp registers the models and gives o_ the recorder, a
// MySQL dialect and its own time zone. Each read consumes its own answer, which is why tests queue
// again before the next one. What was sent can be examined afterwards through rec_->Calls().
class RawRead : public ::testing::Test {
 protected:
  void SetUp() override {
    modelCache.clean();
    auto st = RegisterModel<rfx::User, rfx::Post, rfx::Comment, rfx::Like, rfx::Badge, rfx::Kinds>();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(BootStrap());
    // DefaultTimeLoc is global, so its value is kept here and put back in TearDown for the tests
    // that follow.
    savedLoc_ = DefaultTimeLoc;
    // The default zone (+2) and the alias zone (+8) differ on purpose: a text read on the wrong
    // clock comes out six hours off.
    DefaultTimeLoc = sqldb::TimeZone::Fixed("default+2", 2 * 3600);
    // The fixture and o_ share one recorder, so answers queued through rec_ are the ones that o_'s
    // queries receive.
    rec_ = std::make_shared<RecordingQuerier>();
    o_.db = rec_;
    o_.alias.Name = "raw-tests";
    // The alias stores a plain pointer. mysql_ is declared before o_ and is therefore destroyed
    // after it.
    o_.alias.DbBaser = &mysql_;
    o_.alias.TZ = sqldb::TimeZone::Fixed("alias+8", 8 * 3600);
  }
  void TearDown() override {
    DefaultTimeLoc = savedLoc_;
    modelCache.clean();
  }

  rawSet raw(Sql text = Sql("SELECT * FROM t")) { return rawSet(std::move(text), {}, &o_); }
  // One row of one column into a destination of type T that starts as `start`.
  template <typename T>
  cx_common::Status one(const V& v, T& dst) {
    // The inner braces are one row holding one value, under a single column named c.
    rec_->Answer(RowsOf({"c"}, {{v}}));
    return raw().QueryRow(&dst);
  }

  yelt_query_fixture::mysqlDialect mysql_;
  std::shared_ptr<RecordingQuerier> rec_;
  orm o_;
  sqldb::TimeZone savedLoc_;
};

// ---- one value into each kind ----------------------------------------------------------------

TEST_F(RawRead, ValuesConvertByTheDestinationsKind) {
  struct BoolCase {
    V in;
    bool want;
  };
  // Letters, words, digits, a real bool and integers are all accepted, and NULL reads as false.
  for (const BoolCase& c : std::vector<BoolCase>{{"T", true},
                                                 {"1", true},
                                                 {"True", true},
                                                 {true, true},
                                                 {int64_t{1}, true},
                                                 {"f", false},
                                                 {"False", false},
                                                 {int64_t{0}, false},
                                                 {V(), false}}) {
    // Starting from the opposite of the expected value means that a read which stores nothing
    // cannot pass.
    bool b = !c.want;
    auto st = one(c.in, b);
    ASSERT_TRUE(st) << c.in.DebugString() << ": " << st.error().Text();
    EXPECT_EQ(b, c.want) << c.in.DebugString();
  }

  struct IntCase {
    V in;
    int64_t want;
  };
  // 18446744073709551615 is 2^64 - 1, whose bits read as a signed 64-bit number give -1. A float
  // is accepted when it is whole, as 1.0 is here; 1.5 is refused in the failure test below. NULL
  // gives 0.
  for (const IntCase& c : std::vector<IntCase>{{"42", 42},
                                               {int64_t{-7}, -7},
                                               {uint64_t{18446744073709551615u}, -1},
                                               {1.0, 1},
                                               {"-9223372036854775808", INT64_MIN},
                                               {V(), 0}}) {
    // 99 is not among the expected results, so a destination left untouched would show.
    int64_t i = 99;
    auto st = one(c.in, i);
    ASSERT_TRUE(st) << c.in.DebugString() << ": " << st.error().Text();
    EXPECT_EQ(i, c.want) << c.in.DebugString();
  }

  // These are the ends of the ranges: -128 is the lowest int8 and 65535 the highest uint16. Values
  // beyond them are refused in the failure test below.
  int8_t small = 0;
  ASSERT_TRUE(one(V(int64_t{-128}), small));
  EXPECT_EQ(small, -128);
  uint16_t count = 0;
  ASSERT_TRUE(one(V("65535"), count));
  EXPECT_EQ(count, 65535);
  double d = 0;
  ASSERT_TRUE(one(V("2.5"), d));
  EXPECT_EQ(d, 2.5);
  ASSERT_TRUE(one(V(int64_t{3}), d));
  EXPECT_EQ(d, 3.0);
  float f = 0;
  // 0.5 has an exact binary form in both double and float, so comparing for equality is sound.
  ASSERT_TRUE(one(V(0.5), f));
  EXPECT_EQ(f, 0.5f);

  std::string s = "x";
  ASSERT_TRUE(one(V(int64_t{42}), s));
  EXPECT_EQ(s, "42");
  ASSERT_TRUE(one(V(sqldb::Bytes{"ab"}), s));
  EXPECT_EQ(s, "ab");
  // A plain string cannot express NULL and becomes empty; the optional below can tell the two
  // apart.
  ASSERT_TRUE(one(V(), s));
  EXPECT_EQ(s, "");

  std::optional<int64_t> maybe = 9;
  ASSERT_TRUE(one(V(), maybe));
  EXPECT_FALSE(maybe.has_value());
  // The optional was emptied by the NULL just before, so this read has to fill it again.
  ASSERT_TRUE(one(V("5"), maybe));
  EXPECT_EQ(maybe, 5);
  // Valid starts as true, so finding it false proves that the read cleared it.
  Null<std::string> nullable{"x", true};
  ASSERT_TRUE(one(V(), nullable));
  EXPECT_FALSE(nullable.Valid);
}

TEST_F(RawRead, TimeTextsReadOnTheAliasClockOrAsADate) {
  DateTime at;
  // 19 characters and more: the first 19 on the alias's clock, expressed in the default zone.
  ASSERT_TRUE(one(V("2021-03-04 05:06:07.123"), at));
  // 05:06:07 at +8 is 21:06:07 UTC on 3 March, which the default zone shows as 23:06:07. The
  // expected value carries the alias's zone, so the instant and the zone are checked separately.
  EXPECT_EQ(at.instant, civil(2021, 3, 4, 5, 6, 7, o_.alias.TZ).instant);
  EXPECT_EQ(at.zone, DefaultTimeLoc);
  // 10 to 18: a date, midnight in the default zone.
  ASSERT_TRUE(one(V("2021-03-04"), at));
  EXPECT_EQ(at, civil(2021, 3, 4, 0, 0, 0, DefaultTimeLoc));
  // This text has 16 characters, too few for a clock reading, so the 23:00 is ignored and the
  // result is the same midnight as above.
  ASSERT_TRUE(one(V(sqldb::Bytes{"2021-03-04 23:00"}), at));
  EXPECT_EQ(at, civil(2021, 3, 4, 0, 0, 0, DefaultTimeLoc));
  // A time value: put into the alias's zone by the dialect.
  const sqldb::Time given = civil(2020, 1, 2, 3, 4, 5, sqldb::TimeZone::UTC());
  // Only the zone changes, not the moment: 03:04:05 UTC is shown as 11:04:05 at +8.
  ASSERT_TRUE(one(V(given), at));
  EXPECT_EQ(at.instant, given.instant);
  EXPECT_EQ(at.zone, o_.alias.TZ);
  ASSERT_TRUE(one(V(), at));
  EXPECT_EQ(at.instant, cx_common::WallTime{});
}

// What does not convert fails the read, names the value and the kind, and changes nothing.
TEST_F(RawRead, AValueThatDoesNotConvertFailsAndChangesNothing) {
  // The read is held as a function so that the loop below runs each case and can print its label
  // on failure.
  struct Case {
    const char* label;
    std::function<cx_common::Status()> run;
    const char* message;
  };
  // The cases share these destinations and every one of them must fail, so a single check after
  // the loop catches a write by any of them.
  int64_t i = 7;
  bool b = true;
  int8_t small = 5;
  uint16_t count = 6;
  double d = 1.5;
  DateTime at = civil(2000, 1, 1, 0, 0, 0, sqldb::TimeZone::UTC());
  const DateTime atBefore = at;
  // Each value breaks one rule: 1.5 has a fraction, 2 is neither 0 nor 1, 300 is above the int8
  // limit of 127, and 70000 is above the uint16 limit of 65535. For times, 2021 is too short to be
  // a date, month 13 and hour 25 do not exist, and a bare number is no time at all.
  const std::vector<Case> cases = {
      {"int from abc", [&] { return one(V("abc"), i); }, "<RawSeter> cannot convert `abc` to int64"},
      {"int from 1.5", [&] { return one(V(1.5), i); }, "<RawSeter> cannot convert `1.5` to int64"},
      {"bool from yes", [&] { return one(V("yes"), b); }, "<RawSeter> cannot convert `yes` to bool"},
      {"bool from 2", [&] { return one(V(int64_t{2}), b); }, "<RawSeter> cannot convert `2` to bool"},
      {"int8 from 300", [&] { return one(V("300"), small); }, "<RawSeter> cannot convert `300` to int8"},
      {"uint16 from -5", [&] { return one(V("-5"), count); }, "<RawSeter> cannot convert `-5` to uint16"},
      {"uint16 from 70000", [&] { return one(V(int64_t{70000}), count); },
       "<RawSeter> cannot convert `70000` to uint16"},
      {"float from x", [&] { return one(V("x"), d); }, "<RawSeter> cannot convert `x` to float64"},
      {"time from 2021", [&] { return one(V("2021"), at); }, "<RawSeter> cannot convert `2021` to time"},
      {"time from month 13", [&] { return one(V("2021-13-04"), at); },
       "<RawSeter> cannot convert `2021-13-04` to time"},
      {"time from a clock", [&] { return one(V("2021-03-04 25:00:00"), at); },
       "<RawSeter> cannot convert `2021-03-04 25:00:00` to time"},
      {"time from a number", [&] { return one(V(int64_t{5}), at); }, "<RawSeter> cannot convert `5` to time"},
  };
  for (const Case& c : cases) {
    auto st = c.run();
    EXPECT_FALSE(st) << c.label;
    // EXPECT_FALSE does not stop the loop, so the error is read only if there is one.
    if (!st) EXPECT_EQ(st.error().Text(), c.message) << c.label;
  }
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(small, 5);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(at, atBefore);

  EXPECT_EQ(sqldb::OpenDriverObjects().rows, 0);  // every failed read closed its rows
  // Two destinations: the first converts, the second does not; neither changes.
  int64_t first = 1;
  int64_t second = 2;
  // "10" would convert, but `first` must stay 1: nothing is stored until every column of the row
  // has converted.
  rec_->Answer(RowsOf({"a", "b"}, {{"10", "zz"}}));
  ASSERT_FALSE(raw().QueryRow(&first, &second));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

// ---- QueryRow ------------------------------------------------------------------------------------

TEST_F(RawRead, QueryRowReadsTheFirstRowOrNone) {
  int64_t id = 5;
  std::string name = "kept";
  // No answer has been queued, and the read ends as one without rows does.
  auto none = raw().QueryRow(&id, &name);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
  EXPECT_EQ(id, 5);
  EXPECT_EQ(name, "kept");

  // Three rows are queued but only the first is stored; the other two are not an error.
  rec_->Answer(RowsOf({"id", "name"}, {{int64_t{1}, "a"}, {int64_t{2}, "b"}, {int64_t{3}, "c"}}));
  ASSERT_TRUE(raw().QueryRow(&id, &name));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "a");

  // Destinations and columns in other numbers: the read fails.
  rec_->Answer(RowsOf({"id", "name"}, {{int64_t{4}, "d"}}));
  auto wrong = raw().QueryRow(&id);
  ASSERT_FALSE(wrong);
  // The 1 comes from the previous read. The 4 in the mismatched row must not reach id, even though
  // it has a column to match.
  EXPECT_EQ(id, 1);
}

TEST_F(RawRead, DestinationsThatAreNoPointersOrTwoRecordsAreRefusedBeforeSending) {
  int64_t id = 0;
  // A pointer of the right type that is null is refused with the same message as an argument that
  // is no pointer.
  int64_t* none = nullptr;
  double ratio = 0;
  std::vector<int64_t> ids;
  raw::Line line;
  std::vector<raw::Line> lines;
  std::vector<std::string> names;
  // These mistakes lie in the call itself, so they panic and do not return a Status. A record must
  // be the only destination: a record beside an integer, or a list of records beside a list of
  // strings, is refused.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { (void)raw().QueryRow(id); }, "<RawSeter.QueryRow> all args must be use ptr"},
      {[&] { (void)raw().QueryRow(&id, none); }, "<RawSeter.QueryRow> all args must be use ptr"},
      {[&] { (void)raw().QueryRow(&line, &id); }, "<RawSeter.QueryRow> now support one struct only. see #384"},
      {[&] { (void)raw().QueryRows(ids); }, "<RawSeter.QueryRows> all args must be use ptr slice"},
      {[&] { (void)raw().QueryRows(&id); }, "<RawSeter.QueryRows> all args must be use ptr slice"},
      {[&] { (void)raw().QueryRows(&lines, &names); }, "<RawSeter.QueryRow> now support one struct only. see #384"},
      {[&] { (void)raw().QueryRows(); }, "<RawSeter.QueryRows> needs a destination"},
      {[&] { (void)raw().RowsToStruct(&ratio, "k", "v"); },
       "<RawSeter> RowsTo unsupport type `double *` need ptr struct"},
  };
  for (const auto& [run, message] : cases) EXPECT_EQ(PanicText(run), message);
  // No call was recorded, so each refusal came before anything reached the querier.
  EXPECT_TRUE(rec_->Calls().empty());
}

// ---- records ---------------------------------------------------------------------------------------

TEST_F(RawRead, ARegisteredModelTakesColumnsByColumnNameAndRelationsAsKeys) {
  rfx::Post post;
  post.Title = "old";
  // user_id is the column of the relation User, and its text "9" becomes the key of a new related
  // record. The column `unknown` matches no field and is skipped.
  rec_->Answer(RowsOf({"id", "title", "user_id", "unknown"}, {{int64_t{4}, "t", "9", "x"}}));
  ASSERT_TRUE(raw().QueryRow(&post));
  EXPECT_EQ(post.Id, 4);
  EXPECT_EQ(post.Title, "t");
  ASSERT_TRUE(post.User);
  EXPECT_EQ(post.User->Id, 9);
  // Only the key is known from the row; the rest of the related user keeps its defaults.
  EXPECT_EQ(post.User->Name, "");

  // A NULL key holds no related record.
  rec_->Answer(RowsOf({"user_id"}, {{V()}}));
  // post still holds user 9 from the read above, so the NULL has to remove it.
  ASSERT_TRUE(raw().QueryRow(&post));
  EXPECT_FALSE(post.User);
  EXPECT_EQ(post.Title, "t");  // not in the result: kept

  // A list relation's name as a column is left alone.
  rfx::User user;
  rec_->Answer(RowsOf({"id", "Posts"}, {{int64_t{2}, "x"}}));
  ASSERT_TRUE(raw().QueryRow(&user));
  EXPECT_EQ(user.Id, 2);
  EXPECT_TRUE(user.Posts.empty());

  // A failing field leaves the record as it was.
  rec_->Answer(RowsOf({"title", "id"}, {{"new", "abc"}}));
  // The title converts before the id fails. It must still read "t" afterwards, so fields are not
  // written to the record one by one as they convert.
  auto bad = raw().QueryRow(&post);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "<RawSeter> cannot convert `abc` to int64");
  EXPECT_EQ(post.Title, "t");
}

TEST_F(RawRead, AnUnregisteredRecordTakesColumnsByTagOrSnakeName) {
  // The pointer starts empty, and the read has to create the record it points to.
  std::shared_ptr<raw::Line> line;
  // Total is mapped to sum_total, so it takes 12, and the column named `total` with 99 is ignored.
  rec_->Answer(RowsOf({"id", "user_name", "sum_total", "note", "total"}, {{int64_t{3}, "ann", "12", V(), "99"}}));
  ASSERT_TRUE(raw().QueryRow(&line));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Id, 3);
  EXPECT_EQ(line->UserName, "ann");
  EXPECT_EQ(line->Total, 12);
  EXPECT_FALSE(line->Note.has_value());
  EXPECT_EQ(line->Untouched, "kept");

  // An optional record works like the pointer above: it starts empty and holds a record once a row
  // has been read.
  std::optional<raw::Line> maybe;
  rec_->Answer(RowsOf({"note"}, {{"n"}}));
  ASSERT_TRUE(raw().QueryRow(&maybe));
  ASSERT_TRUE(maybe.has_value());
  EXPECT_EQ(maybe->Note, "n");
}

// A model's type that is not registered maps like any record: by each field's snake-case name.
TEST_F(RawRead, AnUnregisteredModelTakesColumnsBySnakeName) {
  // The check guards the premise. If Note were registered, its columns would be matched through
  // the model and this test would prove nothing.
  ASSERT_EQ(modelCache.getByType<yelt_write_fixture::Note>(), nullptr);
  yelt_write_fixture::Note note;
  // The text "{}" lands in Body.text, and the ten-character day reads as a date at midnight in the
  // default zone. The 5 under `author` is dropped because Author is a relation.
  rec_->Answer(RowsOf({"id", "body", "author", "score", "day"}, {{int64_t{3}, "{}", int64_t{5}, "0.5", "2021-03-04"}}));
  ASSERT_TRUE(raw().QueryRow(&note));
  EXPECT_EQ(note.Id, 3);
  EXPECT_EQ(note.Body.text, "{}");
  EXPECT_FALSE(note.Author);  // a relation takes no raw value
  EXPECT_EQ(note.Score, 0.5f);
  EXPECT_EQ(note.Day.instant, civil(2021, 3, 4, 0, 0, 0, DefaultTimeLoc).instant);
}

TEST_F(RawRead, NestedRecordsAreFilledByQueryRowsOnly) {
  // Both reads get the same answer, so any difference in the result comes from the method used.
  const Answer answer = RowsOf({"id", "owner_name", "owner_age"}, {{int64_t{1}, "ann", int64_t{30}}});
  raw::Entry entry;
  // A marker that only a write to the nested record could remove.
  entry.Who.Name = "before";
  rec_->Answer(answer);
  ASSERT_TRUE(raw().QueryRow(&entry));
  EXPECT_EQ(entry.Id, 1);
  EXPECT_EQ(entry.Who.Name, "before");

  std::vector<raw::Entry> entries;
  rec_->Answer(answer);
  auto n = raw().QueryRows(&entries);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Who.Name, "ann");
  EXPECT_EQ(entries[0].Who.Age, 30);
}

// ---- lists -------------------------------------------------------------------------------------------

TEST_F(RawRead, QueryRowsReplacesHeldListsWhenThereAreRows) {
  // Three ids are held and two rows arrive, so leftovers from the old list would show in the size.
  std::vector<int64_t> ids{7, 8, 9};
  std::vector<std::optional<std::string>> names{"old"};
  rec_->Answer(RowsOf({"id", "name"}, {{int64_t{1}, "a"}, {int64_t{2}, V()}}));
  auto n = raw().QueryRows(&ids, &names);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"a", std::nullopt}));

  // With no rows the count is 0 and the lists keep what the previous read stored.
  rec_->Answer(RowsOf({"id", "name"}, {}));
  auto none = raw().QueryRows(&ids, &names);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));

  // A row that does not convert: an error, and the lists as they were.
  rec_->Answer(RowsOf({"id", "name"}, {{int64_t{5}, "e"}, {"abc", "f"}}));
  // The first row converts and the second does not. Neither list may take 5 or "e", so the rows
  // are gathered in full before the held lists are replaced.
  ASSERT_FALSE(raw().QueryRows(&ids, &names));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));

  // The list already holds one record, and two rows make it two, so the old element is replaced
  // and not kept in front.
  std::vector<std::shared_ptr<raw::Line>> lines{std::make_shared<raw::Line>()};
  rec_->Answer(RowsOf({"id", "user_name"}, {{int64_t{1}, "a"}, {int64_t{2}, "b"}}));
  ASSERT_TRUE(raw().QueryRows(&lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]->UserName, "b");
  rec_->Answer(RowsOf({"id", "user_name"}, {}));
  ASSERT_TRUE(raw().QueryRows(&lines));
  // An empty result keeps lists of records too, just as it keeps lists of values.
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(RawRead, TextReadersChooseColumnsInResultOrder) {
  const Answer ab = RowsOf({"a", "b"}, {{int64_t{1}, "x"}, {V(), "y"}});
  std::vector<ParamsList> lists{{V("old")}};
  rec_->Answer(ab);
  // The result's own order wins over the order of the names, so a comes before b. The unknown name
  // zz is skipped without an error.
  auto n = raw().ValuesList(lists, "b", "a", "zz");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(lists, (std::vector<ParamsList>{{V("1"), V("x")}, {V(), V("y")}}));
  rec_->Answer(ab);
  // A name given twice yields its column twice in each row, so 1 becomes {"1", "1"}.
  ASSERT_TRUE(raw().ValuesList(lists, "a", "a"));
  EXPECT_EQ(lists, (std::vector<ParamsList>{{V("1"), V("1")}, {V(), V()}}));

  std::vector<Params> maps;
  rec_->Answer(ab);
  ASSERT_TRUE(raw().Values(maps));
  EXPECT_EQ(maps, (std::vector<Params>{{{"a", V("1")}, {"b", V("x")}}, {{"a", V()}, {"b", V("y")}}}));
  ParamsList flat;
  rec_->Answer(ab);
  // The flat reader puts the chosen values of all rows into one list, here x from the first row
  // and y from the second.
  ASSERT_TRUE(raw().ValuesFlat(flat, "b"));
  EXPECT_EQ(flat, (ParamsList{V("x"), V("y")}));
  rec_->Answer(RowsOf({"a", "b"}, {}));
  // Unlike QueryRows, an empty result empties the held list: x and y from the read above are gone.
  ASSERT_TRUE(raw().ValuesFlat(flat));
  EXPECT_TRUE(flat.empty());
}

// ---- key/value rows ------------------------------------------------------------------------------

TEST_F(RawRead, RowsToMapKeysByTextAndKeepsTheLastRow) {
  Params m{{"stale", V("x")}};
  // Traced by row, the last column being the key: a is 1, the NULL key becomes "" with 2, a is
  // overwritten with 3, and b holds NULL. The count is 4 because it counts rows, although the map
  // ends with three entries.
  rec_->Answer(RowsOf({"k", "v", "k"}, {{"ignored", "1", "a"}, {"", "2", V()}, {"", "3", "a"}, {"", V(), "b"}}));
  auto n = raw().RowsToMap(m, "k", "v");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4);
  // The second "k" column counts; a NULL key is "", a repeated key keeps the last row.
  EXPECT_EQ(m, (Params{{"a", V("3")}, {"", V("2")}, {"b", V()}}));

  // The number of open row sets is taken before the panic, so the check below shows whether
  // unwinding closed the one this read opened.
  const sqldb::DriverObjects before = sqldb::OpenDriverObjects();
  rec_->Answer(RowsOf({"k", "v"}, {{"a", "1"}}));
  EXPECT_EQ(PanicText([&] { (void)raw().RowsToMap(m, "key", "v"); }),
            "<RawSeter> RowsTo unknown key, value column name `key: v`");
  EXPECT_EQ(sqldb::OpenDriverObjects().rows, before.rows);  // closed on the way out
  rec_->Answer(RowsOf({"k", "v"}, {}));
  // The columns are present even without rows, so there is no panic, and the empty result clears
  // the map.
  ASSERT_TRUE(raw().RowsToMap(m, "k", "v"));
  EXPECT_TRUE(m.empty());
}

TEST_F(RawRead, RowsToStructStoresEachValueInTheFieldTheKeyNames) {
  raw::Line line;
  // The key nothing_here names no field, so its value is dropped, yet its row still counts towards
  // the 4. Values convert by the field they reach: the text "12" becomes a number.
  rec_->Answer(RowsOf({"name", "value"},
                      {{"user_name", "ann"}, {"total", "12"}, {"nothing_here", "x"}, {"id", int64_t{4}}}));
  auto n = raw().RowsToStruct(&line, "name", "value");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(line.UserName, "ann");
  EXPECT_EQ(line.Total, 12);
  EXPECT_EQ(line.Id, 4);

  rfx::User user;
  // For a registered model too, the keys are matched to its fields, and "31" is converted for Age.
  rec_->Answer(RowsOf({"name", "value"}, {{"age", "31"}, {"name", "bob"}}));
  ASSERT_TRUE(raw().RowsToStruct(&user, "name", "value"));
  EXPECT_EQ(user.Age, 31);
  EXPECT_EQ(user.Name, "bob");

  // user_name converts first and `total` fails after it. UserName must still be "ann", so the
  // record changes only when all rows have converted.
  rec_->Answer(RowsOf({"name", "value"}, {{"user_name", "zed"}, {"total", "many"}}));
  auto bad = raw().RowsToStruct(&line, "name", "value");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "<RawSeter> cannot convert `many` to int32");
  EXPECT_EQ(line.UserName, "ann");
  rec_->Answer(RowsOf({"name", "value"}, {{"id", "1"}}));
  // The key column exists and only the value column is missing, which is enough to panic. The
  // message gives both names.
  EXPECT_EQ(PanicText([&] { (void)raw().RowsToStruct(&line, "name", "val"); }),
            "<RawSeter> RowsTo unknown key, value column name `name: val`");
}

TEST_F(RawRead, MarksAreTheDialectsAndArgumentsFlatten) {
  // The alias keeps only the address, so pg has to live until the query below has run.
  yelt_query_fixture::postgresDialect pg;
  o_.alias.DbBaser = &pg;
  int64_t a = 0;
  rec_->Answer(RowsOf({"a"}, {{int64_t{1}}}));
  // The list spreads into separate arguments: "x" and the vector {1, 2} make three, one for each
  // question mark. PostgreSQL numbers its marks, so they are sent as $1 to $3 in order.
  ASSERT_TRUE(rawSet(Sql("SELECT a FROM t WHERE b = ? AND c IN (?, ?)"), {"x", FlatArg(std::vector<int>{1, 2})}, &o_)
                  .QueryRow(&a));
  // The size is asserted first because the next lines index into the recorded calls.
  ASSERT_EQ(rec_->Calls().size(), 1u);
  EXPECT_EQ(rec_->Calls()[0].query, "SELECT a FROM t WHERE b = $1 AND c IN ($2, $3)");
  // The ints from the vector arrive as 64-bit integers, in the same order as the marks.
  EXPECT_EQ(rec_->Calls()[0].args, (sqldb::Args{"x", int64_t{1}, int64_t{2}}));
}

}  // namespace
}  // namespace tavesk::components::yelt::raw_set_cases
