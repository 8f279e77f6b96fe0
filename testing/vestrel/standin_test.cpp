// The registry stand-in judged in-process over a real loopback channel, with the generated stubs
// and the test's own constants: refusals, faults, the table, the bootstrap services, the record.
#include "testing/vestrel/standin.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>

#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/vestrel/test_sha256.h"
#include "v1/grpc/dynamicweightapi.grpc.pb.h"
#include "v1/grpc/vestrelapi.grpc.pb.h"
#include "v2/grpc/vestrelapi.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace m1 = ::api::v1::model;
namespace m2 = ::api::v2::model;
using testing_vestrel::Fault;
using testing_vestrel::FaultKind;
using testing_vestrel::MalformedKind;
using testing_vestrel::SeedInstance;
using testing_vestrel::SeedService;
using testing_vestrel::Standin;
using testing_vestrel::StandinOptions;

// The seeded service, its namespace and its token. Seed() builds the table from these and Inst()
// and Ask() default to them, so a call made with defaults names a known service with the right
// token, and a test passes an argument only for the field it wants to differ.
constexpr const char* kNs = "Test";
constexpr const char* kSvc = "orders";
constexpr const char* kToken = "tok-orders";

using testing_vestrel::test::Sha1;
using testing_vestrel::test::Sha256;

// A fault for `method`; the other fields as each kind needs them.
struct F {
  // Each setter below returns *this, so a fault can be written as one chained expression. The
  // conversion to Fault returns a copy, which lets a temporary chain go straight into AddFault or
  // into a Fault field of a case table.
  explicit F(const char* method, FaultKind kind) {
    f.method = method;
    f.kind = kind;
  }
  F& Code(uint32_t c) { f.code = c; return *this; }
  F& Malformed(MalformedKind m) { f.malformed = m; return *this; }
  // Sets the gRPC status number and its text together. The number is the one clients see: 8 comes
  // back as RESOURCE_EXHAUSTED and 13 as INTERNAL in the cases below.
  F& Status(int st, std::string m) { f.status = st; f.message = std::move(m); return *this; }
  F& Delay(std::chrono::milliseconds d) { f.delay = d; return *this; }
  F& Times(int n) { f.times = n; return *this; }
  operator Fault() const { return f; }
  Fault f;
};

// One instance with a ttl and one without, because the heartbeat rules treat them differently: the
// first accepts beats, the second is refused with 400140 while that rule is on. Many tests count
// on exactly these two, so a third seed instance would break their sizes (2 at the start, 3 after
// one registration).
std::vector<SeedService> Seed() {
  SeedInstance beating;
  beating.host = "10.0.0.1";
  beating.port = 8080;
  beating.ttl = 5;
  SeedInstance plain;
  plain.host = "10.0.0.2";
  plain.port = 8080;
  return {SeedService{kNs, kSvc, kToken, {{"owner", "ops"}}, {beating, plain}}};
}

// Fills only what identifies an instance, plus the token. It sets no id and no health check, so an
// instance registered from it has no ttl unless the test adds a health check itself.
m1::Instance Inst(const std::string& host, uint32_t port, const std::string& token = kToken,
                  const std::string& svc = kSvc) {
  m1::Instance i;
  i.mutable_namespace_()->set_value(kNs);
  i.mutable_service()->set_value(svc);
  i.mutable_host()->set_value(host);
  i.mutable_port()->set_value(port);
  i.mutable_service_token()->set_value(token);
  return i;
}

// Fills the service, the mesh id and an empty mesh config whatever the type, so one builder serves
// the different request types. An empty revision asks for the full answer; passing the revision of
// an earlier answer gets 200001 when nothing has changed since.
m1::DiscoverRequest Ask(m1::DiscoverRequest::DiscoverRequestType type, const std::string& ns = kNs,
                        const std::string& svc = kSvc, const std::string& revision = "") {
  m1::DiscoverRequest r;
  r.set_type(type);
  r.mutable_service()->mutable_namespace_()->set_value(ns);
  r.mutable_service()->mutable_name()->set_value(svc);
  r.mutable_service()->mutable_revision()->set_value(revision);
  r.mutable_mesh()->mutable_id()->set_value(svc);
  r.mutable_meshconfig();
  return r;
}

