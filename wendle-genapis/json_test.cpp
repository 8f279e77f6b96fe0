/*
 * Pins the JSON text of the agent schema's records, then the schema itself. The first tests build
 * records and compare the output with literal texts, so key order counts as much as the values.
 * The schema tests read protobuf descriptors and compare names, numbers and counts with tables
 * written out here; a change to the schema has to be repeated in these tables. The last test looks
 * at the log form of temporary secrets.
 */
#include "framework/cx_common/json.h"
#include "wendle-genapis/json.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "framework/cx_common/pbmask/pbmask.h"
#include "wendle/dravo/dravo.pb.h"
#include "wendle/dravo/dravo_agent_torbel_service.pb.h"
#include "wendle/dravo/dravo_job_service.pb.h"

namespace {

using wendle::dravo::WorkerInfo;

// Golden cases for one flat record; the case name is printed when a comparison fails.
TEST(WorkerInfoJson, Goldens) {
  struct Case {
    const char* name;
    WorkerInfo info;
    const char* want;
  };
  // Builds a filled record inside an expression, so that a case can sit in the initializer list
  // although the protobuf setters return nothing.
  auto make = [](auto fill) {
    WorkerInfo w;
    fill(w);
    return w;
  };
  const std::vector<Case> cases = {
      {"all zero", WorkerInfo(), "{}"},
      {"mixed example keeps declared order",
       make([](WorkerInfo& w) {
         w.set_ip("10.1.2.3");
         w.set_port("0");
         w.set_agentstatus(1);
         w.set_limitspeed(200);
         w.set_filesuccessnumtotal(12);
         w.set_filesuccesssizetotal(3000);
       }),
       R"({"Ip":"10.1.2.3","Port":"0","AgentStatus":1,"LimitSpeed":200,"FileSuccessNumTotal":12,"FileSuccessSizeTotal":3000})"},
      {"every field, Port (11) second and IsNew (10) sixth",
       make([](WorkerInfo& w) {
         // The setters run in the reverse of the expected order, which shows that the output
         // follows the declaration and not the order of assignment.
         w.set_filefailsizetotal(8);
         w.set_filefailnumtotal(7);
         w.set_filesuccesssizetotal(6);
         w.set_filesuccessnumtotal(5);
         w.set_isnew(1);
         w.set_limitspeed(4);
         w.set_agentstatus(3);
         w.set_isleader(2);
         w.set_port("1949");
         w.set_ip("a");
       }),
       R"({"Ip":"a","Port":"1949","IsLeader":2,"AgentStatus":3,"LimitSpeed":4,"IsNew":1,"FileSuccessNumTotal":5,"FileSuccessSizeTotal":6,"FileFailNumTotal":7,"FileFailSizeTotal":8})"},
      {"negative flags are written",
       make([](WorkerInfo& w) {
         w.set_isleader(-1);
         w.set_isnew(-2);
       }),
       R"({"IsLeader":-1,"IsNew":-2})"},
      {"large integers keep all digits, unquoted",
       make([](WorkerInfo& w) {
         // This is 2^53 + 1, the first positive integer a double cannot hold; a detour through
         // floating point would print 9007199254740992 instead.
         w.set_filesuccesssizetotal(9007199254740993);
         w.set_filefailsizetotal(INT64_MIN);
       }),
       R"({"FileSuccessSizeTotal":9007199254740993,"FileFailSizeTotal":-9223372036854775808})"},
      {"empty Port is left out", make([](WorkerInfo& w) { w.set_limitspeed(1); }), R"({"LimitSpeed":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wendle_genapis::ToJson(c.info), c.want) << c.name;
}

// Covers nesting: a sub-record that is present but empty, a list of records, and a record placed
// into a larger body.
TEST(WorkerInfoJson, ListsInsideReports) {
  wendle::dravo::MAReportJobProgressReq req;
  req.set_jobid("j");
  req.mutable_summary();  // present but empty: an empty object
  req.add_workersinfo()->set_ip("1.1.1.1");
  // A worker with nothing set still takes its place in the list, as {}; leaving it out would shift
  // the entries after it.
  req.add_workersinfo();
  EXPECT_EQ(wendle_genapis::ToJson(req), R"({"JobId":"j","Summary":{},"WorkersInfo":[{"Ip":"1.1.1.1"},{}]})");

  wendle::dravo::MAReportJobHeartReq heart;
  heart.set_jobid("j");
  EXPECT_EQ(wendle_genapis::ToJson(heart), R"({"JobId":"j"})");  // an empty list is left out

  nlohmann::ordered_json body = {{"Action", "x"}};
  // The record goes in as a JSON value. Using the text from ToJson here would make Req a quoted
  // string instead of an object.
  body["Req"] = wendle_genapis::ToJsonValue(req);
  EXPECT_EQ(body.dump(), R"({"Action":"x","Req":{"JobId":"j","Summary":{},"WorkersInfo":[{"Ip":"1.1.1.1"},{}]}})");
}

TEST(WorkerInfoJson, TextThatIsNotUtf8DoesNotThrow) {
  WorkerInfo w;
  // The explicit length makes a one-byte string of 0xff, a byte that occurs nowhere in valid
  // UTF-8. The expected output holds EF BF BD in its place, the UTF-8 form of the replacement
  // character U+FFFD.
  w.set_ip(std::string("\xff", 1));
  EXPECT_EQ(wendle_genapis::ToJson(w), "{\"Ip\":\"\xEF\xBF\xBD\"}");
}

// Compares enums of the schema with tables of name and number.
TEST(AgentSchema, EnumTables) {
  struct Row {
    const google::protobuf::EnumDescriptor* e;
    std::vector<std::pair<const char*, int>> declared;
  };
  // Entries stand in declaration order, not in number order: JobStatus lists CREATED (2) before
  // CREATING (1), and TASK_REJECTED (14) after TASK_RETRY (102).
  const std::vector<Row> rows = {
      {wendle::dravo::StoreStatus_descriptor(),
       {{"OK", 0}, {"UPLOAD_BEGINNING", 1}, {"UPLOADING", 2}, {"UPLOAD_SUCCESS", 3}, {"UPLOAD_FAILURE", 4}}},
      {wendle::dravo::JobStatus_descriptor(),
       {{"JSOK", 0}, {"CREATED", 2}, {"RUNNING", 7}, {"TASK_SUCCESS", 9}, {"TASK_FAILURE", 10},
        {"TASK_DELETION", 13}, {"TASK_STOP", 101}, {"TASK_RETRY", 102}, {"TASK_REJECTED", 14}, {"CREATING", 1},
        {"CHECKING", 3}, {"CHECKED_SUCCESSFUL", 4}, {"CHECKED_FAILED", 5}, {"READY", 6}, {"READY_OK", 8},
        {"TASK_STOPPING", 11}, {"TASK_FINISHING", 12}}},
      {wendle::dravo::MigrationRuleType_descriptor(),
       {{"UNKNOWN_MIGRATION_RULE_TYPE", 0}, {"ALL_MIGRATION", 1}, {"PART_PREFIX_MIGRATION", 2},
        {"PART_REGEX_MIGRATION", 3}}},
      {wendle::dravo::MigrationHeaderType_descriptor(),
       {{"UNKNOWN_MIGRATION_HEADER_TYPE", 0}, {"RESERVE_ALL_ORIGIN", 1}, {"DISCARD_ALL_ORIGIN", 2},
        {"RESERVE_PART_ORIGIN", 3}}},
      {wendle::dravo::StorageType_descriptor(),
       {{"UNKNOWN_STORAGE_TYPE", 0}, {"ALL_STD_STORE", 1}, {"ALL_LOW_STORE", 2}, {"KEEP_OLD_STORE", 3},
        {"ALL_ARCHIVE_STORE", 4}}},
      {wendle::dravo::JobReqStatus_descriptor(),
       {{"STATUS_UNKNOWN", 0}, {"STATUS_MIGRATING", 1}, {"STATUS_MIGRATED_ALL_SUCCESS", 2},
        {"STATUS_MIGRATED_WITH_FAILED", 3}, {"STATUS_INTERRUPT", 4}, {"STATUS_FAILED", 5}}},
      {wendle::dravo::JobType_descriptor(), {{"UNKNOWN", 0}, {"DATABASE", 1}, {"FILE", 2}, {"HOST", 3}}},
  };
  for (const auto& r : rows) {
    // Stops on a differing count, since the loop below indexes the descriptor by the table's
    // positions.
    ASSERT_EQ(r.e->value_count(), static_cast<int>(r.declared.size())) << r.e->full_name();
    // rfind with start position 0 can match at the front alone, so this is a prefix test on the
    // package name.
    EXPECT_EQ(r.e->full_name().rfind("wendle.dravo.", 0), 0u);
    for (size_t i = 0; i < r.declared.size(); ++i) {
      EXPECT_EQ(r.e->value(i)->name(), r.declared[i].first) << r.e->full_name();
      EXPECT_EQ(r.e->value(i)->number(), r.declared[i].second) << r.declared[i].first;
      // Looks the pair up in both directions. The lookup by number gives one name for a number, so
      // the check also relies on no two names in a table sharing one.
      EXPECT_EQ(r.e->FindValueByName(r.declared[i].first)->number(), r.declared[i].second);
      EXPECT_EQ(r.e->FindValueByNumber(r.declared[i].second)->name(), r.declared[i].first);
    }
  }
  EXPECT_EQ(wendle::dravo::JobStatus_Name(wendle::dravo::TASK_STOP), "TASK_STOP");
}

// Checks the files, some records and the service through the pool of descriptors that the
// generated code registers.
TEST(AgentSchema, RecordsFilesAndService) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* shared = pool->FindFileByName("wendle/dravo/dravo.proto");
  const auto* service_file = pool->FindFileByName("wendle/dravo/dravo_agent_torbel_service.proto");
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(service_file, nullptr);
  // The 30 messages are counted over both files together, so moving a message from one to the
  // other does not disturb this check.
  EXPECT_EQ(shared->message_type_count() + service_file->message_type_count(), 30);

  const auto* w = WorkerInfo::descriptor();
  EXPECT_EQ(w->full_name(), "wendle.dravo.WorkerInfo");
  // Declared order with the wire numbers beside it. The two differ: Port is second but has number
  // 11, and IsNew is sixth with number 10. JSON follows the position, the binary form the number.
  const std::vector<std::pair<const char*, int>> fields = {
      {"Ip", 1}, {"Port", 11}, {"IsLeader", 2}, {"AgentStatus", 3}, {"LimitSpeed", 4}, {"IsNew", 10},
      {"FileSuccessNumTotal", 5}, {"FileSuccessSizeTotal", 6}, {"FileFailNumTotal", 7}, {"FileFailSizeTotal", 8}};
  ASSERT_EQ(w->field_count(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(w->field(i)->name(), fields[i].first);
    EXPECT_EQ(w->field(i)->number(), fields[i].second);
    // The JSON name kept in the descriptor must equal the declared name, so protobuf's own JSON
    // printer would use the same keys.
    EXPECT_EQ(w->field(i)->json_name(), fields[i].first);
  }
  EXPECT_EQ(wendle::dravo::MAJobInfo::descriptor()->field_count(), 45);
  // The number may exceed the field count of 45, because protobuf numbers need not be consecutive.
  EXPECT_EQ(wendle::dravo::MAJobInfo::descriptor()->FindFieldByName("SrcPrefix")->number(), 48);
  EXPECT_EQ(wendle::dravo::ResponseResp::descriptor()->FindFieldByName("Result")->number(), 3);

  const auto* svc = pool->FindServiceByName("wendle.dravo.DravoAgentTorbelService");
  ASSERT_NE(svc, nullptr);
  const std::vector<std::string> calls = {
      "MAListMigrationJobs",  "MADescribeJobInfo",    "MADescribeTmpSecret",   "MAReportJobResultStoreStatus",
      "MAReportJobStatus",    "MAReportJobSliceInfo", "MAReportJobScanInfo",   "MAReportJobHeart",
      "MAReportJobProgress",  "MADescribeTemporaryKey", "MADescribeChannelIp", "ReportJobStopReason",
      "DescribeAccountInfo"};
  // Must hold before the loop, which reads the service's methods by position and expects them in
  // the order of the list.
  ASSERT_EQ(svc->method_count(), static_cast<int>(calls.size()));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(svc->method(i)->name(), calls[i]);
}

// The masked form leaves the job id and the secret's id readable, while the key and the session
// token are replaced by six asterisks.
TEST(AgentSchema, TemporarySecretsAreMaskedInLogs) {
  wendle::dravo::MADescribeTmpSecretResp r;
  r.set_jobid("j");
  r.set_tmpsecretid("AKIDtmp");
  r.set_tmpsecretkey("tmp-key-value");
  r.set_sessiontoken("session-value");
  const std::string logged = cx_common::pbmask::MaskedJson(r);
  EXPECT_EQ(logged,
            R"({"JobId":"j","TmpSecretId":"AKIDtmp","TmpSecretKey":"******","SessionToken":"******"})");
}

}  // namespace
