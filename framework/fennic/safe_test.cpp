#include "framework/fennic/safe.h"

#include <gtest/gtest.h>

#include <map>

#include "framework/fennic/peer_testing.h"

namespace fennic {
namespace {

using cx_common::ErrorKind;
using testpeer::RawListener;
using testpeer::Running;

// Every reserved IPv4 network by its first and last address, written out by hand.
const std::vector<std::pair<std::string, std::string>> kReservedBounds = {
    {"0.0.0.0", "0.255.255.255"},       {"10.0.0.0", "10.255.255.255"},     {"100.64.0.0", "100.127.255.255"},
    {"127.0.0.0", "127.255.255.255"},   {"169.254.0.0", "169.254.255.255"}, {"172.16.0.0", "172.31.255.255"},
    {"192.0.0.0", "192.0.0.255"},       {"192.0.2.0", "192.0.2.255"},       {"192.88.99.0", "192.88.99.255"},
    {"192.168.0.0", "192.168.255.255"}, {"198.18.0.0", "198.19.255.255"},   {"198.51.100.0", "198.51.100.255"},
    {"203.0.113.0", "203.0.113.255"},   {"224.0.0.0", "239.255.255.255"},   {"240.0.0.0", "255.255.255.255"},
    {"30.0.0.0", "30.255.255.255"},     {"11.0.0.0", "11.255.255.255"},     {"9.0.0.0", "9.255.255.255"},
    {"21.0.0.0", "21.255.255.255"},     {"22.0.0.0", "22.255.255.255"},     {"26.0.0.0", "26.255.255.255"},
    {"28.0.0.0", "28.255.255.255"},     {"29.0.0.0", "29.255.255.255"},
};

// Addresses just outside those networks, and ordinary public ones.
const std::vector<std::string> kPublicV4 = {
    "1.1.1.1",         "8.255.255.255", "12.0.0.0",        "20.255.255.255", "23.0.0.0",      "25.255.255.255",
    "27.0.0.0",        "31.0.0.0",      "100.63.255.255",  "100.128.0.0",    "126.255.255.255", "128.0.0.0",
    "169.253.255.255", "169.255.0.0",   "172.15.255.255",  "172.32.0.0",     "192.0.1.0",     "192.0.3.0",
    "192.88.98.255",   "192.88.100.0",  "192.167.255.255", "192.169.0.0",    "198.17.255.255", "198.20.0.0",
    "198.51.99.255",   "198.51.101.0",  "203.0.112.255",   "203.0.114.0",    "223.255.255.255",
};

TEST(SafeCheckTest, ReservedIPv4BoundsAreRefusedInBothForms) {
  SafeSocketControl c{SecParams{}};
  // Guards the hand-written table, so that a network dropped from it by accident does not go
  // unnoticed.
  ASSERT_EQ(kReservedBounds.size(), 23u);
  for (const auto& [first, last] : kReservedBounds) {
    for (const std::string& ip : {first, last}) {
      auto v4 = c.Check("tcp4", ip + ":80");
      ASSERT_FALSE(v4) << ip;
      EXPECT_EQ(v4.error().Text(), ip + " is not a public IP address");
      EXPECT_EQ(v4.error().Kind(), ErrorKind::kPermission);
      // The IPv4-mapped form is judged, and printed, as the IPv4 address.
      auto mapped = c.Check("tcp6", "[::ffff:" + ip + "]:80");
      ASSERT_FALSE(mapped) << ip;
      EXPECT_EQ(mapped.error().Text(), ip + " is not a public IP address");
      EXPECT_FALSE(IsPublicIPAddress(ParseIP(ip)));
    }
  }
  for (const auto& ip : kPublicV4) {
    EXPECT_TRUE(c.Check("tcp4", ip + ":443")) << ip;
    EXPECT_TRUE(IsPublicIPAddress(ParseIP(ip))) << ip;
    const std::vector<uint8_t> full = ParseIP(ip);
    // The last four bytes of the parsed form are the bare IPv4 address, which must be judged like
    // the 16-byte form.
    EXPECT_TRUE(IsPublicIPAddress(std::span<const uint8_t>(full).subspan(12))) << ip << " in 4-byte form";
  }
}

// The cases sit around the edges of 2000::/3: 3fff:ffff::1 is still inside and 4000::1 is just
// above it. A mapped IPv4 address is judged by the IPv4 table instead.
TEST(SafeCheckTest, IPv6AddressesAndLengths) {
  SafeSocketControl c{SecParams{}};
  struct Case {
    std::string address;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"[::1]:80", "::1 is not a public IP address"},
      {"[fe80::1]:80", "fe80::1 is not a public IP address"},
      {"[fc00::1]:80", "fc00::1 is not a public IP address"},
      {"[::]:80", ":: is not a public IP address"},
      {"[ff02::1]:80", "ff02::1 is not a public IP address"},
      {"[4000::1]:80", "4000::1 is not a public IP address"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1 is not a public IP address"},
      {"[2001:db8::1]:80", ""},
      {"[2400:cb00::1]:443", ""},
      {"[3fff:ffff::1]:443", ""},
  };
  for (const auto& k : cases) {
    auto r = c.Check("tcp6", k.address);
    if (k.refusal.empty()) {
      EXPECT_TRUE(r) << k.address << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << k.address;
      EXPECT_EQ(r.error().Text(), k.refusal);
    }
  }
  // Lengths that are neither 4 nor 16 count as not public, so a failed parse, which yields no
  // bytes, is refused as well.
  const uint8_t three[3] = {1, 1, 1};
  EXPECT_FALSE(IsPublicIPAddress(three));
  EXPECT_FALSE(IsPublicIPAddress({}));
}

// The cases follow the order of the steps in Check: network type, host/port split, IP address,
// port. The unix case shows that the network is refused before its address is parsed, since the
// text names only the network. The ":80" case splits into an empty host, so its text begins with a
// space.
TEST(SafeCheckTest, RefusalTextsOfEachStep) {
  SafeSocketControl c{SecParams{}};
  struct Case {
    std::string network, address, text;
  } cases[] = {
      {"udp4", "1.1.1.1:53", "udp4 is not a safe network type"},
      {"unix", "/run/x.sock", "unix is not a safe network type"},
      {"tcp", "1.1.1.1:80", "tcp is not a safe network type"},
      {"tcp4", "1.1.1.1", "1.1.1.1 is not a valid host/port pair: address 1.1.1.1: missing port in address"},
      {"tcp6", "::1:80", "::1:80 is not a valid host/port pair: address ::1:80: too many colons in address"},
      {"tcp6", "[::1:80", "[::1:80 is not a valid host/port pair: address [::1:80: missing ']' in address"},
      {"tcp6", "[::1]", "[::1] is not a valid host/port pair: address [::1]: missing port in address"},
      {"tcp6", "[::1]x:80", "[::1]x:80 is not a valid host/port pair: address [::1]x:80: missing port in address"},
      {"tcp4", "a]:80", "a]:80 is not a valid host/port pair: address a]:80: unexpected ']' in address"},
      {"tcp4", "example.com:80", "example.com is not a valid IP address"},
      {"tcp4", ":80", " is not a valid IP address"},
      {"tcp4", "1.1.1.1:8080", "8080 is not a safe port number"},
      {"tcp4", "1.1.1.1:080", "080 is not a safe port number"},  // ports compare as texts
  };
  for (const auto& k : cases) {
    auto r = c.Check(k.network, k.address);
    ASSERT_FALSE(r) << k.network << " " << k.address;
    EXPECT_EQ(r.error().Text(), k.text);
  }
  EXPECT_TRUE(c.Check("tcp4", "1.1.1.1:80"));
  EXPECT_TRUE(c.Check("tcp6", "[2001:db8::1]:443"));

  SafeSocketControl all{ApplySecOptions({WithAllowPorts({"allow_all"})})};
  EXPECT_TRUE(all.Check("tcp4", "1.1.1.1:8080"));
  EXPECT_FALSE(all.Check("tcp4", "10.0.0.1:8080"));  // any port, still only public addresses

  // An empty list allows no port at all; it does not fall back to the defaults.
  SafeSocketControl none{ApplySecOptions({WithAllowPorts({})})};
  EXPECT_EQ(none.Check("tcp4", "1.1.1.1:80").error().Text(), "80 is not a safe port number");
}

// Answers lookups from a fixed table and counts them, so tests of listed names depend on no real
// DNS.
class FakeResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> table) : table_(std::move(table)) {}
  Resolver fn() {
    // The function refers to this object, so the resolver must outlive each control that holds it.
    return [this](std::string_view host) -> cx_common::Result<std::vector<std::string>> {
      // Counted before the lookup, so names that are not found count too.
      ++calls_;
      auto it = table_.find(std::string(host));
      if (it == table_.end()) return cx_common::Fail("lookup " + std::string(host) + ": no such host");
      return it->second;
    };
  }
  int calls() const { return calls_; }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  int calls_ = 0;
};