struct Client {
  explicit Client(const std::string& address)
      : channel(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
        vestrel(::v1::VestrelGRPC::NewStub(channel)),
        weights(::v1::DynamicWeightGRPC::NewStub(channel)),
        watch(::api::v2::grpc::VestrelGRPC::NewStub(channel)) {}

  // One unary call by method name with the given headers; the answer, or the transport status.
  struct Answer {
    grpc::Status status;
    m1::Response response;
  };
  Answer Call(const std::string& method, const m1::Instance& req, std::string requestId = "",
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::chrono::milliseconds deadline = 3000ms) {
    // A ClientContext serves a single call, so each call makes its own. The deadline set on it
    // turns a call that is never answered into DEADLINE_EXCEEDED instead of a hung test.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    // The first digit of a request id tells the kind of call and the rest is a number, so a
    // default id for RegisterInstance is "112345". A digit of another kind is refused with 400100,
    // which is why the digit comes from the method name.
    if (requestId.empty()) requestId = std::string(1, KindOf(method)) + "12345";
    ctx.AddMetadata("request-id", requestId);
    // Header names have to be lower case, as gRPC metadata requires.
    for (auto& [k, v] : headers) ctx.AddMetadata(k, v);
    Answer a;
    // The name must be one of these three. Any other makes no call, and the caller gets a default
    // status, which is OK, with an empty response.
    if (method == "RegisterInstance") a.status = vestrel->RegisterInstance(&ctx, req, &a.response);
    if (method == "DeregisterInstance") a.status = vestrel->DeregisterInstance(&ctx, req, &a.response);
    if (method == "Heartbeat") a.status = vestrel->Heartbeat(&ctx, req, &a.response);
    return a;
  }
  static char KindOf(const std::string& method) {
    if (method == "RegisterInstance") return '1';
    if (method == "DeregisterInstance") return '2';
    if (method == "Heartbeat") return '3';
    return '4';
  }

  // One discover request on a fresh stream; nullopt when no answer came within `wait`.
  std::optional<m1::DiscoverResponse> Discover(const m1::DiscoverRequest& req, std::chrono::milliseconds wait = 3000ms,
                                               grpc::Status* end = nullptr) {
    // The context is declared before the stream, so it is destroyed after it; the stream uses it
    // for as long as it lives.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + wait);
    // Discover's kind digit is 4, followed by a number, as in the ids that Call() makes up.
    ctx.AddMetadata("request-id", "4777");
    auto stream = vestrel->Discover(&ctx);
    if (!stream->Write(req)) return std::nullopt;
    m1::DiscoverResponse out;
    bool got = stream->Read(&out);
    // A failed read means that no more messages will come, so Finish() can be called and gives the
    // reason. `end` is written only on this path: after an answer it keeps what the caller put in
    // it.
    if (!got) {
      grpc::Status st = stream->Finish();
      if (end) *end = st;
      return std::nullopt;
    }
    ctx.TryCancel();
    return out;
  }

  // The three stubs share this one channel. It is declared first because members are initialised
  // in the order of declaration and the stubs are built from it.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::v1::VestrelGRPC::Stub> vestrel;
  std::unique_ptr<::v1::DynamicWeightGRPC::Stub> weights;
  std::unique_ptr<::api::v2::grpc::VestrelGRPC::Stub> watch;
};

std::unique_ptr<Standin> StartStandin(StandinOptions o = {}) {
  auto s = Standin::Start(std::move(o), Seed());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// ---- refusals: each rule refuses with its code, and lets the call through when switched off --

struct RefusalCase {
  // Becomes part of the generated test name, so it must be unique in the table and made of letters
  // and digits.
  const char* name;
  uint32_t code;
  // Called once with true and once with false. Whatever else the case needs, such as an app id and
  // token, is set both times, so that the switch is the only difference between the two runs.
  std::function<void(StandinOptions&, bool refuse)> configure;
  // Prepares the table and makes the refused call; returns its answer.
  std::function<Client::Answer(Standin&, Client&)> call;
};

Client::Answer Register(Client& c, const m1::Instance& i) { return c.Call("RegisterInstance", i); }

// The call in a row must break only the rule that the row is about, since with that rule off the
// same call has to end in 200000. In the request-id rows the first digit is the kind: "1012" is
// kind 1 followed by 012, with its leading zero, and "14294967296" is kind 1 followed by
// 4294967296, which is 2^32 and so one more than 32 bits can hold.
const RefusalCase kRefusals[] = {
    {"WrongServiceToken", 401000, [](StandinOptions& o, bool r) { o.refuse.serviceToken = r; },
     [](Standin&, Client& c) { return Register(c, Inst("10.1.0.1", 80, "not-the-token")); }},
    {"BadSignature", 401001,
     [](StandinOptions& o, bool r) {
       o.appId = "app-1";
       o.appToken = "app-secret";
       o.refuse.signature = r;
     },
     [](Standin&, Client& c) {
       // 64 letters 'a' are valid hex and as long as a SHA-256 digest, so this signature is wrong
       // in its value and not in its form.
       return c.Call("RegisterInstance", Inst("10.1.0.1", 80), "",
                     {{"app-id", "app-1"}, {"timestamp", "1700000000"}, {"signature", std::string(64, 'a')}});
     }},
    {"MissingSignature", 401001,
     [](StandinOptions& o, bool r) {
       o.appId = "app-1";
       o.appToken = "app-secret";
       o.refuse.signature = r;
     },
     [](Standin&, Client& c) { return Register(c, Inst("10.1.0.1", 80)); }},
    {"RequestIdNotDecimal", 400100, [](StandinOptions& o, bool r) { o.refuse.requestId = r; },
     [](Standin&, Client& c) { return c.Call("RegisterInstance", Inst("10.1.0.1", 80), "1x2"); }},
    {"RequestIdOfAnotherKind", 400100, [](StandinOptions& o, bool r) { o.refuse.requestId = r; },
     [](Standin&, Client& c) { return c.Call("RegisterInstance", Inst("10.1.0.1", 80), "412345"); }},
    {"RequestIdLeadingZero", 400100, [](StandinOptions& o, bool r) { o.refuse.requestId = r; },
     [](Standin&, Client& c) { return c.Call("RegisterInstance", Inst("10.1.0.1", 80), "1012"); }},
    {"RequestIdOver32Bits", 400100, [](StandinOptions& o, bool r) { o.refuse.requestId = r; },
     [](Standin&, Client& c) { return c.Call("RegisterInstance", Inst("10.1.0.1", 80), "14294967296"); }},
    {"RegisterExisting", 400201, [](StandinOptions& o, bool r) { o.refuse.existingInstance = r; },
     [](Standin&, Client& c) { return Register(c, Inst("10.0.0.2", 8080)); }},
    {"DeregisterUnknown", 400202, [](StandinOptions& o, bool r) { o.refuse.unknownInstance = r; },
     [](Standin&, Client& c) { return c.Call("DeregisterInstance", Inst("10.9.9.9", 1)); }},
    {"BeatUnknown", 400202, [](StandinOptions& o, bool r) { o.refuse.unknownInstance = r; },
     [](Standin&, Client& c) { return c.Call("Heartbeat", Inst("10.9.9.9", 1)); }},
    {"BeatWithoutTtlCheck", 400140, [](StandinOptions& o, bool r) { o.refuse.healthCheck = r; },
     [](Standin&, Client& c) { return c.Call("Heartbeat", Inst("10.0.0.2", 8080)); }},
    {"BeatTwiceInASecond", 400142, [](StandinOptions& o, bool r) { o.refuse.beatRate = r; },
     [](Standin&, Client& c) {
       // The first beat has to be accepted in both runs, or the second would not be a repeat. The
       // check is an EXPECT because an ASSERT needs a function that returns void, and this lambda
       // returns the answer.
       auto first = c.Call("Heartbeat", Inst("10.0.0.1", 8080));
       EXPECT_EQ(first.response.code().value(), 200000u);
       return c.Call("Heartbeat", Inst("10.0.0.1", 8080));
     }},
    {"UnknownService", 400301, [](StandinOptions& o, bool r) { o.refuse.unknownService = r; },
     [](Standin&, Client& c) { return Register(c, Inst("10.1.0.1", 80, kToken, "nobody")); }},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, RefusedWithItsCodeAndAllowedWhenSwitchedOff) {
  const RefusalCase& c = GetParam();
  for (bool refuse : {true, false}) {
    StandinOptions o;
    c.configure(o, refuse);
    auto s = StartStandin(o);
    ASSERT_TRUE(s);
    Client client(s->Address());
    Client::Answer a = c.call(*s, client);
    // Being refused is not a transport error: the status is OK in both passes, and only the code
    // in the response tells them apart.
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    if (refuse) {
      EXPECT_EQ(a.response.code().value(), c.code) << a.response.DebugString();
      // A refusal also carries a text for people to read, whichever rule it comes from.
      EXPECT_FALSE(a.response.info().value().empty());
    } else {
      EXPECT_EQ(a.response.code().value(), 200000u) << a.response.DebugString();
    }
  }
}

// The generator names each test after its row, so a failure reads as the rule's name and not as an
// index into the table.
INSTANTIATE_TEST_SUITE_P(Rules, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StandinRefusal, ExistingInstanceAnswersItsId) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  Client c(s->Address());
  auto first = Register(c, Inst("10.3.0.1", 90));
  ASSERT_EQ(first.response.code().value(), 200000u);
  // The same host and port in the same service count as the same instance, although neither
  // request carries an id.
  auto again = Register(c, Inst("10.3.0.1", 90));
  EXPECT_EQ(again.response.code().value(), 400201u);
  EXPECT_EQ(again.response.instance().id().value(), first.response.instance().id().value());
  // Without this the comparison above would also hold for two empty ids.
  EXPECT_FALSE(first.response.instance().id().value().empty());
}

TEST(StandinRefusal, GoodSignaturesPass) {
  StandinOptions o;
  o.appId = "app-1";
  o.appToken = "app-secret";
  auto s = StartStandin(o);
  ASSERT_TRUE(s);
  Client c(s->Address());
  const std::string ts = "1700000000";
  // The signed text is the full method path, service, namespace, timestamp and app token joined
  // with '#', so here it starts "/v1.VestrelGRPC/RegisterInstance#orders#Test#1700000000#". The
  // timestamp in it must be the very text sent in the header.
  const std::string sig = Sha256(std::string("/v1.VestrelGRPC/RegisterInstance#") + kSvc + "#" + kNs + "#" + ts + "#app-secret");
  auto a = c.Call("RegisterInstance", Inst("10.4.0.1", 80), "",
                  {{"app-id", "app-1"}, {"timestamp", ts}, {"signature", sig}});
  EXPECT_EQ(a.response.code().value(), 200000u) << a.response.DebugString();

  // On the discover stream the signature travels in the request.
  m1::DiscoverRequest r = Ask(m1::DiscoverRequest::INSTANCE);
  // This points into `r`, so replacing the signature further down changes the request itself, and
  // the second Discover differs from the first in nothing else.
  auto* g = r.mutable_signature();
  g->set_app_id("app-1");
  // The field is a number, while the signed text holds it in decimal; the two must stay equal, or
  // the signature no longer matches.
  g->set_timestamp(1700000000);
  g->set_signature(Sha256(std::string("/v1.VestrelGRPC/Discover#") + kSvc + "#" + kNs + "#1700000000#app-secret"));
  auto d = c.Discover(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code().value(), 200000u);
  g->set_signature(Sha256("something else"));
  d = c.Discover(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code().value(), 401001u);
}

TEST(StandinRefusal, RefusalComesBeforeAnInjectedFault) {
  StandinOptions o;
  o.appId = "app-1";
  o.appToken = "app-secret";
  auto s = StartStandin(o);
  ASSERT_TRUE(s);
  // With the faults in place a call that got past the signature check would come back as 500000.
  // Seeing 401001 instead shows that the signature is judged before a fault is applied, on the
  // unary call and on the stream alike.
  s->AddFault(F("RegisterInstance", FaultKind::kCode).Code(500000));
  s->AddFault(F("Discover", FaultKind::kCode).Code(500000));
  Client c(s->Address());
  auto a = c.Call("RegisterInstance", Inst("10.4.0.1", 80), "",
                  {{"app-id", "app-1"}, {"timestamp", "1"}, {"signature", "bad"}});
  EXPECT_EQ(a.response.code().value(), 401001u);
  m1::DiscoverRequest r = Ask(m1::DiscoverRequest::INSTANCE);
  r.mutable_signature()->set_app_id("app-1");
  r.mutable_signature()->set_signature("bad");
  auto d = c.Discover(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code().value(), 401001u);
}

// ---- the table -------------------------------------------------------------------------------

TEST(StandinTable, RegisterShowsInDiscoverAndDeregisterRemoves) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  Client c(s->Address());
  auto before = c.Discover(Ask(m1::DiscoverRequest::INSTANCE));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->code().value(), 200000u);
  EXPECT_EQ(before->instances_size(), 2);
  EXPECT_EQ(before->service().metadata().at("owner"), "ops");

  // The same revision again: no change.
  auto same = c.Discover(Ask(m1::DiscoverRequest::INSTANCE, kNs, kSvc, before->service().revision().value()));
  ASSERT_TRUE(same);
  // 200001 is the answer for "nothing changed": it comes without instances, and a client has to
  // keep the list it already holds.
  EXPECT_EQ(same->code().value(), 200001u);
  EXPECT_EQ(same->instances_size(), 0);

  auto reg = Register(c, Inst("10.5.0.1", 7000));
  ASSERT_EQ(reg.response.code().value(), 200000u);
  // Asks with the revision from before the registration. A 200000 with a list is possible only
  // because registering gave the service a new revision.
  auto after = c.Discover(Ask(m1::DiscoverRequest::INSTANCE, kNs, kSvc, before->service().revision().value()));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->code().value(), 200000u);
  EXPECT_NE(after->service().revision().value(), before->service().revision().value());
  bool found = false;
  for (const auto& i : after->instances()) {
    // The id has to match as well, which ties the listed instance to the registration that was
    // just answered.
    found |= i.host().value() == "10.5.0.1" && i.port().value() == 7000 && i.id().value() == reg.response.instance().id().value();
  }
  EXPECT_TRUE(found) << after->DebugString();

  auto dereg = c.Call("DeregisterInstance", Inst("10.5.0.1", 7000));
  ASSERT_EQ(dereg.response.code().value(), 200000u);
  // Asks without a revision, so the whole list comes back whatever changed in between.
  auto gone = c.Discover(Ask(m1::DiscoverRequest::INSTANCE));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->instances_size(), 2);
  for (const auto& i : gone->instances()) EXPECT_NE(i.host().value(), "10.5.0.1");
}

