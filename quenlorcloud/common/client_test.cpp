/*
 * Drives the cloud API client from request record to decoded answer, covering signing, headers,
 * retries, error reporting, encodings, TLS, proxies and the breaker that diverts calls to a backup
 * domain. Tests on the ClientTest fixture script an answer by action name first, then send a
 * ReportRequest over loopback, and finally check both the ReportResponse and the calls the server
 * recorded. Tests about the exact URL, body or headers use Recorder as the transport and need no
 * server. Time is injected: a StepClock keeps the retry waits and a FakeClock moves the breaker's
 * windows, so neither is waited out in real time.
 */
#include "framework/cx_common/json.h"
#include "quenlorcloud/common/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "framework/cx_common/secret.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/peer_testing.h"
#include "quenlorcloud/common/http/json.h"
#include "testing/cloudapi/certs.h"
#include "testing/cloudapi/server.h"
#include "testing/support/local_zone.h"
#include "testing/support/build_paths_testing.h"

namespace quenlorcloud::common {
namespace {

namespace cloudapi = ::testing_cloudapi;
using errors::AsSDKError;

// A file that cannot be opened leaves the text empty, and parsing empty text throws, so a missing
// fixture ends the test instead of yielding blank expectations.
nlohmann::json Fixture(const std::string& name = "sign_v3.json") {
  std::ifstream in(std::string(CX_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Runs a test body with TZ set to a zone eight hours east of UTC, restoring it afterwards.
class EastZone {
 public:
  // POSIX zone strings count hours west of Greenwich, so the minus sign in CST-8 puts local time
  // eight hours ahead of UTC.
  EastZone() { zone_.Use("CST-8"); }

 private:
  testing_support::LocalZone zone_;
};

// An action's records, as the lister's control-plane records will be.
class ReportRequest : public http::BaseRequest {
 public:
  // with_token decides whether the record offers a ClientToken at all. The network-retry and
  // token-injection tests hinge on that choice, while the service, version and action names stay
  // fixed.
  explicit ReportRequest(bool with_token = false) : with_token_(with_token) {
    Init().WithApiInfo("dravo", "2018-03-19", "MAReportJobProgress");
  }
  std::string JobId = "job-1";
  int64_t Progress = 42;
  std::optional<std::string> ClientToken;

  // An ordered_json keeps insertion order, so the defaults give exactly
  // {"JobId":"job-1","Progress":42}. The signature covers the body and tests compare it byte for
  // byte, so moving these lines would break the known answers. ClientToken is written only when it
  // holds a value.
  cx_common::Result<std::string> ToJson() const override {
    nlohmann::ordered_json j;
    if (with_token_ && ClientToken) j["ClientToken"] = *ClientToken;
    j["JobId"] = JobId;
    j["Progress"] = Progress;
    return j.dump();
  }
  // Hands out a pointer into the record itself, so a token the client generates is stored here
  // before the body is built and can be read by the caller afterwards. A null pointer marks a
  // record that has no token member.
  std::optional<std::string>* ClientTokenField() override { return with_token_ ? &ClientToken : nullptr; }
  // Supplies the members as separate fields where no JSON body is used, as in the GET query and
  // the older form body. The Text and Int distinction matters: the octet-stream test expects only
  // the text member to become a header.
  cx_common::Status Flatten(http::Flattener& f) const override {
    f.Text("JobId", JobId);
    f.Int("Progress", Progress);
    return cx_common::Ok();
  }

 private:
  bool with_token_;
};

class ReportResponse : public http::BaseResponse {
 public:
  std::string RequestId;
  // Starts at a value that no scripted answer carries, so an expected count can only have come
  // from a parsed body.
  int64_t Accepted = -1;
  std::string TmpSecretKey;
  int64_t ExpiredTime = 0;
  // Reads members in a fixed order and stops at the first failure, so members read earlier keep
  // their new values. TmpSecretKey comes before ExpiredTime, which means an answer with a badly
  // typed ExpiredTime fails after the key has been read.
  cx_common::Status FromJson(std::string_view body) override {
    auto j = http::ParseJson(body);
    if (!j) return cx_common::Fail(j.error());
    auto r = http::ReadObject(*j, "Response");
    if (!r) return cx_common::Fail(r.error());
    // A null object is accepted as success and leaves the members as they were.
    if (*r == nullptr) return cx_common::Ok();
    if (auto s = http::ReadText(**r, "RequestId", RequestId); !s) return s;
    if (auto s = http::ReadText(**r, "TmpSecretKey", TmpSecretKey); !s) return s;
    if (auto s = http::ReadInt(**r, "ExpiredTime", ExpiredTime); !s) return s;
    return http::ReadInt(**r, "Accepted", Accepted);
  }
};

// A clock standing at `unix` seconds of calendar time.
cx_common::ClockPtr AtUnixSeconds(int64_t unix) {
  // A value-initialised WallTime is the clock's epoch, so adding the seconds gives the calendar
  // time with no zone involved.
  return std::make_shared<cx_common::FakeClock>(cx_common::WallTime{} + std::chrono::seconds(unix));
}

// 8-4-4-4-12 upper-case hexadecimal digits.
bool IsTokenFormat(const std::string& t) {
  // 32 digits and 4 dashes make 36 characters. Checking the length first means the loop covers
  // each position of the format exactly once.
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 8+5=13, 18 and 23, leaving the last 12
    // digits at 24 to 35.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // A dash position accepts only a dash, and any other position accepts only 0-9 or A-F, so
    // lower-case digits fail.
    if (dash ? t[i] != '-' : !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'A' && t[i] <= 'F'))) return false;
  }
  return true;
}

// Each stage of the signature is compared in turn, so the first failing line shows where the
// result departs. The fixture's 1551135600 is 23:00 UTC but already 07:00 the next day in this
// zone, so a scope built from local time would carry the wrong day and change the signature.
TEST(SignV3Test, KnownAnswerUnderANonUtcZone) {
  EastZone zone;
  const nlohmann::json f = Fixture();
  V3Input in;
  in.method = "POST";
  in.content_type = f["content_type"];
  in.host = f["host"];
  in.payload = f["payload"];
  in.timestamp = std::to_string(f["timestamp"].get<int64_t>());
  in.service = f["service"];
  in.secret_id = f["secret_id"];
  in.secret_key = f["secret_key"];
  const V3Signature s = SignV3(in);
  EXPECT_EQ(s.canonical_request, f["canonical_request"].get<std::string>());
  EXPECT_EQ(s.credential_scope, f["credential_scope"].get<std::string>());
  EXPECT_EQ(s.string_to_sign, f["string_to_sign"].get<std::string>());
  EXPECT_EQ(s.signature, f["signature"].get<std::string>());
  EXPECT_EQ(s.authorization, f["authorization"].get<std::string>());
  EXPECT_EQ(UtcDate(f["timestamp"].get<int64_t>()), "2019-02-25");  // local date there is 02-26
}

// Many tests below start from this profile and override only what they probe, so a changed default
// here changes their meaning as well. Retries are off and the region breaker is disabled unless a
// test turns them on.
TEST(ProfileTest, ListerProfileIsFixed) {
  auto p = profile::ListerProfile("cp.example.test:8443");
  EXPECT_EQ(p->HttpProfile->ReqMethod, "POST");
  EXPECT_EQ(p->HttpProfile->ReqTimeout, 60);
  EXPECT_EQ(p->HttpProfile->Scheme, "HTTPS");
  EXPECT_EQ(p->HttpProfile->RootDomain, "");
  EXPECT_EQ(p->HttpProfile->Endpoint, "cp.example.test:8443");
  EXPECT_EQ(p->SignMethod, "HALVERN-HMAC-SHA256");
  EXPECT_FALSE(p->UnsignedPayload);
  EXPECT_EQ(p->Language, "zh-CN");
  EXPECT_FALSE(p->Debug);
  EXPECT_TRUE(p->DisableRegionBreaker);
  EXPECT_EQ(p->NetworkFailureMaxRetries, 0);
  EXPECT_EQ(p->RateLimitExceededMaxRetries, 0);
  struct Case {
    int index;
    std::chrono::seconds wait;
  } backoff[] = {{0, std::chrono::seconds(1)}, {1, std::chrono::seconds(2)}, {2, std::chrono::seconds(4)}, {5, std::chrono::seconds(32)}};
  // The wait is two to the power of the index, in seconds. The index starts at 0 for the first
  // retry, so 0 gives 1 s, 2 gives 4 s and 5 gives 32 s.
  for (const auto& b : backoff) EXPECT_EQ(profile::ExponentialBackoff(b.index), b.wait) << b.index;
}

class ClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kId = "AKIDcxTEST1234567890EXAMPLE";
  static constexpr const char* kKey = "Sk7yLDO2dAOeiXknaFIeGsM1Dbp7OGM=";

