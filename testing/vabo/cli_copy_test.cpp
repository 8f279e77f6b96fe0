// vabo-cli's server-side copies judged by the in-process stand-in: `call MultiCopy` of a synthetic
// source above 5 GiB in parts, `call CopyPart` of one range, and the arguments it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"
#include "trelkit/multipart.h"

namespace testing_vabo {
namespace cli_copy_test {

constexpr char kId[] = "AKIDclicopy";
constexpr char kKey[] = "cli-copy-secret";
constexpr char kBucket[] = "cp-1250000000";

// Each test gets its own server with a single credential and its own temporary directory for
// option files, so the journal and the stored objects hold only what that test caused.
class VaboCliCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.credentials = {{kId, kKey}};
    o.default_bucket = kBucket;
    auto s = Server::Start(o);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without checking it.
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // The command takes the secret key from the environment, as Cli passes only the id. It must
    // equal the key in the server's credentials, or the requests would not verify.
    setenv(tools::vabo_cli::command::kSecretKeyEnv, kKey, 1);
  }
  // The exit status, output and errors of one command against the stand-in.
  struct Ran {
    int rc;
    std::string out, err;
  };
  // Runs the command inside this process. The endpoint and the id are appended after the caller's
  // arguments, so a test spells out only what it is about.
  Ran Cli(std::vector<std::string> args) {
    for (const std::string& a : {std::string("-endpoint"), server_->Endpoint(), std::string("-secret-id"), std::string(kId)})
      args.push_back(a);
    std::ostringstream out, err;
    const int rc = tools::vabo_cli::command::Run(args, out, err);
    return {rc, out.str(), err.str()};
  }
  std::string Source(const std::string& key) const {
    return server_->Host() + ":" + std::to_string(server_->Port()) + "/" + key;
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = tmp_.path() + "/" + name;
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before a command reads it.
    std::ofstream(path) << text;
    return path;
  }

  std::unique_ptr<Server> server_;
  testing_support::TempDir tmp_{"vabo-cli-copy"};
};

TEST_F(VaboCliCopy, MultiCopyInPartsOfTheOptionsSize) {
  // One byte above 5 GiB. With a part size of 1024 MiB that gives five full parts and a sixth
  // holding just the byte at offset 5368709120, hence its range "5368709120-5368709120".
  const uint64_t size = (5ULL << 30) + 1;
  ASSERT_TRUE(server_->PutSynthetic(kBucket, "big", size));
  const Ran r = Cli({"call", "MultiCopy", "-arg", "key=dir/copy", "-arg", "source=" + Source("big"), "-options",
                     File("multi.json", R"({"PartSize": 1024, "ThreadPoolSize": 3})")});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("200\n")) << r.out;
  EXPECT_NE(r.out.find("-6\\\""), std::string::npos) << r.out;  // the completion's ETag of 6 parts
  int parts = 0;
  for (const auto& e : server_->Journal()) {
    EXPECT_EQ(e.signature, "ok") << e.method << " " << e.target;
    // Requests other than the part copies are checked for their signature only.
    if (e.method != "PUT") continue;
    ++parts;
    EXPECT_EQ(e.Header("x-vabo-copy-source"), Source("big"));
    // Three workers send the parts, so the last one is found by its number and not by its place in
    // the journal. The "/" in the key appears escaped in the target.
    if (e.target.starts_with("/dir%2Fcopy?partNumber=6&"))
      EXPECT_EQ(e.Header("x-vabo-copy-source-range"), "bytes=5368709120-5368709120");
  }
  EXPECT_EQ(parts, 6);
  const auto stored = server_->Objects(kBucket);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].key, "dir/copy");
  EXPECT_EQ(stored[1].size, size);
  // Equal checksums show that the parts were joined completely and in order, without reading 5 GiB
  // back.
  EXPECT_EQ(stored[1].crc64, stored[0].crc64);
  EXPECT_NE(r.out.find("\"CRC64\":\"" + std::to_string(stored[0].crc64) + "\""), std::string::npos) << r.out;
}

TEST_F(VaboCliCopy, CopyPartOfARangeAndTheArgumentsItRefuses) {
  ASSERT_TRUE(server_->PutObject(kBucket, "src", "0123456789"));
  trelkit::BaseURL u;
  u.BucketURL = *trelkit::Url::Parse(server_->Endpoint());
  trelkit::HttpClient h;
  // The upload is started through the library with the same id and key, because CopyPart needs an
  // existing upload ID.
  h.Transport = std::make_shared<trelkit::AuthorizationTransport>(kId, kKey, "", nullptr);
  auto client = trelkit::NewClient(u, h);
  auto init = client->Object.InitiateMultipartUpload(nullptr, "dst");
  ASSERT_TRUE(init) << init.error().Text();
  const std::string id = init->Result.UploadID;

  const Ran r = Cli({"call", "Object.CopyPart", "-arg", "key=dst", "-arg", "uploadId=" + id, "-arg", "partNumber=2",
                     "-arg", "source=" + Source("src"), "-options",
                     File("part.json", R"({"XVaboCopySourceRange": "bytes=2-5"})")});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("200\n{\"ETag\":\"\\\"")) << r.out;
  // Taken before ListParts adds its own entry, so the last request is still the command's copy.
  const auto j = server_->Journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back().target, "/dst?partNumber=2&uploadId=" + id);
  EXPECT_EQ(j.back().Header("x-vabo-copy-source-range"), "bytes=2-5");
  auto listed = client->Object.ListParts(nullptr, "dst", id);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Result.Parts.size(), 1u);
  // Both ends of "bytes=2-5" are included, which makes 4 bytes, "2345".
  EXPECT_EQ(listed->Result.Parts[0].Size, 4);

  const size_t sent = server_->Journal().size();
  // Status 2 stands for a missing, unknown, non-numeric or unreadable argument, and 1 for the
  // source given with a scheme.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  } cases[] = {
      {{"call", "MultiCopy", "-arg", "key=k"}, 2, "needs -arg source="},
      {{"call", "MultiCopy", "-arg", "key=k", "-arg", "source=h/a", "-arg", "range=1"}, 2, "no argument range"},
      {{"call", "CopyPart", "-arg", "key=k", "-arg", "uploadId=u", "-arg", "partNumber=x", "-arg", "source=h/a"},
       2,
       "needs a whole number for partNumber"},
      {{"call", "MultiCopy", "-arg", "key=k", "-arg", "source=http://h/a"}, 1, "sourceURL format is invalid."},
      {{"call", "MultiCopy", "-arg", "key=k", "-arg", "source=h/a", "-options", "/nonexistent/options.json"},
       2,
       "cannot read /nonexistent/options.json"},
  };
  for (const auto& c : cases) {
    const Ran bad = Cli(c.args);
    EXPECT_EQ(bad.rc, c.rc) << c.says;
    EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
  }
  EXPECT_EQ(server_->Journal().size(), sent);  // none of them sent anything
}

}  // namespace cli_copy_test
}  // namespace testing_vabo
