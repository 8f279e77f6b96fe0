// Query sets and raw SQL through the recording querier on the MySQL dialect: what building keeps
// (each derivation its own copy), the settings' failures, the statements the terminal operations
// hand to the engine, and raw arguments and prepared raw statements.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/condition.h"
#include "tavesk/components/yelt/db_read_models_testing.h"
#include "tavesk/components/yelt/db_tables_testing.h"
#include "tavesk/components/yelt/db_write_models_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/query_set.h"
#include "tavesk/components/yelt/querier_testing.h"
#include "tavesk/components/yelt/raw_set.h"

namespace tavesk::components::yelt::query_set_cases {
namespace {

using yelt_testing::Answer;
using yelt_testing::PanicText;
using yelt_testing::RowsOf;
using yelt_testing::RecordingQuerier;
namespace rfx = yelt_read_fixture;

// An answer that makes the next recorded call fail with this text, as a lost connection would.
Answer failing(std::string text) {
  Answer a;
  a.error = cx_common::Error(cx_common::ErrorKind::kUnavailable, std::move(text));
  return a;
}

// No database is involved: rec_ stands in for the connection, records each call and replies with
// the answers queued by the test. A read with nothing queued finds no rows, which some tests rely
// on. The expected statements are therefore MySQL text, compared literally.
class QuerySet : public ::testing::Test {
 protected:
  void SetUp() override {
    modelCache.clean();
    auto st = RegisterModel<rfx::User, rfx::Post, rfx::Comment, rfx::Like, rfx::Badge, rfx::Kinds>();
    ASSERT_TRUE(st) << st.error().Text();
    auto boot = BootStrap();
    ASSERT_TRUE(boot) << boot.error().Text();
    // A fresh recorder per test, so call counts start at zero and no queued answer leaks into the
    // next test.
    rec_ = std::make_shared<RecordingQuerier>();
    o_.db = rec_;
    o_.alias.Name = "query-set-tests";  // not registered: the sharding step keeps this record
    // The alias holds only a pointer to the dialect. If it were null, ready() would throw before
    // any statement is recorded.
    o_.alias.DbBaser = &mysql_;
  }
  void TearDown() override { modelCache.clean(); }

  querySet users() { return querySet(modelCache.getByType<rfx::User>(), &o_); }
  // The statement texts in the order they were sent, for comparing a whole sequence at once.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& c : rec_->Calls()) out.push_back(c.query);
    return out;
  }

