// Registration and BootStrap: a small schema with every kind of relation wired pointer by pointer,
// the refusals with their messages, a BootStrap that fails and is retried, and the table hooks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavesk/components/yelt/models.h"

namespace yelt_blog_fixture {

namespace yelt = tavesk::components::yelt;

// Forward declarations are needed because the records refer to each other in a cycle: User names
// Profile and Post before either is defined, and Post names User back. Rel and std::shared_ptr are
// used here with types that are still incomplete.
struct Profile;
struct Post;
struct Tag;
struct Category;

// User 1-1 Profile; Post n-1 User; Post m-m Tag through a generated link; Post m-m Category
// through PostCategory, which has a column of its own.
struct User {
  int64_t Id = 0;
  std::string Name;
  // The type is spelled with its namespace because the member has the same name as the struct.
  // Inside the class a bare Profile would change meaning once the member is declared, which C++
  // does not allow. The expected addrValue strings in the wiring test carry the same qualified
  // spelling.
  yelt::Rel<yelt_blog_fixture::Profile> Profile;
  std::vector<std::shared_ptr<yelt_blog_fixture::Post>> Posts;
};
// Profile is the owning side of the one-to-one relation, so it gets the column profile_id. Posts
// is only the far end of Post.User and gets no column, which leaves id, name and profile_id in
// dbcols.
YELT_MODEL(User, "example.org/blog", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100)"),
           YELT_FIELD(Profile, "rel(one)"), YELT_FIELD(Posts, "reverse(many)"))

struct Profile {
  int64_t Id = 0;
  int32_t Age = 0;
  yelt::Rel<yelt_blog_fixture::User> User;
};
// reverse(one) pairs with the rel(one) in User. The link is stored on the user table, so this
// field has no column here.
YELT_MODEL(Profile, "example.org/blog", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Age, ""),
           YELT_FIELD(User, "reverse(one)"))

struct Tag {
  int64_t Id = 0;
  std::string Name;
};
// Tag declares no way back to Post on purpose. That makes BootStrap generate the fields Post and
// PostTags on this model, which the wiring test then looks up.
YELT_MODEL(Tag, "example.org/blog", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, ""))

struct Category {
  int64_t Id = 0;
  std::string Name;
  std::vector<std::shared_ptr<yelt_blog_fixture::Post>> Posts;
};
// Unlike Tag, this model declares its end of the many-to-many relation. Post.Categories must
// therefore pair with this Posts member and not with a generated field.
YELT_MODEL(Category, "example.org/blog", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, ""),
           YELT_FIELD(Posts, "reverse(many)"))

struct PostCategory {
  int64_t Id = 0;
  yelt::Rel<yelt_blog_fixture::Post> Post;
  yelt::Rel<yelt_blog_fixture::Category> Category;
  std::string Note;
};
// A declared link model needs one rel(fk) to each side, because the wiring finds Post.Categories'
// two ends here. Neither key has an on_delete tag, and the wiring test expects cascade for Post,
// so that is the value when the tag is absent.
YELT_MODEL(PostCategory, "example.org/blog", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Post, "rel(fk)"),
           YELT_FIELD(Category, "rel(fk)"), YELT_FIELD(Note, "null"))

struct Post {
  int64_t Id = 0;
  std::string Title;
  yelt::Rel<yelt_blog_fixture::User> User;
  std::vector<std::shared_ptr<yelt_blog_fixture::Tag>> Tags;
  std::vector<std::shared_ptr<yelt_blog_fixture::Category>> Categories;
};
// Tags names no link, so BootStrap makes the model PostTags with the table post_tags. Categories
// names its link by full name, which is the package path, a dot and the type name. Neither list
// has a column on the post table; only User does, as user_id.
YELT_MODEL(Post, "example.org/blog", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Title, ""),
           YELT_FIELD(User, "rel(fk);on_delete(cascade)"), YELT_FIELD(Tags, "rel(m2m)"),
           YELT_FIELD(Categories, "rel(m2m);rel_through(example.org/blog.PostCategory)"))

// ---- models that registration refuses ----------------------------------------------------------

struct Twice {
  int64_t Id = 0;
  std::string Name;
};
// The second mapping of Name has its own column, n2, so the columns do not clash and the refusal
// can come only from the repeated field name.
YELT_MODEL(Twice, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Name, ""), YELT_FIELD(Name, "column(n2)"))