TEST(SafeCheckTest, UnsafeDomainAndAllowOuter) {
  // store.test has the address used below in second place, so a match needs the whole answer to be
  // searched, not only its first entry.
  FakeResolver dns({{"store.test", {"10.0.0.7", "10.0.0.5"}}, {"v6.test", {"fd00::5"}}});
  auto params = [&](std::vector<std::string> domains, bool outer) {
    // AllowPorts keeps its defaults here, which is why the refusals below print [80 443].
    SecParams p = ApplySecOptions({WithUnsafeDomain(std::move(domains))});
    p.AllowOuter = outer;
    p.ConfResolver = dns.fn();
    return p;
  };
  // The two refusal texts for port 22 tell the paths apart: a listed address is measured against
  // "the list of safe ports", while a public one falls through to the final port test.
  SafeSocketControl c{params({"store.test", "v6.test"}, false)};
  struct Case {
    std::string network, address, text;
  } cases[] = {
      {"tcp4", "10.0.0.5:443", ""},
      {"tcp4", "10.0.0.5:22", "22 is not in the list of safe ports [80 443]"},
      {"tcp4", "10.0.0.6:443", "10.0.0.6 is not a public IP address"},
      {"tcp6", "[fd00::5]:80", ""},
      {"tcp6", "[fd00:0::5]:80", ""},  // compared in canonical text form
      {"tcp4", "1.1.1.1:443", ""},
      {"tcp4", "1.1.1.1:22", "22 is not a safe port number"},
  };
  for (const auto& k : cases) {
    auto r = c.Check(k.network, k.address);
    if (k.text.empty()) {
      EXPECT_TRUE(r) << k.address << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << k.address;
      EXPECT_EQ(r.error().Text(), k.text) << k.address;
    }
  }
  // The listed names are resolved afresh on every attempt that reaches them.
  const int before = dns.calls();
  ASSERT_TRUE(c.Check("tcp4", "10.0.0.5:80"));
  ASSERT_TRUE(c.Check("tcp4", "10.0.0.5:80"));
  // One lookup for each check: store.test comes first and matches, so v6.test is not resolved. A
  // cached answer would make the difference smaller than 2.
  EXPECT_EQ(dns.calls() - before, 2);

  SafeSocketControl outer{params({"store.test"}, true)};
  // With AllowOuter a public address passes on port 22, which the default ports would refuse.
  EXPECT_TRUE(outer.Check("tcp4", "1.1.1.1:22"));
  EXPECT_TRUE(outer.Check("tcp4", "10.0.0.5:443"));
  // AllowOuter does not loosen the rule for listed internal addresses, which still need an allowed
  // port.
  EXPECT_EQ(outer.Check("tcp4", "10.0.0.5:22").error().Text(), "22 is not in the list of safe ports [80 443]");
  EXPECT_EQ(outer.Check("tcp4", "10.9.9.9:443").error().Text(), "10.9.9.9 is not a public IP address");

  // A listed name that does not resolve is passed over: the next name still matches, and public
  // targets are still judged by the public-address test.
  SafeSocketControl broken{params({"gone.test", "store.test"}, false)};
  // Reaching store.test shows that the failed lookup of gone.test moves on to the next name and
  // does not end the check.
  EXPECT_TRUE(broken.Check("tcp4", "10.0.0.5:443"));
  EXPECT_TRUE(broken.Check("tcp4", "1.1.1.1:443"));
  EXPECT_EQ(broken.Check("tcp4", "10.0.0.9:443").error().Text(), "10.0.0.9 is not a public IP address");
}