  // Declared before o_, which points at it, so it is destroyed last.
  yelt_query_fixture::mysqlDialect mysql_;
  std::shared_ptr<RecordingQuerier> rec_;
  orm o_;
};

// ---- building --------------------------------------------------------------------------------

TEST_F(QuerySet, DerivationsFromOneBaseStayIndependent) {
  // One term and one relation path in the base, then two derivations that each add to both. If the
  // copies shared storage, "likes" would show up in b or in the base.
  const querySet base = users().Filter("age__gte", 18).RelatedSel("posts");
  const querySet a = base.Filter("name", "a").RelatedSel("likes");
  const querySet b = base.Filter("name", "b").RelatedSel("badges");
  ASSERT_NE(base.GetCond(), nullptr);
  EXPECT_EQ(base.GetCond()->Size(), 1u);
  ASSERT_NE(a.GetCond(), nullptr);
  ASSERT_NE(b.GetCond(), nullptr);
  EXPECT_EQ(*a.GetCond(), Condition().And("age__gte", 18).And("name", "a"));
  EXPECT_EQ(*b.GetCond(), Condition().And("age__gte", 18).And("name", "b"));
  EXPECT_EQ(base.settings().related, (std::vector<std::string>{"posts"}));
  EXPECT_EQ(a.settings().related, (std::vector<std::string>{"posts", "likes"}));
  EXPECT_EQ(b.settings().related, (std::vector<std::string>{"posts", "badges"}));
  // A query set without filters reports null, not an empty Condition.
  EXPECT_EQ(users().GetCond(), nullptr);
}

TEST_F(QuerySet, ExcludeAndWhereJoinByAnd) {
  // The text is raw SQL, so it has to name the table alias T0 and quote for the dialect by itself.
  const querySet qs = users().Exclude("name", "x").Where("T0.`age` > ?", 3);
  ASSERT_NE(qs.GetCond(), nullptr);
  EXPECT_EQ(*qs.GetCond(), Condition().AndNot("name", "x").AndExpr("T0.`age` > ?", 3));
}

TEST_F(QuerySet, LimitOffsetAndTheirFailures) {
  const querySet qs = users().Limit(10, 20);
  EXPECT_EQ(qs.settings().limit, 10);
  EXPECT_EQ(qs.settings().offset, 20);
  // A narrow unsigned integer is accepted like any other integer.
  EXPECT_EQ(users().Limit(uint8_t{7}).settings().limit, 7);
  EXPECT_EQ(users().Limit(7).settings().offset, 0);
  EXPECT_EQ(users().Offset(5).settings().offset, 5);
  // The throw comes while building, not when a statement runs. The three lines cover a text limit,
  // a fractional offset given to Limit, and a bool, which is refused although C++ would convert it
  // to 1.
  EXPECT_EQ(PanicText([&] { (void)users().Limit("x"); }), "ToInt64 need numeric not `text`");
  EXPECT_EQ(PanicText([&] { (void)users().Limit(1, 2.5); }), "ToInt64 need numeric not `double`");
  EXPECT_EQ(PanicText([&] { (void)users().Offset(true); }), "ToInt64 need numeric not `bool`");
}

TEST_F(QuerySet, RelatedSelTakesNamesAndDepths) {
  // Without arguments the depth is DefaultRelsDepth, which is 2.
  EXPECT_EQ(users().RelatedSel().settings().relDepth, 2);
  EXPECT_EQ(users().RelatedSel(3).settings().relDepth, 3);
  // Paths and depths may be mixed in one call: the paths keep their order and the integer between
  // them sets the depth.
  const querySet qs = users().RelatedSel("posts", 1, "likes");
  EXPECT_EQ(qs.settings().related, (std::vector<std::string>{"posts", "likes"}));
  EXPECT_EQ(qs.settings().relDepth, 1);
  EXPECT_EQ(PanicText([&] { (void)users().RelatedSel(1.5); }), "<QuerySeter.RelatedSel> wrong param kind: 1.5");
  // "posts" is accepted before the bool is met, but it only went into the copy that the throw
  // discards.
  EXPECT_EQ(PanicText([&] { (void)users().RelatedSel("posts", true); }),
            "<QuerySeter.RelatedSel> wrong param kind: true");
}

TEST_F(QuerySet, GroupOrderReplaceAndDistinctSticks) {
  // The second call of each pair replaces the first, so "name" and "-age" are gone and only "id"
  // remains, unlike relation paths, which add up.
  const querySet qs = users().OrderBy("name", "-age").OrderBy("id").GroupBy("age").GroupBy("name");
  EXPECT_EQ(qs.settings().orders, (std::vector<std::string>{"id"}));
  EXPECT_EQ(qs.settings().groups, (std::vector<std::string>{"name"}));
  // Checked on the base first; the next line sets the flag on a new query set. No builder clears
  // it again.
  EXPECT_FALSE(qs.settings().distinct);
  EXPECT_TRUE(qs.Distinct().settings().distinct);
}

TEST_F(QuerySet, SetCondReplacesTheFilters) {
  const Condition c = Condition().And("id", 4);
  const querySet qs = users().Filter("name", "a").SetCond(&c);
  ASSERT_NE(qs.GetCond(), nullptr);
  EXPECT_EQ(*qs.GetCond(), c);
  // Null removes the filter set before it, which leaves no condition at all.
  EXPECT_EQ(users().Filter("name", "a").SetCond(nullptr).GetCond(), nullptr);
}

TEST_F(QuerySet, BuildingMistakesThrowAndRowsToIsNotImplemented) {
  // A raw term needs at least one argument, even when its text has no placeholder.
  EXPECT_EQ(PanicText([&] { (void)users().Where("1 = 1"); }), "<Condition.AndExpr> args cannot empty");
  EXPECT_EQ(PanicText([&] { (void)users().Filter("name"); }), "<Condition.And> args cannot empty");
  Params m;
  // Caught by hand because the identity of the error is checked with Is, while PanicText yields
  // only the text.
  try {
    (void)users().RowsToMap(m, "name", "age");
    ADD_FAILURE() << "RowsToMap returned";
  } catch (const Panic& p) {
    EXPECT_TRUE(Is(p.Error(), ErrNotImplement));
  }
  rfx::User u;
  EXPECT_EQ(PanicText([&] { (void)users().RowsToStruct(u, "name", "age"); }), "have not implement");
  // None of the mistakes above got as far as the querier.
  EXPECT_TRUE(rec_->Calls().empty());
}

// ---- terminal operations ----------------------------------------------------------------------

TEST_F(QuerySet, OffsetWithoutLimitReadsTheDefaultRowsLimit) {
  std::vector<rfx::User> list;
  auto n = users().Offset(5).All(list);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(rec_->Calls().size(), 1u);
  // MySQL has no OFFSET without LIMIT, so the default of 1000 rows is filled in.
  EXPECT_NE(rec_->Calls()[0].query.find("LIMIT 1000 OFFSET 5"), std::string::npos) << rec_->Calls()[0].query;
}

TEST_F(QuerySet, OneCountsTheRowsAndKeepsTheQuerySetsLimit) {
  const querySet qs = users().Filter("age", 3);
  rfx::User u;
  u.Name = "kept";
  // Nothing is queued yet, so the read returns no rows and the marker name must survive.
  auto none = qs.One(u);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
  EXPECT_EQ(u.Name, "kept");
  ASSERT_EQ(rec_->Calls().size(), 1u);
  // The 2 comes from readOne's copy; qs itself has no limit.
  EXPECT_NE(rec_->Calls()[0].query.find("LIMIT 2"), std::string::npos) << rec_->Calls()[0].query;

  rec_->Answer(RowsOf({"id", "name", "age", "ver"}, {{int64_t{1}, "a", int64_t{3}, int64_t{0}}}));
  ASSERT_TRUE(qs.One(u));
  EXPECT_EQ(u.Name, "a");
  rec_->Answer(RowsOf({"id", "name", "age", "ver"},
                      {{int64_t{1}, "a", int64_t{3}, int64_t{0}}, {int64_t{2}, "b", int64_t{3}, int64_t{0}}}));
  // Two rows come back for a limit of 2, which is how One learns that the match is not unique.
  auto two = qs.One(u);
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), ErrMultiRows));

  // A later read of the same query set is not capped at one row.
  rec_->Answer(RowsOf({"id", "name", "age", "ver"},
                      {{int64_t{1}, "a", int64_t{3}, int64_t{0}}, {int64_t{2}, "b", int64_t{3}, int64_t{0}}}));
  std::vector<rfx::User> all;
  auto n = qs.All(all);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  // 0 means that no limit was set, and the statement below then carries the default 1000 instead
  // of the 2 from One.
  EXPECT_EQ(qs.settings().limit, 0);
  EXPECT_NE(rec_->Calls().back().query.find("LIMIT 1000"), std::string::npos) << rec_->Calls().back().query;
}

