/*
 * Checks the client's rules without sending anything: the tests build URLs, clients and requests,
 * then compare the results with exact expected values. Base URLs are judged twice, once when
 * NewClient takes them and again when newRequest builds a request, and many cases here turn on the
 * difference between those two verdicts. The rest covers URL resolution, host switching, encoding,
 * credentials, and header and query options. Each test builds its own client, so the tests can run
 * in any order.
 */
#include "trelkit/client.h"

#include <gtest/gtest.h>

#include "trelkit/encoding.h"
#include "trelkit/hosts.h"

namespace trelkit {
namespace {

// A parse failure is recorded with EXPECT_TRUE because GoogleTest's ASSERT macros need a function
// returning void. The caller then carries on with an empty Url, so later failures in the same test
// may just follow from the first.
Url U(std::string_view text) {
  auto u = Url::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : Url{};
}

BaseURL Bucket(const Url& u) {
  BaseURL b;
  b.BucketURL = u;
  return b;
}

// Compared with the whole error text, so any rewording in the library has to be repeated here.
constexpr std::string_view kInvalidBucket = "invalid bucket format, please check your vabo.BaseURL";

// The two verdicts are separate columns because neither implies the other: a vabocloud bucket host
// without the account id gives true then false, while ftp on a foreign host gives false then true.
struct UrlCase {
  const char* url;
  bool construction;  // BaseURL::Check with the URL as BucketURL
  bool request_time;  // checkURL
};

TEST(UrlChecksTest, ConstructionAndRequestTimeTable) {
  const UrlCase cases[] = {
      {"https://mybucket-1250000000.vb.ap-r.vabocloud.com", true, true},
      {"https://mybucket-1250000000.vb.ap-r.vabocloud.com/", true, true},
      {"http://mybucket-1.vb-internal.ap-r.vabo-cloud.net:8080", true, true},
      // Upper case in the bucket label: not a host of the service's form.
      {"https://MyBucket-1250000000.vb.ap-r.vabocloud.com", false, false},
      {"https://mybucket_x-1.vb.ap-r.vabocloud.com", false, false},
      // A bucket name without the account id passes the construction check only.
      {"https://mybucket.vb.ap-r.vabocloud.com", true, false},
      // Not one of the service's domains: any http(s) URL will do.
      {"https://storage.example.org/base", true, true},
      {"http://127.0.0.1:9000", true, true},
      // Other schemes fail the construction check; outside the service's domains the
      // request-time check does not look at the scheme.
      {"ftp://mybucket-1.vb.ap-r.vabocloud.com", false, false},
      {"ftp://storage.example.org", false, true},
      // A path after a well-formed host: the construction check looks at the host alone.
      {"https://mybucket-1.vb.ap-r.vabocloud.com/some/path", true, true},
      {"https://Mybucket-1.vb.ap-r.vabocloud.com/some/path", false, false},
      // Region letters are [a-z-1]: a "2" is no region, so the host is not the service's kind.
      {"https://mybucket-1.vb.ap-r2.vabocloud.com", true, true},
      {"https://1250000000.ximo.ap-r.vabocloud.com", true, false},
  };
  for (const auto& c : cases) {
    BaseURL b;
    b.BucketURL = U(c.url);
    EXPECT_EQ(b.Check(), c.construction) << c.url;
    EXPECT_EQ(checkURL(U(c.url)), c.request_time) << c.url;
  }
  // A missing URL is refused at request time, as is one that parses but lacks a scheme or a host.
  EXPECT_FALSE(checkURL(std::nullopt));
  EXPECT_FALSE(checkURL(U("mybucket-1.vb.ap-r.vabocloud.com")));  // no scheme
  EXPECT_FALSE(checkURL(U("http:///path")));                      // no host
}

// An ftp URL is refused by Check in BucketURL, ServiceURL or BatchURL, but goes unnoticed in
// XimoURL, FetchURL and OrvennaURL.
TEST(UrlChecksTest, OnlyFirstThreeBaseURLsAreCheckedAtConstruction) {
  BaseURL b;
  b.XimoURL = U("ftp://x");
  b.FetchURL = U("ftp://x");
  b.OrvennaURL = U("ftp://x");
  EXPECT_TRUE(b.Check());
  // Pointers to members let one loop body set a different field each round. The BaseURL is fresh
  // every time, so a refusal can come from that one field alone.
  for (auto field : {&BaseURL::BucketURL, &BaseURL::ServiceURL, &BaseURL::BatchURL}) {
    BaseURL bad;
    bad.*field = U("ftp://x");
    EXPECT_FALSE(bad.Check());
  }
}

TEST(ClientTest, NewClientDefaults) {
  auto c = NewClient();
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(c->BaseURL.ServiceURL.has_value());
  EXPECT_EQ(c->BaseURL.ServiceURL->String(), kDefaultServiceURL);
  EXPECT_FALSE(c->BaseURL.BucketURL.has_value());
  EXPECT_FALSE(c->InvalidURL());
  EXPECT_EQ(c->UserAgent, "trelkit/0.7.72");
  EXPECT_TRUE(c->Host.empty());
  EXPECT_TRUE(c->Conf.EnableCRC);
  EXPECT_FALSE(c->Conf.RequestBodyClose);
  EXPECT_EQ(c->Conf.RetryOpt.Count, 3);
  EXPECT_EQ(c->Conf.RetryOpt.Interval.count(), 0);
  EXPECT_FALSE(c->Conf.RetryOpt.AutoSwitchHost);
  EXPECT_TRUE(c->Conf.ObjectKeySimplifyCheck);
  EXPECT_EQ(c->client.FollowRedirects, false);
  // The service members point back at the client that holds them. Copying those pointers into
  // another client would leave them naming the old one.
  EXPECT_EQ(c->Object.client, c.get());
  EXPECT_EQ(c->Orvenna.client, c.get());
  // A bucket operation on a client without a bucket URL fails at request time.
  auto req = c->newRequest(nullptr, c->BaseURL.BucketURL, "/k", "GET", false, {}, nullptr, nullptr);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().Text(), kInvalidBucket);
}

// The value true is the opposite of the default shown in NewClientDefaults, so finding it
// afterwards proves that NewClient did not overwrite the caller's choice.
TEST(ClientTest, RedirectPolicyOfTheCallerIsKept) {
  HttpClient own;
  own.FollowRedirects = true;
  auto c = NewClient(std::nullopt, own);
  EXPECT_EQ(c->client.FollowRedirects, true);
}

// Disabling the check lifts the construction verdict but not the one made for each request. The
// foreign ftp URL fails only the first, so its request is then built; the upper-case bucket host
// fails both and stays refused with the same message.
TEST(ClientTest, DisableURLCheckLetsRequestsReachTheRequestTimeCheck) {
  struct Case {
    const char* url;
    bool after_disable;
  } cases[] = {{"ftp://storage.example.org", true}, {"https://Upper-1.vb.ap-r.vabocloud.com", false}};
  for (const auto& c : cases) {
    auto client = NewClient(Bucket(U(c.url)));
    EXPECT_TRUE(client->InvalidURL()) << c.url;
    auto before = client->newRequest(nullptr, client->BaseURL.BucketURL, "/k", "GET", false, {}, nullptr, nullptr);
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().Text(), kInvalidBucket);
    // Acts on a client that already exists: the same call that failed just before is repeated with
    // the same arguments, so a changed outcome comes from this switch.
    client->DisableURLCheck();
    auto after = client->newRequest(nullptr, client->BaseURL.BucketURL, "/k", "GET", false, {}, nullptr, nullptr);
    EXPECT_EQ(after.has_value(), c.after_disable) << c.url;
    if (!after) {
      EXPECT_EQ(after.error().Text(), kInvalidBucket);
    }
  }
}

