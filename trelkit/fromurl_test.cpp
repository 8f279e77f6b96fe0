// Uploads from a URL: the download from a web origin on "localhost" cut into parts, judged from
// the stand-in's journal and store; and the outbound-safe client's refusals.
#include "trelkit/fromurl.h"

#include <gtest/gtest.h>

#include "framework/fennic/safe.h"
#include "testing/origin/origin.h"
#include "testing/support/poll.h"
#include "testing/vabo/wire.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

using namespace std::chrono_literals;
constexpr size_t kPs = 1 << 20;  // PartSize 1

// Builds a repeatable body whose parts can be told apart. The i / 4096 term shifts the letters
// after each 4096 bytes. With 1 MiB parts, part 1 starts with 'a' and part 2 with 'u' (7 * 1048576
// leaves 24 modulo 26, 256 leaves 22, and 46 modulo 26 is 20), so swapped or repeated parts break
// the comparison with the stored object.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  char* out = s.data();  // not operator[]: a call per byte in the unoptimised sanitized builds
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// What one test runs against. Start leaves a member null when its server could not be started, so
// the tests assert both servers before they use them.
struct Env {
  testutil::Ops ops;
  std::unique_ptr<testing_origin::Origin> origin;

  // Uses the name and not the numeric address, because the client set up by Start is loosened for
  // the domain "localhost".
  std::string URL(const std::string& path) const { return "http://localhost:" + std::to_string(origin->Port()) + path; }
  // The stand-in's requests since the last call: "POST ?uploads", "PUT part N (len)", "POST done",
  // "DELETE".
  std::vector<std::string> Steps() const {
    // The entries read "initiate", "part N length", "complete" and "abort". A request that fits
    // none of these is kept as its method and target, so an unexpected one fails the comparison
    // instead of going unnoticed.
    std::vector<std::string> out;
    for (const auto& e : ops.server->Journal()) {
      const std::string* part = testing_vabo::FindParam(e.query, "partNumber");
      // Must come before the plain POST branch, which takes whatever POST is left as the
      // completion.
      if (e.method == "POST" && testing_vabo::FindParam(e.query, "uploads")) {
        out.push_back("initiate");
      } else if (e.method == "PUT" && part) {
        out.push_back("part " + *part + " " + std::to_string(e.body_length));
      } else if (e.method == "POST") {
        out.push_back("complete");
      } else if (e.method == "DELETE" && testing_vabo::FindParam(e.query, "uploadId")) {
        out.push_back("abort");
      } else {
        out.push_back(e.method + " " + e.target);
      }
    }
    // Makes each call a checkpoint: the next one reports just the requests made after this point.
    ops.server->ClearJournal();
    return out;
  }
};

Env Start() {
  Env env;
  env.ops = testutil::StartOps();
  auto o = testing_origin::Origin::Start();
  if (o) env.origin = std::move(*o);
  // The default client refuses loopback hosts and unusual ports, and the origin is both, so the
  // tests need this loosened one.
  if (env.ops.client) {
    env.ops.client->URLClient =
        fennic::NewSafeClient(fennic::WithUnsafeDomain({"localhost"}), fennic::WithAllowPorts({"allow_all"}));
  }
  return env;
}

