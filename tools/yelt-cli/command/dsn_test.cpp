// yelt-cli dsn: the ORM's connection text with the password masked, and what it refuses.
#include "tools/yelt-cli/command/dsn.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/yelt-cli/command/command.h"

namespace tools::yelt_cli::command {
namespace {

// The cases go through command::Run with "dsn" as the first word, so the choice of the command is
// covered too. The first leaves out the port, the arguments and the type: "h" comes out as
// "h:3306" with the default arguments. Its password holds characters the text itself uses as
// separators. The second mixes "-flag=value" with "-flag value" and shows that an empty password
// is masked by the same six stars.
TEST(YeltCliDsn, PrintsTheMaskedText) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"dsn", "-host", "h", "-user", "u", "-password", "p@:/?&)(x", "-db", "d"},
       "u:******@tcp(h:3306)/d?timeout=2s&charset=utf8&loc=Asia%2FShanghai\n"},
      {{"dsn", "-host=10.0.0.7", "-user=u", "-password=", "-db=d", "-args", "parseTime=true", "-dnstype", "ip"},
       "u:******@tcp(10.0.0.7:3306)/d?parseTime=true\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(command::Run(c.args, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), "");
  }
}

// RunDsn is called directly, so the words start after "dsn". The last check keeps the password out
// of the message even when another flag is what was refused.
TEST(YeltCliDsn, Refusals) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"-host", "h", "-dnstype", "IP"}, 1, "not support db protocol type IP"},
      {{"-host", "h", "-user", "a:b", "-password", "secret-pw"}, 1, "UserName"},
      {{"-host", "h/other", "-password", "secret-pw"}, 1, "Host"},
      {{"-host", "h", "-password", "secret-pw", "extra"}, 1, "unexpected argument \"extra\""},
      {{"-port", "3306", "-password", "secret-pw"}, 2, "-port"},
      {{"-host"}, 2, "-host"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunDsn(c.args, out, err), c.code) << c.says;
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("secret-pw"), std::string::npos) << err.str();
  }
}

// Help is an answer, not an error: it goes to `out`.
TEST(YeltCliDsn, Help) {
  std::ostringstream out, err;
  EXPECT_EQ(command::Run({"dsn", "-h"}, out, err), 0);
  EXPECT_NE(out.str().find("usage: yelt-cli dsn -host HOST"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("-dnstype"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tools::yelt_cli::command