struct SameColumn {
  int64_t Id = 0;
  std::string A, B;
};
// The reverse of Twice: the field names differ and only the column x is shared. The message names
// B, the later field, since A had already taken the column.
YELT_MODEL(SameColumn, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(A, "column(x)"), YELT_FIELD(B, "column(x)"))

struct NoKey {
  int64_t Id = 0;
};
// A member called Id is not taken as the key by its name alone; without pk or auto in its tag the
// model has no primary key.
YELT_MODEL(NoKey, "example.org/bad", YELT_FIELD(Id, ""))

struct TwoKeys {
  int64_t Id = 0, Other = 0;
};
// The first pk is accepted and the second is refused, so the message names Other and not Id.
YELT_MODEL(TwoKeys, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Other, "pk"))

struct BadOnDelete {
  int64_t Id = 0;
  yelt::Rel<yelt_blog_fixture::User> Owner;
};
// The relation itself is valid, which leaves the word in on_delete as the only reason to refuse
// the model.
YELT_MODEL(BadOnDelete, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Owner, "rel(fk);on_delete(explode)"))

struct SetNullNeedsNull {
  int64_t Id = 0;
  yelt::Rel<yelt_blog_fixture::User> Owner;
};
// Setting the reference to null on delete needs a column that may hold null, so set_null is valid
// only together with the null tag, which is left out here.
YELT_MODEL(SetNullNeedsNull, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Owner, "rel(fk);on_delete(set_null)"))

struct RelOnInt {
  int64_t Id = 0;
  int64_t OwnerId = 0;
};
// A foreign key must be declared on a relation field. A plain integer that holds the other
// record's id carries no related type, so rel(fk) has nothing to point to.
YELT_MODEL(RelOnInt, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(OwnerId, "rel(fk)"))

struct RelWithoutTag {
  int64_t Id = 0;
  yelt::Rel<yelt_blog_fixture::User> Owner;
};
// The opposite of RelOnInt: the type is a reference but the tag does not say which kind. fk, one
// and reverse(one) would all fit this type, so registration asks for one of them.
YELT_MODEL(RelWithoutTag, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Owner, ""))

struct ManyOnOne {
  int64_t Id = 0;
  yelt::Rel<yelt_blog_fixture::User> Owner;
};
// A Rel holds one record, while a many-to-many field has to hold a list of them.
YELT_MODEL(ManyOnOne, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Owner, "rel(m2m)"))

struct UnknownRel {
  int64_t Id = 0;
  yelt::Rel<yelt_blog_fixture::User> Owner;
};
// many is a word of reverse, not of rel. The tag shows that the two vocabularies are kept apart.
YELT_MODEL(UnknownRel, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Owner, "rel(many)"))

struct BackquoteColumn {
  int64_t Id = 0;
  std::string Name;
};
// A backquote is what MySQL puts around identifiers, so a name that contains one would end the
// quoting early in generated SQL.
YELT_MODEL(BackquoteColumn, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Name, "column(na`me)"))

struct DoubleQuoteColumn {
  int64_t Id = 0;
  std::string Name;
};
// The same rule for the double quote, which standard SQL uses around identifiers. Both characters
// are refused for a column, whatever database is used later.
YELT_MODEL(DoubleQuoteColumn, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Name, "column(na\"me)"))

struct NulColumn {
  int64_t Id = 0;
  std::string Name;
};
// The length is given by hand because a view built from a plain literal stops at the NUL.
// column(na has 9 characters, the NUL is the tenth, and me) brings the total to 13. Without the 13
// the tag would end before its closing bracket and the column check would not be reached.
YELT_MODEL(NulColumn, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Name, std::string_view("column(na\0me)", 13)))

struct QuotedLinkTable {
  int64_t Id = 0;
  std::vector<std::shared_ptr<yelt_blog_fixture::Tag>> Tags;
};
// The link table itself is made only by BootStrap, yet its name is checked at registration, so the
// bad name is reported before any wiring starts.
YELT_MODEL(QuotedLinkTable, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Tags, "rel(m2m);rel_table(a`b)"))

struct AutoOnText {
  std::string Id;
};
// A pk may be text, but auto asks for generated numbers and therefore needs an integer field.
YELT_MODEL(AutoOnText, "example.org/bad", YELT_FIELD(Id, "pk;auto"))

struct BadDefault {
  int64_t Id = 0;
  int8_t Level = 0;
};
// The default is checked against the member's own type: int8_t ends at 127, so 300 is refused
// although it is a well-formed number.
YELT_MODEL(BadDefault, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Level, "default(300)"))

