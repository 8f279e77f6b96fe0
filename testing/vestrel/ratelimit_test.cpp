// The rate-limit server stand-in judged over a real loopback connection: counting shared by its
// clients, keys, refusals, its clock, scripted replies and dropped streams.
#include "testing/vestrel/ratelimit.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "metric/v2/ratelimit_v2.pb.h"
#include "testing/vestrel/standin.h"
#include "vestrel-server-api/api/metric/v2/grpcapi_v2.h"

namespace testing_vestrel {
namespace {

namespace v2 = ::vestrel::metric::v2;
using namespace std::chrono_literals;

int64_t SystemMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each pair is a duration in seconds and a maximum amount. Namespace and labels are fixed, so
// requests with the same service and duration meet on one counter. The command is left unset,
// because INIT is the enum's value 0.
v2::RateLimitRequest InitRequest(const std::string& clientId, std::vector<std::pair<uint32_t, uint32_t>> totals,
                                 const std::string& service = "svc") {
  v2::RateLimitRequest req;
  auto* init = req.mutable_ratelimitinitrequest();
  init->mutable_target()->set_namespace_("ns");
  init->mutable_target()->set_service(service);
  init->mutable_target()->set_labels("k:v");
  init->set_clientid(clientId);
  for (auto [duration, max] : totals) {
    auto* t = init->add_totals();
    t->set_duration(duration);
    t->set_maxamount(max);
  }
  return req;
}

// Each pair is a counter key and the amount used.
v2::RateLimitRequest Report(uint32_t clientKey, std::vector<std::pair<uint32_t, uint32_t>> uses) {
  v2::RateLimitRequest req;
  req.set_cmd(v2::ACQUIRE);
  auto* r = req.mutable_ratelimitreportrequest();
  r->set_clientkey(clientKey);
  for (auto [key, used] : uses) {
    auto* u = r->add_quotauses();
    u->set_counterkey(key);
    u->set_used(used);
  }
  return req;
}

// One client stream on the registry stand-in's port.
struct Client {
  explicit Client(const std::string& address)
      : channel(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())), api(channel) {
    // Metadata goes out when the stream opens, so it must be added before Service is called.
    ctx.AddMetadata("client-ip", "127.0.0.9");
    stream = api.Service(&ctx);
  }
  // The server loop would go on waiting for requests, so the stream is cancelled before Finish
  // collects its status. A test that has called Finish itself skips both, as a stream may be
  // finished only once.
  ~Client() {
    if (finished) return;
    ctx.TryCancel();
    (void)Finish();  // cancelled: its status says only that
  }
  grpc::Status Finish() {
    finished = true;
    return stream->Finish();
  }
  // Pairs one write with one read, so it suits only requests that get an answer: the context has
  // no deadline, and a request left unanswered would block here.
  v2::RateLimitResponse Ask(const v2::RateLimitRequest& req) {
    EXPECT_TRUE(stream->Write(req));
    v2::RateLimitResponse rsp;
    EXPECT_TRUE(stream->Read(&rsp));
    return rsp;
  }
  std::shared_ptr<grpc::Channel> channel;
  v2::RateLimitGRPCV2Client api;
  // Declared before stream and so destroyed after it, as the call uses the context while it lives.
  grpc::ClientContext ctx;
  std::unique_ptr<v2::RateLimitStream> stream;
  bool finished = false;
};

struct Server {
  Server() {
    auto s = Standin::Start(StandinOptions{});
    EXPECT_TRUE(s.has_value());
    standin = std::move(*s);
  }
  RateLimitStandin& rl() { return standin->RateLimit(); }
  std::unique_ptr<Standin> standin;
};

TEST(RateLimitStandin, OneCounterSharedByItsClients) {
  Server s;
  Client a(s.standin->Address());
  Client b(s.standin->Address());
  const int64_t before = SystemMilli();
  // Two durations make two counters, each with its own key. The answer lists them in the order of
  // the request, so index 0 is the 1 s counter.
  v2::RateLimitResponse ra = a.Ask(InitRequest("client-a", {{1, 10}, {60, 100}}));
  EXPECT_EQ(ra.cmd(), v2::INIT);
  const auto& ia = ra.ratelimitinitresponse();
  ASSERT_EQ(ia.code(), 200000u);
  EXPECT_NE(ia.clientkey(), 0u);
  EXPECT_EQ(ia.target().service(), "svc");
  EXPECT_GE(ia.timestamp(), before);
  ASSERT_EQ(ia.counters_size(), 2);
  EXPECT_EQ(ia.counters(0).duration(), 1u);
  EXPECT_EQ(ia.counters(0).left(), 10);
  EXPECT_EQ(ia.counters(0).clientcount(), 1u);
  EXPECT_NE(ia.counters(0).counterkey(), ia.counters(1).counterkey());

  v2::RateLimitResponse rb = b.Ask(InitRequest("client-b", {{1, 10}}));
  const auto& ib = rb.ratelimitinitresponse();
  EXPECT_NE(ib.clientkey(), ia.clientkey()) << "a client key per stream";
  ASSERT_EQ(ib.counters_size(), 1);
  EXPECT_EQ(ib.counters(0).counterkey(), ia.counters(0).counterkey()) << "the same counter";
  EXPECT_EQ(ib.counters(0).clientcount(), 2u);

  const uint32_t key = ia.counters(0).counterkey();
  // The 1 s counter allows 10, so 3 used leaves 7. The 4 that the other client reports next leaves
  // 3.
  v2::RateLimitResponse r1 = a.Ask(Report(ia.clientkey(), {{key, 3}}));
  EXPECT_EQ(r1.cmd(), v2::ACQUIRE);
  ASSERT_EQ(r1.ratelimitreportresponse().code(), 200000u);
  ASSERT_EQ(r1.ratelimitreportresponse().quotalefts_size(), 1);
  EXPECT_EQ(r1.ratelimitreportresponse().quotalefts(0).left(), 7);
  v2::RateLimitResponse r2 = b.Ask(Report(ib.clientkey(), {{key, 4}}));
  EXPECT_EQ(r2.ratelimitreportresponse().quotalefts(0).left(), 3) << "both clients count on one counter";
  EXPECT_EQ(r2.ratelimitreportresponse().quotalefts(0).clientcount(), 2u);

  // The next period on the server's clock starts from the whole amount again.
  s.rl().SetClockOffset(1000ms);
  v2::RateLimitResponse r3 = a.Ask(Report(ia.clientkey(), {{key, 1}}));
  EXPECT_EQ(r3.ratelimitreportresponse().quotalefts(0).left(), 9);

  auto counters = s.rl().Counters();
  // Two, not three: client-b's 1 s total joined the existing counter, and only client-a asked for
  // 60 s.
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(s.rl().StreamsOpened(), 2);
  auto calls = s.rl().Calls();
  ASSERT_FALSE(calls.empty());
  // Ask waits for each answer before the next request is sent, so the first recorded call is
  // client-a's init.
  EXPECT_EQ(calls[0].cmd, "INIT");
  EXPECT_EQ(calls[0].metadata["client-ip"], "127.0.0.9");
  EXPECT_THAT(calls[0].request, ::testing::HasSubstr("client-a"));
}

// Each case spoils one field of an otherwise valid init, so the code can come only from the check
// for that field.
TEST(RateLimitStandin, RefusesWhatAServerRefuses) {
  struct Case {
    const char* what;
    v2::RateLimitRequest req;
    uint32_t code;
  };
  auto noNamespace = InitRequest("c", {{1, 10}});
  noNamespace.mutable_ratelimitinitrequest()->mutable_target()->clear_namespace_();
  const Case cases[] = {
      {"no namespace", noNamespace, 400202},
      {"no service", InitRequest("c", {{1, 10}}, ""), 400201},
      {"no client id", InitRequest("", {{1, 10}}), 400203},
      {"no totals", InitRequest("c", {}), 400204},
      {"a duration of 0", InitRequest("c", {{1, 10}, {0, 5}}), 400205},
  };
  Server s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(s.standin->Address());
    // A scripted reply does not hide a refusal.
    s.rl().AddReply(RateLimitReply{"INIT", RateLimitReplyKind::kCode, 200100});
    EXPECT_EQ(cl.Ask(c.req).ratelimitinitresponse().code(), c.code);
    // The reply is still pending after the refusal, and would otherwise be taken by the valid init
    // further down.
    s.rl().ClearReplies();
  }
  Client cl(s.standin->Address());
  // This stream has no client key yet, so whatever key the report carries is refused.
  EXPECT_EQ(cl.Ask(Report(5, {{1, 1}})).ratelimitreportresponse().code(), 400213u) << "before any init";
  auto init = cl.Ask(InitRequest("c", {{1, 10}})).ratelimitinitresponse();
  // The counter key is valid here, so the refusal can come only from the client key.
  EXPECT_EQ(cl.Ask(Report(init.clientkey() + 1, {{init.counters(0).counterkey(), 1}})).ratelimitreportresponse().code(),
            400213u)
      << "another stream's key";
  // With the right client key the report gets as far as the counter check. Counter keys start at
  // 100 and this test creates a single counter, so 9999 is unknown.
  EXPECT_EQ(cl.Ask(Report(init.clientkey(), {{9999, 1}})).ratelimitreportresponse().code(), 400214u);
}

