// The demo models of yelt-cli's "orm" commands: a small catalogue of authors, their books and the
// books' tags.
//
//   Author  an auto key, a unique name, a nullable text biography, a rating (an unsigned byte that
//           defaults to 3), a nullable API token, and its books (the other side of Book's key)
//   Book    a foreign key to its author (deleted with it), an indexed title, a publication date,
//           a version counted up by each update, and an index over title and date together
//   Tag     a unique name; many-to-many with Book through a generated link table "book_tags"
//
// RegisterDemoModels enters them in the ORM's registry and wires them, once per process, before
// any schema command runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/model.h"

namespace tools::yelt_cli::demo {

namespace yelt = tavesk::components::yelt;

struct Book;
struct Tag;

struct Author {
  int64_t Id = 0;
  std::string Name;
  std::optional<std::string> Bio;
  uint8_t Rating = 3;
  std::optional<std::string> ApiToken;
  std::vector<std::shared_ptr<tools::yelt_cli::demo::Book>> Books;
};
YELT_MODEL(Author, "yelt-cli/demo", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100);unique"),
           YELT_FIELD(Bio, "type(text);null"), YELT_FIELD(Rating, "default(3)"), YELT_FIELD(ApiToken, "size(64);null"),
           YELT_FIELD(Books, "reverse(many)"))

struct Book {
  int64_t Id = 0;
  yelt::Rel<tools::yelt_cli::demo::Author> Author;
  std::string Title;
  yelt::Date Published;
  uint32_t Ver = 0;
  std::vector<std::shared_ptr<tools::yelt_cli::demo::Tag>> Tags;
  std::vector<std::vector<std::string>> TableIndex() const { return {{"title", "published"}}; }
};
YELT_MODEL(Book, "yelt-cli/demo", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Author, "rel(fk);on_delete(cascade)"),
           YELT_FIELD(Title, "size(200);index"), YELT_FIELD(Published, ""), YELT_FIELD(Ver, "version"),
           YELT_FIELD(Tags, "rel(m2m)"))

struct Tag {
  int64_t Id = 0;
  std::string Name;
  std::vector<std::shared_ptr<tools::yelt_cli::demo::Book>> Books;
};
YELT_MODEL(Tag, "yelt-cli/demo", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(50);unique"),
           YELT_FIELD(Books, "reverse(many)"))

// Registers Author, Book and Tag in that order and wires them (BootStrap).
cx_common::Status RegisterDemoModels();

}  // namespace tools::yelt_cli::demo
