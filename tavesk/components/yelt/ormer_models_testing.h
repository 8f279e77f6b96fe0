// The models of the Ormer's tests: users with a profile (which points back at its user without
// owning it) and posts, posts with tags through a declared link model that has one column of its
// own (a note), and a counter whose key is not auto. Keys are unsigned, so that 0 is "no key".
// Test-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavesk/components/yelt/model.h"
#include "tavesk/components/yelt/models.h"

namespace yelt_ormer_fixture {

namespace yelt = tavesk::components::yelt;

struct UserProfile;
struct Post;
struct Tag;

struct User {
  uint64_t Id = 0;
  std::string Name;
  int32_t Age = 0;
  uint32_t Ver = 0;
  yelt::Rel<yelt_ormer_fixture::UserProfile> Profile;
  std::vector<std::shared_ptr<yelt_ormer_fixture::Post>> Posts;
};

struct UserProfile {
  uint64_t Id = 0;
  std::string City;
  yelt::BackRel<yelt_ormer_fixture::User> User;
};

struct Post {
  uint64_t Id = 0;
  std::string Title;
  yelt::Rel<yelt_ormer_fixture::User> User;
  std::vector<std::shared_ptr<yelt_ormer_fixture::Tag>> Tags;
};

struct Tag {
  uint64_t Id = 0;
  std::string Name;
  std::vector<std::shared_ptr<yelt_ormer_fixture::Post>> Posts;
};

struct PostTag {
  uint64_t Id = 0;
  yelt::Rel<yelt_ormer_fixture::Post> Post;
  yelt::Rel<yelt_ormer_fixture::Tag> Tag;
  std::string Note;
};

struct Counter {
  int64_t Id = 0;
  int64_t Count = 0;
};

YELT_MODEL(User, "example.org/ormer", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100)"), YELT_FIELD(Age, ""),
           YELT_FIELD(Ver, "version"), YELT_FIELD(Profile, "rel(one);null;on_delete(set_null)"),
           YELT_FIELD(Posts, "reverse(many)"))
YELT_MODEL(UserProfile, "example.org/ormer", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(City, "size(100)"),
           YELT_FIELD(User, "reverse(one)"))
YELT_MODEL(Post, "example.org/ormer", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Title, "size(100)"),
           YELT_FIELD(User, "rel(fk);on_delete(do_nothing)"),
           YELT_FIELD(Tags, "rel(m2m);rel_through(example.org/ormer.PostTag)"))
YELT_MODEL(Tag, "example.org/ormer", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100)"),
           YELT_FIELD(Posts, "reverse(many)"))
YELT_MODEL(PostTag, "example.org/ormer", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Post, "rel(fk)"),
           YELT_FIELD(Tag, "rel(fk)"), YELT_FIELD(Note, "size(100)"))
YELT_MODEL(Counter, "example.org/ormer", YELT_FIELD(Id, "pk"), YELT_FIELD(Count, ""))

// A model that is never registered.
struct Stray {
  uint64_t Id = 0;
};
YELT_MODEL(Stray, "example.org/ormer", YELT_FIELD(Id, "pk;auto"))

// A registry of just these models (Stray left out), wired.
inline cx_common::Status RegisterAll() {
  yelt::modelCache.clean();
  if (auto st = yelt::RegisterModel<User, UserProfile, Post, Tag, PostTag, Counter>(); !st) return st;
  return yelt::BootStrap();
}

}  // namespace yelt_ormer_fixture
