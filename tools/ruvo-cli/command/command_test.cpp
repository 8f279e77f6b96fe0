// ruvo-cli as a program: its state is the global one, started before `main` from
// RUVO_BACKUP_DIR, which registers it in that directory's caller table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ruvoapi/helpers.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/temp_dir.h"

namespace tools::ruvo_cli::command {
namespace {

std::string Cli() { return cx_test_paths::Get("RUVO_CLI_BIN"); }

struct Case {
  std::vector<std::string> args;
  int exit;
  std::string out;  // the whole standard output
  std::string err;  // a part of the standard error
};

void RunCase(const Case& c, const std::string& dir) {
  const std::string name = c.args.empty() ? "(none)" : c.args[0];
  const auto child = ruvoapi::RunOverBackupDir(Cli(), c.args, dir);
  ASSERT_NE(child, nullptr) << name;
  EXPECT_EQ(child->Wait(), c.exit) << name << ": " << child->Output();
  EXPECT_EQ(child->Out(), c.out) << name;
  EXPECT_NE(child->Err().find(c.err), std::string::npos) << name << ": " << child->Err();
}

TEST(RuvoCliTest, Commands) {
  testing_support::TempDir withStamp("ruvocli");
  ruvoapi::PutFile(withStamp.Path("route_hb_map.bin"), ruvoapi::StampBytes(42));
  testing_support::TempDir bare("ruvocli");
  const std::string missing = bare.Path("missing");

  struct DirCase {
    Case c;
    std::string dir;
  };
  const DirCase cases[] = {
      {{{"version"}, 0, ruvoapi::GetVersion() + "\n", ""}, bare.path()},
      // The start-up registered the program before `main`: the first slot of a new table.
      {{{"state"}, 0, "base directory: " + withStamp.path() + "/\nstamp: 42\ncaller id: 1\n", ""}, withStamp.path()},
      // bare holds the slot of "version" already.
      {{{"state"}, 0, "base directory: " + bare.path() + "/\nstamp: none\ncaller id: 2\n", ""}, bare.path()},
      {{{"state"}, 0, "base directory: " + missing + "/\nstamp: none\ncaller id: -1\n", ""}, missing},
      {{{"caller-id"}, 1, "-1\n", "no caller id in " + missing + "/ (code -1)"}, missing},
      {{{"caller-table"}, 1, "", "cannot read the caller table in " + missing + "/ (code -3)"}, missing},
      {{{}, 2, "", "usage: ruvo-cli"}, bare.path()},
      {{{"routes"}, 2, "", "unknown command or extra arguments: routes"}, bare.path()},
      {{{"state", "extra"}, 2, "", "usage: ruvo-cli"}, bare.path()},
      {{{"caller-id", "extra"}, 2, "", "usage: ruvo-cli"}, bare.path()},
  };
  for (const auto& c : cases) RunCase(c.c, c.dir);
  // Asked for, the usage goes to the standard output and the program succeeds.
  for (const char* help : {"-h", "--help"}) {
    const auto child = ruvoapi::RunOverBackupDir(Cli(), {help}, bare.path());
    ASSERT_NE(child, nullptr) << help;
    EXPECT_EQ(child->Wait(), 0) << help << ": " << child->Output();
    EXPECT_EQ(child->Out().rfind("usage: ruvo-cli [--port P] <command>\n", 0), 0u) << help << ": " << child->Out();
    EXPECT_NE(child->Out().find("  route-tm MOD CMD --timeout T\n"), std::string::npos) << help;
    EXPECT_EQ(child->Err(), "") << help;
  }
}

TEST(RuvoCliTest, CallerCommandsOnOneTable) {
  testing_support::TempDir dir("ruvocli");
  const std::string exe = std::filesystem::canonical(Cli()).string();
  const Case steps[] = {
      // Registered before `main` with this command line, and again by the command: one id.
      {{"caller-id"}, 0, "1\n", ""},
      {{"caller-id"}, 0, "1\n", ""},
      {{"caller-table"}, 0,
       "next id: 3\n"
       "slot 0: id 1\t" + exe + "\t" + Cli() + " caller-id\n"
       "slot 1: id 2\t" + exe + "\t" + Cli() + " caller-table\n",
       ""},
  };
  for (const auto& s : steps) RunCase(s, dir.path());
}

}  // namespace
}  // namespace tools::ruvo_cli::command
