/*
 * Chooses the two store directories, where a non-empty override wins and the mode is then ignored.
 */
#include "lister/internal/service/backup/dirs.h"

namespace lister::service::backup {

StoreDirs StoreDirsForMode(int8_t mode) {
  if (mode == 0) return {"/data/dravo-agent-state/", "/data/dravo-agent-incrmsg/"};
  return {".agent_state/", ".leveldb/"};
}

StoreDirs StoreDirsFor(int8_t mode, const std::string& storeDir) {
  if (storeDir.empty()) return StoreDirsForMode(mode);
  std::string base = storeDir;
  // back() needs the empty check above; "state/" gains no second slash.
  if (base.back() != '/') base += '/';
  return {base + "agent_state/", base + "incrmsg/"};
}

}  // namespace lister::service::backup
