/*
 * Checks the directory choice through StoreDirsFor alone, which falls to StoreDirsForMode when a
 * row's override is empty.
 */
#include "lister/internal/service/backup/dirs.h"

#include <gtest/gtest.h>

namespace lister::service::backup {
namespace {

TEST(StoreDirsTest, ByModeUnlessAStoreDirectoryIsSet) {
  struct Case {
    int8_t mode;
    std::string storeDir;
    std::string backup, incr;
  };
  // Modes 2 and -1 pin that non-zero values share the relative paths; the last two rows give an
  // override without and with its trailing slash.
  for (const Case& c : std::vector<Case>{{0, "", "/data/dravo-agent-state/", "/data/dravo-agent-incrmsg/"},
                                         {1, "", ".agent_state/", ".leveldb/"},
                                         {2, "", ".agent_state/", ".leveldb/"},
                                         {-1, "", ".agent_state/", ".leveldb/"},
                                         {0, "/srv/k", "/srv/k/agent_state/", "/srv/k/incrmsg/"},
                                         {1, "state/", "state/agent_state/", "state/incrmsg/"}}) {
    // Without the cast, int8_t would print as a character.
    SCOPED_TRACE(int(c.mode));
    SCOPED_TRACE(c.storeDir);
    StoreDirs d = StoreDirsFor(c.mode, c.storeDir);
    EXPECT_EQ(d.BackupDir, c.backup);
    EXPECT_EQ(d.IncrMsgDir, c.incr);
  }
}

}  // namespace
}  // namespace lister::service::backup
