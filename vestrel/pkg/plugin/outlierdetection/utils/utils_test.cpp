/*
 * Checks the shared parts of the packet probes without opening a connection: number parsing and
 * byte order, the checks and defaults of the settings, loading them from YAML, address errors, and
 * the choice between a service's section and the consumer's. The YAML tests go through
 * testsupport::LoadWith, which gives a configuration, or null with the error text.
 * PacketDetector's own flow of Init and attempts is not exercised here.
 */
#include "vestrel/pkg/plugin/outlierdetection/utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/plugin/outlierdetection/utils/detector_testing.h"

namespace vestrel::plugin::outlierdetection::utils {
namespace {

using namespace std::chrono_literals;

// PacketConfig leaves KindName open, so a concrete kind is needed to make one. The "TCP" given
// here is the prefix of the messages expected below.
struct TcpLike final : PacketConfig {
  TcpLike() : PacketConfig("TCP") {}
  std::string_view KindName() const override { return "tcp.Config"; }
};

// The first eight texts all write 16. The rest probe the edges: the largest 32-bit value and one
// above it, prefixes without digits, a sign, an octal 8, and trailing characters.
TEST(PackageTest, NumbersReadInTheBaseOfTheirPrefix) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"16", 16},          {"0x10", 16},       {"0X10", 16},         {"0b10000", 16}, {"0B10000", 16},
      {"0o20", 16},        {"0O20", 16},       {"020", 16},          {"0", 0},        {"4294967295", 4294967295u},
      {"0xffffffff", 4294967295u}, {"4294967296", std::nullopt}, {"0x100000000", std::nullopt},
      {"", std::nullopt},  {"0x", std::nullopt}, {"abc", std::nullopt}, {"-1", std::nullopt}, {"08", std::nullopt},
      {"16 ", std::nullopt}, {"0x1g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePackage(c.text), c.want) << '"' << c.text << '"';
}

TEST(PackageTest, PacketsAreFourBytesMostSignificantFirst) {
  auto p = ConvertPackageConf("16", "0x10");
  ASSERT_TRUE(p);
  // The length is given because the text begins with zero bytes, at which a plain literal would
  // end. The packets further down hold none and need no length.
  EXPECT_EQ(p->send, std::string("\x00\x00\x00\x10", 4));
  EXPECT_EQ(p->receive, p->send);
  p = ConvertPackageConf("0x01020304", "0x05060708");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->send, "\x01\x02\x03\x04");
  EXPECT_EQ(p->receive, "\x05\x06\x07\x08");
  // One missing text is enough to have no packets at all, whichever side it is on.
  EXPECT_FALSE(ConvertPackageConf("", "0x10"));
  EXPECT_FALSE(ConvertPackageConf("0x10", ""));
}

TEST(PacketConfigTest, ChecksCollectEveryFailure) {
  struct Case {
    std::chrono::nanoseconds timeout;
    int retry;
    const char *send, *receive;
    std::vector<std::string> messages;
  } cases[] = {
      {0ns, 0, "", "", {}},
      {0ns, 2, "16", "0x10", {}},
      {0ns, 0, "0x123456789", "", {"TCP SendPackage Should Be 4 Bytes, like 0x12345678"}},
      {0ns, 0, "", "4294967296", {"TCP ExceptPackage Should Be 4 Bytes, like 0x12345678"}},
      {-1ms, -1, "x", "y",
       {"TCP Timeout Must Be Greater Than 0ms", "TCP RetryTimes Must Be Greater Than Or Equal 0",
        "TCP SendPackage Should Be 4 Bytes, like 0x12345678", "TCP ExceptPackage Should Be 4 Bytes, like 0x12345678"}},
  };
  for (const auto& c : cases) {
    TcpLike cfg;
    cfg.Timeout = c.timeout;
    cfg.RetryTimes = c.retry;
    cfg.SendPackgeConf = c.send;
    cfg.CheckPackageConf = c.receive;
    // Same order as the settings need: 0ns has become 100 ms by the time Verify looks, while -1ms
    // is left alone and reported.
    cfg.SetDefault();
    auto s = cfg.Verify();
    if (c.messages.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      // The passing cases all start from 0ns, so this also proves that the default was filled in.
      EXPECT_EQ(cfg.Timeout, 100ms);
      continue;
    }
    ASSERT_FALSE(s);
    // All messages are looked for in one error text, so a Verify that stopped at the first failure
    // would not pass the last case.
    for (const auto& m : c.messages) EXPECT_THAT(s.error().Text(), ::testing::HasSubstr(m));
  }
}

