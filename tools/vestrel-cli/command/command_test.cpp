#include "tools/vestrel-cli/command/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace tools::vestrel_cli::command {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(VestrelCliHash, PrintsKnownHashesInHex) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{"hash", "fnv1", ""}, "0xcbf29ce484222325\n"},
      {{"hash", "fnv1", "foobar"}, "0x340d8765a4dda9c2\n"},
      {{"hash", "murmur3", ""}, "0x0000000000000000\n"},
      {{"hash", "murmur3", "hello"}, "0xcbd8a7b341bd9b02\n"},
      {{"hash", "murmur3", "hello", "0"}, "0xcbd8a7b341bd9b02\n"},
      {{"hash", "murmur3", "hello", "42"}, "0xc4b8b3c960af6f08\n"},
      {{"hash", "murmur3", "The quick brown fox jumps over the lazy dog"}, "0xe34bbc7bbc071b6c\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want) << c.args[2];
    EXPECT_EQ(o.err, "");
  }
}

TEST(VestrelCliHash, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"hush"},
      {"hash"},
      {"hash", "murmur3"},
      {"hash", "md5", "x"},
      {"hash", "fnv1", "x", "1"},
      {"hash", "murmur3", "x", "-1"},
      {"hash", "murmur3", "x", "4294967296"},
      {"hash", "murmur3", "x", "12ab"},
      {"hash", "murmur3", "x", ""},
      {"hash", "murmur3", "x", "1", "extra"},
  };
  for (const auto& args : bad) {
    Outcome o = RunArgs(args);
    EXPECT_EQ(o.status, 2) << (args.empty() ? "" : args.back());
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.err.empty());
  }
  EXPECT_EQ(RunArgs({"hash", "murmur3", "x", "4294967295"}).status, 0);
}

#ifdef CX_VESTREL_CLI_BIN
TEST(VestrelCliProgram, RunsAsAProcess) {
  FILE* p = popen(CX_VESTREL_CLI_BIN " hash murmur3 hello 42", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "0xc4b8b3c960af6f08\n");
}
#endif

}  // namespace
}  // namespace tools::vestrel_cli::command