  // Must stay repeatable, because the rate-limit test calls it again for each case to get a new
  // server with an empty call list.
  void SetUp() override {
    cloudapi::Server::Options o;
    // The server checks signatures against this pair, so a client signing for the same id with
    // another key is turned away.
    o.secrets = {{kId, kKey}};
    server_ = std::make_unique<cloudapi::Server>(o);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a server
    // that has no port.
    ASSERT_GT(server_->port(), 0);
  }

  // The lister's profile, over plain HTTP to the stand-in.
  std::shared_ptr<profile::ClientProfile> Profile(std::string endpoint = "") {
    // The endpoint is read from server_ at the moment of the call. A test that replaces the server
    // must do so before asking for a profile, or it would send to the old one.
    auto p = profile::ListerProfile(endpoint.empty() ? server_->endpoint() : endpoint);
    p->HttpProfile->Scheme = "HTTP";
    return p;
  }

  // Builds a client with an empty region, the server's credentials and the StepClock. The logger
  // captures the fixture, so the client must not outlive the test. A test can call WithClock again
  // afterwards to replace the StepClock.
  std::unique_ptr<Client> MakeClient(std::shared_ptr<profile::ClientProfile> p = nullptr) {
    auto c = std::make_unique<Client>();
    c->Init("").WithSecretId(kId, kKey).WithHttpTransport(ListerTransport());
    c->WithLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
    c->WithClock(waits_);
    c->WithProfile(p ? p : Profile());
    return c;
  }

  std::vector<std::string> Log() {
    // Copying under the lock lets a test walk through the lines without holding up the logger,
    // which takes the same mutex.
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::chrono::steady_clock::duration> Waits() { return waits_->Sleeps(); }

  std::unique_ptr<cloudapi::Server> server_;
  // Guards log_, which the logger callback may append to from whichever thread is sending.
  std::mutex mu_;
  std::vector<std::string> log_;
  // Retry waits return at once and are kept.
  std::shared_ptr<cx_common::StepClock> waits_ = std::make_shared<cx_common::StepClock>();
};

TEST_F(ClientTest, KnownAnswerOnTheWireAndTheListersHeaders) {
  EastZone zone;
  const nlohmann::json f = Fixture();
  server_->Script("MAReportJobProgress", {cloudapi::Answer::Ok(R"("Accepted":1)", "req-7")});
  auto c = MakeClient();
  // The timestamp is part of what is signed, so the clock must stand at the fixture's second for
  // the Authorization header to match.
  c->WithClock(AtUnixSeconds(f["timestamp"].get<int64_t>()));
  ReportRequest req;
  // The fixture's host: sent as the Host header (and so signed), while the socket goes to the
  // stand-in's loopback endpoint.
  std::map<std::string, std::string> host{{"Host", f["host"]}};
  req.SetHeader(&host);
  ReportResponse resp;
  auto st = c->Send(req, resp);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(resp.Accepted, 1);
  EXPECT_EQ(resp.RequestId, "req-7");

  const auto calls = server_->Calls();
  // Fatal on purpose, because calls[0] below needs an element to refer to.
  ASSERT_EQ(calls.size(), 1u);
  const cloudapi::Call& call = calls[0];
  EXPECT_TRUE(call.signature_ok) << call.signature_problem;
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/");
  EXPECT_EQ(call.body, f["payload"].get<std::string>());
  EXPECT_EQ(call.Header("Authorization"), f["authorization"].get<std::string>());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", f["host"]},
      {"X-HVN-Action", "MAReportJobProgress"},
      {"X-HVN-Version", "2018-03-19"},
      {"X-HVN-Timestamp", "1551135600"},
      {"X-HVN-RequestClient", std::string(http::kRequestClient)},
      {"X-HVN-Language", "zh-CN"},
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(f["payload"].get<std::string>().size())},
      {"Authorization", f["authorization"]},
  };
  for (const auto& [name, value] : want) {
    // The flag tells a header that is absent from one that is present with an empty value;
    // comparing values alone would not.
    bool present = false;
    EXPECT_EQ(call.Header(name, &present), value) << name;
    EXPECT_TRUE(present) << name;
  }
  // Nothing else goes out: no region, token, nonce, Expect or library defaults.
  EXPECT_EQ(call.headers.size(), want.size()) << [&] {
    std::string all;
    for (const auto& [k, v] : call.headers) all += k + ": " + v + "\n";
    return all;
  }();
}

