// The schema generators on every dialect, on aliases made by hand (no database is opened): column
// types and defaults, the CREATE TABLE lines, unique and index sets, drops, key chains, and the
// commands' flags.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavesk/components/yelt/commands.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/ddl.h"
#include "tavesk/components/yelt/ddl_models_testing.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"

namespace tavesk::components::yelt::ddl_cases {
namespace {

namespace fx = yelt_ddl_fixture;

// An alias record of driver type `d` with its dialect, as registration fills one.
alias handAlias(DriverType d) {
  // The fields not set here keep alias's own defaults. No connection is involved, so the
  // generators under test can rely only on the name, driver, dialect and engine.
  alias a;
  a.Name = "hand";
  a.Driver = d;
  a.DbBaser = dbBasers.at(d);
  // Given to TiDB as well, so the create test can show that the engine is written for MySQL alone:
  // `writer` ends in ") ENGINE=InnoDB;" on MySQL and in ");" on TiDB.
  if (d == DRMySQL || d == DRTiDB) a.Engine = "InnoDB";
  return a;
}

// One hand-made alias per driver type, for the life of the test program.
const alias& aliasOf(DriverType d) {
  // Built on the first call and never deleted, so the references handed out, and the row tables
  // that keep pointers to them, stay valid until the program ends. A driver type left out of this
  // list makes `at` below throw.
  static const auto* all = new std::map<DriverType, alias>{
      {DRMySQL, handAlias(DRMySQL)},       {DRTiDB, handAlias(DRTiDB)},   {DRPostgres, handAlias(DRPostgres)},
      {DRSqlite, handAlias(DRSqlite)},     {DROracle, handAlias(DROracle)}};
  return all->at(d);
}
const alias& mysqlA() { return aliasOf(DRMySQL); }
const alias& tidbA() { return aliasOf(DRTiDB); }
const alias& postgresA() { return aliasOf(DRPostgres); }
const alias& sqliteA() { return aliasOf(DRSqlite); }
const alias& oracleA() { return aliasOf(DROracle); }

// Fixture around the process-wide model registry. A test registers its models with use(), after
// which field() and createOf() may read them. Cleaning on both sides keeps models of one test out
// of the statements of the next, which matters because the generators walk every registered model.
class Ddl : public ::testing::Test {
 protected:
  void SetUp() override { modelCache.clean(); }
  void TearDown() override { modelCache.clean(); }

