/*
 * Checks the pure helpers behind the source family's downloader on literal inputs: storage-class
 * mapping, turning a HEAD answer into the task's maps, date rewriting, provider-domain matching
 * and the time-out default. No test here builds a Downloader. The last test does send requests,
 * through the client that SourceTransport picks, to show that a loopback host is refused.
 */
#include "worker/pkg/transfer/s3/member.h"

#include <gtest/gtest.h>

#include "framework/fennic/curl_transport.h"
#include "testing/support/silent_port.h"

namespace worker::transfer::s3 {
namespace {

namespace s3c = sources::s3;

TEST(S3Member, StorageClassTables) {
  struct Case {
    const char* source;
    const char* s3;
    const char* s3protocol;
  };
  // The two tables part only at INTELLIGENT_TIERING, which the S3 table keeps and the S3-protocol
  // table turns into STANDARD. Names outside the infrequent-access group, the empty one included,
  // fall back to STANDARD.
  const Case cases[] = {
      {"STANDARD_IA", "STANDARD_IA", "STANDARD_IA"},
      {"ONEZONE_IA", "STANDARD_IA", "STANDARD_IA"},
      {"REDUCED_REDUNDANCY", "STANDARD_IA", "STANDARD_IA"},
      {"INTELLIGENT_TIERING", "INTELLIGENT_TIERING", "STANDARD"},
      {"GLACIER", "STANDARD", "STANDARD"},
      {"DEEP_ARCHIVE", "STANDARD", "STANDARD"},
      {"STANDARD", "STANDARD", "STANDARD"},
      {"", "STANDARD", "STANDARD"},
      {"standard_ia", "STANDARD", "STANDARD"},  // the comparison is exact
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S3StorageClass(c.source), c.s3) << c.source;
    EXPECT_EQ(S3ProtocolStorageClass(c.source), c.s3protocol) << c.source;
  }
}

TEST(S3Member, HeadToMetaWritesOnlyWhatTheAnswerHas) {
  s3c::HeadObjectOutput full;
  full.headers = {{"Content-Length", "42"},
                  {"Content-Type", "text/plain"},
                  {"Cache-Control", "max-age=60"},
                  {"Content-Disposition", "attachment"},
                  {"Content-Encoding", "gzip"},
                  {"Expires", "Thu, 01 Dec 1994 16:00:00 GMT"},
                  {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                  {"ETag", "\"abc\""},
                  {"Content-MD5", "q83vEjRWeJA="},
                  {"x-amz-storage-class", "ONEZONE_IA"}};
  // Three entries go in and two come out: "empty" has no value and is skipped, which the size
  // check below pins. The lower-case names come back in canonical form, so "two-words" is read as
  // "Two-Words".
  full.Metadata = {{"color", "blue"}, {"empty", ""}, {"two-words", "x y"}};
  auto m = HeadToMeta(full, S3StorageClass);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->size, 42);
  EXPECT_EQ(m->header.Get("StorageClass"), "STANDARD_IA");
  EXPECT_EQ(m->header.Get("ContentLength"), "42");
  EXPECT_EQ(m->header.Get("ContentType"), "text/plain");
  EXPECT_EQ(m->header.Get("CacheControl"), "max-age=60");
  EXPECT_EQ(m->header.Get("ContentDisposition"), "attachment");
  EXPECT_EQ(m->header.Get("ContentEncoding"), "gzip");
  EXPECT_EQ(m->header.Get("Expires"), "Thu, 01 Dec 1994 16:00:00 GMT");
  EXPECT_EQ(m->header.Get("LastModified"), "Wed, 21 Oct 2015 07:28:00 UTC");
  // No tag or digest of the source: they are not the destination's.
  EXPECT_FALSE(m->header.Has("Etag"));
  EXPECT_FALSE(m->header.Has("ContentMd5"));
  EXPECT_FALSE(m->header.Has("Crc64"));
  EXPECT_EQ(m->meta.Get("X-Vabo-Meta-Color"), "blue");
  EXPECT_EQ(m->meta.Get("X-Vabo-Meta-Two-Words"), "x y");
  EXPECT_FALSE(m->meta.Has("X-Vabo-Meta-Empty"));
  EXPECT_EQ(m->meta.size(), 2u);
  EXPECT_TRUE(CheckSourceMeta(*m));

  s3c::HeadObjectOutput bare;
  // An absent Content-Length is not an error: the size stays 0 and no "ContentLength" entry is
  // written.
  bare.headers = {{"x-amz-storage-class", "INTELLIGENT_TIERING"}};
  auto b = HeadToMeta(bare, S3ProtocolStorageClass);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header.size(), 1u);  // only StorageClass
  EXPECT_EQ(b->header.Get("StorageClass"), "STANDARD");
  EXPECT_EQ(b->size, 0);