// A client that was never given a transport or Init, shared by threads from its first call on:
// every call goes out on the transport the client was born with, and the client is not changed
// while it is shared (the ThreadSanitizer build runs this test too).
TEST_F(ClientTest, SharedByThreadsBeforeFirstUse) {
  // One scripted answer is expected to serve all 8 * 4 = 32 calls.
  server_->Script("MAReportJobProgress", {cloudapi::Answer::Ok(R"("Accepted":1)", "req-shared")});
  Client c;
  c.WithSecretId(kId, kKey).WithProfile(Profile());
  constexpr int kThreads = 8, kCalls = 4;
  std::atomic<int> ok{0};
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The success counter is shared and therefore atomic.
  std::vector<std::string> failures(kThreads);
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all the threads. Only
    // after that are failures and ok read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Request and response are local to each call, so the client is the only object of the
          // calling side under test that the threads share.
          ReportRequest req;
          ReportResponse resp;
          auto st = c.Send(req, resp);
          if (st && resp.Accepted == 1 && resp.RequestId == "req-shared") {
            ok.fetch_add(1);
          } else if (!st) {
            failures[t] = st.error().Text();
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(server_->CallCount(), static_cast<size_t>(kThreads * kCalls));
  for (const auto& call : server_->Calls()) EXPECT_TRUE(call.signature_ok) << call.signature_problem;
}

TEST(ClientSetupTest, NoTransportIsAnErrorNotACrash) {
  Client c;
  // An explicit null replaces the transport the client was built with, and Send has to report that
  // as an ordinary error.
  c.WithSecretId("id", "key").WithHttpTransport(nullptr);
  ReportRequest req;
  ReportResponse resp;
  auto st = c.Send(req, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the client has no HTTP transport");
}

TEST_F(ClientTest, OptionalHeadersAndCallerHeaders) {
  cloudapi::Server::Options o;
  o.secrets = {{kId, kKey}};
  o.path = "/v2/report";  // the request below goes there
  // Replaces the fixture's server before Profile() is called, so the profile picks up the new
  // endpoint.
  server_ = std::make_unique<cloudapi::Server>(o);
  server_->Script("MAReportJobProgress", {cloudapi::Answer::Ok()});
  auto p = Profile();
  p->Language = "";
  auto c = std::make_unique<Client>();
  c->Init("ap-test").WithCredential(std::make_shared<Credential>(kId, kKey, "sess-tok")).WithHttpTransport(ListerTransport());
  c->WithLogger([this](std::string_view l) {
    std::lock_guard lock(mu_);
    log_.emplace_back(l);
  });
  c->WithProfile(p);
  ReportRequest req;
  req.SetPath("/v2/report");
  // The first two names belong to the client, so the caller's values must be dropped with a log
  // line while X-Custom passes through. The credential's own token is what must arrive.
  std::map<std::string, std::string> h{{"X-HVN-Token", "forged"}, {"Content-Type", "text/plain"}, {"X-Custom", "kept"}};
  req.SetHeader(&h);
  ReportResponse resp;
  auto st = c->Send(req, resp);
  ASSERT_TRUE(st) << st.error().Text();

  // at() throws when no call arrived, which fails the test rather than reading past the end.
  const auto call = server_->Calls().at(0);
  EXPECT_TRUE(call.signature_ok) << call.signature_problem;  // signed with "/" as the path
  EXPECT_EQ(call.path, "/v2/report");
  EXPECT_EQ(call.Header("X-HVN-Region"), "ap-test");
  EXPECT_EQ(call.Header("X-HVN-Token"), "sess-tok");
  EXPECT_EQ(call.Header("Content-Type"), "application/json");
  EXPECT_EQ(call.Header("X-Custom"), "kept");
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Skip header \"X-HVN-Token\": can not specify built-in header"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Skip header \"Content-Type\": can not specify built-in header"), log.end());
}

