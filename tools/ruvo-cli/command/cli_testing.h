// Test helper of ruvo-cli's commands: a table of command lines run as the program over one agent
// directory, each checked for its exit status, the beginning of its output and a part of its
// error output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvoapi/ruvoapi_testing.h"
#include "testing/support/build_paths_testing.h"

namespace tools::ruvo_cli::command {

struct CliCase {
  std::vector<std::string> args;
  int exit;
  std::string out;  // the beginning of the standard output
  std::string err;  // a part of the standard error
};

// Runs each case as `ruvo-cli --port <port> <args>` with its agent files in `dir`.
inline void RunCliCases(const std::string& port, const std::string& dir, const std::vector<CliCase>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name;
    for (const auto& s : c.args) name += s + " ";
    const auto child = ruvoapi::RunOverBackupDir(cx_test_paths::Get("RUVO_CLI_BIN"), args, dir);
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->Wait(), c.exit) << name << ": " << child->Output();
    EXPECT_EQ(child->Out().substr(0, c.out.size()), c.out) << name << ": " << child->Out();
    EXPECT_NE(child->Err().find(c.err), std::string::npos) << name << ": " << child->Err();
  }
}

}  // namespace tools::ruvo_cli::command
