// The engine's read half on the MySQL and PostgreSQL dialects through the recording querier: the
// SQL text and values of reads, deletes, batch updates and deletes, counts and the related-record
// rules, and the conversion of database values back into fields.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/condition.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_read_models_testing.h"
#include "tavesk/components/yelt/db_tables_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/querier_testing.h"

namespace tavesk::components::yelt::read_cases {
namespace {

using yelt_testing::Answer;
using yelt_testing::PanicText;
using yelt_testing::RowsOf;
using yelt_testing::RecordingQuerier;
namespace rfx = yelt_read_fixture;

// Stands in for the reply to a write statement: only the row count is set, so the engine sees
// success with n rows touched.
Answer affected(int64_t n) {
  Answer a;
  a.rowsAffected = n;
  return a;
}
// Stands in for a statement that fails. The tests compare Text() with the exact string given here,
// so the engine has to hand the error back without wrapping it.
Answer failing(std::string text) {
  Answer a;
  a.error = cx_common::Error(cx_common::ErrorKind::kUnavailable, std::move(text));
  return a;
}

// PostgreSQL's quote and marks, and no joins in an UPDATE.
class postgresNoJoin final : public yelt_query_fixture::postgresDialect {
 public:
  // Returning false steers UpdateBatch to its other form, in which the rows are picked by a
  // subselect on the key instead of an aliased UPDATE.
  bool SupportUpdateJoin() const override { return false; }
};

class EngineRead : public ::testing::Test {
 protected:
  // The model cache and DefaultTimeLoc are globals shared with other tests, so the cache is
  // emptied before registering and the zone is saved before it is replaced. Registration has to
  // come before BootStrap, and both before any call to model().
  void SetUp() override {
    modelCache.clean();
    auto st = RegisterModel<rfx::User, rfx::Post, rfx::Comment, rfx::Like, rfx::Badge, rfx::Kinds>();
    ASSERT_TRUE(st) << st.error().Text();
    auto boot = BootStrap();
    ASSERT_TRUE(boot) << boot.error().Text();
    savedLoc_ = DefaultTimeLoc;
    // The default zone and the zone passed to the engine differ on purpose: a value read in New
    // York but handed back in Shanghai shows which zone each step used.
    DefaultTimeLoc = *sqldb::TimeZone::Load("Asia/Shanghai");
    tz_ = *sqldb::TimeZone::Load("America/New_York");
  }
  void TearDown() override {
    DefaultTimeLoc = savedLoc_;
    modelCache.clean();
  }
  // Looks the model up in the global cache, so it only works between SetUp and TearDown. The
  // engine calls take this description separately from the record pointer, and the two must be of
  // the same type.
  template <typename T>
  static const modelInfo* model() {
    return modelCache.getByType<T>();
  }
  // Gives the SQL in the order it was sent, which lets a test compare a whole walk at once and so
  // also catch an extra or missing statement.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& c : rec_.Calls()) out.push_back(c.query);
    return out;
  }

  yelt_query_fixture::mysqlDialect mysql_;
  postgresNoJoin postgres_;
  RecordingQuerier rec_;
  sqldb::TimeZone tz_;
  sqldb::TimeZone savedLoc_;
};

// ---- Read ----------------------------------------------------------------------------------------

TEST_F(EngineRead, ReadSelectsEveryColumnByKeyAndReplacesTheWholeRecord) {
  for (bool lock : {false, true}) {
    SCOPED_TRACE(lock);
    // Both passes share one querier, so the log is emptied to keep Calls()[0] the statement of
    // this pass.
    rec_.ClearCalls();
    rec_.Answer(RowsOf({"id", "name", "age", "ver"}, {{int64_t{3}, "ann", int64_t{30}, int64_t{2}}}));
    rfx::User u;
    u.Id = 3;
    // Neither Note nor Posts has a column in the SELECT. They are filled beforehand so that a read
    // which only overwrote the mapped fields would leave them behind and be caught below.
    u.Note = "kept?";
    u.Posts.push_back(std::make_shared<rfx::Post>());
    ASSERT_TRUE(mysql_.Read(&rec_, model<rfx::User>(), &u, tz_, lock, {}));
    ASSERT_EQ(rec_.Calls().size(), 1u);
    EXPECT_EQ(rec_.Calls()[0].query, lock ? "SELECT `id`, `name`, `age`, `ver` FROM `user` WHERE `id` = ? FOR UPDATE"
                                          : "SELECT `id`, `name`, `age`, `ver` FROM `user` WHERE `id` = ? ");
    // The key is bound as int64_t, and values compare with their type, so the expected argument
    // has to be spelled with the same type.
    EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{int64_t{3}}));
    EXPECT_EQ(u.Id, 3);
    EXPECT_EQ(u.Name, "ann");
    EXPECT_EQ(u.Age, 30);
    EXPECT_EQ(u.Ver, 2u);
    EXPECT_EQ(u.Note, "");
    EXPECT_TRUE(u.Posts.empty());
  }
}

TEST_F(EngineRead, ReadWithoutARowIsErrNoRowsAndASignedKeyZeroIsAKey) {
  rfx::User u;  // Id 0: a signed key, so 0 is a key
  u.Name = "stays";
  // No answer is queued, and the querier then gives an empty result. That is what turns into
  // ErrNoRows here.
  auto st = mysql_.Read(&rec_, model<rfx::User>(), &u, tz_, false, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoRows)) << st.error().Text();
  ASSERT_EQ(rec_.Calls().size(), 1u);
  // The zero was sent as a key, not refused as unset, so a caller who forgets to set a signed key
  // gets ErrNoRows and not a message about a missing condition.
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{int64_t{0}}));
  // The record is replaced only once a row has arrived; without one the caller's values survive.
  EXPECT_EQ(u.Name, "stays");
}

