// Presigned URLs, signatures and object URLs: their shape, and their use against the stand-in,
// which judges a signature carried in the query with its own verifier.
#include "trelkit/presign.h"

#include <gtest/gtest.h>

#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

using namespace std::chrono_literals;

constexpr char kTempId[] = "AKIDtemporary";
constexpr char kTempSecret[] = "temp-secret";
// Holds '/', '+' and '=' on purpose: they must be escaped in a query, which turns the token into
// "tok%2Fen%2B1%3D".
constexpr char kToken[] = "tok/en+1=";

// The .invalid domain is reserved and never resolves, so these clients can build URLs but a
// request sent by mistake would fail.
ClientPtr Offline(fennic::TransportPtr t) {
  BaseURL u;
  u.BucketURL = *Url::Parse("http://b-1250000000.vabo.invalid");
  HttpClient h;
  h.Transport = std::move(t);
  return NewClient(u, h);
}
// The credential sits in the transport, and the client finds it there when GetPresignedURL2 or
// GetPresignedURL3 asks for it.
ClientPtr Signing(std::string id, std::string secret, std::string token = {}) {
  return Offline(std::make_shared<AuthorizationTransport>(std::move(id), std::move(secret), std::move(token),
                                                          fennic::NewCurlTransport()));
}

std::string PathOf(const std::string& url) {
  const size_t host = url.find("://") + 3;
  const size_t path = url.find('/', host);
  return url.substr(path, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - path);
}
std::string QueryOf(const std::string& url) {
  const size_t q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1);
}

// Signing time and key time get the same bounds, in seconds since the Unix epoch, so q-sign-time
// and q-key-time come out equal.
AuthTime Window(int64_t from, int64_t to) {
  AuthTime t;
  t.SignStartTime = t.KeyStartTime = cx_common::WallTime(std::chrono::seconds(from));
  t.SignEndTime = t.KeyEndTime = cx_common::WallTime(std::chrono::seconds(to));
  return t;
}

// Pins the path each method makes of a key and the calls that are refused. One table drives all
// three methods; the checks after it use a client without credentials.
TEST(PresignTest, KeyPathsAndRefusals) {
  auto c = Signing(testutil::kKeyId, testutil::kSecret);
  const auto bg = cx_common::Background();
  struct Case {
    // 1, 2 and 3 stand for GetPresignedURL, GetPresignedURL2 and GetPresignedURL3.
    int variant;
    std::string key;
    bool encodeDelimiter;
    std::string want;  // the path, or the error text
    bool fails;
  };
  // A leading slash is escaped except by the third method, which in turn escapes every slash once
  // encodeDelimiter is set. A key of a single space is valid; only the empty key is refused.
  const Case cases[] = {
      {1, "/a/b", false, "/%2Fa/b", false}, {2, "/a/b", false, "/%2Fa/b", false},
      {3, "/a/b", false, "//a/b", false},   {3, "/a/b", true, "/%2Fa%2Fb", false},
      {2, "a/b c", false, "/a/b%20c", false}, {1, " ", false, "/%20", false},
      {2, " ", false, "/%20", false},       {3, " ", false, "/%20", false},
      {1, "", false, "object key is empty.", true}, {2, "", false, "object key is empty.", true},
      {3, "", false, "object key is empty.", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.variant) + " '" + k.key + "'");
    PresignedURLOptions o;
    o.EncodeDelimiter = k.encodeDelimiter;
    auto url = k.variant == 1   ? c->Object.GetPresignedURL(bg, "GET", k.key, "AKIDx", "sk", 60s, o)
               : k.variant == 2 ? c->Object.GetPresignedURL2(bg, "GET", k.key, 60s, o)
                                : c->Object.GetPresignedURL3(bg, "GET", k.key, 60s, o);
    if (k.fails) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().Message(), k.want);
    } else {
      ASSERT_TRUE(url) << url.error().Message();
      EXPECT_EQ(PathOf(*url), k.want);
      EXPECT_TRUE(url->starts_with("http://b-1250000000.vabo.invalid/"));
    }
  }
  // The client's own credentials are needed by the second and third variants only.
  auto plain = Offline(fennic::NewCurlTransport());
  for (int variant : {2, 3}) {
    auto url = variant == 2 ? plain->Object.GetPresignedURL2(bg, "GET", "k", 60s, {})
                            : plain->Object.GetPresignedURL3(bg, "GET", "k", 60s, {});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), "GetCredential failed");
  }
  EXPECT_TRUE(plain->Object.GetPresignedURL(bg, "GET", "k", "AKIDx", "sk", 60s, {}));
  EXPECT_EQ(c->Object.GetObjectURL("a/b c"), "http://b-1250000000.vabo.invalid/a/b%20c");
}

