// The WorkerService schema on the wire and its client against an in-process server. This program
// also links the lister's build of the MigrationService schema, as the lister's program does:
// that it starts at all shows the two schemas can share one process.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "api/migration_rpc_worker.grpc.pb.h"
#include "testing/support/grpc_server.h"
#include "testing/support/silent_port.h"
#include "api/worker/worker_client.h"

namespace {

using namespace std::chrono_literals;

// Takes ints because a value such as 0xAC does not fit a signed char, and listing it as one in
// braces would be a narrowing error.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WorkerSchema, WireForms) {
  // Expected bytes are worked out by hand from the field numbers: tag = number << 3 | wire type.
  api::FragRequest noFiles;
  noFiles.set_taskid("j");
  noFiles.set_fragid(7);
  // An explicit zero must leave no trace: the wanted bytes stop after fragid's 0x10 0x07.
  noFiles.set_scansize(0);

  // Copied before the file is added, so noFiles still has an empty list when the loop serializes
  // it.
  api::FragRequest oneFile = noFiles;
  oneFile.add_files()->set_path("a");

  api::FragRequest zeros;
  zeros.set_taskid("");
  zeros.set_retrynum(0);

  api::FragFile carried;
  // Field 9 with a length-delimited value gives the tag 9 << 3 | 2 = 74, which is 0x4A.
  carried.set_dstcrc64("9");

  api::SpeedAllocateRequest grant;
  grant.set_taskid("j");
  // 300 needs two varint bytes: 300 = 2 * 128 + 44, so the low seven bits go first with the
  // continuation bit (44 + 128 = 0xAC), then 0x02.
  grant.set_speedallocate(300);

  api::FragResponse refused;
  refused.set_isreceived(false);
  // The text is 19 characters long, hence the length byte 0x13 after the tag 0x12; the false flag
  // before it is not sent.
  refused.set_rejectreason("process is overload");

  api::SpeedAllocateResponse empty;

