// The models of the engine's read and delete tests (golden SQL and live): user, with posts that
// go with it and their comments that go with the posts, likes whose user is nulled, and badges
// whose user is set to their default; and a record of one field of each kind for the
// conversions. Test-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavesk/components/yelt/model.h"

namespace yelt_read_fixture {

namespace yelt = tavesk::components::yelt;

struct Post;
struct Comment;
struct Like;
struct Badge;

struct User {
  int64_t Id = 0;
  std::string Name;
  int32_t Age = 0;
  uint32_t Ver = 0;
  std::string Note;  // not mapped
  std::vector<std::shared_ptr<yelt_read_fixture::Post>> Posts;
  std::vector<std::shared_ptr<yelt_read_fixture::Like>> Likes;
  std::vector<std::shared_ptr<yelt_read_fixture::Badge>> Badges;
};

struct Post {
  int64_t Id = 0;
  std::string Title;
  yelt::Rel<yelt_read_fixture::User> User;
  std::vector<std::shared_ptr<yelt_read_fixture::Comment>> Comments;
};

struct Comment {
  int64_t Id = 0;
  std::string Body;
  yelt::Rel<yelt_read_fixture::Post> Post;
};

struct Like {
  int64_t Id = 0;
  yelt::Rel<yelt_read_fixture::User> User;
};

// set_default (registration asks for a default).
struct Badge {
  int64_t Id = 0;
  yelt::Rel<yelt_read_fixture::User> User;
};

YELT_MODEL(User, "example.org/read", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100)"), YELT_FIELD(Age, ""),
           YELT_FIELD(Ver, "version"), YELT_FIELD(Posts, "reverse(many)"), YELT_FIELD(Likes, "reverse(many)"),
           YELT_FIELD(Badges, "reverse(many)"))
YELT_MODEL(Post, "example.org/read", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Title, ""),
           YELT_FIELD(User, "rel(fk);on_delete(cascade)"), YELT_FIELD(Comments, "reverse(many)"))
YELT_MODEL(Comment, "example.org/read", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Body, ""),
           YELT_FIELD(Post, "rel(fk);on_delete(cascade)"))
YELT_MODEL(Like, "example.org/read", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(User, "rel(fk);null;on_delete(set_null)"))
YELT_MODEL(Badge, "example.org/read", YELT_FIELD(Id, "pk;auto"),
           YELT_FIELD(User, "rel(fk);null;default(7);on_delete(set_default)"))

// One field of each kind the conversions treat apart.
struct Kinds {
  int64_t Id = 0;
  bool Flag = false;
  int8_t Small = 0;
  uint16_t Count = 0;
  double Ratio = 0;
  std::string Text;
  yelt::DateTime At;
  yelt::Date Day;
  yelt::TimeOfDay Clock;
  std::optional<int32_t> Maybe;
  yelt::Rel<yelt_read_fixture::User> Owner;
};
YELT_MODEL(Kinds, "example.org/read", YELT_FIELD(Id, "pk"), YELT_FIELD(Flag, ""), YELT_FIELD(Small, ""),
           YELT_FIELD(Count, ""), YELT_FIELD(Ratio, ""), YELT_FIELD(Text, ""), YELT_FIELD(At, ""),
           YELT_FIELD(Day, ""), YELT_FIELD(Clock, ""), YELT_FIELD(Maybe, "null"), YELT_FIELD(Owner, "rel(fk);null;on_delete(do_nothing)"))

}  // namespace yelt_read_fixture
