#include "worker/pkg/transfer/downloader/redirect.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/support/httplib_server.h"

namespace worker::transfer::downloader {
namespace {

using cx_common::ErrorKind;

// A source whose paths redirect: /hops/N answers N more redirects before /ok, /to/NAME redirects
// to NAME on the same port.
struct RedirectingSource {
  testing_support::LoopbackHttpServer server;
  RedirectingSource() {
    server.Make(false);
    server.http->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.http->Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      res.set_redirect(n <= 1 ? "/ok" : "/hops/" + std::to_string(n - 1), 302);
    });
    server.http->Get(R"(/to/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("http://" + std::string(req.matches[1]) + ":" + std::to_string(server.port) + "/ok", 302);
    });
    server.Start();
  }
  ~RedirectingSource() { server.Stop(); }
  std::string Url(const std::string& path) const { return "http://localhost:" + std::to_string(server.port) + path; }
};

// What the guard's lookups answer; "localhost" stands for a public host here, so that a followed
// redirect can still reach the loopback source.
fennic::Resolver TableResolver() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"localhost", {"93.184.216.34"}},      {"inner.test", {"10.0.0.1"}},
      {"metadata.test", {"169.254.169.254"}}, {"loop6.test", {"::1"}},
      {"ula.test", {"fd00::1"}},             {"mixed.test", {"93.184.216.34", "11.2.3.4"}},
  };
  return [](std::string_view host) -> cx_common::Result<std::vector<std::string>> {
    auto it = table.find(std::string(host));
    if (it == table.end()) return cx_common::Fail(ErrorKind::kUnavailable, "lookup " + std::string(host) + ": no such host");
    return it->second;
  };
}

TEST(RedirectGuard, RedirectTable) {
  RedirectingSource src;
  ASSERT_GT(src.server.port, 0);
  // The source is a listed name, so that its own loopback address may be dialled in the test.
  auto client = NewGuardedClient({fennic::WithUnsafeDomain({"localhost"}), fennic::WithAllowPorts({"allow_all"})},
                                 TableResolver());
  const struct {
    std::string path;
    std::string wantError;  // empty: followed to /ok
  } rows[] = {
      {"/ok", ""},
      {"/hops/1", ""},
      {"/hops/2", ""},
      {"/hops/3", "too many redirect"},
      {"/to/localhost", ""},
      {"/to/inner.test", "illegal redirect host"},
      {"/to/metadata.test", "illegal redirect host"},
      {"/to/loop6.test", "illegal redirect host"},
      {"/to/ula.test", "illegal redirect host"},
      {"/to/mixed.test", "illegal redirect host"},  // one internal address is enough
      {"/to/10.0.0.1", "illegal redirect host"},
      {"/to/169.254.169.254", "illegal redirect host"},
      {"/to/127.0.0.1", "illegal redirect host"},
      {"/to/nowhere.test", "lookup nowhere.test: no such host"},
  };
  for (const auto& r : rows) {
    fennic::Request req;
    req.url = src.Url(r.path);
    auto resp = client->Send(std::move(req));
    if (r.wantError.empty()) {
      ASSERT_TRUE(resp.has_value()) << r.path << ": " << resp.error().Text();
      EXPECT_EQ(resp->status, 200) << r.path;
      EXPECT_EQ(fennic::ReadAll(*resp->body).value_or(""), "ok") << r.path;
    } else {
      ASSERT_FALSE(resp.has_value()) << r.path;
      EXPECT_EQ(resp.error().Text(), r.wantError) << r.path;
    }
  }
}

TEST(RedirectGuard, TheConnectionItselfIsCheckedToo) {
  RedirectingSource src;
  ASSERT_GT(src.server.port, 0);
  // The guard's lookup says the target is public; the connection still reaches loopback, which
  // the safe client refuses as "localhost" is not listed here.
  auto client = NewGuardedClient({fennic::WithAllowPorts({"allow_all"})}, TableResolver());
  fennic::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(src.server.port) + "/ok";
  auto resp = client->Send(std::move(req));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "127.0.0.1 is not a public IP address");
}

TEST(RedirectGuard, CheckRedirectCountsRequests) {
  const auto resolver = TableResolver();
  EXPECT_TRUE(CheckRedirect("http://localhost/x", 1, resolver).has_value());
  EXPECT_TRUE(CheckRedirect("http://localhost/x", 2, resolver).has_value());
  auto third = CheckRedirect("http://localhost/x", 3, resolver);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text(), kTooManyRedirect);
  auto ipv6 = CheckRedirect("http://[fe80::1]:8080/x", 1, resolver);
  ASSERT_FALSE(ipv6.has_value());
  EXPECT_EQ(ipv6.error().Text(), kIllegalRedirectHost);
  EXPECT_FALSE(CheckRedirect("not a url", 1, resolver).has_value());
}

}  // namespace
}  // namespace worker::transfer::downloader