TEST(StandinTable, RoutingAnswersCarryTheRuleSetForTheService) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  Client c(s->Address());
  auto none = c.Discover(Ask(m1::DiscoverRequest::ROUTING));
  ASSERT_TRUE(none);
  // A service without rules is still a success with an empty rule set, and it has a revision,
  // which the next request sends back.
  EXPECT_EQ(none->code().value(), 200000u);
  EXPECT_EQ(none->routing().inbounds_size(), 0);

  ASSERT_TRUE(s->SetRouting(kNs, kSvc, R"({"inbounds":[{"destinations":[{"weight":100,"transfer":"elsewhere"}]}]})"));
  // Sending the revision of the rule-less answer shows that setting rules changes it; otherwise
  // this would be answered with 200001.
  auto ruled = c.Discover(Ask(m1::DiscoverRequest::ROUTING, kNs, kSvc, none->service().revision().value()));
  ASSERT_TRUE(ruled);
  EXPECT_EQ(ruled->code().value(), 200000u);
  EXPECT_NE(ruled->service().revision().value(), none->service().revision().value());
  ASSERT_EQ(ruled->routing().inbounds_size(), 1);
  ASSERT_EQ(ruled->routing().inbounds(0).destinations_size(), 1);
  EXPECT_EQ(ruled->routing().inbounds(0).destinations(0).transfer().value(), "elsewhere");
  EXPECT_EQ(ruled->routing().service().value(), kSvc);
  EXPECT_EQ(ruled->routing().namespace_().value(), kNs);
  // The rule set carries the same revision as the service part of the answer, so a client may take
  // it from either place.
  EXPECT_EQ(ruled->routing().revision().value(), ruled->service().revision().value());

  // Two separate refusals: in the first `inbounds` is a string where a list is needed, in the
  // second the rules are valid but the service is not in the table.
  EXPECT_FALSE(s->SetRouting(kNs, kSvc, R"({"inbounds":"no"})"));
  EXPECT_FALSE(s->SetRouting(kNs, "unknown", "{}"));
}

