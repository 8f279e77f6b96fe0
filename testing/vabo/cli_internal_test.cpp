// vabo-cli's internal client (-internal FILE) judged by the stand-in checking the internal signing
// form: `call` of this variant's rows by name, `sign`, whose Authorization the stand-in takes for
// the request it was made for, a file up and down with `upload` and `download` (and a download's
// checkpoint), and `user-config`, which prints what a settings file loads into.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"
#include "trelkit/ops_testing.h"

namespace testing_vabo::cli_internal_testing {
namespace {

constexpr char kId[] = "AKIDinternalcli";
constexpr char kKey[] = "internal-cli-secret";
constexpr char kBucket[] = "icli-1250000000";

struct Ran {
  int rc;
  std::string out, err;
};
Ran RunCli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int rc = tools::vabo_cli::command::Run(args, out, err);
  return {rc, out.str(), err.str()};
}

TEST(VaboCliInternal, CallsTheInternalRowsAndSignsWithoutSending) {
  Options o;
  o.credentials = {{kId, kKey}};
  o.default_bucket = kBucket;
  o.buckets = {kBucket};
  o.signing_form = SigningForm::Internal;
  o.documents = true;
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  testing_support::TempDir tmp("vabo-cli-internal");
  const std::string settings = tmp.path() + "/user_config.yaml";
  // The key comes from the environment, not from the file.
  std::ofstream(settings) << "url: " << (*server)->Endpoint() << "\nsid: " << kId << "\n";
  std::ofstream(tmp.path() + "/inventory.json")
      << R"({"ID": "i1", "IsEnabled": "true", "IncludedObjectVersions": "All", "Schedule": {"Frequency": "Daily"},)"
      << R"( "Destination": {"Bucket": "vrn::vabo::d-1", "Format": "CSV"}})";
  setenv(tools::vabo_cli::command::kSecretKeyEnv, kKey, 1);

  auto put = RunCli({"call", "Bucket.PutInventory", "-body", tmp.path() + "/inventory.json", "--internal", settings});
  EXPECT_EQ(put.rc, 0) << put.err;
  EXPECT_EQ(put.out, "200\n");
  auto get = RunCli({"call", "Bucket.GetInventory", "--internal", settings});
  EXPECT_EQ(get.rc, 0) << get.err;
  EXPECT_TRUE(get.out.starts_with("200\n{\"ID\":\"i1\",\"IsEnabled\":\"true\"")) << get.out;
  // Without -internal the same name is the public row, which needs an id.
  auto publicRow = RunCli({"call", "Bucket.GetInventory", "-endpoint", (*server)->Endpoint()});
  EXPECT_EQ(publicRow.rc, 2) << publicRow.out;
  auto journal = (*server)->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "PUT");
  EXPECT_EQ(journal[0].target, "/?inventory");
  EXPECT_TRUE(journal[0].body.starts_with("<ListInventoryConfigurationResult><InventoryConfiguration><Id>i1</Id>"))
      << journal[0].body;
  EXPECT_EQ(journal[1].target, "/?inventory");
  for (const auto& e : journal) EXPECT_EQ(e.signature, "ok") << e.target;
  (*server)->ClearJournal();

