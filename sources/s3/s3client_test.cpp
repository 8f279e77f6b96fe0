/*
 * Tests the S3 client on three levels: signatures against fixed and recomputed values, encoding
 * and listing parsing against literals, and whole operations against a running s3rver. The signing
 * tests compare the canonical request text as well as the final signature, so a failure shows
 * which stage went wrong. The `reference` namespace recomputes Authorization values over OpenSSL
 * and must first reproduce one fixed vector before it judges other requests. The S3rverTest
 * fixture starts a server for each test and makes path-style clients, or virtual-host clients
 * whose transport redirects to loopback and records the URLs.
 */
#include "sources/s3/s3client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include "sources/s3/s3rver_peer_testing.h"

namespace sources::s3 {
namespace {

using ::testing::HasSubstr;

// Payload hash handed to the V4 signer; it has to reappear both as the x-amz-content-sha256 header
// and as the last line of the canonical request.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Expected values computed once with an independent signer (botocore), by
// testdata/sigv4_vectors.py, at 2013-05-24T00:00:00Z.
struct SigCase {
  const char* method;
  const char* url;
  // Empty means that no Range header is set, and `range` must then be missing from the signed
  // header names too.
  const char* range;
  const char* region;
  const char* canonical;
  const char* authorization;
};

// The cases differ in what the canonical form has to handle: a query with escapes, a path with
// escaped UTF-8 plus a port and a signed Range, and a HEAD whose key holds a bare tilde.
// HeaderValuesSignInCanonicalForm reads the HEAD case by index 2, so its place in the array
// matters.
const SigCase kSigCases[] = {
    {"GET",
     "https://examplebucket.s3.amazonaws.com/?encoding-type=url&marker=a%20b%2Bc%25&max-keys=1000&prefix=photos%2F",
     "", "us-east-1",
     "GET\n/\nencoding-type=url&marker=a%20b%2Bc%25&max-keys=1000&prefix=photos%2F\nhost:examplebucket.s3.amazonaws."
     "com\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:"
     "20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/us-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=d094c6334f7c186748e544d65134e570c9e49f6cae50a8e9082407b91418d44d"},
    {"GET", "http://127.0.0.1:4568/bucket/photos/a%20b%2B%C3%BC.jpg", "bytes=0-99", "virtual-region",
     "GET\n/bucket/photos/a%20b%2B%C3%BC.jpg\n\nhost:127.0.0.1:4568\nrange:bytes=0-99\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:20130524T000000Z\n\n"
     "host;range;x-amz-content-sha256;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/virtual-region/s3/aws4_request, "
     "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
     "Signature=5df12528c6dc6837cc2c20c229c6b3dd2c1e735d95a4141b5ca8626571355d78"},
    {"HEAD", "https://s3.eu-west-1.amazonaws.com/bk/dir/key~1", "", "eu-west-1",
     "HEAD\n/bk/dir/key~1\n\nhost:s3.eu-west-1.amazonaws.com\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:20130524T000000Z\n\n"
     "host;x-amz-content-sha256;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/eu-west-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=1cff63222ac649a8cb40abded5aaffc4ec014b33046017741011d202f5b16c15"},
};

TEST(SignV4, MatchesIndependentVectors) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const auto when = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
  for (const SigCase& c : kSigCases) {
    SCOPED_TRACE(c.url);
    fennic::Request req;
    req.method = c.method;
    req.url = c.url;
    if (*c.range) req.headers.Set("Range", c.range);
    V4Signature sig = SignV4(req, creds, c.region, "s3", when, kEmpty);
    EXPECT_EQ(sig.canonicalRequest, c.canonical);
    EXPECT_EQ(sig.authorization, c.authorization);
    // The signer also writes into the request it is given, so the header that will be sent must
    // equal the value it returned.
    EXPECT_EQ(req.headers.Get("Authorization"), c.authorization);
    EXPECT_EQ(req.headers.Get("x-amz-date"), "20130524T000000Z");
  }
}

// A session token has to be among the signed headers and not merely sent. An empty region must
// fall back to us-east-1 in the credential scope, and time 0 gives the scope day 19700101.
TEST(SignV4, TokenIsSignedAndEmptyRegionSignsUsEast1) {
  fennic::Request req;
  req.url = "https://b.s3.amazonaws.com/k";
  V4Signature sig = SignV4(req, {"AK", "SK", "tok"}, "", "s3", std::chrono::system_clock::from_time_t(0), kEmpty);
  EXPECT_EQ(req.headers.Get("x-amz-security-token"), "tok");
  EXPECT_THAT(sig.canonicalRequest, HasSubstr("x-amz-security-token:tok\n"));
  EXPECT_THAT(sig.authorization, HasSubstr("/19700101/us-east-1/s3/aws4_request"));
}

// A second Signature Version 4 signer, written here from the published algorithm over OpenSSL
// alone and sharing no code with the client, to judge requests the vectors above leave out.
namespace reference {

// Writes the high half of each byte first, so 0xAF becomes "af".
std::string LowerHex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return LowerHex(md, sizeof md);
}

// Returns the 32 raw digest bytes rather than hex, because key derivation feeds each digest in as
// the key of the next step.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Leading and trailing spaces and tabs dropped, every inner run of them one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    const bool blank = c == ' ' || c == '\t';
    // A blank is dropped at the start or after a space already written: " \t one  two" loses its
    // three leading blanks and one of the two inner spaces, giving "one two".
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  // The loop leaves at most one space at the end, so one pop is enough; an all-blank value has
  // already come out empty.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Request {
  std::string method, host, path;  // the path already encoded; no query
  std::vector<std::pair<std::string, std::string>> headers;  // every signed header but host
  std::string payloadHash;
};