TEST(PutFromURLTest, PartsFollowTheDownload) {
  auto env = Start();
  ASSERT_TRUE(env.ops.server && env.origin);
  struct Case {
    size_t size;
    std::vector<std::string> steps;
  };
  const std::string ps = std::to_string(kPs);
  // The edges of the cutting: an empty download still uploads one part of length 0, an exact
  // multiple of the part size adds no empty part at the end, and one byte more makes a third part
  // of length 1.
  const Case cases[] = {
      {0, {"initiate", "part 1 0", "complete"}},
      {2 * kPs, {"initiate", "part 1 " + ps, "part 2 " + ps, "complete"}},
      {2 * kPs + 1, {"initiate", "part 1 " + ps, "part 2 " + ps, "part 3 1", "complete"}},
      {kPs / 2 + 3, {"initiate", "part 1 " + std::to_string(kPs / 2 + 3), "complete"}},
  };
  ObjectPutFromURLOptions o;
  o.PartSize = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = "from/" + std::to_string(c.size);
    env.origin->Put("/src", {Bytes(c.size), {}});
    auto res = env.ops.client->Object.PutFromURL(cx_common::Background(), key, env.URL("/src"), &o);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Result.Key, key);
    EXPECT_EQ(env.Steps(), c.steps);
    auto stored = env.ops.server->ObjectBytes(testutil::kBucket, key);
    ASSERT_TRUE(stored);
    // Compared as a bool so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(*stored == Bytes(c.size));
  }
  EXPECT_EQ(env.ops.server->UploadCount(testutil::kBucket), 0u);
}

// The upload is initiated before the download has proved good, so both failures must end in an
// abort that leaves neither an open upload nor an object.
TEST(PutFromURLTest, DownloadFailuresAbortTheUpload) {
  auto env = Start();
  ASSERT_TRUE(env.ops.server && env.origin);
  ObjectPutFromURLOptions o;
  o.PartSize = 1;

  auto missing = env.ops.client->Object.PutFromURL(cx_common::Background(), "k", env.URL("/none"), &o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the status code of downloadURL response is failed: 404");
  ASSERT_TRUE(FailedResponse(missing.error()));
  EXPECT_EQ(FailedResponse(missing.error())->StatusCode, 404);
  EXPECT_EQ(env.Steps(), (std::vector<std::string>{"initiate", "abort"}));

  env.origin->Put("/src", {Bytes(3 * kPs), {}});
  // The download breaks after 1.5 MiB of 3 MiB. Part 1 is complete and is still uploaded, since
  // waiting parts are handed out before the read error; the 524288 bytes of the unfinished second
  // part must not be sent.
  env.origin->CutGets(1, kPs + kPs / 2);
  auto cut = env.ops.client->Object.PutFromURL(cx_common::Background(), "k", env.URL("/src"), &o);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("url download failed: ")) << cut.error().Message();
  // Unlike the 404 above, a stream that breaks midway yields an error with no response attached.
  EXPECT_FALSE(FailedResponse(cut.error()));
  EXPECT_EQ(env.Steps(), (std::vector<std::string>{"initiate", "part 1 " + std::to_string(kPs), "abort"}));
  EXPECT_EQ(env.ops.server->UploadCount(testutil::kBucket), 0u);
  EXPECT_FALSE(env.ops.server->ObjectBytes(testutil::kBucket, "k"));
}

// Holds the first part upload until the reader has filled everything it may.
class Gate final : public fennic::Transport {
 public:
  Gate(fennic::TransportPtr inner, std::atomic<int>* peak, int until) : inner_(std::move(inner)), peak_(peak), until_(until) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    // The trailing "&" keeps parts 10, 11 and 12 of the 12-part upload from matching. If the
    // reader never reaches the count, the wait ends after 60 seconds and the test fails on the
    // peak instead of hanging.
    if (req.method == "PUT" && req.url.find("partNumber=1&") != std::string::npos) {
      (void)testing_support::PollUntil([&] { return peak_->load() >= until_; }, 60s);
    }
    return inner_->Send(std::move(req));
  }

 private:
  fennic::TransportPtr inner_;
  std::atomic<int>* peak_;
  int until_;
};

