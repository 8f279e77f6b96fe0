#include "lister/internal/service/backup/dirs.h"

namespace lister::service::backup {

StoreDirs StoreDirsForMode(int8_t mode) {
  if (mode == 0) return {"/data/dravo-agent-state/", "/data/dravo-agent-incrmsg/"};
  return {".agent_state/", ".leveldb/"};
}

}  // namespace lister::service::backup
