/*
 * Derives a program's root directory from its path by making it absolute, normalising it and
 * dropping the last two components.
 */
#include "framework/cx_boot/process.h"

#include <filesystem>

namespace cx_boot {

cx_common::Result<std::string> RootPath(const std::string& argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::absolute(argv0, ec);
  if (ec) return cx_common::Fail("failed to get current directory, shutting down...");
  std::string dir = exe.lexically_normal().parent_path().string();
  size_t slash = dir.rfind('/');
  // For "/bin/worker" the directory is "/bin", so the result is empty, not "/".
  return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

}  // namespace cx_boot