TEST(SafeCheckTest, UnsafeInnerAllowsEverything) {
  SecParams p;
  p.UnsafeInner = true;
  SafeSocketControl c{p};
  // Neither the network nor the address would pass any step, so success shows that UnsafeInner is
  // looked at before both.
  EXPECT_TRUE(c.Check("udp4", "garbage"));
  EXPECT_TRUE(c.Check("tcp4", "127.0.0.1:22"));
}

TEST(SafeCheckTest, OptionsApplyInOrder) {
  SecParams d = ApplySecOptions({});
  EXPECT_EQ(d.AllowPorts, (std::vector<std::string>{"80", "443"}));
  EXPECT_EQ(d.ConfMaxIdleConns, 100);
  EXPECT_EQ(d.ConfTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.ConfIdleConnTimeout, std::chrono::seconds(90));
  // The second WithAllowPorts replaces the first list and does not add to it, so "8080" is gone
  // from the result.
  SecParams p = ApplySecOptions({WithAllowPorts({"8080"}), WithConfMaxIdleConns(5), WithAllowPorts({"9000", "allow_all"}),
                                 WithUnsafeDomain({"a"})});
  EXPECT_EQ(p.AllowPorts, (std::vector<std::string>{"9000", "allow_all"}));
  EXPECT_EQ(p.ConfMaxIdleConns, 5);
  EXPECT_EQ(p.UnsafeDomain, (std::vector<std::string>{"a"}));
}