struct BadType {
  int64_t Id = 0;
  int32_t N = 0;
};
// A type tag may choose among the kinds that suit the C++ type, as it does for a std::string, but
// it cannot turn an integer into JSON.
YELT_MODEL(BadType, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(N, "type(json)"))

// Relates to a model that is never registered.
struct Stranger {
  int64_t Id = 0;
};
// Only the retry test registers this model, and it does so after its first BootStrap has failed.
YELT_MODEL(Stranger, "example.org/bad", YELT_FIELD(Id, "pk"))
struct Lonely {
  int64_t Id = 0;
  yelt::Rel<yelt_blog_fixture::Stranger> Friend;
};
// The tag is valid, so Lonely registers without error. Whether the target exists is looked at only
// in BootStrap.
YELT_MODEL(Lonely, "example.org/bad", YELT_FIELD(Id, "pk"), YELT_FIELD(Friend, "rel(fk)"))

// Both are called "user" in the database.
namespace other {
// The nested namespace allows a second C++ type called User. Its package path differs too, so the
// full names are example.org/blog.User and example.org/other.User, and the table name is the one
// thing that collides.
struct User {
  int64_t Id = 0;
};
YELT_MODEL(User, "example.org/other", YELT_FIELD(Id, "pk"))
}  // namespace other

// ---- the table hooks ----------------------------------------------------------------------------

struct Hooked {
  int64_t Id = 0;
  std::string name;
  int32_t age = 0;
  // This hook is not const while the next two are, so both ways of declaring a hook are covered.
  // The test reads all three through a const modelInfo.
  std::string TableEngine() { return "MyISAM"; }
  // Each inner list is one index and the order of its columns counts: one index on name alone, and
  // one on age followed by name.
  std::vector<std::vector<std::string>> TableIndex() const { return {{"name"}, {"age", "name"}}; }
  std::vector<std::vector<std::string>> TableUnique() const { return {{"name", "age"}}; }
};
YELT_MODEL(Hooked, "example.org/hooks", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(name, ""), YELT_FIELD(age, ""))

}  // namespace yelt_blog_fixture

namespace tavesk::components::yelt {
namespace {

namespace fx = yelt_blog_fixture;

class ModelBootTest : public ::testing::Test {
 protected:
  // modelCache is one registry shared by the whole test program. It is emptied before and after
  // each test, because models left behind would be refused as registered already, and a done flag
  // left set would block further registration.
  void SetUp() override { modelCache.clean(); }
  void TearDown() override { modelCache.clean(); }

