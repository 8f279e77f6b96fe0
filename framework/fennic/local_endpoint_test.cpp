/*
 * Tests which addresses are taken as a local endpoint, and what a server there receives for
 * requests naming other hosts. The first test needs no network: it runs a table of URLs through
 * LocalEndpoint. The second starts a loopback server that records the Host header and the request
 * target, then sends two requests through one transport and compares what arrived.
 */
#include "framework/fennic/local_endpoint.h"

#include <gtest/gtest.h>

#include "framework/fennic/peer_testing.h"

namespace fennic {
namespace {

TEST(LocalEndpoint, OnlyAnHttpAddressOnThisHostWithoutAPath) {
  struct Case {
    std::string url;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:1952", "http://127.0.0.1:1952"},
      {"http://127.0.0.1:1952//", "http://127.0.0.1:1952"},
      {"http://localhost:80", "http://localhost:80"},
      {"http://127.9.9.9:1", "http://127.9.9.9:1"},
      {"https://127.0.0.1:1952", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"http://127.0.0.1.example.com:80", std::nullopt},
      {"http://128.0.0.1:80", std::nullopt},
      {"http://127.0.0.1:1952/elsewhere", std::nullopt},
      {"127.0.0.1:1952", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = LocalEndpoint(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.url;
    } else {
      EXPECT_FALSE(got) << c.url;
      // The transport's constructor function must refuse the same URLs, since it relies on the
      // same check.
      EXPECT_FALSE(NewLocalEndpointTransport(c.url)) << c.url;
    }
  }
}

TEST(LocalEndpoint, SendsEveryHostThereKeepingTheHostItWasMeantFor) {
  // Written by the server's handler and read here only after Send has returned a response, so each
  // request's values are in place before they are compared.
  std::string host, target;
  auto server = std::make_unique<httplib::Server>();
  server->Get(R"(/.*)", [&](const httplib::Request& r, httplib::Response& w) {
    host = r.get_header_value("Host");
    target = r.target;
    w.set_content("ok", "text/plain");
  });
  testpeer::Running<httplib::Server> peer(std::move(server));
  ASSERT_GT(peer.port(), 0);
  auto t = NewLocalEndpointTransport("http://127.0.0.1:" + std::to_string(peer.port()));
  ASSERT_TRUE(t) << t.error().Text();
  Request req;
  req.method = "GET";
  // The https scheme and the host serve only to fill the Host header; the request itself travels
  // as plain HTTP to the loopback port.
  req.url = "https://bucket-1250000000.vb.ap-x.vabocloud.com/dir/a%20b?x=1";
  auto resp = (*t)->Send(std::move(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(host, "bucket-1250000000.vb.ap-x.vabocloud.com");
  EXPECT_EQ(target, "/dir/a%20b?x=1");

  // An explicit port stays in the Host; a query without a path goes to "/".
  Request withPort;
  withPort.method = "GET";
  withPort.url = "http://user@b-1250000000.example.com:8443?list";
  auto second = (*t)->Send(std::move(withPort));
  ASSERT_TRUE(second) << second.error().Text();
  // The user part before "@" is not carried into the Host.
  EXPECT_EQ(host, "b-1250000000.example.com:8443");
  EXPECT_EQ(target, "/?list");
}

}  // namespace
}  // namespace fennic