  // sign: nothing sent; the printed value signs GET of the key's own path.
  ASSERT_TRUE((*server)->PutObject(kBucket, "dir/a b", "signed bytes").has_value());
  auto sign = RunCli({"sign", "GET", "dir/a b", "-expires", "300", "--internal", settings});
  ASSERT_EQ(sign.rc, 0) << sign.err;
  ASSERT_TRUE(sign.out.ends_with("\n"));
  const std::string auth = sign.out.substr(0, sign.out.size() - 1);
  EXPECT_TRUE(auth.starts_with("q-sign-algorithm=sha1&q-ak=AKIDinternalcli&")) << auth;
  EXPECT_EQ(auth.find(kKey), std::string::npos);
  EXPECT_TRUE((*server)->Journal().empty());
  httplib::Client http((*server)->Host(), (*server)->Port());
  auto res = http.Get("/dir/a%20b", httplib::Headers{{"Authorization", auth}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "signed bytes");
  ASSERT_EQ((*server)->Journal().size(), 1u);
  EXPECT_EQ((*server)->Journal()[0].signature, "ok");

  // A settings file that cannot be read is a usage error.
  auto missing = RunCli({"sign", "GET", "k", "--internal", tmp.path() + "/none.yaml"});
  EXPECT_EQ(missing.rc, 2);
  EXPECT_NE(missing.err.find("-internal: "), std::string::npos) << missing.err;
  unsetenv(tools::vabo_cli::command::kSecretKeyEnv);
}

// A stand-in of the internal signing form and a settings file naming it, with the key in the file.
class VaboCliInternalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(tools::vabo_cli::command::kSecretKeyEnv);
    Options o;
    o.credentials = {{kId, kKey}};
    o.default_bucket = kBucket;
    o.buckets = {kBucket};
    o.signing_form = SigningForm::Internal;
    auto started = Server::Start(o);
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    settings_ = tmp_.Path("user_config.yaml");
    std::ofstream(settings_) << "url: " << server_->Endpoint() << "\nsid: " << kId << "\nskey: " << kKey << "\n";
  }

  std::vector<std::string> GetRanges() const {
    std::vector<std::string> out;
    for (const auto& e : server_->Journal())
      if (e.method == "GET") out.push_back(e.Header("Range"));
    return out;
  }
  void ExpectAllSigned() const {
    for (const auto& e : server_->Journal()) EXPECT_EQ(e.signature, "ok") << e.method << " " << e.target;
  }

  testing_support::TempDir tmp_{"vabo-cli-internal-files"};
  std::unique_ptr<Server> server_;
  std::string settings_;
};

TEST_F(VaboCliInternalFiles, UploadAndDownloadAFile) {
  const std::string data = trelkit::testutil::Pattern((2 << 20) + 5, 7);
  const std::string file = tmp_.Path("f.bin");
  std::ofstream(file, std::ios::binary) << data;
  // A blank in the key: the internal signing form escapes it otherwise than the public one.
  const std::string key = "dir/big file";

  auto up = RunCli({"upload", file, key, "-part-size", "1", "-threads", "2", "--internal", settings_});
  ASSERT_EQ(up.rc, 0) << up.err;
  const std::string total = "/" + std::to_string(data.size());
  EXPECT_TRUE(up.out.starts_with("progress started 0 0" + total + "\n")) << up.out;
  int dataLines = 0;
  for (size_t at = up.out.find("progress data "); at != std::string::npos; at = up.out.find("progress data ", at + 1))
    ++dataLines;
  EXPECT_EQ(dataLines, 3) << up.out;
  EXPECT_NE(up.out.find("progress completed 0 " + std::to_string(data.size()) + total + "\n"), std::string::npos)
      << up.out;
  EXPECT_NE(up.out.find("\nETag: \""), std::string::npos) << up.out;
  EXPECT_EQ(server_->ObjectBytes(kBucket, key), data);
  int parts = 0, listings = 0;
  for (const auto& e : server_->Journal()) {
    parts += e.method == "PUT";
    listings += e.method == "GET";
  }
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(listings, 0) << "the internal client's upload looks for nothing to resume";
  ExpectAllSigned();
  server_->ClearJournal();

  // Back into a file in 1 MiB ranges by two workers; the internal download gives no progress
  // events, so the command prints nothing.
  const std::string back = tmp_.Path("back.bin");
  auto down = RunCli({"download", key, back, "-part-size", "1", "-threads", "2", "--internal", settings_});
  ASSERT_EQ(down.rc, 0) << down.err;
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(trelkit::testutil::ReadFile(back), data);
  auto ranges = GetRanges();
  EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()),
            (std::set<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2097156"}));
  ExpectAllSigned();
  server_->ClearJournal();

  // A file of one part goes as one put, whose result names no Location under this client.
  const std::string small = tmp_.Path("small.txt");
  std::ofstream(small) << "small";
  auto one = RunCli({"upload", small, "dir/small", "--internal", settings_});
  ASSERT_EQ(one.rc, 0) << one.err;
  EXPECT_NE(one.out.find("\nLocation: \nETag: \""), std::string::npos) << one.out;
  ASSERT_EQ(server_->Journal().size(), 1u);
  EXPECT_EQ(server_->Journal()[0].method, "PUT");
  EXPECT_EQ(server_->ObjectBytes(kBucket, "dir/small"), "small");
  ExpectAllSigned();
  server_->ClearJournal();

  // The internal upload never resumes: -checkpoint is refused before anything is sent.
  auto resumed = RunCli({"upload", file, key, "-checkpoint", "--internal", settings_});
  EXPECT_EQ(resumed.rc, 2);
  EXPECT_NE(resumed.err.find("-checkpoint: the internal client's upload does not resume"), std::string::npos)
      << resumed.err;
  EXPECT_TRUE(server_->Journal().empty());
}