TEST_F(EngineRead, ReadAndDeleteByNamedColumnsThatAreAllAutoRefuseBeforeSending) {
  rfx::User u;
  u.Id = 4;
  // Auto columns are left out of a condition built from named columns. Id is the only name here,
  // so nothing remains to filter on, even though u.Id is set to 4.
  const std::vector<std::string> cols = {"Id"};
  EXPECT_EQ(PanicText([&] { (void)mysql_.Read(&rec_, model<rfx::User>(), &u, tz_, false, cols); }),
            "no condition column for model `example.org/read.User`");
  EXPECT_EQ(PanicText([&] { (void)mysql_.Delete(&rec_, model<rfx::User>(), &u, tz_, cols); }),
            "no condition column for model `example.org/read.User`");
  // Both refusals happen before any SQL goes out. For Delete this matters most, as a statement
  // without a WHERE would empty the table.
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(EngineRead, ReadByNamedColumns) {
  rec_.Answer(RowsOf({"id", "name", "age", "ver"}, {{int64_t{8}, "bo", int64_t{5}, int64_t{1}}}));
  rfx::User u;
  u.Name = "bo";
  u.Age = 5;
  // One entry is a column name and the other a field name; both forms are accepted. The values to
  // match come from the record itself, here "bo" and 5.
  const std::vector<std::string> cols = {"name", "Age"};
  ASSERT_TRUE(mysql_.Read(&rec_, model<rfx::User>(), &u, tz_, false, cols));
  EXPECT_EQ(rec_.Calls()[0].query, "SELECT `id`, `name`, `age`, `ver` FROM `user` WHERE `name` = ? AND `age` = ? ");
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{"bo", int64_t{5}}));
  // The named columns only choose the row. The whole record is still filled, so the key arrives
  // from the database.
  EXPECT_EQ(u.Id, 8);
}

// ---- Delete and the related-record rules ------------------------------------------------------------

TEST_F(EngineRead, DeleteByKeyThenRunsEveryRuleWithTheKey) {
  // Only the DELETE gets an answer. The post query then finds no keys, so the cascade ends there
  // with no DELETE on post, while the like and badge updates still run because they need no keys
  // of their own.
  rec_.Answer(affected(1));  // the DELETE
  rfx::User u;
  u.Id = 9;
  writeCount n = mysql_.Delete(&rec_, model<rfx::User>(), &u, tz_, {});
  ASSERT_TRUE(n.status) << n.status.error().Text();
  EXPECT_EQ(n.rows, 1);
  EXPECT_EQ(u.Id, 0);  // an auto key goes with its row
  // The rules must work with the key as it was before the delete: the record's Id is already back
  // to 0 when Delete returns, yet 9 is bound in each statement.
  const sqldb::Args key{int64_t{9}};
  ASSERT_EQ(queries(), (std::vector<std::string>{
                           "DELETE FROM `user` WHERE `id` = ?",
                           "SELECT T0.`id` FROM `post` T0 WHERE T0.`user_id` IN (?) ",
                           "UPDATE `like` T0 SET T0.`user_id` = ? WHERE T0.`user_id` IN (?) ",
                           "UPDATE `badge` T0 SET T0.`user_id` = ? WHERE T0.`user_id` IN (?) ",
                       }));
  EXPECT_EQ(rec_.Calls()[0].args, key);
  EXPECT_EQ(rec_.Calls()[1].args, key);
  // For set_null an empty Value is bound as the new user_id, ahead of the parent key in the IN
  // list.
  EXPECT_EQ(rec_.Calls()[2].args, (sqldb::Args{sqldb::Value(), int64_t{9}}));
  // The default goes out as the text "7", just as it is written in the field's tag, and is not
  // converted to the key's integer type.
  EXPECT_EQ(rec_.Calls()[3].args, (sqldb::Args{"7", int64_t{9}}));  // the default
}

TEST_F(EngineRead, DeleteThatRemovesNothingRunsNoRule) {
  rfx::User u;
  u.Id = 9;
  // With nothing queued the DELETE reports 0 rows. The engine takes that as no parent gone: it
  // keeps the record's key and leaves the related tables alone.
  writeCount n = mysql_.Delete(&rec_, model<rfx::User>(), &u, tz_, {});
  ASSERT_TRUE(n.status);
  EXPECT_EQ(n.rows, 0);
  EXPECT_EQ(u.Id, 9);
  EXPECT_EQ(queries(), (std::vector<std::string>{"DELETE FROM `user` WHERE `id` = ?"}));
}

TEST_F(EngineRead, CascadeGoesDownTheChainByTheKeysItFinds) {
  // Answers are used up in the order of the calls, so this queue spells out a depth-first walk:
  // the comments of the posts are dealt with before the likes and badges of the user.
  rec_.Answer(affected(1));                                              // DELETE user 9
  rec_.Answer(RowsOf({"id"}, {{int64_t{20}}, {int64_t{21}}}));          // posts of user 9
  rec_.Answer(affected(2));                                              // DELETE those posts
  rec_.Answer(RowsOf({"id"}, {{int64_t{30}}}));                          // their comments
  rec_.Answer(affected(1));                                              // DELETE the comment
  rfx::User u;
  u.Id = 9;
  writeCount n = mysql_.Delete(&rec_, model<rfx::User>(), &u, tz_, {});
  ASSERT_TRUE(n.status) << n.status.error().Text();
  const auto calls = rec_.Calls();
  // At least five, not exactly five: the like and badge updates follow the cascade and are covered
  // by another test.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[2].query, "DELETE FROM `post` WHERE `id` IN (?, ?)");
  // The keys found by one query travel together in a single IN list, and the same two keys then
  // select the comments one level down.
  EXPECT_EQ(calls[2].args, (sqldb::Args{int64_t{20}, int64_t{21}}));
  EXPECT_EQ(calls[3].query, "SELECT T0.`id` FROM `comment` T0 WHERE T0.`post_id` IN (?, ?) ");
  EXPECT_EQ(calls[4].query, "DELETE FROM `comment` WHERE `id` IN (?)");
  EXPECT_EQ(calls[4].args, (sqldb::Args{int64_t{30}}));
}

