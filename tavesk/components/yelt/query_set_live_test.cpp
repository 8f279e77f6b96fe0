// Query sets' terminal operations and raw commands on SQLite and the live PostgreSQL and MariaDB
// servers, through an Ormer pointed at the registered alias.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/db_read_models_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/query_set.h"
#include "tavesk/components/yelt/raw_set.h"
#include "testing/sqlpeers/sqlpeers.h"

namespace tavesk::components::yelt::query_set_live_cases {
namespace {

namespace rfx = yelt_read_fixture;

using Database = yelt_testing::LiveDatabase;

// A shelf whose tags take the default shelf 7 when it goes; a tag's shelf is required.
struct Tag;
// Tags is the reverse side of Tag::Owner and has no column: the test creates the shelf table with
// id alone.
struct Shelf {
  int64_t Id = 0;
  std::vector<std::shared_ptr<Tag>> Tags;
};
struct Tag {
  int64_t Id = 0;
  Rel<Shelf> Owner;
};
// The delete rule sits on the Tag side, so deleting a Shelf has to find it through the reverse
// relation.
YELT_MODEL(Shelf, "example.org/live", YELT_FIELD(Id, "pk"), YELT_FIELD(Tags, "reverse(many)"))
YELT_MODEL(Tag, "example.org/live", YELT_FIELD(Id, "pk"),
           YELT_FIELD(Owner, "rel(fk);default(7);on_delete(set_default)"))
const auto& kDatabases = yelt_testing::kLiveDatabases;

// Each test runs once per entry of kDatabases, on tables that SetUp creates and fills anew. Tests
// build query sets with table<T>(), which run through o_, while the set-up statements go straight
// to the live connection.
class LiveQuerySet : public ::testing::TestWithParam<Database> {
 protected:
  // The model registry outlives a single test, so it is emptied before this fixture's models go
  // in, and BootStrap follows once all of them are registered, since they refer to one another.
  void SetUp() override {
    modelCache.clean();
    auto st = RegisterModel<rfx::User, rfx::Post, rfx::Comment, rfx::Like, rfx::Badge, rfx::Kinds, Shelf, Tag>();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(BootStrap());
    const Database& d = GetParam();
    // A fatal assertion in a helper only leaves that helper; this wrapper makes it stop SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(live_.Open("query-set", d.server, d.driverName, DefaultTimeLoc));
    // A skip raised inside Open does not leave SetUp either. Without this return the lines below
    // would go on to use a database that was not opened.
    if (IsSkipped()) return;
    o_.db = std::make_shared<dbWrapper>(live_.db());
    o_.alias = *live_.al();
    ASSERT_NO_FATAL_FAILURE(seed());
  }
  void TearDown() override {
    // The wrapper is dropped while live_, whose database it was built on, still exists.
    o_.db.reset();
    modelCache.clean();
  }

  // Quotes a name the way the current dialect does. The quotes matter for the user table, since
  // user is a reserved word in PostgreSQL.
  std::string q(std::string_view name) const {
    const std::string Q = live_.dialect()->TableQuote();
    return Q + std::string(name) + Q;
  }
  // Bypasses the Ormer, so a failure here points at the fixture's SQL and not at the query set
  // under test.
  void exec(std::string query) {
    auto r = live_.db().Exec(query, {});
    ASSERT_TRUE(r) << query << ": " << r.error().Text();
  }
  // Each entry is a name, a space and the type. The split at the first space quotes the name only,
  // so "owner_id INT NOT NULL" keeps everything after owner_id as it is. With no entries the table
  // has just its id.
  void table(const std::string& name, const std::vector<std::string>& columns) {
    std::string ddl = "CREATE TABLE " + q(name) + " (" + q("id") + " " + GetParam().intType + " PRIMARY KEY";
    for (const auto& c : columns) ddl += ", " + q(c.substr(0, c.find(' '))) + c.substr(c.find(' '));
    ASSERT_NO_FATAL_FAILURE(exec(ddl + ")"));
  }
  // Users 1 ann (30), 2 bob (40), 3 cy (40); posts 1 t1 (user 1), 2 t2 (user 2); comments 1 and 3
  // on post 1, 2 on post 2.
  void seed() {
    const std::string i = GetParam().intType;
    ASSERT_NO_FATAL_FAILURE(table("user", {"name VARCHAR(100)", "age " + i, "ver " + i}));
    ASSERT_NO_FATAL_FAILURE(table("post", {"title VARCHAR(100)", "user_id " + i}));
    ASSERT_NO_FATAL_FAILURE(table("comment", {"body VARCHAR(100)", "post_id " + i}));
    // The inserts name no columns, so the values must follow the order given to table(): id first,
    // then name, age, ver.
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("user") + " VALUES (1, 'ann', 30, 0), (2, 'bob', 40, 0), (3, 'cy', 40, 0)"));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("post") + " VALUES (1, 't1', 1), (2, 't2', 2)"));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("comment") + " VALUES (1, 'c1', 1), (2, 'c2', 2), (3, 'c3', 1)"));
  }
  template <typename T>
  querySet table() {
    // The query set keeps a pointer to o_, so it must not be used beyond the test that made it.
    return querySet(modelCache.getByType<T>(), &o_);
  }

  // Declared before o_ and therefore destroyed after it.
  yelt_testing::LiveAlias live_;
  orm o_;
};