TEST_F(ClientTest, EmptyLanguageIsStillSent) {
  // Read off the raw request: the stand-in's HTTP library drops empty fields when parsing.
  std::string head;
  // The handler stores the raw request head before it answers, so head is filled by the time Send
  // has an answer to return.
  fennic::testpeer::RawListener peer([&](int fd, fennic::testpeer::RawListener&) {
    head = fennic::testpeer::RawListener::ReadHead(fd);
    const std::string body = R"({"Response":{"RequestId":"r"}})";
    // Content-Length has to equal the body's size, since that is where the client stops reading.
    // Connection: close tells it not to keep the socket for another call.
    fennic::testpeer::RawListener::WriteAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  auto p = Profile("127.0.0.1:" + std::to_string(peer.port()));
  p->Language = "";
  auto c = MakeClient(p);
  ReportRequest req;
  ReportResponse resp;
  auto st = c->Send(req, resp);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(resp.RequestId, "r");
  // libcurl leaves a header out when it is given as a bare "Name:", so an empty value needs its
  // own handling to reach the wire. The line breaks on both sides of the search text make it match
  // one complete header line.
  EXPECT_NE(head.find("\r\nX-HVN-Language:\r\n"), std::string::npos) << head;
  // Unlike the language, an empty region means the header is not sent at all.
  EXPECT_EQ(head.find("X-HVN-Region"), std::string::npos) << head;
}

TEST_F(ClientTest, RateLimitRetriesWaitAsConfigured) {
  const auto limited = cloudapi::Answer::ServiceError("RequestLimitExceeded", "slow down", "req-rl");
  // calls is one first attempt plus the retries, with one wait before each retry: 2 retries give 3
  // calls and waits of 1 s and 2 s. A negative count behaves like zero, giving one call and no
  // wait.
  struct Case {
    int retries;
    bool custom_wait;
    std::vector<std::chrono::steady_clock::duration> waits;
    size_t calls;
  } cases[] = {
      {2, false, {std::chrono::seconds(1), std::chrono::seconds(2)}, 3},
      {0, false, {}, 1},
      {-3, false, {}, 1},
      {2, true, {std::chrono::milliseconds(7), std::chrono::milliseconds(14)}, 3},
  };
  for (const auto& k : cases) {
    // Gives each case its own server, so the call count starts from zero. The StepClock is kept
    // across cases and has to be cleared separately.
    SetUp();
    waits_->ClearSleeps();
    server_->Script("MAReportJobProgress", {limited, limited, limited});
    auto p = Profile();
    p->RateLimitExceededMaxRetries = k.retries;
    // Shows that the profile's own function replaces the exponential wait. Index 0 gives 7 ms and
    // index 1 gives 14 ms.
    if (k.custom_wait) p->RateLimitExceededRetryDuration = [](int i) { return std::chrono::milliseconds(7 * (i + 1)); };
    auto c = MakeClient(p);
    ReportRequest req;
    ReportResponse resp;
    auto st = c->Send(req, resp);
    ASSERT_FALSE(st);
    auto sdk = AsSDKError(st.error());
    ASSERT_TRUE(sdk.has_value()) << st.error().Text();
    // When the retries run out, the caller gets the service's own error with its request id, not a
    // separate error about retrying.
    EXPECT_EQ(sdk->Code, "RequestLimitExceeded");
    EXPECT_EQ(sdk->RequestId, "req-rl");
    EXPECT_EQ(Waits(), k.waits) << "retries " << k.retries;
    const auto calls = server_->Calls();
    ASSERT_EQ(calls.size(), k.calls);
    for (const auto& call : calls) {
      // The same signed request each time, body included.
      EXPECT_EQ(call.body, calls[0].body);
      // An equal header shows that a retry resends the request as signed, with no new timestamp or
      // signature.
      EXPECT_EQ(call.Header("Authorization"), calls[0].Header("Authorization"));
    }
  }
}

TEST_F(ClientTest, RateLimitThenSuccessFillsTheRecord) {
  server_->Script("MAReportJobProgress",
                  {cloudapi::Answer::ServiceError("RequestLimitExceeded", "slow"), cloudapi::Answer::Ok(R"("Accepted":5)")});
  auto p = Profile();
  p->RateLimitExceededMaxRetries = 3;
  auto c = MakeClient(p);
  ReportRequest req(true);
  ReportResponse resp;
  auto st = c->Send(req, resp);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(resp.Accepted, 5);
  // Three retries are allowed, but the success on the second call stops them after a single wait.
  EXPECT_EQ(Waits().size(), 1u);
}

TEST_F(ClientTest, NetworkRetriesOnlyForRecordsWithAClientToken) {
  int closed_port = 0;
  {
    // Starting and then destroying a server yields a port number on which nothing listens once the
    // block ends, so connecting fails without leaving loopback.
    cloudapi::Server gone({});
    closed_port = gone.port();
  }
  for (bool with_token : {true, false}) {
    waits_->ClearSleeps();
    auto p = Profile("127.0.0.1:" + std::to_string(closed_port));
    p->NetworkFailureMaxRetries = 3;
    auto c = MakeClient(p);
    // After a network failure it is unknown whether the service acted on the call. A ClientToken
    // lets the service recognise a repeat, so only a record that has one is sent again.
    ReportRequest req(with_token);
    ReportResponse resp;
    auto st = c->Send(req, resp);
    ASSERT_FALSE(st);
    auto sdk = AsSDKError(st.error());
    ASSERT_TRUE(sdk.has_value()) << st.error().Text();
    EXPECT_EQ(sdk->Code, "ClientError.NetworkError");
    EXPECT_TRUE(sdk->Message.starts_with("Fail to get response because ")) << sdk->Message;
    // No answer arrived, so there is no request id to report.
    EXPECT_EQ(sdk->RequestId, "");
    // Three retries wait 1, 2 and 4 seconds, while a record without a token gives up after the
    // first attempt with no wait.
    const std::vector<std::chrono::steady_clock::duration> want =
        with_token ? std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                       std::chrono::seconds(4)}
                   : std::vector<std::chrono::steady_clock::duration>{};
    EXPECT_EQ(Waits(), want) << "with token " << with_token;
  }
}

TEST_F(ClientTest, TimeOutIsTheNetworkError) {
  cloudapi::Answer held = cloudapi::Answer::Ok();
  // Keeps the answer back until ReleaseHeld, so only the client's own time limit can end the call.
  held.hold = true;
  server_->Script("MAReportJobProgress", {held});
  auto p = Profile();
  // This second passes in real time, because the limit belongs to the transport and the StepClock
  // covers only retry waits.
  p->HttpProfile->ReqTimeout = 1;
  auto c = MakeClient(p);
  ReportRequest req;
  ReportResponse resp;
  auto st = c->Send(req, resp);
  // Comes before the asserts, since a failing ASSERT returns at once and would leave a held call
  // behind while the server is torn down.
  server_->ReleaseHeld();
  ASSERT_FALSE(st);
  auto sdk = AsSDKError(st.error());
  ASSERT_TRUE(sdk.has_value()) << st.error().Text();
  EXPECT_EQ(sdk->Code, "ClientError.NetworkError");
  EXPECT_TRUE(sdk->Message.starts_with("Fail to get response because ")) << sdk->Message;
  EXPECT_NE(sdk->Message.find("timed out"), std::string::npos) << sdk->Message;
}

TEST_F(ClientTest, ClientTokenFormatAndInjection) {
  // This one has the right length of 36 but no dashes; the next has the dashes but lower-case
  // digits. Each breaks a single rule, so both checks in the helper are exercised.
  EXPECT_FALSE(IsTokenFormat("0123456789ABCDEF0123456789ABCDEF0123"));
  EXPECT_FALSE(IsTokenFormat("0123abcd-0123-0123-0123-0123456789AB"));
  const std::string a = RandomClientToken(), b = RandomClientToken();
  EXPECT_TRUE(IsTokenFormat(a)) << a;
  EXPECT_NE(a, b);

  server_->Script("MAReportJobProgress", {cloudapi::Answer::Ok()});
  struct Case {
    // A token is injected only when network retries are on and the caller gave none or an empty
    // one. A caller's own token is kept, and with zero retries the member stays unset.
    int retries;
    std::optional<std::string> given;
    bool injected;
  } cases[] = {{1, std::nullopt, true}, {1, std::string(""), true}, {1, std::string("MINE"), false}, {0, std::nullopt, false}};
  for (const auto& k : cases) {
    auto p = Profile();
    p->NetworkFailureMaxRetries = k.retries;
    auto c = MakeClient(p);
    ReportRequest req(true);
    req.ClientToken = k.given;
    ReportResponse resp;
    ASSERT_TRUE(c->Send(req, resp));
    if (k.injected) {
      // Fatal, so the token is not dereferenced below when it is missing.
      ASSERT_TRUE(req.ClientToken.has_value());
      EXPECT_TRUE(IsTokenFormat(*req.ClientToken)) << *req.ClientToken;
      EXPECT_NE(server_->Calls().back().body.find(*req.ClientToken), std::string::npos);  // signed as part of the body
    } else {
      EXPECT_EQ(req.ClientToken, k.given);
    }
  }
}

TEST_F(ClientTest, ContentEncodings) {
  struct Case {
    std::string encoding;
    std::string error;  // empty: decoded and parsed
  } cases[] = {{"gzip", ""}, {"deflate", ""}, {"br", "Content-Encoding not support: br"}};
  for (const auto& k : cases) {
    auto a = cloudapi::Answer::Ok(R"("Accepted":9)");
    // Here the server is asked to apply the encoding to the body, in contrast to the last part of
    // this test, which only adds the header.
    a.content_encoding = k.encoding;
    server_->Script("MAReportJobProgress", {a});
    auto c = MakeClient();
    ReportRequest req;
    ReportResponse resp;
    auto st = c->Send(req, resp);
    if (k.error.empty()) {
      ASSERT_TRUE(st) << k.encoding << ": " << st.error().Text();
      EXPECT_EQ(resp.Accepted, 9) << k.encoding;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), k.error);
      EXPECT_FALSE(AsSDKError(st.error()).has_value());  // a plain error
    }
  }
  // A gzip label over bytes that are not gzip.
  cloudapi::Answer liar = cloudapi::Answer::Ok();
  liar.headers.emplace_back("Content-Encoding", "gzip");
  server_->Script("MAReportJobProgress", {liar});
  auto c = MakeClient();
  ReportRequest req;
  ReportResponse resp;
  auto st = c->Send(req, resp);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("decoding the gzip answer")) << st.error().Text();
}

