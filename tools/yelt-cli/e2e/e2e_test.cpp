// yelt-cli e2e run as a program on SQLite and the live servers of the test run: the scenario
// agrees on every server, a difference fails the run naming its step, and the query log of -debug
// shows every statement in each dialect without the run's password or the written API token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sqlpeers/sqlpeers.h"
#include "tools/yelt-cli/command/cli_run_testing.h"
#include "tools/yelt-cli/command/e2e.h"

namespace tools::yelt_cli::command {
namespace {

using yelt_cli_testing::Ran;

const std::vector<std::string> kServers = {"sqlite3", "postgres", "mariadb", "tidb"};
const std::vector<std::string> kSteps = {
    "syncdb",       "insert authors", "insert books",     "prepared tags", "m2m links",
    "load related", "filter related", "versioned update", "column update", "raw rows",
    "rollback",     "commit",         "upsert",           "replica read",  "cascade delete",
};

class YeltE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    CX_SQL_SERVER_OR_SKIP(pg, testing_sqlpeers::kPostgres);
    CX_SQL_SERVER_OR_SKIP(maria, testing_sqlpeers::kMariaDB);
    passwords_ = {pg.password, maria.password};
  }

  static Ran runE2e(std::vector<std::string> extra) {
    std::vector<std::string> args = {"e2e", "-peers", std::getenv("CX_SQL_PEERS_FILE")};
    args.insert(args.end(), extra.begin(), extra.end());
    return yelt_cli_testing::RunCli(std::move(args));
  }

  // The table's cells by step, then by server.
  static std::map<std::string, std::map<std::string, std::string>> table(const std::string& out) {
    std::map<std::string, std::map<std::string, std::string>> cells;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      for (const std::string& step : kSteps) {
        if (line.rfind(step + "  ", 0) != 0) continue;
        std::istringstream words(line.substr(step.size()));
        for (const std::string& server : kServers) words >> cells[step][server];
      }
    }
    return cells;
  }

  std::vector<std::string> passwords_;
};

