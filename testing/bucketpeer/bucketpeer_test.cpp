#include "testing/bucketpeer/bucketpeer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>

#include "testing/bucketpeer/xmlserver.h"
#include "testing/support/conditional_reads.h"

namespace testing_bucketpeer {
namespace {

// Builds a request by hand, without a server. The header map allows repeats, so a Host in headers
// would stay beside the one added here.
httplib::Request Req(const std::string& method, const std::string& host, const std::string& target,
                     httplib::Headers headers = {}) {
  httplib::Request r;
  r.method = method;
  r.target = target;
  r.headers = std::move(headers);
  r.headers.emplace("Host", host);
  return r;
}

// The cases cover absent Content-MD5 and Content-Type lines, names in mixed case, a repeated
// header joined into one line, and a request dated only by x-amz-date, whose Date line is empty.
TEST(StandInHeaderString, PublishedVersionTwoExamples) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct Case {
    std::string method;
    httplib::Headers headers;
    std::string resource;
    std::string want;
  } cases[] = {
      {"GET", {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}}, "/awsexamplebucket1/photos/puppy.jpg",
       "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
      {"PUT", {{"Content-Type", "image/jpeg"}, {"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}}, "/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"PUT",
       {{"Date", "Tue, 27 Mar 2007 21:06:08 +0000"},
        {"x-amz-acl", "public-read"},
        {"content-type", "application/x-download"},
        {"Content-MD5", "4gJE4saaMU4BqNR0kLY+lw=="},
        {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
        {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"},
        {"X-Amz-Meta-FileChecksum", "0x02661779"},
        {"X-Amz-Meta-ChecksumAlgorithm", "crc32"}},
       "/static.johnsmith.net/db-backup.dat.gz",
       "ilyl83RwaSoYIEdixDQcA4OnAnc="},
      {"DELETE", {{"x-amz-date", "Tue, 27 Mar 2007 21:20:26 +0000"}}, "/johnsmith/photos/puppy.jpg",
       "R4dJ53KECjStyBO5iTBJZ4XVOaI="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HmacSha1Base64(secret, HeaderStringToSign(c.method, c.headers, {"x-amz-"}, c.resource)), c.want);
  }
}

// The rows cover a host that names the bucket, an address and a single label that leave it to the
// path, and a host with a port. They also show that a plus sign is not decoded to a space and that
// the query is dropped.
TEST(StandInTarget, VirtualHostOrPath) {
  struct Case {
    std::string host, target, bucket, key;
  } cases[] = {
      {"bkt.oss-cn-hangzhou.aliyuncs.com", "/a%20b/c+d?x=1", "bkt", "a b/c+d"},
      {"127.0.0.1:8080", "/bkt/k%2Fey", "bkt", "k/ey"},
      {"localhost", "/bkt", "bkt", ""},
      {"bkt.example.com:99", "/", "bkt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    Target t = TargetOf(Req("GET", c.host, c.target));
    EXPECT_EQ(t.bucket, c.bucket);
    EXPECT_EQ(t.key, c.key);
  }
}

// The first three rows walk the whole bucket in pages of 3, 3 and 1, each starting from the marker
// the row before returned. The row with delimiter / and limit 2 stops at x/y/, and the row after
// it resumes there: x/y/2 and x/y/3 are skipped as part of that prefix, and only x/z is left.
TEST(StandInStore, PagesFromMarkersWithPrefixesAndDelimiters) {
  Store s;
  // Put creates the bucket b with the first key.
  for (const char* k : {"a", "x/1", "x/y/2", "x/y/3", "x/z", "y", "z"}) s.Put("b", k, {});
  struct Case {
    ListQuery q;
    std::vector<std::string> keys, prefixes;
    bool truncated;
    std::string next;
  } cases[] = {
      {{"", "", "", 3}, {"a", "x/1", "x/y/2"}, {}, true, "x/y/2"},
      {{"", "x/y/2", "", 3}, {"x/y/3", "x/z", "y"}, {}, true, "y"},
      {{"", "y", "", 3}, {"z"}, {}, false, ""},
      {{"x/", "", "", 1000}, {"x/1", "x/y/2", "x/y/3", "x/z"}, {}, false, ""},
      {{"", "", "/", 1000}, {"a", "y", "z"}, {"x/"}, false, ""},
      {{"x/", "", "/", 2}, {"x/1"}, {"x/y/"}, true, "x/y/"},
      {{"x/", "x/y/", "/", 2}, {"x/z"}, {}, false, ""},
      {{"q", "", "", 10}, {}, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.prefix + "|" + c.q.marker + "|" + c.q.delimiter);
    ListPage p = s.List("b", c.q);
    std::vector<std::string> keys;
    // Only the names are compared; the objects were stored empty.
    for (const auto& [k, o] : p.objects) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(p.commonPrefixes, c.prefixes);
    EXPECT_EQ(p.truncated, c.truncated);
    EXPECT_EQ(p.nextMarker, c.next);
  }
}

TEST(StandInFaults, TakenByMethodAndCount) {
  Faults f;
  f.Add({"GET", 2, 500, "InternalError", "x"});
  // A request of another method gets no fault and uses none up, so both answers are still pending.
  EXPECT_FALSE(f.Take("PUT"));
  EXPECT_EQ(f.Pending(), 2);
  EXPECT_EQ(f.Take("GET")->status, 500);
  EXPECT_TRUE(f.Take("GET"));
  // The second GET took the last of the two, which removed the fault.
  EXPECT_FALSE(f.Take("GET"));
}

TEST(StandInEncode, Forms) {
  // The two bytes of a UTF-8 letter are escaped one by one, and the tilde stays.
  EXPECT_EQ(Encode("a b+c/%\xC3\xBC~"), "a%20b%2Bc%2F%25%C3%BC~");
  EXPECT_EQ(Encode("a b/c", "/", true), "a+b/c");
}

// A header-signed stand-in of the core's XML form, read by a plain HTTP client that signs with the
// string the stand-in names.
class ConditionalReads : public ::testing::Test {
 protected:
  ConditionalReads()
      : server_(Dialect(), XmlOptions{.credentials = {{"ak", "sk"}}}) {}

  static XmlDialect Dialect() {
    XmlDialect d;
    d.scheme = "TST";
    d.prefixes = {"x-tst-"};
    d.requestIdHeader = "x-tst-request-id";
    return d;
  }

  // Signs and sends one request on a new connection. The copy r carries the fields as they stand
  // before Authorization is added, because the signature is computed over them. Any method other
  // than HEAD is sent as GET.
  httplib::Result Do(const std::string& method, const std::string& target, httplib::Headers fields) {
    char date[64];
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Names the bucket through the host's first label, while the client itself connects to
    // loopback.
    fields.emplace("Host", "bkt.tst.example.com");
    fields.emplace("Date", date);
    httplib::Request r;
    r.method = method;
    r.target = target;
    r.headers = fields;
    fields.emplace("Authorization", "TST ak:" + HmacSha1Base64("sk", server_.StringToSign(r)));
    httplib::Client c("127.0.0.1", server_.Port());
    return method == "HEAD" ? c.Head(target, fields) : c.Get(target, fields);
  }

  XmlServer server_;
};

// Computed here rather than with ETagOf, so a mistake in that function would show as a difference.
std::string Md5Tag(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string tag = "\"";
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    tag += two;
  }
  return tag + "\"";
}

TEST_F(ConditionalReads, IfMatchAndIfUnmodifiedSinceOnGetAndHead) {
  const std::string data = "the first version";
  server_.store().Put("bkt", "k", Object{.data = data, .mtime = 1700000000});  // Tue, 14 Nov 2023 22:13:20 GMT
  // The stale tag is well formed but belongs to other bytes, so only the comparison can refuse it.
  const std::string etag = Md5Tag(data), stale = Md5Tag("another version");
  auto plain = Do("GET", "/k", {});
  // Checks that an answer arrived at all before the lines below dereference it.
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200) << plain->body;
  EXPECT_EQ(plain->get_header_value("ETag"), etag);
  // The dates are the object's own second, which still holds, and the second before it, which does
  // not. In the last row the date of 2001 would fail by itself, so success shows that If-Match
  // takes precedence.
  testing_support::ExpectConditionalReads(
      [&](const std::string& method, const httplib::Headers& fields) { return Do(method, "/k", fields); }, data,
      {
          {"the tag answered", {{"If-Match", etag}}, true},
          {"one of a list", {{"If-Match", stale + ", " + etag}}, true},
          {"any tag", {{"If-Match", "*"}}, true},
          {"a stale tag", {{"If-Match", stale}}, false},
          {"a weak tag", {{"If-Match", "W/" + etag}}, false},
          {"unmodified since its own time", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, true},
          {"modified since", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, false},
          {"If-Match decides", {{"If-Match", etag}, {"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, true},
      },
      [](const httplib::Response& refused) {
        // The whole error document, also when the read asked for a range.
        EXPECT_TRUE(refused.body.starts_with("<?xml")) << refused.body;
        EXPECT_NE(refused.body.find("<Code>PreconditionFailed</Code>"), std::string::npos) << refused.body;
        // The closing tag would be missing if the document had been cut to the requested range.
        EXPECT_TRUE(refused.body.ends_with("</Error>")) << refused.body;
      });
}

}  // namespace
}  // namespace testing_bucketpeer