TEST_F(ClientTest, ServiceErrorLeavesTheRecordUnfilled) {
  server_->Script("MAReportJobProgress", {cloudapi::Answer::ServiceError("InvalidParameter", "JobId unknown", "req-9")});
  auto c = MakeClient();
  ReportRequest req;
  ReportResponse resp;
  auto st = c->Send(req, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "[QuenlorCloudSDKError] Code=InvalidParameter, Message=JobId unknown, RequestId=req-9");
  // The error answer does carry req-9, but that id belongs to the error and must not leak into the
  // response record.
  EXPECT_EQ(resp.RequestId, "");

  // A call the stand-in cannot verify.
  auto forged = std::make_unique<Client>();
  // The id is known to the server but the key differs, so the signature it computes for the call
  // does not match the one sent.
  forged->Init("").WithSecretId(kId, "wrong-key").WithHttpTransport(ListerTransport()).WithProfile(Profile());
  auto bad = forged->Send(req, resp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsSDKError(bad.error())->Code, "AuthFailure.SignatureFailure");
}

TEST_F(ClientTest, SecretsInUndecodableAnswersStayOutOfErrors) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  } cases[] = {
      // Breaks off mid-answer: not JSON.
      {200, R"({"Response":{"TmpSecretKey":"tsk-SECRET-1","SessionToken":"st-SECRET-2","RequestId":)",
       "ClientError.ParseJsonError"},
      // JSON, but a member of the wrong type.
      {200, R"({"Response":{"TmpSecretKey":"tsk-SECRET-1","ExpiredTime":"soon","RequestId":"r"}})",
       "ClientError.ParseJsonError"},
      // Another status, JSON without an error.
      {503, R"({"Response":{"TmpSecretKey":"tsk-SECRET-1","Token":"st-SECRET-2","RequestId":"r"}})",
       "ClientError.HttpStatusCodeError"},
      // Long: cut.
      {200, R"({"Response":{"SecretKey":"tsk-SECRET-1","Pad":")" + std::string(3000, 'p') + "\"", "ClientError.ParseJsonError"},
  };
  for (const auto& k : cases) {
    cloudapi::Answer a;
    a.status = k.status;
    a.body = k.body;
    server_->Script("MAReportJobProgress", {a});
    auto c = MakeClient();
    ReportRequest req;
    ReportResponse resp;
    auto st = c->Send(req, resp);
    // Each body above is an answer the client cannot accept, so success here would mean that a
    // damaged or failed answer was taken as good.
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_EQ(AsSDKError(st.error())->Code, k.code) << text;
    // The secret values contain SECRET in capitals while the member names have Secret or none, so
    // this case-sensitive search catches a leaked value without tripping over a name.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // Finding the mask shows that the body is still quoted in the message with its values hidden,
    // rather than left out altogether.
    EXPECT_NE(text.find(cx_common::kSecretMask), std::string::npos) << text;
    // The last body is more than 3000 characters long, so this bound holds only if the quoted text
    // is cut.
    EXPECT_LT(text.size(), 1200u);
  }
}

