#include "worker/pkg/transfer/ufile/ufile.h"

#include <gtest/gtest.h>

#include "framework/fennic/curl_transport.h"
#include "testing/objectapi/standin.h"
#include "testing/support/fault_peer_testing.h"
#include "testing/support/log_sink.h"
#include "testing/support/to_peer_testing.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"

namespace worker::transfer::ufile {
namespace {

using transfertest::CountingBucket;

constexpr char kHost[] = "cn-bj.ufileos.com";

// Options whose transport goes to `base`, whatever host the URL names, so a signed URL for kHost
// can be tested without leaving the machine. The counter must be set, as New fails without one;
// this one adds the body's bytes to the chunk's own StatisticBytes.
s3::Options To(const std::string& base) {
  s3::Options o;
  o.settings.DownloadPartTimeout = 30;
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) {
    return transfertest::CountInto(tn.StatisticBytes, std::move(body));
  };
  o.transport = std::make_shared<testing_support::ToPeer>(base);
  return o;
}

Task TaskOf(const std::string& key, int64_t size = 0) {
  Task t;
  t.TaskId = "job";
  t.SrcBucket = "ubkt";
  t.FilePath = key;
  t.Size = size;
  return t;
}

TEST(UFileDownloader, RequestObjectAndPrivateURL) {
  for (const auto& [bucket, host] : std::vector<std::pair<std::string, std::string>>{
           {"", kHost}, {"  ", kHost}, {"ubkt", ""}, {"ubkt", " \t"}}) {
    auto r = Request::Make({"pk", "sk", bucket, host});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kNoBucketOrHost);
  }
  // The blanks around bucket and host are trimmed before use. In the key the "/" stays while the
  // space, "+" and the two UTF-8 bytes of "ü" are escaped; in the query's public key "/" is
  // escaped too, giving "pk%2F%2B".
  auto r = Request::Make({"pk/+", "sk", " ubkt ", " cn-bj.ufileos.com"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FileURL("a b/ü+.txt"), "http://ubkt.cn-bj.ufileos.com/a%20b/%C3%BC%2B.txt");
  const auto expires = std::chrono::system_clock::from_time_t(1700000000);
  const std::string url = r->PrivateURL("k", expires);
  // The signature is computed here from the trimmed bucket and the expiry as decimal text, so the
  // URL matches only if Request signs those same values. Base64 text can hold "+", "/" and "=",
  // hence the encoding before it enters the query.
  EXPECT_EQ(url, "http://ubkt.cn-bj.ufileos.com/k?UCloudPublicKey=pk%2F%2B&Signature=" +
                     sources::s3::UriEncode(Signature({"pk/+", "sk", "ubkt", kHost}, "GET", "1700000000", "k"),
                                                         false) +
                     "&Expires=1700000000");
  EXPECT_EQ(RemoteResponseError(404), "Remote response code is 404 - Not Found not 2xx call DumpResponse(true) show details");
}

// The signature's string has the shape of the published examples of the header signature; the
// client reproduces one of them (the stand-in's checker reproduces them all on its own).
TEST(UFileDownloader, SignatureKnownAnswer) {
  // "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/awsexamplebucket1/photos/puppy.jpg"
  Config c{"pk", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "awsexamplebucket1", kHost};
  // The date is passed as plain text, which lets one function sign both the dated header form and
  // the expiry form of the private URL.
  EXPECT_EQ(Signature(c, "GET", "Tue, 27 Mar 2007 19:36:42 +0000", "photos/puppy.jpg"), "qgk2+6Sv9/oM7G3qLEjTH1a1l1g=");
}

TEST(UFileDownloader, AgainstTheStandinThatChecksItsSignatures) {
  auto s = testing_objectapi::Server::Start({testing_objectapi::Dialect::kUFile, "u-pk", "u-sk"});
  ASSERT_TRUE(s);
  std::string content(640, 'u');
  // The 19-letter cycle does not line up with round offsets, so bytes from a wrong place show up:
  // offset 0 holds 'a', while offset 128 holds 'o' (128 % 19 = 14).
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 19);
  s->Put("ubkt", "p/q r.bin", content,
         {{"Content-Type", "text/csv"}, {"x-ufile-storage-class", "IA"}, {"X-Ufile-Meta-Owner", "ann"}});
  auto sink = std::make_shared<testing_support::LogSink>();
  s3::Options o = To(s->base());
  o.logger = cx_logger::NewConsoleLogger(sink);
  auto d = ufile::New("u-pk", "u-sk", kHost, "ubkt", "job", o);
  ASSERT_TRUE(d);
  auto st = transfertest::CheckTransInMem(**d, TaskOf("p/q r.bin", 640), content);
  EXPECT_TRUE(st) << st.error().Text();
  // Counted straight after the contract check, so a request turned down on the way is noticed even
  // if a later attempt succeeded.
  EXPECT_EQ(s->refused(), 0);

