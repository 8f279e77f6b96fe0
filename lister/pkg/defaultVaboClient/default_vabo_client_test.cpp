#include "lister/pkg/defaultVaboClient/default_vabo_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "framework/fennic/curl_transport.h"
#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "lister/pkg/metrics/metrics.h"
#include "lister/tools/aesTool/aes_tool.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/support/to_peer_testing.h"
#include "testing/vabo/standin.h"
#include "trelkit/reader.h"

namespace lister::defaultVaboClient {
namespace {

namespace dravo = service::models::dravo;
using ::lister::lister::listing_fixture::LogSink;

// Enciphering in the fakes and decrypting in the code under test must use this same key.
constexpr char kCipherKey[] = "cipher-key-1";

// The control-plane calls the default client makes, answered from scripts.
class FakeApi final : public service::apicall::ApiCallIf {
 public:
  // Public, because tests take it themselves when they change tmp directly.
  std::mutex mu;
  int accountFailures = 0;  // the first calls that fail
  std::optional<int64_t> area = 0;  // nullopt: an answer without "Response"
  int accountCalls = 0;
  bool tmpFails = false;
  dravo::TmpSecretResult tmp;
  std::vector<std::string> tmpJobs;

  cx_common::Result<std::shared_ptr<dravo::DescribeAccountInfoResp>> DescribeAccountInfo() override {
    std::lock_guard lock(mu);
    // The count rises on failed calls too: with accountFailures at 3, calls one to three fail, the
    // fourth answers, and accountCalls ends at 4.
    if (accountCalls++ < accountFailures) return cx_common::Fail("control plane unreachable");
    auto r = std::make_shared<dravo::DescribeAccountInfoResp>();
    if (area) r->Response = dravo::AccountInfoResult{std::string("req-a"), *area};
    return r;
  }
  cx_common::Result<std::shared_ptr<dravo::DescribeTmpSecretResp>> DescribeTmpSecret(const std::string& jobId) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so refused requests are listed as well.
    tmpJobs.push_back(jobId);
    if (tmpFails) return cx_common::Fail("DescribeTmpSecret refused");
    auto r = std::make_shared<dravo::DescribeTmpSecretResp>();
    r->Response = tmp;
    return r;
  }
  // The default client calls only the two methods above; the rest of the interface just reports
  // failure.
  cx_common::Result<int32_t> GetStatus(const std::string&) override { return cx_common::Fail("unused"); }
  cx_common::Result<std::optional<dravo::JobInfo>> GetTask(const std::string&) override {
    return cx_common::Fail("unused");
  }
  cx_common::Status ReportJobScanInfo(const std::string&, int64_t, int64_t) override { return cx_common::Fail("unused"); }
  cx_common::Status ReportJobSliceInfo(const std::string&, const std::string&, int64_t, int64_t, int64_t) override {
    return cx_common::Fail("unused");
  }
  cx_common::Status ReportJobStopReason(const std::string&, const std::string&) override {
    return cx_common::Fail("unused");
  }
  bool ReportTaskProgress(service::models::task::Task&, const cx_logger::Logger&) override { return false; }
  bool ReportTaskResultUploadState(const std::string&, const std::string&) override { return false; }
  cx_common::Result<bool> ReportTaskState(const std::string&, const std::string&) override {
    return cx_common::Fail("unused");
  }

  // Takes clear text and enciphers each field, because getTmpSecret decrypts all three.
  void SetTmp(const std::string& id, const std::string& key, const std::string& token) {
    std::lock_guard lock(mu);
    tmp.RequestId = "req-t";
    tmp.TmpSecretId = ::testing_cloudapi::EncipherSecret(id, kCipherKey);
    tmp.TmpSecretKey = ::testing_cloudapi::EncipherSecret(key, kCipherKey);
    tmp.SessionToken = ::testing_cloudapi::EncipherSecret(token, kCipherKey);
  }
};

// Records the credentials each request is signed with; answers nothing.
class SignedBy final : public fennic::Transport {
 public:
  // Sits under the signing transport, so the headers it sees are already signed. Only the latest
  // request is kept, and a request that fails before reaching it leaves the record unchanged.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    std::lock_guard lock(mu_);
    auto auth = req.headers.Find("Authorization");
    auto token = req.headers.Find("x-vabo-security-token");
    // A header that is absent is recorded as an empty string.
    last_ = {auth ? std::string(*auth) : "", token ? std::string(*token) : "", req.url};
    return cx_common::Fail("recorded only");
  }
  struct Seen {
    std::string auth, token, url;
  };
  Seen Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  Seen last_;
};

