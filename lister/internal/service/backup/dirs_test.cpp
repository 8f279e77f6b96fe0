#include "lister/internal/service/backup/dirs.h"

#include <gtest/gtest.h>

namespace lister::service::backup {
namespace {

TEST(StoreDirsTest, ByMode) {
  struct Case {
    int8_t mode;
    std::string backup, incr;
  };
  for (const Case& c : std::vector<Case>{{0, "/data/dravo-agent-state/", "/data/dravo-agent-incrmsg/"},
                                         {1, ".agent_state/", ".leveldb/"},
                                         {2, ".agent_state/", ".leveldb/"},
                                         {-1, ".agent_state/", ".leveldb/"}}) {
    SCOPED_TRACE(int(c.mode));
    StoreDirs d = StoreDirsForMode(c.mode);
    EXPECT_EQ(d.BackupDir, c.backup);
    EXPECT_EQ(d.IncrMsgDir, c.incr);
  }
}

}  // namespace
}  // namespace lister::service::backup