TEST(StandinTable, HeartbeatOfATtlInstanceSucceeds) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  Client c(s->Address());
  auto a = c.Call("Heartbeat", Inst("10.0.0.1", 8080));
  EXPECT_EQ(a.response.code().value(), 200000u);
}

TEST(StandinTable, AcceptedInstanceCallsAreToldWithTheirTimesAndRefusedOnesAreNot) {
  std::mutex mu;
  std::vector<std::string> lines;
  StandinOptions o;
  o.instanceLog = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  auto s = StartStandin(o);
  ASSERT_TRUE(s);
  Client c(s->Address());
  m1::Instance beating = Inst("10.6.0.1", 7100);
  // Only this request carries a ttl. The lines expected below show ttl=2 for the registration and
  // ttl=0 for the beat and the deregistration, so a line tells the ttl sent with the call and not
  // the one kept in the table.
  beating.mutable_health_check()->set_type(m1::HealthCheck::HEARTBEAT);
  beating.mutable_health_check()->mutable_heartbeat()->mutable_ttl()->set_value(2);
  // Wall-clock time in milliseconds, the same clock and unit as the "at=" values, so that it can
  // serve as the lower bound for the first line.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(Register(c, beating).response.code().value(), 200000u);
  ASSERT_EQ(c.Call("Heartbeat", Inst("10.6.0.1", 7100)).response.code().value(), 200000u);
  // Refused: a second beat within the interval, a wrong token, an existing instance.
  ASSERT_EQ(c.Call("Heartbeat", Inst("10.6.0.1", 7100)).response.code().value(), 400142u);
  // The refused deregistration must leave the instance in place: the registration after it is
  // expected to fail as existing, and the last deregistration to succeed.
  ASSERT_EQ(c.Call("DeregisterInstance", Inst("10.6.0.1", 7100, "wrong")).response.code().value(), 401000u);
  ASSERT_EQ(Register(c, beating).response.code().value(), 400201u);
  ASSERT_EQ(c.Call("DeregisterInstance", Inst("10.6.0.1", 7100)).response.code().value(), 200000u);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 3u);
  const char* want[] = {"register Test/orders 10.6.0.1:7100 ttl=2 at=", "heartbeat Test/orders 10.6.0.1:7100 ttl=0 at=",
                        "deregister Test/orders 10.6.0.1:7100 ttl=0 at="};
  long long last = before;
  for (size_t i = 0; i < 3; ++i) {
    // With a start position of 0, rfind can match only at the very beginning, so this tests that
    // the line starts with the expected text. The rest of the line is the number.
    ASSERT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
    const long long at = std::stoll(lines[i].substr(std::string(want[i]).size()));
    // Equal times are allowed, since two calls may fall within the same millisecond; what must not
    // happen is time running backwards between lines.
    EXPECT_GE(at, last) << lines[i];
    last = at;
  }
}

TEST(StandinTable, BootstrapServicesNameTheStandin) {
  // Without advertising, the "discover" entry must be missing altogether and not merely have
  // another value; the count further down checks that.
  for (bool advertise : {false, true}) {
    StandinOptions o;
    o.advertiseWatch = advertise;
    o.advertiseIncrement = advertise;
    auto s = StartStandin(o);
    ASSERT_TRUE(s);
    Client c(s->Address());
    for (const char* name : {"vestrel.discover", "vestrel.healthcheck", "vestrel.monitor"}) {
      auto d = c.Discover(Ask(m1::DiscoverRequest::INSTANCE, "Vestrel", name));
      ASSERT_TRUE(d) << name;
      EXPECT_EQ(d->code().value(), 200000u);
      EXPECT_EQ(d->type(), m1::DiscoverResponse::INSTANCE);
      EXPECT_EQ(d->service().name().value(), name);
      EXPECT_EQ(d->service().namespace_().value(), "Vestrel");
      ASSERT_EQ(d->instances_size(), 1) << name;
      const auto& i = d->instances(0);
      EXPECT_EQ(i.host().value(), "127.0.0.1");
      EXPECT_EQ(static_cast<int>(i.port().value()), s->Port());
      EXPECT_EQ(i.metadata().at("protocol"), "grpc");
      EXPECT_EQ(i.metadata().count("discover"), advertise ? 1u : 0u);
      if (advertise) {
        EXPECT_EQ(i.metadata().at("discover"), "v2");
        EXPECT_EQ(i.metadata().at("increment"), "true");
      }
      // Routing for these services must also be answered, with a routing part present, even though
      // no test sets rules for them.
      auto routing = c.Discover(Ask(m1::DiscoverRequest::ROUTING, "Vestrel", name));
      ASSERT_TRUE(routing);
      EXPECT_EQ(routing->code().value(), 200000u);
      EXPECT_EQ(routing->type(), m1::DiscoverResponse::ROUTING);
      EXPECT_TRUE(routing->has_routing());
    }
  }
}

TEST(StandinTable, SwitchedDiscoverServersAreListedInsteadOfTheStandin) {
  StandinOptions o;
  o.advertiseWatch = true;
  auto s = StartStandin(o);
  ASSERT_TRUE(s);
  Client c(s->Address());
  const std::string before = s->Revision("Vestrel", "vestrel.discover");
  // Each bad address has a fault of its own: no port, no host, an empty port, port 0, 65536 (one
  // above the highest port) and a port with a letter after the digit. It is paired with a good
  // address to show that one bad entry refuses the whole list.
  for (const char* bad : {"10.0.0.1", ":8091", "10.0.0.1:", "10.0.0.1:0", "10.0.0.1:65536", "10.0.0.1:8x"}) {
    EXPECT_FALSE(s->SwitchDiscoverServers({"127.0.0.2:8091", bad})) << bad;
  }
  EXPECT_EQ(s->Revision("Vestrel", "vestrel.discover"), before) << "a refused switch changes nothing";

  ASSERT_TRUE(s->SwitchDiscoverServers({"127.0.0.2:8091", "127.0.0.3:8092"}));
  EXPECT_NE(s->Revision("Vestrel", "vestrel.discover"), before);
  auto d = c.Discover(Ask(m1::DiscoverRequest::INSTANCE, "Vestrel", "vestrel.discover"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code().value(), 200000u);
  // A set, because the order in which the instances are listed is not part of what is being
  // tested.
  std::set<std::string> listed;
  for (const auto& i : d->instances()) {
    listed.insert(i.host().value() + ":" + std::to_string(i.port().value()));
    EXPECT_EQ(i.metadata().at("protocol"), "grpc");
    EXPECT_EQ(i.metadata().at("discover"), "v2");
  }
  EXPECT_EQ(listed, (std::set<std::string>{"127.0.0.2:8091", "127.0.0.3:8092"}));
  auto health = c.Discover(Ask(m1::DiscoverRequest::INSTANCE, "Vestrel", "vestrel.healthcheck"));
  ASSERT_TRUE(health);
  ASSERT_EQ(health->instances_size(), 1);
  EXPECT_EQ(static_cast<int>(health->instances(0).port().value()), s->Port()) << "only discover moves";
}

TEST(StandinTable, DynamicWeightQueryAnswersTheTable) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  s->SetDynamicWeights(kNs, kSvc, {{"10.0.0.1:8080:vpc-a", 70}});
  Client c(s->Address());
  m1::DynamicWeightQueryRequest q;
  q.mutable_msgid()->set_value(7);
  q.mutable_key()->set_service(kSvc);
  q.mutable_key()->set_namespace_(kNs);
  grpc::ClientContext ctx;
  ctx.AddMetadata("request-id", "8123");
  m1::DynamicWeightResponse out;
  ASSERT_TRUE(c.weights->Query(&ctx, q, &out).ok());
  EXPECT_EQ(out.code().value(), 200000u);
  // The message id comes back as it was sent, so a client can match an answer to its query.
  EXPECT_EQ(out.msgid().value(), 7u);
  ASSERT_EQ(out.weights_size(), 1);
  EXPECT_EQ(out.weights(0).key().host(), "10.0.0.1");
  EXPECT_EQ(out.weights(0).key().port(), 8080u);
  EXPECT_EQ(out.weights(0).key().vpcid(), "vpc-a");
  EXPECT_EQ(out.weights(0).value(), 70u);
}

