// yelt-cli marks: the PostgreSQL rewrite of a statement's marks.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/yelt-cli/command/command.h"

namespace tools::yelt_cli {
namespace {

TEST(MarksCommand, PrintsThePostgresRewrite) {
  std::ostringstream out, err;
  // Of the four marks only the third is a parameter. The ones in the literal, the quoted name and
  // the comment are skipped and use up no number, so it becomes $1.
  EXPECT_EQ(command::Run({"marks", "SELECT '?', \"a?\", ? -- ?"}, out, err), 0);
  EXPECT_EQ(out.str(), "SELECT '?', \"a?\", $1 -- ?\n");
  EXPECT_EQ(err.str(), "");
  std::ostringstream out2;
  EXPECT_EQ(command::Run({"marks", "UPDATE t SET a = ? WHERE b = ? AND c = ?"}, out2, err), 0);
  EXPECT_EQ(out2.str(), "UPDATE t SET a = $1 WHERE b = $2 AND c = $3\n");
}

TEST(MarksCommand, WantsOneStatement) {
  // A missing and a surplus argument both count as misuse, with nothing on `out`.
  for (const auto& args : {std::vector<std::string>{"marks"}, std::vector<std::string>{"marks", "a", "b"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(command::Run(args, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "usage: yelt-cli marks SQL\n");
  }
}

}  // namespace
}  // namespace tools::yelt_cli