// The Authorization value of `r` signed at `amzDate` ("YYYYMMDDTHHMMSSZ") for service "s3".
std::string Authorization(const Request& r, const std::string& accessKey, const std::string& secret,
                          const std::string& amzDate, const std::string& region) {
  // The map provides the order by lower-case name that the canonical request needs, and `host`
  // comes in from its own field.
  std::map<std::string, std::string> canon{{"host", r.host}};
  for (const auto& [name, value] : r.headers) {
    std::string lower;
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // may hold.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [it, fresh] = canon.emplace(lower, CanonicalValue(value));
    // A repeated header keeps one entry and joins its values by commas in sending order: "one  1"
    // and "\ttwo\t\t2 " become "one 1,two 2".
    if (!fresh) it->second += "," + CanonicalValue(value);
  }
  std::string lines, names;
  for (const auto& [name, value] : canon) {
    lines += name + ":" + value + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  // The two newlines after the path enclose the empty query line. `lines` already ends in a
  // newline, so the one added after it produces the blank line before the signed names.
  const std::string request = r.method + "\n" + r.path + "\n\n" + lines + "\n" + names + "\n" + r.payloadHash;
  const std::string day = amzDate.substr(0, 8);
  const std::string scope = day + "/" + region + "/s3/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Sha256Hex(request);
  // Read from the inside out: the day is keyed by the secret, and each digest keys the next HMAC
  // over region, service and terminator, so the final key holds for one day, region and service.
  const std::string key = Hmac(Hmac(Hmac(Hmac("AWS4" + secret, day), region), "s3"), "aws4_request");
  const std::string mac = Hmac(key, toSign);
  return "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope + ", SignedHeaders=" + names +
         ", Signature=" + LowerHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

}  // namespace reference

// Runs each header through the client's signer and through the reference signer and demands equal
// signatures. The literal canonical value is checked as well, so that an error shared by both
// signers would still show.
TEST(SignV4, HeaderValuesSignInCanonicalForm) {
  struct Case {
    std::string name;
    std::vector<std::string> values;  // more than one: the header is sent that many times
    std::string canonical;            // the value as the canonical request must carry it
  };
  const Case cases[] = {
      {"x-amz-meta-a", {"a   b"}, "a b"},
      {"x-amz-meta-a", {"  a b  "}, "a b"},
      {"x-amz-meta-a", {" \t one  two \t  three\t"}, "one two three"},
      {"x-amz-meta-a", {"a\t\tb"}, "a b"},
      {"x-amz-meta-a", {"a \t b"}, "a b"},
      {"X-Amz-Meta-Mixed", {"Upper  Case"}, "Upper Case"},
      {"x-amz-meta-a", {"   "}, ""},
      {"x-amz-meta-a", {"already clean"}, "already clean"},
      {"x-amz-meta-twice", {"one  1", "\ttwo\t\t2 "}, "one 1,two 2"},
      {"Content-Type", {"text/plain;   charset=utf-8"}, "text/plain; charset=utf-8"},
  };
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const auto when = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
  // Has to name the same instant as `when`: the client derives its date from `when`, while the
  // reference signer takes this text.
  const std::string amzDate = "20130524T000000Z";
  // The judge first signs the HEAD vector as the independent signer did.
  ASSERT_EQ(reference::Authorization({"HEAD", "s3.eu-west-1.amazonaws.com", "/bk/dir/key~1",
                                      {{"x-amz-content-sha256", kEmpty}, {"x-amz-date", amzDate}}, kEmpty},
                                     creds.accessKeyID, creds.secretAccessKey, amzDate, "eu-west-1"),
            kSigCases[2].authorization);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " <" + c.values.front() + ">");
    fennic::Request req;
    req.method = "PUT";
    req.url = "https://examplebucket.s3.amazonaws.com/meta/key";
    // Add keeps repeated values as separate entries, which the case with two values depends on.
    for (const std::string& v : c.values) req.headers.Add(c.name, v);
    const V4Signature sig = SignV4(req, creds, "us-east-1", "s3", when, kEmpty);

    std::string lower = c.name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_THAT(sig.canonicalRequest, HasSubstr("\n" + lower + ":" + c.canonical + "\n"));
    EXPECT_EQ(req.headers.Values(c.name), c.values) << "the values go out as given";

    reference::Request ref{"PUT", "examplebucket.s3.amazonaws.com", "/meta/key", {}, kEmpty};
    for (const std::string& v : c.values) ref.headers.emplace_back(c.name, v);
    // The client's signer adds these two headers to the signed set by itself, so the reference
    // request must list them or the signed names would differ.
    ref.headers.emplace_back("x-amz-content-sha256", kEmpty);
    ref.headers.emplace_back("x-amz-date", amzDate);
    EXPECT_EQ(sig.authorization,
              reference::Authorization(ref, creds.accessKeyID, creds.secretAccessKey, amzDate, "us-east-1"));
  }
}

