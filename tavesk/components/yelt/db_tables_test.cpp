// Conditions and the pieces of a statement rendered from them: the field-path grammar, derived
// conditions that share their terms, the misuse messages, WHERE, the operators, joins, GROUP BY,
// ORDER BY and LIMIT, on the dialects' operator texts and quotes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavesk/components/yelt/condition.h"
#include "tavesk/components/yelt/db_tables.h"
#include "tavesk/components/yelt/db_tables_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/orm.h"

namespace yelt_query_fixture {
namespace {

using yelt::Condition;
using yelt::dbTables;
using yelt::NewCondition;
using Value = yelt::sqldb::Value;
using Values = std::vector<Value>;

// The text of the Panic `fn` throws, or "no panic".
std::string panicOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const yelt::Panic& p) {
    return p.what();
  }
  return "no panic";
}

class QueryBuilding : public ::testing::Test {
 protected:
  void SetUp() override { registerSchema(); }
  void TearDown() override { yelt::modelCache.clean(); }

  // The WHERE text of `cond` on tickets followed by "|" and the JOIN text; its parameters in args.
  std::string where(const Condition& cond, const yelt::dbBaser& d, bool deleteMode = false) {
    dbTables t(model("ticket"), &d);
    t.skipEnd = deleteMode;
    auto [w, a] = t.getCondSQL(&cond, false, yelt::sqldb::TimeZone::UTC());
    args = a;
    return w + "|" + t.getJoinSQL();
  }

  mysqlDialect mysql;
  postgresDialect postgres;
  sqliteDialect sqlite;
  Values args;
};

TEST_F(QueryBuilding, PathGrammar) {
  const std::string plain = where(NewCondition().And("age", 3), mysql);
  const Values plainArgs = args;
  EXPECT_EQ(plain, "WHERE T0.`age` = ? |");
  EXPECT_EQ(where(NewCondition().And("age__exact", 3), mysql), plain);
  EXPECT_EQ(args, plainArgs);

  // An operator name alone leaves no path.
  EXPECT_EQ(panicOf([&] { where(NewCondition().And("exact", 3), mysql); }), "unknown field/column name `exact`");
  EXPECT_EQ(panicOf([&] { where(NewCondition().And("nosuch__gt", 3), mysql); }),
            "unknown field/column name `nosuch__gt`");
  // A name after a plain field is looked up in the same model.
  EXPECT_EQ(where(NewCondition().And("name__age__gt", 3), mysql), "WHERE T0.`age` > ? |");
  // Names are matched by field name, lower-cased name or column.
  EXPECT_EQ(where(NewCondition().And("Status", 3), mysql), "WHERE T0.`status` = ? |");
}

TEST_F(QueryBuilding, DerivedConditionsShareTheBaseAndLeaveItUnchanged) {
  Condition base;
  for (int i = 0; i < 50; ++i) base = base.And("age", i);
  const Condition a = base.And("name", "a");
  const Condition b = base.And("status", 2);

  ASSERT_EQ(base.Size(), 50u);
  ASSERT_EQ(a.Size(), 51u);
  ASSERT_EQ(b.Size(), 51u);
  EXPECT_EQ(a.params().back()->exprs, std::vector<std::string>{"name"});
  EXPECT_EQ(a.params().back()->args, Values{"a"});
  EXPECT_EQ(b.params().back()->exprs, std::vector<std::string>{"status"});
  EXPECT_EQ(base.params().back()->args, Values{49});
  // The 50 terms are the base's own, not copies.
  const auto baseTerms = base.params();
  const auto aTerms = a.params();
  const auto bTerms = b.params();
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(aTerms[i], baseTerms[i]);
    EXPECT_EQ(bTerms[i], baseTerms[i]);
  }
  EXPECT_FALSE(a == b);
}

TEST_F(QueryBuilding, ALongConditionGoesWithoutDeepRecursion) {
  Condition c;
  for (int i = 0; i < 100000; ++i) c = c.Or("age", i);
  const Condition shared = c.And("name", "x");
  c = Condition();
  EXPECT_EQ(shared.Size(), 100001u);
}

// Only a literal, or a text vouched for by Trusted, becomes the SQL of a raw expression.
static_assert(std::is_convertible_v<const char (&)[6], yelt::Sql>);
static_assert(!std::is_convertible_v<const char*, yelt::Sql>);
static_assert(!std::is_convertible_v<std::string, yelt::Sql>);
static_assert(!std::is_constructible_v<yelt::Sql, std::string_view>);

