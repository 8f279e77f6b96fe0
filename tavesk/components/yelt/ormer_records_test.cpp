// The Ormer's record operations, relations, table queries and prepared inserts against the
// recording querier (the MySQL dialect of an alias that is not registered): keys and versions
// written back, misuse refused before anything is sent, the statements relation loading sends,
// and the back-references a related read sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/insert_set.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/ormer_models_testing.h"
#include "tavesk/components/yelt/querier_testing.h"
#include "tavesk/components/yelt/query_m2m.h"
#include "tavesk/components/yelt/query_set.h"

namespace tavesk::components::yelt::ormer_record_cases {
namespace {

namespace fx = yelt_ormer_fixture;
namespace yelt = tavesk::components::yelt;

// Stands for the reply to an update, a delete or a bulk insert. The count is what the Ormer judges
// by: 0 means no row matched, which is a result and not an error.
yelt_testing::Answer affected(int64_t n) {
  yelt_testing::Answer a;
  a.rowsAffected = n;
  return a;
}
// Stands for the reply to a single-row insert: the id given here is the one the Ormer writes into
// the record's auto key.
yelt_testing::Answer insertedId(int64_t id) {
  yelt_testing::Answer a;
  a.lastInsertId = id;
  return a;
}
// The text comes back unchanged in the error the Ormer returns, so a case can tell its own failure
// from another one.
yelt_testing::Answer failing(std::string text) {
  yelt_testing::Answer a;
  a.error = cx_common::Error(cx_common::ErrorKind::kUnavailable, std::move(text));
  return a;
}
// Rows of as many columns as the first row has values.
yelt_testing::Answer rowsOf(std::vector<std::vector<sqldb::Value>> rows) {
  yelt_testing::Answer a;
  // The width is taken from the first row, so `rows` must not be empty, and this has to run before
  // the rows are moved away. The names c0, c1 and so on match no field: values reach the records
  // by position, in the order the statement selects its columns.
  for (size_t i = 0; i < rows.front().size(); ++i) a.columns.push_back("c" + std::to_string(i));
  a.rows = std::move(rows);
  return a;
}

// The text a call throws with, or "" when it throws nothing.
template <typename F>
std::string panicOf(F&& f) {
  // Only a Panic is turned into text. Another exception passes through and fails the case, and a
  // call that wrongly goes through shows up as "" against the expected message.
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

// Gives each case its own Ormer and its own recording querier. A case queues answers with Answer()
// before the call that consumes them, in the order the statements are sent, then reads the
// statements back from Calls().
class OrmerRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = fx::RegisterAll();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(o_.Using("ormer-records-unregistered"));
    // This has to follow Using, which installs a querier of its own. In the other order the
    // statements would go to the unregistered alias and fail there.
    o_.db = rec_;
  }
  // The model cache is shared by the whole process, so it is emptied for the next case to register
  // its models afresh.
  void TearDown() override { modelCache.clean(); }

  // Shared with the Ormer: the case keeps this handle to queue answers and read calls while the
  // Ormer sends through the same object.
  std::shared_ptr<yelt_testing::RecordingQuerier> rec_ = std::make_shared<yelt_testing::RecordingQuerier>();
  orm o_;
};

// The id the querier reports goes into the key field as well as into the result, and the version
// starts at 1: a User with Ver 0 comes out with Id 41 and Ver 1.
TEST_F(OrmerRecords, InsertWritesTheIdAndCountsTheVersion) {
  fx::User u;
  u.Name = "ann";
  rec_->Answer(insertedId(41));
  auto id = o_.Insert(&u);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 41);
  EXPECT_EQ(u.Id, 41u);
  EXPECT_EQ(u.Ver, 1u);
  ASSERT_EQ(rec_->Calls().size(), 1u);
  // The auto key is left out of the column list because the database assigns it, while the version
  // column is sent like any other.
  EXPECT_EQ(rec_->Calls()[0].query, "INSERT INTO `user` (`name`, `age`, `ver`, `profile_id`) VALUES (?, ?, ?, ?)");

