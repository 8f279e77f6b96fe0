#include "internal-trelkit/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "internal-trelkit/vestrel.h"
#include "testing/vabo/auth.h"
#include "testing/vabo/wire.h"
#include "trelkit/encoding.h"
#include "trelkit/ops_testing.h"
#include "testing/support/build_paths_testing.h"

namespace internal_trelkit {
namespace {

constexpr char kId[] = "AKIDinternal";
constexpr char kKey[] = "internal-secret";
// Differs from the address in kEndpoint on purpose, so tests can tell the signed Host field from
// the address a request is sent to.
constexpr char kHostField[] = "bkt-1250000000.vb.internal";
constexpr char kEndpoint[] = "http://127.0.0.1:9";  // never dialled: the scripted transport answers

// Answers every request with the next status of its script (the last one repeats) and keeps what
// went out.
class Scripted final : public fennic::Transport {
 public:
  explicit Scripted(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  fennic::Headers answerHeaders;  // set before the first request
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    std::lock_guard lock(mu_);
    // Stored before the status is chosen, because the count of stored requests, this one included,
    // is what selects the status.
    sent_.push_back(std::move(req));
    fennic::Response r;
    // The first request sees size 1 and takes index 0. With {500, 200} the answers are 500, 200,
    // 200 and so on, since the minimum stops at the last entry; an empty script answers 200.
    r.status = statuses_.empty() ? 200 : statuses_[std::min(sent_.size(), statuses_.size()) - 1];
    // Every answer carries the same headers, whatever its status; a Location set for a 302 is also
    // on the 200 that follows.
    r.headers = answerHeaders;
    r.body = fennic::StringBody(std::string());
    return r;
  }
  std::vector<fennic::Request> Sent() {
    std::lock_guard lock(mu_);
    // Builds copies under the lock, so a test can look through the requests without holding it.
    std::vector<fennic::Request> out;
    for (const auto& r : sent_) {
      fennic::Request c;
      c.method = r.method;
      c.url = r.url;
      c.headers = r.headers;
      c.body = r.body;
      c.follow_redirects = r.follow_redirects;
      out.push_back(std::move(c));
    }
    return out;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<fennic::Request> sent_;
};

// The registry's consumer API as the tests script it.
class FakeConsumer final : public ConsumerAPI {
 public:
  std::vector<Instance> instances;  // answered in turn, one per lookup (all of them when `whole`)
  bool whole = false;
  std::optional<std::string> fail;
  std::atomic<int> lookups{0};
  std::atomic<bool> destroyed{false};
  GetOneInstanceRequest last;

  cx_common::Result<InstancesResponse> GetOneInstance(const GetOneInstanceRequest& req) override {
    // Counted ahead of the failure check, so refused lookups are included. The old value also
    // picks the instance below.
    const int n = lookups++;
    std::lock_guard lock(mu_);
    last = req;
    if (fail) return cx_common::Fail(*fail);
    InstancesResponse r;
    r.FlowID = req.FlowID;
    if (whole) {
      r.Instances = instances;
    } else if (!instances.empty()) {
      // Walks round the list: with two instances, lookups 0, 1, 2 and 3 give the first, second,
      // first and second. The counter is never reset, so a later client in the same test continues
      // where the last one stopped. An empty list leaves the answer without instances and is not a
      // failure here.
      r.Instances.push_back(instances[static_cast<size_t>(n) % instances.size()]);
    }
    return r;
  }
  cx_common::Result<InstancesResponse> GetInstances(const vestrel::api::GetInstancesRequest&) override {
    // Makes a lookup through the wrong call show up as a failed request.
    return cx_common::Fail("the internal client asks for one instance only");
  }
  cx_common::Status UpdateServiceCallResult(const ServiceCallResult&) override { return cx_common::Ok(); }
  void Destroy() override { destroyed = true; }

 private:
  std::mutex mu_;
};

// Each test starts with no registry service, a factory that counts its calls and a captured log.
class InternalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is kept for the whole process, so one left by an earlier test would bypass the
    // factory installed below.
    ResetVestrelService();
    consumer_ = std::make_shared<FakeConsumer>();
    prevFactory_ = SetNewConsumerAPIByConfig([this]() -> cx_common::Result<ConsumerAPIPtr> {
      // Incremented before the failure is returned, so that tests can count failed creations too.
      ++factoryCalls_;
      if (factoryFail_) return cx_common::Fail(*factoryFail_);
      return consumer_;
    });
    prevSink_ = SetRegistryLogSink([this](const std::string& line) {
      // Lookups may log from several threads at once, as in
      // ConcurrentFirstLookupsCreateOneService.
      std::lock_guard lock(logMu_);
      log_.push_back(line);
    });
  }
  void TearDown() override {
    // The factory and the sink capture this fixture, so both must be replaced before it is
    // destroyed. The service goes first, so that the next user creates one through the restored
    // factory.
    ResetVestrelService();
    SetNewConsumerAPIByConfig(prevFactory_);
    SetRegistryLogSink(prevSink_);
  }