TEST_F(QuerySet, ExistAnswersFromTheCountAndReturnsItsError) {
  // Exist runs a COUNT statement, so its answer is one row with one number: 2 means yes, 0 below
  // means no.
  rec_->Answer(RowsOf({"COUNT(*)"}, {{int64_t{2}}}));
  auto yes = users().Filter("age", 3).Exist();
  ASSERT_TRUE(yes) << yes.error().Text();
  EXPECT_TRUE(*yes);
  rec_->Answer(RowsOf({"COUNT(*)"}, {{int64_t{0}}}));
  auto no = users().Exist();
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  rec_->Answer(failing("connection lost"));
  auto err = users().Exist();
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("connection lost"), std::string::npos) << err.error().Text();
  // The failed call is listed too, since it was sent before its error came back. The trailing
  // spaces belong to the generated text, and a query set without a condition gets no WHERE.
  EXPECT_EQ(queries(), (std::vector<std::string>{"SELECT COUNT(*) FROM `user` T0 WHERE T0.`age` = ? ",
                                                 "SELECT COUNT(*) FROM `user` T0 ",
                                                 "SELECT COUNT(*) FROM `user` T0 "}));
}

TEST_F(QuerySet, UpdateDeleteAndValuesReachTheEngine) {
  Answer changed;
  // An arbitrary number that must come back unchanged as Update's result.
  changed.rowsAffected = 4;
  rec_->Answer(changed);
  auto up = users().Filter("age", 3).Update({{"age", ColValue(ColAdd, 1)}});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 4);
  // ColAdd turns the assignment into arithmetic on the column, so the database adds to the current
  // value and nothing is read first.
  EXPECT_EQ(rec_->Calls().back().query, "UPDATE `user` T0 SET T0.`age` = T0.`age` + ? WHERE T0.`age` = ? ");

  rec_->Answer(RowsOf({"name", "age"}, {{"a", int64_t{1}}, {"b", int64_t{2}}}));
  std::vector<ParamsList> lists;
  auto n = users().OrderBy("age").ValuesList(lists, "name", "age");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(lists.size(), 2u);
  // Values keep the order of the expressions, and rows the order of the answer.
  EXPECT_EQ(lists[1], (ParamsList{"b", int64_t{2}}));

  rec_->Answer(RowsOf({"name"}, {{"a"}, {"b"}}));
  ParamsList flat;
  ASSERT_TRUE(users().ValuesFlat(flat, "name"));
  EXPECT_EQ(flat, (ParamsList{"a", "b"}));

  rec_->Answer(RowsOf({"name"}, {{"a"}}));
  std::vector<Params> maps;
  ASSERT_TRUE(users().Values(maps, "name"));
  ASSERT_EQ(maps.size(), 1u);
  // A named expression is the key as it was written, "name", whereas a call without expressions
  // uses field names.
  EXPECT_EQ(maps[0], (Params{{"name", "a"}}));
}