  // The order of the template arguments is part of what the tests check: it becomes
  // modelCache.orders. User comes first although it refers to Profile and Post, which works
  // because relations are resolved later, in BootStrap.
  static cx_common::Status registerBlog() {
    return RegisterModel<fx::User, fx::Profile, fx::Tag, fx::Category, fx::PostCategory, fx::Post>();
  }
  static modelInfo* model(std::string_view table) { return modelCache.get(table); }
  // Looks a field up by its member name, not its column. An unknown table or field gives nullptr,
  // which lets callers check a whole group of pointers with one assertion before they use them.
  static fieldInfo* field(std::string_view table, std::string_view name) {
    modelInfo* mi = modelCache.get(table);
    return mi == nullptr ? nullptr : mi->fields.GetByName(name);
  }
};

TEST_F(ModelBootTest, BlogSchemaIsWiredPointerByPointer) {
  ASSERT_TRUE(registerBlog());
  // Registration only collects models; the done flag is set by a BootStrap that succeeds.
  EXPECT_FALSE(modelCache.done);
  auto st = BootStrap();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(modelCache.done);

  modelInfo *user = model("user"), *profile = model("profile"), *tag = model("tag"), *category = model("category"),
            *postCategory = model("post_category"), *post = model("post"), *postTags = model("post_tags");
  // Everything below dereferences these pointers, so a missing model has to end the test here.
  ASSERT_TRUE(user && profile && tag && category && postCategory && post && postTags);
  // The generated link is a full member of the registry: it has a full name in the package of Post
  // and is found by that name as well as by its table.
  EXPECT_EQ(postTags->fullName, "example.org/blog.PostTags");
  EXPECT_EQ(modelCache.getByFullName("example.org/blog.PostTags"), postTags);
  // Six declared models in registration order, then the generated link at the end. The extra
  // brackets keep the commas of the braced list from being read as macro arguments.
  EXPECT_EQ(modelCache.orders,
            (std::vector<std::string>{"example.org/blog.User", "example.org/blog.Profile", "example.org/blog.Tag",
                                      "example.org/blog.Category", "example.org/blog.PostCategory",
                                      "example.org/blog.Post", "example.org/blog.PostTags"}));

  fieldInfo *userProfile = field("user", "Profile"), *userPosts = field("user", "Posts"),
            *profileUser = field("profile", "User"), *postUser = field("post", "User"),
            *postTagsF = field("post", "Tags"), *postCategories = field("post", "Categories"),
            *categoryPosts = field("category", "Posts"), *pcPost = field("post_category", "Post"),
            *pcCategory = field("post_category", "Category"), *linkPost = field("post_tags", "Post"),
            *linkTag = field("post_tags", "Tag"),
            // made by BootStrap: no member on the record type
                *tagPost = field("tag", "Post"), *tagPostTags = field("tag", "PostTags"),
            *postPostTags = field("post", "PostTags"), *postPostCategory = field("post", "PostCategory"),
            *categoryPostCategory = field("category", "PostCategory");
  ASSERT_TRUE(userProfile && userPosts && profileUser && postUser && postTagsF && postCategories && categoryPosts &&
              pcPost && pcCategory && linkPost && linkTag && tagPost && tagPostTags && postPostTags &&
              postPostCategory && categoryPostCategory);

  // The pointers are stored as const void* so that models and fields fit in one table. Only
  // identity is compared, and since a failure would print bare addresses, each row carries a
  // label. For a many-to-many field, reverseFieldInfo is the link's key to its own side,
  // reverseFieldInfoTwo the key to the other side, and reverseFieldInfoM2M the matching field on
  // the other model. Post.Tags thus has post_tags.Post, post_tags.Tag and Tag.Post; seen from
  // Tag.Post the two keys swap places.
  const struct {
    const char* what;
    const void* got;
    const void* want;
  } links[] = {
      // User 1-1 Profile.
      {"User.Profile relModelInfo", userProfile->relModelInfo, profile},
      {"User.Profile reverseFieldInfo", userProfile->reverseFieldInfo, profileUser},
      {"Profile.User relModelInfo", profileUser->relModelInfo, user},
      {"Profile.User reverseFieldInfo", profileUser->reverseFieldInfo, userProfile},
      // Post n-1 User.
      {"Post.User relModelInfo", postUser->relModelInfo, user},
      {"Post.User reverseFieldInfo", postUser->reverseFieldInfo, userPosts},
      {"User.Posts relModelInfo", userPosts->relModelInfo, post},
      {"User.Posts reverseFieldInfo", userPosts->reverseFieldInfo, postUser},
      // Post m-m Tag through the generated link post_tags.
      {"Post.Tags relModelInfo", postTagsF->relModelInfo, tag},
      {"Post.Tags relThroughModelInfo", postTagsF->relThroughModelInfo, postTags},
      {"Post.Tags reverseFieldInfo", postTagsF->reverseFieldInfo, linkPost},
      {"Post.Tags reverseFieldInfoTwo", postTagsF->reverseFieldInfoTwo, linkTag},
      {"Post.Tags reverseFieldInfoM2M", postTagsF->reverseFieldInfoM2M, tagPost},
      {"Tag.Post relModelInfo", tagPost->relModelInfo, post},
      {"Tag.Post relThroughModelInfo", tagPost->relThroughModelInfo, postTags},
      {"Tag.Post reverseFieldInfo", tagPost->reverseFieldInfo, linkTag},
      {"Tag.Post reverseFieldInfoTwo", tagPost->reverseFieldInfoTwo, linkPost},
      {"Tag.Post reverseFieldInfoM2M", tagPost->reverseFieldInfoM2M, postTagsF},
      {"post_tags.Post relModelInfo", linkPost->relModelInfo, post},
      {"post_tags.Tag relModelInfo", linkTag->relModelInfo, tag},
      {"post_tags.Post reverseFieldInfo", linkPost->reverseFieldInfo, postPostTags},
      {"post_tags.Tag reverseFieldInfo", linkTag->reverseFieldInfo, tagPostTags},
      {"Post.PostTags relModelInfo", postPostTags->relModelInfo, postTags},
      {"Tag.PostTags reverseFieldInfo", tagPostTags->reverseFieldInfo, linkTag},
      // Post m-m Category through the declared PostCategory.
      {"Post.Categories relModelInfo", postCategories->relModelInfo, category},
      {"Post.Categories relThroughModelInfo", postCategories->relThroughModelInfo, postCategory},
      {"Post.Categories reverseFieldInfo", postCategories->reverseFieldInfo, pcPost},
      {"Post.Categories reverseFieldInfoTwo", postCategories->reverseFieldInfoTwo, pcCategory},
      {"Post.Categories reverseFieldInfoM2M", postCategories->reverseFieldInfoM2M, categoryPosts},
      {"Category.Posts relModelInfo", categoryPosts->relModelInfo, post},
      {"Category.Posts relThroughModelInfo", categoryPosts->relThroughModelInfo, postCategory},
      {"Category.Posts reverseFieldInfo", categoryPosts->reverseFieldInfo, pcCategory},
      {"Category.Posts reverseFieldInfoTwo", categoryPosts->reverseFieldInfoTwo, pcPost},
      {"Category.Posts reverseFieldInfoM2M", categoryPosts->reverseFieldInfoM2M, postCategories},
      {"PostCategory.Post relModelInfo", pcPost->relModelInfo, post},
      {"PostCategory.Post reverseFieldInfo", pcPost->reverseFieldInfo, postPostCategory},
      {"PostCategory.Category reverseFieldInfo", pcCategory->reverseFieldInfo, categoryPostCategory},
      // Keys and the model each field belongs to.
      {"post pk", post->fields.pk, field("post", "Id")},
      {"post_tags pk", postTags->fields.pk, field("post_tags", "Id")},
      {"Tag.Post mi", tagPost->mi, tag},
      {"post_tags.Tag mi", linkTag->mi, postTags},
  };
  // EXPECT is used and not ASSERT, so one run reports every miswired link.
  for (const auto& l : links) EXPECT_EQ(l.got, l.want) << l.what;

  // inModel tells a declared field from a generated one. The first three rows are members of their
  // record types; the other five exist only in the metadata, so there is no member behind them to
  // read or write.
  const struct {
    const fieldInfo* fi;
    bool inModel;
    int kind;
  } reverses[] = {
      {userPosts, true, RelReverseMany},         {profileUser, true, RelReverseOne},
      {categoryPosts, true, RelReverseMany},     {tagPost, false, RelReverseMany},
      {tagPostTags, false, RelReverseMany},      {postPostTags, false, RelReverseMany},
      {postPostCategory, false, RelReverseMany}, {categoryPostCategory, false, RelReverseMany},
  };
  for (const auto& r : reverses) {
    EXPECT_EQ(r.fi->inModel, r.inModel) << r.fi->fullName;
    EXPECT_EQ(r.fi->fieldType, r.kind) << r.fi->fullName;
    // A reverse field describes a link that is stored elsewhere, so it must not count as a
    // database column.
    EXPECT_TRUE(r.fi->reverse && !r.fi->dbcol) << r.fi->fullName;
  }

  // Type names are compared here as well, so only declared fields are listed. The last two rows
  // are reverse ends, there to check that rel and dbcol are both false for them.
  const struct {
    const fieldInfo* fi;
    int kind;
    const char* type;
  } forwards[] = {
      {postUser, RelForeignKey, "yelt::Rel<yelt_blog_fixture::User>"},
      {userProfile, RelOneToOne, "yelt::Rel<yelt_blog_fixture::Profile>"},
      {postTagsF, RelManyToMany, "std::vector<std::shared_ptr<yelt_blog_fixture::Tag>>"},
      {postCategories, RelManyToMany, "std::vector<std::shared_ptr<yelt_blog_fixture::Category>>"},
      {userPosts, RelReverseMany, "std::vector<std::shared_ptr<yelt_blog_fixture::Post>>"},
      {profileUser, RelReverseOne, "yelt::Rel<yelt_blog_fixture::User>"},
  };
  for (const auto& f : forwards) {
    EXPECT_EQ(f.fi->fieldType, f.kind) << f.fi->fullName;
    EXPECT_EQ(f.fi->addrValue, f.type) << f.fi->fullName;
    // Kinds are single bits, so one mask test covers several of them. RelManyToMany is in this
    // mask but not in the next one: such a field is a forward relation whose data lives in the
    // link table, so rel is true and dbcol is false.
    EXPECT_EQ(f.fi->rel, (f.kind & (RelForeignKey | RelOneToOne | RelManyToMany)) != 0) << f.fi->fullName;
    EXPECT_EQ(f.fi->dbcol, (f.kind & (RelForeignKey | RelOneToOne)) != 0) << f.fi->fullName;
  }
  // Only fields with a column appear in dbcols. The key gets the column user_id from the member
  // User, and the two lists are left out.
  EXPECT_EQ(post->fields.dbcols, (std::vector<std::string>{"id", "title", "user_id"}));
  // orders holds every field: by column name if it has a column, otherwise by field name. The two
  // generated fields come after the declared ones.
  EXPECT_EQ(post->fields.orders,
            (std::vector<std::string>{"id", "title", "user_id", "Tags", "Categories", "PostCategory", "PostTags"}));
  EXPECT_EQ(user->fields.dbcols, (std::vector<std::string>{"id", "name", "profile_id"}));
  EXPECT_EQ(postTags->fields.dbcols, (std::vector<std::string>{"id", "post_id", "tag_id"}));
  EXPECT_EQ(postCategory->fields.dbcols, (std::vector<std::string>{"id", "post_id", "category_id", "note"}));
  EXPECT_EQ(postTags->uniques, (std::vector<std::string>{"post_id", "tag_id"}));
  // BootStrap fills in relTable for both kinds of link. With rel_through it is the table of the
  // named model, without it the table of the generated one.
  EXPECT_EQ(postTagsF->relTable, "post_tags");
  EXPECT_EQ(postCategories->relTable, "post_category");
  // The mark does not depend on who made the model: a declared link gets it as soon as a
  // rel_through uses it.
  EXPECT_TRUE(postTags->isThrough && postCategory->isThrough);
  EXPECT_FALSE(post->isThrough || tag->isThrough);
  // No C++ type stands behind the generated link, so code that works on any model must allow for a
  // null here.
  EXPECT_EQ(postTags->model, nullptr);
  // This value comes from the tag, while the next one is filled in for a key that has no on_delete
  // tag.
  EXPECT_EQ(postUser->onDelete, "cascade");
  EXPECT_EQ(pcPost->onDelete, "cascade");
  // rel(one) makes the column unique by itself; User has no unique tag on Profile. Without that,
  // two users could share one profile.
  EXPECT_TRUE(userProfile->unique);
  // Only forward relations are listed, in declaration order. The generated PostCategory and
  // PostTags fields on Post are reverse ends and stay out.
  EXPECT_EQ(post->fields.fieldsRel, (std::vector<fieldInfo*>{postUser, postTagsF, postCategories}));

  // Relation accessors on records the models make.
  auto p = post->desc->make();
  auto u = user->desc->make();
  // The accessor takes the record as an untyped pointer and sets the typed member behind it.
  // Comparing pointers afterwards shows that the field refers to the same record u and not to a
  // copy.
  postUser->sf->setRel(p.get(), u);
  EXPECT_EQ(static_cast<fx::Post*>(p.get())->User.get(), u.get());
  EXPECT_EQ(postUser->sf->getRel(p.get()), u);
  auto t1 = tag->desc->make(), t2 = tag->desc->make();
  // The list accessor keeps the order of the records and their identity, again without the caller
  // naming the type Tag.
  postTagsF->sf->setRels(p.get(), {t1, t2});
  EXPECT_EQ(static_cast<fx::Post*>(p.get())->Tags.size(), 2u);
  EXPECT_EQ(postTagsF->sf->getRels(p.get()), (std::vector<std::shared_ptr<void>>{t1, t2}));

  // Once done, nothing more is registered and BootStrap changes nothing.
  auto again = RegisterModel<fx::Hooked>();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("RegisterModel must be run before BootStrap"), std::string::npos);
  // A second BootStrap is a success and not an error, so callers need not track whether it has
  // run. The count of 7 also shows that the refused Hooked was not added.
  EXPECT_TRUE(BootStrap());
  EXPECT_EQ(modelCache.orders.size(), 7u);
}

TEST_F(ModelBootTest, RegisteringTheSchemaTwiceIsRefused) {
  ASSERT_TRUE(registerBlog());
  auto st = registerBlog();
  ASSERT_FALSE(st);
  // The table name user is taken as well, but the check of the type comes first and decides the
  // message. User heads the list, so it is the model named.
  EXPECT_EQ(st.error().Text(), "<RegisterModel> model `example.org/blog.User`: the type is registered already");
  // Six and not seven, because no BootStrap has run and the link model post_tags does not exist
  // yet.
  EXPECT_EQ(modelCache.orders.size(), 6u);
  EXPECT_EQ(modelCache.cache.size(), 6u);
}

TEST_F(ModelBootTest, RefusalsNameModelAndField) {
  // One row per rule, with the full message, so a change of wording in registration has to be
  // repeated here. The lambdas capture nothing and therefore convert to plain function pointers.
  // The first row is the only one that registers a good model before the bad one, which is why the
  // loop at the end accepts blog.User as a leftover.
  const struct {
    const char* what;
    cx_common::Status (*registerIt)();
    const char* message;
  } cases[] = {
      {"a second table user", [] { return RegisterModel<fx::User, fx::other::User>(); },
       "<RegisterModel> model `example.org/other.User`: table name `user` is registered already"},
      {"a field twice", [] { return RegisterModel<fx::Twice>(); },
       "<RegisterModel> model `example.org/bad.Twice`: field `Name`: the field name is mapped twice"},
      {"a column twice", [] { return RegisterModel<fx::SameColumn>(); },
       "<RegisterModel> model `example.org/bad.SameColumn`: field `B`: duplicate column name `x`"},
      {"no key", [] { return RegisterModel<fx::NoKey>(); },
       "<RegisterModel> model `example.org/bad.NoKey`: needs a primary key field (a field tagged pk or auto)"},
      {"two keys", [] { return RegisterModel<fx::TwoKeys>(); },
       "<RegisterModel> model `example.org/bad.TwoKeys`: field `Other`: one model must have one pk field only"},
      {"unknown on_delete", [] { return RegisterModel<fx::BadOnDelete>(); },
       "<RegisterModel> model `example.org/bad.BadOnDelete`: field `Owner`: on_delete value expected choice in "
       "`cascade,set_null,set_default,do_nothing`, unknown `explode`"},
      {"set_null without null", [] { return RegisterModel<fx::SetNullNeedsNull>(); },
       "<RegisterModel> model `example.org/bad.SetNullNeedsNull`: field `Owner`: on_delete(set_null) needs the "
       "field to be null"},
      {"rel on an integer", [] { return RegisterModel<fx::RelOnInt>(); },
       "<RegisterModel> model `example.org/bad.RelOnInt`: field `OwnerId`: rel and reverse need a relation field "
       "(yelt::Rel or a list of std::shared_ptr), not int64_t"},
      {"a reference without rel", [] { return RegisterModel<fx::RelWithoutTag>(); },
       "<RegisterModel> model `example.org/bad.RelWithoutTag`: field `Owner`: a reference to a record needs "
       "rel(fk), rel(one) or reverse(one)"},
      {"m2m on a reference", [] { return RegisterModel<fx::ManyOnOne>(); },
       "<RegisterModel> model `example.org/bad.ManyOnOne`: field `Owner`: rel(m2m) and reverse(many) need a list "
       "of records"},
      {"unknown rel", [] { return RegisterModel<fx::UnknownRel>(); },
       "<RegisterModel> model `example.org/bad.UnknownRel`: field `Owner`: rel only allows fk, one, m2m, not `many`"},
      {"a backquote in a column", [] { return RegisterModel<fx::BackquoteColumn>(); },
       "<RegisterModel> model `example.org/bad.BackquoteColumn`: field `Name`: the column name holds a quote "
       "character (` or \") or a NUL"},
      {"a double quote in a column", [] { return RegisterModel<fx::DoubleQuoteColumn>(); },
       "<RegisterModel> model `example.org/bad.DoubleQuoteColumn`: field `Name`: the column name holds a quote "
       "character (` or \") or a NUL"},
      {"a NUL in a column", [] { return RegisterModel<fx::NulColumn>(); },
       "<RegisterModel> model `example.org/bad.NulColumn`: field `Name`: the column name holds a quote "
       "character (` or \") or a NUL"},
      {"a backquote in a link table", [] { return RegisterModel<fx::QuotedLinkTable>(); },
       "<RegisterModel> model `example.org/bad.QuotedLinkTable`: field `Tags`: the rel_table name holds a quote "
       "character (` or \") or a NUL"},
      {"auto on text", [] { return RegisterModel<fx::AutoOnText>(); },
       "<RegisterModel> model `example.org/bad.AutoOnText`: field `Id`: non-integer type cannot set auto"},
      {"a default out of range", [] { return RegisterModel<fx::BadDefault>(); },
       "<RegisterModel> model `example.org/bad.BadDefault`: field `Level`: wrong tag format: `default:\"300\"`, "
       "not a value of the field's kind"},
      {"a type that does not fit", [] { return RegisterModel<fx::BadType>(); },
       "<RegisterModel> model `example.org/bad.BadType`: field `N`: type(json) does not fit a field of type int32_t"},
  };
  for (const auto& c : cases) {
    // Each row needs an empty registry of its own; otherwise the User from the first row would
    // still be there for the later ones.
    modelCache.clean();
    auto st = c.registerIt();
    // A success has no error to read, so the row is reported and skipped, and the remaining rows
    // still run.
    if (st) {
      ADD_FAILURE() << c.what << ": registered";
      continue;
    }
    EXPECT_EQ(st.error().Text(), c.message) << c.what;
    EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kInvalidArgument) << c.what;
    // The refused model left nothing behind.
    for (const auto& [table, mi] : modelCache.cache) EXPECT_EQ(mi->fullName, "example.org/blog.User") << c.what;
  }
}

