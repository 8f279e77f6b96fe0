/*
 * Runs the UDP detector against a scripted loopback responder and checks how answers are compared,
 * when nothing is sent, and what retries and port zero give. A Probe loads the YAML with a 200 ms
 * timeout and initialises the detector; the peer records each datagram, so a test can check both
 * the outcome and what went over the wire.
 */
#include "vestrel/pkg/plugin/outlierdetection/udp/udp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/detector_testing.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/loopback_peers_testing.h"

namespace vestrel::plugin::outlierdetection::udp {
namespace {

using namespace std::chrono_literals;
using testsupport::UdpPeer;

struct Probe {
  explicit Probe(const std::string& pluginYaml) {
    const std::string yaml = "consumer:\n  healthCheck:\n    plugin:\n      udp:\n        timeout: 200ms\n" + pluginYaml;
    cfg = testsupport::LoadWith<Config>(kName, yaml, &error);
    if (cfg) initialised = testsupport::InitOn(detector, *cfg);
  }
  DetectOutcome Run(uint32_t port) { return detector.DetectInstance(testsupport::Target(port)); }

  std::string error;
  // Outlives the detector, which is declared after it and initialised on this tree.
  std::unique_ptr<config::ConfigurationImpl> cfg;
  Detector detector;
  bool initialised = false;
};

TEST(UdpDetectorTest, AnswersJudgedAgainstTheExpectedBytes) {
  // The reply 05 06 is compared as 05 06 00 00, so it matches 0x05060000 but not 0x05060708. An
  // empty reply makes the peer send nothing, which leaves the probe to its timeout.
  struct Case {
    const char* name;
    const char* receive;
    std::string reply;
    model::RetStatus want;
  } cases[] = {
      {"exact answer", "0x05060708", "\x05\x06\x07\x08", model::RetSuccess},
      {"2 bytes compare as zero-filled", "0x05060000", "\x05\x06", model::RetSuccess},
      {"2 bytes against non-zero places", "0x05060708", "\x05\x06", model::RetFail},
      {"wrong bytes", "0x05060708", "\x01\x02\x03\x04", model::RetFail},
      {"longer answers are cut to 4 bytes", "0x05060708", "\x05\x06\x07\x08\x09", model::RetSuccess},
      {"no answer within the timeout", "0x05060708", "", model::RetFail},
  };
  for (const auto& c : cases) {
    Probe p(std::string("        send: \"0x01020304\"\n        receive: \"") + c.receive + "\"\n");
    ASSERT_TRUE(p.initialised) << p.error;
    UdpPeer peer([&](const std::string&) { return c.reply; });
    const auto started = std::chrono::steady_clock::now();
    auto o = p.Run(peer.port());
    ASSERT_NE(o.Result, nullptr) << c.name;
    EXPECT_FALSE(o.Error) << c.name;
    EXPECT_EQ(o.Result->GetRetStatus(), c.want) << c.name;
    EXPECT_EQ(o.Result->GetDetectType(), "udp");
    EXPECT_EQ(peer.last(), "\x01\x02\x03\x04") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
  }
}

TEST(UdpDetectorTest, NoPacketsNoProbe) {
  // One packet without the other counts as none configured, so each of these settings gives
  // neither a result nor an error.
  for (const char* yaml : {"", "        send: \"0x01\"\n", "        receive: \"0x01\"\n"}) {
    Probe p(yaml);
    ASSERT_TRUE(p.initialised) << p.error;
    // This peer would answer anything, so a count of zero shows that the detector sent nothing.
    UdpPeer peer([](const std::string&) { return std::string("x"); });
    auto o = p.Run(peer.port());
    EXPECT_EQ(o.Result, nullptr) << yaml;
    EXPECT_FALSE(o.Error) << yaml;
    EXPECT_EQ(peer.datagrams(), 0) << yaml;
  }
}

TEST(UdpDetectorTest, RetriesAndThePortZeroError) {
  Probe p("        send: 16\n        receive: 16\n        retry: 2\n");
  ASSERT_TRUE(p.initialised) << p.error;
  // A silent peer makes each attempt wait out its 200 ms; retry 2 gives three attempts, so three
  // datagrams in about 600 ms.
  UdpPeer silent([](const std::string&) { return std::string(); });
  auto o = p.Run(silent.port());
  ASSERT_NE(o.Result, nullptr);
  EXPECT_EQ(o.Result->GetRetStatus(), model::RetFail);
  EXPECT_EQ(silent.datagrams(), 3);

  // Unlike the TCP detector, this one returns false from FailsUnusableAddresses, so the error
  // comes without a result.
  auto bad = p.Run(0);
  EXPECT_EQ(bad.Result, nullptr);
  ASSERT_TRUE(bad.Error);
  ASSERT_NE(model::AsSDKError(*bad.Error), nullptr);
  EXPECT_EQ(model::AsSDKError(*bad.Error)->Cause()->Text(), "Face Error In DetectInstance By udp:Instance Port Illegal");
}

}  // namespace
}  // namespace vestrel::plugin::outlierdetection::udp
