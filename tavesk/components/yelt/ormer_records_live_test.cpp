// The Ormer on SQLite and the live PostgreSQL and MariaDB servers, pointed at the registered
// alias with Using: record operations with keys and versions written back, row locks, the
// alias's dialect as the query log shows it, relation loading, many-to-many links, the prepared
// inserter and raw SQL in the alias's zone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/insert_set.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/ormer_models_testing.h"
#include "tavesk/components/yelt/querier_testing.h"
#include "tavesk/components/yelt/query_m2m.h"
#include "tavesk/components/yelt/query_set.h"
#include "tavesk/components/yelt/raw_set.h"
#include "testing/sqlpeers/sqlpeers.h"

namespace tavesk::components::yelt::ormer_live_cases {
namespace {

namespace fx = yelt_ormer_fixture;

using Database = yelt_testing::LiveDatabase;
const auto& kDatabases = yelt_testing::kLiveDatabases;

// The alias's zone: nine hours east, so that a time in it differs from the same time in UTC.
const sqldb::TimeZone& aliasZone() {
  static const sqldb::TimeZone zone = sqldb::TimeZone::Fixed("east-nine", 9 * 3600);
  return zone;
}

// Each test starts with a freshly filled model registry and its own tables, and runs once per
// database. The registry is shared by the whole process, which is why SetUp rebuilds it and
// TearDown empties it.
class LiveOrmer : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    auto st = fx::RegisterAll();
    ASSERT_TRUE(st) << st.error().Text();
    const Database& d = GetParam();
    // A fatal failure inside a helper only leaves the helper, so every call that can fail this way
    // is wrapped to stop SetUp as well.
    ASSERT_NO_FATAL_FAILURE(live_.Open("ormer", d.server, d.driverName, aliasZone()));
    // A skip raised inside Open likewise returns only from Open. Without this line the tables
    // would be created on a database that was never opened.
    if (IsSkipped()) return;
    const std::string i = d.intType;
    ASSERT_NO_FATAL_FAILURE(table("user", {"name VARCHAR(100)", "age " + i, "ver " + i, "profile_id " + i}));
    ASSERT_NO_FATAL_FAILURE(table("user_profile", {"city VARCHAR(100)"}));
    ASSERT_NO_FATAL_FAILURE(table("post", {"title VARCHAR(100)", "user_id " + i}));
    // UNIQUE is what makes the duplicate name in InsertMultiInBulk fail.
    ASSERT_NO_FATAL_FAILURE(table("tag", {"name VARCHAR(100) UNIQUE"}));
    ASSERT_NO_FATAL_FAILURE(table("post_tag", {"post_id " + i, "tag_id " + i, "note VARCHAR(100)"}));
    // Written out by hand because table() gives every table an auto key, and Counter sets its own.
    ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE " + q("counter") + " (" + q("id") + " " + i + " PRIMARY KEY, " +
                                 q("count") + " " + i + ")"));
  }
  void TearDown() override { modelCache.clean(); }

  bool isSqlite() const { return GetParam().server.empty(); }
  bool isPostgres() const { return GetParam().server == testing_sqlpeers::kPostgres; }

  // The quote mark differs between the dialects, and names such as `user` are reserved words on
  // PostgreSQL, so they cannot go unquoted.
  std::string q(std::string_view name) const {
    const std::string Q = live_.dialect()->TableQuote();
    return Q + std::string(name) + Q;
  }
  // Returns void because ASSERT_TRUE needs that. Callers wrap it to notice the failure.
  void exec(const std::string& query) {
    auto r = live_.db().Exec(query, {});
    ASSERT_TRUE(r) << query << ": " << r.error().Text();
  }
  // A table with an auto key "id" and `columns` ("name TYPE").
  void table(const std::string& name, const std::vector<std::string>& columns) {
    const char* key = isSqlite() ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                      : isPostgres() ? "SERIAL PRIMARY KEY"
                                     : "INT AUTO_INCREMENT PRIMARY KEY";
    std::string ddl = "CREATE TABLE " + q(name) + " (" + q("id") + " " + key;
    // Splits at the first space and keeps it with the type: "name VARCHAR(100)" becomes the quoted
    // name followed by " VARCHAR(100)".
    for (const auto& c : columns) ddl += ", " + q(c.substr(0, c.find(' '))) + c.substr(c.find(' '));
    ASSERT_NO_FATAL_FAILURE(exec(ddl + ")"));
  }
  // Returns -1 on failure, a value no row count can equal, so the comparison in the caller fails
  // too.
  int64_t count(const std::string& query) {
    sqldb::Value n;
    auto st = live_.db().QueryRow(query, {}).Scan({&n});
    EXPECT_TRUE(st) << query << ": " << (st ? "" : st.error().Text());
    return st ? ToInt64(n) : -1;
  }
  // A new Ormer pointed at the live alias.
  std::unique_ptr<orm> ormer() {
    auto o = std::make_unique<orm>();
    auto st = o->Using(live_.al()->Name);
    EXPECT_TRUE(st);
    return o;
  }

  yelt_testing::LiveAlias live_;
};

