/*
 * Checks credentials, URLs and signing, first on request values alone and then against a running
 * emulator. The first tests look at the headers and texts produced; the last one sends signed
 * requests through the transport, so it also covers the canonical form that the service computes
 * for itself. That test needs the emulator installed and fails, rather than skips, without it.
 */
#include "sources/azure/azclient.h"

#include <gtest/gtest.h>

#include "sources/azure/azurite_peer_testing.h"

namespace sources::azure {
namespace {

TEST(AzureSharedKey, SignSetsTheDateTheVersionAndTheLength) {
  auto cred = NewSharedKeyCredential("acct", "YWJj");
  ASSERT_TRUE(cred.has_value());
  fennic::Request req;
  req.method = "PUT";
  req.url = "https://acct.blob.core.windows.net/c/b";
  req.body = fennic::StringBody("hello");
  ASSERT_TRUE(Sign(req, *cred, cx_common::WallTime(std::chrono::seconds(1435361952))).has_value());
  EXPECT_EQ(req.headers.Get("x-ms-date"), "Fri, 26 Jun 2015 23:39:12 GMT");
  EXPECT_EQ(req.headers.Get("x-ms-version"), kApiVersion);
  EXPECT_EQ(req.headers.Get("Content-Length"), "5");
  EXPECT_TRUE(req.headers.Get("Authorization").starts_with("SharedKey acct:"));
  // The Base64 text of the key must not appear in the header that is sent.
  EXPECT_EQ(req.headers.Get("Authorization").find("YWJj"), std::string::npos);
}

TEST(AzureSharedKey, TheAccountKeyMustBeStandardBase64) {
  const struct {
    const char* key;
    bool ok;
  } cases[] = {
      {testpeer::kAccountKey, true}, {"YWJj", true},  {"YWI=", true},   {"YQ==", true},   {"", false},
      {"YWJ", false},                {"YW=j", false}, {"YW-j", false}, {"not base64!", false}, {"YQ==YWJj", false},
  };
  // The refused texts are an empty one, one without padding, padding in the middle, the URL-safe
  // "-", blanks with "!", and data after the padding.
  for (const auto& c : cases) {
    auto cred = NewSharedKeyCredential("acct", c.key);
    EXPECT_EQ(cred.has_value(), c.ok) << c.key;
    // The empty key is left out because find() of an empty text succeeds at position 0 in any
    // string.
    if (!cred && c.key[0] != '\0') {
      EXPECT_EQ(cred.error().Text().find(c.key), std::string::npos) << "the key is in the error";
    }
  }
  EXPECT_EQ(NewSharedKeyCredential("a", "YWJj")->key, "abc");
}

TEST(AzureSharedKey, ServiceUrl) {
  EXPECT_EQ(ServiceUrl("acct", ""), "https://acct.blob.core.windows.net");
  EXPECT_EQ(ServiceUrl("acct", "core.chinacloudapi.cn"), "https://acct.blob.core.chinacloudapi.cn");
}

// The emulator recomputes every signature: requests signed here are accepted, and the same
// requests signed with another key are refused.
TEST(AzureSharedKey, TheEmulatorAcceptsOurSignatures) {
  testpeer::Azurite az;
  ASSERT_TRUE(az.error().empty()) << az.error();
  auto cred = NewSharedKeyCredential(testpeer::kAccount, testpeer::kAccountKey);
  ASSERT_TRUE(cred.has_value());
  auto wire = std::make_shared<testpeer::EmulatorTransport>(az.port());
  auto client = NewSigningTransport(*cred, wire);
  const std::string base = ServiceUrl(testpeer::kAccount, "");
  // A transport failure is recorded here and returned as 0, which equals none of the expected
  // statuses.
  auto send = [&](fennic::TransportPtr t, std::string method, std::string url, std::string body = {}) {
    fennic::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    // A PUT with "restype" creates the container and has no body; any other PUT uploads a block
    // blob.
    if (req.method == "PUT" && req.url.find("restype") == std::string::npos) {
      req.headers.Set("x-ms-blob-type", "BlockBlob");
      req.body = fennic::StringBody(std::move(body));
    }
    auto r = t->Send(std::move(req));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? r->status : 0;
  };
  // The steps build on each other: the container must exist before the upload, and the blob before
  // the HEAD.
  EXPECT_EQ(send(client, "PUT", base + "/box?restype=container"), 201);
  EXPECT_EQ(send(client, "PUT", base + "/box/" + EscapePath("dir/a b+c%.txt"), "hello"), 201);
  EXPECT_EQ(send(client, "HEAD", base + "/box/" + EscapePath("dir/a b+c%.txt")), 200);
  auto other = NewSharedKeyCredential(testpeer::kAccount, "YWXlDDMuE8cflbuaqQ7abJAbd9H5wax9wZn=");
  ASSERT_TRUE(other.has_value());
  // The same HEAD just gave 200 with the right key, so the key alone accounts for the 403.
  EXPECT_EQ(send(NewSigningTransport(*other, wire), "HEAD", base + "/box/" + EscapePath("dir/a b+c%.txt")), 403);
}

}  // namespace
}  // namespace sources::azure