TEST_P(LiveQuerySet, CountUpdateAndDeleteWithAJoin) {
  auto n = table<rfx::User>().Filter("age", 40).Count();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);

  // Adds 2 in the database, taking bob and cy from 40 to 42; the next count has to look for 42.
  auto up = table<rfx::User>().Filter("age", 40).Update({{"age", ColValue(ColAdd, 2)}});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 2);
  auto after = table<rfx::User>().Filter("age", 42).Count();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, 2);

  // The title lives on the post, so the delete must join. Comments 1 and 3 hang on t1 and go,
  // which leaves comment 2.
  writeCount del = table<rfx::Comment>().Filter("post__title", "t1").Delete();
  ASSERT_TRUE(del.status) << del.status.error().Text();
  EXPECT_EQ(del.rows, 2);
  auto left = table<rfx::Comment>().Count();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1);
}

// A condition on a relation itself compares the key column of the row: the related row need not
// exist, and counting, updating and deleting agree on the rows it matches.
TEST_P(LiveQuerySet, AConditionOnARelationNeedsNoRelatedRow) {
  // No post has id 50. Were the condition to join the post table, the row would drop out and the
  // count below would be 0.
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("comment") + " VALUES (4, 'orphan', 50)"));
  auto n = table<rfx::Comment>().Filter("post", 50).Count();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  auto up = table<rfx::Comment>().Filter("post", 50).Update({{"body", "seen"}});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 1);
  std::vector<rfx::Comment> orphans;
  // A list with one hit and one miss, which also reads back the body the update wrote.
  ASSERT_TRUE(table<rfx::Comment>().Filter("post__in", 50, 51).All(orphans));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].Body, "seen");
  writeCount del = table<rfx::Comment>().Filter("post", 50).Delete();
  ASSERT_TRUE(del.status) << del.status.error().Text();
  EXPECT_EQ(del.rows, 1);
}

// The rule of a required relation runs after its row went: the default still reaches the tags.
TEST_P(LiveQuerySet, SetDefaultOnARequiredRelationWritesTheDefault) {
  const std::string i = GetParam().intType;
  ASSERT_NO_FATAL_FAILURE(table("shelf", {}));
  // NOT NULL rules out a rule that would clear the column on the way to the default.
  ASSERT_NO_FATAL_FAILURE(table("tag", {"owner_id " + i + " NOT NULL"}));
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("shelf") + " VALUES (1), (2)"));
  // Tags 1 and 2 sit on shelf 1, tag 3 on shelf 2. There is no foreign key in the table, so
  // writing 7 works although no shelf 7 exists.
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO " + q("tag") + " VALUES (1, 1), (2, 1), (3, 2)"));
  writeCount del = table<Shelf>().Filter("id", 1).Delete();
  ASSERT_TRUE(del.status) << del.status.error().Text();
  // Counts the shelf alone, not the two tags rewritten after it.
  EXPECT_EQ(del.rows, 1);
  ParamsList shelves;
  ASSERT_TRUE(table<Tag>().OrderBy("id").ValuesFlat(shelves, "owner"));
  ASSERT_EQ(shelves.size(), 3u);
  EXPECT_EQ(ToInt64(shelves[0]), 7);
  EXPECT_EQ(ToInt64(shelves[1]), 7);
  // The tag of the other shelf must be untouched.
  EXPECT_EQ(ToInt64(shelves[2]), 2);
}

TEST_P(LiveQuerySet, ReadsRecordsWithRelatedAndPlainValues) {
  std::vector<rfx::Post> posts;
  auto n = table<rfx::Post>().RelatedSel("user").OrderBy("id").All(posts);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(*n, 2);
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_TRUE(posts[1].User);
  EXPECT_EQ(posts[1].User->Name, "bob");
  // The age shows that the related row itself was read, and not merely its key placed in the
  // record.
  EXPECT_EQ(posts[1].User->Age, 40);

  std::vector<Params> maps;
  auto v = table<rfx::User>().OrderBy("id").Values(maps);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(maps.size(), 3u);
  // With no expressions given, the keys are field names, hence "Name" and not the column's "name".
  EXPECT_EQ(maps[0].at("Name"), sqldb::Value("ann"));
  EXPECT_EQ(ToInt64(maps[2].at("Age")), 40);

  std::vector<ParamsList> lists;
  auto l = table<rfx::User>().Filter("age", 40).OrderBy("-id").ValuesList(lists, "name", "id");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(lists.size(), 2u);
  // Descending by id puts cy (3) ahead of bob (2), and each list follows the order of the
  // requested expressions.
  EXPECT_EQ(lists[0][0], sqldb::Value("cy"));
  EXPECT_EQ(ToInt64(lists[0][1]), 3);

  ParamsList flat;
  auto f = table<rfx::User>().OrderBy("name").ValuesFlat(flat, "name");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(flat, (ParamsList{"ann", "bob", "cy"}));
}

