// Wire form of the rate-limit servers' stream: bytes written out by hand from the field numbers
// and wire types, the gap at number 4 of the init answer, open enums, the JSON names of the debug
// logs, the service's method paths, and the rule that reads a result code as success.
#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "metric/v2/ratelimit_v2.pb.h"
#include "vestrel-server-api/api/metric/v2/grpcapi_v2.h"
#include "vestrel-server-api/api/metric/v2/codes.h"
#include "testing/support/grpc_server.h"
#include "vestrel-server-api/codec/json.h"

namespace {

namespace v2 = ::vestrel::metric::v2;

// The range constructor takes its length from the list, so zero bytes stay in the string.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// A failed conversion is reported with its own message and then yields an empty string, so the
// caller's comparison fails too instead of reading a missing value.
std::string Json(const google::protobuf::Message& m) {
  auto j = vestrel_server_api::codec::ToJson(m);
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().Message());
  return j.value_or("");
}

TEST(RateLimitWire, InitRequestCarriesNoCommandField) {
  v2::RateLimitRequest req;
  // INIT is the enum's zero value, and proto3 leaves a plain field at its default off the wire, so
  // setting it here adds no bytes.
  req.set_cmd(v2::INIT);
  req.mutable_ratelimitinitrequest()->set_clientid("c");
  // Only field 2 (tag 0x12) holding the init request's field 2 ("c"); no tag 0x08 of cmd.
  const std::string golden = Bytes({0x12, 0x03, 0x12, 0x01, 'c'});
  EXPECT_EQ(req.SerializeAsString(), golden);

  v2::RateLimitRequest back;
  // A different command is set first to show that ParseFromString clears the message: were the
  // bytes merged in, ACQUIRE would survive, because the golden has no cmd to overwrite it.
  back.set_cmd(v2::ACQUIRE);
  ASSERT_TRUE(back.ParseFromString(golden));
  EXPECT_EQ(back.cmd(), v2::INIT);
  EXPECT_EQ(back.ratelimitinitrequest().clientid(), "c");

  v2::RateLimitRequest acquire;
  acquire.set_cmd(v2::ACQUIRE);
  acquire.mutable_ratelimitreportrequest()->set_clientkey(7);
  // ACQUIRE is 1, so cmd is written this time as 0x08 0x01. Tag 0x1A is 3 * 8 + 2, field 3 with a
  // length, and its two bytes put 7 in field 1.
  EXPECT_EQ(acquire.SerializeAsString(), Bytes({0x08, 0x01, 0x1A, 0x02, 0x08, 0x07}));
}

TEST(RateLimitWire, InitAnswerKeepsFieldFourUnknownAndReadsTheFieldsAfterTheGap) {
  // A tag is the field number times 8 plus the wire type, so 0x20 is field 4 as a varint. Varints
  // hold seven bits a byte, lowest first: 0xC0 0x9A 0x0C is 64 + 26 * 128 + 12 * 16384 = 200000,
  // and 0xE8 0x07 is 104 + 7 * 128 = 1000.
  const std::string wire = Bytes({
      0x08, 0xC0, 0x9A, 0x0C,                    // 1 code 200000
      0x18, 0x05,                                // 3 clientKey 5
      0x20, 0x09,                                // 4, unused in this record: varint 9
      0x2A, 0x06, 0x08, 0x01, 0x10, 0x0B, 0x18, 0x0A,  // 5 counters {duration 1, counterKey 11, left 10}
      0x30, 0x02,                                // 6 slideCount 2
      0x38, 0xE8, 0x07,                          // 7 timestamp 1000
  });
  v2::RateLimitInitResponse rsp;
  ASSERT_TRUE(rsp.ParseFromString(wire));
  EXPECT_EQ(rsp.code(), 200000u);
  EXPECT_EQ(rsp.clientkey(), 5u);
  ASSERT_EQ(rsp.counters_size(), 1);
  EXPECT_EQ(rsp.counters(0).duration(), 1u);
  EXPECT_EQ(rsp.counters(0).counterkey(), 11u);
  EXPECT_EQ(rsp.counters(0).left(), 10);
  EXPECT_EQ(rsp.slidecount(), 2u);
  EXPECT_EQ(rsp.timestamp(), 1000);

  // A number the schema lacks is no parse error; the parser puts it aside in the unknown field
  // set, which is reached through reflection.
  const auto& unknown = rsp.GetReflection()->GetUnknownFields(rsp);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 4);
  EXPECT_EQ(unknown.field(0).varint(), 9u);
  // Carried through a re-encoding, as a relaying peer would.
  v2::RateLimitInitResponse again;
  ASSERT_TRUE(again.ParseFromString(rsp.SerializeAsString()));
  EXPECT_EQ(again.GetReflection()->GetUnknownFields(again).field_count(), 1);
  EXPECT_EQ(again.counters(0).counterkey(), 11u);
}

