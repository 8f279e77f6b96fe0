#include "worker/pkg/transfer/vabo/downloader.h"

#include <gtest/gtest.h>

#include "framework/cx_logger/builder.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/log_sink.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/standin.h"
#include "testing/vestrel/consumer.h"
#include "trelkit/auth.h"
#include "trelkit/object.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"

namespace worker::transfer::vabo {
namespace {

using cx_common::ErrorKind;

constexpr char kKeyId[] = "AKIDsource";
constexpr char kSecret[] = "source-secret";
constexpr char kBucket[] = "src-1250000000";
constexpr char kRegion[] = "ap-test";
// Must match what the default public template gives for kBucket and kRegion; change the three
// together.
constexpr char kBucketHost[] = "src-1250000000.vb.ap-test.vabocloud.com";

// Stands in for the job's counter: it wraps the body so that bytes read are added to the chunk's
// StatisticBytes.
BodyCounter Counter() {
  return [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) -> fennic::BodyReaderPtr {
    return transfertest::CountInto(tn.StatisticBytes, std::move(body));
  };
}

struct Fixture {
  std::unique_ptr<testing_vabo::Server> server;
  std::shared_ptr<testing_support::RedirectTransport> wire;
  // One sink per fixture, so a test's log counts start from zero.
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  std::atomic<int> heads{0};

  // A constructor cannot use ASSERT to stop the test, so a failed start leaves server null and
  // tests that need it check that first.
  explicit Fixture(bool ignoreRange = false) {
    testing_vabo::Options o;
    o.credentials = {{kKeyId, kSecret}};
    o.buckets = {kBucket};
    o.auto_create_buckets = false;
    o.ignore_range = ignoreRange;
    auto s = testing_vabo::Server::Start(o);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server = std::move(*s);
    wire = std::make_shared<testing_support::RedirectTransport>(server->Endpoint(), fennic::NewCurlTransport());
  }

  Options Opts() {
    Options o;
    o.counter = Counter();
    o.transport = wire;
    // Replaces the job metrics. It captures the fixture, which therefore has to outlive
    // downloaders made with these options.
    o.countHead = [this](const std::string&) { ++heads; };
    o.logger = cx_logger::NewConsoleLogger(sink);
    return o;
  }