  CountingBucket bucket;
  auto m = (*d)->DownloadMeta(cx_common::Background(), TaskOf("p/q r.bin"), bucket);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->header.Get("StorageClass"), "STANDARD_IA");
  EXPECT_EQ(m->header.Get("ContentType"), "text/csv");
  EXPECT_EQ(m->header.Get("LastModified"), "Wed, 21 Oct 2015 07:28:00 GMT");  // as the answer has it
  // The eight entries are there even for headers the answer lacks; no user metadata.
  for (const char* k : {"StorageClass", "ContentLength", "ContentType", "CacheControl", "ContentDisposition",
                        "ContentEncoding", "Expires", "LastModified"}) {
    // Has is needed here because Get gives "" for CacheControl, which alone would not prove that
    // the entry exists.
    EXPECT_TRUE(m->header.Has(k)) << k;
  }
  EXPECT_EQ(m->header.Get("CacheControl"), "");
  EXPECT_TRUE(m->meta.empty());

  // The private URL goes into the log without its signing query.
  const std::string logged = sink->Text();
  // Finding the line first gives the two absence checks below their meaning: an empty log would
  // pass them as well.
  EXPECT_NE(logged.find("Download privateURL"), std::string::npos);
  EXPECT_NE(logged.find("http://ubkt.cn-bj.ufileos.com/p/q%20r.bin"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Signature"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("UCloudPublicKey"), std::string::npos) << logged;

  // Storage classes other than exactly "IA" read as STANDARD.
  for (const char* c : {"ia", "ARCHIVE", "STANDARD", ""}) {
    // The same key is written again for each class, so each HEAD sees only the newest value. "ia"
    // shows that the comparison minds case.
    s->Put("ubkt", "class", "x", {{"x-ufile-storage-class", c}});
    auto cm = (*d)->DownloadMeta(cx_common::Background(), TaskOf("class"), bucket);
    ASSERT_TRUE(cm);
    EXPECT_EQ(cm->header.Get("StorageClass"), "STANDARD") << c;
  }
}

TEST(UFileDownloader, StatusRules) {
  auto s = testing_objectapi::Server::Start({testing_objectapi::Dialect::kUFile, "u-pk", "u-sk"});
  ASSERT_TRUE(s);
  s->Put("ubkt", "k", "0123456789");
  auto d = ufile::New("u-pk", "u-sk", kHost, "ubkt", "job", To(s->base()));
  ASSERT_TRUE(d);
  CountingBucket bucket;

  // HEAD outside 200..226.
  auto head = (*d)->DownloadMeta(cx_common::Background(), TaskOf("missing"), bucket);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Text(), RemoteResponseError(404));
  EXPECT_TRUE((*d)->CheckErrorCanRetry(head.error()));

  // A GET answered 403 fails at once.
  s->FailNext("GET", 403);
  auto tn = transfertest::ChunkFor(TaskOf("k", 10), 2, 5);
  // The server's count runs on over the whole test, so only the difference belongs to this
  // download. A second attempt would make it 2.
  const int before = s->requests("GET");
  auto body = (*d)->Download(cx_common::Background(), TaskOf("k"), *tn, bucket);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "download error: 403 Forbidden");
  EXPECT_EQ(s->requests("GET") - before, 1);

  // A sample whose range is answered with an error page fails instead of giving its digest.
  s->FailNext("GET", 500);
  auto sample = (*d)->DownloadSample(cx_common::Background(), TaskOf("k"), bucket, {"0-3"});
  ASSERT_FALSE(sample);

  // A redirect is not followed and fails at once; a reset gets the second attempt.
  struct Case {
    const char* name;
    std::string answer;
    // 1 means the first answer was final, 2 that the second attempt was used up as well.
    int wantRequests;
    // Empty where the wording is left open; the check at the end of the loop is then skipped.
    const char* text;
  };
  const Case cases[] = {
      {"redirect", testing_support::FaultPeer::Status(302, "Found", "Location: http://127.0.0.1:9/x\r\n"), 1,
       "download error: 302 Found"},
      {"reset", "", 2, ""},
  };
  for (const Case& c : cases) {
    testing_support::FaultPeer peer(c.answer);
    ASSERT_GT(peer.port(), 0);
    // The transport is tied to one peer's address, so each case needs a downloader of its own.
    auto f = ufile::New("u-pk", "u-sk", kHost, "ubkt", "job", To("http://" + peer.hostPort()));
    ASSERT_TRUE(f);
    auto chunk = transfertest::ChunkFor(TaskOf("k", 10), 0, 0);
    auto got = (*f)->Download(cx_common::Background(), TaskOf("k"), *chunk, bucket);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(peer.requests(), c.wantRequests) << c.name;
    if (*c.text) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace worker::transfer::ufile
