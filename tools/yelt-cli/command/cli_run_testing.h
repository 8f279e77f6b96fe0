// yelt-cli started as a child process, as a user runs it, with its exit code and what it printed.
// The program's path is the test program's YELT_CLI_BIN (cx_test_paths). Test-only.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/build_paths_testing.h"
#include "testing/support/child_process.h"

namespace yelt_cli_testing {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs yelt-cli with `args` until it ends; code -1 (and the reason in err) when it did not start
// or did not end within `limit`. A whole end-to-end run on a loaded 2-core machine takes well
// over the default patience of a wait.
inline Ran RunCli(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
  auto child = testing_support::ChildProcess::Start(
      testing_support::Command(::cx_test_paths::Get("YELT_CLI_BIN"), std::move(args)));
  Ran r;
  if (!child) {
    r.err = child.error();
    return r;
  }
  r.code = (*child)->Wait(limit).value_or(-1);
  r.out = (*child)->Out();
  r.err = (*child)->Err();
  return r;
}

}  // namespace yelt_cli_testing