TEST(RateLimitWire, SmallRecordsByTheirBytes) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  v2::TimeAdjustResponse time;
  // 5000 is 8 + 39 * 128, hence the two varint bytes 0x88 0x27 after the tag.
  time.set_servertimestamp(5000);
  v2::QuotaSum sum;
  sum.set_counterkey(3);
  sum.set_used(2);
  sum.set_limited(1);
  v2::QuotaLeft left;
  left.set_counterkey(3);
  // The value fills 64 bits, and at seven bits a byte that takes nine bytes of 0xFF and a last
  // 0x01.
  left.set_left(-1);
  left.set_clientcount(2);
  v2::LimitTarget target;
  target.set_namespace_("n");
  target.set_service("s");
  target.set_labels("l");
  target.add_labels_list("x");
  const Case cases[] = {
      {"empty time-adjust request", v2::TimeAdjustRequest().SerializeAsString(), ""},
      {"time-adjust answer", time.SerializeAsString(), Bytes({0x08, 0x88, 0x27})},
      {"quota sum", sum.SerializeAsString(), Bytes({0x08, 0x03, 0x10, 0x02, 0x18, 0x01})},
      // A negative int64 is a ten-byte varint (not zig-zag).
      {"quota left of -1", left.SerializeAsString(),
       Bytes({0x08, 0x03, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x20, 0x02})},
      {"target", target.SerializeAsString(), Bytes({0x0A, 0x01, 'n', 0x12, 0x01, 's', 0x1A, 0x01, 'l', 0x22, 0x01, 'x'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RateLimitWire, EnumsStayOpen) {
  // The client sends the rule's amount mode (0..3) as a quota mode that names only 0 and 1.
  v2::QuotaTotal total;
  // The generated enum can hold numbers it does not name, so the cast keeps 3 and it is written
  // like any other varint.
  total.set_mode(static_cast<v2::QuotaMode>(3));
  total.set_duration(1);
  const std::string wire = total.SerializeAsString();
  EXPECT_EQ(wire, Bytes({0x08, 0x03, 0x10, 0x01}));
  v2::QuotaTotal back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(back.mode()), 3);

  v2::QuotaCounter counter;
  ASSERT_TRUE(counter.ParseFromString(Bytes({0x20, 0x07, 0x28, 0x04})));
  EXPECT_EQ(static_cast<int>(counter.mode()), 7);
  EXPECT_EQ(counter.clientcount(), 4u);
  // A closed enum would have moved the 7 to the unknown fields; an empty set shows that it stayed
  // in mode.
  EXPECT_TRUE(counter.GetReflection()->GetUnknownFields(counter).empty());

  v2::RateLimitResponse rsp;
  ASSERT_TRUE(rsp.ParseFromString(Bytes({0x08, 0x02})));
  EXPECT_EQ(rsp.cmd(), v2::BATCH_INIT);
  ASSERT_TRUE(rsp.ParseFromString(Bytes({0x08, 0x09})));
  EXPECT_EQ(static_cast<int>(rsp.cmd()), 9);
}

TEST(RateLimitWire, JsonNamesOfTheDebugLog) {
  v2::RateLimitRequest req;
  auto* init = req.mutable_ratelimitinitrequest();
  init->mutable_target()->set_service("s");
  init->mutable_target()->add_labels_list("a");
  init->set_clientid("c");
  auto* total = init->add_totals();
  total->set_mode(v2::DIVIDE);
  total->set_duration(1);
  total->set_maxamount(10);
  // No cmd appears, since it was left at its default INIT; a logged request without one is
  // therefore an init request. The field labels_list is shown as labelsList.
  EXPECT_EQ(Json(req),
            R"({"rateLimitInitRequest":{"target":{"service":"s","labelsList":["a"]},"clientId":"c",)"
            R"("totals":[{"mode":"DIVIDE","duration":1,"maxAmount":10}]}})");

  v2::RateLimitResponse rsp;
  rsp.set_cmd(v2::ACQUIRE);
  auto* report = rsp.mutable_ratelimitreportresponse();
  report->set_code(200000);
  report->set_timestamp(1000);
  auto* left = report->add_quotalefts();
  left->set_counterkey(3);
  left->set_left(7);
  left->set_clientcount(2);
  // The 64-bit left and timestamp are quoted, as proto3 JSON does for such integers, while code
  // stays a bare number. The order is not that of the setters: quotaLefts comes first although
  // timestamp was set before it.
  EXPECT_EQ(Json(rsp),
            R"({"cmd":"ACQUIRE","rateLimitReportResponse":{"code":200000,)"
            R"("quotaLefts":[{"counterKey":3,"left":"7","clientCount":2}],"timestamp":"1000"}})");

  v2::TimeAdjustResponse time;
  time.set_servertimestamp(5);
  EXPECT_EQ(Json(time), R"({"serverTimestamp":"5"})");
}

TEST(RateLimitWire, ServiceNamesAndMethodPaths) {
  const google::protobuf::ServiceDescriptor* svc = v2::RateLimitServiceDescriptor();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "vestrel.metric.v2.RateLimitGRPCV2");
  EXPECT_EQ(svc->file()->name(), "metric/v2/grpcapi_v2.proto");
  ASSERT_EQ(svc->file()->dependency_count(), 1);
  EXPECT_EQ(svc->file()->dependency(0)->name(), "metric/v2/ratelimit_v2.proto");
  ASSERT_EQ(svc->method_count(), 2);
  struct Case {
    const char* name;
    bool clientStreaming;
    bool serverStreaming;
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"Service", true, true, "vestrel.metric.v2.RateLimitRequest", "vestrel.metric.v2.RateLimitResponse"},
      {"TimeAdjust", false, false, "vestrel.metric.v2.TimeAdjustRequest", "vestrel.metric.v2.TimeAdjustResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* m = svc->FindMethodByName(c.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->client_streaming(), c.clientStreaming);
    EXPECT_EQ(m->server_streaming(), c.serverStreaming);
    EXPECT_EQ(m->input_type()->full_name(), c.input);
    EXPECT_EQ(m->output_type()->full_name(), c.output);
    EXPECT_EQ("/" + svc->full_name() + "/" + m->name(),
              std::string("/vestrel.metric.v2.RateLimitGRPCV2/") + c.name);
  }
  // The binding's paths are the schema's.
  EXPECT_EQ(std::string(v2::kRateLimitServiceMethod), "/" + svc->full_name() + "/" + svc->method(0)->name());
  // The indexes rest on the order of declaration, Service as method 0 and TimeAdjust as method 1,
  // so reordering the schema breaks these checks even with the names intact.
  EXPECT_EQ(std::string(v2::kRateLimitTimeAdjustMethod), "/" + svc->full_name() + "/" + svc->method(1)->name());
}

// A server on the binding that answers TimeAdjust with a fixed clock and echoes each request's
// client key in a report answer.
class EchoServer final : public v2::RateLimitGRPCV2Server {
 public:
  grpc::Status Service(grpc::ServerContext*, v2::RateLimitServerStream* stream) override {
    v2::RateLimitRequest req;
    // Read turns false once the client has finished writing, which ends the loop and lets the call
    // close with OK.
    while (stream->Read(&req)) {
      v2::RateLimitResponse rsp;
      rsp.set_cmd(req.cmd());
      rsp.mutable_ratelimitreportresponse()->set_code(v2::ExecuteSuccess);
      rsp.mutable_ratelimitreportresponse()->set_timestamp(req.ratelimitreportrequest().clientkey());
      if (!stream->Write(rsp)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status TimeAdjust(grpc::ServerContext*, const v2::TimeAdjustRequest*, v2::TimeAdjustResponse* rsp) override {
    rsp->set_servertimestamp(5000);
    return grpc::Status::OK;
  }
};

TEST(RateLimitBinding, BothCallsOverLoopbackByTheirPaths) {
  EchoServer service;
  // The server is given a pointer to service, so service is declared first and destroyed last.
  testing_support::LoopbackGrpcServer server({&service});
  ASSERT_TRUE(server.ok());
  auto channel = server.Channel();

  v2::RateLimitGRPCV2Client client(channel);
  {
    grpc::ClientContext ctx;
    v2::TimeAdjustResponse rsp;
    ASSERT_TRUE(client.TimeAdjust(&ctx, v2::TimeAdjustRequest(), &rsp).ok());
    EXPECT_EQ(rsp.servertimestamp(), 5000);
  }
  {
    grpc::ClientContext ctx;
    auto stream = client.Service(&ctx);
    for (uint32_t key : {3u, 9u}) {
      v2::RateLimitRequest req;
      req.set_cmd(v2::ACQUIRE);
      req.mutable_ratelimitreportrequest()->set_clientkey(key);
      // One answer is read for each request before the next is sent, so the answers to keys 3 and
      // 9 cannot be mixed up.
      ASSERT_TRUE(stream->Write(req));
      v2::RateLimitResponse rsp;
      ASSERT_TRUE(stream->Read(&rsp));
      EXPECT_EQ(rsp.cmd(), v2::ACQUIRE);
      EXPECT_EQ(rsp.ratelimitreportresponse().timestamp(), key);
    }
    // The echo loop goes on until the client closes its side; without this call Finish would wait
    // on a server that is still waiting in Read.
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  {
    // Without the binding: raw bytes to the path the schema names reach the server's handler.
    grpc::GenericStub generic(channel);
    grpc::ClientContext ctx;
    grpc::ByteBuffer out;
    grpc::Status st;
    bool done = false;
    std::mutex mu;
    std::condition_variable cv;
    // A request with no fields set encodes to no bytes, so an empty slice is a whole
    // TimeAdjustRequest.
    grpc::Slice empty("", 0);
    grpc::ByteBuffer in(&empty, 1);
    generic.UnaryCall(&ctx, "/vestrel.metric.v2.RateLimitGRPCV2/TimeAdjust", grpc::StubOptions(), &in, &out,
                      [&](grpc::Status s) {
                        // The callback runs on a gRPC thread, so status and flag change under the
                        // mutex that the test also holds when it reads them.
                        std::lock_guard lock(mu);
                        st = std::move(s);
                        done = true;
                        cv.notify_all();
                      });
    std::unique_lock lock(mu);
    // The predicate covers a callback that came before the wait as well as spurious wakeups, and
    // the time limit turns a lost answer into a failure rather than a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(out.Dump(&slices).ok());
    std::string bytes;
    // A byte buffer may hold its message in several slices, so they are joined before the
    // comparison.
    for (const auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    EXPECT_EQ(bytes, Bytes({0x08, 0x88, 0x27}));
  }
}

TEST(RateLimitCodes, SuccessIsTheTwoHundredThousands) {
  struct Case {
    uint32_t code;
    bool success;
  };
  const Case cases[] = {
      {v2::ExecuteSuccess, true}, {v2::ExecuteContinue, true}, {299999, true},  {250000, true},
      {199999, false},            {300000, false},             {v2::ParseException, false},
      {v2::InvalidClientKey, false}, {v2::NotFoundClient, false}, {0, false},   {2000, false},
      {2000000, false},
  };
  // The cases fix the edges: 199999 and 300000 fail while 299999 passes. 2000 and 2000000 fail as
  // well, so a leading digit 2 is not enough without six digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(v2::IsSuccess(c.code), c.success);
  }
}

}  // namespace