// Outer mode with no region or bucket, so credentials come per job, and a host without "test", so
// the account is queried. The three account ids differ, which lets the bucket name show the branch
// Init took.
Settings Base() {
  Settings s;
  s.host = "dravo.vabocloud.com";
  s.mode = 1;
  s.internationalAppId = 1300000001;
  s.domesticAppId = 1250000002;
  s.testAppId = 1250000003;
  s.internationalRegion = "ap-singapore";
  s.domesticRegion = "ap-guangzhou";
  s.exRegion = "ap-beijing";
  s.exBucket = "forms-1250000009";
  s.exSecretId = "AKIDex";
  s.exSecretKey = "ex-key";
  return s;
}

// Joins the fakes to Init. The globals share ownership of api and wire, so both outlive the
// fixture until another Init replaces them.
struct Fixture {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<SignedBy> wire = std::make_shared<SignedBy>();
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();

  // The decrypt key is process-wide, so the destructor has to replace it or it would carry over
  // into later tests.
  Fixture() { tools::aesTool::SetDecryptKey(kCipherKey); }
  ~Fixture() { tools::aesTool::SetDecryptKey(""); }

  void Start(Settings s) {
    Deps d;
    d.api = api;
    d.logger = cx_logger::NewConsoleLogger(sink);
    // With the step clock the retry pauses are recorded and can be read back through Sleeps.
    d.clock = clock;
    d.transport = wire;
    Init(std::move(s), std::move(d));
  }
  // The credentials and URL the client's request went out with.
  SignedBy::Seen Probe(const trelkit::ClientPtr& c) {
    (void)c->Object.Head(cx_common::Background(), "probe");
    // The Head call always fails on this transport and its result is ignored; what matters is the
    // recorded request.
    return wire->Last();
  }
};

TEST(DefaultVaboClient, InitAsksTheAccountEvery2sUntilAnswered) {
  Fixture f;
  f.api->accountFailures = 3;
  f.api->area = 1;
  f.Start(Base());
  // Three failures and one answer make four calls with three pauses between them, and area 1 then
  // selects the international id and region.
  EXPECT_EQ(f.api->accountCalls, 4);
  EXPECT_EQ(f.clock->Sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(2)));
  EXPECT_EQ(f.sink->Count("init Account fail"), 3u);
  EXPECT_EQ(DefaultBucket(), "migrate-1300000001");
  EXPECT_EQ(DefaultRegion(), "ap-singapore");
}

TEST(DefaultVaboClient, BucketAndRegionChoice) {
  struct Case {
    const char* name;
    std::function<void(Settings&, FakeApi&)> set;
    std::string bucket, region;
    int accountCalls;
  } cases[] = {
      {"domestic", [](Settings&, FakeApi& a) { a.area = 0; }, "migrate-1250000002", "ap-guangzhou", 1},
      {"international 2", [](Settings&, FakeApi& a) { a.area = 2; }, "migrate-1300000001", "ap-singapore", 1},
      {"no Response", [](Settings&, FakeApi& a) { a.area = std::nullopt; }, "migrate-1250000002", "ap-guangzhou", 1},
      {"test host", [](Settings& s, FakeApi&) { s.host = "dravo.test.example"; }, "migrate-1250000003", "", 0},
      {"accelerate", [](Settings& s, FakeApi&) { s.useAccelerateDomain = true; }, "migrate-1250000002",
       "accelerate", 1},
      {"configured", [](Settings& s, FakeApi&) { s.region = "ap-shanghai"; s.bucket = "own-1250000004"; },
       "own-1250000004", "ap-shanghai", 1},
  };
  for (const auto& c : cases) {
    // A new fixture per case starts with an empty request record, which the check for an empty URL
    // below depends on.
    Fixture f;
    Settings s = Base();
    c.set(s, *f.api);
    f.Start(s);
    EXPECT_EQ(DefaultBucket(), c.bucket) << c.name;
    EXPECT_EQ(DefaultRegion(), c.region) << c.name;
    // The configured case still makes one account call, because Init asks before it looks at the
    // configured pair; only the test host avoids it.
    EXPECT_EQ(f.api->accountCalls, c.accountCalls) << c.name;
    const auto seen = f.Probe(GetClient());
    if (c.region.empty()) {
      // No region gives no usable bucket host: the client's requests fail before going out.
      EXPECT_TRUE(seen.url.empty()) << c.name << " " << seen.url;
    } else {
      EXPECT_NE(seen.url.find(c.bucket + ".vb." + c.region + "."), std::string::npos) << c.name;
    }
  }
}