// The value of a field whose name says it holds a secret is marked for the query log wherever
// the statement carries it: in a condition (nested too) and in a batch update's assignment.
class SecretQuerySet : public ::testing::Test {
 protected:
  // Set up like the QuerySet fixture but with the Account model, whose password field the cases
  // need; this alias name is likewise specific to the tests.
  void SetUp() override {
    modelCache.clean();
    auto st = RegisterModel<yelt_write_fixture::Account>();
    ASSERT_TRUE(st) << st.error().Text();
    auto boot = BootStrap();
    ASSERT_TRUE(boot) << boot.error().Text();
    rec_ = std::make_shared<RecordingQuerier>();
    o_.db = rec_;
    o_.alias.Name = "secret-query-set-tests";
    o_.alias.DbBaser = &mysql_;
  }
  void TearDown() override { modelCache.clean(); }

  querySet accounts() { return querySet(modelCache.getByType<yelt_write_fixture::Account>(), &o_); }

  yelt_query_fixture::mysqlDialect mysql_;
  std::shared_ptr<RecordingQuerier> rec_;
  orm o_;
};

TEST_F(SecretQuerySet, SecretValuesInConditionsAndUpdatesAreMarked) {
  const Condition inner = NewCondition().And("password", "hunter2");
  // Puts the password term one level down, before the plain id term, so the marking has to follow
  // the condition into its nested part: expected {true, false}.
  const Condition nested = NewCondition().AndCond(&inner).Or("id", 1);
  struct Case {
    const char* name;
    std::function<void()> run;
    // One flag per bound argument, in the order the statement binds them.
    std::vector<bool> secret;
  };
  // The flags follow the SQL, not the order of the calls. In the batch update the assignment is
  // bound before the WHERE clause, so password comes first and id second: {true, false}. In the
  // list case id 4 is bound first and each list element is marked separately: {false, true, true}.
  const std::vector<Case> cases = {
      {"count", [&] { (void)accounts().Filter("password", "hunter2").Count(); }, {true}},
      {"in a list beside a key", [&] { (void)accounts().Filter("id", 4).Filter("password__in", "a", "b").Exist(); },
       {false, true, true}},
      {"nested", [&] { (void)accounts().SetCond(&nested).Count(); }, {true, false}},
      {"read", [&] {
         // A prefix such as "hun" reveals part of the secret, so it is marked like the whole
         // value.
         std::vector<yelt_write_fixture::Account> all;
         (void)accounts().Exclude("password__startswith", "hun").All(all);
       }, {true}},
      {"batch update", [&] { (void)accounts().Filter("id", 4).Update({{"password", "s3cret"}}); }, {true, false}},
      {"delete", [&] { (void)accounts().Filter("password", "hunter2").Delete(); }, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the earlier case's calls so that front() below is this case's first statement.
    rec_->ClearCalls();
    c.run();
    ASSERT_FALSE(rec_->Calls().empty());
    const auto& call = rec_->Calls().front();
    EXPECT_EQ(call.secret, c.secret) << call.query;
    // Keeps flags and arguments paired: a flag list of another length would mark the wrong values.
    EXPECT_EQ(call.args.size(), c.secret.size()) << call.query;
  }
}

// ---- raw SQL ----------------------------------------------------------------------------------

TEST_F(QuerySet, RawSetArgsGivesANewRawSet) {
  // FlatArg spreads the vector, so 5 and {1, 2} reach the querier as the three arguments 5, 1, 2.
  const rawSet rs(Sql("UPDATE user SET age = ? WHERE id IN (?)"), {5, FlatArg(std::vector<int>{1, 2})}, &o_);
  const rawSet other = rs.SetArgs({6, 3});
  // The derived set runs first; the original runs afterwards and must still carry its own
  // arguments.
  ASSERT_TRUE(other.Exec());
  ASSERT_TRUE(rs.Exec());
  ASSERT_EQ(rec_->Calls().size(), 2u);
  EXPECT_EQ(rec_->Calls()[0].args, (sqldb::Args{int64_t{6}, int64_t{3}}));
  EXPECT_EQ(rec_->Calls()[1].query, "UPDATE user SET age = ? WHERE id IN (?)");
  EXPECT_EQ(rec_->Calls()[1].args, (sqldb::Args{int64_t{5}, int64_t{1}, int64_t{2}}));
}

TEST_F(QuerySet, PreparedRawExecAfterCloseIsErrStmtClosed) {
  auto p = rawSet(Sql("DELETE FROM user WHERE id = ?"), {}, &o_).Prepare();
  ASSERT_TRUE(p) << p.error().Text();
  // The prepared statement takes its arguments per run; the raw set it came from was given none.
  ASSERT_TRUE((*p)->Exec({1}));
  ASSERT_TRUE((*p)->Close());
  auto after = (*p)->Exec({2});
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrStmtClosed));
  // Closing twice is not an error, unlike running after Close.
  EXPECT_TRUE((*p)->Close());
  std::vector<std::string> ops;
  for (const auto& c : rec_->Calls()) ops.push_back(c.operation);
  // The second Close reaches the statement again; the Exec after the first does not.
  EXPECT_EQ(ops, (std::vector<std::string>{"db.Prepare", "st.Exec", "st.Close", "st.Close"}));
}

}  // namespace
}  // namespace tavesk::components::yelt::query_set_cases
