// Models of the schema tests. Test-only.
//
//   Writer, Novel, Genre   a shelf: a unique name, a nullable text, a defaulted unsigned byte; a
//                          foreign key, an indexed title and an index pair; many-to-many through
//                          a generated link "novel_genres"
//   Gadget                 a field of every kind, with and without defaults and NULL
//   Sku, Stock             a text key and a foreign key to it
//   Person, Passport, Visa a key that is a relation, and a foreign key to it
//   Loop, Knot             keys that refer to each other (BootStrap refuses them)
//   BadUnique, BadIndex    sets that name a column the model does not have
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavesk/components/yelt/model.h"

namespace yelt_ddl_fixture {

namespace yelt = tavesk::components::yelt;

struct Novel;
struct Genre;

struct Writer {
  int64_t Id = 0;
  std::string Name;
  std::optional<std::string> Bio;
  uint8_t Rating = 3;
  std::optional<std::string> ApiToken;
};
YELT_MODEL(Writer, "example.org/shelf", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100);unique"),
           YELT_FIELD(Bio, "type(text);null"), YELT_FIELD(Rating, "default(3)"),
           YELT_FIELD(ApiToken, "size(64);null"))

struct Novel {
  int64_t Id = 0;
  yelt::Rel<yelt_ddl_fixture::Writer> Writer;
  std::string Title;
  yelt::Date Published;
  std::vector<std::shared_ptr<yelt_ddl_fixture::Genre>> Genres;
  std::vector<std::vector<std::string>> TableIndex() const { return {{"Title", "published"}}; }
};
YELT_MODEL(Novel, "example.org/shelf", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Writer, "rel(fk);on_delete(cascade)"),
           YELT_FIELD(Title, "size(200);index"), YELT_FIELD(Published, ""), YELT_FIELD(Genres, "rel(m2m)"))

struct Genre {
  int64_t Id = 0;
  std::string Name;
  std::vector<std::shared_ptr<yelt_ddl_fixture::Novel>> Novels;
  std::vector<std::vector<std::string>> TableUnique() const { return {{"name"}}; }
};
YELT_MODEL(Genre, "example.org/shelf", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(50)"),
           YELT_FIELD(Novels, "reverse(many)"))

struct Gadget {
  int64_t Id = 0;
  bool Seen = false;
  bool Lit = true;
  std::string Code;
  std::string Note;
  std::string Body;
  std::string Motto;
  yelt::TimeOfDay At;
  yelt::Date Day;
  yelt::DateTime Stamp;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  std::optional<int32_t> Maybe;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double F = 0;
  double D = 0;
  yelt::JSON J;
  yelt::JSON JB;
  std::string TableEngine() const { return "MyISAM"; }
};
YELT_MODEL(Gadget, "example.org/kit", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Seen, ""), YELT_FIELD(Lit, "default(true)"),
           YELT_FIELD(Code, "size(100)"), YELT_FIELD(Note, ""), YELT_FIELD(Body, "type(text)"),
           YELT_FIELD(Motto, "size(40);default(it's a \\ thing)"), YELT_FIELD(At, ""), YELT_FIELD(Day, ""),
           YELT_FIELD(Stamp, ""), YELT_FIELD(I8, ""), YELT_FIELD(I16, ""), YELT_FIELD(I32, "default(7)"),
           YELT_FIELD(Maybe, "null"), YELT_FIELD(I64, "index"), YELT_FIELD(U8, ""), YELT_FIELD(U16, ""),
           YELT_FIELD(U32, ""), YELT_FIELD(U64, ""), YELT_FIELD(F, ""), YELT_FIELD(D, "digits(10);decimals(2)"),
           YELT_FIELD(J, "size(300)"), YELT_FIELD(JB, "type(jsonb)"))

struct Sku {
  std::string Code;
};
YELT_MODEL(Sku, "example.org/kit", YELT_FIELD(Code, "pk;size(20)"))

struct Stock {
  int64_t Id = 0;
  yelt::Rel<yelt_ddl_fixture::Sku> Sku;
};
YELT_MODEL(Stock, "example.org/kit", YELT_FIELD(Id, "pk"), YELT_FIELD(Sku, "rel(fk)"))

struct Person {
  int32_t Id = 0;
};
YELT_MODEL(Person, "example.org/kit", YELT_FIELD(Id, "pk"))

struct Passport {
  yelt::Rel<yelt_ddl_fixture::Person> Holder;
};
YELT_MODEL(Passport, "example.org/kit", YELT_FIELD(Holder, "pk;rel(one)"))

struct Visa {
  int64_t Id = 0;
  yelt::Rel<yelt_ddl_fixture::Passport> Passport;
};
YELT_MODEL(Visa, "example.org/kit", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Passport, "rel(fk)"))

struct Knot;
struct Loop {
  yelt::Rel<yelt_ddl_fixture::Knot> Knot;
};
YELT_MODEL(Loop, "example.org/kit", YELT_FIELD(Knot, "pk;rel(one)"))

struct Knot {
  yelt::Rel<yelt_ddl_fixture::Loop> Loop;
};
YELT_MODEL(Knot, "example.org/kit", YELT_FIELD(Loop, "pk;rel(one)"))

struct BadUnique {
  int64_t Id = 0;
  std::string Name;
  std::vector<std::vector<std::string>> TableUnique() const { return {{"Name", "nosuch"}}; }
};
YELT_MODEL(BadUnique, "example.org/kit", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(10)"))

struct BadIndex {
  int64_t Id = 0;
  std::string Name;
  std::vector<std::vector<std::string>> TableIndex() const { return {{"name"}, {"missing"}}; }
};
YELT_MODEL(BadIndex, "example.org/kit", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(10)"))

}  // namespace yelt_ddl_fixture