TEST(DefaultVaboClient, BucketURLForms) {
  // BucketURLFor works from its arguments alone, so no Init is needed here.
  EXPECT_EQ(BucketURLFor("ap-guangzhou", "migrate-1", false), "https://migrate-1.vb.ap-guangzhou.vabocloud.com");
  EXPECT_EQ(BucketURLFor("ap-guangzhou", "migrate-1", true),
            "http://migrate-1.vb-internal.ap-guangzhou.vabo-cloud.net");
}

TEST(DefaultVaboClient, OuterModeStartsEmptyAndTakesJobCredentials) {
  Fixture f;
  f.Start(Base());
  // The two messages come from different places: this one from getTmpSecret for the empty job id,
  // the next from Init on finding no secret id.
  EXPECT_EQ(f.sink->Count("outer mode and task is empty, please wait"), 1u);
  EXPECT_EQ(f.sink->Count("outer mode and task is empty, return"), 1u);
  EXPECT_TRUE(f.api->tmpJobs.empty());
  // A client exists before any job is known, though it has no credentials.
  auto first = GetClient();
  ASSERT_TRUE(first);

  f.api->SetTmp("AKIDtmp1", "tmp-key-1", "token-1");
  UpdateVabo("job-7");
  EXPECT_EQ(f.api->tmpJobs, std::vector<std::string>{"job-7"});
  auto second = GetClient();
  // An update installs a new object and does not alter the old one, so first still points at the
  // start-up client.
  ASSERT_NE(second, first);
  auto seen = f.Probe(second);
  EXPECT_NE(seen.auth.find("AKIDtmp1"), std::string::npos) << seen.auth;
  EXPECT_EQ(seen.token, "token-1");
  // Secrets never reach the log in clear.
  EXPECT_EQ(f.sink->Text().find("tmp-key-1"), std::string::npos);

  // The report-form client is built from its own section, apart from the updates.
  auto ex = f.Probe(GetClientEx());
  EXPECT_NE(ex.auth.find("AKIDex"), std::string::npos);
  EXPECT_NE(ex.url.find("forms-1250000009.vb.ap-beijing."), std::string::npos);
}