  // A failed insert writes nothing back.
  fx::User v;
  // Here only the refusal can be checked, as the record belongs to a temporary pointer. The second
  // insert keeps its pointer so that Id and Ver can be looked at afterwards.
  rec_->Answer(failing("gone"));
  EXPECT_FALSE(o_.Insert(std::make_shared<fx::User>(v)));
  auto shared = std::make_shared<fx::User>();
  rec_->Answer(failing("gone"));
  EXPECT_FALSE(o_.Insert(shared));
  EXPECT_EQ(shared->Id, 0u);
  EXPECT_EQ(shared->Ver, 0u);
}

// The version advances only after an update that changed exactly one row.
TEST_F(OrmerRecords, UpdateAdvancesTheVersionOnlyWhenOneRowChanged) {
  // `ok` and `ver` are separate because they differ in the middle case: an update that matches no
  // row succeeds with a count, yet must leave the version alone.
  struct Case {
    const char* name;
    yelt_testing::Answer answer;
    bool ok;
    uint32_t ver;
  };
  const Case cases[] = {
      {"one row", affected(1), true, 4},
      {"another writer won", affected(0), true, 3},
      {"the statement failed", failing("gone"), false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::User u;
    u.Id = 7;
    u.Ver = 3;
    // The querier lives through all the rows of the table, so its calls are dropped here to keep
    // the count below at one per row.
    rec_->ClearCalls();
    rec_->Answer(c.answer);
    auto n = o_.Update(&u);
    EXPECT_EQ(n.has_value(), c.ok);
    EXPECT_EQ(u.Ver, c.ver);
    ASSERT_EQ(rec_->Calls().size(), 1u);
    // The old version is part of the condition. With Id 7 and Ver 3 the row matches only while it
    // still holds version 3; if another writer has moved it to 4, no row changes. The database
    // adds the 1 itself, and the record follows from 3 to 4 only when one row is reported.
    EXPECT_EQ(rec_->Calls()[0].query,
              "UPDATE `user` SET `name` = ?, `age` = ?, `profile_id` = ?, `ver` = `ver` + 1 WHERE `id` = ? AND "
              "`ver` = ?");
  }
}

// A key of 0 marks a record that is no longer stored. Clearing it after a delete that removed
// nothing would lose the key 9 of a row the caller may still need to look up.
TEST_F(OrmerRecords, DeleteClearsTheAutoKeyOnlyWhenARowWent) {
  fx::Tag t;
  t.Id = 9;
  rec_->Answer(affected(0));
  // writeCount carries the rows and the status side by side, so "nothing deleted" reads as 0 rows
  // with a good status.
  writeCount none = o_.Delete(&t);
  ASSERT_TRUE(none.status) << none.status.error().Text();
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(t.Id, 9u);
  rec_->Answer(affected(1));
  writeCount one = o_.Delete(&t);
  ASSERT_TRUE(one.status) << one.status.error().Text();
  EXPECT_EQ(one.rows, 1);
  EXPECT_EQ(t.Id, 0u);
}

// With bulk 1 each record has its own statement, so each gets its own id back. The count tells how
// many went in before the failure: 1 here, with tags[0] holding key 5 and tags[1] still 0.
TEST_F(OrmerRecords, InsertMultiOneByOneStopsAtTheFirstFailure) {
  std::vector<fx::Tag> tags(3);
  rec_->Answer(insertedId(5));
  rec_->Answer(failing("duplicate"));
  // Two answers are queued for three records, since the second one fails and the third must not be
  // sent.
  writeCount wc = o_.InsertMulti(1, tags);
  EXPECT_EQ(wc.rows, 1);
  ASSERT_FALSE(wc.status);
  EXPECT_EQ(wc.status.error().Text(), "duplicate");
  EXPECT_EQ(tags[0].Id, 5u);
  EXPECT_EQ(tags[1].Id, 0u);
  EXPECT_EQ(rec_->Calls().size(), 2u) << "the third record was sent after the second failed";

  // Bulk 2 sends rows two at a time.
  rec_->ClearCalls();
  // A list of shared pointers is taken as well as a list of records. Three records in steps of two
  // make two statements, of two rows and one row, and the result adds up their counts: 2 + 1 = 3.
  std::vector<std::shared_ptr<fx::Tag>> shared{std::make_shared<fx::Tag>(), std::make_shared<fx::Tag>(),
                                               std::make_shared<fx::Tag>()};
  rec_->Answer(affected(2));
  rec_->Answer(affected(1));
  writeCount bulk = o_.InsertMulti(2, shared);
  ASSERT_TRUE(bulk.status) << bulk.status.error().Text();
  EXPECT_EQ(bulk.rows, 3);
  ASSERT_EQ(rec_->Calls().size(), 2u);
  EXPECT_EQ(rec_->Calls()[0].query, "INSERT INTO `tag` (`name`) VALUES (?), (?)");
}

TEST_F(OrmerRecords, InsertMultiWantsANonEmptyList) {
  std::vector<fx::Tag> empty;
  fx::Tag one;
  // A pointer to one record and a record by itself are refused just like an empty list. These are
  // returned as ErrArgs and not thrown, unlike the misuse of the single-record calls.
  for (writeCount wc : {o_.InsertMulti(1, empty), o_.InsertMulti(2, empty), o_.InsertMulti(1, &one),
                        o_.InsertMulti(2, one)}) {
    EXPECT_EQ(wc.rows, 0);
    ASSERT_FALSE(wc.status);
    EXPECT_TRUE(Is(wc.status.error(), ErrArgs)) << wc.status.error().Text();
  }
  EXPECT_TRUE(rec_->Calls().empty());
}

// These mistakes are in the calling code, not in the data, so they are thrown as a Panic. The
// check at the end shows that none of them reached the querier.
TEST_F(OrmerRecords, MisuseIsRefusedBeforeAnythingIsSent) {
  fx::User u;
  // The record has a key, so a missing key cannot be what the calls below complain about.
  u.Id = 1;
  fx::Stray stray;
  const std::string byValue = "<Ormer> cannot use non-ptr model struct `example.org/ormer.User`";
  EXPECT_EQ(panicOf([&] { (void)o_.Read(u); }), byValue);
  EXPECT_EQ(panicOf([&] { (void)o_.Insert(u); }), byValue);
  EXPECT_EQ(panicOf([&] { (void)o_.Update(u); }), byValue);
  EXPECT_EQ(panicOf([&] { (void)o_.Delete(u); }), byValue);
  EXPECT_EQ(panicOf([&] { (void)o_.LoadRelated(u, "Posts"); }), byValue);
  EXPECT_EQ(panicOf([&] { (void)o_.Insert(&stray); }),
            "<Ormer> table: `example.org/ormer.Stray` not found, make sure it was registered with `RegisterModel()`");
  // The model is known from the pointer's type, so the message can name it although there is no
  // record to look at.
  EXPECT_EQ(panicOf([&] { (void)o_.Insert(static_cast<fx::User*>(nullptr)); }),
            "<Ormer> cannot use a null reference to model struct `example.org/ormer.User`");
  EXPECT_EQ(panicOf([&] { (void)o_.QueryRelated(&u, "Nothing"); }),
            "<Ormer> cannot find field `Nothing` for model `example.org/ormer.User`");
  EXPECT_TRUE(rec_->Calls().empty());
}

// A name is turned into snake case before the lookup, so "UserProfile" finds user_profile and an
// unknown "NoSuchThing" is reported as no_such_thing. A record passed by value is accepted here,
// unlike in Read or Insert.
TEST_F(OrmerRecords, QueryTableByNameOrType) {
  querySet byName = o_.QueryTable("UserProfile");
  EXPECT_EQ(byName.model()->table, "user_profile");
  EXPECT_EQ(byName.GetCond(), nullptr);
  fx::Post p;
  EXPECT_EQ(o_.QueryTable(&p).model()->table, "post");
  EXPECT_EQ(o_.QueryTable(std::make_shared<fx::Tag>()).model()->table, "tag");
  EXPECT_EQ(o_.QueryTable(fx::Counter{}).model()->table, "counter");
  EXPECT_EQ(panicOf([&] { (void)o_.QueryTable("NoSuchThing"); }),
            "<Ormer.QueryTable> table name: `no_such_thing` not exists");
  EXPECT_EQ(panicOf([&] { (void)o_.QueryTable(fx::Stray{}); }),
            "<Ormer.QueryTable> table name: `example.org/ormer.Stray` not exists");
}

TEST_F(OrmerRecords, LoadRelatedReadsOneRecordForAForeignKey) {
  fx::Post p;
  p.Id = 12;
  // The values are the user's id, name, age, version and profile_id, in that order; the null
  // stands for a user without a profile.
  rec_->Answer(rowsOf({{int64_t{3}, "ann", int64_t{30}, int64_t{2}, nullptr}}));
  // `true` asks for the related records of the loaded user too, and 5 is a limit. A foreign key
  // leads to one record at most, so the statement still says LIMIT 1.
  auto n = o_.LoadRelated(&p, "User", true, 5);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(p.User);
  EXPECT_EQ(p.User->Id, 3u);
  EXPECT_EQ(p.User->Name, "ann");
  ASSERT_EQ(rec_->Calls().size(), 1u);
  const std::string& query = rec_->Calls()[0].query;
  // Depth 2 joins the user's profile (T1) before the post the condition names (T2).
  EXPECT_TRUE(query.ends_with("INNER JOIN `post` T2 ON T2.`user_id` = T0.`id` WHERE T2.`id` = ? LIMIT 1")) << query;
  // The condition goes by the post's own key, 12, and not by the user's key, so the post does not
  // need to know its user beforehand.
  EXPECT_EQ(rec_->Calls()[0].args, (sqldb::Args{uint64_t{12}}));

  // No row: the field stays as it was.
  fx::Post q;
  // No answer is queued for this read, which makes it come back without a row.
  q.Id = 13;
  auto none = o_.LoadRelated(&q, "User");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
  EXPECT_FALSE(q.User);
}

TEST_F(OrmerRecords, LoadRelatedOfAListTakesLimitOffsetAndOrder) {
  fx::User u;
  u.Id = 4;
  // A leftover entry, to show that loading replaces the list: two posts are expected afterwards,
  // not three.
  u.Posts.push_back(std::make_shared<fx::Post>());
  rec_->Answer(rowsOf({{int64_t{8}, "b", int64_t{4}}, {int64_t{6}, "a", int64_t{4}}}));
  // The options after the field name are depth, limit, offset and order: no related records, at
  // most 2 posts, skipping 1, by descending id.
  auto n = o_.LoadRelated(&u, "Posts", false, 2, 1, "-id");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(u.Posts.size(), 2u);
  EXPECT_EQ(u.Posts[0]->Id, 8u);
  EXPECT_EQ(u.Posts[1]->Title, "a");
  ASSERT_EQ(rec_->Calls().size(), 1u);
  const std::string& query = rec_->Calls()[0].query;
  EXPECT_TRUE(query.ends_with("WHERE T0.`user_id` = ? ORDER BY T0.`id` DESC LIMIT 2 OFFSET 1")) << query;
}

TEST_F(OrmerRecords, RelationsRefuseWhatTheyCannotLoad) {
  fx::User u;
  u.Id = 1;
  // Name is a plain column, so there is nothing to follow from it.
  EXPECT_EQ(panicOf([&] { (void)o_.LoadRelated(&u, "Name"); }),
            "<Ormer> name `Name` for model `example.org/ormer.User` is not an available rel/reverse field");
  // Without a key there is no value to match the posts against. The Panic carries ErrMissPK, so
  // this case catches it itself to compare the error and not just the text.
  fx::User keyless;
  try {
    (void)o_.QueryRelated(&keyless, "Posts");
    ADD_FAILURE() << "a record without key was taken";
  } catch (const Panic& p) {
    EXPECT_TRUE(Is(p.Error(), ErrMissPK)) << p.what();
  }
  fx::Post p;
  p.Id = 2;
  // A post's User is a relation, but a foreign key has no link table to add to or remove from.
  EXPECT_EQ(panicOf([&] { (void)o_.QueryM2M(&p, "User"); }),
            "<Ormer.QueryM2M> model `example.org/ormer.Post` . name `User` is not a m2m field");
  fx::UserProfile profile;
  profile.Id = 3;
  EXPECT_EQ(panicOf([&] { (void)o_.LoadRelated(&profile, "User"); }),
            "<Ormer> name `User` for model `example.org/ormer.UserProfile` is a back-reference (yelt::BackRel), "
            "which cannot hold a loaded record");
  EXPECT_TRUE(rec_->Calls().empty());
}

// A read with related records points each profile back at its user without owning it: the user
// is freed once the caller lets go of it.
TEST_F(OrmerRecords, RelatedReadsSetBackReferencesThatDoNotOwn) {
  // user (id, name, age, ver, profile_id), then its profile (id, city).
  const yelt_testing::Answer rows = rowsOf({{int64_t{1}, "ann", int64_t{30}, int64_t{1}, int64_t{5}, int64_t{5}, "Oslo"},
                                           {int64_t{2}, "bob", int64_t{40}, int64_t{1}, int64_t{6}, int64_t{6}, "Rome"}});
  rec_->Answer(rows);
  std::vector<std::shared_ptr<fx::User>> users;
  auto n = o_.QueryTable("user").RelatedSel().OrderBy("id").All(users);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(users.size(), 2u);
  for (const auto& u : users) {
    ASSERT_TRUE(u->Profile);
    // The rows pair user 1 with profile 5 and user 2 with profile 6, so a profile given to the
    // wrong user would break this sum.
    EXPECT_EQ(u->Profile->Id, u->Id + 4);
    EXPECT_EQ(u->Profile->User.lock(), u) << "the back-reference does not reach its user";
  }
  EXPECT_EQ(users[1]->Profile->City, "Rome");
  const std::weak_ptr<fx::User> first = users[0];
  // Holding the profile lets it outlive its user. If it owned the user, the two would keep each
  // other alive and clearing the list would free neither.
  const std::shared_ptr<fx::UserProfile> kept = users[0]->Profile;
  users.clear();
  EXPECT_TRUE(first.expired()) << "the profile keeps its user alive";
  EXPECT_TRUE(kept->User.expired());

  // A list of records holds moved copies: the back-reference is empty, never dangling.
  rec_->Answer(rows);
  // A back-reference can only follow a user that a shared pointer owns. Users held by value in
  // this vector have no such owner, so lock() would give null.
  std::vector<fx::User> plain;
  ASSERT_TRUE(o_.QueryTable("user").RelatedSel().All(plain));
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_TRUE(plain[0].Profile);
  EXPECT_TRUE(plain[0].Profile->User.expired());
}

// A model that is wrong on purpose: its back-reference is declared as a foreign key, which would
// need a field able to hold the related record.
struct BadBack {
  uint64_t Id = 0;
  yelt::BackRel<fx::User> Owner;
};
YELT_MODEL(BadBack, "example.org/ormer", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Owner, "rel(fk)"))

