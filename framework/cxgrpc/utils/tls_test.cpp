// TLS settings through a real gRPC server on a loopback port, with certificates made when the
// test runs.
#include "framework/cxgrpc/utils/tls.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "cxtest/echo.grpc.pb.h"
#include "testing/support/grpc_server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certs.h"

namespace cxgrpc::utils {
namespace {

using namespace std::chrono_literals;

// Sends the request's text back, so an OK answer carrying the same text shows that the call got
// through the channel to the handler and back.
class EchoService final : public cxtest::Echo::Service {
  grpc::Status Echo(grpc::ServerContext*, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    resp->set_text(req->text());
    return grpc::Status::OK;
  }
};

class TlsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own directory and
  // certificates. A fatal failure here keeps the test body from running with empty paths in
  // `certs_`.
  void SetUp() override {
    auto c = testing_support::TestCerts::Make(dir_.path());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    certs_ = *c;
  }

  // Serves the echo service with `tls`; false when the server did not start.
  bool Serve(const ServerTls& tls) {
    // The previous server is gone before the credentials are made: if they fail, `server_` stays
    // empty and a later Call cannot reach the server of an earlier case.
    server_.reset();
    auto creds = ServerCredentials(tls);
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // result that holds a value.
    EXPECT_TRUE(creds.has_value()) << creds.error().Text();
    if (!creds) return false;
    server_.emplace(std::vector<grpc::Service*>{&service_}, *creds);
    return server_->ok();
  }

  // The code of one call through a fresh channel with `tls`.
  grpc::StatusCode Call(const ClientTls& tls) {
    // Without a server the call goes to a fixed loopback address instead of dereferencing the
    // empty optional.
    auto ch = NewChannel(server_ ? server_->hostPort() : "127.0.0.1:1", tls);
    EXPECT_TRUE(ch.has_value()) << ch.error().Text();
    // Neither code the tests expect, OK or UNAVAILABLE, so a channel that could not be made does
    // not pass for a refused handshake.
    if (!ch) return grpc::StatusCode::INTERNAL;
    auto stub = cxtest::Echo::NewStub(*ch);
    grpc::ClientContext ctx;
    // Bounds a call that gets no answer; it would end as DEADLINE_EXCEEDED, which no case accepts
    // either.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    cxtest::EchoRequest req;
    req.set_text("hello");
    cxtest::EchoResponse resp;
    auto st = stub->Echo(&ctx, req, &resp);
    if (st.ok()) {
      EXPECT_EQ(resp.text(), "hello");
    }
    return st.error_code();
  }

  // Members are destroyed in reverse order: `server_` goes first, while the service it holds a raw
  // pointer to and the certificate directory still exist. Keep it declared last.
  testing_support::TempDir dir_{"tls"};
  testing_support::TestCerts certs_;
  EchoService service_;
  std::optional<testing_support::LoopbackGrpcServer> server_;
};

TEST_F(TlsTest, WhoMayCallFollowsTheServersSettings) {
  const ClientTls plain;
  const ClientTls withCa{.CaFile = certs_.caCert};
  // The server name alone makes Enabled() true, so this client uses TLS with an empty CaFile. The
  // name is one the certificate carries, which leaves the unknown CA as the reason for refusal.
  const ClientTls systemRoots{.ServerName = "localhost"};
  // The CA is the right one here, so only the name can fail.
  const ClientTls wrongName{.CaFile = certs_.caCert, .ServerName = "lister.example"};
  const ClientTls withCert{.CaFile = certs_.caCert, .CertFile = certs_.clientCert, .KeyFile = certs_.clientKey};
  // It trusts the server's CA, so in the mutual case only its own certificate can be the cause of
  // refusal.
  const ClientTls stranger{.CaFile = certs_.caCert, .CertFile = certs_.strangerCert, .KeyFile = certs_.strangerKey};
  const ServerTls none;
  const ServerTls tls{.CertFile = certs_.serverCert, .KeyFile = certs_.serverKey};
  const ServerTls mutual{.CertFile = certs_.serverCert, .KeyFile = certs_.serverKey, .ClientCaFile = certs_.caCert};
  struct Case {
    const char* name;
    // References to the settings above, which outlive the table.
    const ServerTls& server;
    const ClientTls& client;
    bool served;
  };
  const Case cases[] = {
      {"plain server, plain client", none, plain, true},
      {"plain server, TLS client", none, withCa, false},
      {"TLS server, plain client", tls, plain, false},
      {"TLS server, client with the CA", tls, withCa, true},
      {"TLS server, client with the system's roots only", tls, systemRoots, false},
      {"TLS server, client checking another name", tls, wrongName, false},
      {"TLS server, client showing a certificate it was not asked for", tls, withCert, true},
      {"mutual TLS, client without certificate", mutual, withCa, false},
      {"mutual TLS, client with a certificate of the CA", mutual, withCert, true},
      {"mutual TLS, client with a certificate of another CA", mutual, stranger, false},
      {"mutual TLS, plain client", mutual, plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Serve(c.server));
    const grpc::StatusCode code = Call(c.client);
    if (c.served) {
      EXPECT_EQ(code, grpc::StatusCode::OK);
    } else {
      // gRPC reports a connection it cannot establish as UNAVAILABLE, while the echo handler
      // returns nothing but OK.
      EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE) << "refused at the handshake, not by a handler";
    }
  }
}