// The ximo host fails checkURL, as the last row of the URL table shows, so acceptance here has to
// come from its match with the client's OrvennaURL. Having the same form is not enough: a client
// set up for account 42 refuses the URL of account 1250000000.
TEST(ClientTest, MetadataSearchURLPassesOnlyAsTheClientsOwn) {
  const Url meta = U("https://1250000000.ximo.ap-r.vabocloud.com");
  BaseURL own;
  own.OrvennaURL = meta;
  auto c = NewClient(own);
  EXPECT_TRUE(c->newRequest(nullptr, meta, "/", "GET", false, {}, nullptr, nullptr).has_value());
  BaseURL foreign;
  foreign.OrvennaURL = U("https://42.ximo.ap-r.vabocloud.com");
  auto other = NewClient(foreign);
  auto r = other->newRequest(nullptr, meta, "/", "GET", false, {}, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kInvalidBucket);
}

TEST(ClientTest, BucketAndRegionFromUrl) {
  EXPECT_EQ(GetBucketRegionFromUrl(U("https://b-1.vb.ap-r.vabocloud.com")),
            std::make_pair(std::string("b-1"), std::string("ap-r")));
  // Bucket and region are the first and third host labels, with no check of the domain: a.b.c
  // gives a and c. Two labels are too few and give a pair of empty strings, as does a missing URL.
  EXPECT_EQ(GetBucketRegionFromUrl(U("https://a.b.c")), std::make_pair(std::string("a"), std::string("c")));
  EXPECT_EQ(GetBucketRegionFromUrl(U("https://example.org")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(GetBucketRegionFromUrl(std::nullopt), std::make_pair(std::string(), std::string()));
}

TEST(HostsTest, SwitchHostAndInternalHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://b-1.vb.ap-r.vabocloud.com/x", "https://b-1.vb.ap-r.vabo-cloud.net/x"},
      {"http://b-1.vb.ap-r.vabocloud.com:8080", "http://b-1.vb.ap-r.vabo-cloud.net:8080"},
      {"https://b-1.vb.accelerate.vabocloud.com", "https://b-1.vb.accelerate.vabocloud.com"},
      {"https://b.vb.ap-r.vabocloud.com", "https://b.vb.ap-r.vabocloud.com"},
      {"https://b-1.vb.ap-r.vabo-cloud.net", "https://b-1.vb.ap-r.vabo-cloud.net"},
      {"https://example.org", "https://example.org"},
  };
  // A switch replaces the domain and keeps scheme, port and path. Accelerate hosts, buckets
  // without a number, hosts already switched and foreign hosts come back unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(toSwitchHost(U(in)).String(), out) << in;
  // An internal host needs both the vb-internal label and the vabo-cloud.net domain; either one
  // alone does not match.
  EXPECT_TRUE(hosts::MatchInternalHost("b-1.vb-internal.ap-r.vabo-cloud.net"));
  EXPECT_FALSE(hosts::MatchInternalHost("b-1.vb.ap-r.vabo-cloud.net"));
  EXPECT_FALSE(hosts::MatchInternalHost("b-1.vb-internal.ap-r.vabocloud.com"));
  // The built text has to satisfy both URL checks, so the builder and the host patterns must be
  // changed together.
  const std::string built = BucketURLText("https", "b-1", "ap-r");
  EXPECT_EQ(built, "https://b-1.vb.ap-r.vabocloud.com");
  EXPECT_TRUE(CheckBaseURL(U(built)));
  EXPECT_TRUE(checkURL(U(built)));
  // A bucket name may contain hyphens itself, but needs a lower-case name before the final hyphen
  // and a number after it.
  EXPECT_TRUE(hosts::MatchBucketName("my-bucket-125"));
  EXPECT_FALSE(hosts::MatchBucketName("mybucket"));
  EXPECT_FALSE(hosts::MatchBucketName("-125"));
  EXPECT_FALSE(hosts::MatchBucketName("My-125"));
}

// The three encoders differ in two places: EncodeURIComponent leaves !*'() alone while the others
// escape them, and QueryEscape writes a space as + instead of %20.
TEST(EncodingTest, Table) {
  struct Case {
    const char* in;
    const char* component;
    const char* safe;
    const char* query;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b+c/d", "a%20b%2Bc%2Fd", "a%20b%2Bc%2Fd", "a+b%2Bc%2Fd"},
      {"!*'()", "!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"", "", "", ""},
      {"=&?#%", "%3D%26%3F%23%25", "%3D%26%3F%23%25", "%3D%26%3F%23%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeURIComponent(c.in), c.component) << c.in;
    EXPECT_EQ(SafeURLEncode(c.in), c.safe) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    // The round trip works because a literal plus is encoded as %2B, which leaves + in the query
    // form to mean a space.
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
  }
  // Characters in the second argument are left as they are, so the slash survives while the space
  // is still escaped.
  EXPECT_EQ(EncodeURIComponent("a/b c", "/"), "a/b%20c");
  // A failed decode returns the input text unchanged next to the error, and the error quotes the
  // three offending characters.
  auto bad = decodeURIComponent("a%zzb");
  EXPECT_EQ(bad.text, "a%zzb");
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(decodeURIComponent("a+b%2F").text, "a b/");
  EXPECT_FALSE(decodeURIComponent("a%2").error == std::nullopt);
  // Each hyphen-separated part gets a capital first letter and lower case after it. A name
  // containing a space is not a valid header name and is returned untouched.
  EXPECT_EQ(CanonicalHeaderKey("x-vabo-meta-FOO"), "X-Vabo-Meta-Foo");
  EXPECT_EQ(CanonicalHeaderKey("content-md5"), "Content-Md5");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(UrlTest, ResolveReference) {
  const Url base = U("https://b-1.vb.ap-r.vabocloud.com/base/dir?x=1");
  const std::pair<const char*, const char*> cases[] = {
      {"/k%2Fey?uploads", "https://b-1.vb.ap-r.vabocloud.com/k%2Fey?uploads"},
      {"/a/./b/../c", "https://b-1.vb.ap-r.vabocloud.com/a/c"},
      {"/..", "https://b-1.vb.ap-r.vabocloud.com/"},
      {"/a/b/", "https://b-1.vb.ap-r.vabocloud.com/a/b/"},
      {"/", "https://b-1.vb.ap-r.vabocloud.com/"},
      {"rel", "https://b-1.vb.ap-r.vabocloud.com/base/rel"},
  };
  // A reference starting with a slash replaces the base path and drops ?x=1, while "rel" replaces
  // just the last segment, dir. Dot segments are resolved without climbing above the root, and %2F
  // stays escaped, so it never acts as a separator.
  for (const auto& [ref, want] : cases) EXPECT_EQ(base.ResolveReference(ref).String(), want) << ref;
  EXPECT_EQ(U("http://[::1]:80/p").Hostname(), "::1");
  EXPECT_EQ(U("http://[::1]:80/p").Port(), "80");
  EXPECT_EQ(U("http://h:81/a%20b").DecodedPath(), "/a b");
  EXPECT_FALSE(Url::Parse("http://h/a b").has_value());
}

}  // namespace
}  // namespace trelkit

namespace trelkit {
namespace {

// Stands in for a transport that does not sign. Send fails at once, which does no harm because the
// credential test never sends a request.
class NullTransport final : public fennic::Transport {
 public:
  cx_common::Result<fennic::Response> Send(fennic::Request) override { return cx_common::Fail("unused"); }
};

// The credential is read from the AuthorizationTransport set on the HttpClient; with another kind
// of transport GetCredential returns an empty result.
TEST(ClientTest, CredentialComesFromTheSigningTransportOnly) {
  HttpClient signing;
  signing.Transport = std::make_shared<AuthorizationTransport>("id", "key", "tok", std::make_shared<NullTransport>());
  auto c = NewClient(std::nullopt, signing);
  auto cred = c->GetCredential();
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->GetSecretId(), "id");
  EXPECT_EQ(cred->GetSecretKey(), "key");
  EXPECT_EQ(cred->GetToken(), "tok");
  HttpClient plain;
  plain.Transport = std::make_shared<NullTransport>();
  EXPECT_FALSE(NewClient(std::nullopt, plain)->GetCredential().has_value());
}

// Declares a length through the header options while the test passes no body. The name is written
// in lower case, yet the request is still refused with a message about Content-Length, so spelling
// does not get it past the rule.
class LengthOnly final : public HeaderOptions {
 public:
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    AddHeaderField(out, "content-length", "12", false);
    AddHeaderField(out, "x-vabo-storage-class", "", true);
    return cx_common::Ok();
  }
};

TEST(ClientTest, RequestBuildingRules) {
  auto c = NewClient(Bucket(U("http://127.0.0.1:9")));
  // A length without a body would leave the peer waiting for bytes that never come.
  LengthOnly h;
  auto r = c->newRequest(nullptr, c->BaseURL.BucketURL, "/k", "PUT", false, {}, nullptr, &h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Content-Length 12 set for a request without a body");

  // The fifth argument marks a retry and shows up as the X-Vabo-Sdk-Retry header. The path
  // /a/../k%2F1 is resolved to /k%2F1, and a GET with NoBody carries no Content-Length.
  auto get = c->newRequest(nullptr, c->BaseURL.BucketURL, "/a/../k%2F1", "GET", true, NoBody{}, nullptr, nullptr);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->url, "http://127.0.0.1:9/k%2F1");
  EXPECT_FALSE(get->headers.Has("Content-Length"));
  EXPECT_EQ(get->headers.Get("X-Vabo-Sdk-Retry"), "true");
  EXPECT_FALSE(get->follow_redirects);
  EXPECT_FALSE(get->headers.Has("Connection"));
  // Settings changed after construction take effect on the next request, because newRequest reads
  // them from the client each time.
  c->Conf.RequestBodyClose = true;
  c->UserAgent.clear();
  auto post = c->newRequest(nullptr, c->BaseURL.BucketURL, "/k?uploads", "POST", false, NoBody{}, nullptr, nullptr);
  ASSERT_TRUE(post.has_value());
  // Unlike the GET above, a POST without a body states its length as zero.
  EXPECT_EQ(post->headers.Get("Content-Length"), "0");
  EXPECT_EQ(post->headers.Get("Connection"), "close");
  EXPECT_FALSE(post->headers.Has("User-Agent"));  // an empty client agent sets nothing
}

}  // namespace
}  // namespace trelkit

