/*
 * Runs the HTTP detector against a local httplib server and checks what its answers, refused
 * addresses and settings lead to. A Probe turns a path into YAML, loads and verifies it, then
 * initialises a detector on the resulting tree, so a test has to look at initialised before it
 * calls Run. Run hands the detector an instance with the given host and port and passes back the
 * result and error untouched. The URL and settings checks need no server.
 */
#include "vestrel/pkg/plugin/outlierdetection/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/fennic/peer_testing.h"
#include "testing/support/httplib_server.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/detector_testing.h"

namespace vestrel::plugin::outlierdetection::http {
namespace {

using namespace std::chrono_literals;

struct Probe {
  explicit Probe(const std::string& path) {
    // An empty path leaves the key out of the YAML altogether, so HTTPPattern keeps its default,
    // the empty string.
    const std::string yaml = "consumer:\n  healthCheck:\n    plugin:\n      http:\n        timeout: 100ms\n" +
                             (path.empty() ? std::string() : "        path: \"" + path + "\"\n");
    cfg = testsupport::LoadWith<Config>(kName, yaml, &error);
    if (cfg) initialised = testsupport::InitOn(detector, *cfg);
  }
  DetectOutcome Run(uint32_t port, std::string host = "127.0.0.1") {
    return detector.DetectInstance(testsupport::Target(port, std::move(host)));
  }

  std::string error;
  // Declared before the detector and so destroyed after it: the detector keeps a plain pointer to
  // a configuration tree, which must outlive it.
  std::unique_ptr<config::ConfigurationImpl> cfg;
  Detector detector;
  bool initialised = false;
};

// The probed server: every path the tests use, and how often the redirect's target was asked.
struct Server {
  Server() : running(std::make_unique<httplib::Server>()) {
    auto& s = running.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "/target");
    });
    // The redirect's target answers 500 and counts its calls, so a followed redirect would show
    // twice: as a failed probe of /moved and as a hit.
    s.Get("/target", [this](const httplib::Request&, httplib::Response& r) {
      ++targetHits;
      r.status = 500;
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
    // Sleeps 150 ms against the probe's 100 ms timeout, so the 200 comes too late and the probe
    // counts as failed.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      std::this_thread::sleep_for(150ms);
      r.status = 200;
    });
  }
  // The /target handler reaches this counter through the captured pointer; standing before the
  // server, it is destroyed after it.
  std::atomic<int> targetHits{0};
  fennic::testpeer::Running<httplib::Server> running;
};

TEST(HttpDetectorTest, StatusDecidesTheAnswer) {
  Server server;
  struct Case {
    const char* path;
    model::RetStatus want;
  } cases[] = {
      {"/ok", model::RetSuccess},        {"/moved", model::RetSuccess}, {"/missing", model::RetFail},
      {"/broken", model::RetFail},       {"/slow", model::RetFail},
  };
  for (const auto& c : cases) {
    Probe p(c.path);
    ASSERT_TRUE(p.initialised) << p.error;
    const auto started = std::chrono::steady_clock::now();
    auto o = p.Run(server.running.port());
    // A failed probe still gives a result, with RetFail in it, and no error; the error is kept for
    // instances whose address cannot be used.
    ASSERT_NE(o.Result, nullptr) << c.path;
    EXPECT_FALSE(o.Error) << c.path;
    EXPECT_EQ(o.Result->GetRetStatus(), c.want) << c.path;
    EXPECT_EQ(o.Result->GetDetectType(), "http");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.path;
  }
  EXPECT_EQ(server.targetHits.load(), 0) << "the redirect is not followed";
}

TEST(HttpDetectorTest, EmptyPathProbesNothing) {
  Probe p("");
  ASSERT_TRUE(p.initialised) << p.error;
  auto o = p.Run(8080);
  EXPECT_EQ(o.Result, nullptr);
  EXPECT_FALSE(o.Error);
}