TEST_P(LiveOrmer, InsertUpdateAndDeleteWriteBackKeysAndVersions) {
  auto o = ormer();
  fx::User u;
  u.Name = "ann";
  u.Age = 30;
  auto id = o->Insert(&u);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_GT(*id, 0);
  EXPECT_EQ(u.Id, static_cast<uint64_t>(*id));
  // The fixture starts Ver at 0, and Insert raises it in memory once the row is in.
  EXPECT_EQ(u.Ver, 1u);

  // Another Ormer moves the row on first.
  auto other = ormer();
  fx::User theirs;
  // Only the key is set: a read without column names goes by it and fills in the rest, the version
  // included.
  theirs.Id = u.Id;
  ASSERT_TRUE(other->Read(&theirs));
  EXPECT_EQ(theirs.Name, "ann");
  theirs.Age = 31;
  auto n = other->Update(&theirs);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(theirs.Ver, 2u);

  // Ours is stale: nothing changes, the version stays, and a retry fails again.
  u.Age = 99;
  // The second attempt is the point: had the first failed update raised Ver to 2, it would now
  // match the row and write 99 over the other Ormer's 31.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto stale = o->Update(&u);
    ASSERT_TRUE(stale) << stale.error().Text();
    EXPECT_EQ(*stale, 0);
    EXPECT_EQ(u.Ver, 1u);
  }
  EXPECT_EQ(count("SELECT age FROM " + q("user")), 31);

  // Reading again picks up version 2, so the next update matches and moves both row and record to
  // 3.
  ASSERT_TRUE(o->Read(&u));
  EXPECT_EQ(u.Ver, 2u);
  u.Age = 32;
  auto good = o->Update(&u);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(*good, 1);
  EXPECT_EQ(u.Ver, 3u);

  // Copied before the delete, which sets `u.Id` to 0. The copy still has the key and shows that a
  // delete of no rows leaves it there.
  fx::User gone = u;
  writeCount del = o->Delete(&u);
  ASSERT_TRUE(del.status) << del.status.error().Text();
  EXPECT_EQ(del.rows, 1);
  EXPECT_EQ(u.Id, 0u);
  writeCount none = o->Delete(&gone);
  ASSERT_TRUE(none.status) << none.status.error().Text();
  EXPECT_EQ(none.rows, 0);
  EXPECT_NE(gone.Id, 0u);
}

TEST_P(LiveOrmer, ReadOrCreateInsertsOnlyWhatIsAbsent) {
  auto o = ormer();
  fx::Tag absent;
  absent.Name = "new";
  auto made = o->ReadOrCreate(&absent, "Name");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->created);
  EXPECT_GT(made->id, 0);
  EXPECT_EQ(absent.Id, static_cast<uint64_t>(made->id));

  fx::Tag present;
  present.Name = "new";
  // The lookup names the column where the first one named the field; both find the same row.
  auto found = o->ReadOrCreate(&present, "name");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_FALSE(found->created);
  EXPECT_EQ(found->id, made->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("tag")), 1);
}