  // Goes over the same wire as the downloader, so the PUT shows up in the recorded requests and in
  // the server's count.
  void Put(const std::string& key, const std::string& body) {
    trelkit::BaseURL b;
    b.BucketURL = *trelkit::Url::Parse(std::string("https://") + kBucketHost);
    trelkit::HttpClient http;
    http.Transport = std::make_shared<trelkit::AuthorizationTransport>(kKeyId, kSecret, "", wire);
    auto c = trelkit::NewClient(b, std::move(http));
    auto r = c->Object.Put(cx_common::Background(), key, fennic::StringBody(body));
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // Returns null after recording the failure, so callers must assert the pointer before using it.
  std::shared_ptr<Downloader> Make(Options o) {
    auto d = New(kKeyId, kSecret, kRegion, kBucket, "job-1", std::move(o));
    if (!d) {
      ADD_FAILURE() << d.error().Text();
      return nullptr;
    }
    return *d;
  }
};

Task TaskFor(const std::string& key, int64_t size) {
  Task t;
  t.TaskId = "job-1";
  t.FilePath = key;
  t.Size = size;
  t.SrcBucket = kBucket;
  return t;
}

// Steps through the alphabet by 7: a, h, o, v, c and so on. As 7 and 26 share no factor, the
// pattern repeats only after 26 bytes, so a range read at a slightly wrong offset differs from the
// expected bytes.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(VaboDownloader, KeepsTheSourceContract) {
  Fixture f;
  ASSERT_TRUE(f.server);
  const std::string body = Content(300000);
  // The space and the plus sign in the key check that it is escaped on the way out and still names
  // the same object.
  f.Put("dir/obj ect+1", body);
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->BaseURL(), std::string("https://") + kBucketHost);
  // The shared contract check makes the reads; the lines after it look at what went over the wire.
  auto st = transfertest::CheckTransInMem(*d, TaskFor("dir/obj ect+1", static_cast<int64_t>(body.size())), body);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_GE(f.heads.load(), 1);
  // A whole-object read sends no Range; a ranged one sends exactly its bytes.
  bool sawWhole = false, sawRange = false;
  for (const auto& s : f.wire->Take()) {
    // Skips the fixture's PUT and the HEADs.
    if (s.method != "GET") continue;
    (s.headers.Has("Range") ? sawRange : sawWhole) = true;
    // The requests end up at a local port, yet must still name the bucket's host.
    EXPECT_EQ(s.headers.Get("Host"), kBucketHost);
  }
  EXPECT_TRUE(sawWhole);
  EXPECT_TRUE(sawRange);
}

// Checks only the addresses worked out by New, so no request is sent and the server is not
// asserted. A region in domain form wins over UseInternalDomain: the last row sets it and still
// keeps its own https endpoint.
TEST(VaboDownloader, WhereTheClientPoints) {
  Fixture f;
  const struct {
    std::string region;
    bool internal;
    std::string base;
  } rows[] = {
      {"ap-test", false, "https://src-1250000000.vb.ap-test.vabocloud.com"},
      {"ap-test", true, "http://src-1250000000.vb-internal.ap-test.vabo-cloud.net"},
      {"src-1250000000.custom.example.com", false, "http://src-1250000000.custom.example.com"},
      {"https://src-1250000000.custom.example.com", true, "https://src-1250000000.custom.example.com"},
  };
  for (const auto& r : rows) {
    Options o = f.Opts();
    o.settings.UseInternalDomain = r.internal;
    auto d = New(kKeyId, kSecret, r.region, kBucket, "job", o);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)->BaseURL(), r.base) << r.region;
    // The 3 skips the separator: in an http URL it is found at 4, so the host begins at 7.
    EXPECT_EQ((*d)->config().Host, r.base.substr(r.base.find("://") + 3)) << r.region;
  }
  Options none = f.Opts();
  none.counter = nullptr;
  EXPECT_FALSE(New(kKeyId, kSecret, kRegion, kBucket, "job", none).has_value());
}

// Counts requests per answer, to tell the storage client's own retries from the second attempt
// made for a chunk.
TEST(VaboDownloader, AttemptsByAnswer) {
  Fixture f;
  ASSERT_TRUE(f.server);
  f.Put("k", Content(100));
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  const Task task = TaskFor("k", 100);
  transfertest::CountingBucket bucket;

  // A HEAD of a missing object fails at once and is not to be tried again.
  uint64_t before = f.server->RequestCount();
  auto missing = d->DownloadMeta(nullptr, TaskFor("nope", 0), bucket);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().PeerStatus(), 404);
  EXPECT_FALSE(d->CheckErrorCanRetry(missing.error()));
  // One request in all: neither the storage client nor DownloadMeta repeats a HEAD answered with
  // 404.
  EXPECT_EQ(f.server->RequestCount() - before, 1u);

  // How many requests one storage call makes on a 500 (its own retries).
  testing_vabo::FaultSpec busy;
  busy.method = "GET";
  // More than the retries can use up, so the fault does not run out and let a later try succeed.
  busy.times = 1000;
  busy.status = 500;
  ASSERT_TRUE(f.server->AddFault(busy).has_value());
  // Calling the storage client directly leaves out the chunk attempts, so only its own retries are
  // measured.
  auto chosen = d->GetClient();
  ASSERT_TRUE(chosen.has_value());
  before = f.server->RequestCount();
  (void)chosen->client->Object.Get(cx_common::Background(), "k");  // measured only by its requests
  const uint64_t perCall = f.server->RequestCount() - before;
  ASSERT_GE(perCall, 1u);

  // Refusals such as 403 and 404 end the chunk after one request. 500 and 503 get two attempts,
  // each costing perCall requests: if one call makes 3, the chunk makes 6.
  const struct {
    int status;
    uint64_t wantRequests;
  } rows[] = {{403, 1}, {404, 1}, {500, 2 * perCall}, {503, 2 * perCall}, {301, 2}};
  for (const auto& r : rows) {
    // The previous fault still has most of its 1000 uses left and has to go before the next status
    // is set.
    f.server->ClearFaults();
    testing_vabo::FaultSpec fault;
    fault.method = "GET";
    fault.times = 1000;
    fault.status = r.status;
    ASSERT_TRUE(f.server->AddFault(fault).has_value());
    // A new chunk for each row, so nothing recorded on it by one failure carries into the next.
    // Bounds are inclusive: 10 to 19 is ten bytes.
    auto tn = transfertest::ChunkFor(task, 10, 19);
    before = f.server->RequestCount();
    auto got = d->Download(nullptr, task, *tn, bucket);
    ASSERT_FALSE(got.has_value()) << r.status;
    if (r.status != 301) {
      EXPECT_EQ(f.server->RequestCount() - before, r.wantRequests) << r.status;
    } else {
      // Not followed: the answer itself fails the attempt, and no other host is asked.
      EXPECT_GE(f.server->RequestCount() - before, 1u);
    }
  }
  f.server->ClearFaults();

  // An ended context sends nothing.
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  // Cancelled before the call, so the count below shows that Download checks the context ahead of
  // its first request.
  cancel();
  auto tn = transfertest::ChunkFor(task, 0, 9);
  before = f.server->RequestCount();
  auto canceled = d->Download(ctx, task, *tn, bucket);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Kind(), ErrorKind::kCancelled);
  EXPECT_EQ(f.server->RequestCount(), before);
  EXPECT_EQ(f.sink->Count("Download canceled"), 1u);
}

