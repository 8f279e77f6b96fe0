// yelt-cli run as a program, as a user runs it.
#include <gtest/gtest.h>

#include <regex>

#include "testing/sqlpeers/sqlpeers.h"
#include "testing/support/temp_dir.h"
#include "tools/yelt-cli/command/cli_run_testing.h"
#include "tools/yelt-cli/command/command.h"

namespace tools::yelt_cli::command {
namespace {

using yelt_cli_testing::Ran;
using yelt_cli_testing::RunCli;

// Each test gets its own directory and a database path inside it. dir_ must be declared before
// db_, whose initialiser calls it. The child processes of one test share the file at that path,
// which is how a table created by one run is there for the next.
class YeltCli : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"yelt-cli"};
  std::string db_ = dir_.Path("t.db");
};

TEST_F(YeltCli, ExecThenQueryBindsTheArguments) {
  Ran created = RunCli({"-driver", "sqlite3", "-source", db_, "exec", "create table t(a integer, b text)"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, "rows affected: 0\nlast insert id: 0\n");

  // Arguments are bound as text, and SQLite converts "41" to a number for the addition, giving 42,
  // while "x" comes back unchanged.
  Ran sum = RunCli({"-driver", "sqlite3", "-source", db_, "query", "select ?+1, ?", "41", "x"});
  ASSERT_EQ(sum.code, 0) << sum.err;
  EXPECT_EQ(sum.out, "42 | x\n");

  // An argument is data: its quote and semicolon reach the table as they are.
  Ran inserted = RunCli({"-driver=sqlite3", "-source=" + db_, "exec", "insert into t(a, b) values(?, ?)", "7",
                         "it's; drop table t"});
  ASSERT_EQ(inserted.code, 0) << inserted.err;
  // The table declares no primary key, so the insert id is SQLite's own row number: 1 for the
  // first row, not the 7 stored in column a.
  EXPECT_EQ(inserted.out, "rows affected: 1\nlast insert id: 1\n");
  Ran rows = RunCli({"-driver", "sqlite3", "-source", db_, "query", "select a, b, null from t"});
  ASSERT_EQ(rows.code, 0) << rows.err;
  EXPECT_EQ(rows.out, "7 | it's; drop table t | NULL\n");
}

TEST_F(YeltCli, AnUnknownDriverExitsOneNamingIt) {
  Ran r = RunCli({"-driver", "nosuchdb", "-source", db_, "query", "select 1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("nosuchdb"), std::string::npos) << r.err;
  // Nothing may reach standard output on failure, so a script reading it never takes an error for
  // a row.
  EXPECT_EQ(r.out, "");
}

// With -debug the statement runs through the ORM on the alias "default", and its query-log
// line comes first.
TEST_F(YeltCli, DebugWritesTheQueryLogLine) {
  // The time stamp changes with each run and is matched by its digits only, while the alias name
  // "default" is matched literally.
  const std::string head = R"(\[ORM\][0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  -\[Queries/default\] - )";
  const std::string took = R"( / +[0-9]+\.[0-9]ms\] - )";
  Ran created = RunCli({"-debug", "-driver", "sqlite3", "-source", db_, "exec", "create table t(a integer, b text)"});
  ASSERT_EQ(created.code, 0) << created.err;
  // regex_match has to cover the whole output, which proves that the log line comes first and that
  // nothing else is printed.
  EXPECT_TRUE(std::regex_match(created.out, std::regex(head + R"(\[  OK /     db\.Exec)" + took +
                                                        R"(\[create table t\(a integer, b text\)\]\n)"
                                                        "rows affected: 0\nlast insert id: 0\n")))
      << created.out;

  // Here "-debug" stands between two other flags, so it is found only if the scan steps over
  // "-driver" together with its value.
  Ran sum = RunCli({"-driver", "sqlite3", "-debug", "-source", db_, "query", "select ?+1, ?", "41", "x"});
  ASSERT_EQ(sum.code, 0) << sum.err;
  // The operation name is right-aligned: db.Query has four spaces before it and the shorter
  // db.Exec five, twelve characters in both cases. The bound values follow the statement in
  // backquotes.
  EXPECT_TRUE(std::regex_match(
      sum.out, std::regex(head + R"(\[  OK /    db\.Query)" + took + R"(\[select \?\+1, \?\] - `41`, `x`\n42 \| x\n)")))
      << sum.out;

  // A refused statement shows up twice: as a FAIL log line on standard output and as the error on
  // standard error. The "rows affected" lines are absent.
  Ran refused = RunCli({"-debug", "-driver", "sqlite3", "-source", db_, "exec", "insert into nowhere values(?)", "7"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(std::regex_match(refused.out, std::regex(head + R"(\[FAIL /     db\.Exec)" + took +
                                                        R"(\[insert into nowhere values\(\?\)\] - `7` - .*no such table: nowhere\n)")))
      << refused.out;
  EXPECT_NE(refused.err.find("no such table"), std::string::npos) << refused.err;
}

// On PostgreSQL the "?" marks become $1, $2 before the statement is sent.
TEST_F(YeltCli, MarksAreTheDialectsOnPostgres) {
  CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
  auto fresh = testing_sqlpeers::FreshDatabase::Make(pg);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  const std::string source = (*fresh)->DataSource();
  Ran created = RunCli({"-driver", "postgres", "-source", source, "exec", "create table t(a integer, b text)"});
  ASSERT_EQ(created.code, 0) << created.err;
  // Four marks over two rows check that the numbering runs on through the whole statement, from $1
  // to $4.
  Ran inserted = RunCli({"-driver", "postgres", "-source", source, "exec", "insert into t(a, b) values(?, ?), (?, ?)",
                         "7", "it's", "8", "b"});
  ASSERT_EQ(inserted.code, 0) << inserted.err;
  // "rows affected: 2\n" is 17 characters long, so only the first line is compared and the insert
  // id line after it is left open.
  EXPECT_EQ(inserted.out.substr(0, 17), "rows affected: 2\n") << inserted.out;
  Ran rows = RunCli({"-debug", "-driver", "postgres", "-source", source, "query",
                     "select a + 1, b, null from t where a >= ? order by a", "7"});
  ASSERT_EQ(rows.code, 0) << rows.err;
  // A search is enough here, since the log line's head stands before this part and the rows after
  // it. The pattern expects $1 where the command line had "?".
  EXPECT_TRUE(std::regex_search(rows.out, std::regex(R"(\[select a \+ 1, b, null from t where a >= \$1 order by a\] - `7`\n)")))
      << rows.out;
  // The stored 7 and 8 come back as 8 and 9 through "a + 1". The leading line end makes sure the
  // first row starts on a line of its own, after the log line.
  EXPECT_NE(rows.out.find("\n8 | it's | NULL\n9 | b | NULL\n"), std::string::npos) << rows.out;
}

TEST_F(YeltCli, BadSourcesStatementsAndCommandLinesExitOne) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* says;
    // Most failures exit with 1, so only the two cases that fail while the flags are parsed set 2.
    int code = 1;
  };
  // Each case breaks one thing and leaves the rest valid, so the expected text points at that
  // cause. The last one gives a single value for two marks.
  const std::vector<Case> cases = {
      {"source", {"-driver", "sqlite3", "-source", dir_.Path("no/such/dir/x.db"), "query", "select 1"}, "no/such/dir"},
      {"statement", {"-driver", "sqlite3", "-source", db_, "query", "selekt 1"}, "syntax error"},
      {"no driver flag", {"-source", db_, "query", "select 1"}, "-driver"},
      {"no command", {"-driver", "sqlite3", "-source", db_}, "usage"},
      {"unknown command", {"-driver", "sqlite3", "-source", db_, "drop", "x"}, "drop"},
      {"unknown flag", {"-drivr", "sqlite3", "-source", db_, "query", "select 1"}, "-drivr", 2},
      {"flag without its value", {"-source", db_, "-driver"}, "-driver", 2},
      {"too few arguments", {"-driver", "sqlite3", "-source", db_, "query", "select ?, ?", "1"}, "arguments"},
  };
  for (const Case& c : cases) {
    Ran r = RunCli(c.args);
    // EXPECT lets the loop go on after a mismatch, and the label tells which case failed.
    EXPECT_EQ(r.code, c.code) << c.label << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.label << ": " << r.err;
  }
}

// Calls Cell directly instead of starting the program, which reaches kinds that command-line
// arguments, bound as text, do not supply.
TEST(YeltCliCell, PrintsEachKindPlainly) {
  namespace sqldb = tavesk::components::yelt::sqldb;
  EXPECT_EQ(Cell(sqldb::Value()), "NULL");
  // Text holding the column separator is printed unchanged, without quotes or escapes.
  EXPECT_EQ(Cell(sqldb::Value("a | b")), "a | b");
  EXPECT_EQ(Cell(sqldb::Value(-3)), "-3");
  EXPECT_EQ(Cell(sqldb::Value(2.5)), "2.5");
  EXPECT_EQ(Cell(sqldb::Value(sqldb::Bytes{"\x01"})), "x'01'");
}

}  // namespace
}  // namespace tools::yelt_cli::command