// A row read for update inside a transaction stays locked: a second Ormer's update of it ends
// only after the first Ormer committed.
TEST_P(LiveOrmer, ReadForUpdateHoldsTheRowUntilCommit) {
  auto o = ormer();
  fx::Tag t;
  t.Name = "locked";
  ASSERT_TRUE(o->Insert(&t));
  // SQLite has no row locks and no FOR UPDATE clause, so the statement itself is rejected.
  if (isSqlite()) {
    fx::Tag r;
    r.Id = t.Id;
    auto st = o->ReadForUpdate(&r);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("syntax error"), std::string::npos) << st.error().Text();
    return;
  }
  // Outside a transaction the lock would end with the statement, and the writer would have nothing
  // to wait for.
  ASSERT_TRUE(o->Begin());
  fx::Tag mine;
  mine.Id = t.Id;
  auto st = o->ReadForUpdate(&mine);
  ASSERT_TRUE(st) << st.error().Text();

  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  // `theirs`, `events` and `mu` are declared before the thread that uses them. A jthread joins
  // when it is destroyed, so they are still alive then, even if an assertion leaves the test
  // early.
  cx_common::Result<int64_t> theirs = 0;
  std::jthread writer([&] {
    // The writer needs an Ormer of its own: the first one is inside the transaction that holds the
    // lock.
    auto other = ormer();
    fx::Tag same;
    same.Id = t.Id;
    same.Name = "changed";
    theirs = other->Update(&same);
    note("updated");
  });
  // Wait until the server shows the writer's statement waiting for the lock (on MariaDB, whose
  // lock tables need a privilege the test user lacks: the UPDATE still running).
  const std::string waiting = isPostgres()
                                  ? "SELECT COUNT(*) FROM pg_locks WHERE NOT granted"
                                  : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE %'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count(waiting) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Without this check the test could pass although the writer had never been held up. The
  // deadline turns an endless wait into a failure.
  ASSERT_GT(count(waiting), 0) << "the writer never waited for the row";
  // Noted before Commit, because the writer may finish the moment the lock is released and would
  // then be first in the list.
  note("commit");
  ASSERT_TRUE(o->Commit());
  // After the join the writer can no longer touch `theirs` or `events`, so both are read without
  // the mutex.
  writer.join();
  ASSERT_TRUE(theirs) << theirs.error().Text();
  EXPECT_EQ(*theirs, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"commit", "updated"}));
}

TEST_P(LiveOrmer, InsertMultiInBulk) {
  auto o = ormer();
  std::vector<fx::Tag> tags(3);
  tags[0].Name = "a";
  tags[1].Name = "b";
  tags[2].Name = "c";
  // Three records with a bulk of 2 do not divide evenly, so the short last batch is covered as
  // well.
  writeCount wc = o->InsertMulti(2, tags);
  ASSERT_TRUE(wc.status) << wc.status.error().Text();
  EXPECT_EQ(wc.rows, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("tag")), 3);

  // One by one, the second a duplicate: one row more, and the error.
  std::vector<fx::Tag> more(3);
  more[0].Name = "d";
  more[1].Name = "a";
  more[2].Name = "e";
  // A bulk of 1 takes the route that goes record by record: d is stored and gets its key, a fails
  // on the UNIQUE column, and e is never sent, so its Id stays 0.
  writeCount partial = o->InsertMulti(1, more);
  EXPECT_EQ(partial.rows, 1);
  EXPECT_FALSE(partial.status);
  EXPECT_NE(more[0].Id, 0u);
  EXPECT_EQ(more[2].Id, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("tag")), 4);
}

// The statements of one scenario as the query log shows them, in the alias's own dialect.
TEST_P(LiveOrmer, TheAliasDialectWritesTheStatements) {
  // Must come before the first statement, or that statement would be missing from the captured
  // lines.
  const yelt_testing::CapturedDebugLog capture;
  auto o = ormer();
  fx::Tag t;
  t.Name = "a_b";
  ASSERT_TRUE(o->Insert(&t));
  // An underscore is a wildcard in LIKE, so the dialect has to escape it to search for the
  // character itself.
  auto n = o->QueryTable("tag").Filter("name__contains", "_").Count();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  t.Name = "c";
  auto up = o->Update(&t);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 1);
  writeCount del = o->Delete(&t);
  ASSERT_TRUE(del.status) << del.status.error().Text();
  EXPECT_EQ(del.rows, 1);

  std::string all;
  for (const auto& l : capture.Lines()) all += l;
  const Database& d = GetParam();
  std::vector<std::string> expected;
  if (isPostgres()) {
    // PostgreSQL numbers its marks and gets the new key through RETURNING.
    expected = {"INSERT INTO \"tag\" (\"name\") VALUES ($1) RETURNING \"id\"", "LIKE $1",
                "UPDATE \"tag\" SET \"name\" = $1 WHERE \"id\" = $2", "DELETE FROM \"tag\" WHERE \"id\" = $1"};
  } else if (isSqlite()) {
    // SQLite has no default escape character for LIKE, so the clause names one.
    expected = {"INSERT INTO `tag` (`name`) VALUES (?)", "LIKE ? ESCAPE '\\'", "UPDATE `tag` SET `name` = ? WHERE `id` = ?",
                "DELETE FROM `tag` WHERE `id` = ?"};
  } else {
    // BINARY makes the comparison on MariaDB case-sensitive.
    expected = {"INSERT INTO `tag` (`name`) VALUES (?)", "LIKE BINARY ?", "UPDATE `tag` SET `name` = ? WHERE `id` = ?",
                "DELETE FROM `tag` WHERE `id` = ?"};
  }
  for (const auto& e : expected) EXPECT_NE(all.find(e), std::string::npos) << d.name << ": " << e << " in\n" << all;
  EXPECT_NE(all.find("[Queries/" + live_.al()->Name + "]"), std::string::npos) << all;
}