TEST_P(LiveQuerySet, OneWantsExactlyOneRow) {
  rfx::User u;
  // A marker value: a read that finds nothing must leave the record as it was.
  u.Name = "kept";
  auto none = table<rfx::User>().Filter("age", 99).One(u);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows)) << none.error().Text();
  EXPECT_EQ(u.Name, "kept");

  ASSERT_TRUE(table<rfx::User>().Filter("age", 30).One(u));
  EXPECT_EQ(u.Name, "ann");

  // Bob and cy are both 40, the smallest number of matches that One has to refuse.
  const querySet forty = table<rfx::User>().Filter("age", 40);
  auto two = forty.One(u);
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), ErrMultiRows)) << two.error().Text();
  std::vector<rfx::User> all;
  auto n = forty.All(all);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
}

TEST_P(LiveQuerySet, ExistOnAClosedPoolIsTheError) {
  auto yes = table<rfx::User>().Filter("name", "ann").Exist();
  ASSERT_TRUE(yes) << yes.error().Text();
  EXPECT_TRUE(*yes);
  auto no = table<rfx::User>().Filter("name", "zed").Exist();
  ASSERT_TRUE(no) << no.error().Text();
  EXPECT_FALSE(*no);
  ASSERT_TRUE(live_.db().Close());
  auto closed = table<rfx::User>().Exist();
  // Tests the result itself, not the bool in it: a missing row would give a successful result
  // holding false, as for "zed" above.
  EXPECT_FALSE(closed);
}

TEST_P(LiveQuerySet, RawExecGivesRowsAffectedAndTheInsertId) {
  // The same question-mark text runs on each database, including PostgreSQL, whose native
  // placeholders are $1 and $2.
  auto r = rawSet(Sql("UPDATE comment SET body = ? WHERE post_id = ?"), {"x", 1}, &o_).Exec();
  ASSERT_TRUE(r) << r.error().Text();
  auto rows = r->RowsAffected();
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, 2);
  ParamsList bodies;
  ASSERT_TRUE(table<rfx::Comment>().OrderBy("id").ValuesFlat(bodies, "body"));
  EXPECT_EQ(bodies, (ParamsList{"x", "c2", "x"}));

  const Database& d = GetParam();
  if (d.server == testing_sqlpeers::kPostgres) return;  // no insert id there
  // PostgreSQL has returned by now, so an entry without a server is SQLite, whose INTEGER PRIMARY
  // KEY numbers rows by itself; MariaDB needs AUTO_INCREMENT for that.
  const char* ddl = d.server.empty() ? "CREATE TABLE seq (id INTEGER PRIMARY KEY, v INTEGER)"
                                     : "CREATE TABLE seq (id INT AUTO_INCREMENT PRIMARY KEY, v INT)";
  ASSERT_NO_FATAL_FAILURE(exec(ddl));
  const rawSet insert(Sql("INSERT INTO seq (v) VALUES (?)"), {10}, &o_);
  ASSERT_TRUE(insert.Exec());
  // The first Exec inserted 10 under id 1, so this one, with its own argument, gets id 2.
  auto second = insert.SetArgs({20}).Exec();
  ASSERT_TRUE(second) << second.error().Text();
  auto id = second->LastInsertId();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 2);
}

TEST_P(LiveQuerySet, PreparedRawRunsUntilClosed) {
  auto p = rawSet(Sql("UPDATE comment SET post_id = ? WHERE id = ?"), {}, &o_).Prepare();
  ASSERT_TRUE(p) << p.error().Text();
  // Arguments follow the placeholders: 50 is the new post_id, 1 the comment's id.
  auto r = (*p)->Exec({50, 1});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r->RowsAffected(), 1);
  ASSERT_TRUE((*p)->Close());
  auto after = (*p)->Exec({51, 1});
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrStmtClosed));
  sqldb::Value post;
  // Read past the Ormer to see the stored value: 50 proves that the 51 sent after Close never
  // reached the table.
  ASSERT_TRUE(live_.db().QueryRow("SELECT post_id FROM comment WHERE id = 1", {}).Scan({&post}));
  EXPECT_EQ(ToInt64(post), 50);
}

// The database's name becomes part of the test name, where gtest accepts only letters, digits and
// underscores, and no duplicates.
INSTANTIATE_TEST_SUITE_P(Databases, LiveQuerySet, ::testing::ValuesIn(kDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::query_set_live_cases
