// yelt-cli tag and snake: the ORM's reading of a tag text and its snake-case names.
#include "tools/yelt-cli/command/tag.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/yelt-cli/command/command.h"

namespace tools::yelt_cli::command {
namespace {

// The rows show the parsing rules: blanks inside parentheses go (`size( 20 )` gives 20), names
// turn to lower case (`Column`), the later of two sizes wins (3), and text after the closing
// parenthesis spoils that item while the `null` behind it still counts.
TEST(YeltCliTag, PrintsFlagsAndValues) {
  const struct {
    std::vector<std::string> args;
    std::string out;  // a regular expression
  } cases[] = {
      {{"tag", "column(UserName);size( 20 );null"}, "flag null\ncolumn\\(UserName\\)\nsize\\(20\\)\n"},
      {{"tag", "pk;auto;Column(x);size(2);size(3);foo(1)"}, "flag auto\nflag pk\ncolumn\\(x\\)\nsize\\(3\\)\n"},
      {{"tag", "size(1)x;null"},
       "\\[ORM\\]\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d unsupport orm tag size\\(1\\)x\nflag null\n"},
      {{"tag", ""}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(command::Run(c.args, out, err), 0) << c.args[1];
    // The whole output must fit the pattern, so a surplus line fails too.
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(c.out))) << out.str();
    EXPECT_EQ(err.str(), "");
  }
}

// A capital past the first character gets an underscore before it, hence a_b_c. An underscore
// already there stays and gives two in already__snake, but a leading one is not doubled.
TEST(YeltCliTag, PrintsSnakeNames) {
  std::ostringstream out, err;
  EXPECT_EQ(command::Run({"snake", "UserProfile", "ABC", "_Name", "ID", "Already_Snake"}, out, err), 0);
  EXPECT_EQ(out.str(), "user_profile\na_b_c\n_name\ni_d\nalready__snake\n");
  EXPECT_EQ(err.str(), "");
}

TEST(YeltCliTag, MissingArguments) {
  const std::vector<std::string> cases[] = {{"tag"}, {"tag", "a", "b"}, {"snake"}};
  for (const auto& args : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(command::Run(args, out, err), 1) << args.size();
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("usage: yelt-cli " + args[0]), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace tools::yelt_cli::command
