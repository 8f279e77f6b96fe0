// The worker's view of the MigrationService schema: the lister's schema without JobInfo field 31
// and without TaskState 103. Expected bytes are worked out by hand from the field numbers.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "api/lister/workerview/task_state.h"
#include "testing/support/grpc_server.h"

namespace {

// Ints allow bytes above 0x7F in the braces without a cast at each call.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// JobInfo { JobId (1) "j1", SrcSecretKey (4) "s", SrcPrefix (31) "p/" } as the lister sends it.
const std::string kListerJobInfo = Bytes({0x0A, 0x02, 'j', '1', 0x22, 0x01, 's', 0xFA, 0x01, 0x02, 'p', '/'});

// Compared with the lister's build, one field (24 against 25) and one state (14 against 15) are
// gone, while the 27 messages remain. Both builds use the same file and type names, so a program
// can link only one of them.
TEST(WorkerView, LacksTheListerOnlyEntries) {
  const auto* job = api::JobInfo::descriptor();
  EXPECT_EQ(job->file()->name(), "api/migrate_rpc_lister.proto");
  EXPECT_EQ(job->field_count(), 24);
  EXPECT_EQ(job->FindFieldByNumber(31), nullptr);
  // Field 30 is still there, so the gap at 31 is not the result of a schema cut off earlier.
  EXPECT_NE(job->FindFieldByNumber(30), nullptr);
  EXPECT_EQ(api::TaskState_descriptor()->value_count(), 14);
  EXPECT_EQ(api::TaskState_descriptor()->FindValueByNumber(103), nullptr);
  EXPECT_EQ(job->file()->message_type_count(), 27);
  EXPECT_EQ(job->file()->service(0)->full_name(), "api.MigrationService");
}

TEST(WorkerView, KeepsField31AsUnknownAndWritesItBackUnchanged) {
  api::JobInfo j;
  ASSERT_TRUE(j.ParseFromString(kListerJobInfo));
  EXPECT_EQ(j.jobid(), "j1");
  EXPECT_EQ(j.srcsecretkey(), "s");
  // This reference points into j and holds only as long as j is not changed.
  const auto& unknown = j.GetReflection()->GetUnknownFields(j);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 31);
  EXPECT_EQ(unknown.field(0).length_delimited(), "p/");
  // Unknown fields are written after the known ones. Field 31 is also last in the input, so the
  // output matches byte for byte.
  EXPECT_EQ(j.SerializeAsString(), kListerJobInfo);

  // Also when it travels inside the response and survives a copy.
  api::ReceiveTaskInfoResponse r;
  // 0x0A is field 1 of the response and 0x0C the length of kListerJobInfo: 4 bytes of JobId, 3 of
  // SrcSecretKey and 5 of field 31. The length has to change whenever that constant does.
  ASSERT_TRUE(r.ParseFromString(Bytes({0x0A, 0x0C}) + kListerJobInfo));
  api::ReceiveTaskInfoResponse copy = r;
  EXPECT_EQ(copy.SerializeAsString(), Bytes({0x0A, 0x0C}) + kListerJobInfo);

  // Logs of the worker leave the unknown field and the secret out.
  const std::string logged = cx_common::pbmask::MaskedJson(r);
  // DstSecretKey shows up masked although the message leaves it empty, so its presence in a log
  // does not mean that a key was set.
  EXPECT_EQ(logged, "{\"JobInfo\":{\"JobId\":\"j1\",\"SrcSecretKey\":\"******\",\"DstSecretKey\":\"******\"}}");
}

