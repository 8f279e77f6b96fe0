// The clients of job-chosen hosts: the mode's own, or in a local run the road to a source
// stand-in on this host.
#include "lister/pkg/lister/source_options.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "framework/cx_config/cx_config.h"
#include "testing/support/httplib_server.h"
#include "testing/support/temp_dir.h"

namespace lister::lister {
namespace {

// Each test installs its own global configuration; TearDown removes it so that no setting reaches
// the next test.
class SourceOptionsTest : public ::testing::Test {
 protected:
  // `listerInfo` is pasted in as raw YAML, so its lines need ten spaces of indent to fall under
  // the section. The stream is a temporary, closed at the end of its statement and so before the
  // file is read. A failed ASSERT here leaves only this helper, not the calling test.
  void Configure(const std::string& listerInfo) {
    const std::string path = dir_.Path("cx_config.yaml");
    std::ofstream(path) << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n        applicationName: kevrane\n        listerInfo:\n" << listerInfo;
    auto cfg = cx_config::CXConfig::New(path, {"*", "*", "*", "*"});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    cx_config::SetGlobalConfig(*cfg);
  }
  void TearDown() override { cx_config::SetGlobalConfig(nullptr); }

  testing_support::TempDir dir_{"source-options"};
};

TEST_F(SourceOptionsTest, ALocalSourceEndpointTakesEveryRequestOfBothModesWithTheJobsHostKept) {
  testing_support::LoopbackHttpServer server;
  server.Make(false);
  std::string host;
  server.http->Get("/bkt", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content("listed", "text/plain");
  });
  server.Start();
  ASSERT_GT(server.port, 0);
  // A failed ASSERT returns early from the test, so the server is stopped and its thread joined by
  // a destructor. `stop` is declared after `server` and `host` and is destroyed before them, while
  // the handler may still use both.
  struct Stop {
    testing_support::LoopbackHttpServer& s;
    ~Stop() {
      s.http->stop();
      s.thread.join();
    }
  } stop{server};
  // Mode 0 is inner and takes safeTransport; mode 1 is outer and takes transport.
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    Configure(std::string("          Mode: ") + mode + "\n          LocalSourceEndpoint: \"http://127.0.0.1:" +
              std::to_string(server.port) + "\"\n");
    const SourceOptions o = OptionsFromConfig();
    ASSERT_TRUE(o.safeTransport);
    ASSERT_TRUE(o.transport);
    fennic::Request req;
    // This address is from a range reserved for documentation, so the answer can only come from
    // the local server.
    req.url = "http://198.51.100.7:9000/bkt?list-type=2";
    auto answer = SourceTransport(o)->Send(std::move(req));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(host, "198.51.100.7:9000");
  }
}

TEST_F(SourceOptionsTest, WithoutOrWithAnAddressOffThisHostTheModesClientsStay) {
  Configure("          Mode: 0\n");
  EXPECT_FALSE(LocalSourceFromConfig().has_value());
  EXPECT_FALSE(OptionsFromConfig().safeTransport);
  // Each value breaks one demand: a loopback address, the http scheme, a scheme at all.
  for (const char* value : {"http://10.0.0.8:9000", "https://127.0.0.1:9000", "127.0.0.1:9000"}) {
    SCOPED_TRACE(value);
    Configure(std::string("          Mode: 0\n          LocalSourceEndpoint: \"") + value + "\"\n");
    auto local = LocalSourceFromConfig();
    // A refused value gives a result holding an error, unlike the unset one above, which gives no
    // result.
    ASSERT_TRUE(local.has_value());
    EXPECT_FALSE(*local);
    const SourceOptions o = OptionsFromConfig();
    EXPECT_FALSE(o.safeTransport);
    EXPECT_FALSE(o.transport);
    // The safe client of inner mode refuses a loopback host as ever.
    fennic::Request req;
    req.url = "http://127.0.0.1:9/bkt";
    EXPECT_FALSE(SourceTransport(o)->Send(std::move(req)));
  }
}

}  // namespace
}  // namespace lister::lister
