// The start-up before `main`, seen from a program linked with it as the lister is.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // A FIFO at the stamp's path: opening it for reading would wait for a writer, before `main`.
  testing_support::TempDir fifo("ruvoapi");
  const std::string missing = empty.Path("missing");
  ASSERT_EQ(::mkfifo(fifo.Path("route_hb_map.bin").c_str(), 0600), 0);

  struct Case {
    std::string dir;
    std::string firstLine;
  };
  const Case cases[] = {
      // Registered before `main`: the first slot of each new caller table.
      {dir.path(), "started=1 base=" + dir.path() + "/ stamp=1700000007 caller=1"},
      {empty.path() + "/", "started=1 base=" + empty.path() + "/ stamp=none caller=1"},
      {fifo.path(), "started=1 base=" + fifo.path() + "/ stamp=none caller=1"},
      // No directory: no table, and the program still starts.
      {missing, "started=1 base=" + missing + "/ stamp=none caller=-1"},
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