// This process's threads named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  // Linux has one directory here for each live thread, and its `comm` file holds the thread's
  // name. The kernel keeps at most 15 characters of a name; "standin-watch" has 13, so it can be
  // compared whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between being listed and being read. The open or the read then fails, the
    // name stays empty and the thread is not counted.
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name;
  }
  return n;
}

// A watch stream is held by a thread of the stand-in's own name (tests of a client leave the
// stand-in's threads out of the client's), which ends with the stream.
TEST(StandinTable, WatchV2HoldsAnUnchangedRevisionUntilAChange) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  Client c(s->Address());
  grpc::ClientContext ctx;
  // This bounds the whole stream, so a watch that is never answered makes a Read fail instead of
  // blocking for good.
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = c.watch->Watch(&ctx);
  m2::WatchReq req;
  req.set_type(m2::WatchReq::INSTANCE);
  req.mutable_service()->set_name(kSvc);
  req.mutable_service()->set_namespace_(kNs);
  ASSERT_TRUE(stream->Write(req));
  m2::WatchRsp first;
  ASSERT_TRUE(stream->Read(&first));
  EXPECT_EQ(first.code(), 200000u);
  EXPECT_EQ(first.instances_size(), 2);
  req.mutable_service()->set_revision(first.service().revision());
  req.set_timeout(5);
  ASSERT_TRUE(stream->Write(req));
  std::thread changer([&] {
    std::this_thread::sleep_for(100ms);
    Client other(s->Address());
    (void)Register(other, Inst("10.6.0.1", 1));  // judged by the watch answer below
  });
  m2::WatchRsp second;
  ASSERT_TRUE(stream->Read(&second));
  changer.join();
  EXPECT_EQ(second.code(), 200000u);
  EXPECT_EQ(second.instances_size(), 3);
  EXPECT_NE(second.service().revision(), first.service().revision());
  // The stream is still open here, so exactly one holding thread must exist, even though two
  // requests have been answered.
  EXPECT_EQ(ThreadsNamed("standin-watch"), 1);
  ctx.TryCancel();
  (void)stream->Finish();
  EXPECT_TRUE(testing_support::PollUntil([] { return ThreadsNamed("standin-watch") == 0; }, 10s))
      << ThreadsNamed("standin-watch") << " holders left";
}

// Three watches held on one stream, each answered at its own time-out or its own change, not
// behind the one sent before it.
TEST(StandinTable, WatchV2HoldsEachRequestOfAStreamOnItsOwn) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  // Makes one service with a single instance; services that share a name differ only in the port,
  // which lets a later call add a second instance.
  auto svc = [](const std::string& name, uint32_t port) {
    SeedInstance i;
    i.host = "10.7.0.1";
    i.port = port;
    return SeedService{kNs, name, "", {}, {i}};
  };
  for (const char* name : {"a", "b", "c"}) s->AddService(svc(name, 1));
  Client c(s->Address());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 15s);
  auto stream = c.watch->Watch(&ctx);
  auto watch = [&](const std::string& name, uint32_t timeout) {
    m2::WatchReq req;
    req.set_type(m2::WatchReq::INSTANCE);
    req.set_timeout(timeout);
    req.mutable_service()->set_name(name);
    req.mutable_service()->set_namespace_(kNs);
    // Asks with the service's current revision, so each request is held until it times out or the
    // service changes.
    req.mutable_service()->set_revision(s->Revision(kNs, name));
    return stream->Write(req);
  };
  auto next = [&] {
    m2::WatchRsp out;
    EXPECT_TRUE(stream->Read(&out));
    return out;
  };
  // The stream itself ends after 15 seconds, well before the 30-second holds of a and c, so those
  // two can be answered only because of a change. Only b can run into its own time-out.
  ASSERT_TRUE(watch("a", 30));
  ASSERT_TRUE(watch("b", 1));
  ASSERT_TRUE(watch("c", 30));

  m2::WatchRsp first = next();
  EXPECT_EQ(first.service().name(), "b") << "b's time-out comes first, a's hold must not delay it";
  EXPECT_EQ(first.code(), 200001u);

  // Adding a service that is already there keeps its instances: c had port 1 and now has ports 1
  // and 2, hence the two instances expected below. This answer also has to pass a's hold, which
  // was sent earlier and is still open.
  s->AddService(svc("c", 2));
  m2::WatchRsp second = next();
  EXPECT_EQ(second.service().name(), "c");
  EXPECT_EQ(second.code(), 200000u);
  ASSERT_EQ(second.instances_size(), 2);

  s->AddService(svc("a", 3));
  m2::WatchRsp third = next();
  EXPECT_EQ(third.service().name(), "a");
  EXPECT_EQ(third.code(), 200000u);
  EXPECT_EQ(third.instances_size(), 2);

  // A half-closed stream still gets its held answer, then ends.
  ASSERT_TRUE(watch("b", 1));
  ASSERT_TRUE(stream->WritesDone());
  m2::WatchRsp last = next();
  EXPECT_EQ(last.service().name(), "b");
  EXPECT_EQ(last.code(), 200001u);
  m2::WatchRsp none;
  EXPECT_FALSE(stream->Read(&none));
  EXPECT_TRUE(stream->Finish().ok());
}