TEST_F(OrmerRecords, ABackReferenceMustBeReverseOne) {
  // SetUp has already registered the fixture's models, so they are dropped to leave BadBack as the
  // only one.
  modelCache.clean();
  auto st = RegisterModel<BadBack>();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "<RegisterModel> model `example.org/ormer.BadBack`: field `Owner`: a yelt::BackRel needs reverse(one)");
}

TEST_F(OrmerRecords, TheInserterRunsItsStatementUntilClosed) {
  // Logging has to be captured before the inserter is prepared. The three runs are still logged
  // after Debug goes false below, because the inserter keeps the setting it was made with.
  const yelt_testing::CapturedDebugLog capture;
  auto ins = o_.QueryTable("tag").PrepareInsert();
  Debug = false;  // read when the inserter is made
  ASSERT_TRUE(ins) << ins.error().Text();
  std::vector<fx::Tag> tags(3);
  for (int i = 0; i < 3; ++i) {
    // The ids are 20, 21 and 22, so a key written to the wrong record would be noticed.
    rec_->Answer(insertedId(20 + i));
    auto id = (*ins)->Insert(&tags[i]);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(tags[i].Id, static_cast<uint64_t>(20 + i));
  }
  int runs = 0;
  for (const auto& l : capture.Lines()) runs += l.find("st.Exec") != std::string::npos;
  EXPECT_EQ(runs, 3);

  fx::User other;
  EXPECT_EQ(panicOf([&] { (void)(*ins)->Insert(&other); }),
            "<Inserter.Insert> need model `example.org/ormer.Tag` but found `example.org/ormer.User`");
  EXPECT_EQ(panicOf([&] { (void)(*ins)->Insert(tags[0]); }),
            "<Inserter.Insert> cannot use non-ptr model struct `example.org/ormer.Tag`");
  ASSERT_TRUE((*ins)->Close());
  // After Close the inserter refuses both Insert and another Close with ErrStmtClosed, returned
  // and not thrown.
  auto after = (*ins)->Insert(&tags[0]);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrStmtClosed));
  auto again = (*ins)->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrStmtClosed));
  int prepared = 0, closes = 0;
  for (const auto& c : rec_->Calls()) {
    prepared += c.operation == "db.Prepare";
    closes += c.operation == "st.Close";
  }
  // Three inserts share one preparation, and the refused second Close never reaches the statement,
  // so one close is recorded for two calls.
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(closes, 1);
}

