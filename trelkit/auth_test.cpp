/*
 * Checks the signing functions and AuthorizationTransport against fixed signatures and against a
 * chain recomputed with OpenSSL. FixedClock pins the time window to kKeyTime, and CaptureTransport
 * takes the place of the network and keeps each request, so a test can compare the exact headers
 * that would have been sent. ExpectedSignature takes a format string written by hand, which keeps
 * the canonical form under test apart from the code that builds it. Tests without the fixed clock
 * look only at canonical lists, routing, refusals or absent headers.
 */
#include "trelkit/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace trelkit {
namespace {

// Wall time fixed at 1700000000 s; signatures valid for an hour end at 1700003600.
std::shared_ptr<cx_common::FakeClock> FixedClock() {
  // The extra 750 ms show that fractions are cut: rounding would give 1700000001 and break every
  // fixed signature.
  return std::make_shared<cx_common::FakeClock>(cx_common::WallTime{} + std::chrono::seconds(1700000000) +
                                                std::chrono::milliseconds(750));
}

// Must agree with FixedClock plus the one-hour window, since ExpectedSignature uses it both to
// derive the sign key and as the second line of the string to sign.
constexpr std::string_view kKeyTime = "1700000000;1700003600";

// The signature chain written out again with OpenSSL alone: sign key over the key time, then the
// string to sign over the SHA-1 of the format string.
std::string HexOf(const unsigned char* p, unsigned n) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    out += buf;
  }
  return out;
}
// Returns hex text, which ExpectedSignature passes back in as the key of the second HMAC.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return HexOf(md, n);
}
std::string Sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return HexOf(md, n);
}
// Holds only for requests signed at FixedClock's time. `format_string` must include its final
// newline, as that is hashed too.
std::string ExpectedSignature(std::string_view secret_key, std::string_view format_string) {
  const std::string sign_key = Hmac(secret_key, kKeyTime);
  return Hmac(sign_key, "sha1\n" + std::string(kKeyTime) + "\n" + Sha1(format_string) + "\n");
}

// Records what reaches the network.
class CaptureTransport final : public fennic::Transport {
 public:
  // The lock is needed because the concurrency test sends from four threads. Status 200 makes the
  // transport return at once, without its redirect steps.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(req));
    fennic::Response r;
    r.status = 200;
    r.body = fennic::StringBody("");
    return r;
  }
  std::mutex mu;
  // In order of arrival. The tests read it without the lock, once no sender is running.
  std::vector<fennic::Request> sent;
};

