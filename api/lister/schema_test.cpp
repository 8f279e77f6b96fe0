// Wire tests of the lister's build of the MigrationService schema. The expected bytes are worked
// out by hand from the field numbers: tag = number << 3 | wire type (0 varint, 2 length-delimited,
// 5 fixed32), varints in little-endian groups of seven bits.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <functional>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "api/lister/task_state.h"

namespace {

// Takes ints so that values above 0x7F can stand in the braces without a cast. Zero bytes are
// kept, because the string grows by push_back and is not read as a C string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A case holds a function instead of ready bytes, so the message is built and serialized only when
// the loop reaches it; the name labels a failure.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

TEST(MigrationSchema, EncodesTheFieldNumbersOfTheSchema) {
  const std::vector<EncodeCase> cases = {
      {"WorkInfo with ip and port uses fields 3 and 4",
       [] {
         api::WorkInfo w;
         w.set_workerip("10.0.0.1");
         // 1949 is 15 * 128 + 29. The low group 29 (0x1D) gets the continuation bit and becomes
         // 0x9D, then 15 follows as 0x0F.
         w.set_workerport(1949);
         return w.SerializeAsString();
       },
       Bytes({0x1A, 0x08, '1', '0', '.', '0', '.', '0', '.', '1', 0x20, 0x9D, 0x0F})},
      {"QpsLimit -1 is a ten-byte varint",
       [] {
         api::ReceiveTaskStateResponse r;
         // A negative value is sign-extended to 64 bits: nine groups of seven ones (0xFF each)
         // cover 63 bits, and the last byte 0x01 carries the 64th.
         r.set_qpslimit(-1);
         return r.SerializeAsString();
       },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"TaskState SUSPENDED is 103",
       [] {
         api::ReceiveTaskStateResponse r;
         r.set_taskstate(api::SUSPENDED);
         return r.SerializeAsString();
       },
       Bytes({0x10, 0x67})},
      {"FragIdSet is one packed field 16",
       [] {
         api::WorkerTaskInfo t;
         // Packed ids share one tag and one length. The tag is 16 << 3 | 2 = 130, itself a
         // two-byte varint (0x82 0x01). The payload is 4 bytes, since 300 = 2 * 128 + 44 needs two
         // (0xAC 0x02).
         for (int64_t id : {1, 2, 300}) t.add_fragidset(id);
         return t.SerializeAsString();
       },
       Bytes({0x82, 0x01, 0x04, 0x01, 0x02, 0xAC, 0x02})},
      {"WorkerBaseInfo starts at 8 (Cpu is fixed32)",
       [] {
         api::WorkerBaseInfo b;
         // 1.5f is 0x3FC00000, written low byte first after the tag 8 << 3 | 5 = 0x45. The
         // timestamp's tag 0x50 is field 10 as a varint.
         b.set_cpu(1.5f);
         b.set_timestamp(1);
         return b.SerializeAsString();
       },
       Bytes({0x45, 0x00, 0x00, 0xC0, 0x3F, 0x50, 0x01})},
      {"WorkerTaskInfo starts at 9",
       [] {
         api::WorkerTaskInfo t;
         t.set_taskid("j");
         return t.SerializeAsString();
       },
       Bytes({0x4A, 0x01, 'j'})},
      {"ReceiveFragResponse without a frag is empty", [] { return api::ReceiveFragResponse().SerializeAsString(); },
       ""},
      {"ReceiveFragResponse with an empty frag still writes field 1",
       [] {
         api::ReceiveFragResponse r;
         // Calling the mutable accessor is enough to mark the submessage present, so a tag and a
         // zero length are written although none of its fields is set.
         r.mutable_frag();
         return r.SerializeAsString();
       },
       Bytes({0x0A, 0x00})},
      {"NewJobs is map field 7 (key 1, value 2)",
       [] {
         // A map travels as repeated entry messages. The length 5 is 3 bytes for the key "j" and 2
         // for the value 5. One entry keeps the expected bytes definite, because protobuf promises
         // no order among map entries.
         api::ReceiveExecutedJobInfoResponse r;
         (*r.mutable_newjobs())["j"] = 5;
         return r.SerializeAsString();
       },
       Bytes({0x3A, 0x05, 0x0A, 0x01, 'j', 0x10, 0x05})},
      {"CurrentJobIds is field 6",
       [] {
         api::ReceiveExecutedJobInfoRequest r;
         // Strings cannot be packed, so each element repeats the tag 6 << 3 | 2 = 0x32.
         r.add_currentjobids("a");
         r.add_currentjobids("b");
         return r.SerializeAsString();
       },
       Bytes({0x32, 0x01, 'a', 0x32, 0x01, 'b'})},
      {"FragResult with empty maps writes no entries",
       [] {
         api::FragResult r;
         r.set_taskid("j");
         r.set_fragid(2);
         return r.SerializeAsString();
       },
       Bytes({0x0A, 0x01, 'j', 0x10, 0x02})},
      {"JobInfo SrcPrefix is field 31, secrets 4 and 10",
       [] {
         api::JobInfo j;
         j.set_srcsecretkey("s");
         j.set_dstsecretkey("d");
         // Field numbers from 16 up need a two-byte tag: 31 << 3 | 2 = 250 gives 0xFA 0x01, while
         // fields 4 and 10 fit in one byte (0x22, 0x52).
         j.set_srcprefix("p/");
         return j.SerializeAsString();
       },
       Bytes({0x22, 0x01, 's', 0x52, 0x01, 'd', 0xFA, 0x01, 0x02, 'p', '/'})},
      {"NextSpeedRequest JobId is field 8",
       [] {
         api::NextSpeedRequest r;
         // JobId is set first but comes second in the bytes, because the serializer writes by
         // field number: 7 (0x38) before 8 (0x42).
         r.set_jobid("j");
         r.set_realspeed(3);
         return r.SerializeAsString();
       },
       Bytes({0x38, 0x03, 0x42, 0x01, 'j'})},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong encoding does not hide the cases after it.
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

TEST(MigrationSchema, DecodesWhatPeersSend) {
  {  // ids written one by one (not packed) are accepted
    api::WorkerTaskInfo t;
    // Here each id has its own tag 16 << 3 | 0 = 128 (0x80 0x01). A protobuf parser has to take
    // both this form and the packed one for a repeated number.
    ASSERT_TRUE(t.ParseFromString(Bytes({0x80, 0x01, 0x01, 0x80, 0x01, 0x02, 0x80, 0x01, 0xAC, 0x02})));
    ASSERT_EQ(t.fragidset_size(), 3);
    EXPECT_EQ(t.fragidset(0), 1);
    EXPECT_EQ(t.fragidset(1), 2);
    EXPECT_EQ(t.fragidset(2), 300);
  }
  {  // ten-byte -1 reads back as -1
    api::ReceiveTaskStateResponse r;
    ASSERT_TRUE(r.ParseFromString(Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x10, 0x67})));
    EXPECT_EQ(r.qpslimit(), -1);
    EXPECT_EQ(r.taskstate(), api::SUSPENDED);
    EXPECT_EQ(api::lister::TaskStateText(r.taskstate()), "SUSPENDED");
  }
  {  // no frag on the wire means no frag, not a frag with empty fields
    api::ReceiveFragResponse r;
    // Zero bytes are a valid message with no field set, so the parse succeeds.
    ASSERT_TRUE(r.ParseFromString(""));
    EXPECT_FALSE(r.has_frag());
    EXPECT_EQ(r.frag().taskid(), "");  // reading through the absent message is safe
    // ParseFromString clears the message first, so r can be used again without traces of the
    // earlier parse.
    ASSERT_TRUE(r.ParseFromString(Bytes({0x0A, 0x00})));
    EXPECT_TRUE(r.has_frag());
  }
  {  // WorkInfo's 3 and 4 are not another message's 1 and 2
    api::ReceiveFragRequest r;
    // Tags 0x1A and 0x20 are fields 3 and 4. The getters below return their defaults, which shows
    // that neither the address nor the port ended up in one of those fields.
    ASSERT_TRUE(r.ParseFromString(Bytes({0x1A, 0x08, '1', '0', '.', '0', '.', '0', '.', '1', 0x20, 0x9D, 0x0F})));
    EXPECT_EQ(r.workerip(), "");
    EXPECT_EQ(r.workerport(), 0);
    EXPECT_FALSE(r.isquarl());
    EXPECT_EQ(r.region(), "");
  }
  {  // a map entry without a key is key 0, the first file of the frag
    api::FragResult r;
    // 0x4A opens an entry of map field 9 with 5 bytes. It holds only the value (0x12, 3 bytes), a
    // File whose field 1 is "a". Writers may omit a key that equals the default, so the missing
    // key reads as 0.
    ASSERT_TRUE(r.ParseFromString(Bytes({0x4A, 0x05, 0x12, 0x03, 0x0A, 0x01, 'a'})));
    // Must stop the test on failure, because at(0) on the next line requires the key to exist.
    ASSERT_EQ(r.successfiles().count(0), 1u);
    EXPECT_EQ(r.successfiles().at(0).fullpath(), "a");
    EXPECT_TRUE(r.failedfiles().empty());
  }
  {  // the lister's build reads field 31 as SrcPrefix
    api::JobInfo j;
    ASSERT_TRUE(j.ParseFromString(Bytes({0x0A, 0x02, 'j', '1', 0xFA, 0x01, 0x02, 'p', '/'})));
    EXPECT_EQ(j.jobid(), "j1");
    EXPECT_EQ(j.srcprefix(), "p/");
    // A build without field 31 would parse the same bytes but keep the field as unknown; a count
    // of zero proves that this build knows it.
    EXPECT_EQ(j.GetReflection()->GetUnknownFields(j).field_count(), 0);
  }
  {  // a truncated request does not decode
    api::ReceiveTaskInfoRequest r;
    // The length byte promises 5 bytes and only one follows.
    EXPECT_FALSE(r.ParseFromString(Bytes({0x0A, 0x05, 'a'})));
  }
}

// Checks each declared state, plus 42 as an undeclared number that prints as its digits and is not
// final. A state added to the schema needs a row here and a higher value_count.
TEST(MigrationSchema, TaskStateTable) {
  struct Row {
    int number;
    const char* text;
    bool final_state;
  };
  const std::vector<Row> rows = {
      {0, "ABSTAIN_STATUS", false}, {2, "CREATED", false},        {4, "CHECKED_SUCCESSFUL", false},
      {7, "RUNNING", false},        {9, "SUCCESS", true},         {10, "FAILURE", true},
      {13, "DELETION", true},       {101, "STOP", true},          {102, "RETRY", false},
      {103, "SUSPENDED", false},    {500, "UNKNOWN", false},      {1001, "UNKNOWN_SERVER_STATE", false},
      {1002, "UNKNOWN_AGENT_STATE", false}, {1003, "UNKNOWN_RPC_STATE", false},
      {1004, "UNKNOWN_WORKER_STATE", false}, {42, "42", false},
  };
  const auto* e = api::TaskState_descriptor();
  EXPECT_EQ(e->full_name(), "api.TaskState");
  EXPECT_EQ(e->value_count(), 15);
  // Stops one short of the end because each step also reads value i + 1. The strict comparison
  // also rules out two names for one number.
  for (int i = 0; i + 1 < e->value_count(); ++i) {
    EXPECT_LT(e->value(i)->number(), e->value(i + 1)->number()) << "declared in the order of their numbers";
  }
  for (const auto& r : rows) {
    EXPECT_EQ(api::lister::TaskStateText(r.number), r.text) << r.number;
    EXPECT_EQ(api::lister::IsFinalState(r.number), r.final_state) << r.number;
  }
}

// Pins names and declaration order by index, so moving, renaming or adding a message or call in
// the schema fails here even when the wire format stays the same.
TEST(MigrationSchema, FileServiceAndMessageOrder) {
  const auto* file = api::JobInfo::descriptor()->file();
  EXPECT_EQ(file->name(), "api/migrate_rpc_lister.proto");
  EXPECT_EQ(file->package(), "api");
  const std::vector<std::string> messages = {
      "ReceiveFragRequest", "ReceiveFragResponse", "SendFile", "Frag", "ReceiveExecutedJobInfoRequest",
      "ReceiveExecutedJobInfoResponse", "NextSpeedRequest", "NextSpeedResponse", "JobInfo", "ReceiveTaskInfoRequest",
      "ReceiveTaskInfoResponse", "ReceiveWorkRequest", "ReceiveWorkResponse", "CommonNoReplyResponse",
      "ReceiveFragResultRequest", "ReceiveFragResultResponse", "ReceiveTaskStateRequest", "ReceiveTaskStateResponse",
      "ReceiveTaskQpsConsumeRequest", "ReceiveTaskQpsConsumeResponse", "ReceiveTaskFlowConsumeRequest",
      "ReceiveTaskFlowConsumeResponse", "WorkInfo", "WorkerBaseInfo", "WorkerTaskInfo", "FragResult", "File"};
  // The counts must match before the loop, since message_type(i) with an index past the end is not
  // allowed.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  // One more than in the worker's view, which lacks field 31.
  EXPECT_EQ(api::JobInfo::descriptor()->field_count(), 25);

  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "api.MigrationService");
  const std::vector<std::string> calls = {"ReceiveWork", "ReceiveFragResult", "ReceiveTaskState",
                                          "ReceiveTaskQpsConsume", "ReceiveTaskFlowConsume", "ReceiveTaskInfo",
                                          "ReceiveJobNextSpeed", "ReceiveExecutedJobInfo", "ReceiveFrag"};
  ASSERT_EQ(svc->method_count(), static_cast<int>(calls.size()));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(svc->method(i)->name(), calls[i]);
    EXPECT_FALSE(svc->method(i)->client_streaming() || svc->method(i)->server_streaming());
  }
}

