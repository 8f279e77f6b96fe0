/*
 * Runs the CDN downloader against a local origin that checks the token of a request before it
 * answers. The fixture ties together the origin, the check, a fake clock and a captured log, so
 * the tests can predict each deadline to the second and search what was logged. One test follows
 * the deadlines as the clock moves; another makes requests succeed and fail and looks for traces
 * of the token in logs and errors.
 */
#include "worker/pkg/transfer/kodoCdn/kodocdn.h"

#include <gtest/gtest.h>

#include <charconv>

#include "framework/cx_logger/builder.h"
#include "framework/fennic/curl_transport.h"
#include "testing/origin/origin.h"
#include "testing/support/log_sink.h"
#include "testing/vabo/digest.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"

namespace worker::transfer::kodoCdn {
namespace {

using testing_origin::Origin;

constexpr char kAk[] = "cdn-access-key";
constexpr char kSk[] = "cdn-secret-key";

TEST(KodoCdn, DomainUrl) {
  EXPECT_EQ(DomainUrl("cdn.example.com"), "http://cdn.example.com");
  EXPECT_EQ(DomainUrl("https://cdn.example.com"), "https://cdn.example.com");
  // The boundary of the prefix rule: four characters are just enough to be left alone, while "htt"
  // below gets a scheme.
  EXPECT_EQ(DomainUrl("http"), "http");
  EXPECT_EQ(DomainUrl("htt"), "http://htt");
}

// The CDN's check of a private URL, written from the published rule with the stand-in's own
// HMAC: the token must be the signature of everything before "&token=", and the deadline must not
// have passed. Records every deadline seen.
struct TokenCheck {
  std::string hostPort;
  std::mutex mu;
  std::vector<int64_t> deadlines;
  int64_t now = 0;

  // Returns the status to refuse with, or 0 to let the request pass: 401 for a missing or wrong
  // token, 403 for a deadline already past. A deadline equal to now still passes.
  int operator()(const std::string& target) {
    const size_t at = target.rfind("&token=");
    if (at == std::string::npos) return 401;
    // The target holds only path and query, while the signature covers the whole URL, so scheme
    // and host are put back in front.
    const std::string signedPart = "http://" + hostPort + target.substr(0, at);
    // Skips the 7 characters of "&token=".
    const std::string token = target.substr(at + 7);
    std::string sig = testing_vabo::Base64(testing_vabo::HmacSha1(kSk, signedPart));
    // The token uses the URL-safe base64 alphabet, in which "-" and "_" stand in place of "+" and
    // "/".
    for (char& c : sig) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    if (token != std::string(kAk) + ":" + sig) return 401;
    // Searched from the end, so an "e=" inside the path is not taken for the deadline. The token
    // is already cut off here and cannot match either.
    const size_t e = signedPart.rfind("e=");
    int64_t deadline = 0;
    std::from_chars(signedPart.data() + e + 2, signedPart.data() + signedPart.size(), deadline);
    // Guards the list, which the tests read and clear under the same mutex.
    std::lock_guard lock(mu);
    deadlines.push_back(deadline);
    return deadline < now ? 403 : 0;
  }
};

struct Fixture {
  std::unique_ptr<Origin> origin;
  std::shared_ptr<TokenCheck> check = std::make_shared<TokenCheck>();
  std::shared_ptr<cx_common::FakeClock> clock =
      std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(1700000000)));
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  std::shared_ptr<TransInMem> d;

  // If the origin or the downloader cannot be made, the failure is recorded and d stays null. A
  // constructor cannot stop the test by itself, so each test asserts d first.
  Fixture() {
    auto o = Origin::Start();
    if (!o) {
      ADD_FAILURE() << o.error().Text();
      return;
    }
    origin = std::move(*o);
    check->hostPort = origin->HostPort();
    check->now = 1700000000;
    // The origin's callback shares ownership of the check, so the tests can still read its
    // deadlines through the fixture.
    origin->SetCheck([c = check](const std::string& t) { return (*c)(t); });
    Options opt;
    opt.counter = [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) {
      return transfertest::CountInto(tn.StatisticBytes, std::move(body));
    };
    opt.transport = fennic::NewCurlTransport();
    opt.clock = clock;
    opt.logger = cx_logger::NewConsoleLogger(sink);
    auto made = New(kAk, kSk, "bucket", origin->HostPort(), "job-k", std::move(opt));  // no scheme: http:// added
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    d = *made;
  }
};

