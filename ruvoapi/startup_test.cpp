// The start-up before `main`, seen from a program linked with it as the lister is.
#include <gtest/gtest.h>

#include <string>

#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

TEST(StartUpBeforeMainTest, GlobalStateIsBuiltFromTheEnvironment) {
  testing_support::TempDir dir("ruvoapi");
  PutFile(dir.Path("route_hb_map.bin"), StampBytes(1700000007));
  testing_support::TempDir empty("ruvoapi");

  struct Case {
    std::string dir;
    std::string firstLine;
  };
  const Case cases[] = {
      {dir.path(), "started=1 base=" + dir.path() + "/ stamp=1700000007 caller=-1"},
      {empty.path() + "/", "started=1 base=" + empty.path() + "/ stamp=none caller=-1"},
  };
  for (const auto& c : cases) {
    const auto child = RunOverBackupDir(cx_test_paths::Get("RUVOAPI_PROBE_BIN"), {}, c.dir);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->Wait(), 0) << child->Output();
    // A second start-up call in `main` finds the work done.
    EXPECT_EQ(child->Out(), c.firstLine + "\nagain=0\n");
  }
}

}  // namespace
}  // namespace ruvoapi
