// vabo-cli select judged by the stand-in: the records printed, or written to a file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"

namespace testing_vabo {
namespace {

// The first message takes 4 bytes and the second keeps its npos default, the rest, so the 8-byte
// object goes out as "1,2\n" and "3,4\n". The command has to join the records of both messages to
// pass.
TEST(VaboCliSelect, PrintsTheRecordsOrWritesTheFile) {
  const char* id = "AKIDclisel";
  const char* secret = "cli-select-secret";
  Options o;
  o.credentials = {{id, secret}};
  o.default_bucket = "bk-1250000000";
  SelectMessage head, rest, end;
  head.bytes = 4;
  end.kind = SelectMessage::Kind::End;
  o.select.messages = {head, rest, end};
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->PutObject("bk-1250000000", "a/b.csv", "1,2\n3,4\n"));
  testing_support::TempDir tmp("vabo-cli-select");
  const std::string file = tmp.path() + "/out.csv";
  // The 21 bytes written here are more than the 8 expected, so a command that overwrote without
  // truncating would leave a tail. The temporary stream closes at the end of the statement, which
  // puts the text on disk before the command runs.
  std::ofstream(file) << "older, longer content";
  setenv(tools::vabo_cli::command::kSecretKeyEnv, secret, 1);

  struct Case {
    std::vector<std::string> args;
    const char* printed;
  } cases[] = {
      {{"select", "a/b.csv", "select * from vaboobject"}, "1,2\n3,4\n"},
      {{"select", "a/b.csv", "select * from vaboobject", "--out", file}, ""},
  };
  const std::string endpoint = (*server)->Endpoint();
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* a : {"-endpoint", endpoint.c_str(), "-secret-id", id}) args.emplace_back(a);
    std::ostringstream out, err;
    ASSERT_EQ(tools::vabo_cli::command::Run(args, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), c.printed);
  }
  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_EQ(written.str(), "1,2\n3,4\n");
  const auto j = (*server)->Journal();
  // One entry for each case. This is checked before the failing request below, which would add a
  // third.
  ASSERT_EQ(j.size(), 2u);
  for (const auto& e : j) {
    // The key's slash travels as %2F, while the object was stored under the decoded "a/b.csv".
    EXPECT_EQ(e.target, "/a%2Fb.csv?select&select-type=2");
    EXPECT_EQ(e.signature, "ok");
    EXPECT_EQ(e.content_md5, "ok");
    EXPECT_NE(e.body.find("<Expression>select * from vaboobject</Expression>"), std::string::npos) << e.body;
  }

  // A service error is the command's failure.
  std::ostringstream out, err;
  EXPECT_EQ(tools::vabo_cli::command::Run({"select", "missing", "x", "-endpoint", (*server)->Endpoint(), "-secret-id", id},
                                          out, err),
            1);
  EXPECT_NE(err.str().find("404 NoSuchKey"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace testing_vabo