// The x-kss headers must come out lower-cased, trimmed and sorted, so x-kss-acl precedes
// x-kss-meta-b although it was set later. The signature is checked over the returned string
// itself, which ties the text and the header together.
TEST(SignKS3, StringToSignCoversDateHeadersAndResource) {
  fennic::Request req;
  req.method = "GET";
  req.url = "https://b.ks3-cn-beijing.ksyuncs.com/";
  req.headers.Set("X-Kss-Meta-B", " 2 ");
  req.headers.Set("x-kss-acl", "private");
  const std::string s = SignKS3(req, {"AK", "SK", ""}, "/b/", std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(s, "GET\n\n\nThu, 01 Jan 1970 00:00:00 GMT\nx-kss-acl:private\nx-kss-meta-b:2\n/b/");
  EXPECT_EQ(req.headers.Get("Authorization"), "KSS AK:" + Base64(HmacSha1("SK", s)));
}

// Runs each pair in both directions. A space is written as "+", so a literal plus must become %2B
// or it would come back as a space.
TEST(Encoding, QueryEscapeAndUnescape) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {{"a b", "a+b"}, {"a+b", "a%2Bb"}, {"100%", "100%25"}, {"x/y~z-_.", "x%2Fy~z-_."},
               {"\xC3\xBC", "%C3%BC"}, {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.raw), c.escaped);
    auto back = QueryUnescape(c.escaped);
    ASSERT_TRUE(back) << c.escaped;
    EXPECT_EQ(*back, c.raw);
  }
  // The error quotes the bad escape from its percent sign onwards, also when the input ends before
  // two digits have followed.
  struct Bad {
    std::string in, error;
  } bad[] = {{"ab%zz", "invalid URL escape \"%zz\""}, {"ab%4", "invalid URL escape \"%4\""},
             {"%", "invalid URL escape \"%\""}};
  for (const Bad& b : bad) {
    auto r = QueryUnescape(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Text(), b.error);
  }
  // Unlike QueryEscape, UriEncode writes a space as %20; its flag decides whether a slash stays as
  // it is (true) or becomes %2F (false).
  EXPECT_EQ(UriEncode("a b/c+", true), "a%20b/c%2B");
  EXPECT_EQ(UriEncode("a b/c+", false), "a%20b%2Fc%2B");
}

