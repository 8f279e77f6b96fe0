/*
 * Covers both readings of an endpoint, plain host and URL, and then the character check on its
 * own. The URL rows show that a port and IPv6 brackets survive while user info, path, query and
 * fragment go.
 */
#include "sources/common/endpoint.h"

#include <gtest/gtest.h>

namespace sources::common {
namespace {

TEST(EndpointHost, TextOrURL) {
  const struct {
    std::string in;
    std::string host;
    bool isURL, tls;
  } cases[] = {
      {"oss-cn-hangzhou.aliyuncs.com", "oss-cn-hangzhou.aliyuncs.com", false, false},
      {"127.0.0.1:9000", "127.0.0.1:9000", false, false},
      {"https://obs.example.com", "obs.example.com", true, true},
      {"http://u:p@h.example.com:8080/path?q=1#f", "h.example.com:8080", true, false},
      {"https://[::1]:8443/x", "[::1]:8443", true, true},
  };
  for (const auto& c : cases) {
    auto got = ParseEndpointHost(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->isURL, c.isURL) << c.in;
    EXPECT_EQ(got->tls, c.tls) << c.in;
  }
}

TEST(EndpointHost, OnlyAHostPasses) {
  for (const char* ok : {"h.example.com", "h:80", "[::1]:8443", "a_b-c.d"}) EXPECT_TRUE(CheckEndpointHost(ok)) << ok;
  // Each text holds a single forbidden character, so no row can pass on account of another's rule.
  for (const char* bad : {"h/x", "h?y", "h#z", "u@h", "h b", "h\n"}) {
    auto st = CheckEndpointHost(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid endpoint \"" + std::string(bad) + "\": not a host name");
  }
  // The empty host has its own message, since there is no text to quote.
  EXPECT_EQ(CheckEndpointHost("").error().Message(), "invalid endpoint: empty host");
}

}  // namespace
}  // namespace sources::common