// Follows the query as options pile up in one record, so the order of the blocks matters: each
// builds on what the one before left in o.
TEST(PresignTest, QueryOrderMergedFormAndFixedWindow) {
  auto c = Signing(kTempId, kTempSecret, kToken);
  const auto bg = cx_common::Background();
  auto bare = c->Object.GetPresignedURL2(bg, "GET", "k", 60s, {});
  ASSERT_TRUE(bare);
  // The comparison stops at "q-sign-time=" because what follows depends on the clock.
  EXPECT_TRUE(QueryOf(*bare).starts_with("x-vabo-security-token=tok%2Fen%2B1%3D&q-sign-algorithm=sha1&q-ak=" +
                                         std::string(kTempId) + "&q-sign-time="))
      << QueryOf(*bare);

  PresignedURLOptions o;
  o.Query.emplace();
  o.Query->Add("a", "1");
  auto withQuery = c->Object.GetPresignedURL3(bg, "GET", "k", 60s, o);
  ASSERT_TRUE(withQuery);
  EXPECT_TRUE(QueryOf(*withQuery).starts_with("a=1&x-vabo-security-token=")) << QueryOf(*withQuery);
  // This parameter names the signed query parameters, joined by ';', which appears as "%3B". Both
  // the caller's parameter and the token have to be listed.
  EXPECT_NE(QueryOf(*withQuery).find("q-url-param-list=a%3Bx-vabo-security-token&"), std::string::npos);

  // The first variant never adds a token.
  auto given = c->Object.GetPresignedURL(bg, "GET", "k", "AKIDx", "sk", 60s, o);
  ASSERT_TRUE(given);
  EXPECT_TRUE(QueryOf(*given).starts_with("a=1&q-sign-algorithm=sha1&q-ak=AKIDx&")) << QueryOf(*given);

  o.SignMerged = true;
  // A fixed window of 600 s takes the place of the 60 s passed to the calls below, so their
  // results no longer depend on when the test runs.
  o.AuthTime = Window(1700000000, 1700000600);
  auto merged = c->Object.GetPresignedURL2(bg, "PUT", "k", 60s, o);
  ASSERT_TRUE(merged);
  const std::string q = QueryOf(*merged);
  const size_t sign = q.find("&sign=");
  ASSERT_NE(sign, std::string::npos) << q;
  // Nothing in front of the merged parameter may contain "sign", which also rules out a loose
  // q-sign-algorithm or q-sign-time.
  EXPECT_EQ(q.substr(0, sign).find("sign"), std::string::npos);
  // Skips the 6 characters of "&sign=" to get at the value.
  const std::string value = q.substr(sign + 6);
  // A raw separator in the value would split it into several parameters.
  EXPECT_EQ(value.find_first_of("&=;"), std::string::npos) << value;
  EXPECT_TRUE(value.starts_with("q-sign-algorithm%3Dsha1%26q-ak%3D" + std::string(kTempId) +
                                "%26q-sign-time%3D1700000000%3B1700000600%26"))
      << value;
  // The same window and inputs: the same URL; the testing record's window signs alike.
  EXPECT_EQ(*c->Object.GetPresignedURL2(bg, "PUT", "k", 60s, o), *merged);
  // With the merged form and the query taken back, only the window is left in o. The testing
  // record can carry nothing but a window, so the two URLs can now be compared.
  o.SignMerged = false;
  o.Query.reset();
  auto split = c->Object.GetPresignedURL2(bg, "PUT", "k", 60s, o);
  auto testing = c->Object.GetPresignedURL2(bg, "PUT", "k", 60s,
                                            presignedURLTestingOptions{Window(1700000000, 1700000600)});
  ASSERT_TRUE(split && testing);
  EXPECT_NE(split->find("&q-sign-time=1700000000%3B1700000600&q-key-time=1700000000%3B1700000600&"),
            std::string::npos)
      << *split;
  EXPECT_EQ(*split, *testing);
}

