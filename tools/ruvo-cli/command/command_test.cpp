// ruvo-cli as a program: its state is the global one, started before `main` from
// RUVO_BACKUP_DIR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvoapi/helpers.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/temp_dir.h"

namespace tools::ruvo_cli::command {
namespace {

TEST(RuvoCliTest, Commands) {
  testing_support::TempDir withStamp("ruvocli");
  ruvoapi::PutFile(withStamp.Path("route_hb_map.bin"), ruvoapi::StampBytes(42));
  testing_support::TempDir bare("ruvocli");

  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int exit;
    std::string out;  // the whole standard output
    std::string err;  // a part of the standard error
  };
  const Case cases[] = {
      {{"version"}, bare.path(), 0, ruvoapi::GetVersion() + "\n", ""},
      {{"state"}, withStamp.path(), 0,
       "base directory: " + withStamp.path() + "/\nstamp: 42\ncaller id: -1\n", ""},
      {{"state"}, bare.path(), 0, "base directory: " + bare.path() + "/\nstamp: none\ncaller id: -1\n", ""},
      {{}, bare.path(), 2, "", "usage: ruvo-cli"},
      {{"routes"}, bare.path(), 2, "", "unknown command or extra arguments: routes"},
      {{"state", "extra"}, bare.path(), 2, "", "usage: ruvo-cli"},
  };
  for (const auto& c : cases) {
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    const auto child = ruvoapi::RunOverBackupDir(cx_test_paths::Get("RUVO_CLI_BIN"), c.args, c.dir);
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->Wait(), c.exit) << name << ": " << child->Output();
    EXPECT_EQ(child->Out(), c.out) << name;
    EXPECT_NE(child->Err().find(c.err), std::string::npos) << name << ": " << child->Err();
  }
}

}  // namespace
}  // namespace tools::ruvo_cli::command