  ClientPtr Make(std::shared_ptr<Scripted> scripted, UserConfig uc, Config conf = Config{},
                 cx_common::ClockPtr clock = nullptr) {
    HttpClient h;
    // The script sits below the signing transport, so what it records is the final request with
    // its Authorization field. The test keeps its own pointer to read it afterwards.
    h.Transport = NewAuthorizationTransport(kId, kKey, std::move(scripted));
    return NewClient(h, std::move(uc), std::move(conf), clock);
  }
  static UserConfig Configured(std::string url = kEndpoint) {
    UserConfig uc;
    uc.Host = kHostField;
    uc.URL = std::move(url);
    return uc;
  }
  static UserConfig Registry() {
    UserConfig uc;
    // Host and URL stay empty here: the endpoint must come from FakeConsumer, and a use of the
    // configured URL would show.
    uc.UseVestrel = true;
    uc.Vestrel = {"Production", "vabo.internal"};
    return uc;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  std::shared_ptr<FakeConsumer> consumer_;
  std::atomic<int> factoryCalls_{0};
  std::optional<std::string> factoryFail_;

 private:
  ConsumerAPIFactory prevFactory_;
  RegistryLogSink prevSink_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// "k=v&..." fields of an Authorization value.
std::map<std::string, std::string> AuthFields(const std::string& auth) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // The bound includes the end of the text: after the last pair `amp` is the size and `pos`
  // becomes one more, which ends the loop. "a=1&b=" gives a = "1" and b = "".
  while (pos <= auth.size()) {
    const size_t amp = std::min(auth.find('&', pos), auth.size());
    const std::string pair = auth.substr(pos, amp - pos);
    // Splits at the first "=", so a later one stays in the value; a pair without "=" becomes a
    // name with an empty value.
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    pos = amp + 1;
  }
  return out;
}

// The signature the service expects for this format string, recomputed from the primitives.
std::string ExpectedSignature(const std::string& key_time, const std::string& format) {
  // Two keyed steps: the secret and the key time give a signing key, which then signs the
  // algorithm name, the key time and the hash of the format string. A signature is therefore bound
  // to its time range as well as to the request.
  const std::string sign_key = trelkit::HmacSha1Hex(kKey, key_time);
  return trelkit::HmacSha1Hex(sign_key, "sha1\n" + key_time + "\n" + trelkit::Sha1Hex(format) + "\n");
}

// ---- encodings --------------------------------------------------------------------------------

TEST(InternalEncodingTest, LowerCaseEscapes) {
  struct Case {
    std::string in, uri, safe, safeSlash;
  };
  // The first row separates the three functions: the URI form escapes the slash but keeps the
  // brackets and the star, the second escapes them all, and the third differs from the second only
  // in keeping the slash. The row with bytes above 127 shows that escaping works byte by byte.
  const std::vector<Case> cases = {
      {"a b/c(1)*.txt", "a%20b%2fc(1)*.txt", "a%20b%2fc%281%29%2a.txt", "a%20b/c%281%29%2a.txt"},
      {"!'~-_.", "!'~-_.", "%21%27~-_.", "%21%27~-_."},
      {"\xc3\xa9+", "%c3%a9%2b", "%c3%a9%2b", "%c3%a9%2b"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodeURIComponent(c.in), c.uri);
    EXPECT_EQ(safeURLEncode(c.in), c.safe);
    EXPECT_EQ(safeURLEncodeExcludedSlash(c.in), c.safeSlash);
  }
  // The public escapes keep their upper-case digits.
  EXPECT_EQ(trelkit::EncodeURIComponent("a b/"), "a%20b%2F");
  // Guards against the lower-case setting leaking into the shared functions' defaults.
  EXPECT_EQ(trelkit::SafeURLEncode("*"), "%2A");
}

TEST(InternalEncodingTest, CheckURLOnlyRefusesLegacyHostsOutOfBucketForm) {
  struct Case {
    std::string url;
    bool pass;
  };
  // Rows that pass either lack the family or start in an accepted form. "bkt", "bkt_1", "-1" and
  // "bkt-" each break the bucket label rule in a different way. The query row is refused because
  // the family is searched for in the whole text, and the "community" rows count as family because
  // only the start of the tail is compared. In the last row a slash, not a letter, precedes the
  // tail, so it is not family at all.
  const std::vector<Case> cases = {
      {"", true},
      {"http://127.0.0.1:8080", true},
      {"https://bkt-125.vb.region.vabocloud.com", true},
      {"http://abc.vb.myvabo.com", true},
      {"http://bkt.abc.vb.myvabo.com", false},
      {"http://bkt_1.abc.vb-internal.myvabo.com/x", false},
      {"http://127.0.0.1/?next=bkt.abc.vb.myvabo.com", false},
      {"bkt.abc.vb.myvabo.com", false},
      {"https://bkt-125.abc.vb.myvabo.com", true},
      {"bkt-125.abc.vb-internal.myvabo.com/path", true},
      {"http://-1.abc.vb.myvabo.com", false},
      {"http://bkt-.abc.vb.myvabo.com", false},
      {"http://abc.vb.myvabo.community", true},
      {"http://abc.vb.myvabo.community.abc.vb.myvabo.com", true},
      {"http://.vb.myvabo.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = Url::Parse(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(internal_trelkit::checkURL(std::optional<Url>(*u)), c.pass);
  }
}

TEST_F(InternalClientTest, KeyPathAndSignedPath) {
  auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
  auto c = Make(scripted, Configured());
  auto res = c->Object.Head(nullptr, "a b/c(1)*.txt");
  ASSERT_TRUE(res.has_value());
  auto sent = scripted->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The slash inside the key travels as "%2f", so the whole key is one path segment.
  EXPECT_EQ(sent[0].url, std::string(kEndpoint) + "/a%20b%2fc(1)*.txt");

  const auto auth = AuthFields(sent[0].headers.Get("Authorization"));
  EXPECT_EQ(auth.at("q-ak"), kId);
  EXPECT_EQ(auth.at("q-header-list"), "host");
  EXPECT_EQ(auth.at("q-url-param-list"), "");
  // The signed path is not the sent one: it keeps the slash and escapes the brackets and the star.
  // The blank line stands for the empty parameter list, and the host is the configured field, not
  // the address dialled.
  const std::string format = std::string("head\n/a%20b/c%281%29%2a.txt\n\nhost=") + kHostField + "\n";
  EXPECT_EQ(auth.at("q-signature"), ExpectedSignature(auth.at("q-key-time"), format));
}

TEST_F(InternalClientTest, QueryBlankTravelsAsPercent20AndIsSignedLowerCase) {
  auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
  auto c = Make(scripted, Configured());
  BucketGetOptions o;
  // A real blank and a real plus sign together: if blanks were sent as "+", the two values could
  // be mistaken for each other.
  o.Prefix = "x y";
  o.Marker = "x+y";
  auto res = c->Bucket.Get(nullptr, &o);
  ASSERT_TRUE(res.has_value());
  auto sent = scripted->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Parameters go out sorted by name although Prefix was set first. The plus sign is "%2B" on the
  // wire but "%2b" in the signed text below, so the two encodings must be checked apart.
  EXPECT_EQ(sent[0].url, std::string(kEndpoint) + "/?marker=x%2By&prefix=x%20y");
  const auto auth = AuthFields(sent[0].headers.Get("Authorization"));
  EXPECT_EQ(auth.at("q-url-param-list"), "marker;prefix");
  const std::string format = std::string("get\n/\nmarker=x%2by&prefix=x%20y\nhost=") + kHostField + "\n";
  EXPECT_EQ(auth.at("q-signature"), ExpectedSignature(auth.at("q-key-time"), format));
}

// ---- headers ----------------------------------------------------------------------------------

TEST_F(InternalClientTest, SignedAndUnsignedHeaders) {
  auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
  auto c = Make(scripted, Configured());
  ObjectGetOptions o;
  o.Range = "bytes=0-1";
  // One field for each outcome: the first is signed by its prefix, while the other two must be
  // sent yet stay out of the signature.
  o.XOptionHeader = fennic::Headers{{"x-vabo-meta-a", "1"}, {"Pic-Operations", "p"}, {"X-Ximo-Op", "q"}};
  auto res = c->Object.Get(nullptr, "k", &o);
  ASSERT_TRUE(res.has_value());
  auto sent = scripted->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Pic-Operations"), "p");
  EXPECT_EQ(sent[0].headers.Get("X-Ximo-Op"), "q");
  EXPECT_EQ(sent[0].headers.Get("User-Agent"), kUserAgent);
  EXPECT_EQ(sent[0].headers.Get("Host"), kHostField);
  const auto auth = AuthFields(sent[0].headers.Get("Authorization"));
  // The list is sorted and names just the signed fields; User-Agent, though sent, is absent from
  // it.
  EXPECT_EQ(auth.at("q-header-list"), "host;range;x-vabo-meta-a");
  // Header values are escaped for signing only, so "bytes=0-1" becomes "bytes%3d0-1" here.
  const std::string format =
      std::string("get\n/k\n\nhost=") + kHostField + "&range=bytes%3d0-1&x-vabo-meta-a=1\n";
  EXPECT_EQ(auth.at("q-signature"), ExpectedSignature(auth.at("q-key-time"), format));
}

TEST_F(InternalClientTest, NoRetryMarkerAndNoInventedLength) {
  // Two retried failures and then a success, so that the second and third requests would show a
  // retry marker if one were added.
  auto scripted = std::make_shared<Scripted>(std::vector<int>{503, 503, 200});
  auto c = Make(scripted, Configured());
  ASSERT_TRUE(c->Object.Head(nullptr, "k").has_value());
  auto sent = scripted->Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_FALSE(r.headers.Has("X-Vabo-Sdk-Retry")) << r.url;

  struct Doc final : trelkit::XmlBody {
    cx_common::Result<std::string> MarshalXml() const override { return std::string("<Tagging/>"); }
  } doc;
  // Covers a request with no body and one with an XML document. The variant holds a pointer to
  // `doc`, which therefore has to outlive the loop.
  for (const trelkit::RequestBody& body : {trelkit::RequestBody{}, trelkit::RequestBody{&doc}}) {
    auto put = std::make_shared<Scripted>(std::vector<int>{200});
    auto pc = Make(put, Configured());
    sendOptions so;
    so.uri = "/k?tagging";
    so.method = "PUT";
    so.body = body;
    ASSERT_TRUE(pc->doRetry(nullptr, so).has_value());
    auto out = put->Sent();
    ASSERT_EQ(out.size(), 1u);
    // Neither body may gain a length at this layer; the digest and content type belong to the XML
    // one alone.
    EXPECT_FALSE(out[0].headers.Has("Content-Length"));
    const bool xml = std::holds_alternative<const trelkit::XmlBody*>(body);
    EXPECT_EQ(out[0].headers.Has("Content-MD5"), xml);
    EXPECT_EQ(out[0].headers.Get("Content-Type"), xml ? "application/xml" : "");
  }
}

TEST_F(InternalClientTest, ContextHeadersAndRedirectPolicy) {
  auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
  auto c = Make(scripted, Configured());
  trelkit::XOptionalValue extra;
  extra.Header.Add("x-vabo-meta-from-ctx", "yes");
  auto ctx = cx_common::WithValue(cx_common::Background(), std::string(kXOptionalKey), extra);
  // The public client's key is not this variant's: its value is not picked up.
  trelkit::XOptionalValue other;
  other.Header.Add("x-vabo-meta-public", "no");
  // Both values live in the same context, so this checks that the lookup goes by key and does not
  // take whichever value is nearest.
  ctx = cx_common::WithValue(ctx, std::string(trelkit::kXOptionalKey), other);
  ASSERT_TRUE(c->Object.Head(ctx, "k").has_value());
  auto sent = scripted->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("x-vabo-meta-from-ctx"), "yes");
  EXPECT_FALSE(sent[0].headers.Has("x-vabo-meta-public"));

  // Unset: redirects are followed, by the signing transport hop by hop (each hop signed for its
  // own path, see RedirectHopsAreSignedEachForItsOwnPath), so the layer below never follows one.
  auto follow = std::make_shared<Scripted>(std::vector<int>{200});
  ASSERT_TRUE(Make(follow, Configured())->Object.Head(nullptr, "k").has_value());
  HttpClient h;
  auto stop = std::make_shared<Scripted>(std::vector<int>{200});
  h.Transport = NewAuthorizationTransport(kId, kKey, stop);
  h.FollowRedirects = false;
  ASSERT_TRUE(NewClient(h, Configured())->Object.Head(nullptr, "k").has_value());
  ASSERT_EQ(follow->Count(), 1u);
  ASSERT_EQ(stop->Count(), 1u);
  // Both flags are false at this layer, whatever the caller chose. The difference between the two
  // clients shows only when a redirect is answered.
  EXPECT_FALSE(follow->Sent()[0].follow_redirects);
  EXPECT_FALSE(stop->Sent()[0].follow_redirects);
}

// The request as the service's own check sees it.
::testing_vabo::SignedRequest AsReceived(const fennic::Request& r) {
  ::testing_vabo::SignedRequest out;
  out.method = r.method;
  auto u = trelkit::Url::Parse(r.url);
  if (u) {
    // The path is decoded while the query stays raw. A URL that does not parse leaves both empty.
    out.decoded_path = ::testing_vabo::PercentDecode(u->path, false);
    out.raw_query = u->query;
  }
  for (const auto& [k, v] : r.headers.Fields()) out.headers.emplace_back(k, v);
  return out;
}

TEST_F(InternalClientTest, RedirectHopsAreSignedEachForItsOwnPath) {
  auto scripted = std::make_shared<Scripted>(std::vector<int>{302, 200});
  // The escaped slash is the point of this path: it has to reach the second request unchanged,
  // neither decoded into a separator nor escaped a second time.
  scripted->answerHeaders.Set("Location", "/moved%2Fhere");
  auto c = Make(scripted, Configured());
  auto res = c->Object.Head(nullptr, "k");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto sent = scripted->Sent();
  ASSERT_EQ(sent.size(), 2u) << "the redirect was not followed hop by hop";
  EXPECT_EQ(sent[1].url, "http://127.0.0.1:9/moved%2Fhere");
  ::testing_vabo::Verifier check({{kId, kKey}}, 1LL << 40, ::testing_vabo::SigningForm::Internal);
  // Signatures carry a time range taken from the clock, so the check needs the current time in
  // seconds.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          cx_common::SystemClock()->WallNow().time_since_epoch()).count();
  for (const auto& r : sent) {
    // No hop leaves the following to the layer below, which would replay the first signature.
    EXPECT_FALSE(r.follow_redirects) << r.url;
    // An engaged result is a refusal with its message, so an empty one means the signature was
    // accepted.
    auto refused = check.Check(AsReceived(r), now);
    EXPECT_FALSE(refused.has_value()) << r.url << ": " << refused->message;
  }
  // A caller that does not follow gets the redirect itself.
  auto stop = std::make_shared<Scripted>(std::vector<int>{302, 200});
  stop->answerHeaders.Set("Location", "/moved");
  HttpClient h;
  h.Transport = NewAuthorizationTransport(kId, kKey, stop);
  h.FollowRedirects = false;
  auto answered = NewClient(h, Configured())->Object.Head(nullptr, "k");
  // A redirect that is not followed counts as a failed call, but the answer is still attached to
  // it. The 200 in the script is never asked for, hence the count of 1.
  ASSERT_FALSE(answered.has_value());
  ASSERT_NE(trelkit::AnswerOf(answered), nullptr);
  EXPECT_EQ(trelkit::AnswerOf(answered)->StatusCode, 302);
  EXPECT_EQ(stop->Count(), 1u);
}

TEST_F(InternalClientTest, AppendableHeadGetsNextPosition) {
  struct Case {
    std::string name;
    fennic::Headers answer;
    std::optional<std::string> position;
  };
  // The position comes from the answer's length, "42" in the first row. Without a length the field
  // is present but empty, and for an object of another type it is not added.
  const std::vector<Case> cases = {
      {"appendable with length", {{"X-Vabo-Object-Type", "appendable"}, {"Content-Length", "42"}}, "42"},
      {"appendable without length", {{"X-Vabo-Object-Type", "appendable"}}, ""},
      {"normal object", {{"X-Vabo-Object-Type", "normal"}, {"Content-Length", "42"}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
    scripted->answerHeaders = tc.answer;
    auto res = Make(scripted, Configured())->Object.Head(nullptr, "k");
    ASSERT_TRUE(res.has_value());
    // Find tells an absent field from an empty one, which the second and third rows depend on.
    const std::string* got = trelkit::AnswerOf(res)->Header.Find("X-Vabo-Next-Append-Position");
    ASSERT_EQ(got != nullptr, tc.position.has_value());
    if (got != nullptr) {
      EXPECT_EQ(*got, *tc.position);
    }
  }
}

// ---- attempts ---------------------------------------------------------------------------------

TEST_F(InternalClientTest, RetryTable) {
  struct Case {
    std::string name;
    std::vector<int> script;
    std::vector<int> listed;
    int count;
    size_t attempts;
    int finalStatus;
    bool ok;
  };
  // Server errors are retried without being listed, while 404 is retried only when listed, and
  // listing 404 does nothing for 403. Count is the total number of attempts, with 0 treated as 1.
  // One-entry scripts repeat, so 503 with a count of 3 is sent three times.
  const std::vector<Case> cases = {
      {"404 not retried", {404}, {}, 3, 1, 404, false},
      {"503 retried to the count", {503}, {}, 3, 3, 503, false},
      {"listed 404 retried", {404}, {404}, 3, 3, 404, false},
      {"unlisted 403 beside a listed 404", {403}, {404}, 3, 1, 403, false},
      {"count 0 is one attempt", {503}, {}, 0, 1, 503, false},
      {"count 1 is one attempt", {503}, {}, 1, 1, 503, false},
      {"recovers on the second attempt", {500, 200}, {}, 3, 2, 200, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto scripted = std::make_shared<Scripted>(tc.script);
    Config conf;
    conf.RetryOpt.Count = tc.count;
    conf.RetryOpt.StatusCode = tc.listed;
    auto c = Make(scripted, Configured(), conf);
    auto res = c->Object.Head(nullptr, "k");
    EXPECT_EQ(scripted->Count(), tc.attempts);
    // The answer is reachable from success and failure alike, so one check of the final status
    // serves all rows.
    ASSERT_TRUE(trelkit::AnswerOf(res));
    EXPECT_EQ(trelkit::AnswerOf(res)->StatusCode, tc.finalStatus);
    EXPECT_EQ(res.has_value(), tc.ok);
    if (!res) {
      // The service error itself, not a list of the attempts' errors.
      ASSERT_NE(trelkit::AsErrorResponse(res.error()), nullptr);
    }
  }
}

TEST_F(InternalClientTest, PausesBetweenAttemptsOnly) {
  // n attempts have n - 1 pauses between them: 3 gives 2, and both 1 and 0 give none. A pause
  // after the last attempt would only delay the error.
  for (const auto& [count, pauses] : std::vector<std::pair<int, size_t>>{{3, 2}, {1, 0}, {0, 0}}) {
    SCOPED_TRACE(count);
    auto clock = std::make_shared<cx_common::StepClock>();
    Config conf;
    conf.RetryOpt.Count = count;
    conf.RetryOpt.Interval = std::chrono::seconds(1);
    auto scripted = std::make_shared<Scripted>(std::vector<int>{503});
    auto c = Make(scripted, Configured(), conf, clock);
    EXPECT_FALSE(c->Object.Head(nullptr, "k").has_value());
    EXPECT_EQ(scripted->Count(), std::max<size_t>(1, static_cast<size_t>(count)));
    ASSERT_EQ(clock->Sleeps().size(), pauses);
    // Each pause equals the configured interval, so the wait does not grow from one attempt to the
    // next.
    for (const auto& p : clock->Sleeps()) EXPECT_EQ(p, std::chrono::seconds(1));
  }
}

TEST_F(InternalClientTest, StreamBodyGetsOneAttempt) {
  auto scripted = std::make_shared<Scripted>(std::vector<int>{503});
  auto c = Make(scripted, Configured());
  sendOptions so;
  so.uri = "/k";
  so.method = "PUT";
  // The policy turns replays off for uploads, because a stream that has been read cannot be sent
  // again. The 503 would otherwise be retried, as the Head calls in this file show.
  so.body = fennic::StringBody("data");
  auto res = c->doRetry(nullptr, so);
  EXPECT_EQ(scripted->Count(), 1u);
  ASSERT_TRUE(trelkit::AnswerOf(res));
  EXPECT_EQ(trelkit::AnswerOf(res)->StatusCode, 503);
}

TEST_F(InternalClientTest, LegacyEndpointFailsAtOnce) {
  // The host belongs to the legacy family and "bkt" is no bucket label, so checkURL refuses the
  // endpoint built from this instance.
  consumer_->instances = {{"legacy", "bkt.abc.vb.myvabo.com", 80}};
  auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
  auto c = Make(scripted, Registry());
  auto res = c->Object.Head(nullptr, "k");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(trelkit::IsInvalidBucketErr(res.error()));
  // One lookup shows that the refusal ends the call at once, unlike a failed lookup, which the
  // next attempt repeats.
  EXPECT_EQ(consumer_->lookups, 1);
  EXPECT_EQ(scripted->Count(), 0u);
}

TEST_F(InternalClientTest, EndpointFailingEveryAttemptGivesThatError) {
  {
    factoryFail_ = "no servers";
    auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
    auto c = Make(scripted, Registry());
    auto res = c->Object.Head(nullptr, "k");
    ASSERT_FALSE(res.has_value());
    // The caller gets the last attempt's own error, not a record that gathers all three, because
    // the policy leaves gathering off.
    ASSERT_EQ(trelkit::AsRetryError(res.error()), nullptr);
    EXPECT_EQ(res.error().Message(),
              "fail to create ConsumerAPI by default configuration, err is no servers");
    EXPECT_EQ(trelkit::AnswerOf(res), nullptr);
    EXPECT_EQ(factoryCalls_, 3);  // a failed creation is tried again by the next attempt
    EXPECT_EQ(scripted->Count(), 0u);
  }
  {
    // The factory works from here on and the consumer fails instead. Nothing reached the consumer
    // in the block above, so its count of 3 belongs to this call alone.
    factoryFail_.reset();
    consumer_->fail = "service not found";
    auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
    auto c = Make(scripted, Registry());
    auto res = c->Object.Head(nullptr, "k");
    ASSERT_FALSE(res.has_value());
    ASSERT_EQ(trelkit::AsRetryError(res.error()), nullptr);
    EXPECT_EQ(res.error().Message(), "fail to sync GetOneInstance, err is service not found");
    EXPECT_EQ(consumer_->lookups, 3);
    EXPECT_EQ(scripted->Count(), 0u);
  }
}

// ---- endpoint choice ----------------------------------------------------------------------------

TEST_F(InternalClientTest, ConfiguredURLOnEveryAttemptWithoutRegistry) {
  auto scripted = std::make_shared<Scripted>(std::vector<int>{503});
  auto c = Make(scripted, Configured());
  EXPECT_FALSE(c->Object.Head(nullptr, "k").has_value());
  auto sent = scripted->Sent();
  // Three attempts with an untouched Config: that is the default count which other tests here rely
  // on.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(r.url, std::string(kEndpoint) + "/k");
  // With a configured URL the registry must not be touched at all, not even to create its service.
  EXPECT_EQ(factoryCalls_, 0);
  EXPECT_EQ(VestrelServiceCreations(), 0);
}

TEST_F(InternalClientTest, RegistryInstancePerAttempt) {
  consumer_->instances = {{"a", "127.0.0.1", 1001}, {"b", "127.0.0.1", 1002}};
  auto scripted = std::make_shared<Scripted>(std::vector<int>{503});
  auto c = Make(scripted, Registry());
  EXPECT_FALSE(c->Object.Head(nullptr, "k").has_value());
  auto sent = scripted->Sent();
  ASSERT_EQ(sent.size(), 3u);
  // Every attempt asks again and so moves on: first, second, then round to the first instance.
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:1001/k");
  EXPECT_EQ(sent[1].url, "http://127.0.0.1:1002/k");
  EXPECT_EQ(sent[2].url, "http://127.0.0.1:1001/k");
  EXPECT_EQ(consumer_->last.FlowID, 1);
  EXPECT_EQ(consumer_->last.Namespace, "Production");
  EXPECT_EQ(consumer_->last.Service, "vabo.internal");
  EXPECT_EQ(consumer_->last.LbPolicy, "weightedRandom");
  // The three lookups share one service; only the choice of instance is repeated.
  EXPECT_EQ(VestrelServiceCreations(), 1);
}

TEST_F(InternalClientTest, PolicyAsksEachAttemptsEndpointAndRetriesOnlyListedStatuses) {
  consumer_->instances = {{"a", "127.0.0.1", 1001}, {"b", "127.0.0.1", 1002}};
  struct Case {
    std::string name;
    std::vector<int> script;
    std::vector<int> listed;
    std::vector<std::string> urls;  // one per attempt
    size_t pauses;
    bool ok;
  };
  // The rows depend on their order. The first uses lookups 0, 1 and 2, so the second starts at
  // lookup 3, and 3 % 2 = 1 selects port 1002.
  const std::vector<Case> cases = {
      {"listed 404 twice, then an answer",
       {404, 404, 200},
       {404},
       {"http://127.0.0.1:1001/k", "http://127.0.0.1:1002/k", "http://127.0.0.1:1001/k"},
       2,
       true},
      {"unlisted 404 ends the call on its first endpoint", {404}, {}, {"http://127.0.0.1:1002/k"}, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto clock = std::make_shared<cx_common::StepClock>();
    Config conf;
    conf.RetryOpt.Interval = std::chrono::milliseconds(300);
    conf.RetryOpt.StatusCode = tc.listed;
    auto scripted = std::make_shared<Scripted>(tc.script);
    auto c = Make(scripted, Registry(), conf, clock);
    auto res = c->Object.Head(nullptr, "k");
    EXPECT_EQ(res.has_value(), tc.ok);
    auto sent = scripted->Sent();
    ASSERT_EQ(sent.size(), tc.urls.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].url, tc.urls[i]) << i;
      EXPECT_FALSE(sent[i].headers.Has("X-Vabo-Sdk-Retry")) << i;
    }
    // Two pauses for three attempts and none for a single one, each of the configured 300 ms.
    ASSERT_EQ(clock->Sleeps().size(), tc.pauses);
    for (const auto& p : clock->Sleeps()) EXPECT_EQ(p, std::chrono::milliseconds(300));
  }
}

TEST_F(InternalClientTest, FirstOfSeveralInstancesIsUsedAndLogged) {
  // Returns the complete list from one lookup, so the choice among several instances is left to
  // the client's side.
  consumer_->whole = true;
  consumer_->instances = {{"one", "127.0.0.1", 2001}, {"two", "127.0.0.1", 2002}, {"three", "127.0.0.1", 2003}};
  auto c = Make(std::make_shared<Scripted>(std::vector<int>{200}), Registry());
  auto u = c->GetOneInstance();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "http://127.0.0.1:2001");
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  // Only the beginning is compared, because the time taken differs from run to run.
  EXPECT_TRUE(log[0].starts_with("success to sync GetOneInstance, count is 3, consume is ")) << log[0];
  EXPECT_EQ(log[1], "sync instance is id=one, address=127.0.0.1:2001\n");
}

TEST_F(InternalClientTest, EmptyAnswerIsAnErrorAndNamesNoInstance) {
  // The consumer keeps its empty list, so the lookup itself succeeds but brings no instance.
  auto c = Make(std::make_shared<Scripted>(std::vector<int>{200}), Registry());
  auto u = c->GetOneInstance();
  ASSERT_FALSE(u.has_value());
  EXPECT_NE(u.error().Message().find("no instance"), std::string::npos);
  // No line may claim a chosen instance when there was none.
  for (const auto& line : Log()) EXPECT_EQ(line.find("sync instance is"), std::string::npos) << line;
}

TEST_F(InternalClientTest, ConcurrentFirstLookupsCreateOneService) {
  consumer_->instances = {{"a", "127.0.0.1", 1001}};
  auto c = Make(std::make_shared<Scripted>(std::vector<int>{200}), Registry());
  constexpr int kTasks = 8;
  // Holds each thread until all eight have arrived, so that their first lookups overlap and
  // compete to create the service.
  std::latch start(kTasks);
  std::atomic<int> ok{0};
  {
    // The threads join when this vector goes out of scope, so the counters below are read after
    // all of them have finished.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&] {
        start.arrive_and_wait();
        if (auto u = c->GetOneInstance(); u && u->String() == "http://127.0.0.1:1001") ++ok;
      });
    }
  }
  EXPECT_EQ(ok, kTasks);
  EXPECT_EQ(factoryCalls_, 1);
  EXPECT_EQ(VestrelServiceCreations(), 1);
  // Creation is shared but lookups are not: eight callers make eight.
  EXPECT_EQ(consumer_->lookups, kTasks);
}