TEST_F(EngineRead, TheFirstFailingRuleComesBackWithTheParentsCount) {
  rec_.Answer(affected(1));
  rec_.Answer(failing("posts unreachable"));
  rfx::User u;
  u.Id = 9;
  writeCount n = mysql_.Delete(&rec_, model<rfx::User>(), &u, tz_, {});
  // The user's row was already deleted when the post query failed, so the count stays 1 beside the
  // error. Callers have to look at both fields, as a failed status does not mean that nothing
  // changed.
  EXPECT_EQ(n.rows, 1);
  ASSERT_FALSE(n.status);
  EXPECT_EQ(n.status.error().Text(), "posts unreachable");
  EXPECT_EQ(rec_.Calls().size(), 2u);  // the walk stops at the first error
}

// Deleting by a column that is not the key hands the rules the keys of the rows that went, not
// the column's value: deleting the user aged 5 (key 9) must not touch the posts of user 5.
TEST_F(EngineRead, DeleteByANamedColumnRunsTheRulesWithTheDeletedKeys) {
  rec_.Answer(RowsOf({"id"}, {{int64_t{9}}}));  // the keys of the users aged 5
  rec_.Answer(affected(1));                      // DELETE user 9
  rfx::User u;
  // A decoy: the record's own key must play no part when the delete is by age. If 1 turned up in
  // any argument below, the engine would have used the wrong row.
  u.Id = 1;
  u.Age = 5;
  const std::vector<std::string> cols = {"age"};
  writeCount n = mysql_.Delete(&rec_, model<rfx::User>(), &u, tz_, cols);
  ASSERT_TRUE(n.status) << n.status.error().Text();
  EXPECT_EQ(n.rows, 1);
  const auto calls = rec_.Calls();
  ASSERT_GE(calls.size(), 3u);
  // Since the column is not the key and User has related records, the keys are read first. They
  // serve twice, in the DELETE and in the rules, because they could no longer be looked up after
  // the rows are gone.
  EXPECT_EQ(calls[0].query, "SELECT T0.`id` FROM `user` T0 WHERE T0.`age` = ? ");
  EXPECT_EQ(calls[0].args, (sqldb::Args{int64_t{5}}));
  EXPECT_EQ(calls[1].query, "DELETE FROM `user` WHERE `id` IN (?)");
  EXPECT_EQ(calls[1].args, (sqldb::Args{int64_t{9}}));
  EXPECT_EQ(calls[2].query, "SELECT T0.`id` FROM `post` T0 WHERE T0.`user_id` IN (?) ");
  EXPECT_EQ(calls[2].args, (sqldb::Args{int64_t{9}}));
}

TEST_F(EngineRead, DeleteByANamedColumnWithoutRulesIsOneDelete) {
  // Comment has no reverse relations, so no rule needs the keys. The engine can skip the key query
  // and delete by the column directly, and both matching rows go in one statement.
  rec_.Answer(affected(2));
  rfx::Comment c;
  c.Body = "spam";
  const std::vector<std::string> cols = {"body"};
  writeCount n = mysql_.Delete(&rec_, model<rfx::Comment>(), &c, tz_, cols);
  ASSERT_TRUE(n.status);
  EXPECT_EQ(n.rows, 2);
  EXPECT_EQ(queries(), (std::vector<std::string>{"DELETE FROM `comment` WHERE `body` = ?"}));
}

// ---- batches --------------------------------------------------------------------------------------

TEST_F(EngineRead, CountWithGroupingCountsTheGroups) {
  // A plain COUNT(*) with GROUP BY would return one row per group, each with that group's size.
  // Wrapping it in an outer count turns this into the number of groups, so four distinct ages give
  // 4.
  rec_.Answer(RowsOf({"COUNT(*)"}, {{int64_t{4}}}));
  querySettings qs;
  qs.groups = {"age"};
  const Condition none;
  auto n = mysql_.Count(&rec_, &qs, model<rfx::User>(), &none, tz_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(queries(),
            (std::vector<std::string>{"SELECT COUNT(*) FROM (SELECT COUNT(*) FROM `user` T0 GROUP BY T0.`age` ) AS T"}));
}

TEST_F(EngineRead, CountWithACondition) {
  rec_.Answer(RowsOf({"COUNT(*)"}, {{int64_t{2}}}));
  // The part after the double underscore names the comparison, so this becomes age >= ?. The int
  // 18 is widened to int64_t before it is bound.
  const Condition cond = Condition().And("age__gte", 18);
  auto n = mysql_.Count(&rec_, nullptr, model<rfx::User>(), &cond, tz_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(queries(), (std::vector<std::string>{"SELECT COUNT(*) FROM `user` T0 WHERE T0.`age` >= ? "}));
  EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{int64_t{18}}));
}