// ---- end to end, on loopback only ------------------------------------------------------------

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Covers the path from Send through the dial check. The default client lists no names, so a
// loopback address fails the public test before its port is looked at.
TEST(SafeClientTest, DefaultClientNeverDialsLoopback) {
  RawListener peer;  // accepts nothing: any connection would stay pending
  auto client = NewSafeClient();
  auto resp = client->Send(Get(peer.url()));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "127.0.0.1 is not a public IP address");
  EXPECT_EQ(resp.error().Kind(), ErrorKind::kPermission);
  // The same address would be refused again, so a retry could not help.
  EXPECT_FALSE(IsRetryableError(resp.error()));
  // The system queues a finished connection on a listening socket even if nobody accepts it, so an
  // empty queue shows that no connection reached the peer.
  EXPECT_FALSE(peer.HasPendingConnection());
}

// Gives each test its own server and a client that may reach it. The server listens on a port
// known only at run time, so URLs are built from running_ after SetUp.
class SafeLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    srv->Get("/to-other-loopback", [this](const httplib::Request&, httplib::Response& res) {
      // The port is read when a request arrives. By then running_ is set, although the route is
      // registered before the server exists.
      res.set_redirect("http://127.0.0.2:" + std::to_string(running_->port()) + "/hello", 302);
    });
    // The Location is relative, so following it also exercises ResolveUrl against the URL just
    // requested.
    srv->Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 301); });
    srv->Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The client's source port identifies its TCP connection, which lets a test see whether two
      // requests shared one.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    srv->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    running_ = std::make_unique<Running<httplib::Server>>(std::move(srv));
  }
  TransportPtr LocalClient() {
    return NewSafeClient(WithUnsafeDomain({"localhost"}), WithAllowPorts({"allow_all"}));
  }
  std::unique_ptr<Running<httplib::Server>> running_;
};

TEST_F(SafeLoopbackTest, UnsafeDomainLocalhostWithAllPortsSucceeds) {
  auto resp = LocalClient()->Send(Get(running_->url("/hello")));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // The client was a temporary and is already gone here, so the response body must remain readable
  // without it.
  EXPECT_EQ(ReadAll(*resp->body).value(), "hello");

  // Listed, but on a port that is not allowed.
  auto ports = NewSafeClient(WithUnsafeDomain({"localhost"}))->Send(Get(running_->url("/hello")));
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().Text(), std::to_string(running_->port()) + " is not in the list of safe ports [80 443]");
}