TEST(VaboDownloader, AServerThatIgnoresTheRangeFailsTheChunk) {
  Fixture f(/*ignoreRange=*/true);
  ASSERT_TRUE(f.server);
  f.Put("k", Content(100));
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  transfertest::CountingBucket bucket;
  auto tn = transfertest::ChunkFor(TaskFor("k", 100), 10, 19);
  auto got = d->Download(nullptr, TaskFor("k", 100), *tn, bucket);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kUnavailable)) << got.error().Text();
  EXPECT_TRUE(d->CheckErrorCanRetry(got.error()));
  // Sampling must refuse such an answer too, even for 0-9, where the body does begin with the
  // right bytes.
  auto sample = d->DownloadSample(nullptr, TaskFor("k", 100), bucket, {"0-9"});
  EXPECT_FALSE(sample.has_value());
}

// Route addressing with scripted answers, for the paths a real route service rarely takes.
class ScriptedRoute final : public ruvo::RouteService {
 public:
  // The three answers are public and may be changed between calls, as the downloader holds this
  // same object: all serves the filling of clients in New, one the address picked for a read, and
  // grant the permit.
  cx_common::Result<std::vector<std::string>> all = std::vector<std::string>{};
  cx_common::Result<std::string> one = std::string();
  bool grant = true;
  cx_common::Result<std::vector<std::string>> GenerateAllByRegion(const std::string&) override { return all; }
  cx_common::Result<std::string> GenRuvoAddrByRegion(const std::string&) override { return one; }
  bool RuvoQpsTake(const std::string&) override { return grant; }
  void UpdateSvr(const std::string&, int32_t, uint64_t) override {}
};

