// vabo-cli judged by the stand-in: the program against the stand-in program with a record file,
// and `call` over rows given to it in-process, against the in-process stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/support/build_paths_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"
#include "trelkit/invoke.h"

namespace testing_vabo {
namespace {

constexpr char kId[] = "AKIDcli";
constexpr char kKey[] = "cli-secret-key-value";

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(VaboCliProgram, HeadOfAnEscapedKeyIsRecordedSignedAndMasked) {
  testing_support::TempDir tmp("vabo-cli");
  const std::string record = tmp.path() + "/record.jsonl", port_file = tmp.path() + "/port";
  // The bucket is named by --default-bucket because the endpoint below is a bare IP address, and
  // the credentials go through the environment rather than the arguments.
  auto standin = testing_support::ChildProcess::Start(
      {VABO_STANDIN_BIN,
       {"--port-file", port_file, "--record", record, "--default-bucket", "bk-1250000000"},
       {std::string("VABO_STANDIN_CREDENTIALS=") + kId + ":" + kKey}});
  ASSERT_TRUE(standin) << standin.error();
  const int port = (*standin)->WaitForPortFile(port_file);
  ASSERT_GT(port, 0) << (*standin)->Output();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  std::ofstream(tmp.path() + "/data") << "hello";

  // Runs the tool once and returns its exit code with its output. The shared flags are added after
  // the command's own arguments. A child that fails to start or gives no exit code yields -1, so
  // the caller's check for 0 fails.
  auto cli = [&](std::vector<std::string> args) {
    for (const char* a : {"-endpoint", endpoint.c_str(), "-secret-id", kId}) args.push_back(a);
    auto c = testing_support::ChildProcess::Start({VABO_CLI_BIN, args, {std::string("VABO_SECRET_KEY=") + kKey}});
    // ASSERT_TRUE cannot be used in a lambda that returns a value, hence EXPECT_TRUE and the early
    // return.
    EXPECT_TRUE(c) << c.error();
    if (!c) return std::make_pair(-1, std::string());
    const int rc = (*c)->Wait().value_or(-1);
    return std::make_pair(rc, (*c)->Output());
  };
  auto put = cli({"put", "a/b c", tmp.path() + "/data"});
  ASSERT_EQ(put.first, 0) << put.second;
  auto head = cli({"head", "a/b c"});
  ASSERT_EQ(head.first, 0) << head.second;
  EXPECT_TRUE(head.second.starts_with("200\n")) << head.second;
  // The file holds "hello" with no newline, which is 5 bytes.
  EXPECT_NE(head.second.find("Content-Length: 5\n"), std::string::npos) << head.second;

  // The record is written by another process, so its lines may show up after the tool has exited.
  // Two are awaited, one for the put and one for the head.
  ASSERT_TRUE(testing_support::PollUntil([&] { return Lines(record).size() >= 2; }));
  EXPECT_EQ((*standin)->Stop(), 0);
  const auto lines = Lines(record);
  int heads = 0;
  for (const auto& line : lines) {
    // One JSON object a line (keys in name order), judged by the stand-in's own checks.
    EXPECT_TRUE(line.starts_with("{\"body_length\":") && line.ends_with("}")) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_NE(line.find(R"("signature":"ok")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(["Authorization","***"])"), std::string::npos) << line;
    if (line.find(R"("method":"HEAD")") != std::string::npos) {
      ++heads;
      // The key's own slash is sent as %2F and its space as %20, while the decoded path shows the
      // key as it was given. The two checks together catch a key that is escaped twice or not at
      // all.
      EXPECT_NE(line.find(R"("target":"/a%2Fb%20c")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("path":"/a/b c")"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(heads, 1);
  EXPECT_EQ((*standin)->Output().find(kKey), std::string::npos);
}

// A row of every part the command line fills: a path argument, options, a record body, a result.
struct TagOptions {
  std::string VersionId;
  std::string Token;
};
// The member name is the key in the options JSON and the quoted name is the one sent: "VersionId":
// "v 1" becomes the query parameter versionId=v+1, and Token becomes a header.
const trelkit::rec::Field kTagOptionsFields[] = {
    TK_FIELD(TagOptions, VersionId, "versionId", trelkit::rec::Kind::Query, trelkit::rec::kOmit),
    TK_FIELD(TagOptions, Token, "x-vabo-server-side-encryption-customer-key", trelkit::rec::Kind::Header,
             trelkit::rec::kOmit | trelkit::rec::kSecret),
};
const trelkit::rec::RecordDesc kTagOptions{"TagOptions", "", kTagOptionsFields, {}, &trelkit::rec::Make<TagOptions>};

struct Tagging {
  std::vector<std::string> Keys;
  std::string Secret;
};
// "TagSet>Tag" is a path of nested elements: keys a and b give one TagSet holding two Tag
// elements. With an empty name the element is called after the member, as the Secret element in
// the test's answer shows. A Secret that is not set is left out of the body.
const trelkit::rec::Field kTaggingFields[] = {
    TK_FIELD(Tagging, Keys, "TagSet>Tag", trelkit::rec::Kind::Element, trelkit::rec::kList),
    TK_FIELD(Tagging, Secret, "", trelkit::rec::Kind::Element, trelkit::rec::kOmit | trelkit::rec::kSecret),
};
const trelkit::rec::RecordDesc kTagging{"Tagging", "Tagging", kTaggingFields, {}, &trelkit::rec::Make<Tagging>};

// The same record describes the body and the result, so one call covers both JSON to XML and XML
// to JSON. The <key> in the path is filled by -arg key=..., and the query options follow the fixed
// "tagging".
const trelkit::OpDef kPutTagging{.name = "PutTagging",
                                 .facade = "Object",
                                 .method = "PUT",
                                 .path = "<key>?tagging",
                                 .body = trelkit::BodyKind::Xml,
                                 .bodyRecord = &kTagging,
                                 .options = &kTagOptions,
                                 .result = trelkit::ResultKind::Xml,
                                 .resultRecord = &kTagging};

TEST(VaboCliCall, AnyRowByNameWithOptionsBodyAndResultAsJson) {
  Options o;
  o.credentials = {{kId, kKey}};
  o.default_bucket = "bk-1250000000";
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  testing_support::TempDir tmp("vabo-cli-call");
  std::ofstream(tmp.path() + "/options.json") << R"({"VersionId": "v 1", "Token": "tok-secret"})";
  std::ofstream(tmp.path() + "/body.json") << R"({"Keys": ["a", "b"]})";
  // The answer is fixed in advance and differs from the body sent: a and b go out, x comes back.
  // Output that merely echoed the request would fail the test.
  FaultSpec answer;
  answer.method = "PUT";
  answer.status = 200;
  answer.body = "<Tagging><TagSet><Tag>x</Tag></TagSet><Secret>hidden-value</Secret></Tagging>";
  ASSERT_TRUE((*server)->AddFault(answer));

  const trelkit::OpDef* rows[] = {&kPutTagging};
  // Run takes the secret key from the environment, so this has to be set before the call; the 1
  // replaces a value that is already there.
  setenv(tools::vabo_cli::command::kSecretKeyEnv, kKey, 1);
  std::ostringstream out, err;
  const int rc = tools::vabo_cli::command::Run(
      {"call", "Object.PutTagging", "-arg", "key=dir/k", "-options", tmp.path() + "/options.json", "-body",
       tmp.path() + "/body.json", "-endpoint", (*server)->Endpoint(), "-secret-id", kId},
      out, err, rows);
  ASSERT_EQ(rc, 0) << err.str();
  // The status comes first, then the result as JSON under the member names. The secret field keeps
  // its place but its value is masked.
  EXPECT_EQ(out.str(), "200\n{\"Keys\":[\"x\"],\"Secret\":\"***\"}\n");
  const auto j = (*server)->Journal();
  ASSERT_EQ(j.size(), 1u);
  // The slash in dir/k is escaped, the fixed query part comes before the option, and the space in
  // "v 1" is written as a plus sign.
  EXPECT_EQ(j[0].target, "/dir%2Fk?tagging&versionId=v+1");
  EXPECT_EQ(j[0].body, "<Tagging><TagSet><Tag>a</Tag><Tag>b</Tag></TagSet></Tagging>");
  EXPECT_EQ(j[0].Header("X-Vabo-Server-Side-Encryption-Customer-Key"), "tok-secret");
  EXPECT_EQ(j[0].signature, "ok");
  EXPECT_EQ(out.str().find("tok-secret"), std::string::npos);

  // Mistakes in the arguments give exit code 2 and a message on the error stream. The cases give
  // no endpoint, so the expected message has to come from checking the arguments. They also show
  // that an operation can be named without its "Object." prefix.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  } cases[] = {
      {{"call", "Nothing"}, 2, "no operation Nothing"},
      {{"call", "PutTagging"}, 2, "PutTagging needs -arg key=..."},
      {{"call", "PutTagging", "-arg", "key=k", "-arg", "id=1"}, 2, "has no path argument id"},
      {{"call", "PutTagging", "-arg", "key"}, 2, "want name=value"},
      {{"frob"}, 2, "unknown command frob"},
      {{"head"}, 2, "wrong arguments"},
  };
  for (const auto& c : cases) {
    std::ostringstream o2, e2;
    EXPECT_EQ(tools::vabo_cli::command::Run(c.args, o2, e2, rows), c.rc) << c.says;
    EXPECT_NE(e2.str().find(c.says), std::string::npos) << e2.str();
  }
}

}  // namespace
}  // namespace testing_vabo