TEST_F(VaboCliInternalFiles, DownloadCheckpointKeepsTheFinishedRangesAndResumesTheRest) {
  const std::string data = trelkit::testutil::Pattern((3 << 20) + 10, 9);
  ASSERT_TRUE(server_->PutObject(kBucket, "big.bin", data).has_value());
  // The second range is refused every time.
  ASSERT_TRUE(server_->AddFault(FaultSpec{.method = "GET", .range = "bytes=1048576-*", .times = 100, .status = 404})
                  .has_value());
  const std::string target = tmp_.Path("out.bin");
  const std::string checkpoint = target + ".vaboresumabletask";
  const std::vector<std::string> args = {"download", "big.bin", target, "-part-size", "1", "-threads", "1",
                                         "--internal", settings_};
  auto withFlag = [&] {
    auto a = args;
    a.insert(a.begin() + 3, "--checkpoint");
    return a;
  }();

  // Without the flag a failed range leaves no checkpoint.
  auto plain = RunCli(args);
  EXPECT_EQ(plain.rc, 1);
  EXPECT_TRUE(plain.err.starts_with("vabo-cli: part 2 ")) << plain.err;
  EXPECT_EQ(trelkit::testutil::Listing(tmp_.path()), (std::set<std::string>{"out.bin", "user_config.yaml"}));

  // With it the checkpoint names the three ranges that arrived.
  auto failed = RunCli(withFlag);
  EXPECT_EQ(failed.rc, 1);
  EXPECT_TRUE(failed.err.starts_with("vabo-cli: part 2 ")) << failed.err;
  const std::string cp = trelkit::testutil::ReadFile(checkpoint);
  EXPECT_TRUE(cp.starts_with("{\"contentLength\":3145738,\"eTag\":\"")) << cp;
  EXPECT_TRUE(cp.ends_with(",\"downloadedBlocks\":[{\"to\":1048575},{\"from\":2097152,\"to\":3145727},"
                           "{\"from\":3145728,\"to\":3145737}]}\n"))
      << cp;

  // The resume fetches only the missing range, and the checkpoint goes at the end.
  server_->ClearFaults();
  server_->ClearJournal();
  auto resumed = RunCli(withFlag);
  ASSERT_EQ(resumed.rc, 0) << resumed.err;
  EXPECT_EQ(GetRanges(), std::vector<std::string>{"bytes=1048576-2097151"});
  EXPECT_EQ(trelkit::testutil::ReadFile(target), data);
  EXPECT_EQ(trelkit::testutil::Listing(tmp_.path()), (std::set<std::string>{"out.bin", "user_config.yaml"}));
  ExpectAllSigned();
}