TEST_P(LiveOrmer, InsertOrUpdateTakesTheDialectsForm) {
  auto o = ormer();
  fx::Counter c;
  c.Id = 1;
  c.Count = 5;
  ASSERT_TRUE(o->Insert(&c));
  // The row with key 1 already exists, so the update part runs. The database does the sum, 5 + 1 =
  // 6, while `c.Count` in memory plays no part in it.
  auto up = o->InsertOrUpdate(&c, {"id", "count=count+1"});
  if (isSqlite()) {
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Text(), "`sqlite3` nonsupport InsertOrUpdate in drelm");
    return;
  }
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(count("SELECT " + q("count") + " FROM " + q("counter") + " WHERE " + q("id") + " = 1"), 6);
}

TEST_P(LiveOrmer, LoadRelatedFillsTheRecord) {
  auto o = ormer();
  fx::User u;
  u.Name = "ann";
  ASSERT_TRUE(o->Insert(&u));
  std::vector<fx::Post> posts(4);
  for (size_t i = 0; i < posts.size(); ++i) {
    posts[i].Title = "p" + std::to_string(i);
    // Each post gets its own copy of the user. Only the key in it matters for the foreign key
    // column.
    posts[i].User = std::make_shared<fx::User>(u);
    ASSERT_TRUE(o->Insert(&posts[i]));
  }
  // In descending order the posts are p3, p2, p1, p0; offset 1 skips p3 and limit 2 takes p2 and
  // p1.
  auto n = o->LoadRelated(&u, "Posts", false, 2, 1, "-id");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(u.Posts.size(), 2u);
  EXPECT_EQ(u.Posts[0]->Title, "p2");
  EXPECT_EQ(u.Posts[1]->Title, "p1");

  // Nothing but the key is set, which shows that loading User does not need the foreign key in
  // memory.
  fx::Post p;
  p.Id = posts[3].Id;
  // The limit of 5 is overridden, since the field holds one record.
  auto one = o->LoadRelated(&p, "User", true, 5);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, 1);
  ASSERT_TRUE(p.User);
  EXPECT_EQ(p.User->Name, "ann");

  std::vector<fx::Post> mine;
  // `u.Posts` holds two records by now, but the query goes to the database by the user's key and
  // finds all four.
  auto all = o->QueryRelated(&u, "Posts").OrderBy("id").All(mine);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, 4);
}