TEST_F(ModelBootTest, ARelationToAnUnregisteredModelFailsBootStrapUntilItIsRegistered) {
  // The blog's link model is made before Lonely's relation fails.
  ASSERT_TRUE(registerBlog());
  // Registering a model with a missing target succeeds, since the target may still be registered
  // later.
  ASSERT_TRUE(RegisterModel<fx::Lonely>());
  auto st = BootStrap();
  ASSERT_FALSE(st);
  // The message names the field by its full name but the target by its C++ type, because an
  // unregistered type has no entry in the registry to take a model name from.
  EXPECT_EQ(st.error().Text(),
            "<BootStrap> field `example.org/bad.Lonely.Friend`: the related model `yelt_blog_fixture::Stranger` is not "
            "registered");
  EXPECT_FALSE(modelCache.done);
  // Nothing of the failed wiring stays: no link model, no generated field, no pointer.
  EXPECT_EQ(modelCache.get("post_tags"), nullptr);
  // Six blog models and Lonely. An eighth entry would be the link model left over from the failed
  // run.
  EXPECT_EQ(modelCache.orders.size(), 7u);
  EXPECT_EQ(field("tag", "Post"), nullptr);
  // The relation from Post to User could be resolved, yet it is undone too: a failed BootStrap
  // puts back the whole registry and not just the field that failed. The retry can then start from
  // the state that registration left.
  EXPECT_EQ(field("post", "User")->relModelInfo, nullptr);
  EXPECT_EQ(field("post", "Tags")->relTable, "");

  // Still allowed, because done stayed false after the failure.
  ASSERT_TRUE(RegisterModel<fx::Stranger>());
  st = BootStrap();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(modelCache.done);
  EXPECT_EQ(field("lonely", "Friend")->relModelInfo, model("stranger"));
  // Stranger declares no field for the way back, so one is generated. It is named after the model
  // Lonely and not after the field Friend.
  EXPECT_NE(field("stranger", "Lonely"), nullptr);
  // The blog relations that were undone must be wired again by the second run, with a newly made
  // link model.
  EXPECT_EQ(field("post", "Tags")->relThroughModelInfo, model("post_tags"));
  EXPECT_EQ(field("post", "Tags")->reverseFieldInfoM2M, field("tag", "Post"));
}

TEST_F(ModelBootTest, TableHooks) {
  // The double brackets are needed because the preprocessor would split the macro argument at the
  // comma between the two template arguments. BootStrap is not called: the hooks can be read as
  // soon as a model is registered.
  ASSERT_TRUE((RegisterModel<fx::Hooked, fx::Tag>()));
  const modelInfo* hooked = model("hooked");
  const modelInfo* plain = model("tag");
  ASSERT_TRUE(hooked && plain);
  EXPECT_EQ(getTableUnique(*hooked), (std::vector<std::vector<std::string>>{{"name", "age"}}));
  EXPECT_EQ(getTableIndex(*hooked), (std::vector<std::vector<std::string>>{{"name"}, {"age", "name"}}));
  EXPECT_EQ(getTableEngine(*hooked), "MyISAM");
  // A model without hooks gives empty results and no error, so callers can ask any model without
  // checking first.
  EXPECT_TRUE(getTableUnique(*plain).empty());
  EXPECT_TRUE(getTableIndex(*plain).empty());
  EXPECT_EQ(getTableEngine(*plain), "");
  EXPECT_NE(hooked->addrField, nullptr);
}

}  // namespace
}  // namespace tavesk::components::yelt