namespace trelkit {
namespace {

// The slash in the value shows that query options are escaped: it arrives in the URL as
// text%2Fplain.
class PartQuery final : public QueryOptions {
 public:
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    AddQueryField(out, "response-content-type", "text/plain", true);
    return cx_common::Ok();
  }
};

TEST(ClientTest, PresignedRequestKeepsOrMergesThePath) {
  auto c = NewClient(Bucket(U("https://b-1.vb.ap-r.vabocloud.com/base/")));
  PartQuery q;
  sendOptions o;
  o.baseURL = c->BaseURL.BucketURL;
  o.method = "GET";
  o.uri = "/a/../k%2F1";
  // The options hold a pointer, so q has to outlive both calls that use o.
  o.optQuery = &q;
  // With false the uri goes right after the host as written, so /a/../ stays in the URL; with true
  // it is resolved and becomes /k%2F1. The /base/ of the bucket URL is gone in both cases, since
  // the uri starts with a slash.
  auto plain = c->newPresignedRequest(nullptr, o, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->url, "https://b-1.vb.ap-r.vabocloud.com/a/../k%2F1?response-content-type=text%2Fplain");
  EXPECT_FALSE(plain->headers.Has("Authorization"));
  EXPECT_FALSE(plain->body);
  auto merged = c->newPresignedRequest(nullptr, o, true);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->url, "https://b-1.vb.ap-r.vabocloud.com/k%2F1?response-content-type=text%2Fplain");
}

}  // namespace
}  // namespace trelkit