TEST_P(LiveOrmer, ManyToManyLinks) {
  auto o = ormer();
  auto owner = std::make_shared<fx::User>();
  owner->Name = "ann";
  ASSERT_TRUE(o->Insert(owner));
  fx::Post p;
  p.Title = "p";
  p.User = owner;
  ASSERT_TRUE(o->Insert(&p));
  std::vector<fx::Tag> tags(7);
  for (size_t i = 0; i < tags.size(); ++i) tags[i].Name = "t" + std::to_string(i);
  // Inserted one by one, because only that route writes the keys back, and every link below needs
  // its tag's key.
  ASSERT_TRUE(o->InsertMulti(1, tags).status);
  const auto m2m = o->QueryM2M(&p, "Tags");
  auto links = [&](const std::string& note) {
    return count("SELECT COUNT(*) FROM " + q("post_tag") + " WHERE " + q("post_id") + " = " + std::to_string(p.Id) +
                 " AND " + q("note") + " = '" + note + "'");
  };

  auto one = m2m.Add(&tags[0], "first");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, 1);
  sqldb::Value post, tag, note;
  // Read without the Ormer, to prove that each key landed in its own column and was not swapped
  // with the other.
  ASSERT_TRUE(live_.db()
                  .QueryRow("SELECT " + q("post_id") + ", " + q("tag_id") + ", " + q("note") + " FROM " + q("post_tag"), {})
                  .Scan({&post, &tag, &note}));
  EXPECT_EQ(ToInt64(post), static_cast<int64_t>(p.Id));
  EXPECT_EQ(ToInt64(tag), static_cast<int64_t>(tags[0].Id));
  EXPECT_EQ(note, sqldb::Value("first"));

  // A list as the first argument stands for one link per element, and the note is repeated in each
  // row.
  auto list = m2m.Add(std::vector<fx::Tag*>{&tags[1], &tags[2]}, "list");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, 2);
  EXPECT_EQ(links("list"), 2);
  // Records after the first argument are further links; only the final plain value goes to the
  // note column.
  auto two = m2m.Add(&tags[3], &tags[4], "pair");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(links("pair"), 2);
  // A bare key works in first place, where it is not mistaken for a column value.
  auto bare = m2m.Add(tags[5].Id, "bare");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(links("bare"), 1);

  // Each operation narrows a copy: a second Exist is not held to the first one's tag.
  for (size_t i : {0, 1, 5}) {
    auto on = m2m.Exist(&tags[i]);
    ASSERT_TRUE(on) << on.error().Text();
    EXPECT_TRUE(*on) << i;
  }
  auto off = m2m.Exist(&tags[6]);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(*off);
  auto n = m2m.Count();
  ASSERT_TRUE(n) << n.error().Text();
  // One, two, two and one links make six; tag 6 was never linked.
  EXPECT_EQ(*n, 6);

  // One tag from the list and one from the pair, which leaves 6 - 2 = 4.
  writeCount removed = m2m.Remove(std::vector<fx::Tag*>{&tags[1], &tags[3]});
  ASSERT_TRUE(removed.status) << removed.status.error().Text();
  EXPECT_EQ(removed.rows, 2);
  n = m2m.Count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4);

  writeCount cleared = m2m.Clear();
  ASSERT_TRUE(cleared.status) << cleared.status.error().Text();
  EXPECT_EQ(cleared.rows, 4);
  auto after = m2m.Exist(&tags[0]);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_FALSE(*after);
  n = m2m.Count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  // The reverse side reaches the same link table.
  ASSERT_TRUE(m2m.Add(&tags[6], "back"));
  // From the tag's side the two key columns change roles: the tag is now the owner and the post is
  // looked for.
  auto fromTag = o->QueryM2M(&tags[6], "Posts").Exist(&p);
  ASSERT_TRUE(fromTag) << fromTag.error().Text();
  EXPECT_TRUE(*fromTag);
}

TEST_P(LiveOrmer, ThePreparedInserterWritesEachIdBack) {
  auto o = ormer();
  // Only the model is taken from the temporary record. The inserter points back at `o`, which is
  // declared first and so destroyed last.
  auto ins = o->QueryTable(fx::Tag{}).PrepareInsert();
  ASSERT_TRUE(ins) << ins.error().Text();
  std::vector<fx::Tag> tags(3);
  for (size_t i = 0; i < tags.size(); ++i) {
    tags[i].Name = "t" + std::to_string(i);
    auto id = (*ins)->Insert(&tags[i]);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(tags[i].Id, static_cast<uint64_t>(*id));
  }
  // One statement serves all three inserts, and each record must get its own new key, not the
  // first one again.
  EXPECT_LT(tags[0].Id, tags[1].Id);
  EXPECT_LT(tags[1].Id, tags[2].Id);
  ASSERT_TRUE((*ins)->Close());
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("tag")), 3);
}

// A fresh Ormer's raw SQL, before any record operation: the dialect's marks, and time
// arguments written in the alias's zone.
TEST_P(LiveOrmer, RawRunsInTheAliasDialectAndZone) {
  auto o = ormer();
  // This moment is 05:06:07 on 4 March 2021 in UTC. Nine hours on, in the alias's zone, it reads
  // 14:06:07, which is the text expected below.
  const sqldb::Time at{cx_common::WallTime(std::chrono::seconds(1614834367)), sqldb::TimeZone::UTC()};
  // No user 7 exists; the tables declare no foreign keys, so the row is accepted. The question
  // marks are written the same way for every database.
  auto r = o->Raw("INSERT INTO post (title, user_id) VALUES (?, ?)", {at, 7}).Exec();
  ASSERT_TRUE(r) << r.error().Text();
  ParamsList titles;
  // The title column is text, so the time comes back exactly as it was written, with no conversion
  // on the way.
  auto n = o->QueryTable("post").ValuesFlat(titles, "title");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(titles, (ParamsList{"2021-03-04 14:06:07"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, LiveOrmer, ::testing::ValuesIn(kDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::ormer_live_cases