TEST_F(QueryBuilding, RawExpressions) {
  const std::string built = "T0.`age` IN (" + std::string("?, ?") + ")";
  EXPECT_EQ(where(NewCondition().AndExpr(yelt::Sql::Trusted(built), 1, 2), mysql), "WHERE T0.`age` IN (?, ?) |");
  EXPECT_EQ(args, (Values{1, 2}));
  // Arguments pass as given: no flattening of bytes, no LIKE escaping.
  EXPECT_EQ(where(NewCondition().AndExpr("T0.`name` LIKE ?", "a_%"), mysql), "WHERE T0.`name` LIKE ? |");
  EXPECT_EQ(args, (Values{"a_%"}));
}

TEST_F(QueryBuilding, MisuseOfTheConditionOperations) {
  const Condition c = NewCondition().And("age", 1);
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { c.And("age"); }, "<Condition.And> args cannot empty"},
      {[&] { c.And("", 1); }, "<Condition.And> args cannot empty"},
      {[&] { c.AndNot("age"); }, "<Condition.AndNot> args cannot empty"},
      {[&] { c.Or("age"); }, "<Condition.Or> args cannot empty"},
      {[&] { c.OrNot("age"); }, "<Condition.OrNot> args cannot empty"},
      {[&] { c.AndExpr("age > ?"); }, "<Condition.AndExpr> args cannot empty"},
      {[&] { c.AndCond(&c); }, "<Condition.AndCond> cannot use self as sub cond"},
      {[&] { c.AndNotCond(&c); }, "<Condition.AndNotCond> cannot use self as sub cond"},
      {[&] { c.OrCond(&c); }, "<Condition.OrCond> cannot use self as sub cond"},
      {[&] { c.OrNotCond(&c); }, "<Condition.OrNotCond> cannot use self as sub cond"},
  };
  for (const auto& k : cases) EXPECT_EQ(panicOf(k.call), k.message);
  EXPECT_EQ(c.Size(), 1u);
}

TEST_F(QueryBuilding, NestingNothingCopiesAndAFirstOrIsAnAnd) {
  const Condition c = NewCondition().And("age", 1).Or("name", "x");
  EXPECT_EQ(c.AndCond(nullptr), c);
  EXPECT_EQ(c.OrNotCond(nullptr).Size(), 2u);
  EXPECT_FALSE(c.AndCond(nullptr) == c.And("age", 1));

  const std::string orOnly = where(NewCondition().Or("name", 1), mysql);
  EXPECT_EQ(orOnly, where(NewCondition().And("name", 1), mysql));
  EXPECT_EQ(orOnly, "WHERE T0.`name` = ? |");
  EXPECT_TRUE(NewCondition().IsEmpty());
  EXPECT_EQ(where(NewCondition(), mysql), "|");
}

TEST_F(QueryBuilding, WhereOnMysql) {
  const Condition in = NewCondition().And("status__in", 1, 2);
  const Condition c = NewCondition().And("name", "a").Or("age__gte", 18).AndNotCond(&in);
  EXPECT_EQ(where(c, mysql), "WHERE T0.`name` = ? OR T0.`age` >= ? AND NOT ( T0.`status` IN (?, ?) ) |");
  EXPECT_EQ(args, (Values{"a", 18, 1, 2}));

  // A nested condition without terms adds nothing, connector included.
  const Condition empty;
  const Condition withEmpty = c.OrNotCond(&empty).AndCond(&empty);
  EXPECT_EQ(where(withEmpty, mysql), where(c, mysql));
  EXPECT_EQ(where(NewCondition().AndNotCond(&empty).And("age", 1), mysql), "WHERE T0.`age` = ? |");
  EXPECT_EQ(where(NewCondition().AndCond(&empty), mysql), "|");

  // A raw expression and its arguments pass unchanged; ORs and NOTs of every kind.
  const Condition raw = NewCondition().AndExpr("T0.`age` + ? > 10", 3).OrNot("name__ne", "b").OrNotCond(&in);
  EXPECT_EQ(where(raw, mysql), "WHERE T0.`age` + ? > 10 OR NOT T0.`name` != ? OR NOT ( T0.`status` IN (?, ?) ) |");
  EXPECT_EQ(args, (Values{3, "b", 1, 2}));
  // A list argument stands for its elements.
  EXPECT_EQ(where(NewCondition().And("status__in", Values{4, 5}, 6), mysql), "WHERE T0.`status` IN (?, ?, ?) |");
  EXPECT_EQ(args, (Values{4, 5, 6}));
}