TEST_F(InternalClientTest, FailedLookupFailsOnlyThatRequest) {
  consumer_->instances = {{"a", "127.0.0.1", 1001}};
  consumer_->fail = "registry down";
  auto scripted = std::make_shared<Scripted>(std::vector<int>{200});
  auto c = Make(scripted, Registry());
  EXPECT_FALSE(c->Object.Head(nullptr, "k").has_value());
  // The service from the failed call is still in place, so this shows that a lookup error is not
  // remembered.
  consumer_->fail.reset();
  auto res = c->Object.Head(nullptr, "k");
  EXPECT_TRUE(res.has_value());
  // The one request belongs to the second call; the first never had an endpoint to send to.
  ASSERT_EQ(scripted->Count(), 1u);
  EXPECT_EQ(scripted->Sent()[0].url, "http://127.0.0.1:1001/k");
}

// ---- user config --------------------------------------------------------------------------------

TEST(ScatterTransportTest, SettingsOfBothVariants) {
  using std::chrono::seconds;
  struct Case {
    const char* variant;
    fennic::CurlOptions o;
    seconds idle;
  } cases[] = {
      {"public", trelkit::DNSScatterOptions(), seconds(60)},
      {"internal", DNSScatterOptions(), seconds(90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_TRUE(c.o.scatter_dial);
    EXPECT_FALSE(c.o.resolver);     // the system resolver
    EXPECT_FALSE(c.o.start_index);  // the process-wide random start
    EXPECT_EQ(c.o.connect_timeout, seconds(30));
    EXPECT_EQ(c.o.keepalive, seconds(30));
    EXPECT_EQ(c.o.tls_handshake_timeout, seconds(10));
    EXPECT_EQ(c.o.max_idle_conns, 100u);
    EXPECT_EQ(c.o.idle_conn_timeout, c.idle);
    EXPECT_EQ(c.o.expect_continue_timeout, seconds(1));
    EXPECT_TRUE(c.o.proxy_from_environment);
    EXPECT_TRUE(c.o.proxy.empty());
  }
  // Two separate transports are needed, since one object could not apply two idle times.
  EXPECT_NE(DNSScatterTransport(), trelkit::DNSScatterTransport());
  EXPECT_EQ(DNSScatterTransport(), DNSScatterTransport());  // one per process
}

TEST(UserConfigTest, ParsesEveryKeyAndDefaults) {
  auto full = ParseUserConfig(
      "host: bkt-1.vb.internal\nsid: AKID\nskey: s\nuse_vestrel: true\nurl: http://127.0.0.1:80\n"
      "vestrel:\n  namespace: Production\n  service: vabo.internal\n");
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->Host, "bkt-1.vb.internal");
  EXPECT_EQ(full->SID, "AKID");
  EXPECT_EQ(full->SKey, "s");
  EXPECT_TRUE(full->UseVestrel);
  EXPECT_EQ(full->URL, "http://127.0.0.1:80");
  EXPECT_EQ(full->Vestrel.Namespace, "Production");
  EXPECT_EQ(full->Vestrel.Service, "vabo.internal");

  // Missing keys are no error: text stays empty and the registry stays off, so a URL alone makes a
  // usable configuration.
  auto partial = ParseUserConfig("url: http://127.0.0.1:81\n");
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->UseVestrel);
  EXPECT_EQ(partial->Host, "");
  EXPECT_EQ(partial->Vestrel.Service, "");
}