// Elements missing from the answer must stay distinguishable from zero, false or an empty text, so
// the fields are checked for being unset. The second entry has only a key and must still be
// accepted.
TEST(ParseListObjects, AbsentElementsStayUnset) {
  auto p = ParseListObjects(
      "<ListBucketResult><Name>b</Name><Contents><Key>k1</Key><Size>3</Size>"
      "<LastModified>2020-09-13T12:26:40.500Z</LastModified></Contents><Contents><Key>k2</Key></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->Marker);
  EXPECT_FALSE(p->NextMarker);
  EXPECT_FALSE(p->IsTruncated);
  ASSERT_EQ(p->Contents.size(), 2u);
  EXPECT_EQ(p->Contents[0].Size, 3);
  // 1600000000 seconds is 2020-09-13T12:26:40Z, and the half second of the input must survive the
  // parse.
  EXPECT_EQ(*p->Contents[0].LastModified,
            std::chrono::system_clock::from_time_t(1600000000) + std::chrono::milliseconds(500));
  EXPECT_FALSE(p->Contents[1].Size);
  EXPECT_FALSE(p->Contents[1].LastModified);

  // Each input must fail the whole parse: a foreign root, a flag that is no boolean, text after a
  // number, a negative size, a size beyond 64 bits, a date just past what 64-bit nanoseconds since
  // 1970 can hold, and broken XML.
  for (const char* bad : {"<nope/>", "<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>",
                          "<ListBucketResult><Contents><Size>1x</Size></Contents></ListBucketResult>",
                          "<ListBucketResult><Contents><Size>-1</Size></Contents></ListBucketResult>",
                          "<ListBucketResult><Contents><Size>99999999999999999999</Size></Contents></ListBucketResult>",
                          "<ListBucketResult><Contents><LastModified>2262-04-12T00:00:00Z</LastModified></Contents>"
                          "</ListBucketResult>",
                          "<<<"}) {
    auto p = ParseListObjects(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().Text().starts_with("failed to parse the listing answer")) << p.error().Text();
  }
}

// Path style puts the bucket into the path, the other style puts it in front of the host. With an
// empty key the first ends at the bucket without a slash, the second keeps the root "/". An empty
// endpoint stands for the Amazon host.
TEST(Client, AddressingStyles) {
  struct Case {
    bool tls, pathStyle;
    std::string endpoint, bucket, key, url;
  } cases[] = {
      {false, true, "127.0.0.1:9000", "bk", "", "http://127.0.0.1:9000/bk"},
      {false, true, "127.0.0.1:9000", "bk", "a b/c", "http://127.0.0.1:9000/bk/a%20b/c"},
      {true, false, "s3.example.com", "bk", "", "https://bk.s3.example.com/"},
      {true, false, "s3.example.com", "bk", "k+1", "https://bk.s3.example.com/k%2B1"},
      {true, false, "", "bk", "", "https://bk.s3.amazonaws.com/"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.tls = c.tls;
    cfg.pathStyle = c.pathStyle;
    cfg.endpoint = c.endpoint;
    Client client(cfg);
    EXPECT_EQ(client.ObjectURL(c.bucket, c.key), c.url);
  }
  // A region alone selects the regional Amazon host. In the query `marker` comes before `prefix`
  // although it was given second, and the slash in a value is escaped whereas one in a key is
  // kept.
  Client eu([] { Config c; c.region = "eu-west-1"; return c; }());
  EXPECT_EQ(eu.ObjectURL("b", "", {{"prefix", "a/b"}, {"marker", "x y"}}),
            "https://b.s3.eu-west-1.amazonaws.com/?marker=x%20y&prefix=a%2Fb");
}

// ---- against s3rver -----------------------------------------------------------------------

ListObjectsInput In(std::string bucket, std::string prefix = "", int64_t maxKeys = 0) {
  ListObjectsInput in;
  in.bucket = std::move(bucket);
  in.prefix = std::move(prefix);
  in.maxKeys = maxKeys;
  return in;
}

// GoogleTest builds a new fixture for each test, so each one gets its own server and an empty data
// directory, and buckets of one test cannot disturb another.
class S3rverTest : public ::testing::Test {
 protected:
  // The server's constructor records a failure instead of throwing; a fatal assertion in SetUp
  // keeps the test body from running against a server that is not there.
  void SetUp() override { ASSERT_EQ(server_.error(), "") << "the S3 test server is needed"; }
  Client Make(bool pathStyle) {
    Config cfg;
    cfg.credentials = {testpeer::kS3rverKey, testpeer::kS3rverSecret, ""};
    cfg.region = "us-east-1";
    cfg.tls = false;
    cfg.pathStyle = pathStyle;
    // Virtual-host names lead to the public Amazon host, so that style needs the loopback
    // transport to reach the test server; path style addresses the server directly.
    cfg.endpoint = pathStyle ? server_.hostPort() : "s3.amazonaws.com";
    cfg.transport = pathStyle ? fennic::NewCurlTransport() : transport_;
    return Client(std::move(cfg));
  }
  // Declared before `transport_`, whose initializer reads the port of the started server.
  testpeer::S3rver server_;
  std::shared_ptr<testpeer::LoopbackTransport> transport_ =
      std::make_shared<testpeer::LoopbackTransport>(server_.port());
  cx_common::ContextPtr ctx_ = cx_common::Background();
};

TEST_F(S3rverTest, HeadRangedGetAndListInBothAddressings) {
  for (bool pathStyle : {true, false}) {
    SCOPED_TRACE(pathStyle ? "path style" : "virtual host");
    Client c = Make(pathStyle);
    const std::string bucket = pathStyle ? "path-bucket" : "vhost-bucket";
    ASSERT_TRUE(c.CreateBucket(ctx_, bucket));
    // The key mixes a space, a plus, a percent sign and UTF-8, so an escape missing or applied
    // twice would break the round trip or the name in the listing.
    const std::string key = "dir/a b+c%d \xC3\xBC.txt";
    ASSERT_TRUE(c.PutObject(ctx_, bucket, key, "0123456789"));

    auto head = c.HeadObject(ctx_, bucket, key);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(head->ContentLength, 10);
    EXPECT_TRUE(head->LastModified);

    // Both ends of a byte range count: 2-5 of the ten bytes is "2345", answered with status 206
    // and the full length 10 after the slash.
    auto part = c.GetObject(ctx_, bucket, key, "bytes=2-5");
    ASSERT_TRUE(part) << part.error().Text();
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(*fennic::ReadAll(*part->body), "2345");
    EXPECT_EQ(part->ContentRange, "bytes 2-5/10");

    auto whole = c.GetObject(ctx_, bucket, key);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(*fennic::ReadAll(*whole->body), "0123456789");

    auto page = c.ListObjects(ctx_, In(bucket, "dir/", 10));
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->Contents.size(), 1u);
    EXPECT_EQ(page->Contents[0].Key, key);
    EXPECT_EQ(page->Contents[0].Size, 10);
    EXPECT_EQ(page->IsTruncated, false);
  }
  // Path-style clients get a curl transport of their own, so the recorder holds virtual-host
  // requests only, the first of them from CreateBucket.
  const auto seen = transport_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.front(), ::testing::StartsWith("http://vhost-bucket.s3.amazonaws.com/"));
}

