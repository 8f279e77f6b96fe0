// The paths a test program was built with: its package's testdata directory, the programs it
// starts and the source tree, as its CMake package names them with cx_test_paths. They live in
// one generated source of each test program, so that its test sources do not depend on where the
// checkout or the build directory lies. A name the program was built without ends it with a
// message that names it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace cx_test_paths {

// The path named `name`, or nullptr when the program was built without it.
const char* Lookup(const char* name) noexcept;

inline const char* Get(const char* name) {
  if (const char* v = Lookup(name)) return v;
  std::fprintf(stderr, "this test program was built without the path %s (cx_test_paths in its CMake package)\n", name);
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
#define VESTREL_STANDIN_BIN (::cx_test_paths::Get("VESTREL_STANDIN_BIN"))
#define QUOTA_CLIENT_BIN (::cx_test_paths::Get("QUOTA_CLIENT_BIN"))