TEST(MigrationSchema, LoggedTaskInfoNeverShowsTheSecretKeys) {
  api::ReceiveTaskInfoResponse r;
  auto* j = r.mutable_jobinfo();
  j->set_jobid("job-1");
  j->set_srcsecretid("AKIDsrc");
  j->set_srcsecretkey("src-secret-value");
  j->set_dstsecretid("AKIDdst");
  j->set_dstsecretkey("dst-secret-value");
  // This is 2^53 + 1, the first whole number a double cannot hold. Passing through a double would
  // turn it into 9007199254740992 and fail the exact JSON comparison below.
  j->set_limitqps(9007199254740993);
  for (const std::string& out : {cx_common::pbmask::MaskedJson(r), cx_common::pbmask::MaskedText(r),
                                 cx_common::pbmask::MaskedText(r, false)}) {
    // Both keys end in "secret-value", so one search covers the two of them. The checks after it
    // make sure that the secret ids and the job id stay readable in the log.
    EXPECT_EQ(out.find("secret-value"), std::string::npos) << out;
    EXPECT_NE(out.find("AKIDsrc"), std::string::npos) << out;
    EXPECT_NE(out.find("job-1"), std::string::npos) << out;
  }
  EXPECT_EQ(cx_common::pbmask::MaskedJson(r),
            "{\"JobInfo\":{\"JobId\":\"job-1\",\"SrcSecretId\":\"AKIDsrc\",\"SrcSecretKey\":\"******\","
            "\"DstSecretId\":\"AKIDdst\",\"DstSecretKey\":\"******\",\"LimitQps\":9007199254740993}}");
  EXPECT_EQ(j->srcsecretkey(), "src-secret-value");  // the caller's message keeps its keys
}

}  // namespace
