// yelt-cli's "orm" commands: sqlall's text for the demo models on SQLite, MySQL and TiDB, the
// program's exit codes and messages, an empty model registry, and syncdb on an SQLite file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavesk/components/yelt/commands.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/support/temp_dir.h"
#include "tools/yelt-cli/command/cli_run_testing.h"
#include "tools/yelt-cli/command/demo_models.h"
#include "tools/yelt-cli/command/orm.h"

namespace tools::yelt_cli::command::orm_cases {
namespace {

namespace yelt = tavesk::components::yelt;

using yelt_cli_testing::Ran;
using yelt_cli_testing::RunCli;

const std::string kDashes = "-- --------------------------------------------------\n";
std::string header(const std::string& model) {
  return kDashes + "--  Table Structure for `yelt-cli/demo." + model + "`\n" + kDashes;
}

// sqlall's whole text for the demo models; `integer` the type of their integer keys, `text` of
// the biography, `tail` what ends each CREATE TABLE.
std::string demoSqlAll(const std::string& autoKey, const std::string& integer, const std::string& text,
                       const std::string& tail) {
  // The blanks count, as the text is compared whole: a column with a default has one after the
  // value, and a unique one has two before UNIQUE. Index statements follow their own table, an
  // empty line parts one model from the next, and the last table ends with a single newline.
  return header("Author") +
         "CREATE TABLE IF NOT EXISTS `author` (\n"
         "    `id` " + autoKey + ",\n"
         "    `name` varchar(100) NOT NULL DEFAULT ''  UNIQUE,\n"
         "    `bio` " + text + ",\n"
         "    `rating` tinyint unsigned NOT NULL DEFAULT 3 ,\n"
         "    `api_token` varchar(64)\n"
         ")" + tail + ";\n\n" +
         header("Book") +
         "CREATE TABLE IF NOT EXISTS `book` (\n"
         "    `id` " + autoKey + ",\n"
         "    `author_id` " + integer + " NOT NULL,\n"
         "    `title` varchar(200) NOT NULL DEFAULT '' ,\n"
         "    `published` date NOT NULL,\n"
         "    `ver` integer unsigned NOT NULL DEFAULT 0 \n"
         ")" + tail + ";\n"
         "CREATE INDEX `book_title` ON `book` (`title`);\n"
         "CREATE INDEX `book_title_published` ON `book` (`title`, `published`);\n\n" +
         header("Tag") +
         "CREATE TABLE IF NOT EXISTS `tag` (\n"
         "    `id` " + autoKey + ",\n"
         "    `name` varchar(50) NOT NULL DEFAULT ''  UNIQUE\n"
         ")" + tail + ";\n\n" +
         header("BookTags") +
         "CREATE TABLE IF NOT EXISTS `book_tags` (\n"
         "    `id` " + autoKey + ",\n"
         "    `book_id` " + integer + " NOT NULL,\n"
         "    `tag_id` " + integer + " NOT NULL,\n"
         "    UNIQUE (`book_id`, `tag_id`)\n"
         ")" + tail + ";\n";
}

// Expected from two sides: the command run on a hand-made alias, and the whole program run on an
// in-memory database.
const std::string kSqliteAll = demoSqlAll("integer NOT NULL PRIMARY KEY AUTOINCREMENT", "integer", "text", "");

// The model registry is shared by the whole test program, so models registered in one test would
// still be there in the next. Cleaning it on both sides gives each test an empty start, which the
// tests without models rely on, and leaves nothing behind.
class YeltCliOrm : public ::testing::Test {
 protected:
  void SetUp() override { yelt::modelCache.clean(); }
  void TearDown() override { yelt::modelCache.clean(); }