TEST(HttpDetectorTest, UnusableAddressesGiveTheErrorAndNoResult) {
  Probe p("/ok");
  ASSERT_TRUE(p.initialised) << p.error;
  struct Case {
    std::string host;
    uint32_t port;
    const char* cause;
  } cases[] = {
      {"127.0.0.1", 0, "Face Error In DetectInstance By http:Instance Port Illegal"},
      {"", 80, "Face Error In DetectInstance By http:Instance Host Should Not Be Empty"},
      {"evil.example@127.0.0.1", 80, "Face Error In DetectInstance By http:Instance Host Illegal"},
      {"127.0.0.1/admin?", 80, "Face Error In DetectInstance By http:Instance Host Illegal"},
      {"a b", 80, "Face Error In DetectInstance By http:Instance Host Illegal"},
  };
  for (const auto& c : cases) {
    auto o = p.Run(c.port, c.host);
    EXPECT_EQ(o.Result, nullptr) << c.host;
    ASSERT_TRUE(o.Error) << c.host;
    const auto* sdk = model::AsSDKError(*o.Error);
    ASSERT_NE(sdk, nullptr);
    EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeInstanceInfoError);
    EXPECT_EQ(sdk->Cause()->Text(), c.cause);
  }
}

TEST(HttpDetectorTest, ProbeURLs) {
  // A bare "::1" gets brackets because its colons would run into the port's, and a host already in
  // brackets does not get a second pair. "host:99" is refused since it is no IPv6 literal and
  // would bring its own port.
  struct Case {
    const char* host;
    const char* want;  // empty: refused
  } cases[] = {
      {"10.0.0.1", "http://10.0.0.1:8080/health"},
      {"::1", "http://[::1]:8080/health"},
      {"[2001:db8::1]", "http://[2001:db8::1]:8080/health"},
      {"svc-1.internal", "http://svc-1.internal:8080/health"},
      {"user@host", ""},
      {"host/path", ""},
      {"host:99", ""},
      {"-x", ""},
  };
  for (const auto& c : cases) {
    auto url = BuildProbeURL(c.host, 8080, "/health");
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(url) << c.host;
    } else {
      ASSERT_TRUE(url) << c.host;
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(HttpDetectorTest, ProbesAnIPv6Instance) {
  testing_support::LoopbackHttpServer server;
  server.Make();
  server.http->Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  server.Start(0, "::1");
  if (server.port <= 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Probe p("/ok");
  ASSERT_TRUE(p.initialised) << p.error;
  auto o = p.Run(static_cast<uint32_t>(server.port), "::1");
  // Stopped ahead of the checks on the result, since a failing ASSERT returns from the test at
  // once.
  server.Stop();
  ASSERT_NE(o.Result, nullptr);
  EXPECT_EQ(o.Result->GetRetStatus(), model::RetSuccess);
}

TEST(HttpDetectorTest, SettingsChecks) {
  std::string error;
  EXPECT_EQ(testsupport::LoadWith<Config>(kName, "consumer:\n  healthCheck:\n    plugin:\n      http:\n        path: health\n",
                                          &error),
            nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("HTTP HTTPPattern Must Start With '/'"));
  EXPECT_EQ(testsupport::LoadWith<Config>(kName, "consumer:\n  healthCheck:\n    plugin:\n      http:\n        timeout: -1s\n",
                                          &error),
            nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("HTTP Timeout Must Be Greater Than 0ms"));
  // LoadWith replaces the empty text with a minimal document, so the values read below come from
  // SetDefault alone.
  auto cfg = testsupport::LoadWith<Config>(kName, "", &error);
  ASSERT_NE(cfg, nullptr) << error;
  auto record = std::dynamic_pointer_cast<Config>(cfg->GetConsumer()->GetOutlierDetectionConfig()->GetPluginConfig(kName));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Timeout, 100ms);
  EXPECT_EQ(record->HTTPPattern, "");
}

}  // namespace
}  // namespace vestrel::plugin::outlierdetection::http
