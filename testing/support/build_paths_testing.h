// The paths a test program was built with: its package's testdata directory, the programs it
// starts and the source tree, as its CMake package names them with cx_test_paths. The build
// writes them to a file beside the program (<program>.paths, a name and a path per line,
// separated by a tab), so that the test sources do not depend on where the checkout or the build
// directory lies. A name the program was built without, or a missing file, ends the program with
// a message that names it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace cx_test_paths {

// The file the build wrote beside this program.
inline std::string PathsFile() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  return std::string(exe, static_cast<size_t>(n)) + ".paths";
}

inline const std::map<std::string, std::string>& Table() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in(PathsFile());
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) t.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    return t;
  }();
  return table;
}

// The path named `name`, or nullptr when the program was built without it.
inline const char* Lookup(const char* name) {
  const auto& t = Table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second.c_str();
}

inline const char* Get(const char* name) {
  if (const char* v = Lookup(name)) return v;
  std::fprintf(stderr, "this test program has no path %s in %s (cx_test_paths in its CMake package)\n", name,
               PathsFile().c_str());
  std::abort();
}

}  // namespace cx_test_paths

#define CX_TESTDATA_DIR (::cx_test_paths::Get("CX_TESTDATA_DIR"))
#define CX_SOURCE_DIR (::cx_test_paths::Get("CX_SOURCE_DIR"))
#define CX_PEERS_DIR (::cx_test_paths::Get("CX_PEERS_DIR"))
#define CX_KEVRANE_BIN (::cx_test_paths::Get("CX_KEVRANE_BIN"))
#define CX_TRULMET_BIN (::cx_test_paths::Get("CX_TRULMET_BIN"))
#define CX_DEMO_BIN (::cx_test_paths::Get("CX_DEMO_BIN"))
#define CX_VESTREL_CLI_BIN (::cx_test_paths::Get("CX_VESTREL_CLI_BIN"))
#define VABO_STANDIN_BIN (::cx_test_paths::Get("VABO_STANDIN_BIN"))
#define VABO_CLI_BIN (::cx_test_paths::Get("VABO_CLI_BIN"))
#define VESTREL_STANDIN_BIN (::cx_test_paths::Get("VESTREL_STANDIN_BIN"))
#define QUOTA_CLIENT_BIN (::cx_test_paths::Get("QUOTA_CLIENT_BIN"))
