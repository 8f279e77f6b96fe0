// vabo-cli's internal client (-internal FILE) judged by the stand-in checking the internal signing
// form: `call` of this variant's rows by name, and `sign`, whose Authorization the stand-in takes
// for the request it was made for.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"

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

}  // namespace
}  // namespace testing_vabo::cli_internal_testing