  struct Case {
    const char* name;
    const google::protobuf::Message* msg;
    std::string want;
  } cases[] = {
      {"empty SpeedAllocateResponse", &empty, ""},
      {"FragRequest without files has no field 3", &noFiles, Bytes({0x0A, 0x01, 'j', 0x10, 0x07})},
      {"FragRequest with a file", &oneFile, Bytes({0x0A, 0x01, 'j', 0x10, 0x07, 0x1A, 0x03, 0x0A, 0x01, 'a'})},
      {"zero and empty fields are not sent", &zeros, ""},
      {"file field 9", &carried, Bytes({0x4A, 0x01, '9'})},
      {"SpeedAllocateRequest", &grant, Bytes({0x0A, 0x01, 'j', 0x10, 0xAC, 0x02})},
      {"FragResponse refused", &refused, Bytes({0x12, 0x13}) + "process is overload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg->SerializeAsString(), c.want) << c.name;
  }
}

// gRPC addresses a method by its full service name and method name, as in
// /api.WorkerService/SendFrag. Renaming either in the schema could still compile on both sides
// while calls to an older peer stopped matching.
TEST(WorkerSchema, NamesThatReachTheWire) {
  const auto* svc = api::FragRequest::descriptor()->file()->FindServiceByName("WorkerService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), "api/migration_rpc_worker.proto");
  EXPECT_EQ(svc->full_name(), "api.WorkerService");
  ASSERT_EQ(svc->method_count(), 2);
  EXPECT_EQ(svc->method(0)->name(), "SendFrag");
  EXPECT_EQ(svc->method(1)->name(), "SpeedAllocate");
  for (int i = 0; i < svc->method_count(); ++i) {
    EXPECT_FALSE(svc->method(i)->client_streaming());
    EXPECT_FALSE(svc->method(i)->server_streaming());
  }
  const auto* file = api::FragFile::descriptor();
  const char* names[] = {"Path", "Size", "UploadId", "SrcEtag", "SrcCrc64", "SrcRealEtag", "SrcRealCrc64", "DstEtag", "DstCrc64"};
  // The exact count, together with finding each number from 1 to 9, rules out both a gap and an
  // extra field. Entry n - 1 of names belongs to field number n, so the array must stay in
  // field-number order.
  ASSERT_EQ(file->field_count(), 9);
  for (int n = 1; n <= 9; ++n) {
    ASSERT_NE(file->FindFieldByNumber(n), nullptr) << n;
    EXPECT_EQ(file->FindFieldByNumber(n)->name(), names[n - 1]);
    EXPECT_EQ(file->FindFieldByNumber(n)->json_name(), names[n - 1]);
  }
  // The lister's per-file result keeps its own name and ten fields beside it.
  EXPECT_EQ(api::File::descriptor()->full_name(), "api.File");
  EXPECT_EQ(api::File::descriptor()->field_count(), 10);
  EXPECT_EQ(api::File::descriptor()->file()->name(), "api/migrate_rpc_lister.proto");
}

// Picks its answer by task id: "refuse" is an OK status carrying a refusal in the body, "fail" is
// a failed status, and other ids are accepted only if both expected files arrived. It also records
// tokens and grants for the tests to read. Handlers run on the server's threads, so mu guards both
// vectors.
class FakeWorker final : public api::WorkerService::Service {
 public:
  grpc::Status SendFrag(grpc::ServerContext* ctx, const api::FragRequest* req, api::FragResponse* resp) override {
    Note(ctx);
    if (req->taskid() == "refuse") {
      resp->set_isreceived(false);
      resp->set_rejectreason("process is overload");
      return grpc::Status::OK;
    }
    // 50 lies outside gRPC's named codes, so the cast is needed to send it.
    if (req->taskid() == "fail") return grpc::Status(static_cast<grpc::StatusCode>(50), "bad frag");
    resp->set_isreceived(req->files_size() == 2 && req->files(1).path() == "b/c");
    return grpc::Status::OK;
  }
  grpc::Status SpeedAllocate(grpc::ServerContext* ctx, const api::SpeedAllocateRequest* req,
                             api::SpeedAllocateResponse*) override {
    // Note takes and releases mu itself, so it has to run before the lock below: std::mutex is not
    // recursive.
    Note(ctx);
    std::lock_guard lock(mu);
    grants.push_back(req->taskid() + "=" + std::to_string(req->speedallocate()));
    return grpc::Status::OK;
  }
  void Note(grpc::ServerContext* ctx) {
    std::lock_guard lock(mu);
    auto it = ctx->client_metadata().find("x-test-token");
    // A call without the token still adds an entry, an empty string, so tokens holds one entry per
    // call. The metadata value is not null-terminated, so the string is built from its pointer and
    // size.
    tokens.push_back(it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
  }
  std::mutex mu;
  std::vector<std::string> grants, tokens;
};

// service_ is declared before server_, which is given its address. Members are destroyed in
// reverse order, so the server goes before the service it calls into.
class WorkerClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  std::shared_ptr<grpc::Channel> Channel() const { return server_.Channel(); }
  FakeWorker service_;
  testing_support::LoopbackGrpcServer server_{&service_};
};

TEST_F(WorkerClientTest, BothCallsReachTheServer) {
  api::worker::WorkerServiceClient client(Channel(), {.timeout = 30s, .metadata = {{"x-test-token", "t0k"}}});
  api::FragRequest frag;
  frag.set_taskid("j1");
  frag.add_files()->set_path("a");
  frag.add_files()->set_path("b/c");
  // UnaryCall replaces a null context with Background, leaving the client's timeout as the only
  // limit.
  auto taken = client.SendFrag(nullptr, frag);
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  EXPECT_TRUE(taken->isreceived());

  frag.set_taskid("refuse");
  auto refused = client.SendFrag(cx_common::Background(), frag);
  // A refusal is a successful call: callers must look at isreceived, not just at whether a value
  // came back.
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->isreceived());
  EXPECT_EQ(refused->rejectreason(), "process is overload");

  api::SpeedAllocateRequest grant;
  grant.set_taskid("j1");
  grant.set_speedallocate(10'000'000);
  ASSERT_TRUE(client.SpeedAllocate(nullptr, grant).has_value());

  std::lock_guard lock(service_.mu);
  EXPECT_EQ(service_.grants, std::vector<std::string>{"j1=10000000"});
  // Three calls were made, the refused one included, and each must have carried the metadata.
  EXPECT_EQ(service_.tokens, (std::vector<std::string>{"t0k", "t0k", "t0k"}));
}

// Code 50 matches no named case in ErrorFromStatus, so it takes the default branch, which keeps
// the number and the text.
TEST_F(WorkerClientTest, APeerFailureKeepsItsCodeAndText) {
  api::worker::WorkerServiceClient client(Channel(), {.timeout = 30s});
  api::FragRequest frag;
  frag.set_taskid("fail");
  auto r = client.SendFrag(nullptr, frag);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(cx_common::ErrorKind::kPeerStatus));
  EXPECT_EQ(r.error().PeerStatus(), 50);
  EXPECT_EQ(r.error().Text(), "bad frag");
}

TEST(WorkerClientDeadline, ACallToAPeerThatNeverAnswersEndsAtItsDeadline) {
  testing_support::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  api::worker::WorkerServiceClient client(
      grpc::CreateChannel(silent.hostPort(), grpc::InsecureChannelCredentials()),
      {.timeout = 300ms});
  api::SpeedAllocateRequest grant;
  grant.set_taskid("j1");
  const auto start = std::chrono::steady_clock::now();
  auto r = client.SpeedAllocate(nullptr, grant);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(cx_common::ErrorKind::kDeadline)) << r.error().Text();
  // The lower bound shows that the call waited for its 300 ms deadline instead of failing at once;
  // 50 ms is left for timer slack.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);  // generous bound for a loaded sanitized build

  // The caller's context, when sooner, sets the deadline.
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 100ms);
  api::worker::WorkerServiceClient patient(
      grpc::CreateChannel(silent.hostPort(), grpc::InsecureChannelCredentials()),
      {.timeout = 60s});
  // The client's own limit is 60 s and the context's is 100 ms, so an end within 10 s with a
  // deadline error must come from the context.
  const auto start2 = std::chrono::steady_clock::now();
  auto r2 = patient.SpeedAllocate(ctx, grant);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(cx_common::ErrorKind::kDeadline)) << r2.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 10s);
  cancel();
}

}  // namespace