TEST_F(VaboCliInternalFiles, UserConfigPrintsTheLoadedRecordWithTheSecretMasked) {
  const std::string full = tmp_.Path("full.yaml");
  std::ofstream(full) << "host: h.example\nsid: " << kId << "\nskey: " << kKey
                      << "\nuse_vestrel: true\nurl: http://127.0.0.2:8080\nvestrel:\n  namespace: 'n\"s'\n  service: svc\n";
  auto shown = RunCli({"user-config", "-internal", full});
  ASSERT_EQ(shown.rc, 0) << shown.err;
  EXPECT_EQ(shown.out, std::string("{\"host\":\"h.example\",\"sid\":\"") + kId +
                           "\",\"skey\":\"***\",\"use_vestrel\":true,\"url\":\"http://127.0.0.2:8080\","
                           "\"vestrel\":{\"namespace\":\"n\\\"s\",\"service\":\"svc\"}}\n");
  // Keys the file leaves out keep the record's defaults; an absent key is masked all the same.
  const std::string onlyUrl = tmp_.Path("url.yaml");
  std::ofstream(onlyUrl) << "# endpoint only\nurl: http://127.0.0.1:1\n";
  auto partial = RunCli({"user-config", "--internal", onlyUrl});
  ASSERT_EQ(partial.rc, 0) << partial.err;
  EXPECT_EQ(partial.out,
            "{\"host\":\"\",\"sid\":\"\",\"skey\":\"***\",\"use_vestrel\":false,\"url\":\"http://127.0.0.1:1\","
            "\"vestrel\":{\"namespace\":\"\",\"service\":\"\"}}\n");

  struct Bad {
    const char* name;
    const char* text;  // null: no such file
    const char* says;
  } bad[] = {
      {"missing.yaml", nullptr, "open {path}: No such file or directory"},
      {"empty.yaml", "", "EOF"},
      {"comments.yaml", "# nothing\n", "EOF"},
      {"twice.yaml", "url: http://a\nskey: s1-secret\nurl: http://b\n", "key \"url\" already set in map"},
      {"nested.yaml", "vestrel:\n  namespace: a\n  namespace: b\nskey: s1-secret\n",
       "key \"namespace\" already set in map"},
      {"maybe.yaml", "skey: s1-secret\nuse_vestrel: maybe\n", "\"use_vestrel\" is not a boolean"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const std::string path = tmp_.Path(b.name);
    if (b.text != nullptr) std::ofstream(path) << b.text;
    std::string says = b.says;
    if (const size_t at = says.find("{path}"); at != std::string::npos) says.replace(at, 6, path);
    auto printed = RunCli({"user-config", "-internal", path});
    EXPECT_EQ(printed.rc, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_TRUE(printed.err.starts_with("vabo-cli user-config: ")) << printed.err;
    EXPECT_NE(printed.err.find(says), std::string::npos) << printed.err;
    EXPECT_EQ(std::count(printed.err.begin(), printed.err.end(), '\n'), 1) << printed.err;
    EXPECT_EQ(printed.err.find("s1-secret"), std::string::npos) << printed.err;
    // The transfers load the file the same way, as a usage error: nothing goes out.
    const std::string loader = printed.err.substr(std::string_view("vabo-cli user-config: ").size());
    auto up = RunCli({"upload", settings_, "k", "-internal", path});
    EXPECT_EQ(up.rc, 2);
    EXPECT_EQ(up.err, "vabo-cli upload: -internal: " + loader);
  }
  EXPECT_TRUE(server_->Journal().empty());

  auto unnamed = RunCli({"user-config"});
  EXPECT_EQ(unnamed.rc, 2);
  EXPECT_NE(unnamed.err.find("-internal FILE"), std::string::npos) << unnamed.err;
}

}  // namespace
}  // namespace testing_vabo::cli_internal_testing
