// The access check through a real gRPC server on a loopback port: which calls reach the handler.
#include "framework/cx_interceptor/auth/auth.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "cxtest/echo.grpc.pb.h"
#include "testing/support/grpc_server.h"

namespace {

namespace auth = cx_interceptor::auth;

// Counts the calls that reach it.
class CountingEcho final : public cxtest::Echo::Service {
 public:
  // The chain holds the access check alone, so a refusal can be put down to it.
  explicit CountingEcho(std::string token) : chain_({auth::UnaryServerInterceptor(std::move(token))}) {}
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    // The lambda stands for the handler: it runs only if the interceptor calls next, so the
    // counter shows whether a call got through.
    return chain_.Unary(sc, "/cxtest.Echo/Echo", req, resp, [&](const cx_common::ContextPtr&) {
      ++reached;
      resp->set_text(req->text());
      return grpc::Status::OK;
    });
  }
  // Atomic because gRPC increments it on a server thread while the test reads it on its own.
  std::atomic<int> reached{0};

 private:
  cx_interceptor::ServerChain chain_;
};

// Runs one echo service on its own server. The service is declared before the server that is given
// its address, so it is built first and destroyed last.
class Server {
 public:
  Server(std::string token, const std::string& bind) : echo_(std::move(token)), server_({&echo_}, nullptr, bind) {}
  int port() const { return server_.port(); }
  CountingEcho& echo() { return echo_; }

 private:
  CountingEcho echo_;
  testing_support::LoopbackGrpcServer server_;
};

// Makes one call over a new channel and returns its status. With nullopt the metadata key is not
// sent at all; an empty string sends the key with an empty value, which the interceptor treats as
// a wrong token rather than a missing one.
grpc::Status Call(const std::string& host, int port, const std::optional<std::string>& token) {
  auto stub = cxtest::Echo::NewStub(grpc::CreateChannel(host + ":" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  // Bounds the wait, so a server that never answers fails the test instead of hanging it.
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (token) c.AddMetadata(std::string(auth::kTokenMetadataKey), *token);
  cxtest::EchoRequest req;
  req.set_text("hi");
  cxtest::EchoResponse resp;
  return stub->Echo(&c, req, &resp);
}

// An IPv4 address of this host that is not loopback, if it has one.
std::optional<std::string> OtherLocalAddress() {
  ifaddrs* list = nullptr;
  // A failed query looks the same as having no such address, and the caller then skips its test.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
    // An interface may have no address, so the pointer is tested before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out = buf;
  }
  // The address was copied into a string above, so the list can be released before returning.
  freeifaddrs(list);
  return out;
}

TEST(AccessCheck, TokenDecidesWhetherTheHandlerRuns) {
  struct Case {
    const char* name;
    std::string serverToken;
    std::optional<std::string> sent;
    grpc::StatusCode want;
  };
  // The wrong token has the right length and differs in its last byte alone, so a match needs the
  // whole text compared. The next two rows differ in length, one shorter and one longer.
  const Case cases[] = {
      {"no token sent", "s3cr3t-token", std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"wrong token", "s3cr3t-token", "s3cr3t-tokem", grpc::StatusCode::UNAUTHENTICATED},
      {"prefix of the token", "s3cr3t-token", "s3cr3t", grpc::StatusCode::UNAUTHENTICATED},
      {"token with more", "s3cr3t-token", "s3cr3t-token2", grpc::StatusCode::UNAUTHENTICATED},
      {"empty token sent", "s3cr3t-token", "", grpc::StatusCode::UNAUTHENTICATED},
      {"right token", "s3cr3t-token", "s3cr3t-token", grpc::StatusCode::OK},
      {"no token set, loopback caller", "", std::nullopt, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the counter at zero.
    Server s(c.serverToken, "127.0.0.1");
    ASSERT_GT(s.port(), 0);
    grpc::Status st = Call("127.0.0.1", s.port(), c.sent);
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    // The status alone would not prove that the handler stayed unrun.
    EXPECT_EQ(s.echo().reached.load(), c.want == grpc::StatusCode::OK ? 1 : 0);
    // The refusal never echoes the configured token.
    if (!c.serverToken.empty()) {
      // Guarded because searching for an empty token would succeed at position 0 and fail the
      // check.
      EXPECT_EQ(st.error_message().find(c.serverToken), std::string::npos);
    }
  }
}

TEST(AccessCheck, WithoutTokenARemoteCallerIsRefused) {
  std::optional<std::string> other = OtherLocalAddress();
  if (!other) GTEST_SKIP() << "this host has no address besides loopback";
  for (const std::string token : {"", "tok"}) {
    SCOPED_TRACE("server token: '" + token + "'");
    // Binding to all interfaces makes the server reachable through the other address. The caller
    // then appears under that address, which is not loopback, although it runs on the same host.
    Server s(token, "0.0.0.0");
    ASSERT_GT(s.port(), 0);
    std::optional<std::string> sent;
    if (!token.empty()) sent = token;
    grpc::Status st = Call(*other, s.port(), sent);
    // A configured token serves any address; without one only this host.
    EXPECT_EQ(st.error_code(), token.empty() ? grpc::StatusCode::UNAUTHENTICATED : grpc::StatusCode::OK)
        << st.error_message();
    EXPECT_EQ(s.echo().reached.load(), token.empty() ? 0 : 1);
  }
}

TEST(AccessCheck, LoopbackPeers) {
  struct Case {
    const char* peer;
    bool loopback;
  };
  const Case cases[] = {
      {"ipv4:127.0.0.1:5000", true},
      {"ipv4:127.3.4.5:1", true},
      {"ipv6:[::1]:5000", true},
      {"ipv6:%5B::1%5D:5000", true},
      {"ipv6:[::ffff:127.0.0.1]:80", true},
      {"unix:/tmp/sock", true},
      {"ipv4:10.0.0.1:5000", false},
      {"ipv4:128.0.0.1:5000", false},
      {"ipv6:[::2]:5000", false},
      {"ipv6:[::ffff:10.0.0.1]:80", false},
      {"ipv6:::1:5000", false},
      {"ipv4:localhost:5000", false},
      {"", false},
      {"127.0.0.1:5000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::IsLoopbackPeer(c.peer), c.loopback) << c.peer;
}

TEST(AccessCheck, ConstantTimeEqual) {
  struct Case {
    const char *a, *b;
    bool eq;
  };
  // Covers a difference in the first byte, in the last byte and in length, the latter with either
  // side longer.
  const Case cases[] = {{"", "", true},     {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
                        {"ab", "abc", false}, {"", "a", false},   {"xbc", "abc", false}};
  for (const auto& c : cases) EXPECT_EQ(auth::ConstantTimeEqual(c.a, c.b), c.eq) << c.a << " vs " << c.b;
  // A NUL inside is compared like any other byte.
  EXPECT_FALSE(auth::ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(AccessCheck, StartUpLineSaysWhichRuleHolds) {
  EXPECT_NE(auth::Describe("").find("loopback"), std::string::npos);
  std::string withToken = auth::Describe("my-secret-value");
  EXPECT_EQ(withToken.find("my-secret-value"), std::string::npos);
  // The word loopback belongs to the tokenless line only, so its absence shows that the other rule
  // was reported.
  EXPECT_EQ(withToken.find("loopback"), std::string::npos);
}

}  // namespace