// An increment watch as a client runs it: the whole list first, then what changed since its
// tag, merged by the client's rule and checked against the answer's revision with the test's own
// SHA-1.
class StandinIncrement : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinOptions o;
    o.refuse.beatRate = false;
    s = StartStandin(o);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the members
    // without checking them again.
    ASSERT_TRUE(s);
    c = std::make_unique<Client>(s->Address());
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    stream = c->watch->Watch(&ctx);
  }
  void TearDown() override { ctx.TryCancel(); }

  // One request and one answer in lockstep on the fixture's stream. It sets no time-out and blocks
  // until the answer comes. An empty `oldTag` asks for the whole list; `revision` is what the
  // client holds and decides whether the answer is 200001.
  m2::WatchRsp Ask(const std::string& oldTag, const std::string& revision) {
    m2::WatchReq req;
    req.set_type(m2::WatchReq::INCREMENT_INSTANCE);
    req.mutable_service()->set_name(kSvc);
    req.mutable_service()->set_namespace_(kNs);
    req.mutable_service()->set_revision(revision);
    req.mutable_service()->mutable_increment_instance()->set_old_tag(oldTag);
    m2::WatchRsp out;
    EXPECT_TRUE(stream->Write(req));
    EXPECT_TRUE(stream->Read(&out));
    return out;
  }

  // The increment's live instances in their order, then the held ones it does not name.
  static std::vector<m2::Instance> Merge(const std::vector<m2::Instance>& held, const m2::WatchRsp& inc) {
    std::vector<m2::Instance> out;
    std::set<std::string> named;
    for (const auto& i : inc.instances()) {
      named.insert(i.id());
      auto it = i.metadata().find("internal-deleted");
      // A deleted instance is entered in `named` but not put into the result, so the held copy is
      // dropped below as well. For example, held {1, 2} with an increment of a changed 1, a
      // deleted 2 and a new 3 gives {1 changed, 3}.
      if (it == i.metadata().end() || it->second != "true") out.push_back(i);
    }
    for (const auto& i : held) {
      if (!named.contains(i.id())) out.push_back(i);
    }
    return out;
  }

  static std::string Digest(const std::string& serviceRevision, const std::vector<m2::Instance>& list) {
    std::vector<std::string> revisions;
    for (const auto& i : list) revisions.push_back(i.revision());
    // Sorting makes the digest independent of the order of the list, so a merged list and a whole
    // list with the same instances give the same value. The text is the service revision followed
    // by the sorted instance revisions without separators: "s" with "b" and "a" is hashed as
    // "sab".
    std::sort(revisions.begin(), revisions.end());
    std::string text = serviceRevision;
    for (const auto& r : revisions) text += r;
    return Sha1(text);
  }

  static std::set<std::string> Hosts(const std::vector<m2::Instance>& list) {
    std::set<std::string> out;
    for (const auto& i : list) out.insert(i.host() + ":" + std::to_string(i.port()));
    return out;
  }

  std::unique_ptr<Standin> s;
  std::unique_ptr<Client> c;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<m2::WatchReq, m2::WatchRsp>> stream;
};

TEST_F(StandinIncrement, WholeListFirstThenOnlyWhatChangedWithDeletionsMarked) {
  m2::WatchRsp first = Ask("", "");
  ASSERT_EQ(first.code(), 200000u);
  EXPECT_EQ(first.type(), m2::WatchRsp::INCREMENT_INSTANCE);
  // An empty old tag marks the answer as a whole list, which replaces what the client holds; a
  // filled one marks an increment to be merged.
  EXPECT_EQ(first.service().increment_instance().old_tag(), "");
  ASSERT_FALSE(first.service().increment_instance().new_tag().empty());
  std::vector<m2::Instance> held(first.instances().begin(), first.instances().end());
  EXPECT_EQ(Hosts(held), (std::set<std::string>{"10.0.0.1:8080", "10.0.0.2:8080"}));
  for (const auto& i : held) EXPECT_FALSE(i.revision().empty());
  EXPECT_EQ(first.service().revision(), Digest(first.service().increment_instance().service_revision(), held));

  // Unchanged: nothing to send.
  EXPECT_EQ(Ask(first.service().increment_instance().new_tag(), first.service().revision()).code(), 200001u);

  // One added, one removed, one changed.
  ASSERT_EQ(Register(*c, Inst("10.0.0.3", 8080)).response.code().value(), 200000u);
  ASSERT_EQ(c->Call("DeregisterInstance", Inst("10.0.0.2", 8080)).response.code().value(), 200000u);
  std::string beatingId;
  for (const auto& i : held) {
    if (i.host() == "10.0.0.1") beatingId = i.id();
  }
  SeedInstance heavier;
  // Giving the instance its existing id makes this a change to it and not a second instance at the
  // same address. Host, port and ttl are as seeded; the weight is what is new.
  heavier.id = beatingId;
  heavier.host = "10.0.0.1";
  heavier.port = 8080;
  heavier.ttl = 5;
  heavier.weight = 300;
  s->AddService(SeedService{kNs, kSvc, kToken, {{"owner", "ops"}}, {heavier}});

  // All three changes were made after the tag sent here, so a single increment has to report them
  // together.
  m2::WatchRsp inc = Ask(first.service().increment_instance().new_tag(), first.service().revision());
  ASSERT_EQ(inc.code(), 200000u);
  EXPECT_EQ(inc.service().increment_instance().old_tag(), first.service().increment_instance().new_tag());
  std::map<std::string, bool> sent;  // host or id → marked deleted
  // An entry may arrive without a host, in which case its id is the key. The removed instance is
  // looked up by id below, so it is expected in that short form, with nothing but the id to tell
  // what was deleted.
  for (const auto& i : inc.instances()) {
    auto it = i.metadata().find("internal-deleted");
    sent[i.host().empty() ? i.id() : i.host()] = it != i.metadata().end() && it->second == "true";
  }
  ASSERT_EQ(sent.size(), 3u) << inc.ShortDebugString();
  EXPECT_FALSE(sent.at("10.0.0.1"));
  EXPECT_FALSE(sent.at("10.0.0.3"));
  std::string removedId;
  for (const auto& i : held) {
    if (i.host() == "10.0.0.2") removedId = i.id();
  }
  EXPECT_TRUE(sent.at(removedId));

  std::vector<m2::Instance> merged = Merge(held, inc);
  EXPECT_EQ(Hosts(merged), (std::set<std::string>{"10.0.0.1:8080", "10.0.0.3:8080"}));
  EXPECT_EQ(inc.service().revision(), Digest(inc.service().increment_instance().service_revision(), merged));
}

TEST_F(StandinIncrement, AnUnknownTagGetsTheWholeListAndAWrongRevisionCanBeInjected) {
  m2::WatchRsp whole = Ask("999999", "");
  ASSERT_EQ(whole.code(), 200000u);
  EXPECT_EQ(whole.service().increment_instance().old_tag(), "");
  EXPECT_EQ(whole.instances_size(), 2);
  // Tags that are not usable numbers: one with a letter, a negative one and one of 21 digits, ten
  // times 2^64 and so too large for 64 bits. Each gets the whole list and not an error.
  for (const char* tag : {"x1", "-1", "184467440737095516160"}) {
    EXPECT_EQ(Ask(tag, "").instances_size(), 2) << tag;
  }

  // The fault applies once, so the first answer has a revision that does not fit its list and the
  // second is right again. The code is 200000 both times, so only the digest can tell a client
  // that something is wrong.
  s->AddFault(F("Watch", FaultKind::kMalformed).Malformed(MalformedKind::kWrongRevision).Times(1));
  m2::WatchRsp bad = Ask("", "");
  ASSERT_EQ(bad.code(), 200000u);
  std::vector<m2::Instance> list(bad.instances().begin(), bad.instances().end());
  EXPECT_NE(bad.service().revision(), Digest(bad.service().increment_instance().service_revision(), list));
  m2::WatchRsp good = Ask("", "");
  std::vector<m2::Instance> again(good.instances().begin(), good.instances().end());
  EXPECT_EQ(good.service().revision(), Digest(good.service().increment_instance().service_revision(), again));
}