TEST_F(OrmerRecords, ManyToManyAddSendsOneRowPerLinkWithTheExtraValue) {
  fx::Post p;
  p.Id = 1;
  fx::Tag a, b;
  a.Id = 10;
  b.Id = 11;
  auto m2m = o_.QueryM2M(&p, "Tags");
  rec_->Answer(affected(2));
  // The records come first and the values for the link table's other columns after them. The one
  // "note" is repeated in each row, giving 1, 10, "note" and then 1, 11, "note".
  auto n = m2m.Add(&a, &b, "note");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(rec_->Calls().size(), 1u);
  EXPECT_EQ(rec_->Calls()[0].query, "INSERT INTO `post_tag` (`post_id`, `tag_id`, `note`) VALUES (?, ?, ?), (?, ?, ?)");
  EXPECT_EQ(rec_->Calls()[0].args, (sqldb::Args{uint64_t{1}, uint64_t{10}, "note", uint64_t{1}, uint64_t{11}, "note"}));

  // A list links each of its records, in the same one statement.
  rec_->ClearCalls();
  rec_->Answer(affected(2));
  // The rows follow the order of the list: b comes first, so 11 is bound before 10.
  auto list = m2m.Add(std::vector<fx::Tag*>{&b, &a}, "n");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(rec_->Calls().size(), 1u);
  EXPECT_EQ(rec_->Calls()[0].args, (sqldb::Args{uint64_t{1}, uint64_t{11}, "n", uint64_t{1}, uint64_t{10}, "n"}));

  // Removing a list reads the matching links' keys through one IN over the linked keys.
  rec_->ClearCalls();
  writeCount removed = m2m.Remove(std::vector<fx::Tag*>{&a, &b});
  ASSERT_TRUE(removed.status) << removed.status.error().Text();
  ASSERT_FALSE(rec_->Calls().empty());
  EXPECT_NE(rec_->Calls()[0].query.find("WHERE T0.`post_id` = ? AND T0.`tag_id` IN (?, ?)"), std::string::npos)
      << rec_->Calls()[0].query;
  EXPECT_EQ(rec_->Calls()[0].args, (sqldb::Args{uint64_t{1}, uint64_t{10}, uint64_t{11}}));
  // The count starts over here. The Add below is the one call allowed, and the refusals after it
  // must leave the count at 1.
  rec_->ClearCalls();
  rec_->Answer(affected(1));
  ASSERT_TRUE(m2m.Add(&a, "again"));

  fx::Tag keyless;
  fx::Post keylessPost;
  try {
    (void)m2m.Add(&keyless, "x");
    ADD_FAILURE() << "a linked record without key was taken";
  } catch (const Panic& e) {
    EXPECT_TRUE(Is(e.Error(), ErrMissPK)) << e.what();
  }
  try {
    (void)o_.QueryM2M(&keylessPost, "Tags").Add(&a, "x");
    ADD_FAILURE() << "a record without key was taken";
  } catch (const Panic& e) {
    EXPECT_TRUE(Is(e.Error(), ErrMissPK)) << e.what();
  }
  // The key is set so that the wrong model is the only thing left to refuse.
  fx::User notATag;
  notATag.Id = 3;
  EXPECT_EQ(panicOf([&] { (void)m2m.Add(&notATag, "x"); }),
            "<QueryM2Mer.Add> need model `example.org/ormer.Tag` but found `example.org/ormer.User`");
  // The link model has a `note` column besides its two keys, so a value for it is required.
  // Leaving it out gives an error in the result, not a Panic.
  auto short_ = m2m.Add(&a);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Text(), "<QueryM2Mer.Add> model `example.org/ormer.PostTag` has 1 other columns, given 0 values");
  EXPECT_EQ(rec_->Calls().size(), 1u);
}

}  // namespace
}  // namespace tavesk::components::yelt::ormer_record_cases