TEST(DefaultVaboClient, FailedCredentialsKeepThePreviousClient) {
  struct Case {
    const char* name;
    std::function<void(FakeApi&)> set;
    const char* log;
  } cases[] = {
      {"call fails", [](FakeApi& a) { a.tmpFails = true; }, "DescribeTmpSecret Error"},
      {"key does not decrypt",
       [](FakeApi& a) {
         // Runs after a good update, so only the request for job-2 meets the bad key. The id
         // decrypts before the key fails, and that partial result must not reach a client.
         std::lock_guard lock(a.mu);
         a.tmp.TmpSecretKey = "QUJD";  // three bytes: not whole blocks
       },
       "DecryptSecretError"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Start(Base());
    f.api->SetTmp("AKIDgood", "good-key", "t");
    UpdateVabo("job-1");
    auto good = GetClient();
    c.set(*f.api);
    UpdateVabo("job-2");
    // Comparing pointers shows that no new client was installed, not merely that the credentials
    // are equal.
    EXPECT_EQ(GetClient(), good) << c.name;
    // Exactly one record: the update for job-1 succeeded, and a failed update is not retried.
    EXPECT_EQ(f.sink->Count(c.log), 1u) << c.name;
    EXPECT_EQ(f.sink->Count("getTmpSecret error this turn"), 1u) << c.name;
  }
}

TEST(DefaultVaboClient, InnerModeUsesTheSectionCredentials) {
  Fixture f;
  Settings s = Base();
  // Region and bucket stay empty, so mode 0 alone has to make getTmpSecret use the configured
  // keys.
  s.mode = 0;
  s.secretId = "AKIDlong";
  s.secretKey = "long-key";
  f.Start(s);
  // In inner mode an update still runs but must not ask the control plane, as the empty job list
  // below shows.
  UpdateVabo("job-1");
  EXPECT_TRUE(f.api->tmpJobs.empty());
  EXPECT_NE(f.Probe(GetClient()).auth.find("AKIDlong"), std::string::npos);
}

// Four threads read the client while this one replaces it 200 times; a reader must always get a
// complete client.
TEST(DefaultVaboClient, SwapIsSafeUnderConcurrentUse) {
  Fixture f;
  f.Start(Base());
  f.api->SetTmp("AKIDswap", "swap-key", "t");
  std::atomic<bool> stop{false};
  std::atomic<int> nulls{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto c = GetClient();
        // A client without a bucket URL counts as a bad read too, so a half-built one would be
        // noticed.
        if (!c || !c->BaseURL.BucketURL) ++nulls;
        ++reads;
      }
    });
  }
  trelkit::ClientPtr last;
  for (int i = 0; i < 200; ++i) {
    UpdateVabo("job-" + std::to_string(i));
    // This thread is the only one that updates, so the client read after the final round must
    // still be current at the end.
    last = GetClient();
  }
  stop = true;
  // Joined before the counters are compared, so no reader is still adding to them.
  for (auto& t : readers) t.join();
  EXPECT_EQ(nulls, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(GetClient(), last);
  EXPECT_EQ(f.api->tmpJobs.size(), 200u);
}

}  // namespace
}  // namespace lister::defaultVaboClient

// ---- end to end: the control-plane stand-in hands out the credentials, the storage stand-in
// checks them -------------------------------------------------------------------------------

namespace lister::defaultVaboClient {
namespace {

TEST(DefaultVaboClientEndToEnd, TemporaryCredentialsFromTheControlPlaneReachTheBucket) {
  metrics::RegisterListerMetrics();
  tools::aesTool::SetDecryptKey(kCipherKey);
  ::testing_cloudapi::ControlPlane::Options co;
  // This pair signs the lister's calls to the control plane; it is separate from the temporary one
  // that opens the bucket.
  co.secrets = {{"AKIDlister", "lister-key"}};
  co.cipher_key = kCipherKey;
  ::testing_cloudapi::ControlPlane cp(co);
  cp.SetAccountArea(1);
  cp.SetTmpSecret("AKIDtmpE2E", "tmp-key-e2e", "session-e2e");
  // The first two account queries get 503, so Init has to pause twice before it learns the area.
  cp.FailNext("DescribeAccountInfo", 2, ::testing_cloudapi::Answer{503, {}, "unavailable", ""});

  ::testing_vabo::Options vo;
  // The only accepted credentials include the session token, so a successful Put shows that id,
  // key and token were each decrypted and used.
  vo.credentials = {{"AKIDtmpE2E", "tmp-key-e2e", "session-e2e"}};
  auto vabo = ::testing_vabo::Server::Start(vo);
  ASSERT_TRUE(vabo) << vabo.error().Message();

  auto sink = std::make_shared<LogSink>();
  service::apicall::Options ao;
  ao.logger = cx_logger::NewConsoleLogger(sink);
  // A clock of its own for the API client: the one passed to Init then records only Init's pauses.
  ao.clock = std::make_shared<cx_common::StepClock>();
  auto api = std::make_shared<service::apicall::ApiCall>(
      service::apicall::BuildClient({"AKIDlister", "lister-key", cp.endpoint()}, nullptr, "HTTP"), ao);

  auto clock = std::make_shared<cx_common::StepClock>();
  Deps d;
  d.api = api;
  d.logger = cx_logger::NewConsoleLogger(sink);
  d.clock = clock;
  d.transport = std::make_shared<testing_support::ToPeer>((*vabo)->Endpoint());
  Init(Base(), d);
  // Two refused queries give two pauses of 2 s, and area 1 gives the international bucket.
  EXPECT_EQ(clock->Sleeps(), std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(2)));
  EXPECT_EQ(DefaultBucket(), "migrate-1300000001");

