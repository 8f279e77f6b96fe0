// vestrel-standin run as a separate process and called over a raw channel: every full method
// path by name, a wrong-case path, a closed port, a stream the server ends, a restart by SIGHUP.
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testing/support/child_process.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "v1/grpc/vestrelapi.grpc.pb.h"
#include "v1/model/dynamicweightapi.pb.h"
#include "v2/grpc/vestrelapi.grpc.pb.h"
#include "testing/support/build_paths_testing.h"

namespace {

using namespace std::chrono_literals;
namespace m1 = ::api::v1::model;
namespace m2 = ::api::v2::model;

// Test/orders has exactly one instance here, which is why the stream tests can expect an
// instances_size of 1. Beat() repeats its host, port and token, so the two must be changed
// together.
constexpr const char* kSeed = R"(services:
  - namespace: Test
    name: orders
    token: tok
    instances:
      - {host: 10.0.0.1, port: 8080, ttl: 5}
)";

class Program : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the function with a bare return. The order is
  // fixed: the seed must exist before the child starts, and the channel can be made only once the
  // child has written its port.
  void Start(std::vector<std::string> extra = {}) {
    // The temporary stream is closed at the end of this statement, so the seed is on disk before
    // the child is started.
    std::ofstream(dir_.Path("seed.yaml")) << kSeed;
    std::vector<std::string> args = {"--port-file", dir_.Path("port"), "--seed", dir_.Path("seed.yaml"),
                                     "--record", dir_.Path("calls.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = testing_support::ChildProcess::Start(testing_support::Command(VESTREL_STANDIN_BIN, args));
    ASSERT_TRUE(child) << child.error();
    child_ = std::move(*child);
    // No port is chosen here, so the port file is the only way to learn where the child listens.
    port_ = child_->WaitForPortFile(dir_.Path("port"));
    ASSERT_GT(port_, 0) << child_->Output();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  // A unary call by its full path with the request's bytes; the status and the answer's bytes.
  std::pair<grpc::Status, std::string> Raw(const std::string& path, const google::protobuf::Message& req,
                                           const std::string& requestId,
                                           std::shared_ptr<grpc::Channel> channel = nullptr) {
    // A null channel means the started child; a test that dials elsewhere passes its own.
    grpc::GenericStub stub(channel ? channel : channel_);
    grpc::ClientContext ctx;
    // Bounds the wait on the future below: a call that gets no answer ends with a deadline error
    // instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    ctx.AddMetadata("request-id", requestId);
    std::string bytes = req.SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    // UnaryCall returns at once and reports through the callback, which uses these locals by
    // reference. Blocking on the future keeps ctx, in and out alive until the status has arrived.
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [&](grpc::Status st) { done.set_value(st); });
    grpc::Status st = done.get_future().get();
    std::vector<grpc::Slice> slices;
    std::string answer;
    // On a failed call the answer stays empty, which is what the error tests check with
    // bytes.empty().
    if (st.ok() && out.Dump(&slices).ok()) {
      for (const auto& s : slices) answer.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return {st, answer};
  }

  // Declared before child_ and so destroyed after it: the directory outlives the object that holds
  // the process using it.
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::ChildProcess> child_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
};

// A discover stream on which one instance request for Test/orders has been written.
std::unique_ptr<grpc::ClientReaderWriter<m1::DiscoverRequest, m1::DiscoverResponse>> AskOrders(
    ::v1::VestrelGRPC::Stub& stub, grpc::ClientContext& ctx) {
  // Also limits the caller's Read, so a stream that stays silent fails the test after 3 s.
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  ctx.AddMetadata("request-id", "4123");
  // The call keeps using ctx after this function returns, so the caller must own a context that
  // outlives the stream.
  auto stream = stub.Discover(&ctx);
  m1::DiscoverRequest r;
  r.set_type(m1::DiscoverRequest::INSTANCE);
  r.mutable_service()->mutable_name()->set_value("orders");
  r.mutable_service()->mutable_namespace_()->set_value("Test");
  // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT.
  EXPECT_TRUE(stream->Write(r));
  return stream;
}

// The seeded instance with its token. Changing only the host gives an instance the seed does not
// hold.
m1::Instance Beat() {
  m1::Instance i;
  i.mutable_namespace_()->set_value("Test");
  i.mutable_service()->set_value("orders");
  i.mutable_host()->set_value("10.0.0.1");
  i.mutable_port()->set_value(8080);
  i.mutable_service_token()->set_value("tok");
  return i;
}

// The order of the table matters twice: the fresh instance is registered before it is
// deregistered, and the record file is compared with the table line by line.
TEST_F(Program, EveryUnaryPathAnswers) {
  Start();
  const m1::Instance beat = Beat();
  m1::Instance fresh = Beat();
  fresh.mutable_host()->set_value("10.0.0.9");
  m1::Client client;
  client.mutable_host()->set_value("h");
  client.mutable_version()->set_value("v");
  m1::DynamicWeightReportRequest report;
  report.mutable_key()->set_service("orders");
  report.mutable_key()->set_namespace_("Test");
  m1::DynamicWeightQueryRequest query;
  *query.mutable_key() = report.key();
  struct Case {
    const char* path;
    const google::protobuf::Message* req;
    const char* requestId;
    // Chooses the message type the answer bytes are parsed as, since the dynamic weight methods
    // answer with a type of their own.
    bool dynamicWeight;
  };
  const Case cases[] = {
      {"/v1.VestrelGRPC/ReportClient", &client, "5123", false},
      {"/v1.VestrelGRPC/RegisterInstance", &fresh, "1123", false},
      {"/v1.VestrelGRPC/Heartbeat", &beat, "3123", false},
      {"/v1.VestrelGRPC/DeregisterInstance", &fresh, "2123", false},
      {"/v1.DynamicWeightGRPC/Report", &report, "8123", true},
      {"/v1.DynamicWeightGRPC/Query", &query, "8124", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [st, bytes] = Raw(c.path, *c.req, c.requestId);
    // The gRPC status covers only the transport; the outcome of the request is the code inside the
    // answer, checked below.
    ASSERT_TRUE(st.ok()) << st.error_message();
    uint32_t code = 0;
    if (c.dynamicWeight) {
      m1::DynamicWeightResponse r;
      ASSERT_TRUE(r.ParseFromString(bytes));
      code = r.code().value();
    } else {
      m1::Response r;
      ASSERT_TRUE(r.ParseFromString(bytes));
      code = r.code().value();
    }
    EXPECT_EQ(code, 200000u);
  }
  // The record holds one line per call, in order.
  std::ifstream in(dir_.Path("calls.jsonl"));
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    // Checked before cases[n] is read, so a surplus line fails the test instead of indexing past
    // the table.
    ASSERT_LT(n, std::size(cases));
    EXPECT_NE(line.find(cases[n].path), std::string::npos) << line;
    ++n;
  }
  // The loop passes on an empty or short file, so missing lines are caught only here.
  EXPECT_EQ(n, std::size(cases));
}

// Each stream has its own block because a ClientContext serves a single call. One good first
// answer is enough to show that the path is served.
TEST_F(Program, EveryStreamPathAnswers) {
  Start();
  {
    auto stub = ::v1::VestrelGRPC::NewStub(channel_);
    grpc::ClientContext ctx;
    auto stream = AskOrders(*stub, ctx);
    m1::DiscoverResponse out;
    ASSERT_TRUE(stream->Read(&out));
    EXPECT_EQ(out.code().value(), 200000u);
    EXPECT_EQ(out.instances_size(), 1);
    // The stream would stay open for further answers, so the client cancels it once it has the one
    // it needs.
    ctx.TryCancel();
  }
  {
    auto stub = ::v1::VestrelGRPC::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    auto stream = stub->Watch(&ctx);
    m1::WatchRequest r;
    r.set_type(m1::WatchRequest::INSTANCE);
    r.mutable_service()->mutable_name()->set_value("orders");
    r.mutable_service()->mutable_namespace_()->set_value("Test");
    ASSERT_TRUE(stream->Write(r));
    m1::DiscoverResponse out;
    ASSERT_TRUE(stream->Read(&out));
    EXPECT_EQ(out.code().value(), 200000u);
    ctx.TryCancel();
  }
  {
    // The v2 messages hold plain values where v1 wraps them, hence set_name here and code()
    // without value() below.
    auto stub = ::api::v2::grpc::VestrelGRPC::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    auto stream = stub->Watch(&ctx);
    m2::WatchReq r;
    r.set_type(m2::WatchReq::INSTANCE);
    r.mutable_service()->set_name("orders");
    r.mutable_service()->set_namespace_("Test");
    ASSERT_TRUE(stream->Write(r));
    m2::WatchRsp out;
    ASSERT_TRUE(stream->Read(&out));
    EXPECT_EQ(out.code(), 200000u);
    EXPECT_EQ(out.instances_size(), 1);
    ctx.TryCancel();
  }
}

// Only the h of Heartbeat differs from the served path. The generic stub sends the path as
// written, and gRPC answers an unknown method with UNIMPLEMENTED.
TEST_F(Program, MethodPathsAreCaseSensitive) {
  Start();
  auto [st, bytes] = Raw("/v1.VestrelGRPC/heartbeat", Beat(), "3123");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  EXPECT_TRUE(bytes.empty());
}

// Start is not called, so channel_ is null and Raw must be given a channel.
TEST_F(Program, AClosedPortIsUnavailableWithoutAnswer) {
  int closed = 0;
  {
    testing_support::ReservedPort reserved;  // bound, never listening: a dial is refused
    closed = reserved.port();
    ASSERT_GT(closed, 0);
    // Dialled while the reservation is still in scope, so no other process can take the port and
    // answer.
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(closed), grpc::InsecureChannelCredentials());
    auto [st, bytes] = Raw("/v1.VestrelGRPC/Heartbeat", Beat(), "3123", channel);
    // Calls do not wait for a ready channel by default, so a refused connection fails as
    // UNAVAILABLE rather than running into the 3 s deadline.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(Program, RecvAfterTheServerEndsDiscoverIsEndOfStream) {
  Start({"--fault", "Discover@Test/orders:end-stream=0"});
  auto stub = ::v1::VestrelGRPC::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = AskOrders(*stub, ctx);
  m1::DiscoverResponse out;
  EXPECT_FALSE(stream->Read(&out));
  EXPECT_FALSE(out.has_code());
  // A false Read says only that no message follows. Finish tells a normal end from a failure such
  // as the deadline.
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(Program, FaultFlagsAndRefusalSwitches) {
  Start({"--fault", "Heartbeat:code=500000", "--allow", "request-id"});
  // The request id is not numeric as in the other tests. Getting the fault's 500000 back shows
  // that the id was let through and the fault applied, with the gRPC status still OK.
  auto [st, bytes] = Raw("/v1.VestrelGRPC/Heartbeat", Beat(), "not-an-id");
  ASSERT_TRUE(st.ok()) << st.error_message();
  m1::Response r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_EQ(r.code().value(), 500000u);
}

TEST_F(Program, BadFlagsAreRefused) {
  // Only the first list names its type; the loop's element type is deduced from it and the other
  // lists convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--fault", "Discover:explode"},
                                        {"--allow", "everything"},
                                        {"--listen", "nohost"},
                                        {"--bogus"}}) {
    // Started directly, not through Start, which would wait for a port file and fail without one.
    auto child = testing_support::ChildProcess::Start(testing_support::Command(VESTREL_STANDIN_BIN, args));
    ASSERT_TRUE(child) << child.error();
    auto rc = (*child)->Wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 2) << args[0];
  }
}