// Adds no Host field, so the signed host comes from the URL unless the test passes its own.
fennic::Request MakeRequest(std::string method, std::string url, fennic::Headers headers = {}) {
  fennic::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The hour is added to 1700000000.75, and the end, 1700003600.75, is cut in the same way as the
// start.
TEST(SigningTest, AuthTimeTextsAreWholeSeconds) {
  auto clock = FixedClock();
  const AuthTime t = NewAuthTime(std::chrono::hours(1), clock);
  EXPECT_EQ(t.signString(), kKeyTime);
  EXPECT_EQ(t.keyString(), kKeyTime);
}

// A GET with a query (a key without value, a value with "*"), a repeated header, a header that
// is not signed, and a key with a blank, "+", "/" and a non-ASCII character. The expected value
// was computed apart from this code, from the scheme's description.
TEST(SigningTest, FullVectorWithQueryRepeatedHeaderAndEscapedKey) {
  // The path is signed decoded, as "/a b+c/dé", and the query as "acl=&max-keys=10&prefix=x%2Ay".
  auto clock = FixedClock();
  auto req = MakeRequest("GET", "http://b-1.vb.ap-r.vabocloud.com/a%20b%2Bc%2Fd%C3%A9?max-keys=10&acl&prefix=x%2Ay",
                         {{"Content-Type", "text/plain"},
                          {"X-Vabo-Meta-A", "v2"},
                          {"User-Agent", "trelkit/0.7.72"},
                          {"x-vabo-meta-a", "v1"},
                          {"Range", "bytes=0-1"}});
  const std::string auth =
      newAuthorization("AKIDexample", "SKEY+/ x", req, NewAuthTime(std::chrono::hours(1), clock), true);
  // User-Agent is missing from the header list because it is not signed. x-vabo-meta-a stands
  // there twice, once for each value, although the two fields were spelled in different case.
  EXPECT_EQ(auth,
            "q-sign-algorithm=sha1&q-ak=AKIDexample&q-sign-time=1700000000;1700003600"
            "&q-key-time=1700000000;1700003600&q-header-list=content-type;host;range;x-vabo-meta-a;x-vabo-meta-a"
            "&q-url-param-list=acl;max-keys;prefix&q-signature=49868c10a55699183f43efb6632acc8f985dec9c");
  // sign_host writes the Host into the request it was given, and exactly once.
  EXPECT_EQ(req.headers.Get("Host"), "b-1.vb.ap-r.vabocloud.com");
  EXPECT_EQ(req.headers.Values("Host").size(), 1u);
}

TEST(SigningTest, FormattedPartsOfTheScheme) {
  // User-Agent and Accept match neither the table nor a prefix, so they must drop out of both
  // results.
  const fennic::Headers h = {{"X-Vabo-Meta-A", "b"}, {"X-Vabo-Meta-A", "a"}, {"User-Agent", "x"},
                             {"X-Ximo-Op", "1"},     {"Content-MD5", "m="},  {"Accept", "y"}};
  const FormatPairs headers = genFormatHeaders(h);
  // The values arrive as "b", "a" and come out sorted.
  EXPECT_EQ(headers.formatted, "content-md5=m%3D&x-vabo-meta-a=a&x-vabo-meta-a=b&x-ximo-op=1");
  EXPECT_EQ(headers.signed_, (std::vector<std::string>{"content-md5", "x-vabo-meta-a", "x-vabo-meta-a", "x-ximo-op"}));
  const FormatPairs none = genFormatParameters("");
  EXPECT_EQ(none.formatted, "");
  EXPECT_TRUE(none.signed_.empty());
  // "A" is lower-cased and so sorts first, "%2A1" survives being unescaped and escaped again, the
  // two values of "b" are put in order, and the bare "uploads" gains a "=".
  const FormatPairs params = genFormatParameters("uploads&b=2&A=%2A1&b=1");
  EXPECT_EQ(params.formatted, "a=%2A1&b=1&b=2&uploads=");
  EXPECT_EQ(params.signed_, (std::vector<std::string>{"a", "b", "b", "uploads"}));
  for (std::string_view name : NeedSignHeaders) EXPECT_TRUE(isSignedHeader(name)) << name;
  EXPECT_FALSE(isSignedHeader("user-agent"));
  // This name is not in the table; its prefix alone makes it signed.
  EXPECT_TRUE(isSignedHeader("x-vabo-sdk-retry"));
}

// Temporary credentials through the transport: the token header is set, signed and listed; the
// request has no query, so the parameter list is empty and the format string's third line too.
TEST(AuthorizationTransportTest, TemporaryCredentialsSignTheTokenHeader) {
  auto clock = FixedClock();
  auto inner = std::make_shared<CaptureTransport>();
  AuthorizationTransport t("AKIDtmp", "sk2", "tok/en", inner, clock);
  // Passed to Send as an lvalue, so the transport works on a copy and the check on `caller` below
  // has a meaning.
  auto caller = MakeRequest("PUT", "http://127.0.0.1:8080/obj", {{"Content-Length", "0"}});
  ASSERT_TRUE(t.Send(caller).has_value());
  EXPECT_FALSE(caller.headers.Has("Authorization"));  // the caller's request is left alone
  ASSERT_EQ(inner->sent.size(), 1u);
  const fennic::Request& out = inner->sent[0];
  EXPECT_EQ(out.headers.Get("x-vabo-security-token"), "tok/en");
  EXPECT_EQ(out.headers.Get("Authorization"),
            "q-sign-algorithm=sha1&q-ak=AKIDtmp&q-sign-time=1700000000;1700003600&q-key-time=1700000000;1700003600"
            "&q-header-list=content-length;host;x-vabo-security-token&q-url-param-list="
            "&q-signature=40f2b71e493a1eed3e28b14ae3ec4e78e63e0f68");
  // The same value from the chain written out here.
  EXPECT_EQ(
      ExpectedSignature("sk2", "put\n/obj\n\ncontent-length=0&host=127.0.0.1%3A8080&x-vabo-security-token=tok%2Fen\n"),
      "40f2b71e493a1eed3e28b14ae3ec4e78e63e0f68");
}

// The URL holds an address and port, the Host field a name. The signature must cover the name
// without ":81", and the field must not be doubled.
TEST(AuthorizationTransportTest, HostFieldSetByTheClientIsTheSignedHost) {
  auto clock = FixedClock();
  auto inner = std::make_shared<CaptureTransport>();
  AuthorizationTransport t("id", "key", "", inner, clock);
  ASSERT_TRUE(t.Send(MakeRequest("GET", "http://10.0.0.1:81/k", {{"Host", "b-1.vb.ap-r.vabocloud.com"}})));
  const fennic::Request& out = inner->sent.at(0);
  EXPECT_EQ(out.headers.Values("Host"), std::vector<std::string>{"b-1.vb.ap-r.vabocloud.com"});
  const std::string sig = ExpectedSignature("key", "get\n/k\n\nhost=b-1.vb.ap-r.vabocloud.com\n");
  EXPECT_TRUE(out.headers.Get("Authorization").ends_with("&q-signature=" + sig)) << out.headers.Get("Authorization");
  // An empty token adds no header, so the hand-written format string lists the host alone.
  EXPECT_FALSE(out.headers.Has("x-vabo-security-token"));
}

// The token is not empty here, yet it must not be sent either: without a key id the request is
// left untouched.
TEST(AuthorizationTransportTest, EmptyKeyIdSendsUnsigned) {
  auto inner = std::make_shared<CaptureTransport>();
  AuthorizationTransport t("", "key", "token", inner);
  ASSERT_TRUE(t.Send(MakeRequest("GET", "http://127.0.0.1:1/k")).has_value());
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_FALSE(inner->sent[0].headers.Has("Authorization"));
  EXPECT_FALSE(inner->sent[0].headers.Has("x-vabo-security-token"));
}

// The scatter transport is injected as `internal_host`; otherwise the second case would use the
// process-wide one and reach for the network. The two nulls before it select the system clock and
// the public signing form.
TEST(AuthorizationTransportTest, InternalStorageHostsGoThroughTheirOwnTransport) {
  const std::string internal = "http://bk-1250000000.vb-internal.ap-test.vabo-cloud.net/k";
  struct Case {
    const char* name;
    bool with_inner;
    bool to_inner;
  } cases[] = {
      {"an inner transport carries everything", true, true},
      {"without one, internal hosts take the scatter transport", false, false},
  };
  for (const auto& c : cases) {
    // Fresh transports for each case keep the counts at 0 or 1.
    auto inner = std::make_shared<CaptureTransport>();
    auto scatter = std::make_shared<CaptureTransport>();
    AuthorizationTransport t("id", "key", "", c.with_inner ? inner : nullptr, nullptr, nullptr, scatter);
    ASSERT_TRUE(t.Send(MakeRequest("GET", internal)).has_value()) << c.name;
    EXPECT_EQ(inner->sent.size(), c.to_inner ? 1u : 0u) << c.name;
    EXPECT_EQ(scatter->sent.size(), c.to_inner ? 0u : 1u) << c.name;
  }
}

// Covers a blank at either end of each value. The empty capture shows that the refusal comes
// before anything is sent.
TEST(AuthorizationTransportTest, BlankEdgesRefusedBeforeSending) {
  struct Case {
    const char* id;
    const char* key;
    const char* error;
  } cases[] = {
      {" AKID", "key", "SecretID is invalid"},  {"AKID ", "key", "SecretID is invalid"},
      {" AKID", " key", "SecretID is invalid"},  // the key id is tested first
      {"AKID", " key", "SecretKey is invalid"}, {"AKID", "key ", "SecretKey is invalid"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<CaptureTransport>();
    AuthorizationTransport t(c.id, c.key, "", inner);
    auto r = t.Send(MakeRequest("GET", "http://127.0.0.1:1/k"));
    ASSERT_FALSE(r.has_value()) << c.id << "/" << c.key;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(inner->sent.empty());
  }
}

// Senders race a task that swaps between two credential sets; every request that went out must
// be signed with one whole set: its key id, its token and a signature by its secret key.
TEST(AuthorizationTransportTest, ConcurrentSetCredentialNeverMixesSets) {
  auto clock = FixedClock();
  auto inner = std::make_shared<CaptureTransport>();
  // Both ids are four characters long, which the extraction from the header below relies on.
  const Credential sets[2] = {{"ID-A", "key-a", "tok-a"}, {"ID-B", "key-b", "tok-b"}};
  AuthorizationTransport t(sets[0].SecretID, sets[0].SecretKey, sets[0].SessionToken, inner, clock);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i)
      t.SetCredential(sets[i % 2].SecretID, sets[i % 2].SecretKey, sets[i % 2].SessionToken);
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&] {
      // A failed assertion ends only its own sender's loop, and the total of 1200 checked below
      // then falls short.
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(t.Send(MakeRequest("GET", "http://127.0.0.1:1/k")).has_value());
    });
  // Senders are joined before `stop` is set, so the credentials keep changing as long as requests
  // go out. After the swapper has ended as well, nothing else touches the shared objects.
  for (auto& s : senders) s.join();
  stop = true;
  swapper.join();

  for (const auto& req : inner->sent) {
    const std::string auth = req.headers.Get("Authorization");
    const auto ak = auth.find("&q-ak=");
    ASSERT_NE(ak, std::string::npos);
    // "&q-ak=" is six characters long, so the id starts at ak + 6.
    const std::string id = auth.substr(ak + 6, 4);
    const Credential& c = id == "ID-A" ? sets[0] : sets[1];
    // Any id other than "ID-A" selects the second set, so this catches a value that belongs to
    // neither.
    ASSERT_EQ(id, c.SecretID);
    EXPECT_EQ(req.headers.Get("x-vabo-security-token"), c.SessionToken);
    const std::string sig =
        ExpectedSignature(c.SecretKey, "get\n/k\n\nhost=127.0.0.1%3A1&x-vabo-security-token=" + c.SessionToken + "\n");
    // A signature made with the other set's secret key or token would not match. The host is
    // signed with its port, escaped as "%3A1".
    EXPECT_TRUE(auth.ends_with("&q-signature=" + sig)) << auth;
  }
  // Four senders with 300 requests each.
  EXPECT_EQ(inner->sent.size(), 1200u);
  auto cred = t.GetCredential();
  ASSERT_TRUE(cred.has_value());
  // Which set remains depends on where the swapper stopped, so either is accepted as long as id
  // and key belong together.
  EXPECT_TRUE(cred->SecretID == "ID-A" || cred->SecretID == "ID-B");
  EXPECT_EQ(cred->SecretKey, cred->SecretID == "ID-A" ? "key-a" : "key-b");
}

}  // namespace
}  // namespace trelkit