TEST_F(TlsTest, TheServerNameSettingChecksAnotherNameThanTheAddress) {
  ASSERT_TRUE(Serve({.CertFile = certs_.serverCert, .KeyFile = certs_.serverKey}));
  // The certificate names "localhost" and 127.0.0.1; reached by address, it is checked as
  // "localhost" when the setting says so, and as the address otherwise.
  EXPECT_EQ(Call({.CaFile = certs_.caCert, .ServerName = "localhost"}), grpc::StatusCode::OK);
  EXPECT_EQ(Call({.CaFile = certs_.caCert}), grpc::StatusCode::OK);
  // Same CA and address as the call before, which succeeded: the failure shows that the setting
  // replaces the address in the check.
  EXPECT_EQ(Call({.CaFile = certs_.caCert, .ServerName = "127.0.0.2"}), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(TlsTest, BadSettingsNameTheSettingAndNeverTheContent) {
  const std::string notPem = dir_.Path("not-pem.key");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // credentials code reads the file.
  std::ofstream(notPem) << "secret-material-7f31";
  const std::string missing = dir_.Path("absent.pem");
  struct Case {
    const char* name;
    // Each row sets exactly one of `server` and `client`; the loop below picks the function to
    // call by whether `server` is set.
    std::optional<ServerTls> server;
    std::optional<ClientTls> client;
    // For a half-set pair this is the setting left out: a KeyFile alone must yield an error naming
    // CertFile. For a bad file it is the path, borrowed from the strings above, which must outlive
    // the table.
    const char* mention;
  };
  const Case cases[] = {
      {"server key without certificate", ServerTls{.KeyFile = certs_.serverKey}, std::nullopt, "CertFile"},
      {"server certificate without key", ServerTls{.CertFile = certs_.serverCert}, std::nullopt, "KeyFile"},
      {"client CA alone", ServerTls{.ClientCaFile = certs_.caCert}, std::nullopt, "ClientCaFile"},
      {"server key file missing", ServerTls{.CertFile = certs_.serverCert, .KeyFile = missing}, std::nullopt, missing.c_str()},
      {"server key not PEM", ServerTls{.CertFile = certs_.serverCert, .KeyFile = notPem}, std::nullopt, notPem.c_str()},
      {"client CA file missing", std::nullopt, ClientTls{.CaFile = missing}, missing.c_str()},
      {"client certificate without key", std::nullopt, ClientTls{.CertFile = certs_.clientCert}, "KeyFile"},
      {"client key not PEM", std::nullopt, ClientTls{.CertFile = certs_.clientCert, .KeyFile = notPem}, notPem.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.server) {
      auto r = ServerCredentials(*c.server);
      ASSERT_FALSE(r.has_value());
      text = r.error().Text();
    } else {
      // Nothing has to listen on this port: the settings must be refused when the channel is made,
      // before any call.
      auto r = NewChannel("127.0.0.1:1", *c.client);
      ASSERT_FALSE(r.has_value());
      text = r.error().Text();
    }
    EXPECT_NE(text.find(c.mention), std::string::npos) << text;
    // Searches for the beginning of the file's text only, so an error quoting just that part is
    // caught too.
    EXPECT_EQ(text.find("secret-material"), std::string::npos) << text;
  }
}

// Needs no fixture: Describe is given only paths, and no certificates are made for them.
TEST(TlsDescribe, TheStartLineSaysWhichRuleHolds) {
  EXPECT_NE(Describe({}).find("plain text"), std::string::npos);
  EXPECT_NE(Describe({.CertFile = "/c.pem", .KeyFile = "/k.pem"}).find("over TLS"), std::string::npos);
  const std::string mutual = Describe({.CertFile = "/c.pem", .KeyFile = "/k.pem", .ClientCaFile = "/ca.pem"});
  EXPECT_NE(mutual.find("mutual TLS"), std::string::npos);
  EXPECT_NE(mutual.find("/ca.pem"), std::string::npos);
  EXPECT_EQ(Describe({.CertFile = "/c.pem", .KeyFile = "/k.pem"}).find("/k.pem"), std::string::npos)
      << "the key's path need not be shown";
}

}  // namespace
}  // namespace cxgrpc::utils