  testing_support::TempDir dir_{"yelt-cli-orm"};
};

// Compares the text of each dialect without a server: the alias is put together by hand and no DB
// is set on it, as sqlall only writes the statements.
TEST_F(YeltCliOrm, SqlAllOfTheDemoModelsOnSqliteMysqlAndTidb) {
  ASSERT_TRUE(demo::RegisterDemoModels());
  struct Case {
    yelt::DriverType driver;
    std::string want;
  };
  // MySQL and TiDB differ only in the tail: ENGINE=InnoDB after each table for MySQL, nothing for
  // TiDB.
  const Case cases[] = {
      {yelt::DRSqlite, kSqliteAll},
      {yelt::DRMySQL, demoSqlAll("bigint AUTO_INCREMENT NOT NULL PRIMARY KEY", "bigint", "longtext", " ENGINE=InnoDB")},
      {yelt::DRTiDB, demoSqlAll("bigint AUTO_INCREMENT NOT NULL PRIMARY KEY", "bigint", "longtext", "")},
  };
  for (const Case& c : cases) {
    auto al = std::make_shared<yelt::alias>();
    al->Name = "hand";
    al->Driver = c.driver;
    al->DbBaser = yelt::dbBasers.at(c.driver);
    // TiDB gets an engine as well, so its empty tail shows that the dialect leaves the clause out,
    // and not merely that no engine was given.
    if (c.driver != yelt::DRSqlite) al->Engine = "InnoDB";
    yelt::commandSQLAll cmd;
    std::ostringstream out;
    cmd.SetOutput(out);
    // Set directly, since Parse is not called here to choose the alias.
    cmd.al = al;
    ASSERT_TRUE(cmd.Run());
    EXPECT_EQ(out.str(), c.want) << c.driver;
  }
}

// The three syncdb runs share one file and their order matters: the first finds no tables and
// creates all four, the second finds them and skips, and the third, under -force, drops all four
// before it creates them again.
TEST_F(YeltCliOrm, TheProgramPrintsSqlAllAndSyncsAnSqliteFile) {
  Ran all = RunCli({"-driver", "sqlite3", "-source", ":memory:", "orm", "sqlall"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, kSqliteAll);

  const std::string db = dir_.Path("demo.db");
  Ran first = RunCli({"-driver", "sqlite3", "-source", db, "orm", "syncdb"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "create table `author` \ncreate table `book` \ncreate table `tag` \ncreate table `book_tags` \n");
  Ran again = RunCli({"-driver", "sqlite3", "-source", db, "orm", "syncdb", "-db", "default"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "table `author` already exists, skip\ntable `book` already exists, skip\n"
                       "table `tag` already exists, skip\ntable `book_tags` already exists, skip\n");
  Ran forced = RunCli({"-driver", "sqlite3", "-source", db, "orm", "syncdb", "-force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out,
            "drop table `author`\ndrop table `book`\ndrop table `tag`\ndrop table `book_tags`\n"
            "create table `author` \ncreate table `book` \ncreate table `tag` \ncreate table `book_tags` \n");
}

TEST_F(YeltCliOrm, ExitCodesOfTheProgram) {
  const std::string db = dir_.Path("codes.db");
  struct Case {
    const char* label;
    std::vector<std::string> words;
    int code;
    const char* out;  // a text the output holds
    const char* err;  // a text the error output holds
  };
  // `migrate` and the empty list end at RunOrm's command lookup, while the wrong flags and the
  // unknown alias end in Parse; all of them give 2.
  const Case cases[] = {
      {"help", {"syncdb", "-h"}, 0, "Usage of orm command: syncdb:\n  -db string", ""},
      {"help of sqlall", {"sqlall", "--help"}, 0, "Usage of orm command: sqlall:", ""},
      {"bad flag", {"syncdb", "-fast"}, 2, "", "flag provided but not defined: -fast\nUsage of orm command: syncdb:"},
      {"bad switch value", {"syncdb", "-v=loud"}, 2, "", "invalid boolean value \"loud\" for -v"},
      {"unknown alias", {"sqlall", "-db", "nosuch"}, 2, "", "unknown DataBase alias name nosuch"},
      {"no command", {}, 2, "", "orm needs a command: sqlall or syncdb"},
      {"unknown command", {"migrate"}, 2, "", "orm needs a command"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-driver", "sqlite3", "-source", db, "orm"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Ran r = RunCli(args);
    EXPECT_EQ(r.code, c.code) << c.label << ": " << r.out << r.err;
    // These are substring searches, and an empty expected text is found in any output, so such a
    // cell checks nothing.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.label << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.label << ": " << r.err;
  }
  // Without -driver no alias "default" is there.
  Ran none = RunCli({"orm", "sqlall"});
  // RunOrm registers "default" only when a driver is given, so Parse finds no such alias and the
  // answer is 2, not 1.
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("unknown DataBase alias name default"), std::string::npos) << none.err;
  // A source that cannot be opened.
  Ran bad = RunCli({"-driver", "sqlite3", "-source", dir_.Path("no/such/dir/x.db"), "orm", "sqlall"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("no/such/dir"), std::string::npos) << bad.err;
}

// With no model registered the front-end prints the line and answers 2; the library ends no
// process (the test program carries on after the call).
TEST_F(YeltCliOrm, NoModelRegisteredIsTheLineAndExitTwo) {
  // RunOrm is called with an empty driver below and then registers neither drivers nor an alias,
  // so both are set up here.
  yelt::sqldb::sqlite::Register();
  ASSERT_TRUE(yelt::RegisterDataBase("orm-empty", "sqlite3", dir_.Path("empty.db"), 1, 0));
  // A callable that succeeds without entering a model. Leaving the argument out would bring in the
  // demo models instead.
  auto noModels = [] { return cx_common::Status(); };
  for (const char* command : {"sqlall", "syncdb"}) {
    std::ostringstream out, err;
    EXPECT_EQ(RunOrm("", "", {command, "-db", "orm-empty"}, out, err, noModels), 2) << command << err.str();
    EXPECT_EQ(out.str(), "no Model found, need register your model\n") << command;
  }
  std::ostringstream out, err;
  EXPECT_EQ(RunOrm("", "", {"syncdb", "-force", "-db", "orm-empty"}, out, err, noModels), 2) << err.str();
  EXPECT_EQ(out.str(), "no Model found, need register your model\n");
  // The alias stays registered; its connections go, as the driver tests of this program expect.
  auto db = *yelt::dataBaseCache.get("orm-empty")->DB;
  EXPECT_TRUE(db.Close());
}

// The same as a process of its own: the test program run again, as the program's main would.
TEST_F(YeltCliOrm, NoModelRegisteredEndsTheProcessWithTwo) {
  // In this style the child starts the test program anew and runs this test from its beginning, so
  // SetUp empties the registry there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string db = dir_.Path("child.db");
  // Both streams are std::cerr because a death test matches only the child's standard error, while
  // RunOrm writes this line to `out`. The anchored pattern admits no other text. A driver is
  // given, so the path includes registering the source.
  EXPECT_EXIT(std::exit(RunOrm("sqlite3", db, {"syncdb", "-force"}, std::cerr, std::cerr,
                               [] { return cx_common::Status(); })),
              ::testing::ExitedWithCode(2), "^no Model found, need register your model\n$");
}

}  // namespace
}  // namespace tools::yelt_cli::command::orm_cases
