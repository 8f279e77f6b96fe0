#include "worker/pkg/ruvo/innerip.h"

#include <gtest/gtest.h>

namespace worker::ruvo {
namespace {

TEST(RuvoInnerIp, IsBelong) {
  const struct {
    const char* ip;
    const char* cidr;
    bool want;
  } rows[] = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"172.32.0.1", "172.16.0.0/12", false},
      {"172.31.255.255", "172.16.0.0/12", true},
      {"100.127.255.255", "100.64.0.0/10", true},
      {"100.128.0.0", "100.64.0.0/10", false},
      {"1.2.3", "10.0.0.0/8", false},
      {"8.8.8.8", "0.0.0.0/0", true},  // a prefix of 0 holds every address
      {"192.168.1.1", "192.168.1.1/32", true},
      {"192.168.1.2", "192.168.1.1/32", false},
      {"10.1.2.3", "10.0.0.0", false},      // no prefix
      {"10.1.2.3", "10.0.0.0/33", false},   // no such prefix
      {"10.1.2.3", "10.0.0/8", false},      // a network of three parts
      {"10.x.2.3", "10.0.0.0/8", false},    // read leniently, "x" would be 0 and place it in 10/8
      {"10.1.2.300", "10.0.0.0/8", false},  // no such address
      {"10.1.2.3.4", "10.0.0.0/8", false},
      {"", "10.0.0.0/8", false},
      {"10.1.2.", "10.0.0.0/8", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsBelong(r.ip, r.cidr), r.want) << r.ip << " in " << r.cidr;
}

TEST(RuvoInnerIp, TheBlocksInTheirOrder) {
  const std::array<std::string_view, 13> want = {
      "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "9.0.0.0/8",  "11.0.0.0/8", "30.0.0.0/8",
      "127.0.0.0/8", "21.0.0.0/8",  "22.0.0.0/8",     "26.0.0.0/8",    "28.0.0.0/8", "29.0.0.0/8"};
  EXPECT_EQ(InnerIp, want);
  // Each block holds its own network address and not the address just below it.
  for (std::string_view block : InnerIp) {
    const std::string net(block.substr(0, block.find('/')));
    EXPECT_TRUE(IsBelong(net, block)) << block;
  }
  EXPECT_FALSE(IsBelong("9.255.255.255", "10.0.0.0/8"));
}

TEST(RuvoInnerIp, RedirectTargetsOutsidePublicAddressesAreInner) {
  const struct {
    const char* ip;
    bool want;
  } rows[] = {
      {"10.0.0.1", true},       {"9.1.1.1", true},         {"30.4.5.6", true},  // the service's own blocks
      {"169.254.169.254", true},  // link-local metadata address: in no block of the list
      {"0.0.0.0", true},        {"224.0.0.1", true},       {"::1", true},       {"fd00::1", true},
      {"fe80::1", true},        {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true},
      {"not an address", true}, {"", true},
      {"8.8.8.8", false},       {"1.1.1.1", false},        {"2001:4860:4860::8888", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsInnerAddress(r.ip), r.want) << r.ip;
}

}  // namespace
}  // namespace worker::ruvo