// A stand-in that knows a permanent and a temporary credential, and judges windows without slack.
struct Served {
  // Null if the server did not start, in which case both clients are null too; tests assert on it
  // before they use them. It has to stay alive as long as the clients send requests.
  std::unique_ptr<::testing_vabo::Server> server;
  ClientPtr permanent, temporary;
};
Served Serve() {
  ::testing_vabo::Options o;
  o.credentials = {{testutil::kKeyId, testutil::kSecret}, {kTempId, kTempSecret, kToken}};
  o.default_bucket = testutil::kBucket;
  o.buckets = {testutil::kBucket};
  // With several seconds of slack, the window that ended 2 s ago in URLsJudgedByUse would still be
  // accepted.
  o.clock_skew_seconds = 0;
  Served s;
  auto server = ::testing_vabo::Server::Start(std::move(o));
  if (!server) return s;
  s.server = std::move(*server);
  BaseURL u;
  u.BucketURL = *Url::Parse(s.server->Endpoint());
  // Each tuple carries the address of a field of s, so the loop fills both clients in place. Each
  // client gets its own transport with its own credential.
  for (auto [client, id, secret, token] :
       {std::tuple{&s.permanent, testutil::kKeyId, testutil::kSecret, ""}, {&s.temporary, kTempId, kTempSecret, kToken}}) {
    HttpClient h;
    h.Transport = std::make_shared<AuthorizationTransport>(id, secret, token, fennic::NewCurlTransport());
    *client = NewClient(u, h);
  }
  return s;
}

struct Fetched {
  // -1 when no response came at all; body then holds the transport's error text, which the failing
  // checks print.
  int status = 0;
  std::string body;
};
// Sends through a plain transport that adds no signature, so the server can judge only what the
// URL or the given headers carry.
Fetched Fetch(const std::string& url, fennic::Headers headers = {}) {
  fennic::Request req;
  req.url = url;
  req.headers = std::move(headers);
  auto res = fennic::NewCurlTransport()->Send(std::move(req));
  if (!res) return {-1, res.error().Message()};
  auto body = fennic::ReadAll(*res->body);
  return {res->status, body ? *body : std::string()};
}