  // Registers the models in the order of the template arguments, which is the order the generated
  // statements follow, and then wires them. The ASSERT macros need a void function and leave only
  // this helper, so a failure here is recorded while the calling test runs on.
  template <typename... T>
  void use() {
    auto st = RegisterModel<T...>();
    ASSERT_TRUE(st) << st.error().Text();
    auto boot = BootStrap();
    ASSERT_TRUE(boot) << boot.error().Text();
  }
  template <typename T>
  static const fieldInfo& field(const char* name) {
    // GetByAny takes the field's name in the struct here; the column behind it may be named
    // differently, as `Sku` is looked up where a relation column ends in `_id`.
    const fieldInfo* fi = modelCache.getByType<T>()->fields.GetByAny(name);
    EXPECT_NE(fi, nullptr) << name;
    static const fieldInfo none;
    return fi ? *fi : none;
  }
  // The CREATE TABLE statement of `table` on `al`.
  static std::string createOf(const alias& al, const std::string& table) {
    // Generates the statements of all registered models and picks one, because models[i] and
    // tables[i] belong together. On an error or an unknown table it records a failure and returns
    // an empty string, in which hasLine finds nothing.
    auto made = getDbCreateSQL(al);
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return {};
    for (size_t i = 0; i < made->models.size(); ++i) {
      if (made->models[i]->table == table) return made->tables[i];
    }
    ADD_FAILURE() << "no table " << table;
    return {};
  }
  // Compares whole lines, leading and trailing spaces included, so the blank that ends a default
  // clause has to be in the expected text. The optional comma lets one expected line match whether
  // or not another line follows it in the statement.
  static bool hasLine(const std::string& sql, const std::string& line) {
    std::istringstream in(sql);
    for (std::string l; std::getline(in, l);) {
      if (l == line || l == line + ",") return true;
    }
    return false;
  }
};

// One row per field of Gadget except Motto, whose default differs between dialects and has a test
// of its own. The single default column is therefore checked against all five aliases.
TEST_F(Ddl, ColumnTypesAndDefaultsOfEveryDialect) {
  use<fx::Gadget>();
  struct Row {
    const char* field;
    const char* mysql;
    const char* postgres;
    const char* sqlite;
    const char* oracle;
    const char* dflt;
  };
  // getColumnTyp leaves `%COL%` in the type, since the name is filled in only when a CREATE or ADD
  // COLUMN statement is made; CreateLinesPerDialect checks the filled-in form.
  const char* i8pg = R"(smallint CHECK("%COL%" >= -128 AND "%COL%" <= 127))";
  const char* u8pg = R"(smallint CHECK("%COL%" >= 0 AND "%COL%" <= 255))";
  // The rows hold several rules. Text without a size is varchar(255), but `text` on Postgres. A
  // 64-bit integer is `integer` on SQLite, although that dialect's table says `bigint`. JSON
  // becomes sized text where the dialect has no JSON type: `J` with size(300) gives varchar(300).
  // Long text, times and the nullable `Maybe` get no default clause. A tag's default is kept as
  // written, so `Lit` gives `true` where the built-in one for `Seen` is `FALSE`.
  const Row rows[] = {
      {"Id", "bigint", "bigint", "integer", "INTEGER", " DEFAULT 0 "},
      {"Seen", "bool", "bool", "bool", "bool", " DEFAULT FALSE "},
      {"Lit", "bool", "bool", "bool", "bool", " DEFAULT true "},
      {"Code", "varchar(100)", "varchar(100)", "varchar(100)", "VARCHAR2(100)", " DEFAULT '' "},
      {"Note", "varchar(255)", "text", "varchar(255)", "VARCHAR2(255)", " DEFAULT '' "},
      {"Body", "longtext", "text", "text", "CLOB", ""},
      {"At", "time", "time", "time", "VARCHAR2(8)", ""},
      {"Day", "date", "date", "date", "DATE", ""},
      {"Stamp", "datetime", "timestamp with time zone", "datetime", "TIMESTAMP", ""},
      {"I8", "tinyint", i8pg, "tinyint", "INTEGER", " DEFAULT 0 "},
      {"I16", "smallint", "smallint", "smallint", "INTEGER", " DEFAULT 0 "},
      {"I32", "integer", "integer", "integer", "INTEGER", " DEFAULT 7 "},
      {"Maybe", "integer", "integer", "integer", "INTEGER", ""},
      {"I64", "bigint", "bigint", "integer", "INTEGER", " DEFAULT 0 "},
      {"U8", "tinyint unsigned", u8pg, "tinyint unsigned", "INTEGER", " DEFAULT 0 "},
      {"U16", "smallint unsigned", R"(integer CHECK("%COL%" >= 0))", "smallint unsigned", "INTEGER", " DEFAULT 0 "},
      {"U32", "integer unsigned", R"(bigint CHECK("%COL%" >= 0))", "integer unsigned", "INTEGER", " DEFAULT 0 "},
      {"U64", "bigint unsigned", R"(bigint CHECK("%COL%" >= 0))", "bigint unsigned", "INTEGER", " DEFAULT 0 "},
      {"F", "double precision", "double precision", "real", "NUMBER", " DEFAULT 0 "},
      {"D", "numeric(10, 2)", "numeric(10, 2)", "decimal", "NUMBER(10, 2)", " DEFAULT 0 "},
      {"J", "varchar(300)", "json", "varchar(300)", "VARCHAR2(300)", " DEFAULT '{}' "},
      {"JB", "varchar(255)", "jsonb", "varchar(255)", "VARCHAR2(255)", " DEFAULT '{}' "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    const fieldInfo& fi = field<fx::Gadget>(r.field);
    EXPECT_EQ(getColumnTyp(mysqlA(), fi), r.mysql);
    // TiDB is held to the MySQL column, so a type that changes for one of them has to change for
    // both or get a column of its own.
    EXPECT_EQ(getColumnTyp(tidbA(), fi), r.mysql);
    EXPECT_EQ(getColumnTyp(postgresA(), fi), r.postgres);
    EXPECT_EQ(getColumnTyp(sqliteA(), fi), r.sqlite);
    EXPECT_EQ(getColumnTyp(oracleA(), fi), r.oracle);
    for (const alias* al : {&mysqlA(), &tidbA(), &postgresA(), &sqliteA(), &oracleA()}) {
      EXPECT_EQ(getColumnDefault(*al, fi), r.dflt) << al->Driver;
    }
  }
}

// A default of the tag stays one literal whatever it holds: quotes doubled everywhere, and where a
// backslash escapes (MySQL, TiDB) backslashes doubled too.
TEST_F(Ddl, ADefaultTextStaysOneLiteral) {
  use<fx::Gadget>();
  // The tag is an ordinary string literal, so its `\\` is a single backslash in the default. The
  // expected texts are raw strings: two backslashes there are really two, the doubled form for
  // MySQL and TiDB.
  const fieldInfo& motto = field<fx::Gadget>("Motto");
  EXPECT_EQ(getColumnDefault(mysqlA(), motto), R"( DEFAULT 'it''s a \\ thing' )");
  EXPECT_EQ(getColumnDefault(tidbA(), motto), R"( DEFAULT 'it''s a \\ thing' )");
  EXPECT_EQ(getColumnDefault(postgresA(), motto), R"( DEFAULT 'it''s a \ thing' )");
  EXPECT_EQ(getColumnDefault(sqliteA(), motto), R"( DEFAULT 'it''s a \ thing' )");
}

TEST_F(Ddl, RelationsTakeTheTypeOfTheKeyTheyReferTo) {
  // Related models are registered together, because a relation's type is read from the key of the
  // model it points to.
  use<fx::Sku, fx::Stock, fx::Person, fx::Passport, fx::Visa, fx::Writer, fx::Novel, fx::Genre>();
  // A text key's size comes along.
  const fieldInfo& sku = field<fx::Stock>("Sku");
  EXPECT_EQ(getColumnTyp(mysqlA(), sku), "varchar(20)");
  EXPECT_EQ(getColumnTyp(postgresA(), sku), "varchar(20)");
  EXPECT_EQ(getColumnTyp(sqliteA(), sku), "varchar(20)");
  EXPECT_EQ(getColumnTyp(oracleA(), sku), "VARCHAR2(20)");
  // A foreign key gets no default, although a plain text column without one in its tag would get
  // an empty text.
  EXPECT_EQ(getColumnDefault(mysqlA(), sku), "");
  // Visa -> Passport, whose key is a relation to Person's 32-bit key.
  EXPECT_EQ(getColumnTyp(mysqlA(), field<fx::Visa>("Passport")), "integer");
  EXPECT_EQ(getColumnTyp(postgresA(), field<fx::Passport>("Holder")), "integer");
  // The key's column is named after the field plus `_id`, and its type comes from Person's key,
  // two steps away from Visa.
  EXPECT_TRUE(hasLine(createOf(mysqlA(), "passport"), "    `holder_id` integer NOT NULL PRIMARY KEY"));
  // A foreign key to a big integer key; many-to-many has no column.
  EXPECT_EQ(getColumnTyp(mysqlA(), field<fx::Novel>("Writer")), "bigint");
  EXPECT_EQ(getColumnTyp(sqliteA(), field<fx::Novel>("Writer")), "integer");
  EXPECT_EQ(getColumnTyp(mysqlA(), field<fx::Novel>("Genres")), "");
}

TEST_F(Ddl, KeysThatReferToEachOtherAreRefused) {
  // Calls the two steps itself, since use() would report the expected failure as an error.
  // Registration succeeds because the cycle shows only when BootStrap follows the keys: Loop to
  // Knot and back to Loop.
  auto st = RegisterModel<fx::Loop, fx::Knot>();
  ASSERT_TRUE(st) << st.error().Text();
  auto boot = BootStrap();
  ASSERT_FALSE(boot);
  EXPECT_NE(boot.error().Text().find("refer back to `example.org/kit.Loop`"), std::string::npos) << boot.error().Text();
  // A refused wiring must not leave the registry marked as finished.
  EXPECT_FALSE(modelCache.done);
}

TEST_F(Ddl, CreateLinesPerDialect) {
  use<fx::Writer, fx::Novel, fx::Genre, fx::Gadget>();
  struct Row {
    const alias* al;
    const char* table;
    const char* line;
  };
  // Each row pins one rule on one dialect. The `auto` key replaces the column type on SQLite and
  // Postgres but follows it on MySQL and TiDB. Gadget's TableEngine hook wins over the alias's
  // InnoDB. The last two rows cover `novel_genres`, a table no struct declares, with its key
  // columns and their unique pair.
  const Row rows[] = {
      {&sqliteA(), "gadget", "    `id` integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
      {&mysqlA(), "gadget", "    `id` bigint AUTO_INCREMENT NOT NULL PRIMARY KEY"},
      {&tidbA(), "gadget", "    `id` bigint AUTO_INCREMENT NOT NULL PRIMARY KEY"},
      {&postgresA(), "gadget", "    \"id\" serial NOT NULL PRIMARY KEY"},
      {&mysqlA(), "gadget", "    `i32` integer NOT NULL DEFAULT 7 "},
      {&mysqlA(), "gadget", "    `maybe` integer"},
      {&mysqlA(), "gadget", "    `lit` bool NOT NULL DEFAULT true "},
      {&mysqlA(), "gadget", "    `at` time NOT NULL"},
      {&mysqlA(), "gadget", "    `stamp` datetime NOT NULL"},
      {&postgresA(), "gadget", R"(    "u8" smallint CHECK("u8" >= 0 AND "u8" <= 255) NOT NULL DEFAULT 0 )"},
      {&postgresA(), "gadget", R"(    "note" text NOT NULL DEFAULT '' )"},
      {&postgresA(), "gadget", R"(    "j" json NOT NULL DEFAULT '{}' )"},
      {&mysqlA(), "gadget", ") ENGINE=MyISAM;"},
      {&mysqlA(), "writer", ") ENGINE=InnoDB;"},
      {&tidbA(), "writer", ");"},
      {&postgresA(), "writer", ");"},
      {&mysqlA(), "writer", "    `name` varchar(100) NOT NULL DEFAULT ''  UNIQUE"},
      {&postgresA(), "writer", R"(    "rating" smallint CHECK("rating" >= 0 AND "rating" <= 255) NOT NULL DEFAULT 3 )"},
      {&mysqlA(), "novel", "    `writer_id` bigint NOT NULL"},
      {&mysqlA(), "genre", "    UNIQUE (`name`)"},
      {&mysqlA(), "novel_genres", "    `novel_id` bigint NOT NULL"},
      {&postgresA(), "novel_genres", R"(    UNIQUE ("novel_id", "genre_id"))"},
  };
  for (const Row& r : rows) {
    const std::string sql = createOf(*r.al, r.table);
    EXPECT_TRUE(hasLine(sql, r.line)) << r.al->Driver << " " << r.line << " in\n" << sql;
  }
  // One statement is compared in full to fix the header comment, the order of the lines and the
  // spacing. The default clause ends in a blank, so two spaces stand before UNIQUE and one before
  // the comma after `DEFAULT 3`. The nullable `bio` and `api_token` carry neither NOT NULL nor a
  // default.
  EXPECT_EQ(createOf(sqliteA(), "writer"),
            "-- --------------------------------------------------\n"
            "--  Table Structure for `example.org/shelf.Writer`\n"
            "-- --------------------------------------------------\n"
            "CREATE TABLE IF NOT EXISTS `writer` (\n"
            "    `id` integer NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
            "    `name` varchar(100) NOT NULL DEFAULT ''  UNIQUE,\n"
            "    `bio` text,\n"
            "    `rating` tinyint unsigned NOT NULL DEFAULT 3 ,\n"
            "    `api_token` varchar(64)\n"
            ");");
  // The rating's CHECK names the column in a column addition too.
  EXPECT_EQ(getColumnAddQuery(postgresA(), field<fx::Writer>("Rating")),
            R"(ALTER TABLE "writer" ADD COLUMN "rating" smallint CHECK("rating" >= 0 AND "rating" <= 255) NOT NULL  DEFAULT 3 )");
  // Without a default the blank before that clause remains, so the statement ends in a space.
  EXPECT_EQ(getColumnAddQuery(mysqlA(), field<fx::Writer>("Bio")), "ALTER TABLE `writer` ADD COLUMN `bio` longtext ");
}

TEST_F(Ddl, IndexesOfTheTagsThenOfTheHookInOrder) {
  use<fx::Writer, fx::Novel, fx::Genre, fx::Gadget>();
  auto made = getDbCreateSQL(postgresA());
  ASSERT_TRUE(made) << made.error().Text();
  std::vector<std::string> tables;
  for (const modelInfo* mi : made->models) tables.push_back(mi->table);
  // The generated link table comes after every model registered by hand, even Gadget, which has no
  // part in the relation.
  EXPECT_EQ(tables, (std::vector<std::string>{"writer", "novel", "genre", "gadget", "novel_genres"}));
  ASSERT_EQ(made->indexes.count("novel"), 1u);
  const auto& novel = made->indexes.at("novel");
  ASSERT_EQ(novel.size(), 2u);
  EXPECT_EQ(novel[0].Table, "novel");
  EXPECT_EQ(novel[0].Name, "novel_title");
  EXPECT_EQ(novel[0].SQL, R"(CREATE INDEX "novel_title" ON "novel" ("title");)");
  // The name is the table and the columns joined by underscores: `novel`, `title` and `published`.
  // The hook lists "Title" and "published", so a set may name a field or its column, and both end
  // up as columns.
  EXPECT_EQ(novel[1].Name, "novel_title_published");
  EXPECT_EQ(novel[1].SQL, R"(CREATE INDEX "novel_title_published" ON "novel" ("title", "published");)");
  ASSERT_EQ(made->indexes.count("gadget"), 1u);
  EXPECT_EQ(made->indexes.at("gadget")[0].SQL, R"(CREATE INDEX "gadget_i64" ON "gadget" ("i64");)");
  // Writer's unique name is part of its CREATE TABLE, and a table without index statements has no
  // entry in the map at all.
  EXPECT_EQ(made->indexes.count("writer"), 0u);

  auto drops = getDbDropSQL(mysqlA());
  ASSERT_TRUE(drops);
  // Drops run in the same order as creation, not in reverse.
  EXPECT_EQ(*drops, (std::vector<std::string>{"DROP TABLE IF EXISTS `writer`", "DROP TABLE IF EXISTS `novel`",
                                              "DROP TABLE IF EXISTS `genre`", "DROP TABLE IF EXISTS `gadget`",
                                              "DROP TABLE IF EXISTS `novel_genres`"}));
}

TEST_F(Ddl, SetsNamingAMissingColumnFailTheGeneration) {
  // Writer is valid and comes first, yet the call returns only the error: one bad set fails the
  // whole generation.
  use<fx::Writer, fx::BadUnique>();
  auto made = getDbCreateSQL(sqliteA());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "cannot found column `nosuch` when parse UNIQUE in `example.org/kit.BadUnique.TableUnique`");
  // Without this BadUnique would stay registered and the second generation would still meet it. In
  // BadIndex the first set, `name`, is valid, so the error has to come from the second.
  modelCache.clean();
  use<fx::BadIndex>();
  made = getDbCreateSQL(mysqlA());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "cannot found column `missing` when parse INDEX in `example.org/kit.BadIndex.TableIndex`");
}

TEST_F(Ddl, WithoutModelsBothGeneratorsAndSqlallReturnTheError) {
  // No use() here: SetUp has left the registry empty, which is the case under test.
  auto drops = getDbDropSQL(sqliteA());
  ASSERT_FALSE(drops);
  EXPECT_TRUE(Is(drops.error(), ErrNoModel));
  EXPECT_EQ(drops.error().Text(), "no Model found, need register your model");
  auto made = getDbCreateSQL(mysqlA());
  ASSERT_FALSE(made);
  EXPECT_TRUE(Is(made.error(), ErrNoModel));

  commandSQLAll cmd;
  std::ostringstream out;
  cmd.SetOutput(out);
  // Set directly because Parse, which looks the alias up by name, is not called; "hand" is not a
  // registered alias.
  cmd.al = std::make_shared<alias>(handAlias(DRSqlite));
  auto st = cmd.Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoModel));
  // The error comes back before anything is printed.
  EXPECT_EQ(out.str(), "");
}