// Walks through the failures in the order a request meets them: no addresses at construction, no
// address for a read, then no permit.
TEST(VaboDownloader, RouteAddressingFailures) {
  Fixture f;
  ASSERT_TRUE(f.server);
  f.Put("k", Content(100));
  auto route = std::make_shared<ScriptedRoute>();
  Options o = f.Opts();
  o.route = route;
  auto empty = New(kKeyId, kSecret, kRegion, kBucket, "job", o);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), kClientsWithRuvoIsEmpty);
  // The service's own error must come through unchanged, not be replaced by the one for an empty
  // list.
  route->all = cx_common::Fail(ErrorKind::kNotFound, "RegionHasNoRuvoConfig:ap-test");
  auto noRegion = New(kKeyId, kSecret, kRegion, kBucket, "job", o);
  ASSERT_FALSE(noRegion.has_value());
  EXPECT_EQ(noRegion.error().Text(), "RegionHasNoRuvoConfig:ap-test");

  const std::string addr = "127.0.0.1:" + std::to_string(f.server->Port());
  // New needs at least one address to succeed; the failures that follow are then those of single
  // reads.
  route->all = std::vector<std::string>{addr};
  auto d = New(kKeyId, kSecret, kRegion, kBucket, "job", o);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  transfertest::CountingBucket bucket;
  const Task task = TaskFor("k", 100);

  route->one = cx_common::Fail(ErrorKind::kUnavailable, "registry down");
  auto meta = (*d)->DownloadMeta(nullptr, task, bucket);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().Text(), "GetAddFromRuvoError:registry down");
  EXPECT_TRUE((*d)->CheckErrorCanRetry(meta.error()));
  // A successful answer that holds an empty address must fail as well, with its own text.
  route->one = std::string();
  meta = (*d)->DownloadMeta(nullptr, task, bucket);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().Text(), "GetAddFromRuvoError:AddrIsEmpty");

  // The address is good again, so the refused permit is the one thing left to stop the reads.
  route->one = addr;
  route->grant = false;
  const uint64_t before = f.server->RequestCount();
  meta = (*d)->DownloadMeta(nullptr, task, bucket);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().Text(), kRuvoQpsTakeError);
  auto tn = transfertest::ChunkFor(task, 0, 0);
  auto read = (*d)->Download(nullptr, task, *tn, bucket);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), kRuvoQpsTakeError);
  EXPECT_FALSE((*d)->DownloadSample(nullptr, task, bucket, {"0-9"}).has_value());
  // A permit is asked for before sending, so a refusal leaves the server untouched.
  EXPECT_EQ(f.server->RequestCount(), before);
  // One line each from DownloadMeta, Download and DownloadSample; a further attempt at the chunk
  // would have logged a fourth.
  EXPECT_EQ(f.sink->Count("RuvoQpsTakeError"), 3u);
}

TEST(VaboDownloader, RouteAddressesCarryTheBucketHostAndReportEachHead) {
  Fixture f;
  ASSERT_TRUE(f.server);
  const std::string body = Content(5000);
  f.Put("k", body);
  auto consumer = std::make_shared<testing_vestrel::Consumer>();
  // The registry entry and the region's entry in RuvoMap below must carry the same 7:8, or the
  // region would lead to no instance.
  consumer->SetInstances("Production", "7:8", {{"127.0.0.1", static_cast<uint32_t>(f.server->Port())}});
  conf::RuvoConfig rc;
  rc.Open = true;
  rc.Qps = 1000;
  rc.RuvoMap = {{kRegion, "7:8"}};
  auto addressing = ruvo::Addressing::Make(rc, ruvo::Api::New(consumer), cx_logger::NewConsoleLogger(f.sink));
  ASSERT_TRUE(addressing.has_value());
  Options o = f.Opts();
  o.route = *addressing;
  o.transport = fennic::NewCurlTransport();  // straight to the address
  auto d = New(kKeyId, kSecret, kRegion, kBucket, "job", o);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  auto st = transfertest::CheckTransInMem(**d, TaskFor("k", 5000), body);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  transfertest::CountingBucket bucket;
  // Must stay the last call made, since the check on the final reported result relies on it.
  EXPECT_FALSE((*d)->DownloadMeta(nullptr, TaskFor("missing", 0), bucket).has_value());
  const auto results = consumer->CallResults();
  // At least one success from the contract check and the failure of the missing object.
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results.front().status, vestrel::api::kRetSuccess);
  EXPECT_EQ(results.back().status, vestrel::api::kRetFail);  // the missing object's HEAD
}

}  // namespace
}  // namespace worker::transfer::vabo