TEST_F(QueryBuilding, Operators) {
  const struct {
    const yelt::dbBaser* dialect;
    Condition cond;
    const char* sql;
    Values args;
  } cases[] = {
      {&mysql, NewCondition().And("status__in", 1, 2, 3), "WHERE T0.`status` IN (?, ?, ?) |", {1, 2, 3}},
      {&mysql, NewCondition().And("age__between", 1, 9), "WHERE T0.`age` BETWEEN ? AND ? |", {1, 9}},
      {&mysql, NewCondition().And("name", nullptr), "WHERE T0.`name` IS NULL |", {}},
      {&mysql, NewCondition().And("name__exact", Value()), "WHERE T0.`name` IS NULL |", {}},
      {&mysql, NewCondition().And("name__isnull", true), "WHERE T0.`name` IS NULL |", {}},
      {&mysql, NewCondition().And("name__isnull", false), "WHERE T0.`name` IS NOT NULL |", {}},
      {&mysql, NewCondition().And("name__contains", "50%off"), "WHERE T0.`name` LIKE BINARY ? |", {"%50\\%off%"}},
      {&mysql, NewCondition().And("name__contains", "a_b"), "WHERE T0.`name` LIKE BINARY ? |", {"%a\\_b%"}},
      {&mysql, NewCondition().And("name__contains", "x\\"), "WHERE T0.`name` LIKE BINARY ? |", {"%x\\\\%"}},
      {&mysql, NewCondition().And("name__icontains", 7), "WHERE T0.`name` LIKE ? |", {"%7%"}},
      {&mysql, NewCondition().And("name__istartswith", "ab"), "WHERE T0.`name` LIKE ? |", {"ab%"}},
      {&mysql, NewCondition().And("name__startswith", "ab"), "WHERE T0.`name` LIKE BINARY ? |", {"ab%"}},
      {&mysql, NewCondition().And("name__endswith", "ab"), "WHERE T0.`name` LIKE BINARY ? |", {"%ab"}},
      {&mysql, NewCondition().And("name__iendswith", "ab"), "WHERE T0.`name` LIKE ? |", {"%ab"}},
      // iexact is a LIKE on MySQL: its wildcards are escaped...
      {&mysql, NewCondition().And("name__iexact", "50%"), "WHERE T0.`name` LIKE ? |", {"50\\%"}},
      // ... and a plain comparison on PostgreSQL, which takes the text as it is.
      {&postgres, NewCondition().And("name__iexact", "50%"), "WHERE UPPER(T0.\"name\"::text) = UPPER(?) |", {"50%"}},
      {&postgres, NewCondition().And("name__contains", "a_b"), "WHERE T0.\"name\"::text LIKE ? |", {"%a\\_b%"}},
      {&sqlite, NewCondition().And("name__contains", "a_b"), "WHERE T0.`name` LIKE ? ESCAPE '\\' |", {"%a\\_b%"}},
      {&mysql, NewCondition().And("age__gt", 1).And("age__lte", 9).And("age__ne", 5),
       "WHERE T0.`age` > ? AND T0.`age` <= ? AND T0.`age` != ? |", {1, 9, 5}},
      // Bytes add no parameter.
      {&mysql, NewCondition().And("status__in", 1, yelt::sqldb::Bytes{"x"}), "WHERE T0.`status` IN (?) |", {1}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(where(k.cond, *k.dialect), k.sql);
    EXPECT_EQ(args, k.args) << k.sql;
  }

  const struct {
    Condition cond;
    const char* message;
  } refused[] = {
      {NewCondition().And("age__between", 1), "operator `between` need 2 args not 1"},
      {NewCondition().And("age__between", 1, 2, 3), "operator `between` need 2 args not 3"},
      {NewCondition().And("age__gt", 1, 2), "operator `gt` need 1 args not 2"},
      {NewCondition().And("name__isnull", 1), "operator `isnull` need a bool value not `int64`"},
      {NewCondition().And("status__in", Values{}), "operator `in` need at least one args"},
  };
  for (const auto& k : refused) EXPECT_EQ(panicOf([&] { where(k.cond, mysql); }), k.message);
}

TEST_F(QueryBuilding, Joins) {
  // A required user, then a nullable profile: LEFT from there on.
  EXPECT_EQ(where(NewCondition().And("user__profile__city__istartswith", "pa"), mysql),
            "WHERE T2.`city` LIKE ? |INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` "
            "LEFT OUTER JOIN `profile` T2 ON T2.`id` = T1.`profile_id` ");
  // Two paths through one relation share its alias; aliases are numbered by first use.
  EXPECT_EQ(where(NewCondition().And("user__name", "a").And("user__profile__city", "b").Or("user__name", "c"), mysql),
            "WHERE T1.`name` = ? AND T2.`city` = ? OR T1.`name` = ? |"
            "INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` "
            "LEFT OUTER JOIN `profile` T2 ON T2.`id` = T1.`profile_id` ");
  // A path ending on a relation compares the key column of the table that holds it, without
  // joining the related table.
  EXPECT_EQ(where(NewCondition().And("user", 1), mysql), "WHERE T0.`user_id` = ? |");
  EXPECT_EQ(where(NewCondition().And("user", 1).And("user__profile", 2), mysql),
            "WHERE T0.`user_id` = ? AND T1.`profile_id` = ? |INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` ");
  // Reverse relations: a reverse foreign key compares the other model's key.
  EXPECT_EQ(where(NewCondition().And("user__tickets", 4).And("user__card__number", "n"), mysql),
            "WHERE T2.`id` = ? AND T3.`number` = ? |INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` "
            "INNER JOIN `ticket` T2 ON T2.`user_id` = T1.`id` INNER JOIN `card` T3 ON T3.`user_id` = T1.`id` ");

  // Delete mode: LEFT only, and the key of a relation is the owner's column.
  EXPECT_EQ(where(NewCondition().And("user__id", 1).And("user", 2), mysql, true), "WHERE T0.`user_id` = ? AND T0.`user_id` = ? |");
  EXPECT_EQ(where(NewCondition().And("user__profile__city", "c"), mysql, true),
            "WHERE T2.`city` = ? |LEFT OUTER JOIN `user` T1 ON T1.`id` = T0.`user_id` "
            "LEFT OUTER JOIN `profile` T2 ON T2.`id` = T1.`profile_id` ");
  // A reverse one-to-one compares the key of the table joined for it; with no table joined for
  // it there is no alias to compare on.
  EXPECT_EQ(where(NewCondition().And("user__card", 1), mysql),
            "WHERE T2.`id` = ? |INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` "
            "INNER JOIN `card` T2 ON T2.`user_id` = T1.`id` ");
  EXPECT_EQ(panicOf([&] { where(NewCondition().And("user__card", 1), mysql, true); }),
            "unknown field/column name `user__card`");
}

TEST_F(QueryBuilding, ManyToManyJoinsUseTheLinkTable) {
  const yelt::fieldInfo* teams = model("user")->fields.GetByName("Teams");
  ASSERT_NE(teams, nullptr);
  ASSERT_NE(teams->relThroughModelInfo, nullptr);
  const std::string linkTable = teams->relThroughModelInfo->table;
  std::string teamField;
  for (const yelt::fieldInfo* f : teams->relThroughModelInfo->fields.fieldsRel) {
    if (f->relModelInfo == model("team")) teamField = f->name;
  }
  ASSERT_FALSE(teamField.empty());
  EXPECT_EQ(where(NewCondition().And("user__teams__" + teamField + "__name", "red"), mysql),
            "WHERE T3.`name` = ? |INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` INNER JOIN `" + linkTable +
                "` T2 ON T2.`user_id` = T1.`id` INNER JOIN `team` T3 ON T3.`id` = T2.`team_id` ");
}

TEST_F(QueryBuilding, RelatedTables) {
  // No names, depth 2: every relation but many-to-many, two levels deep, selected.
  {
    dbTables t(model("ticket"), &mysql);
    t.parseRelated({}, 2);
    EXPECT_EQ(t.getJoinSQL(),
              "INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` LEFT OUTER JOIN `profile` T2 ON T2.`id` = T1.`profile_id` ");
    ASSERT_EQ(t.tables.size(), 2u);
    EXPECT_TRUE(t.tables[0]->sel);
    EXPECT_TRUE(t.tables[1]->sel);
    EXPECT_EQ(t.tables[1]->jtl, t.tables[0].get());
    EXPECT_EQ(t.tables[1]->name, "User__Profile");
  }
  // Depth 1 stops after the first level.
  {
    dbTables t(model("ticket"), &mysql);
    t.parseRelated({}, 1);
    EXPECT_EQ(t.getJoinSQL(), "INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` ");
  }
  // A name joins only its path; a later condition on it reuses the table and its join kind.
  {
    dbTables t(model("ticket"), &mysql);
    t.parseRelated({"user"}, 2);
    EXPECT_EQ(t.getJoinSQL(), "INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` ");
    const Condition c = NewCondition().And("user__name", "a");
    EXPECT_EQ(t.getCondSQL(&c, false, yelt::sqldb::TimeZone::UTC()).first, "WHERE T1.`name` = ? ");
    EXPECT_EQ(t.tables.size(), 1u);
  }
  // In delete mode every join is LEFT.
  {
    dbTables t(model("ticket"), &mysql);
    t.skipEnd = true;
    t.parseRelated({"user__profile"}, 0);
    EXPECT_EQ(t.getJoinSQL(),
              "LEFT OUTER JOIN `user` T1 ON T1.`id` = T0.`user_id` LEFT OUTER JOIN `profile` T2 ON T2.`id` = T1.`profile_id` ");
  }
  // Only forward relations other than many-to-many.
  for (const char* bad : {"name", "user__teams", "user__tickets", "nosuch"}) {
    dbTables t(model("ticket"), &mysql);
    const std::string last = yelt::splitExpr(bad).back();
    EXPECT_EQ(panicOf([&] { t.parseRelated({bad}, 0); }), "unknown model/table name `" + last + "`") << bad;
  }
}

TEST_F(QueryBuilding, GroupAndOrder) {
  dbTables t(model("ticket"), &mysql);
  EXPECT_EQ(t.getGroupSQL({}), "");
  EXPECT_EQ(t.getOrderSQL({}), "");
  EXPECT_EQ(t.getGroupSQL({"age"}), "GROUP BY T0.`age` ");
  EXPECT_EQ(t.getOrderSQL({"-age", "user__name"}), "ORDER BY T0.`age` DESC, T1.`name` ASC ");
  EXPECT_EQ(t.getGroupSQL({"age", "user__profile__city"}), "GROUP BY T0.`age`, T2.`city` ");
  EXPECT_EQ(t.getJoinSQL(),
            "INNER JOIN `user` T1 ON T1.`id` = T0.`user_id` LEFT OUTER JOIN `profile` T2 ON T2.`id` = T1.`profile_id` ");
  EXPECT_EQ(panicOf([&] { t.getOrderSQL({"-"}); }), "unknown field/column name ``");
  EXPECT_EQ(panicOf([&] { t.getOrderSQL({""}); }), "unknown field/column name ``");
  EXPECT_EQ(panicOf([&] { t.getOrderSQL({"-nosuch"}); }), "unknown field/column name `nosuch`");
  // No operator is recognised here.
  EXPECT_EQ(panicOf([&] { t.getGroupSQL({"age__gt"}); }), "unknown field/column name `age__gt`");
}

TEST_F(QueryBuilding, Limit) {
  const struct {
    const yelt::dbBaser* dialect;
    int64_t limit, offset;
    const char* sql;
  } cases[] = {
      {&mysql, 0, 0, "LIMIT 1000"},
      {&mysql, -1, 5, "LIMIT 18446744073709551615 OFFSET 5"},
      {&postgres, -1, 5, "OFFSET 5"},
      {&sqlite, -1, 5, "LIMIT 9223372036854775807 OFFSET 5"},
      {&mysql, -1, 0, ""},
      {&postgres, -1, -3, ""},
      {&mysql, 10, 0, "LIMIT 10"},
      {&mysql, 10, 20, "LIMIT 10 OFFSET 20"},
      {&postgres, 0, 7, "LIMIT 1000 OFFSET 7"},
  };
  for (const auto& k : cases) {
    dbTables t(model("ticket"), k.dialect);
    EXPECT_EQ(t.getLimitSQL(model("ticket"), k.offset, k.limit), k.sql) << k.limit << " " << k.offset;
  }
  const int saved = yelt::DefaultRowsLimit;
  yelt::DefaultRowsLimit = 25;
  dbTables t(model("ticket"), &mysql);
  EXPECT_EQ(t.getLimitSQL(model("ticket"), 0, 0), "LIMIT 25");
  yelt::DefaultRowsLimit = saved;
}

}  // namespace
}  // namespace yelt_query_fixture