Task TaskFor(const std::string& key, int64_t size) {
  Task t;
  t.TaskId = "job-k";
  t.FilePath = key;
  t.Size = size;
  return t;
}

TEST(KodoCdn, EveryRequestCarriesAFreshTokenTwelveHoursAhead) {
  Fixture f;
  ASSERT_TRUE(f.d);
  std::string content(70000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  // The space and the plus sign in the key only work if signer and origin see the same encoded
  // path.
  f.origin->Put("/photos/a b+c.jpg", {content, {{"Content-Type", "image/jpeg"}, {"Content-Md5", "abc=="}}});
  const Task task = TaskFor("photos/a b+c.jpg", static_cast<int64_t>(content.size()));
  auto st = transfertest::CheckTransInMem(*f.d, task, content);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  {
    // The lock must end with this block: the check takes the same mutex during a request, so
    // holding it longer would block the requests that follow.
    std::lock_guard lock(f.check->mu);
    ASSERT_FALSE(f.check->deadlines.empty());
    for (int64_t e : f.check->deadlines) EXPECT_EQ(e, 1700000000 + 12 * 3600);
    f.check->deadlines.clear();
  }
  // Later requests are signed at their own moment.
  f.clock->Advance(std::chrono::seconds(100));
  transfertest::CountingBucket bucket;
  auto m = f.d->DownloadMeta(cx_common::Background(), task, bucket);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(m->header.Has("ContentMd5"));  // the CDN member writes none
  EXPECT_EQ(m->header.Get("ContentType"), "image/jpeg");
  // The clock now stands 150 seconds after the start, so the second deadline is 1700000000 + 150 +
  // 43200 = 1700043350, against 1700043300 for the metadata request.
  f.clock->Advance(std::chrono::seconds(50));
  auto body = f.d->Download(cx_common::Background(), task, *transfertest::ChunkFor(task, 0, 9), bucket);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  std::lock_guard lock(f.check->mu);
  // Exact equality also shows that the metadata call and the download made one request each.
  EXPECT_EQ(f.check->deadlines, (std::vector<int64_t>{1700000000 + 100 + 43200, 1700000000 + 150 + 43200}));
}

TEST(KodoCdn, TheTokenReachesNoLogAndNoError) {
  Fixture f;
  ASSERT_TRUE(f.d);
  f.origin->Put("/ok", {"0123456789", {}});
  f.origin->AnswerStatus("/gone", 404);
  f.origin->AnswerStatus("/busy", 503);
  transfertest::CountingBucket bucket;
  auto ok = f.d->DownloadMeta(cx_common::Background(), TaskFor("ok", 10), bucket);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto body = f.d->Download(cx_common::Background(), TaskFor("ok", 10), *transfertest::ChunkFor(TaskFor("ok", 10), 0, 0),
                            bucket);
  ASSERT_TRUE(body.has_value());
  auto gone = f.d->DownloadMeta(cx_common::Background(), TaskFor("gone", 0), bucket);
  ASSERT_FALSE(gone.has_value());
  // The whole text is compared, so the URL must end at the path, with no query behind it.
  EXPECT_EQ(gone.error().Text(), "download meta error: url=http://" + f.origin->HostPort() +
                                     "/gone, status=404 Not Found, status_code=404");
  EXPECT_FALSE(f.d->CheckErrorCanRetry(gone.error()));
  const Task busy = TaskFor("busy", 10);
  // Covers the error text of a body request, which is worded differently from that of a metadata
  // request.
  auto failed = f.d->Download(cx_common::Background(), busy, *transfertest::ChunkFor(busy, 0, 4), bucket);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("download error: url=http://" + f.origin->HostPort() + "/busy,"));
  const std::string logs = f.sink->Text();
  EXPECT_NE(logs.find("DownloadMeta Success"), std::string::npos);
  for (const std::string& text : {logs, gone.error().Text(), failed.error().Text()}) {
    EXPECT_EQ(text.find("token"), std::string::npos) << text;
    EXPECT_EQ(text.find(kAk), std::string::npos) << text;
    // The start of the deadline parameter, as in "e=1700043200"; it would give away a logged query
    // even if the token were cut out.
    EXPECT_EQ(text.find("e=17"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace worker::transfer::kodoCdn