TEST_F(EngineRead, UpdateBatchAddsToAColumnOnBothUpdateForms) {
  const Condition cond = Condition().And("name", "a");
  // ColValue marks the 5 as an operand and not a new value, so the column is computed from itself
  // in the database and no earlier read is needed.
  const UpdateParams params = {{"age", ColValue(ColAdd, 5)}};
  rec_.Answer(affected(3));
  auto n = mysql_.UpdateBatch(&rec_, nullptr, model<rfx::User>(), &cond, params, tz_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  // Without an UPDATE join the alias T0 lives only inside the subselect, so the SET part names its
  // columns bare. Nothing is queued for this second call, which is why only its success is checked
  // and not a count.
  auto n2 = postgres_.UpdateBatch(&rec_, nullptr, model<rfx::User>(), &cond, params, tz_);
  ASSERT_TRUE(n2);
  ASSERT_EQ(queries(), (std::vector<std::string>{
                           "UPDATE `user` T0 SET T0.`age` = T0.`age` + ? WHERE T0.`name` = ? ",
                           "UPDATE \"user\" SET \"age\" = \"age\" + $1 WHERE \"id\" IN ( SELECT T0.\"id\" FROM "
                           "\"user\" T0 WHERE T0.\"name\" = $2  )",
                       }));
  // The marks are numbered through the whole statement, $1 in SET and $2 in the subselect, so both
  // forms bind the same values in the same order.
  for (const auto& c : rec_.Calls()) EXPECT_EQ(c.args, (sqldb::Args{int64_t{5}, "a"}));
}

TEST_F(EngineRead, UpdateBatchWritesItsAssignmentsInColumnOrder) {
  const Condition cond = Condition().And("id", 1);
  const struct {
    colOperator op;
    const char* text;
  } ops[] = {{ColAdd, "+"}, {ColMinus, "-"}, {ColMultiply, "*"}, {ColExcept, "/"}};
  for (const auto& op : ops) {
    rec_.ClearCalls();
    // "age" sorts before "name" as a name; the columns are name, age.
    const UpdateParams params = {{"age", ColValue(op.op, 2)}, {"Name", "z"}};
    ASSERT_TRUE(mysql_.UpdateBatch(&rec_, nullptr, model<rfx::User>(), &cond, params, tz_));
    EXPECT_EQ(rec_.Calls()[0].query, std::string("UPDATE `user` T0 SET T0.`name` = ?, T0.`age` = T0.`age` ") +
                                         op.text + " ? WHERE T0.`id` = ? ");
    // The values follow the assignments as written and not as given: "z" for name, then 2 for age,
    // then the 1 of the condition. Were the text reordered without the values, each would land in
    // the wrong column.
    EXPECT_EQ(rec_.Calls()[0].args, (sqldb::Args{"z", int64_t{2}, int64_t{1}}));
  }
}

TEST_F(EngineRead, BatchMisuseThrowsBeforeSending) {
  const Condition cond = Condition().And("name", "a");
  // A condition that holds nothing has to be refused just like a null one; otherwise the key query
  // would match the whole table and the batch would delete it.
  const Condition empty;
  const struct {
    const char* name;
    std::function<void()> run;
    const char* text;
  } cases[] = {
      {"empty params", [&] { (void)mysql_.UpdateBatch(&rec_, nullptr, model<rfx::User>(), &cond, {}, tz_); },
       "update params cannot empty"},
      {"unknown name",
       [&] { (void)mysql_.UpdateBatch(&rec_, nullptr, model<rfx::User>(), &cond, {{"x", 1}}, tz_); },
       "wrong field/column name `x`"},
      {"reverse relation, no column",
       [&] { (void)mysql_.UpdateBatch(&rec_, nullptr, model<rfx::User>(), &cond, {{"Posts", 1}}, tz_); },
       "wrong field/column name `Posts`"},
      {"delete, no condition", [&] { (void)mysql_.DeleteBatch(&rec_, nullptr, model<rfx::User>(), nullptr, tz_); },
       "delete operation cannot execute without condition"},
      {"delete, empty condition", [&] { (void)mysql_.DeleteBatch(&rec_, nullptr, model<rfx::User>(), &empty, tz_); },
       "delete operation cannot execute without condition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PanicText(c.run), c.text);
  }
  // Checked once after all the cases, so a single statement sent by any of them fails the test.
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(EngineRead, DeleteBatchWhoseKeyQueryFindsNothingSendsNoDelete) {
  const Condition cond = Condition().And("body__contains", "x");
  // DeleteBatch reads the matching keys first and deletes by them. An empty result has to end the
  // work there, since IN () without keys is not valid SQL in MySQL.
  writeCount n = mysql_.DeleteBatch(&rec_, nullptr, model<rfx::Comment>(), &cond, tz_);
  ASSERT_TRUE(n.status);
  EXPECT_EQ(n.rows, 0);
  EXPECT_EQ(queries(), (std::vector<std::string>{"SELECT T0.`id` FROM `comment` T0 WHERE T0.`body` LIKE BINARY ? "}));
}

TEST_F(EngineRead, DeleteBatchSendsAtMostAThousandKeysPerDelete) {
  std::vector<std::vector<sqldb::Value>> keys;
  // 2500 keys make two full deletes of 1000 and a last one of 500, which covers both the limit and
  // the remainder. The three counts queued below must add up to the total returned.
  for (int64_t i = 1; i <= 2500; ++i) keys.push_back({i});
  rec_.Answer(RowsOf({"id"}, keys));
  rec_.Answer(affected(1000));
  rec_.Answer(affected(1000));
  rec_.Answer(affected(500));
  const Condition cond = Condition().And("id__gt", 0);
  writeCount n = mysql_.DeleteBatch(&rec_, nullptr, model<rfx::Comment>(), &cond, tz_);
  ASSERT_TRUE(n.status) << n.status.error().Text();
  EXPECT_EQ(n.rows, 2500);
  const auto calls = rec_.Calls();
  // One key query and three deletes. Comment has no related records, so no rule adds further
  // statements.
  ASSERT_EQ(calls.size(), 4u);
  const size_t sizes[] = {1000, 1000, 500};
  // Runs on across the three deletes, which proves that the keys 1 to 2500 are each sent once and
  // in order, with none lost or repeated where one batch meets the next.
  int64_t next = 1;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(calls[i + 1].args.size(), sizes[i]);
    EXPECT_EQ(calls[i + 1].query.rfind("DELETE FROM `comment` WHERE `id` IN (?, ?", 0), 0u);
    for (const auto& v : calls[i + 1].args) EXPECT_EQ(v, sqldb::Value(next++));
  }
}

TEST_F(EngineRead, DeleteBatchKeyQueryFailureDeletesNothing) {
  rec_.Answer(failing("server gone"));
  const Condition cond = Condition().And("id", 1);
  writeCount n = mysql_.DeleteBatch(&rec_, nullptr, model<rfx::Comment>(), &cond, tz_);
  ASSERT_FALSE(n.status);
  EXPECT_EQ(n.status.error().Text(), "server gone");
  EXPECT_EQ(n.rows, 0);
  // The error ends the batch before any DELETE, so unlike a failing rule it comes with a count of
  // 0.
  EXPECT_EQ(rec_.Calls().size(), 1u);
}

// ---- converting values ---------------------------------------------------------------------------

class Conversions : public EngineRead {
 protected:
  const fieldInfo* field(std::string_view name) { return model<rfx::Kinds>()->fields.GetByName(name); }
  // Calls the dialect's conversion for one value without a query or a record, always with the New
  // York zone of the fixture.
  cx_common::Result<sqldb::Value> convert(std::string_view name, sqldb::Value v) {
    return mysql_.convertValueFromDB(field(name), v, tz_);
  }
};

TEST_F(Conversions, ValuesConvertByTheFieldsKind) {
  // For a bool the integer 1 is true and 2 is false, while text is parsed as a word. Signed kinds
  // widen to int64_t and unsigned ones to uint64_t. Owner converts as the key of the related
  // model, and a null passes through even for a field that is not nullable.
  const struct {
    const char* field;
    sqldb::Value raw;
    sqldb::Value want;
  } cases[] = {
      {"Flag", "1", true},           {"Flag", "False", false},       {"Flag", int64_t{1}, true},
      {"Flag", int64_t{2}, false},   {"Small", "-128", int64_t{-128}}, {"Small", int64_t{7}, int64_t{7}},
      {"Count", "65535", uint64_t{65535}}, {"Ratio", "0.25", 0.25},  {"Ratio", 1.5, 1.5},
      {"Text", "\x1e", ""},          {"Text", int64_t{12}, "12"},    {"Maybe", "5", int64_t{5}},
      {"Owner", "5", int64_t{5}},    {"Flag", sqldb::Value(), sqldb::Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.raw.DebugString());
    auto v = convert(c.field, c.raw);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST_F(Conversions, FailuresNameTheTypeAndTheField) {
  // Each value breaks its field's limits: 300 is beyond the 127 of int8_t, -1 has no unsigned
  // form, and there is no month 13. Owner's message names User.Id, because a relation converts by
  // the key of the model it points to.
  const struct {
    const char* field;
    sqldb::Value raw;
    const char* prefix;
  } cases[] = {
      {"Flag", "yes", "convert to `bool` failed, field: example.org/read.Kinds.Flag err: "},
      {"Small", "300", "convert to `int8_t` failed, field: example.org/read.Kinds.Small err: "},
      {"Count", "-1", "convert to `uint16_t` failed, field: example.org/read.Kinds.Count err: "},
      {"Day", "2021-13-01", "convert to `yelt::Date` failed, field: example.org/read.Kinds.Day err: "},
      {"At", "2021-13-01 00:00:00", "convert to `yelt::DateTime` failed, field: example.org/read.Kinds.At err: "},
      {"Owner", "x", "convert to `int64_t` failed, field: example.org/read.User.Id err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto v = convert(c.field, c.raw);
    ASSERT_FALSE(v);
    // Only the start is compared; the rest is the text of the underlying error, which is not fixed
    // here.
    EXPECT_EQ(v.error().Text().rfind(c.prefix, 0), 0u) << v.error().Text();
  }
}

TEST_F(Conversions, TimesReadInTheZoneAndComeBackInTheDefaultZone) {
  auto at = convert("At", "2021-03-04 05:06:07.123");
  ASSERT_TRUE(at) << at.error().Text();
  // The fraction .123 is dropped. 05:06:07 in New York in early March is 10:06:07 UTC, and with
  // the Shanghai zone attached it reads 18:06:07: the instant stays and only the zone changes.
  EXPECT_EQ(at->AsTime().instant, sqldb::ParseDateTime("2021-03-04 05:06:07", tz_)->instant);
  EXPECT_EQ(at->AsTime().zone.Name(), DefaultTimeLoc.Name());
  auto day = convert("Day", "2021-03-04");
  ASSERT_TRUE(day);
  // A date becomes midnight in the zone it is read in, here 05:00 UTC, and not midnight UTC.
  EXPECT_EQ(day->AsTime().instant, sqldb::ParseDateTime("2021-03-04 00:00:00", tz_)->instant);
  // Zero dates and text too short to hold a date count as unset and give the zero time without an
  // error. This differs from a full-length value with a bad month, which fails.
  for (const char* unset : {"0000-00-00 00:00:00", "0000-00-00", "00:00:00", "short"}) {
    SCOPED_TRACE(unset);
    auto v = convert("At", unset);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->AsTime(), (sqldb::Time{cx_common::WallTime{}, DefaultTimeLoc}));
  }
}

TEST_F(Conversions, SetColsValuesFillsARecordAndThrowsTheRawValue) {
  rfx::Kinds k;
  // These are column names, hence owner_id for the field Owner, and each one pairs with the value
  // at the same position in the list that follows.
  const std::vector<std::string> cols = {"id", "flag", "owner_id", "maybe", "text"};
  mysql_.setColsValues(model<rfx::Kinds>(), &k, cols,
                       std::vector<sqldb::Value>{int64_t{1}, "t", int64_t{5}, sqldb::Value(), "\x1e"}, tz_);
  EXPECT_EQ(k.Id, 1);
  EXPECT_TRUE(k.Flag);
  ASSERT_TRUE(k.Owner);  // a relation column makes a related record holding the key
  EXPECT_EQ(k.Owner->Id, 5);
  EXPECT_FALSE(k.Maybe.has_value());
  EXPECT_EQ(k.Text, "");
  const std::vector<std::string> flag = {"flag"};
  const std::string text =
      PanicText([&] { mysql_.setColsValues(model<rfx::Kinds>(), &k, flag, std::vector<sqldb::Value>{"yes"}, tz_); });
  // convertValueFromDB returns its error, but setColsValues throws it and puts the raw value in
  // front, so the message shows what the database had sent.
  EXPECT_EQ(text.rfind("Raw value: `yes` convert to `bool` failed, field: example.org/read.Kinds.Flag err: ", 0), 0u)
      << text;
}

// ---- ReadBatch -------------------------------------------------------------------------------------

Answer threeUsers() {
  // The cells stand in the column order of User's default SELECT; a changed order here would no
  // longer match the query the engine sends.
  return RowsOf({"id", "name", "age", "ver"}, {{int64_t{1}, "a", int64_t{10}, int64_t{1}},
                                               {int64_t{2}, "b", int64_t{20}, int64_t{1}},
                                               {int64_t{3}, "c", int64_t{30}, int64_t{1}}});
}

TEST_F(EngineRead, ReadBatchIntoOneRecordMapsTheFirstRowAndCountsThemAll) {
  rec_.Answer(threeUsers());
  rfx::User u;
  u.Note = "reset";
  const Condition cond = Condition().And("age__gt", 5);
  auto n = mysql_.ReadBatch(&rec_, nullptr, model<rfx::User>(), &cond, *RowsInto(u), tz_, {});
  ASSERT_TRUE(n) << n.error().Text();
  // The result counts the rows fetched, not those mapped, so a caller reading into one record can
  // tell that more than one matched. The LIMIT 1000 applies even to a single record.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(u.Id, 1);
  EXPECT_EQ(u.Name, "a");
  EXPECT_EQ(u.Note, "");
  EXPECT_EQ(queries(), (std::vector<std::string>{"SELECT T0.`id`, T0.`name`, T0.`age`, T0.`ver` FROM `user` T0 "
                                                 "WHERE T0.`age` > ? LIMIT 1000"}));
}

TEST_F(EngineRead, ReadBatchIntoListsReplacesOrFillsInPlace) {
  const Condition all;
  {
    SCOPED_TRACE("two elements are replaced");
    // Old elements must not survive a read: three rows into a list of two leave three elements,
    // not five.
    std::vector<rfx::User> list(2);
    list[0].Name = "old";
    rec_.Answer(threeUsers());
    auto n = mysql_.ReadBatch(&rec_, nullptr, model<rfx::User>(), &all, *RowsInto(list), tz_, {});
    ASSERT_TRUE(n);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "a");
    EXPECT_EQ(list[2].Name, "c");
  }
  {
    SCOPED_TRACE("an empty list with capacity is filled in place");
    std::vector<std::shared_ptr<rfx::User>> list;
    list.reserve(8);
    // Room for 8 holds the three rows without growing, so an unchanged data pointer proves that
    // the caller's buffer was filled and not swapped for a new one.
    const auto* storage = list.data();
    rec_.Answer(threeUsers());
    auto n = mysql_.ReadBatch(&rec_, nullptr, model<rfx::User>(), &all, *RowsInto(list), tz_, {});
    ASSERT_TRUE(n);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.data(), storage);
    EXPECT_EQ(list[1]->Name, "b");
  }
  {
    SCOPED_TRACE("an empty list and no rows stays empty");
    std::vector<rfx::User> list;
    auto n = mysql_.ReadBatch(&rec_, nullptr, model<rfx::User>(), &all, *RowsInto(list), tz_, {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(EngineRead, ReadBatchByNamedColumnsAndSettings) {
  rec_.Answer(RowsOf({"name"}, {{"a"}}));
  // These settings replace the defaults: the limit of 5 takes the place of the usual 1000, and the
  // minus sign before age asks for descending order. Sorting by age works though only name is
  // selected.
  querySettings qs;
  qs.orders = {"-age"};
  qs.limit = 5;
  qs.offset = 2;
  qs.distinct = true;
  std::vector<rfx::User> list;
  const Condition all;
  const std::vector<std::string> cols = {"Name"};
  auto n = mysql_.ReadBatch(&rec_, &qs, model<rfx::User>(), &all, *RowsInto(list), tz_, cols);
  ASSERT_TRUE(n);
  EXPECT_EQ(queries(), (std::vector<std::string>{
                           "SELECT DISTINCT T0.`name` FROM `user` T0 ORDER BY T0.`age` DESC LIMIT 5 OFFSET 2"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "a");
  const std::vector<std::string> bad = {"x"};
  EXPECT_EQ(PanicText([&] { (void)mysql_.ReadBatch(&rec_, &qs, model<rfx::User>(), &all, *RowsInto(list), tz_, bad); }),
            "wrong field/column name `x`");
}

TEST_F(EngineRead, ReadBatchRefusesContainersOfAnotherModel) {
  const Condition all;
  // The container's element type is checked against the model before any query. The message for a
  // list offers two accepted shapes, shared pointers or plain records, while the one for a single
  // record offers just one.
  std::vector<rfx::Post> posts;
  std::vector<std::shared_ptr<rfx::Post>> refs;
  rfx::Post one;
  EXPECT_EQ(PanicText([&] { (void)mysql_.ReadBatch(&rec_, nullptr, model<rfx::User>(), &all, *RowsInto(posts), tz_, {}); }),
            "wrong object type `std::vector<yelt_read_fixture::Post>` for rows scan, need *[]*example.org/read.User "
            "or *[]example.org/read.User");
  EXPECT_EQ(PanicText([&] { (void)mysql_.ReadBatch(&rec_, nullptr, model<rfx::User>(), &all, *RowsInto(refs), tz_, {}); }),
            "wrong object type `std::vector<std::shared_ptr<yelt_read_fixture::Post>>` for rows scan, need "
            "*[]*example.org/read.User or *[]example.org/read.User");
  EXPECT_EQ(PanicText([&] { (void)mysql_.ReadBatch(&rec_, nullptr, model<rfx::User>(), &all, *RowsInto(one), tz_, {}); }),
            "wrong object type `yelt_read_fixture::Post` for rows scan, need *example.org/read.User");
  EXPECT_TRUE(rec_.Calls().empty());
}

class EngineReadRelated : public ::testing::Test {
 protected:
  // This fixture registers another schema in the same global cache, so it stands apart from
  // EngineRead. DefaultTimeLoc is left as it is.
  void SetUp() override { yelt_query_fixture::registerSchema(); }
  void TearDown() override { modelCache.clean(); }
  yelt_query_fixture::mysqlDialect mysql_;
  RecordingQuerier rec_;
};

TEST_F(EngineReadRelated, DepthTwoFillsTheRelatedRecordsOfEachRow) {
  namespace qfx = yelt_query_fixture;
  // The names id and name occur more than once, so they cannot tell the tables apart. The cells
  // are split by position: five for the ticket, three for its user, two for the profile.
  rec_.Answer(RowsOf({"id", "name", "age", "status", "user_id", "id", "name", "profile_id", "id", "city"}, {
                             {int64_t{1}, "t1", int64_t{20}, int64_t{1}, int64_t{3}, int64_t{3}, "cy", int64_t{2},
                              int64_t{2}, "paradise"},
                             {int64_t{2}, "t2", int64_t{5}, int64_t{1}, int64_t{4}, int64_t{4}, "dee", sqldb::Value(),
                              sqldb::Value(), sqldb::Value()},
                         }));
  querySettings qs;
  // Depth 2 follows ticket to user and user to profile. The profile is reached by an outer join,
  // so the second ticket still comes back although its user has none.
  qs.relDepth = 2;
  std::vector<qfx::Ticket> list;
  const Condition all;
  auto n = mysql_.ReadBatch(&rec_, &qs, qfx::model("ticket"), &all, *RowsInto(list), sqldb::TimeZone::UTC(), {});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(rec_.Calls()[0].query,
            "SELECT T0.`id`, T0.`name`, T0.`age`, T0.`status`, T0.`user_id`, T1.`id`, T1.`name`, T1.`profile_id`, "
            "T2.`id`, T2.`city` FROM `ticket` T0 INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` LEFT OUTER JOIN "
            "`profile` T2 ON T2.`id` = T1.`profile_id` LIMIT 1000");
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0].User);
  EXPECT_EQ(list[0].User->Name, "cy");
  ASSERT_TRUE(list[0].User->Profile);
  EXPECT_EQ(list[0].User->Profile->City, "paradise");
  ASSERT_TRUE(list[1].User);
  EXPECT_EQ(list[1].User->Name, "dee");
  EXPECT_FALSE(list[1].User->Profile);  // no profile: nothing to fill
}

// ---- ReadValues ------------------------------------------------------------------------------------

TEST_F(EngineRead, ReadValuesKeysByFieldNameAndFillsEachShape) {
  const Condition all;
  // With no paths given, each column is selected under its field name as alias, and those aliases
  // become the keys of the maps.
  const std::string want = "SELECT T0.`id` `Id`, T0.`name` `Name`, T0.`age` `Age`, T0.`ver` `Ver` FROM `user` T0 LIMIT 1000";
  // Ages arrive as text on purpose: the expected int64_t 10 and 20 show that values are converted
  // by the field's kind and not passed on raw.
  auto answer = [] {
    return RowsOf({"Id", "Name", "Age", "Ver"}, {{int64_t{1}, "a", "10", int64_t{1}}, {int64_t{2}, "b", "20", int64_t{3}}});
  };
  rec_.Answer(answer());
  std::vector<Params> maps;
  auto n = mysql_.ReadValues(&rec_, nullptr, model<rfx::User>(), &all, {}, &maps, tz_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(rec_.Calls()[0].query, want);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1], (Params{{"Id", int64_t{2}}, {"Name", "b"}, {"Age", int64_t{20}}, {"Ver", uint64_t{3}}}));

  rec_.Answer(answer());
  std::vector<ParamsList> lists(1);  // holds a row already: replaced
  ASSERT_TRUE(mysql_.ReadValues(&rec_, nullptr, model<rfx::User>(), &all, {}, &lists, tz_));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], (ParamsList{int64_t{1}, "a", int64_t{10}, uint64_t{1}}));

  rec_.Answer(answer());
  // The flat shape strings the rows together: two rows of four columns give 8 values, and index 5
  // is 1 * 4 + 1, the name in the second row.
  ParamsList flat;
  flat.reserve(16);
  const auto* storage = flat.data();
  ASSERT_TRUE(mysql_.ReadValues(&rec_, nullptr, model<rfx::User>(), &all, {}, &flat, tz_));
  EXPECT_EQ(flat.size(), 8u);
  EXPECT_EQ(flat.data(), storage);
  EXPECT_EQ(flat[5], "b");
}

TEST_F(EngineRead, ReadValuesRefusesUnknownPathsAndUnconvertibleValues) {
  const Condition all;
  std::vector<Params> maps;
  const std::vector<std::string> bad = {"nope"};
  EXPECT_EQ(PanicText([&] { (void)mysql_.ReadValues(&rec_, nullptr, model<rfx::User>(), &all, bad, &maps, tz_); }),
            "unknown field/column name `nope`");
  EXPECT_TRUE(rec_.Calls().empty());
  // Unlike the unknown path above, a bad value can only show up once the query has run. It throws
  // as well, so callers do not see it in the returned result.
  rec_.Answer(RowsOf({"age"}, {{"abc"}}));
  const std::vector<std::string> age = {"age"};
  const std::string text =
      PanicText([&] { (void)mysql_.ReadValues(&rec_, nullptr, model<rfx::User>(), &all, age, &maps, tz_); });
  EXPECT_EQ(text.rfind("db value convert failed `abc` convert to `int32_t` failed, field: example.org/read.User.Age", 0),
            0u)
      << text;
}

TEST_F(EngineReadRelated, ReadValuesOfAnExpressionOnAJoinedPath) {
  rec_.Answer(RowsOf({"Name", "User__Name"}, {{"t1", "cy"}}));
  // The condition alone brings in the profile join, although no profile column is selected. The
  // alias T1 of the user join is shared by the condition's path and the selected user__name.
  const Condition cond = Condition().And("user__profile__city", "Lyon");
  const std::vector<std::string> exprs = {"name", "user__name"};
  std::vector<Params> maps;
  auto n = mysql_.ReadValues(&rec_, nullptr, yelt_query_fixture::model("ticket"), &cond, exprs, &maps,
                             sqldb::TimeZone::UTC());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(rec_.Calls()[0].query,
            "SELECT T0.`name` `Name`, T1.`name` `User__Name` FROM `ticket` T0 INNER JOIN `user` T1 ON T1.`id` = "
            "T0.`user_id` LEFT OUTER JOIN `profile` T2 ON T2.`id` = T1.`profile_id` WHERE T2.`city` = ? LIMIT 1000");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0], (Params{{"Name", "t1"}, {"User__Name", "cy"}}));
}

// ---- listings ------------------------------------------------------------------------------------

class listingDialect final : public yelt_query_fixture::mysqlDialect {
 public:
  std::string ShowTablesQuery() const override { return "SHOW TABLES"; }
  // Made-up text that carries the table name, so the test can see the name reach the query. The
  // answers are queued, so it need not be valid SQL.
  std::string ShowColumnsQuery(std::string_view table) const override { return "COLUMNS OF " + std::string(table); }
};

TEST_F(EngineRead, ListingsGatherTheRowsAndKeepThemOnAnError) {
  const listingDialect d;
  // The empty and the null name are dropped, leaving two tables out of four rows.
  rec_.Answer(RowsOf({"name"}, {{"user"}, {""}, {sqldb::Value()}, {"post"}}));
  tableSet tables;
  ASSERT_TRUE(d.GetTables(&rec_, tables));
  EXPECT_EQ(tables, (tableSet{"post", "user"}));

  rec_.Answer(RowsOf({"name", "type", "null"}, {{"id", "int", "NO"}, {"name", "varchar(100)", "YES"}}));
  auto columns = d.GetColumns(&rec_, "user");
  ASSERT_TRUE(columns) << columns.error().Text();
  // Each listing is keyed by the column's name, and the name is repeated as the first of its three
  // values.
  EXPECT_EQ(*columns, (columnListing{{"id", {"id", "int", "NO"}}, {"name", {"name", "varchar(100)", "YES"}}}));
  EXPECT_EQ(rec_.Calls()[1].query, "COLUMNS OF user");

  rec_.Answer(failing("no catalogue"));
  // Filled beforehand to show that a failed query leaves the caller's set as it was.
  tableSet kept = {"x"};
  auto st = d.GetTables(&rec_, kept);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no catalogue");
  EXPECT_EQ(kept, (tableSet{"x"}));
  // A row that does not scan into three values.
  rec_.Answer(RowsOf({"name"}, {{"id"}}));
  // A row with one cell cannot fill the three values expected, and this comes back as a failed
  // result instead of a partial listing.
  EXPECT_FALSE(d.GetColumns(&rec_, "user"));
}

}  // namespace
}  // namespace tavesk::components::yelt::read_cases
