/*
 * Runs the TCP detector against scripted loopback peers and checks the connect-only probe, the
 * 4-byte exchange, the retries and the port-zero error. A Probe builds the YAML, loads it and
 * initialises a detector with a fake clock; StatusOf then reduces a detection to its status. The
 * peer's script runs on the peer's own thread, so whatever it shares with the test has to be
 * atomic and outlive the peer.
 */
#include "vestrel/pkg/plugin/outlierdetection/tcp/tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/detector_testing.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/loopback_peers_testing.h"

namespace vestrel::plugin::outlierdetection::tcp {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadN;
using testsupport::SendAll;
using testsupport::TcpPeer;

const cx_common::WallTime kT0 = cx_common::WallTime(std::chrono::seconds(1'800'000'000));

struct Probe {
  explicit Probe(const std::string& pluginYaml = "", const std::string& timeout = "200ms") {
    // The extra YAML goes straight after the timeout line, so its indentation decides where it
    // lands: eight spaces add a key to the tcp section, two spaces open a new section under
    // consumer.
    const std::string yaml =
        "consumer:\n  healthCheck:\n    plugin:\n      tcp:\n        timeout: " + timeout + "\n" + pluginYaml;
    cfg = testsupport::LoadWith<Config>(kName, yaml, &error);
    if (cfg) initialised = testsupport::InitOn(detector, *cfg);
  }
  DetectOutcome Run(uint32_t port) { return detector.DetectInstance(testsupport::Target(port)); }
  model::RetStatus StatusOf(uint32_t port) {
    auto o = Run(port);
    // Zero stands for "no result" and equals neither RetSuccess nor RetFail, so a missing result
    // fails either comparison.
    return o.Result ? o.Result->GetRetStatus() : static_cast<model::RetStatus>(0);
  }

  // Must stand before the detector, which is built from it. It stamps the results only:
  // doTCPDetect takes its deadline from the system clock, so timeouts still pass in real time.
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>(kT0);
  std::string error;
  std::unique_ptr<config::ConfigurationImpl> cfg;
  Detector detector{clock};
  bool initialised = false;
};

constexpr const char* kPackets = "        send: \"0x01020304\"\n        receive: \"0x05060708\"\n";

TEST(TcpDetectorTest, ConnectAloneIsTheProbeWithoutPackets) {
  Probe p;
  ASSERT_TRUE(p.initialised) << p.error;
  // The peer closes each connection at once, which is enough here, because without packets a
  // completed connect already counts as an answer.
  TcpPeer peer([](int, int) {});
  auto o = p.Run(peer.port());
  ASSERT_NE(o.Result, nullptr);
  EXPECT_FALSE(o.Error);
  EXPECT_EQ(o.Result->GetRetStatus(), model::RetSuccess);
  EXPECT_EQ(o.Result->GetDetectType(), "tcp");
  EXPECT_EQ(o.Result->GetDetectTime(), kT0);
  EXPECT_EQ(o.Result->GetDetectInstance()->GetPort(), peer.port());
  EXPECT_EQ(p.StatusOf(testsupport::ClosedPort()), model::RetFail) << "closed port";
}

TEST(TcpDetectorTest, ExchangeMustGiveExactlyTheExpectedBytes) {
  struct Case {
    const char* name;
    std::string reply;
    bool closeAfter;
    model::RetStatus want;
  } cases[] = {
      {"exact answer", "\x05\x06\x07\x08", true, model::RetSuccess},
      {"3 bytes then the end of the stream", "\x05\x06\x07", true, model::RetFail},
      {"wrong bytes", "\x05\x06\x07\x09", true, model::RetFail},
      {"no answer within the timeout", "", false, model::RetFail},
  };
  for (const auto& c : cases) {
    Probe p(kPackets);
    ASSERT_TRUE(p.initialised) << p.error;
    // Written on the peer's thread and read here; declared before the peer, whose destructor joins
    // that thread.
    std::atomic<bool> gotRequest{false};
    TcpPeer peer([&](int fd, int) {
      gotRequest = ReadN(fd, 4) == "\x01\x02\x03\x04";
      SendAll(fd, c.reply);
      // Holds the connection open for 400 ms, past the 200 ms timeout, so the probe ends at its
      // deadline and not at the end of the stream.
      if (!c.closeAfter) ::poll(nullptr, 0, 400);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(p.StatusOf(peer.port()), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name << ": bounded by the timeout";
    EXPECT_TRUE(gotRequest) << c.name << ": the request bytes went out";
  }
}

TEST(TcpDetectorTest, ThreeBytesThenFourMoreFail) {
  // The 2 s timeout outlasts the peer's 300 ms pause, so the second part does arrive. The first
  // read gives 3 bytes and the next up to 4 more, 7 in all; the probe fails although the first
  // four, 05 06 07 08, are the expected ones.
  Probe p(kPackets, "2s");
  ASSERT_TRUE(p.initialised) << p.error;
  TcpPeer peer([](int fd, int) {
    ReadN(fd, 4);
    SendAll(fd, "\x05\x06\x07");
    ::poll(nullptr, 0, 300);  // let the first read see only these
    SendAll(fd, "\x08\x09\x0a\x0b");
  });
  EXPECT_EQ(p.StatusOf(peer.port()), model::RetFail);
}

TEST(TcpDetectorTest, RetriesUpToRetryPlusOneAttemptsAndStopsAtTheFirstSuccess) {
  {
    Probe p(std::string(kPackets) + "        retry: 2\n");
    ASSERT_TRUE(p.initialised) << p.error;
    TcpPeer peer([](int, int) {});  // closes at once: every exchange fails
    EXPECT_EQ(p.StatusOf(peer.port()), model::RetFail);
    EXPECT_EQ(peer.connections(), 3);
  }
  {
    Probe p(std::string(kPackets) + "        retry: 2\n");
    TcpPeer peer([](int fd, int n) {
      ReadN(fd, 4);
      // The first connection is closed without an answer, so the detector tries again; the second
      // answers, and the third attempt that retry 2 would allow is not made.
      if (n == 2) SendAll(fd, "\x05\x06\x07\x08");
    });
    EXPECT_EQ(p.StatusOf(peer.port()), model::RetSuccess);
    EXPECT_EQ(peer.connections(), 2);
  }
}

TEST(TcpDetectorTest, PortZeroAnswersAFailureBesideTheError) {
  Probe p;
  ASSERT_TRUE(p.initialised) << p.error;
  auto o = p.Run(0);
  // The TCP detector returns true from FailsUnusableAddresses, hence a failed result next to the
  // error.
  ASSERT_NE(o.Result, nullptr);
  EXPECT_EQ(o.Result->GetRetStatus(), model::RetFail);
  ASSERT_TRUE(o.Error);
  const auto* sdk = model::AsSDKError(*o.Error);
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeInstanceInfoError);
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(sdk->Cause()->Text(), "Face Error In DetectInstance By tcp:Instance Port Illegal");
}

TEST(TcpDetectorTest, ServiceSectionGivesThePacketsTheConsumersGivesTheTimeout) {
  const std::string yaml = std::string(
      "  servicesSpecific:\n    - namespace: Test\n      service: svc\n      healthCheck:\n        plugin:\n"
      "          tcp:\n            send: 16\n            receive: \"0x10\"\n            timeout: 5s\n");
  Probe p(yaml);
  ASSERT_TRUE(p.initialised) << p.error;
  TcpPeer peer([](int fd, int) {
    // The number 16 and the text "0x10" both become the bytes 00 00 00 10. The strings need their
    // explicit length, as a plain literal would end at its first zero byte.
    if (ReadN(fd, 4) == std::string("\x00\x00\x00\x10", 4)) SendAll(fd, std::string("\x00\x00\x00\x10", 4));
  });
  EXPECT_EQ(p.StatusOf(peer.port()), model::RetSuccess);
  TcpPeer silent([](int, int) { ::poll(nullptr, 0, 600); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(p.StatusOf(silent.port()), model::RetFail);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the consumer's 200 ms, not the service's 5 s";
}

}  // namespace
}  // namespace vestrel::plugin::outlierdetection::tcp