  // A Content-Length that is present but unreadable fails, even when it is empty. The kind is
  // kUnavailable, so a caller can tell it from a final refusal.
  for (const char* bad : {"-1", "12a", "", "0x10"}) {
    s3c::HeadObjectOutput h;
    h.headers = {{"Content-Length", bad}};
    auto r = HeadToMeta(h, S3StorageClass);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(cx_common::ErrorKind::kUnavailable)) << bad;
  }
}

TEST(S3Member, LastModifiedIsWrittenInUTC) {
  EXPECT_EQ(LastModifiedUTC("Sun, 06 Nov 1994 08:49:37 GMT"), "Sun, 06 Nov 1994 08:49:37 UTC");
  // The obsolete RFC 850 form is accepted as well; its two-digit year 94 becomes 1994 and the
  // weekday is shortened.
  EXPECT_EQ(LastModifiedUTC("Sunday, 06-Nov-94 08:49:37 GMT"), "Sun, 06 Nov 1994 08:49:37 UTC");
  EXPECT_EQ(LastModifiedUTC("yesterday"), std::nullopt);
}

TEST(S3Member, ProviderDomains) {
  const std::vector<std::string> d = {"amazonaws.com", "ksyuncs.com"};
  struct Case {
    const char* host;
    bool in;
  };
  // A match needs a dot before the domain or the whole host: "evilamazonaws.com" merely ends in
  // the same letters. Letter case and port are ignored, as "S3.AmazonAWS.com:443" shows.
  const Case cases[] = {
      {"s3.amazonaws.com", true},         {"bkt.s3.us-west-2.amazonaws.com", true},
      {"amazonaws.com", true},            {"S3.AmazonAWS.com:443", true},
      {"ks3-cn-beijing.ksyuncs.com", true}, {"evilamazonaws.com", false},
      {"amazonaws.com.evil.net", false},  {"127.0.0.1:9000", false},
      {"[::1]:80", false},                {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InProviderDomain(c.host, d), c.in) << c.host;
}

TEST(S3Member, PartTimeoutHasADefault) {
  Settings s;
  s.DownloadPartTimeout = 0;
  EXPECT_EQ(PartTimeout(s), std::chrono::seconds(kDefaultPartTimeout));
  s.DownloadPartTimeout = 7;
  EXPECT_EQ(PartTimeout(s), std::chrono::seconds(7));
}

TEST(S3Member, AHostOutsideTheProviderDomainsIsNotDialledOnAnInternalAddress) {
  testing_support::SilentPort port;
  ASSERT_GT(port.port(), 0);
  // The transport stays unset, since one set here would be returned in place of the client under
  // test.
  Options o;
  for (Redirects r : {Redirects::kAnswered, Redirects::kGuarded}) {
    auto t = SourceTransport(o, port.hostPort(), r);
    fennic::Request req;
    req.url = "http://" + port.hostPort() + "/bkt/key";
    req.timeouts.total = std::chrono::seconds(5);
    auto resp = t->Send(std::move(req));
    ASSERT_FALSE(resp);
    // The kind matters: kPermission shows the address was refused, whereas a dialled but silent
    // port would end in the five-second time-out.
    EXPECT_TRUE(resp.error().Is(cx_common::ErrorKind::kPermission)) << resp.error().Text();
  }
}

}  // namespace
}  // namespace worker::transfer::s3