TEST_F(YeltE2e, EveryServerGivesTheSameResults) {
  const Ran r = runE2e({});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("keeping "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("same on all servers: yes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("step "), std::string::npos) << r.out;
  const auto cells = table(r.out);
  ASSERT_EQ(cells.size(), kSteps.size()) << r.out;
  for (const std::string& step : kSteps) {
    for (const std::string& server : kServers) {
      std::string want = "same";
      if (step == "upsert" && server == "sqlite3") want = "own";   // its refusal, checked on its own
      if (step == "upsert" && server == "tidb") want = "skip";     // the dialect has no upsert
      EXPECT_EQ(cells.at(step).at(server), want) << step << " on " << server << "\n" << r.out;
    }
  }
}

TEST_F(YeltE2e, AnInjectedDifferenceFailsTheRunNamingItsStep) {
  struct Case {
    std::string server, step;
  };
  for (const Case& c : {Case{"mariadb", "filter related"}, Case{"sqlite3", "insert books"},
                        Case{"postgres", "upsert"}}) {
    SCOPED_TRACE(c.server + ":" + c.step);
    const Ran r = runE2e({"-inject-diff", c.server + ":" + c.step});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("same on all servers: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("same on all servers: no\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("differing step: " + c.step + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("differing step: ", r.out.find("differing step: ") + 1), std::string::npos)
        << "only the altered step differs\n" << r.out;
    const auto cells = table(r.out);
    ASSERT_EQ(cells.size(), kSteps.size()) << r.out;
    EXPECT_EQ(cells.at(c.step).at(c.server), "DIFF") << r.out;
  }
  const Ran unknown = runE2e({"-inject-diff", "mariadb:nosuch"});
  EXPECT_EQ(unknown.code, 2) << unknown.out << unknown.err;
  EXPECT_NE(unknown.err.find("no step \"nosuch\""), std::string::npos) << unknown.err;
}

TEST_F(YeltE2e, DebugLogsEveryStatementAndNoSecret) {
  const Ran r = runE2e({"-debug", "-keep"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("same on all servers: yes\n"), std::string::npos) << r.out;
  const std::string all = r.out + r.err;

  // Each alias logs each kind of statement the scenario runs; the schema statements show too.
  for (const std::string& server : kServers) {
    for (const char* op : {"db.Exec", "db.Query", "db.QueryRow", "db.Begin", "tx.Commit", "tx.Rollback",
                           "db.Prepare", "st.Close"}) {
      const std::regex line(R"(\[ORM\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  -\[Queries/)" + server + R"(\] - \[  OK / *)" +
                            std::string(op) + " /");
      EXPECT_TRUE(std::regex_search(all, line)) << server << " " << op;
    }
    EXPECT_NE(all.find("[Queries/" + server + "-slave]"), std::string::npos) << server;
  }
  EXPECT_NE(all.find("    CREATE TABLE IF NOT EXISTS \"book\""), std::string::npos);
  EXPECT_NE(all.find("    CREATE TABLE IF NOT EXISTS `book`"), std::string::npos);
  EXPECT_EQ(all.find(" - [FAIL /"), std::string::npos) << all;

  // PostgreSQL's lines quote names with double quotes and number their marks; no "?" is left.
  EXPECT_NE(all.find(R"([INSERT INTO "author" ("name", "bio", "rating", "api_token") VALUES ($1, $2, $3, $4) )"
                     R"(RETURNING "id"])"),
            std::string::npos);
  int pgLines = 0;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-[Queries/postgres") == std::string::npos) continue;
    ++pgLines;
    // The statement: after the timing, up to its arguments (or the line's last "]").
    std::string statement = line.substr(line.find("ms] - [") + 7);
    statement = statement.substr(0, std::min(statement.find("] - `"), statement.rfind(']')));
    EXPECT_EQ(statement.find('`'), std::string::npos) << "a name quoted with `: " << line;
    EXPECT_EQ(statement.find('?'), std::string::npos) << line;
  }
  EXPECT_GT(pgLines, 50);
  // The filter through the relation: its join and its escaped pattern.
  EXPECT_NE(all.find(R"(INNER JOIN "author" T1 ON T1."id" = T0."author_id" WHERE T1."name"::text LIKE $1 ] - `%\_%`)"),
            std::string::npos);

  // The written token is masked in the log, and no password shows anywhere.
  EXPECT_NE(all.find("`ann`, `<nil>`, `5`, `******`"), std::string::npos);
  EXPECT_EQ(all.find(kE2eApiToken), std::string::npos);
  for (const std::string& pw : passwords_) {
    ASSERT_FALSE(pw.empty());
    EXPECT_EQ(all.find(pw), std::string::npos) << "the password shows";
  }

  // -keep names each database it keeps: a primary and a replica per server. SQLite's files are
  // there after the run (and removed here; the servers' databases go with the servers).
  for (const std::string& server : kServers) {
    EXPECT_NE(r.out.find("keeping " + server + " primary: "), std::string::npos) << server;
    EXPECT_NE(r.out.find("keeping " + server + " replica: "), std::string::npos) << server;
  }
  const std::string fileMark = "keeping sqlite3 primary: file ";
  const size_t at = r.out.find(fileMark);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::filesystem::path kept = r.out.substr(at + fileMark.size(), r.out.find('\n', at) - at - fileMark.size());
  EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(std::filesystem::exists(kept.parent_path() / "sqlite3-replica.db")) << kept;
  std::error_code ec;
  std::filesystem::remove_all(kept.parent_path(), ec);
}

TEST(YeltE2eFlags, HelpBadFlagsAndAnUnreadablePeersFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"help", {"e2e", "-h"}, 0, ""},
      {"no peers file", {"e2e"}, 2, "e2e needs -peers FILE"},
      {"unknown flag", {"e2e", "-peers", "x", "-fast"}, 2, "flag provided but not defined: -fast"},
      {"inject without its step", {"e2e", "-peers", "x", "-inject-diff", "mariadb"}, 2, "SERVER:STEP"},
      {"unreadable peers file", {"e2e", "-peers", "/nonexistent/peers.env"}, 1,
       "cannot read the peers file /nonexistent/peers.env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = yelt_cli_testing::RunCli(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.code == 0) EXPECT_NE(r.out.find("usage: yelt-cli e2e -peers FILE"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tools::yelt_cli::command