// ---- faults ----------------------------------------------------------------------------------

struct DiscoverFaultCase {
  const char* name;
  // Holds only the kind and its details. The test fills in the key and the number of times, so a
  // row does not set them.
  Fault fault;
  // Gets the answer, empty when none came, and the status of the stream, which has a meaning only
  // when there was no answer.
  std::function<void(const std::optional<m1::DiscoverResponse>&, const grpc::Status&)> check;
};

const DiscoverFaultCase kDiscoverFaults[] = {
    {"Code500000", F("Discover", FaultKind::kCode).Code(500000),
     [](const auto& d, const auto&) {
       // ASSERT leaves only this lambda, not the test that called it, so the test goes on to check
       // that the service recovers.
       ASSERT_TRUE(d);
       EXPECT_EQ(d->code().value(), 500000u);
       EXPECT_EQ(d->info().value(), "execute exception");
       EXPECT_EQ(d->instances_size(), 0);
     }},
    {"Code400301", F("Discover", FaultKind::kCode).Code(400301),
     [](const auto& d, const auto&) {
       ASSERT_TRUE(d);
       EXPECT_EQ(d->code().value(), 400301u);
     }},
    {"Code200001", F("Discover", FaultKind::kCode).Code(200001),
     [](const auto& d, const auto&) {
       ASSERT_TRUE(d);
       EXPECT_EQ(d->code().value(), 200001u);
       EXPECT_EQ(d->instances_size(), 0);
     }},
    {"NoAnswer", F("Discover", FaultKind::kNoAnswer),
     [](const auto& d, const auto& st) {
       EXPECT_FALSE(d);
       EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
     }},
    {"OtherKey", F("Discover", FaultKind::kOtherKey),
     [](const auto& d, const auto&) {
       ASSERT_TRUE(d);
       EXPECT_EQ(d->code().value(), 200000u);
       EXPECT_NE(d->service().name().value(), kSvc);
     }},
    {"MalformedClass500", F("Discover", FaultKind::kMalformed).Malformed(MalformedKind::kClass500),
     [](const auto& d, const auto&) {
       ASSERT_TRUE(d);
       // Dividing by 1000 keeps the class of the code: any value from 500000 to 500999 gives 500.
       EXPECT_EQ(d->code().value() / 1000, 500u);
     }},
    {"MalformedUnknownType",
     F("Discover", FaultKind::kMalformed).Malformed(MalformedKind::kUnknownType),
     [](const auto& d, const auto&) {
       ASSERT_TRUE(d);
       // The type is sent as a number that the enum does not define. Protobuf keeps such a value
       // when it reads a proto3 message, so a client can meet it and must not assume a known type.
       EXPECT_FALSE(m1::DiscoverResponse::DiscoverResponseType_IsValid(d->type())) << d->type();
     }},
    {"MalformedNoService",
     F("Discover", FaultKind::kMalformed).Malformed(MalformedKind::kNoService),
     [](const auto& d, const auto&) {
       ASSERT_TRUE(d);
       EXPECT_FALSE(d->has_service());
     }},
    {"EndStream",
     F("Discover", FaultKind::kEndStream).Status(8, "too busy"),
     [](const auto& d, const auto& st) {
       EXPECT_FALSE(d);
       EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
       EXPECT_EQ(st.error_message(), "too busy");
     }},
    {"Drop", F("Discover", FaultKind::kDrop),
     [](const auto& d, const auto& st) {
       EXPECT_FALSE(d);
       EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
     }},
};

class DiscoverFault : public ::testing::TestWithParam<DiscoverFaultCase> {};

TEST_P(DiscoverFault, AnsweredAsInjectedThenServedNormally) {
  const DiscoverFaultCase& c = GetParam();
  auto s = StartStandin();
  ASSERT_TRUE(s);
  Fault f = c.fault;
  // Faults on discover can be limited to one "namespace/service", here "Test/orders". The request
  // for vestrel.discover made first must neither be affected nor use up the single time.
  f.key = std::string(kNs) + "/" + kSvc;
  f.times = 1;
  s->AddFault(f);
  Client client(s->Address());
  // Another key is not touched by the fault.
  auto other = client.Discover(Ask(m1::DiscoverRequest::INSTANCE, "Vestrel", "vestrel.discover"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->code().value(), 200000u);

  grpc::Status end;
  // The short wait is for the case that never answers, which always uses it up; the other cases
  // end sooner.
  auto d = client.Discover(Ask(m1::DiscoverRequest::INSTANCE), 500ms, &end);
  c.check(d, end);

  // Once only: the next request is answered from the table, on the same port. After a dropped
  // connection the client's channel waits out its reconnect back-off (a second or so, with
  // jitter) before it dials again, so the retries run on a deadline, not a count.
  std::optional<m1::DiscoverResponse> next;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!next && std::chrono::steady_clock::now() < until) {
    next = client.Discover(Ask(m1::DiscoverRequest::INSTANCE));
    if (!next) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->code().value(), 200000u);
  EXPECT_EQ(next->instances_size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Faults, DiscoverFault, ::testing::ValuesIn(kDiscoverFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StandinFault, DelayHoldsTheAnswer) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  s->AddFault(F("Heartbeat", FaultKind::kDelay).Delay(300ms));
  Client c(s->Address());
  auto start = std::chrono::steady_clock::now();
  auto a = c.Call("Heartbeat", Inst("10.0.0.1", 8080));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.response.code().value(), 200000u);
  // The lower bound proves that the answer was held back, while the code shows that the call was
  // still served in the normal way.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(StandinFault, UnaryFaults) {
  struct Case {
    const char* name;
    Fault fault;
    grpc::StatusCode status;
    // Compared only when the status is OK; the rows with a transport error put 0 here because they
    // have no response to look at.
    uint32_t code;
  };
  const Case cases[] = {
      {"code", F("RegisterInstance", FaultKind::kCode).Code(500000), grpc::StatusCode::OK, 500000},
      {"no answer", F("RegisterInstance", FaultKind::kNoAnswer),
       grpc::StatusCode::DEADLINE_EXCEEDED, 0},
      {"end", F("RegisterInstance", FaultKind::kEndStream).Status(13, "boom"),
       grpc::StatusCode::INTERNAL, 0},
      {"drop", F("RegisterInstance", FaultKind::kDrop), grpc::StatusCode::UNAVAILABLE, 0},
      {"class 500", F("RegisterInstance", FaultKind::kMalformed).Malformed(MalformedKind::kClass500),
       grpc::StatusCode::OK, 500000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = StartStandin();
    ASSERT_TRUE(s);
    Fault f = k.fault;
    f.times = 1;
    s->AddFault(f);
    Client c(s->Address());
    auto a = c.Call("RegisterInstance", Inst("10.7.0.1", 80), "", {}, 500ms);
    EXPECT_EQ(a.status.error_code(), k.status) << a.status.error_message();
    if (k.status == grpc::StatusCode::OK) {
      EXPECT_EQ(a.response.code().value(), k.code);
    }
    // A faulted registration changed nothing.
    for (const auto& i : s->Instances(kNs, kSvc)) EXPECT_NE(i.host, "10.7.0.1");
  }
}

TEST(StandinFault, OtherKeyAnswersAboutAnotherService) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  s->AddFault(F("RegisterInstance", FaultKind::kOtherKey).Times(1));
  Client c(s->Address());
  auto a = Register(c, Inst("10.7.0.2", 80));
  EXPECT_EQ(a.response.code().value(), 200000u);
  // The code says success, but the instance belongs to another service, so a client that looks at
  // the code alone would take an answer that is not about its request.
  EXPECT_NE(a.response.instance().service().value(), kSvc);
}