// `send` is a bare integer and `receive` a quoted text, which take different branches when read;
// equal packets show that both end as 16.
TEST(PacketConfigTest, PlainAndQuotedNumbersReadAlike) {
  std::string error;
  auto cfg = testsupport::LoadWith<TcpLike>(
      "tcp", "consumer:\n  healthCheck:\n    plugin:\n      tcp:\n        send: 16\n        receive: \"0x10\"\n"
             "        retry: 2\n        timeout: 250ms\n",
      &error);
  ASSERT_NE(cfg, nullptr) << error;
  auto record = std::dynamic_pointer_cast<TcpLike>(cfg->GetConsumer()->GetOutlierDetectionConfig()->GetPluginConfig("tcp"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RetryTimes, 2);
  EXPECT_EQ(record->Timeout, 250ms);
  auto p = ConvertPackageConf(record->SendPackgeConf, record->CheckPackageConf);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->send, p->receive);

  // Bare this time: taken as an integer it is 4886718345, taken as text it has nine hex digits,
  // and both are above the 32-bit limit. Loading must then fail with the message from Verify.
  EXPECT_EQ(testsupport::LoadWith<TcpLike>(
                "tcp", "consumer:\n  healthCheck:\n    plugin:\n      tcp:\n        send: 0x123456789\n", &error),
            nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("TCP SendPackage Should Be 4 Bytes, like 0x12345678"));
}

TEST(AddressTest, EveryUnusableAddressIsNamed) {
  EXPECT_EQ(GetAddressByInstance(nullptr).error().Text(), "Nil Instance");
  auto i = testsupport::Target(8080, "");
  EXPECT_EQ(GetAddressByInstance(i.get()).error().Text(), "Instance Host Should Not Be Empty");
  // Only the port is wrong now, so the host check has to pass first for this message to appear.
  i = testsupport::Target(0);
  EXPECT_EQ(GetAddressByInstance(i.get()).error().Text(), "Instance Port Illegal");
  i = testsupport::Target(8080);
  EXPECT_EQ(*GetAddressByInstance(i.get()), "127.0.0.1:8080");
  // The reason's text must end up in the cause behind the detector's name, while the SDK error's
  // own detail stays empty.
  const auto e = AddressError("tcp", cx_common::Error("Instance Port Illegal"));
  const auto* sdk = model::AsSDKError(e);
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeInstanceInfoError);
  EXPECT_EQ(sdk->ErrorDetail(), "");
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(sdk->Cause()->Text(), "Face Error In DetectInstance By tcp:Instance Port Illegal");
}

// The two sections differ only in `retry`, 1 for the consumer and 5 for the service, so the number
// tells which record was chosen.
TEST(PluginConfigTest, TheServiceEntrysSectionWins) {
  std::string error;
  auto cfg = testsupport::LoadWith<TcpLike>(
      "tcp",
      "consumer:\n  healthCheck:\n    plugin:\n      tcp:\n        retry: 1\n  servicesSpecific:\n"
      "    - namespace: Test\n      service: own\n      healthCheck:\n        plugin:\n          tcp:\n"
      "            retry: 5\n",
      &error);
  ASSERT_NE(cfg, nullptr) << error;
  auto own = cfg->GetConsumer()->GetOutlierDetectionConfig()->GetPluginConfig("tcp");
  auto i = testsupport::Target(80);
  i->service = "own";
  EXPECT_EQ(std::dynamic_pointer_cast<TcpLike>(GetPluginConfig(*cfg, own, "tcp", *i))->RetryTimes, 5);
  i->service = "other";
  // Compares pointers: a service without an entry must get the very record passed in, not an equal
  // copy.
  EXPECT_EQ(GetPluginConfig(*cfg, own, "tcp", *i), own);
}

}  // namespace
}  // namespace vestrel::plugin::outlierdetection::utils