TEST_F(ClientTest, DebugLogMasksTheSignature) {
  server_->Script("MAReportJobProgress", {cloudapi::Answer::Ok()});
  auto p = Profile();
  p->Debug = true;
  auto c = MakeClient(p);
  ReportRequest req;
  ReportResponse resp;
  ASSERT_TRUE(c->Send(req, resp));
  const std::string auth = server_->Calls().at(0).Header("Authorization");
  // The signature is the last item of the Authorization header, so everything after the final
  // equals sign is its value.
  const std::string signature = auth.substr(auth.rfind('=') + 1);
  // An HMAC-SHA256 is 32 bytes, or 64 hexadecimal digits. Checking this first makes sure the
  // search below looks for the whole signature.
  ASSERT_EQ(signature.size(), 64u);
  // Without this flag the test would also pass if nothing had been dumped, as no line could then
  // contain the signature.
  bool dumped = false;
  for (const auto& line : Log()) {
    dumped |= line.starts_with("[DEBUG] http request = ");
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  EXPECT_TRUE(dumped);
}

TEST_F(ClientTest, RequestClientNames) {
  struct Case {
    // A name of 200 characters is cut to 128, while bad/name has a character outside the permitted
    // set and is dropped whole, leaving the header at its fixed value.
    std::string name;
    std::string header;  // expected X-HVN-RequestClient
    std::string log;
  } cases[] = {
      {std::string(200, 'n'), std::string(http::kRequestClient) + ": " + std::string(128, 'n'),
       "the length of RequestClient should be within 128 characters, it will be truncated"},
      {"lister-1_a b,c;d.e", std::string(http::kRequestClient) + ": lister-1_a b,c;d.e", ""},
      {"bad/name", std::string(http::kRequestClient), "RequestClient not match the regexp: ^[0-9a-zA-Z-_ ,;.]+$, ignored"},
  };
  server_->Handle("MAReportJobProgress", [](const cloudapi::Call&) { return cloudapi::Answer::Ok(); });
  for (const auto& k : cases) {
    // Removes the previous case's lines so that its message cannot satisfy this one. No call is
    // running between cases, so the lock is not needed.
    log_.clear();
    auto c = MakeClient();
    c->WithRequestClient(k.name);
    ReportRequest req;
    ReportResponse resp;
    ASSERT_TRUE(c->Send(req, resp));
    EXPECT_EQ(server_->Calls().back().Header("X-HVN-RequestClient"), k.header);
    const auto log = Log();
    // An empty text means that no message is named for this case, and the log is then not
    // examined.
    if (!k.log.empty()) {
      EXPECT_NE(std::find(log.begin(), log.end(), k.log), log.end()) << k.log;
    }
  }
}

TEST_F(ClientTest, HttpsWithTheStandInsCaAndRefusalOfAnUnknownOne) {
  auto certs = cloudapi::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().Text();
  cloudapi::Server::Options o;
  o.tls = true;
  o.cert_file = certs->cert_file;
  o.key_file = certs->key_file;
  o.secrets = {{kId, kKey}};
  cloudapi::Server tls(o);
  tls.Script("MAReportJobProgress", {cloudapi::Answer::Ok(R"("Accepted":2)")});
  // Taken straight from ListerProfile, because the fixture's Profile() would switch the scheme to
  // HTTP.
  auto p = profile::ListerProfile(tls.endpoint());  // HTTPS

  Client trusted;
  // The CA file given to the transport is what lets it accept the server's test certificate.
  trusted.Init("").WithSecretId(kId, kKey).WithHttpTransport(ListerTransport(certs->ca_file)).WithProfile(p);
  ReportRequest req;
  ReportResponse resp;
  auto ok = trusted.Send(req, resp);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(resp.Accepted, 2);
  EXPECT_TRUE(tls.Calls().at(0).signature_ok);

  Client stranger;
  // Without that file the test CA is unknown to the transport, so the same server and profile must
  // be refused.
  stranger.Init("").WithSecretId(kId, kKey).WithHttpTransport(ListerTransport()).WithProfile(p);
  ReportRequest req2;
  auto refused = stranger.Send(req2, resp);
  ASSERT_FALSE(refused);
  auto sdk = AsSDKError(refused.error());
  ASSERT_TRUE(sdk.has_value());
  EXPECT_EQ(sdk->Code, "ClientError.NetworkError");
  EXPECT_NE(sdk->Message.find("certificate"), std::string::npos) << sdk->Message;
  // Still one call: the handshake fails before any HTTP is sent, so the second signed request
  // never reached the server.
  EXPECT_EQ(tls.CallCount(), 1u);
}

// Keeps every request and answers each from a fixed answer, without any network.
class Recorder final : public fennic::Transport {
 public:
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    Sent s{req.method, req.url, req.headers, ""};
    // The body is a reader, so it is drained into a string that can be compared later. A null body
    // is recorded as empty, and a read error as a visible marker.
    if (req.body) s.body = fennic::ReadAll(*req.body).value_or("<unreadable>");
    {
      // The lock covers only the append; the body has already been read by then.
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(s));
    }
    fennic::Response r;
    r.status = 200;
    // Shaped for ReportResponse, so a test that sees Accepted as 3 knows its answer came from
    // here.
    r.body = fennic::StringBody(R"({"Response":{"Accepted":3,"RequestId":"rec"}})");
    return r;
  }
  // Send can use this type above its declaration because member function bodies are compiled with
  // the whole class in view.
  struct Sent {
    std::string method, url;
    fennic::Headers headers;
    std::string body;
  };
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

TEST(OlderSignatureTest, HmacSha256KnownAnswer) {
  const nlohmann::json f = Fixture("sign_v1.json");
  auto rec = std::make_shared<Recorder>();
  auto p = profile::NewClientProfile();
  p->SignMethod = "HmacSHA256";
  p->HttpProfile->Endpoint = f["host"];
  Client c;
  c.Init("").WithSecretId("AKIDcxTEST1234567890EXAMPLE", "Sk7yLDO2dAOeiXknaFIeGsM1Dbp7OGM=").WithHttpTransport(rec);
  // This scheme signs the timestamp and nonce along with the other parameters, so both are fixed
  // to make the body and signature repeatable.
  c.WithProfile(p).WithClock(AtUnixSeconds(1551135600)).WithNonce([] { return uint64_t{12345}; });
  ReportRequest req;
  // The space and the ampersand both need escaping in a form body, so the fixture also covers that
  // encoding.
  req.JobId = "job 1&2";
  std::map<std::string, std::string> h{{"x-custom-name", "v"}};
  req.SetHeader(&h);
  ReportResponse resp;
  auto st = c.Send(req, resp);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(resp.Accepted, 3);
  const auto sent = rec->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://cvm.example.test/");
  EXPECT_EQ(sent[0].body, f["body"].get<std::string>());
  // Here the signature is a request parameter rather than a header, so it is read back from the
  // parameters that Send filled in.
  EXPECT_EQ(req.GetParams().at("Signature"), f["signature"].get<std::string>());
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].headers.Get("X-Custom-Name"), "v");
  EXPECT_EQ(sent[0].headers.Fields().back().first, "X-Custom-Name");  // every word capitalised
  // With the older scheme the common parameters travel in the form body, so none may appear as
  // X-HVN- headers.
  for (const auto& [name, value] : sent[0].headers) EXPECT_FALSE(name.starts_with("X-HVN-")) << name;
}

TEST(UnsignedRequestTest, SkipAuthorizationAndTokenOnlyWhenSet) {
  for (std::string token : {std::string(""), std::string("sess")}) {
    auto rec = std::make_shared<Recorder>();
    Client c;
    c.Init("").WithCredential(std::make_shared<Credential>("id", "key", token)).WithHttpTransport(rec);
    auto p = profile::NewClientProfile();
    p->HttpProfile->Endpoint = "cp.example.test";
    p->UnsignedPayload = true;
    c.WithProfile(p);
    ReportRequest req;
    // The word SKIP takes the place of a signature in the Authorization header. The session token
    // does not depend on signing and still goes out when it is not empty.
    req.SetSkipSign(true);
    ReportResponse resp;
    ASSERT_TRUE(c.Send(req, resp));
    const auto sent = rec->sent().at(0);
    EXPECT_EQ(sent.headers.Fields().front(), (fennic::Headers::Field{"Authorization", "SKIP"}));
    EXPECT_EQ(sent.headers.Values("Authorization").size(), 1u);
    EXPECT_EQ(sent.headers.Has("X-HVN-Token"), !token.empty()) << token;
    EXPECT_EQ(sent.headers.Get("X-HVN-Content-SHA256"), "UNSIGNED-PAYLOAD");
    // Marking the payload as unsigned changes only what is declared and signed; the body itself is
    // still sent in full.
    EXPECT_EQ(sent.body, R"({"JobId":"job-1","Progress":42})");
  }
}

