// What the query-building tests share: a small schema of tickets, their users, the users'
// profiles, cards and teams, and three dialects that give the operator texts, quotes and row
// limits of MySQL, PostgreSQL and SQLite as those databases take them.
#pragma once

#include <map>
#include <ostream>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/dialects.h"
#include "tavesk/components/yelt/db_tables.h"
#include "tavesk/components/yelt/model.h"
#include "tavesk/components/yelt/models.h"

namespace tavesk::components::yelt::sqldb {
// Values in test messages as the query log shows them.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }
}  // namespace tavesk::components::yelt::sqldb

namespace yelt_query_fixture {

namespace yelt = tavesk::components::yelt;

struct User;
struct Profile;
struct Ticket;
struct Team;
struct Card;

// Ticket n-1 User (required); User n-1 Profile (nullable); User m-m Team; Card 1-1 User.
struct Profile {
  int64_t Id = 0;
  std::string City;
  std::vector<std::shared_ptr<yelt_query_fixture::User>> Users;
};

struct User {
  int64_t Id = 0;
  std::string Name;
  yelt::Rel<yelt_query_fixture::Profile> Profile;
  std::vector<std::shared_ptr<yelt_query_fixture::Ticket>> Tickets;
  std::vector<std::shared_ptr<yelt_query_fixture::Team>> Teams;
  yelt::Rel<yelt_query_fixture::Card> Card;
};

struct Team {
  int64_t Id = 0;
  std::string Name;
  std::vector<std::shared_ptr<yelt_query_fixture::User>> Users;
};

struct Card {
  int64_t Id = 0;
  std::string Number;
  yelt::Rel<yelt_query_fixture::User> User;
};

struct Ticket {
  int64_t Id = 0;
  std::string Name;
  int32_t Age = 0;
  int32_t Status = 0;
  yelt::Rel<yelt_query_fixture::User> User;
};

YELT_MODEL(Profile, "example.org/query", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(City, ""),
           YELT_FIELD(Users, "reverse(many)"))
YELT_MODEL(User, "example.org/query", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, ""),
           YELT_FIELD(Profile, "rel(fk);null"), YELT_FIELD(Tickets, "reverse(many)"), YELT_FIELD(Teams, "rel(m2m)"),
           YELT_FIELD(Card, "reverse(one)"))
YELT_MODEL(Team, "example.org/query", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, ""),
           YELT_FIELD(Users, "reverse(many)"))
YELT_MODEL(Card, "example.org/query", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Number, ""),
           YELT_FIELD(User, "rel(one)"))
YELT_MODEL(Ticket, "example.org/query", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, ""), YELT_FIELD(Age, ""),
           YELT_FIELD(Status, ""), YELT_FIELD(User, "rel(fk)"))

// Registers the schema afresh (the registry is cleaned first).
inline void registerSchema() {
  yelt::modelCache.clean();
  auto st = yelt::RegisterModel<Profile, User, Team, Card, Ticket>();
  if (st) st = yelt::BootStrap();
  if (!st) throw std::runtime_error(st.error().Text());
}

inline const yelt::modelInfo* model(std::string_view table) { return yelt::modelCache.get(table); }

// The dialects the statements are built for: the ORM's own.
using mysqlDialect = yelt::dbBaseMysql;
using postgresDialect = yelt::dbBasePostgres;
using sqliteDialect = yelt::dbBaseSqlite;

}  // namespace yelt_query_fixture