  // Start-up credentials are empty in outer mode: the stand-in refuses them.
  auto put = [](const trelkit::ClientPtr& c) {
    return c->Object.Put(cx_common::Background(), "failFiles/job-1.csv",
                         std::make_shared<trelkit::StringReader>("k,1,\n")).has_value();
  };
  EXPECT_FALSE(put(GetClient()));
  UpdateVabo("job-1");
  auto good = GetClient();
  EXPECT_TRUE(put(good));

  // Makes the request for job-2 fail once; the client of job-1 must stay installed and still be
  // accepted.
  cp.FailNext("MADescribeTmpSecret", 1, ::testing_cloudapi::Answer{503, {}, "unavailable", ""});
  UpdateVabo("job-2");
  EXPECT_EQ(GetClient(), good);
  EXPECT_TRUE(put(GetClient()));
  EXPECT_EQ(sink->Text().find("tmp-key-e2e"), std::string::npos);

  // Let go of every client on the stand-in's connections before it stops (it waits for them).
  good.reset();
  Deps idle;
  // Base's host makes Init query the account, so an API object is needed here. This one answers at
  // once, so no pause falls on the system clock.
  idle.api = std::make_shared<FakeApi>();
  idle.transport = std::make_shared<SignedBy>();
  Init(Base(), idle);
  tools::aesTool::SetDecryptKey("");
}

// A local endpoint takes every request of both clients to a stand-in on this host; an address
// off this host or another scheme is refused and the clients keep their real addresses.
TEST(DefaultVaboClientTest, LocalEndpointOnlyOnThisHost) {
  ::testing_vabo::Options vo;
  vo.credentials = {{"AKIDlocal", "local-key", ""}};
  auto vabo = ::testing_vabo::Server::Start(vo);
  ASSERT_TRUE(vabo) << vabo.error().Message();
  const uint64_t before = (*vabo)->RequestCount();
  struct Case {
    std::string endpoint;
    bool local;
  } cases[] = {
      {(*vabo)->Endpoint(), true},
      {(*vabo)->Endpoint() + "/", true},
      {"http://10.0.0.1:80", false},
      {"http://127.0.0.1.example.com:80", false},
      {"https://127.0.0.1:1", false},
      {(*vabo)->Endpoint() + "/elsewhere", false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<LogSink>();
    Settings s = Base();
    s.host = "cloud.test.local";  // no account query
    // Inner mode with region and bucket set: the keys below are used directly and no job
    // credentials are asked for.
    s.mode = 0;
    s.region = "ap-local";
    s.bucket = "results-1250000000";
    s.secretId = "AKIDlocal";
    s.secretKey = "local-key";
    s.endpoint = c.endpoint;
    // No transport is set, because Init ignores the endpoint when it is given one.
    Deps d;
    d.api = std::make_shared<FakeApi>();
    d.logger = cx_logger::NewConsoleLogger(sink);
    Init(s, d);
    if (!c.local) {
      EXPECT_NE(sink->Text().find("defaultVabo.Endpoint ignored"), std::string::npos) << c.endpoint;
      // After a refusal the clients point at their real addresses, so no request is sent in these
      // cases.
      continue;
    }
    auto client = GetClient();
    auto put = client->Object.Put(cx_common::Background(), "failFiles/local.csv", std::make_shared<trelkit::StringReader>("k,1,\n"));
    EXPECT_TRUE(put.has_value()) << c.endpoint;
  }
  EXPECT_EQ((*vabo)->RequestCount(), before + 2) << "only the local endpoints reached the stand-in";
  // The last case leaves clients that would use real addresses; these replacements only record
  // what they are asked to send.
  Deps idle;
  idle.api = std::make_shared<FakeApi>();
  idle.transport = std::make_shared<SignedBy>();
  Init(Base(), idle);
}

}  // namespace
}  // namespace lister::defaultVaboClient
