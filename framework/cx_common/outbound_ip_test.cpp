// GetOutboundIP against loopback peers only: the address a connected datagram socket picks, and
// the errors of addresses that cannot be used.
#include "framework/cx_common/outbound_ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace cx_common {
namespace {

TEST(GetOutboundIP, LoopbackPeerGivesLoopbackAddress) {
  auto ip = GetOutboundIP("127.0.0.1:9");
  ASSERT_TRUE(ip.has_value()) << ip.error().Text();
  EXPECT_EQ(*ip, "127.0.0.1");
  // Another loopback peer: the source address follows the route, not the peer.
  auto other = GetOutboundIP("127.0.0.2:80");
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(*other, "127.0.0.1");
}

TEST(GetOutboundIP, Ipv6LoopbackInItsUsualForm) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 on this host";
  close(fd);
  auto ip = GetOutboundIP("[::1]:9");
  if (!ip && ip.error().Text().find("connect:") != std::string::npos) GTEST_SKIP() << ip.error().Text();
  ASSERT_TRUE(ip.has_value()) << ip.error().Text();
  EXPECT_EQ(*ip, "::1");
}

TEST(GetOutboundIP, UnusableAddressesFailWithoutAnAddress) {
  struct Case {
    std::string probe, part;
  } cases[] = {
      {"", "missing port"},
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:", "missing host or port"},
      {":80", "missing host or port"},
      {"::1:80", "too many colons"},
      {"[::1]", "missing port"},
      {"[::1", "missing port"},
      {"localhost:80", "not a numeric address"},  // no name is ever resolved
      {"127.0.0.1:http", "not a numeric address"},
      {"300.1.1.1:80", "not a numeric address"},
      // Connecting to the broadcast address without permission is refused by the kernel before
      // anything could be sent.
      {"255.255.255.255:9", "connect:"},
  };
  for (const auto& c : cases) {
    auto ip = GetOutboundIP(c.probe);
    ASSERT_FALSE(ip.has_value()) << c.probe << " gave " << *ip;
    const std::string text = ip.error().Text();
    EXPECT_EQ(text.rfind("dial udp " + c.probe + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.part), std::string::npos) << c.probe << ": " << text;
  }
}

}  // namespace
}  // namespace cx_common