TEST(RateLimitStandin, ClockOffsetAndTimeAdjust) {
  Server s;
  s.rl().SetClockOffset(5000ms);
  v2::RateLimitGRPCV2Client api(grpc::CreateChannel(s.standin->Address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  v2::TimeAdjustResponse rsp;
  // The server's time is held between two readings of the local clock, each moved by the 5000 ms
  // offset, so the test needs no guess about how long the call takes.
  const int64_t before = SystemMilli();
  ASSERT_TRUE(api.TimeAdjust(&ctx, v2::TimeAdjustRequest(), &rsp).ok());
  EXPECT_GE(rsp.servertimestamp(), before + 5000);
  EXPECT_LE(rsp.servertimestamp(), SystemMilli() + 5000);

  // For kEndStream only the last field counts: status 14 is gRPC's UNAVAILABLE. The code and delay
  // before it are placeholders for the positions.
  s.rl().AddReply(RateLimitReply{"TimeAdjust", RateLimitReplyKind::kEndStream, 0, 0ms, 14});
  // A ClientContext cannot be used for a second call.
  grpc::ClientContext ctx2;
  EXPECT_EQ(api.TimeAdjust(&ctx2, v2::TimeAdjustRequest(), &rsp).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(RateLimitStandin, ScriptedRepliesAndDroppedStreams) {
  Server s;
  Client cl(s.standin->Address());
  // Both scripts serve one request each and are taken in this order: the first init gets silence,
  // the second the code 200100.
  s.rl().AddReply(RateLimitReply{"INIT", RateLimitReplyKind::kNone});
  s.rl().AddReply(RateLimitReply{"INIT", RateLimitReplyKind::kCode, 200100});
  // Written directly, since Ask would wait for an answer that does not come.
  ASSERT_TRUE(cl.stream->Write(InitRequest("c", {{1, 10}})));
  ASSERT_TRUE(s.rl().WaitCalls("INIT", 1, 5s));
  // The first init goes unanswered: the next answer is the second init's.
  v2::RateLimitResponse second = cl.Ask(InitRequest("c", {{1, 10}}));
  EXPECT_EQ(second.ratelimitinitresponse().code(), 200100u);
  // A scripted code replaces only the code; the counters stay in the answer.
  EXPECT_EQ(second.ratelimitinitresponse().counters_size(), 1);
  EXPECT_EQ(s.rl().StreamsOpen(), 1);

  s.rl().DropStreams();
  v2::RateLimitResponse none;
  EXPECT_FALSE(cl.stream->Read(&none));
  EXPECT_EQ(cl.Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The client can see the cancel before the server's handler has returned and left the open set,
  // so this polls for up to 200 times 5 ms, about 1 s.
  for (int i = 0; i < 200 && s.rl().StreamsOpen() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.rl().StreamsOpen(), 0);

  // A cancelled stream cannot be used again, so the last part opens a new one.
  Client again(s.standin->Address());
  // Limited to ACQUIRE, so the init that follows is answered as usual and supplies the keys for
  // the report.
  s.rl().AddReply(RateLimitReply{"ACQUIRE", RateLimitReplyKind::kEndStream, 0, 0ms, 14});
  auto init = again.Ask(InitRequest("c", {{1, 10}})).ratelimitinitresponse();
  ASSERT_TRUE(again.stream->Write(Report(init.clientkey(), {{init.counters(0).counterkey(), 1}})));
  EXPECT_FALSE(again.stream->Read(&none));
  EXPECT_EQ(again.Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace testing_vestrel
