// Test helpers of the route client: agent files written into a test's directory, and a program
// linked with the start-up run over such a directory (RUVO_BACKUP_DIR).
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/child_process.h"

namespace ruvoapi {

// The 8 bytes of a stamp as the agent writes it (host byte order).
inline std::string StampBytes(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// Replaces the file at `path` with `bytes`.
inline void PutFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `program` with `args`, its agent files in `dir`, run to its end.
inline std::unique_ptr<testing_support::ChildProcess> RunOverBackupDir(const std::string& program,
                                                                       std::vector<std::string> args,
                                                                       const std::string& dir) {
  auto child = testing_support::ChildProcess::Start(
      testing_support::Command(program, std::move(args), {"RUVO_BACKUP_DIR=" + dir}));
  if (!child) return nullptr;
  (*child)->Wait();
  return std::move(*child);
}

}  // namespace ruvoapi