TEST(SignedRequestTest, UnsignedPayloadAndGetQuery) {
  auto rec = std::make_shared<Recorder>();
  Client c;
  c.Init("").WithSecretId("id", "key").WithHttpTransport(rec);
  auto p = profile::NewClientProfile();
  p->HttpProfile->Endpoint = "cp.example.test";
  // With GET the record's members move from the body into the query, which is why the body is
  // expected to be empty below.
  p->HttpProfile->ReqMethod = "GET";
  p->UnsignedPayload = true;
  c.WithProfile(p).WithClock(AtUnixSeconds(1551135600));
  ReportRequest req;
  req.JobId = "a b";
  ReportResponse resp;
  ASSERT_TRUE(c.Send(req, resp));
  const auto sent = rec->sent().at(0);
  EXPECT_EQ(sent.method, "GET");
  // The common parameters travel in headers, not in the query.
  EXPECT_EQ(sent.url, "https://cp.example.test/?JobId=a+b&Progress=42");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // Rebuilds the signing input by hand from what was seen on the wire. Equal results show that the
  // client signed the same query, content type, host and second that it sent.
  V3Input in;
  in.method = "GET";
  in.canonical_query = "JobId=a+b&Progress=42";
  in.content_type = "application/x-www-form-urlencoded";
  in.host = "cp.example.test";
  in.unsigned_payload = true;
  // Has to have no effect, since unsigned_payload puts a fixed marker in place of the payload's
  // hash.
  in.payload = "ignored when unsigned";
  in.timestamp = "1551135600";
  in.service = "dravo";
  in.secret_id = "id";
  in.secret_key = "key";
  EXPECT_EQ(sent.headers.Get("Authorization"), SignV3(in).authorization);
  // The canonical request holds the hash of the marker text itself, not the bare text and not a
  // hash of the payload.
  EXPECT_NE(SignV3(in).canonical_request.find(Sha256Hex("UNSIGNED-PAYLOAD")), std::string::npos);
}

TEST(OctetStreamTest, GuardsAndTheTypedForm) {
  struct Case {
    std::string sign_method, req_method, error;
  } cases[] = {
      {"HmacSHA1", "POST", "[QuenlorCloudSDKError] Code=ClientError, Message=Invalid signature method."},
      {"HALVERN-HMAC-SHA256", "GET", "[QuenlorCloudSDKError] Code=ClientError, Message=Invalid request method."},
      {"HALVERN-HMAC-SHA256", "POST", ""},
  };
  for (const auto& k : cases) {
    auto rec = std::make_shared<Recorder>();
    Client c;
    c.Init("").WithSecretId("id", "key").WithHttpTransport(rec);
    auto p = profile::NewClientProfile();
    p->HttpProfile->Endpoint = "cp.example.test";
    p->SignMethod = k.sign_method;
    p->HttpProfile->ReqMethod = k.req_method;
    c.WithProfile(p);
    ReportRequest req;
    req.SetContentType("application/octet-stream");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end: two control bytes and three letters make 5.
    req.SetBody(std::string("\x00\x01raw", 5));
    ReportResponse resp;
    auto st = c.SendOctetStream(req, resp);
    if (!k.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), k.error);
      // Both guards must act before the transport is reached, so nothing may have been recorded.
      EXPECT_TRUE(rec->sent().empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    const auto sent = rec->sent().at(0);
    EXPECT_EQ(sent.body, std::string("\x00\x01raw", 5));
    EXPECT_EQ(sent.headers.Get("Content-Type"), "application/octet-stream");
    // The raw bytes occupy the body, so the record's text members travel as headers with the
    // service name in the prefix.
    EXPECT_EQ(sent.headers.Get("X-DRAVO-JobId"), "job-1");
    EXPECT_FALSE(sent.headers.Has("X-DRAVO-Progress"));  // not a text member
  }
}