// Needs no models, so it is a plain TEST. The first checks are ASSERTs because the rest uses both
// commands.
TEST(SchemaCommands, TheRegistryAndTheFlags) {
  ASSERT_EQ(commands.size(), 2u);
  ASSERT_NE(dynamic_cast<commandSyncDb*>(commands.at("syncdb").get()), nullptr);
  ASSERT_NE(dynamic_cast<commandSQLAll*>(commands.at("sqlall").get()), nullptr);
  commander& sync = *commands.at("syncdb");
  EXPECT_EQ(sync.Usage(),
            "Usage of orm command: syncdb:\n"
            "  -db string\n    \tDataBase alias name (default \"default\")\n"
            "  -force\n    \tdrop tables before create\n"
            "  -v\n    \tverbose info\n");
  EXPECT_EQ(commands.at("sqlall")->Usage(),
            "Usage of orm command: sqlall:\n"
            "  -db string\n    \tDataBase alias name (default \"default\")\n");

  // Asking for help is a success holding false, which sets it apart from a bad flag, where the
  // result itself is an error.
  auto help = sync.Parse({"-h"});
  ASSERT_TRUE(help);
  EXPECT_FALSE(*help);
  auto bad = sync.Parse({"-force=maybe"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid boolean value \"maybe\" for -force");
  // The alias name is checked while parsing, so a wrong one fails before the command runs. The
  // value is a separate argument here, while `-force=maybe` above uses the joined form.
  auto unknown = commands.at("sqlall")->Parse({"-db", "nosuch"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown DataBase alias name nosuch");
  auto noFlag = sync.Parse({"-fast"});
  ASSERT_FALSE(noFlag);
  EXPECT_EQ(noFlag.error().Text(), "flag provided but not defined: -fast");
}

}  // namespace
}  // namespace tavesk::components::yelt::ddl_cases
