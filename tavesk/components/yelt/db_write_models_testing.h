// The models of the engine's write tests (golden SQL and live): user (auto key, version, auto
// stamps, a JSON field with a default), counter (a key that is not auto), and a few that show one
// case each. Test-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tavesk/components/yelt/model.h"

namespace yelt_write_fixture {

namespace yelt = tavesk::components::yelt;

struct User {
  int64_t Id = 0;
  std::string Name;
  int32_t Age = 0;
  uint32_t Ver = 0;
  yelt::DateTime Created;
  yelt::DateTime Updated;
  yelt::JSON Meta;
};
YELT_MODEL(User, "example.org/app", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100)"), YELT_FIELD(Age, ""),
           YELT_FIELD(Ver, "version"), YELT_FIELD(Created, "auto_now_add"), YELT_FIELD(Updated, "auto_now"),
           YELT_FIELD(Meta, "default({\"a\":1})"))

struct Counter {
  int64_t Id = 0;
  int64_t Count = 0;
};
YELT_MODEL(Counter, "example.org/app", YELT_FIELD(Id, "pk"), YELT_FIELD(Count, ""))

// The same columns, the expression's column first.
struct Tally {
  int64_t Count = 0;
  int64_t Id = 0;
};
YELT_MODEL(Tally, "example.org/app", YELT_FIELD(Count, ""), YELT_FIELD(Id, "pk"))

struct Account {
  uint64_t Id = 0;
  std::string Password;
};
YELT_MODEL(Account, "example.org/app", YELT_FIELD(Id, "pk"), YELT_FIELD(Password, ""))

struct Note {
  int64_t Id = 0;
  yelt::JSON Body;
  yelt::Rel<yelt_write_fixture::User> Author;
  float Score = 0;
  yelt::Date Day;
};
YELT_MODEL(Note, "example.org/app", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Body, ""), YELT_FIELD(Author, "rel(fk)"),
           YELT_FIELD(Score, ""), YELT_FIELD(Day, ""))

// Only an auto column.
struct Stamp {
  int64_t Id = 0;
};
YELT_MODEL(Stamp, "example.org/app", YELT_FIELD(Id, "pk;auto"))

// A key that is a relation.
struct Badge {
  yelt::Rel<yelt_write_fixture::Counter> Owner;
  std::string Label;
};
YELT_MODEL(Badge, "example.org/app", YELT_FIELD(Owner, "rel(one);pk"), YELT_FIELD(Label, ""))

// Declared but never registered.
struct Stray {
  int64_t Id = 0;
};
YELT_MODEL(Stray, "example.org/app", YELT_FIELD(Id, "pk"))

}  // namespace yelt_write_fixture