TEST(ProxyProfileTest, RequestsGoThroughTheProfilesProxy) {
  std::string head;
  fennic::testpeer::RawListener proxy([&](int fd, fennic::testpeer::RawListener&) {
    head = fennic::testpeer::RawListener::ReadHead(fd);
    const std::string body = R"({"Response":{"Accepted":4,"RequestId":"p"}})";
    fennic::testpeer::RawListener::WriteAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  auto p = profile::NewClientProfile();
  p->HttpProfile->Scheme = "HTTP";
  p->HttpProfile->Endpoint = "cp.example.test";  // never resolved here: the proxy gets the name
  p->HttpProfile->Proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  Client c;
  // No transport is set here, so the client's own one has to take the proxy from the profile.
  c.Init("").WithSecretId("id", "key").WithProfile(p);
  ReportRequest req;
  ReportResponse resp;
  auto st = c.Send(req, resp);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(resp.Accepted, 4);
  // An HTTP proxy is sent the complete URL in the request line, where a direct request would show
  // only the path. This is the evidence that the call went through the proxy.
  EXPECT_TRUE(head.starts_with("POST http://cp.example.test/ HTTP/1.1\r\n")) << head;

  auto bad = profile::NewClientProfile();
  bad->HttpProfile->Proxy = "::not a url::";
  Client broken;
  broken.Init("").WithSecretId("id", "key").WithProfile(bad);
  // The bad proxy URL is reported by Send, since WithProfile returns the client for chaining and
  // has no error to give back.
  auto e = broken.Send(req, resp);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("invalid proxy URL in the client profile")) << e.error().Text();
}

// Gives either a credential with a token or an error, as chosen at construction, so both outcomes
// of WithProvider can be tested.
class FixedProvider final : public Provider {
 public:
  explicit FixedProvider(bool fail) : fail_(fail) {}
  cx_common::Result<std::shared_ptr<CredentialIface>> GetCredential() override {
    if (fail_) return cx_common::Fail("no credential file");
    return std::make_shared<Credential>("pid", "pkey", "ptok");
  }

 private:
  bool fail_;
};

TEST(ProviderTest, CredentialFromAProvider) {
  Client c;
  c.Init("");
  FixedProvider bad(true), good(false);
  // A failing provider passes its error on and leaves the client without a credential. The same
  // client can then take one from another provider.
  auto st = c.WithProvider(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no credential file");
  EXPECT_EQ(c.GetCredential(), nullptr);
  ASSERT_TRUE(c.WithProvider(good));
  EXPECT_EQ(c.GetCredential()->GetSecretId(), "pid");
  EXPECT_EQ(c.GetCredential()->GetToken(), "ptok");
}

// ---- the region breaker ----------------------------------------------------------------------

class BreakerTest : public ::testing::Test {
 protected:
  // Shared with the breaker that Make() builds, so advancing it here moves the breaker's time as
  // well.
  std::shared_ptr<cx_common::FakeClock> clock_ = std::make_shared<cx_common::FakeClock>();
  CircuitBreaker Make() { return CircuitBreaker({}, clock_); }
  // Plays one complete request per letter, with s for success and anything else for failure. Each
  // outcome is reported with the generation its own BeforeRequest returned, so it counts in the
  // current window.
  static void Outcomes(CircuitBreaker& b, const std::string& seq) {
    for (char c : seq) {
      auto t = b.BeforeRequest();
      b.AfterRequest(t.generation, c == 's');
    }
  }
};

TEST_F(BreakerTest, OpeningRules) {
  // Four failures in five requests leave it closed in either order, and a fifth failure in six
  // opens it. After ten successes, five failures are 5 of 15 and not enough, but a sixth in a row
  // opens it at 6 of 16 whatever the share.
  struct Case {
    std::string seq;
    CircuitBreaker::State want;
  } cases[] = {
      {"ffffs", CircuitBreaker::State::kClosed},
      {"sffff", CircuitBreaker::State::kClosed},
      {"sfffff", CircuitBreaker::State::kOpen},  // 5 of 6
      {"ssssssssssfffff", CircuitBreaker::State::kClosed},
      {"ssssssssssffffff", CircuitBreaker::State::kOpen},  // six in a row, 37.5 %
  };
  for (const auto& k : cases) {
    auto b = Make();
    Outcomes(b, k.seq);
    EXPECT_EQ(b.state(), k.want) << k.seq;
  }
}

TEST_F(BreakerTest, OpenSendsToBackupThenHalfOpenCloses) {
  auto b = Make();
  Outcomes(b, "sfffff");
  ASSERT_EQ(b.state(), CircuitBreaker::State::kOpen);
  auto t = b.BeforeRequest();
  EXPECT_TRUE(t.open);
  b.AfterRequest(t.generation, false);  // not counted while open
  // Goes past the open time. The change to half-open appears only when the next BeforeRequest is
  // made, and a single success then closes the breaker.
  clock_->Advance(std::chrono::seconds(61));
  t = b.BeforeRequest();
  EXPECT_FALSE(t.open);
  EXPECT_EQ(b.state(), CircuitBreaker::State::kHalfOpen);
  b.AfterRequest(t.generation, true);
  EXPECT_EQ(b.state(), CircuitBreaker::State::kClosed);

  // A window that runs out starts afresh: old failures no longer count.
  Outcomes(b, "ffff");
  clock_->Advance(std::chrono::seconds(61));
  // Had the four earlier failures been kept, this would make 5 failures in 6 requests, the same
  // share that opens the breaker in the rules above.
  Outcomes(b, "sf");
  EXPECT_EQ(b.state(), CircuitBreaker::State::kClosed);
}

TEST_F(BreakerTest, OutcomesOfAnEarlierGenerationAreDropped) {
  auto b = Make();
  // Holds on to the generation of the first window, as a slow call would while that window runs
  // out.
  auto early = b.BeforeRequest();
  clock_->Advance(std::chrono::seconds(61));  // the window ends while the call runs
  // This request begins the next window, so the generation held in early is now out of date.
  Outcomes(b, "s");
  // Ten failures in a row would be more than enough to open the breaker if they were counted.
  for (int i = 0; i < 10; ++i) b.AfterRequest(early.generation, false);
  EXPECT_EQ(b.state(), CircuitBreaker::State::kClosed);
}

// Hands on requests for loopback hosts only; any other host fails here without being resolved.
class LoopbackOnly final : public fennic::Transport {
 public:
  explicit LoopbackOnly(fennic::TransportPtr base) : base_(std::move(base)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    auto parts = fennic::ParseUrl(req.url);
    // A URL that cannot be parsed is refused too. The host is compared as text, so even localhost
    // does not pass.
    if (!parts || parts->host != "127.0.0.1") {
      std::lock_guard lock(mu_);
      refused_.push_back(req.url);
      // The client treats a failure from its transport as a network error, which is how the
      // breaker test below recognises a refused call.
      return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "test transport: not a loopback host");
    }
    // Runs outside the lock, which guards only refused_, so concurrent requests do not wait for
    // one another.
    return base_->Send(std::move(req));
  }
  std::vector<std::string> refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  fennic::TransportPtr base_;
  std::mutex mu_;
  std::vector<std::string> refused_;
};

TEST_F(ClientTest, BreakerRoutesToTheBackupDomainWhileOpen) {
  auto p = Profile();
  // ListerProfile turns the breaker off, so it has to be enabled here together with a backup to go
  // to.
  p->DisableRegionBreaker = false;
  p->BackupEndpoint = "backup.test";
  // Failures without a request id count against the region.
  server_->Script("MAReportJobProgress", {cloudapi::Answer{500, {}, "oops", "", false}});
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto c = std::make_unique<Client>();
  // Lets calls to the test server through, and catches the backup domain by name so that it is
  // never looked up.
  auto transport = std::make_shared<LoopbackOnly>(ListerTransport());
  c->Init("").WithSecretId(kId, kKey).WithHttpTransport(transport).WithClock(clock);
  c->WithProfile(p);
  // Five failures out of five open it.
  for (int i = 0; i < 5; ++i) {
    ReportRequest req;
    ReportResponse resp;
    EXPECT_FALSE(c->Send(req, resp));
  }
  EXPECT_EQ(server_->CallCount(), 5u);
  ReportRequest open;
  ReportResponse resp;
  auto st = c->Send(open, resp);
  // The backup host is the service name placed before the backup endpoint: dravo and backup.test
  // give dravo.backup.test.
  EXPECT_EQ(open.GetDomain(), "dravo.backup.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(AsSDKError(st.error())->Code, "ClientError.NetworkError");
  // Still five, so the sixth request did not go to the normal host while the breaker was open.
  EXPECT_EQ(server_->CallCount(), 5u);
  EXPECT_EQ(transport->refused(), std::vector<std::string>{"http://dravo.backup.test/"});

  // After the open time the normal host is tried again, and a success closes the breaker.
  clock->Advance(std::chrono::seconds(61));
  server_->Script("MAReportJobProgress", {cloudapi::Answer::Ok()});
  // The first pass is the trial request of the half-open state; the second shows that its success
  // closed the breaker and that calls stay on the normal host.
  for (int i = 0; i < 2; ++i) {
    ReportRequest again;
    ASSERT_TRUE(c->Send(again, resp));
    EXPECT_EQ(again.GetDomain(), server_->endpoint());
  }
}

}  // namespace
}  // namespace quenlorcloud::common
