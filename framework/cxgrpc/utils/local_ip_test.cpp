#include "framework/cxgrpc/utils/local_ip.h"

#include <gtest/gtest.h>

TEST(LocalIPTest, LastDottedAddressThatIsNot127001) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"127.0.0.1/8", "10.0.0.5/24", "192.168.1.2/24"}, "192.168.1.2"},
      {{"127.0.0.1/8", "::1/128", "fe80::1/64"}, "localhost"},
      {{"10.0.0.5/24", "127.0.0.2/8"}, "127.0.0.2"},  // only exactly 127.0.0.1 is passed over
      {{"10.0.0.5", "172.16.0.1/16"}, "172.16.0.1"},  // entries without "/" are not read
      {{"::ffff:10.9.9.9/128"}, "::ffff:10.9.9.9"},   // the digit groups may stand anywhere in it
      {{}, "localhost"},
  };
  for (const auto& [addrs, want] : cases) EXPECT_EQ(cxgrpc::utils::LocalIPFrom(addrs), want) << testing::PrintToString(addrs);
  EXPECT_FALSE(cxgrpc::utils::GetLocalIP().empty());
}