TEST(PutFromURLTest, BufferedPartsStayBounded) {
  auto env = Start();
  ASSERT_TRUE(env.ops.server && env.origin);
  std::atomic<int> peak{0};
  ObjectPutFromURLOptions o;
  o.PartSize = 1;
  o.QueueSize = 2;
  o.peakBuffered = &peak;
  // With QueueSize 2 this is 5: one part uploading, two queued, one finished part waiting for room
  // in the queue and one being filled.
  const int bound = o.QueueSize + 3;
  BaseURL u;
  u.BucketURL = *Url::Parse(env.ops.server->Endpoint());
  HttpClient h;
  // The gate has to sit in the upload path, which takes a client of its own. The download goes
  // through URLClient instead, so the reader keeps filling parts while the first upload is held.
  h.Transport = std::make_shared<AuthorizationTransport>(
      testutil::kKeyId, testutil::kSecret, "", std::make_shared<Gate>(fennic::NewCurlTransport(), &peak, bound));
  auto c = NewClient(u, h);
  c->URLClient = env.ops.client->URLClient;
  // Twelve parts are well above the bound of 5, so a reader that did not stop at the bound would
  // show a higher peak.
  env.origin->Put("/big", {Bytes(12 * kPs), {}});
  auto res = c->Object.PutFromURL(cx_common::Background(), "big", env.URL("/big"), &o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(peak.load(), bound) << "the uploading part, the queue, one waiting and the one being filled";
  auto stored = env.ops.server->ObjectBytes(testutil::kBucket, "big");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == Bytes(12 * kPs));
}

TEST(PutFromURLTest, TheSafeClientRefusesInnerTargets) {
  auto env = Start();
  ASSERT_TRUE(env.ops.server && env.origin);
  env.origin->Put("/x", {"inner secret", {}});
  // The query value serves as a marker: the loop checks that the error text does not repeat it.
  const std::string inner = "http://127.0.0.1:" + std::to_string(env.origin->Port()) + "/x?sign=s3cret";
  auto loosened = env.ops.client->URLClient;
  // The loosened client lets the addresses of "localhost" pass, so the inner target of a redirect
  // is another loopback address.
  auto other = testing_origin::Origin::Start("127.0.0.2");
  ASSERT_TRUE(other);
  (*other)->Put("/x", {"inner secret", {}});
  env.origin->Redirect("/hop", "http://127.0.0.2:" + std::to_string((*other)->Port()) + "/x");
  env.origin->Redirect("/meta", "http://169.254.169.254/latest/meta-data");
  struct Case {
    std::string url;
    bool defaultClient;
  };
  // The first two targets are given directly to the default client. The last two start at the
  // admitted origin and are redirected, which shows that the loosened client checks each hop and
  // not just the first URL.
  const Case cases[] = {
      {inner, true},
      {"http://169.254.169.254/latest/meta-data", true},
      {env.URL("/hop"), false},
      {env.URL("/meta"), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    // A null URLClient selects the default outbound-safe client. The loosened one was saved before
    // the loop because this line overwrites it.
    env.ops.client->URLClient = k.defaultClient ? nullptr : loosened;
    auto res = env.ops.client->Object.PutFromURL(cx_common::Background(), "k", k.url);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(cx_common::ErrorKind::kPermission)) << res.error().Text();
    EXPECT_EQ(res.error().Text().find("s3cret"), std::string::npos) << res.error().Text();
    EXPECT_EQ(env.Steps(), (std::vector<std::string>{"initiate", "abort"}));
  }
  // The error alone would not prove that no request went out, so the origin's own record is
  // checked as well; "/hop" may appear there, "/x" may not.
  for (const auto& s : env.origin->Take()) EXPECT_NE(s.path, "/x") << "the inner object was reached";
  EXPECT_TRUE((*other)->Take().empty()) << "the redirect's inner target was reached";

  // An unsupported scheme is turned down before the upload is initiated, so here the journal stays
  // empty, without even an abort.
  auto file = env.ops.client->Object.PutFromURL(cx_common::Background(), "k", "file:///etc/passwd");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "unsupported URL scheme");
  EXPECT_TRUE(env.Steps().empty());
  EXPECT_FALSE(env.ops.server->ObjectBytes(testutil::kBucket, "k"));
}

}  // namespace
}  // namespace trelkit