TEST(StandinFault, RestartKeepsPortAndTable) {
  auto s = StartStandin();
  ASSERT_TRUE(s);
  const int port = s->Port();
  Client c(s->Address());
  ASSERT_EQ(Register(c, Inst("10.8.0.1", 80)).response.code().value(), 200000u);
  ASSERT_TRUE(s->Restart(100ms));
  EXPECT_EQ(s->Port(), port);
  std::optional<m1::DiscoverResponse> d;
  // The client's channel needs time to notice that the server is back and to reconnect, so failed
  // requests are repeated with a short pause, up to 100 times.
  for (int i = 0; i < 100 && !d; ++i) {
    d = c.Discover(Ask(m1::DiscoverRequest::INSTANCE));
    if (!d) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(d);
  // The two seeded instances and the one registered before the restart. A table built anew from
  // the seed would give 2.
  EXPECT_EQ(d->instances_size(), 3);
}

// ---- the record ------------------------------------------------------------------------------

TEST(StandinRecord, EveryCallIsRecorded) {
  testing_support::TempDir dir;
  StandinOptions o;
  o.recordPath = dir.path() + "/calls.jsonl";
  auto s = StartStandin(o);
  ASSERT_TRUE(s);
  Client c(s->Address());
  (void)c.Call("Heartbeat", Inst("10.0.0.1", 8080), "3999");  // the record is what is judged
  (void)c.Discover(Ask(m1::DiscoverRequest::INSTANCE));
  auto calls = s->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/v1.VestrelGRPC/Heartbeat");
  // The id that the test passed in explicitly, which shows that the headers are recorded as they
  // were sent.
  EXPECT_EQ(calls[0].metadata.at("request-id"), "3999");
  EXPECT_NE(calls[0].peer.find("127.0.0.1"), std::string::npos) << calls[0].peer;
  EXPECT_NE(calls[0].request.find("10.0.0.1"), std::string::npos) << calls[0].request;
  EXPECT_EQ(calls[1].method, "/v1.VestrelGRPC/Discover");
  std::ifstream in(o.recordPath);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_NE(line.find("\"method\":\"/v1.VestrelGRPC/"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 2);
}

// ---- the seed --------------------------------------------------------------------------------

TEST(StandinTable, RateLimitAnswersCarryTheSeedsRules) {
  // The rate-limit rules are a JSON text inside a YAML string, so ParseSeed has to read both. The
  // second service has no rules, for comparison.
  auto seeded = testing_vestrel::ParseSeed(R"(services:
  - namespace: Test
    name: limited
    rateLimit: '{"rules": [{"id": "r1", "service": "limited", "namespace": "Test", "amounts": [{"maxAmount": 2}]}]}'
  - namespace: Test
    name: open
)");
  ASSERT_TRUE(seeded) << seeded.error().Message();
  // Started directly and not through StartStandin, which would put the fixed seed in the table.
  auto s = testing_vestrel::Standin::Start(StandinOptions{}, *seeded);
  ASSERT_TRUE(s);
  Client c((*s)->Address());
  auto limited = c.Discover(Ask(m1::DiscoverRequest::RATE_LIMIT, "Test", "limited"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->code().value(), 200000u);
  ASSERT_EQ(limited->ratelimit().rules_size(), 1);
  EXPECT_EQ(limited->ratelimit().rules(0).id().value(), "r1");
  EXPECT_EQ(limited->ratelimit().rules(0).amounts(0).maxamount().value(), 2u);
  // The rules carry the revision of the service in the table, so a change to the service also
  // shows in its rate-limit answer.
  EXPECT_EQ(limited->ratelimit().revision().value(), (*s)->Revision("Test", "limited"));
  auto open = c.Discover(Ask(m1::DiscoverRequest::RATE_LIMIT, "Test", "open"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->code().value(), 200000u);
  EXPECT_EQ(open->ratelimit().rules_size(), 0);

  EXPECT_FALSE(testing_vestrel::ParseSeed("services:\n  - {namespace: T, name: a, rateLimit: '{\"rules\": 3}'}"));
}

TEST(StandinSeed, ParsesServicesAndRefusesBadOnes) {
  auto ok = testing_vestrel::ParseSeed(R"(services:
  - namespace: Test
    name: a
    token: t
    metadata: {k: v}
    instances:
      - {host: 10.0.0.1, port: 80, weight: 50, healthy: false, ttl: 3, metadata: {m: n}}
)");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].token, "t");
  EXPECT_EQ((*ok)[0].metadata.at("k"), "v");
  ASSERT_EQ((*ok)[0].instances.size(), 1u);
  // The seed file sets each of these fields itself, so the checks show that the values were read
  // from the text.
  EXPECT_EQ((*ok)[0].instances[0].weight, 50u);
  EXPECT_FALSE((*ok)[0].instances[0].healthy);
  EXPECT_EQ((*ok)[0].instances[0].ttl, 3u);

  // In order: services that are not a list, a service without a namespace, an instance without a
  // port, a port above 65535, a port that is not a number, and text that is not complete YAML. The
  // last shows that a syntax error comes back as a failed result too, and does not escape as an
  // exception.
  const char* bad[] = {
      "services: 3",
      "services:\n  - {name: a}",
      "services:\n  - {namespace: T, name: a, instances: [{host: h}]}",
      "services:\n  - {namespace: T, name: a, instances: [{host: h, port: 70000}]}",
      "services:\n  - {namespace: T, name: a, instances: [{host: h, port: x}]}",
      "services: [",
  };
  for (const char* text : bad) {
    auto r = testing_vestrel::ParseSeed(text);
    EXPECT_FALSE(r) << text;
  }
}

}  // namespace
