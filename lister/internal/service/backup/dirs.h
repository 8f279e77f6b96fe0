// Where the per-job local stores live. A store's path is the directory followed directly by an
// id, so both directories end in "/".
#pragma once

#include <cstdint>
#include <string>

namespace lister::service::backup {

struct StoreDirs {
  std::string BackupDir;   // job stores: BackupDir + job id
  std::string IncrMsgDir;  // message-queue stores of incremental jobs: IncrMsgDir + JobID
};

// Inner deployments (mode 0) keep them on the data disk; any other mode beside the process, under
// its working directory.
StoreDirs StoreDirsForMode(int8_t mode);
// Under `storeDir` when it is set ("<storeDir>/agent_state/", "<storeDir>/incrmsg/"), else the
// mode's place.
StoreDirs StoreDirsFor(int8_t mode, const std::string& storeDir);

}  // namespace lister::service::backup
