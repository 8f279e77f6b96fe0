/*
 * Checks how the S3-protocol member turns an endpoint string into object URLs, signatures and
 * metadata. The endpoint table needs no server: it builds downloaders and asks their client for a
 * URL. The other tests start an S3rver fixture, put objects into a bucket and read them through
 * New's downloader, looking at the requests recorded on the fixture's wire where the signature
 * matters.
 */
#include "worker/pkg/transfer/s3protocol/s3protocol.h"

#include <gtest/gtest.h>

#include "framework/fennic/curl_transport.h"
#include "worker/pkg/transfer/s3/s3.h"
#include "worker/pkg/transfer/s3/s3rver_fixture_testing.h"

namespace worker::transfer::s3protocol {
namespace {

namespace s3c = sources::s3;
using s3::testpeer::S3rverFixture;
using s3::testpeer::TaskOf;
using transfertest::CountingBucket;

s3::Options NoNetwork() {
  s3::Options o;
  // Hands the body back unwrapped; the table never reads one, it just builds downloaders and asks
  // for URLs.
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  return o;
}

TEST(S3ProtocolDownloader, EndpointTable) {
  struct Case {
    const char* endpoint;
    bool ok;
    const char* url;  // of key "k" in bucket "bkt"
    const char* error = "";
  };
  const Case cases[] = {
      {"", false, "", "invalid argument: no endpoint provided"},
      {"https://bkt.host:9000", true, "https://bkt.host:9000/k"},      // TLS kept, virtual host
      {"https://bkt.host:9000/some/path?x=1", true, "https://bkt.host:9000/k"},
      {"http://bkt.minio.local", true, "http://bkt.minio.local/k"},
      {"https://storage.example.com", true, "https://storage.example.com/bkt/k"},
      {"storage.example.com:8080", true, "http://storage.example.com:8080/bkt/k"},  // bare host: plain, path
      {"xbkt.host", true, "http://xbkt.host/bkt/k"},              // the bucket without the point
      {"host.bkt.example.com", true, "http://host.bkt.example.com/bkt/k"},  // the bucket further on
      {"bkthost", true, "http://bkthost/bkt/k"},
      {"https://bkt.", false, ""},
  };
  for (const Case& c : cases) {
    auto d = New("ak", "sk", "bkt", "job", c.endpoint, "us-west-1", NoNetwork());
    ASSERT_EQ(d.has_value(), c.ok) << c.endpoint;
    if (!c.ok) {
      if (*c.error) {
        EXPECT_EQ(d.error().Text(), c.error);
      }
      continue;
    }
    EXPECT_EQ((*d)->client().ObjectURL("bkt", "k"), c.url) << c.endpoint;
    EXPECT_EQ((*d)->client().config().region, "us-west-1");
  }
  // The bracket of the IPv6 literal is left open, so the URL has a scheme but no valid host.
  auto parse = New("ak", "sk", "bkt", "job", "http://[::1", "", NoNetwork());
  EXPECT_FALSE(parse) << "an endpoint that begins with http but does not parse";
}

TEST(S3ProtocolDownloader, KeepsTheSourceContractAndSignsVirtualRegionWithoutARegion) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("proto");
  std::string content(777, 'x');
  // The digits repeat every ten bytes, so a range put at a wrong offset shows up unless it is off
  // by a multiple of ten.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('0' + i % 10);
  f.Put("proto", "p/obj", content);
  // Path style on the server's address, and virtual-host style on a name it serves buckets under.
  for (const std::string& endpoint : {"http://" + f.server.hostPort(), std::string("proto.s3.amazonaws.com")}) {
    // The empty region is what brings "virtual-region" into the credential scope checked below.
    auto d = New(s3c::testpeer::kS3rverKey, s3c::testpeer::kS3rverSecret, "proto", "job", endpoint, "",
                 f.MemberOptions());
    ASSERT_TRUE(d) << d.error().Text();
    (void)f.wire->Take();
    // The task names the bucket "other", which this test does not create; the read succeeds
    // because the downloader puts its own bucket into the request.
    auto st = transfertest::CheckTransInMem(**d, TaskOf("other", "p/obj", 777), content,
                                            {/*perFileSlots=*/true,
                                             /*oneByteSample=*/false});
    EXPECT_TRUE(st) << endpoint << ": " << st.error().Text();
    auto sent = f.wire->Take();
    ASSERT_FALSE(sent.empty());
    for (const auto& s : sent) {
      EXPECT_NE(s.headers.Get("Authorization").find("/virtual-region/s3/aws4_request"), std::string::npos)
          << s.headers.Get("Authorization");
      // The downloader's bucket, not the task's, names the object.
      EXPECT_NE(s.url.find("proto"), std::string::npos) << s.url;
    }
  }
}

// INTELLIGENT_TIERING is the one row that separates the two members: the first reports it as such,
// the second as STANDARD. Both give STANDARD for the archive classes and STANDARD_IA for
// ONEZONE_IA and REDUCED_REDUNDANCY.
TEST(S3ProtocolDownloader, StorageClassesThroughBothMembers) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("classes");
  struct Case {
    const char* put;  // "" puts none
    const char* s3;
    const char* s3protocol;
  };
  const Case cases[] = {
      {"", "STANDARD", "STANDARD"},
      {"STANDARD", "STANDARD", "STANDARD"},
      {"STANDARD_IA", "STANDARD_IA", "STANDARD_IA"},
      {"ONEZONE_IA", "STANDARD_IA", "STANDARD_IA"},
      {"REDUCED_REDUNDANCY", "STANDARD_IA", "STANDARD_IA"},
      {"INTELLIGENT_TIERING", "INTELLIGENT_TIERING", "STANDARD"},
      {"GLACIER", "STANDARD", "STANDARD"},
      {"DEEP_ARCHIVE", "STANDARD", "STANDARD"},
  };
  s3::Options so = f.MemberOptions();
  so.endpoint = f.server.hostPort();
  auto viaS3 = s3::New(s3c::testpeer::kS3rverKey, s3c::testpeer::kS3rverSecret, "us-east-1", "classes", "job", so);
  ASSERT_TRUE(viaS3);
  auto viaProto = New(s3c::testpeer::kS3rverKey, s3c::testpeer::kS3rverSecret, "classes", "job",
                      f.server.hostPort(), "r", f.MemberOptions());
  ASSERT_TRUE(viaProto);
  for (const Case& c : cases) {
    const std::string key = std::string("class-") + (*c.put ? c.put : "none");
    fennic::Headers h;
    if (*c.put) h.Set("x-amz-storage-class", c.put);
    f.Put("classes", key, "x", h);
    CountingBucket bucket;
    auto a = (*viaS3)->DownloadMeta(cx_common::Background(), TaskOf("classes", key), bucket);
    auto b = (*viaProto)->DownloadMeta(cx_common::Background(), TaskOf("classes", key), bucket);
    ASSERT_TRUE(a && b) << key;
    EXPECT_EQ(a->header.Get("StorageClass"), c.s3) << key;
    EXPECT_EQ(b->header.Get("StorageClass"), c.s3protocol) << key;
  }
}

TEST(S3ProtocolDownloader, AnEndpointOnAnInternalAddressIsNotDialled) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("inner");
  // The object exists, so the failure below can't come from a missing key.
  f.Put("inner", "k", "secret bytes");
  s3::Options o = f.MemberOptions();
  o.transport = nullptr;  // the member's own client
  auto d = New(s3c::testpeer::kS3rverKey, s3c::testpeer::kS3rverSecret, "inner", "job", "http://" + f.server.hostPort(),
               "", std::move(o));
  ASSERT_TRUE(d);
  CountingBucket bucket;
  auto m = (*d)->DownloadMeta(cx_common::Background(), TaskOf("inner", "k"), bucket);
  ASSERT_FALSE(m);
  // The kind matters: a failed connection would also give an error, but would not show that the
  // address was refused.
  EXPECT_TRUE(m.error().Is(cx_common::ErrorKind::kPermission)) << m.error().Text();
}

}  // namespace
}  // namespace worker::transfer::s3protocol