TEST_F(S3rverTest, ErrorsCarryStatusAndServiceCode) {
  Client good = Make(true);
  ASSERT_TRUE(good.CreateBucket(ctx_, "errs"));
  auto missing = good.HeadObject(ctx_, "errs", "nope");
  ASSERT_FALSE(missing);
  // An answer to HEAD carries no body, hence only the status is checked here; the failed listing
  // below must also bring the service's error code.
  EXPECT_EQ(missing.error().PeerStatus(), 404);

  auto noBucket = good.ListObjects(ctx_, In("no-such-bucket"));
  ASSERT_FALSE(noBucket);
  EXPECT_EQ(noBucket.error().PeerStatus(), 404);
  EXPECT_THAT(noBucket.error().Text(), HasSubstr("NoSuchBucket"));

  // The server checks of a V4 signature only the access key: an unknown key is refused with 403.
  Config unknown;
  unknown.credentials = {"NOBODY", "x", ""};
  unknown.tls = false;
  unknown.pathStyle = true;
  unknown.endpoint = server_.hostPort();
  auto refused = Client(unknown).ListObjects(ctx_, In("errs"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().PeerStatus(), 403);
  EXPECT_THAT(refused.error().Text(), HasSubstr("InvalidAccessKeyId"));
}

// The context is cancelled before the call, so the bucket need not exist. The failure has to be
// reported as a cancellation, not as an answer of the server.
TEST_F(S3rverTest, CancelledContextStopsTheRequest) {
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  auto r = Make(true).ListObjects(ctx, In("any"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), cx_common::ErrorKind::kCancelled);
}

}  // namespace
}  // namespace sources::s3