TEST_F(Program, SighupRestartsOnTheSamePort) {
  Start();
  const int port = port_;
  child_->Signal(SIGHUP);
  // Signal does not wait for the restart, so without this the call below could still reach the
  // server from before it.
  ASSERT_TRUE(child_->WaitForText("restarted on")) << child_->Output();
  // Uses the channel made before the restart, so an answer proves that the old address is served
  // again.
  auto [st, bytes] = Raw("/v1.VestrelGRPC/Heartbeat", Beat(), "3123");
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::ifstream in(dir_.Path("port"));
  int now = 0;
  in >> now;
  EXPECT_EQ(now, port);
}

// A signal meant for the process may be delivered to any of its threads that does not block it,
// and some start before main (the registry client's clock). SIGHUP sent to the earliest thread
// after main restarts the stand-in like one the main thread takes.
TEST_F(Program, SighupOnAnotherThreadRestartsItToo) {
  Start();
  const pid_t pid = child_->pid();
  pid_t other = 0;
  // On Linux this directory has one entry per thread, named by its thread id.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::stoi(e.path().filename().string());
    // The main thread's id equals the pid and is skipped; the lowest of the rest is taken as the
    // earliest. With pid 500 and threads 500, 502 and 501, the result is 501.
    if (tid != pid && (other == 0 || tid < other)) other = tid;
  }
  ASSERT_NE(other, 0) << "the stand-in runs no thread besides main";
  // tgkill delivers to this one thread, whereas kill would let the kernel choose among them.
  ASSERT_EQ(syscall(SYS_tgkill, pid, other, SIGHUP), 0);
  ASSERT_TRUE(child_->WaitForText("restarted on")) << child_->Output();
  // The default action of SIGHUP ends the process, so it must be seen to survive.
  EXPECT_TRUE(child_->Running());
  auto [st, bytes] = Raw("/v1.VestrelGRPC/Heartbeat", Beat(), "3124");
  EXPECT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