// Sets a short handshake limit beside a long dial limit, so the time taken shows which of the two
// ended the call.
TEST_F(SafeLoopbackTest, TlsHandshakeHasItsOwnLimit) {
  // A peer that takes the connection and never answers the client's hello.
  RawListener peer([](int fd, RawListener& self) {
    char buf[512];
    (void)read(fd, buf, sizeof buf);
    // Keeps the connection open and silent. The listener's destructor releases the hold and then
    // joins the thread, so the test does not hang at its end.
    self.Hold();
  });
  auto client = NewSafeClient(WithUnsafeDomain({"localhost"}), WithAllowPorts({"allow_all"}), [](SecParams& p) {
    p.ConfTimeout = std::chrono::seconds(30);
    p.ConfTLSHandshakeTimeout = std::chrono::milliseconds(300);
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = client->Send(Get("https://localhost:" + std::to_string(peer.port()) + "/"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Kind(), ErrorKind::kDeadline) << resp.error().Text();
  // The error must name the handshake, since a timeout in the dial could have the same kind.
  EXPECT_NE(resp.error().Text().find("TLS handshake"), std::string::npos) << resp.error().Text();
  // Not the dial's 30 s: the handshake's own limit ended it.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(SafeLoopbackTest, SequentialRequestsReuseOneConnection) {
  // One client is kept for both requests, because each LocalClient() call makes a new one with
  // connections of its own.
  auto client = LocalClient();
  std::vector<std::string> ports;
  for (int i = 0; i < 2; ++i) {
    auto resp = client->Send(Get(running_->url("/port")));
    ASSERT_TRUE(resp) << resp.error().Text();
    // The body is read to its end before the next request, which leaves the connection free to be
    // used again.
    ports.push_back(ReadAll(*resp->body).value());
  }
  EXPECT_EQ(ports[0], ports[1]);
}

TEST_F(SafeLoopbackTest, RedirectsAreFollowedAndEachHopChecked) {
  auto client = LocalClient();
  auto same = client->Send(Get(running_->url("/to-same")));
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(ReadAll(*same->body).value(), "hello");

  auto other = client->Send(Get(running_->url("/to-other-loopback")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "127.0.0.2 is not a public IP address");

  auto loop = client->Send(Get(running_->url("/loop")));
  ASSERT_FALSE(loop);
  // The server sees eleven requests: the first and ten followed redirects. The redirect in the
  // last answer exceeds the default limit.
  EXPECT_EQ(loop.error().Text(), "stopped after 10 redirects");
}

TEST_F(SafeLoopbackTest, ARedirectCheckSeesEachTargetAndCanRefuseIt) {
  // Declared before the client, because the check it records into refers to it.
  std::vector<std::pair<std::string, int>> asked;
  auto client = NewSafeClient(WithUnsafeDomain({"localhost"}), WithAllowPorts({"allow_all"}), [&](SecParams& p) {
    p.ConfRedirectCheck = [&](std::string_view target, int made) -> cx_common::Status {
      asked.emplace_back(std::string(target), made);
      // Refusing at 3 ends the loop well below the default limit of 10, so the error can only come
      // from this check.
      if (made >= 3) return cx_common::Fail(ErrorKind::kPermission, "no third hop");
      return cx_common::Ok();
    };
  });
  auto loop = client->Send(Get(running_->url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text(), "no third hop");
  const std::string target = running_->url("/loop");
  // The refused target is recorded as well, since the check is asked before the hop is sent.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{target, 1}, {target, 2}, {target, 3}}));

  asked.clear();
  auto same = client->Send(Get(running_->url("/to-same")));
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(ReadAll(*same->body).value(), "hello");
  // The relative Location arrives here as a full URL, and the final 200 answer causes no further
  // question.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{running_->url("/hello"), 1}}));
}

// Exercises the check made before sending, which applies only when a proxy variable is set.
TEST_F(SafeLoopbackTest, ProxiedTargetIsCheckedToo) {
  // A proxy that is allowed (it is a listed name's address), in front of a target that is not:
  // the check at the proxy's dial alone would let the request through.
  RawListener proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Set before Send because the variables are looked up during the call. peer_testing.h cleared
  // them at program start, so no other proxy interferes.
  ASSERT_EQ(setenv("http_proxy", proxy_url.c_str(), 1), 0);
  auto client = NewSafeClient(WithUnsafeDomain({"localhost"}), WithAllowPorts({"allow_all"}));
  auto resp = client->Send(Get("http://127.0.0.2:" + std::to_string(running_->port()) + "/hello"));
  // Cleared before the assertions: a failing ASSERT leaves the test at once and would otherwise
  // leave the proxy set for later tests.
  unsetenv("http_proxy");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "127.0.0.2 is not a public IP address");
  // The refusal must come before the proxy is dialled, so that not even the request's URL reaches
  // it.
  EXPECT_FALSE(proxy.HasPendingConnection());
}

}  // namespace
}  // namespace fennic
