// Test helpers of the route client: agent files written into a test's directory, a program
// linked with the start-up run over such a directory (RUVO_BACKUP_DIR), and the caller table's
// files read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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

// The whole content of the file at `path` (empty when it cannot be read).
inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return std::move(bytes).str();
}

// The int32 at `offset` of the file at `path` (host byte order); -999 when the file is shorter.
inline int32_t FileInt32(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  int32_t v = -999;
  in.seekg(static_cast<std::streamoff>(offset));
  char buf[sizeof v];
  if (in.read(buf, sizeof buf)) std::memcpy(&v, buf, sizeof v);
  return v;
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