TEST(UserConfigTest, BadDocumentsAreErrors) {
  // In turn: a word that is not a boolean, a list in place of a mapping, a list at the top level,
  // an unfinished list, and a mapping where text is expected.
  for (const std::string doc : {"use_vestrel: maybe\n", "vestrel: [1, 2]\n", "- a\n- b\n", "url: [\n", "host: {a: 1}\n"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(ParseUserConfig(doc).has_value());
  }
  EXPECT_FALSE(LoadUserConfig(std::string(CX_TESTDATA_DIR) + "/no-such-file.yaml").has_value());
}

// ---- against the stand-in -----------------------------------------------------------------------

TEST_F(InternalClientTest, OperationsAgainstStandIn) {
  // The objects are put by the public client, read by this one: the stand-in takes either form.
  ::testing_vabo::Options so;
  so.signing_form = ::testing_vabo::SigningForm::Either;
  auto ops = trelkit::testutil::StartOps(std::move(so));
  ASSERT_TRUE(ops.server);
  for (const auto& [key, data] : std::vector<std::pair<std::string, std::string>>{
           {"dir/one.txt", "first"}, {"dir/two.txt", "second!"}, {"other.txt", "x"}}) {
    ASSERT_TRUE(ops.client->Object.Put(nullptr, key, fennic::StringBody(data)).has_value()) << key;
  }
  HttpClient h;
  h.Transport = NewAuthorizationTransport(trelkit::testutil::kKeyId, trelkit::testutil::kSecret, ops.rec);
  UserConfig uc;
  uc.URL = ops.server->Endpoint();
  // The Host field names the bucket; its port is not needed.
  uc.Host = std::string(trelkit::testutil::kBucket) + ".vb.internal";
  auto c = NewClient(h, uc);

  BucketGetOptions lo;
  // Leaves out "other.txt", so two of the three stored objects are expected.
  lo.Prefix = "dir";
  auto page = c->Bucket.Get(nullptr, &lo);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->Result.Contents.size(), 2u);
  EXPECT_EQ(page->Result.Contents[0].Key, "dir/one.txt");
  EXPECT_EQ(page->Result.Contents[1].Key, "dir/two.txt");
  EXPECT_EQ(page->Result.Contents[1].Size, 7);

  struct Progress final : trelkit::ProgressListener {
    void ProgressChangedCallback(const trelkit::ProgressEvent& e) override {
      total = e.TotalBytes;
      // Takes the maximum, so the order of the events does not matter; the start value of -1 for
      // `total` shows whether any event arrived.
      consumed = std::max(consumed, e.ConsumedBytes);
    }
    int64_t total = -1, consumed = 0;
  };
  auto progress = std::make_shared<Progress>();
  ObjectGetOptions go;
  go.Listener = progress;
  auto got = c->Object.Get(nullptr, "dir/two.txt", &go);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The body has to be read to its end before the progress totals are compared with the 7 bytes of
  // "second!".
  auto body = fennic::ReadAll(*trelkit::AnswerOf(got)->Body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "second!");
  EXPECT_EQ(progress->total, 7);
  EXPECT_EQ(progress->consumed, 7);

  auto head = c->Object.Head(nullptr, "dir/one.txt");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(trelkit::AnswerOf(head)->Header.Get("Content-Length"), "5");

  const uint64_t before = ops.server->RequestCount();
  auto missing = c->Object.Head(nullptr, "dir/none.txt");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(trelkit::AnswerOf(missing));
  EXPECT_EQ(trelkit::AnswerOf(missing)->StatusCode, 404);
  EXPECT_EQ(ops.server->RequestCount() - before, 1u);

  ASSERT_TRUE(ops.server->AddFault(trelkit::testutil::StatusFault("HEAD", 2, 503)).has_value());
  // A 503 is retried by default, so the call still ends in success.
  auto recovered = c->Object.Head(nullptr, "dir/one.txt");
  EXPECT_TRUE(recovered.has_value());

  // Keys that are empty or mere path steps are refused with an error of their own.
  for (const std::string bad : {"", ".", ".."}) {
    auto r = c->Object.Get(nullptr, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(trelkit::IsObjectKeySimplifyCheckErr(r.error()));
  }
  // At most one version id is accepted, so two of them fail as wrong parameters.
  EXPECT_EQ(c->Object.Get(nullptr, "k", nullptr, {"v1", "v2"}).error().Text(), "wrong params");
}

}  // namespace
}  // namespace internal_trelkit