// Each row is decoded, named, judged and encoded again. The two-byte values are varints: 0xF4 0x03
// is 116 + 3 * 128 = 500, and 0xEA 0x07 is 106 + 7 * 128 = 1002.
TEST(WorkerView, StatesAsTheWorkerReadsThem) {
  struct Row {
    std::string wire;  // ReceiveTaskStateResponse bytes
    int state;
    const char* text;
    bool ends_job;
  };
  const std::vector<Row> rows = {
      {Bytes({0x10, 0x67}), 103, "103", false},                     // SUSPENDED is a bare number here
      {Bytes({0x10, 0x07}), 7, "RUNNING", false},
      {Bytes({0x10, 0x09}), 9, "SUCCESS", true},
      {Bytes({0x10, 0x0A}), 10, "FAILURE", true},
      {Bytes({0x10, 0x0D}), 13, "DELETION", true},
      {Bytes({0x10, 0x65}), 101, "STOP", true},
      {Bytes({0x10, 0x66}), 102, "RETRY", false},
      {Bytes({0x10, 0xF4, 0x03}), 500, "UNKNOWN", false},
      {Bytes({0x10, 0xEA, 0x07}), 1002, "UNKNOWN_AGENT_STATE", true},
      {Bytes({0x10, 0xE9, 0x07}), 1001, "UNKNOWN_SERVER_STATE", false},
      {"", 0, "ABSTAIN_STATUS", false},
  };
  for (const auto& r : rows) {
    api::ReceiveTaskStateResponse resp;
    ASSERT_TRUE(resp.ParseFromString(r.wire)) << r.text;
    EXPECT_EQ(static_cast<int>(resp.taskstate()), r.state) << r.text;
    EXPECT_EQ(api::lister::workerview::TaskStateText(resp.taskstate()), r.text);
    EXPECT_EQ(api::lister::workerview::EndsJob(resp.taskstate()), r.ends_job) << r.text;
    // Also holds for the row with empty bytes: state 0 is the default and is not written, so it
    // encodes to nothing.
    EXPECT_EQ(resp.SerializeAsString(), r.wire) << "an unknown state is kept as its number";
  }
  api::ReceiveTaskStateResponse resp;
  ASSERT_TRUE(resp.ParseFromString(Bytes({0x10, 0x67})));
  // Text output falls back to the number for a state without a name, and the unset QpsLimit does
  // not appear.
  EXPECT_EQ(cx_common::pbmask::MaskedText(resp), "TaskState: 103");
}

// Answers the two calls the round trip needs; the generated base returns UNIMPLEMENTED for the
// others.
class FakeLister final : public api::MigrationService::Service {
 public:
  grpc::Status ReceiveTaskState(grpc::ServerContext*, const api::ReceiveTaskStateRequest* req,
                                api::ReceiveTaskStateResponse* resp) override {
    if (req->taskid().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no job id");
    resp->set_qpslimit(-1);
    // The enum is open, so a number without a name can be set by a cast and is sent as it is.
    resp->set_taskstate(static_cast<api::TaskState>(103));  // what a lister of the full build may send
    return grpc::Status::OK;
  }
  grpc::Status ReceiveTaskInfo(grpc::ServerContext*, const api::ReceiveTaskInfoRequest*,
                               api::ReceiveTaskInfoResponse* resp) override {
    // Stands in for the lister's field 31, which this build cannot name.
    return resp->mutable_jobinfo()->ParseFromString(kListerJobInfo) ? grpc::Status::OK
                                                                   : grpc::Status(grpc::StatusCode::INTERNAL, "bad");
  }
};

TEST(WorkerView, LoopbackRoundTrip) {
  FakeLister service;
  // Created after the service, so it is destroyed first and no handler runs on a dead object.
  testing_support::LoopbackGrpcServer server({&service});
  ASSERT_TRUE(server.ok());
  auto stub = api::MigrationService::NewStub(server.Channel());
  auto bound = [](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));  // a bound, not a timing check
  };
  {
    grpc::ClientContext ctx;
    bound(ctx);
    api::ReceiveTaskStateRequest req;
    req.set_taskid("job-1");
    api::ReceiveTaskStateResponse resp;
    grpc::Status st = stub->ReceiveTaskState(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.qpslimit(), -1);
    EXPECT_EQ(static_cast<int>(resp.taskstate()), 103);
    EXPECT_FALSE(api::lister::workerview::EndsJob(resp.taskstate()));
  }
  {
    grpc::ClientContext ctx;
    bound(ctx);
    api::ReceiveTaskStateResponse resp;
    // The default request has an empty task id, which the fake refuses with INVALID_ARGUMENT.
    grpc::Status st = stub->ReceiveTaskState(&ctx, api::ReceiveTaskStateRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  {
    grpc::ClientContext ctx;
    bound(ctx);
    api::ReceiveTaskInfoResponse resp;
    grpc::Status st = stub->ReceiveTaskInfo(&ctx, api::ReceiveTaskInfoRequest(), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Field 31 is unknown on both ends, yet it survives the server's parse, the trip and the
    // client's parse without a change.
    EXPECT_EQ(resp.jobinfo().SerializeAsString(), kListerJobInfo);
  }
}

}  // namespace