// Builds URLs and lets the server decide: both signature forms with both credentials are accepted,
// then a changed query, a past window and a missing token are refused.
TEST(PresignTest, URLsJudgedByUse) {
  auto s = Serve();
  ASSERT_TRUE(s.server);
  // The slash and the space in the key make the check depend on client and server agreeing about
  // escaping.
  ASSERT_TRUE(s.server->PutObject(testutil::kBucket, "dir/obj 1", "stored bytes"));
  const auto bg = cx_common::Background();
  for (bool merged : {false, true}) {
    for (auto* c : {&s.permanent, &s.temporary}) {
      SCOPED_TRACE(std::string(merged ? "merged" : "split") + (c == &s.temporary ? ", temporary" : ""));
      PresignedURLOptions o;
      o.SignMerged = merged;
      auto url = (*c)->Object.GetPresignedURL2(bg, "GET", "dir/obj 1", 60s, o);
      ASSERT_TRUE(url);
      auto got = Fetch(*url);
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.body, "stored bytes");
    }
  }
  // Two forms times two credentials make 4 requests. The journal is read here because the fetches
  // further down are not meant to count.
  auto journal = s.server->Journal();
  ASSERT_EQ(journal.size(), 4u);
  for (const auto& e : journal) EXPECT_EQ(e.signature, "ok") << e.target;

  // The first variant with the given keys; its query parameters are signed too.
  PresignedURLOptions o;
  o.Query.emplace();
  o.Query->Add("a", "1");
  auto url = s.permanent->Object.GetPresignedURL(bg, "GET", "dir/obj 1", testutil::kKeyId, testutil::kSecret, 60s, o);
  ASSERT_TRUE(url);
  EXPECT_EQ(Fetch(*url).status, 200);
  std::string changed = *url;
  // Swaps one value for another of the same length, 5 characters in all, and leaves the signature
  // as it was. It no longer fits the query, so the server must answer 403.
  changed.replace(changed.find("?a=1&"), 5, "?a=2&");
  auto tampered = Fetch(changed);
  EXPECT_EQ(tampered.status, 403);
  EXPECT_NE(tampered.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << tampered.body;

  // A window of 1 s that ended 2 s ago.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Clears the query from the block above, so that the window is the only option set.
  o = {};
  // Already over when the URL is built. Building still succeeds, since the window is not compared
  // with the current time there; the refusal comes from the server.
  o.AuthTime = Window(now - 3, now - 2);
  auto old = s.temporary->Object.GetPresignedURL2(bg, "GET", "dir/obj 1", 1s, o);
  ASSERT_TRUE(old);
  auto expired = Fetch(*old);
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("<Code>AccessDenied</Code>"), std::string::npos) << expired.body;
  EXPECT_NE(expired.body.find("Request has expired"), std::string::npos) << expired.body;

  // A temporary credential's URL without its token is refused.
  auto bare = s.temporary->Object.GetPresignedURL2(bg, "GET", "dir/obj 1", 60s, {});
  ASSERT_TRUE(bare);
  std::string noToken = *bare;
  const size_t tok = noToken.find("x-vabo-security-token=");
  // Removes the parameter together with the '&' after it, so the rest follows the '?' directly.
  // This works because the signature always comes after the token, so there is an '&' to find.
  noToken.erase(tok, noToken.find('&', tok) + 1 - tok);
  EXPECT_EQ(Fetch(noToken).status, 403);
}

// Get and GetSignature must produce the same text for the same request. The text contains the
// signing times, so the transport and the client share one fake clock; with separate clocks the
// comparison could fail.
TEST(PresignTest, SignatureIsWhatThePipelineSends) {
  auto s = Serve();
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(s.server->PutObject(testutil::kBucket, "a/b", "ab"));
  auto clock = std::make_shared<cx_common::FakeClock>();
  // Wrapped by the signing transport below, so it records requests after the Authorization header
  // was added.
  auto rec = std::make_shared<testutil::Recorder>(fennic::NewCurlTransport());
  BaseURL u;
  u.BucketURL = *Url::Parse(s.server->Endpoint());
  HttpClient h;
  h.Transport = std::make_shared<AuthorizationTransport>(testutil::kKeyId, testutil::kSecret, "", rec, clock);
  auto c = NewClient(u, h);
  c->Clock = clock;
  const auto bg = cx_common::Background();
  auto got = c->Object.Get(bg, "a/b");
  ASSERT_TRUE(got) << got.error().Message();
  auto sent = rec->Take();
  ASSERT_EQ(sent.size(), 1u);
  // The 1h has to equal the validity the transport uses for its own signatures, or the end times
  // in the two texts would differ.
  const std::string sig = c->Object.GetSignature(bg, "GET", "a/b", testutil::kKeyId, testutil::kSecret, 1h, {});
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig, sent[0].headers.Get("Authorization"));
  // The text must also work as a header on a request that nothing else signs. The slash of the key
  // is written as "%2F" in this path.
  auto fetched = Fetch(s.server->Endpoint() + "/a%2Fb", {{"Authorization", sig}});
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, "ab");
  // Without a bucket URL there is nothing to sign.
  auto none = NewClient(BaseURL{}, h);
  EXPECT_EQ(none->Object.GetSignature(bg, "GET", "a/b", testutil::kKeyId, testutil::kSecret, 1h, {}), "");
}

}  // namespace
}  // namespace trelkit
