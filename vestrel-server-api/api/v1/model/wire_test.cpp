// Golden bytes and field facts of the rate-limit, flux, mesh, client, discover and dynamic-weight
// records: both sides of a loopback test share the generated code, so only constants written here
// by hand can catch a wrong number or wire type.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "v1/model/client.pb.h"
#include "v1/model/domain.pb.h"
#include "v1/model/dynamicweightapi.pb.h"
#include "v1/model/fluxserverratelimit.pb.h"
#include "v1/model/mesh.pb.h"
#include "v1/model/ratelimit.pb.h"
#include "v1/model/request.pb.h"
#include "v1/model/sidecar.pb.h"
#include "v1/model/response.pb.h"
#include "v2/model/ratelimit.pb.h"
#include "v2/model/request.pb.h"

namespace {

namespace m1 = ::api::v1::model;
namespace m2 = ::api::v2::model;

// Gives upper-case pairs separated by single spaces, the form of the expected constants: bytes
// 0x12 0x02 become "12 02", and no bytes give "". The loop variable is unsigned because a signed
// char from 0x80 up would be negative and index outside the digits.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(WireBytes, ErrorCodesAreWrappersInV1AndPackedInV2) {
  m1::ClimbConfig::TriggerPolicy::ErrorRate::SpecialConfig v1;
  for (int64_t c : {1, 2, 3}) v1.add_errorcodes()->set_value(c);
  // A tag is the field number shifted left by three plus the wire type, so 12 is field 2,
  // length-delimited (2 * 8 + 2 = 18 = 0x12). Each code is a message of its own: length 02, then
  // 08 for its field 1 as a varint, then the value. Three codes take twelve bytes.
  EXPECT_EQ(Hex(v1.SerializeAsString()), "12 02 08 01 12 02 08 02 12 02 08 03");
  m2::ClimbConfig::TriggerPolicy::ErrorRate::SpecialConfig v2;
  for (int64_t c : {1, 2, 3}) v2.add_errorcodes(c);
  // The packed form has one tag and one length for the whole list: 12, then 03 for three bytes,
  // then the values. Each value takes one byte because it is below 128. A reader built for the v1
  // form could not take these bytes as wrappers.
  EXPECT_EQ(Hex(v2.SerializeAsString()), "12 03 01 02 03");
}

TEST(WireBytes, PresentZeroDiffersFromAbsent) {
  m1::Rule rule;
  EXPECT_EQ(Hex(rule.SerializeAsString()), "");
  rule.mutable_priority()->set_value(0);
  // Field 5, length-delimited, gives 5 * 8 + 2 = 42 = 0x2A. The wrapper leaves out its own zero,
  // so it is an empty message of length 00, and the two bytes carry nothing but the presence.
  EXPECT_EQ(Hex(rule.SerializeAsString()), "2A 00");
  m2::Rule v2;
  v2.set_priority(0);
  v2.set_disable(false);
  v2.set_action("");
  // Plain proto3 scalars at their defaults are not written, so after three setters the message is
  // still empty and a reader cannot tell them from unset fields.
  EXPECT_EQ(Hex(v2.SerializeAsString()), "");
}

TEST(WireBytes, DiscoverRequestCarriesMeshAndAnEmptyMeshConfig) {
  m1::DiscoverRequest r;
  r.set_type(m1::DiscoverRequest::INSTANCE);
  r.mutable_mesh()->mutable_id()->set_value("s");
  // The call alone makes the field present, although nothing is set in it; without it the last two
  // bytes, 22 00, would be missing.
  r.mutable_meshconfig();
  // 08 01 is the type, field 1 with INSTANCE as 1. 1A is field 3, the mesh, five bytes long: 0A 03
  // opens the id wrapper and 0A 01 73 is its string "s". 22 is field 4 (4 * 8 + 2 = 34).
  EXPECT_EQ(Hex(r.SerializeAsString()), "08 01 1A 05 0A 03 0A 01 73 22 00");
}

TEST(WireBytes, ClientReportCarriesHostAndVersionOnly) {
  m1::Client c;
  c.mutable_host()->set_value("h");
  c.mutable_version()->set_value("v");
  // 0A is field 1, the host, and 1A is field 3, the version, each holding a wrapper of three bytes
  // around one character. The type and location, fields 2 and 4, were not set and leave no trace
  // between or after them.
  EXPECT_EQ(Hex(c.SerializeAsString()), "0A 03 0A 01 68 1A 03 0A 01 76");
}

TEST(WireBytes, BzSetAndFluxSetPutTheEnvironmentApart) {
  m1::BzSet bz;
  bz.mutable_env()->set_value("e");
  m1::FluxSet flux;
  flux.mutable_env()->set_value("e");
  // The same record content differs in the outer tag alone: env is field 1 in BzSet (0A) and field
  // 2 in FluxSet (12), so the two messages are not interchangeable on the wire.
  EXPECT_EQ(Hex(bz.SerializeAsString()), "0A 03 0A 01 65");
  EXPECT_EQ(Hex(flux.SerializeAsString()), "12 03 0A 01 65");
}

TEST(WireBytes, DynamicWeightKeysArePlainAndHeadersWrapped) {
  m1::DynamicWeightQueryRequest q;
  q.mutable_msgid()->set_value(1);
  q.mutable_key()->set_service("a");
  // The msgid is a wrapper, so its 1 sits in a nested message: 0A 02, then 08 01. The key is a
  // message too, but its service is a plain string and follows directly as 0A 01 61; a wrapped one
  // would need another tag and length.
  EXPECT_EQ(Hex(q.SerializeAsString()), "0A 02 08 01 12 03 0A 01 61");
}

TEST(WireBytes, UnknownEnumNumbersSurvive) {
  m1::Rule rule;
  // Proto3 enums are open: a number without a declared name is stored on parsing and written
  // again, so a process that does not know it can still pass it on.
  rule.set_type(static_cast<m1::Rule::Type>(7));
  m1::Rule back;
  ASSERT_TRUE(back.ParseFromString(rule.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.type()), 7);
  // The tag 38 is field 7 as a varint (7 * 8 + 0 = 56 = 0x38); the value after it is also 7.
  EXPECT_EQ(Hex(back.SerializeAsString()), "38 07");

  m1::DiscoverResponse d;
  d.set_type(static_cast<m1::DiscoverResponse::DiscoverResponseType>(12));
  m1::DiscoverResponse d2;
  ASSERT_TRUE(d2.ParseFromString(d.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(d2.type()), 12);
  // Confirms that 12 has no name in this enum; if it were given one, the check above would no
  // longer cover an unknown number.
  EXPECT_FALSE(m1::DiscoverResponse::DiscoverResponseType_IsValid(12));
}

// Field facts the JSON form and the wire depend on, written by hand.
struct FieldRow {
  // The full name with package and enclosing messages, as the descriptor pool looks it up.
  const char* message;
  // The field is found by this number, and the other columns are then compared with what stands
  // there.
  int number;
  const char* name;
  // Kept apart from name because the two can differ: circuit_breaker_v2 becomes circuitBreakerV2,
  // while service_token keeps its underscore.
  const char* json;
  google::protobuf::FieldDescriptor::Type type;
  google::protobuf::FieldDescriptor::Label label;
  const char* messageType;  // for message fields; "" otherwise
};

using FD = google::protobuf::FieldDescriptor;
// Singular proto3 fields report this label, plain scalars included, so it says nothing about
// presence.
constexpr auto kOpt = FD::LABEL_OPTIONAL;
constexpr auto kRep = FD::LABEL_REPEATED;

// The v1 and v2 rows of one field show how the versions part: Rule field 5 is a UInt32Value
// message in v1 and a bare uint32 in v2, under the same name and JSON name. For enum fields the
// last column is empty, so which enum it is goes unchecked.
const FieldRow kRows[] = {
    {"api.v1.model.Rule", 5, "priority", "priority", FD::TYPE_MESSAGE, kOpt, "google.protobuf.UInt32Value"},
    {"api.v1.model.Rule", 16, "service_token", "service_token", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.Rule", 18, "regex_combine", "regexCombine", FD::TYPE_MESSAGE, kOpt, "google.protobuf.BoolValue"},
    {"api.v1.model.Rule", 19, "amount_mode", "amountMode", FD::TYPE_ENUM, kOpt, ""},
    {"api.v1.model.Rule", 22, "parent_id", "parentId", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.Rule", 24, "limit_mode", "limitMode", FD::TYPE_ENUM, kOpt, ""},
    {"api.v1.model.Rule", 25, "switch_threshold", "switchThreshold", FD::TYPE_MESSAGE, kOpt, "google.protobuf.UInt32Value"},
    {"api.v2.model.Rule", 16, "service_token", "service_token", FD::TYPE_STRING, kOpt, ""},
    {"api.v2.model.Rule", 5, "priority", "priority", FD::TYPE_UINT32, kOpt, ""},
    {"api.v2.model.Rule", 18, "regex_combine", "regexCombine", FD::TYPE_BOOL, kOpt, ""},
    {"api.v1.model.Amount", 2, "validDuration", "validDuration", FD::TYPE_MESSAGE, kOpt, "google.protobuf.Duration"},
    {"api.v1.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 2, "errorCodes", "errorCodes", FD::TYPE_MESSAGE,
     kRep, "google.protobuf.Int64Value"},
    {"api.v2.model.ClimbConfig.TriggerPolicy.ErrorRate.SpecialConfig", 2, "errorCodes", "errorCodes", FD::TYPE_INT64,
     kRep, ""},
    {"api.v1.model.FluxServerRateLimitRule", 1, "BzSet", "BzSet", FD::TYPE_MESSAGE, kOpt, "api.v1.model.BzSet"},
    {"api.v1.model.FluxServerRateLimitRule", 7, "KeyQuota", "KeyQuota", FD::TYPE_MESSAGE, kRep,
     "api.v1.model.FluxServerKeyQuota"},
    {"api.v1.model.FluxSDKRateLimitRule", 1, "fluxSet", "fluxSet", FD::TYPE_MESSAGE, kOpt, "api.v1.model.FluxSet"},
    {"api.v1.model.FluxSDKRateLimitRule", 6, "keyQuota", "keyQuota", FD::TYPE_MESSAGE, kRep, "api.v1.model.FluxSDKKeyQuota"},
    {"api.v1.model.FluxConsoleRateLimitRule", 22, "service_token", "service_token", FD::TYPE_MESSAGE, kOpt,
     "google.protobuf.StringValue"},
    {"api.v1.model.FluxConsoleRateLimitRule", 19, "status", "status", FD::TYPE_MESSAGE, kOpt, "google.protobuf.UInt32Value"},
    {"api.v1.model.MeshResource", 5, "type_url", "type_url", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.MeshResource", 2, "mesh_id", "mesh_id", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.Mesh", 9, "istio_version", "istio_version", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.Mesh", 8, "managed", "managed", FD::TYPE_MESSAGE, kOpt, "google.protobuf.BoolValue"},
    {"api.v1.model.MeshService", 14, "export_to", "export_to", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.MeshConfig", 5, "revision", "revision", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.ConfigRelease", 5, "circuit_breaker_v2", "circuitBreakerV2", FD::TYPE_MESSAGE, kOpt,
     "api.v1.model.CircuitBreakerV2"},
    {"api.v1.model.Client", 2, "type", "type", FD::TYPE_ENUM, kOpt, ""},
    {"api.v1.model.Client", 4, "location", "location", FD::TYPE_MESSAGE, kOpt, "api.v1.model.Location"},
    {"api.v1.model.ServiceDomain", 1, "id", "id", FD::TYPE_MESSAGE, kOpt, "google.protobuf.Int64Value"},
    {"api.v1.model.ServiceDomain", 5, "service_token", "service_token", FD::TYPE_MESSAGE, kOpt, "google.protobuf.StringValue"},
    {"api.v1.model.GetOneInstanceRequest", 2, "service_name", "serviceName", FD::TYPE_MESSAGE, kOpt,
     "google.protobuf.StringValue"},
    {"api.v1.model.ServiceCallResult", 2, "ret_status", "retStatus", FD::TYPE_INT32, kOpt, ""},
    {"api.v1.model.ServiceCallResult", 4, "time_delay", "timeDelay", FD::TYPE_INT64, kOpt, ""},
    {"api.v1.model.BatchServiceCallResult", 1, "call_results", "callResults", FD::TYPE_MESSAGE, kRep,
     "api.v1.model.ServiceCallResult"},
    {"api.v1.model.DetailErrInfo", 1, "err_code", "errCode", FD::TYPE_UINT32, kOpt, ""},
    {"api.v1.model.DiscoverRequest", 4, "meshConfig", "meshConfig", FD::TYPE_MESSAGE, kOpt, "api.v1.model.MeshConfig"},
    {"api.v1.model.DiscoverRequest", 5, "signature", "signature", FD::TYPE_MESSAGE, kOpt,
     "api.v1.model.DiscoverRequest.DiscoverRequestSignature"},
    {"api.v1.model.DiscoverRequest.DiscoverRequestSignature", 1, "app_id", "app_id", FD::TYPE_STRING, kOpt, ""},
    {"api.v1.model.DiscoverRequest.DiscoverRequestSignature", 3, "timestamp", "timestamp", FD::TYPE_INT64, kOpt, ""},
    {"api.v1.model.WatchRequest", 2, "timeout", "timeout", FD::TYPE_UINT32, kOpt, ""},
    {"api.v1.model.Response", 9, "rateLimit", "rateLimit", FD::TYPE_MESSAGE, kOpt, "api.v1.model.Rule"},
    {"api.v1.model.Response", 19, "serviceDomain", "serviceDomain", FD::TYPE_MESSAGE, kOpt, "api.v1.model.ServiceDomain"},
    {"api.v1.model.Response", 25, "circuit_breaker_v2", "circuitBreakerV2", FD::TYPE_MESSAGE, kOpt,
     "api.v1.model.CircuitBreakerV2"},
    {"api.v1.model.BatchWriteResponse", 4, "responses", "responses", FD::TYPE_MESSAGE, kRep, "api.v1.model.Response"},
    {"api.v1.model.BatchQueryResponse", 17, "serviceDomains", "serviceDomains", FD::TYPE_MESSAGE, kRep,
     "api.v1.model.ServiceDomain"},
    {"api.v1.model.DiscoverResponse", 12, "fluxSDKRateLimitRule", "fluxSDKRateLimitRule", FD::TYPE_MESSAGE, kRep,
     "api.v1.model.FluxSDKRateLimitRule"},
    {"api.v1.model.DiscoverResponse", 15, "circuit_breaker_v2", "circuitBreakerV2", FD::TYPE_MESSAGE, kOpt,
     "api.v1.model.CircuitBreakerV2"},
    {"api.v2.model.WatchReq", 3, "service", "service", FD::TYPE_MESSAGE, kOpt, "api.v2.model.Service"},
    {"api.v2.model.WatchRsp", 7, "rateLimit", "rateLimit", FD::TYPE_MESSAGE, kOpt, "api.v2.model.RateLimit"},
    {"api.v2.model.WatchRsp", 1, "code", "code", FD::TYPE_UINT32, kOpt, ""},
    {"api.v1.model.DynamicWeightReportRequest", 1, "msgId", "msgId", FD::TYPE_MESSAGE, kOpt, "google.protobuf.UInt64Value"},
    {"api.v1.model.DynamicWeightReportRequest", 6, "instanceId", "instanceId", FD::TYPE_STRING, kOpt, ""},
    {"api.v1.model.DynamicWeightNodeKey", 3, "vpcId", "vpcId", FD::TYPE_STRING, kOpt, ""},
    {"api.v1.model.DynamicWeightResponse", 5, "weights", "weights", FD::TYPE_MESSAGE, kRep, "api.v1.model.DynamicWeight"},
};

// Carries one row per test, so a wrong field is reported by itself and does not hide the rows
// after it.
class Field : public ::testing::TestWithParam<FieldRow> {};

// Goes from message name to field number and only then compares the name, so a renumbered field
// fails even if its name is intact. The ASSERTs end the test before a null descriptor would be
// used.
TEST_P(Field, AsTheSchemaGivesIt) {
  const FieldRow& r = GetParam();
  // Make sure every file of these records is linked and registered.
  (void)m1::DiscoverResponse::descriptor();
  (void)m1::Response::descriptor();
  (void)m1::ServiceCallResult::descriptor();
  (void)m1::DynamicWeightResponse::descriptor();
  (void)m2::WatchRsp::descriptor();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* m = pool->FindMessageTypeByName(r.message);
  ASSERT_NE(m, nullptr) << r.message;
  const auto* f = m->FindFieldByNumber(r.number);
  ASSERT_NE(f, nullptr) << r.message << " #" << r.number;
  EXPECT_EQ(f->name(), r.name);
  EXPECT_EQ(f->json_name(), r.json);
  EXPECT_EQ(f->type(), r.type);
  EXPECT_EQ(f->label(), r.label);
  // Scalars and enums have an empty string here and no message type to compare.
  if (*r.messageType) {
    ASSERT_NE(f->message_type(), nullptr);
    EXPECT_EQ(f->message_type()->full_name(), r.messageType);
  }
}

// A row added to the table becomes a test without further registration. The tests are numbered by
// position, the first row being 0, so inserting a row in the middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(Schema, Field, ::testing::ValuesIn(kRows));

TEST(Schema, UnusedNumbersStayUnused) {
  struct Gap {
    const google::protobuf::Descriptor* message;
    int number;
  };
  // Response fields 19 and 25 and DiscoverResponse field 15 stand in the table next to these
  // numbers, so a schema that closed a gap by moving fields up, or filled it with a new one, is
  // caught.
  const Gap gaps[] = {
      {m1::Response::descriptor(), 20}, {m1::Response::descriptor(), 24}, {m1::DiscoverResponse::descriptor(), 14},
  };
  for (const Gap& g : gaps) EXPECT_EQ(g.message->FindFieldByNumber(g.number), nullptr) << g.message->full_name();
  // The request types skip 12 as well: CIRCUIT_BREAKER_V2 is expected at 13 below.
  EXPECT_EQ(m1::DiscoverRequest::DiscoverRequestType_descriptor()->FindValueByNumber(12), nullptr);
  EXPECT_EQ(m2::WatchReq::WatchTReqType_descriptor()->FindValueByName("INCREMENT_INSTANCE")->number(), 14);
  // ROUTING is 2 in v2 but 3 in v1, as the next line checks, so a type number must not be carried
  // over from one version's request to the other's.
  EXPECT_EQ(m2::WatchReq::WatchTReqType_descriptor()->FindValueByName("ROUTING")->number(), 2);
  EXPECT_EQ(m1::DiscoverRequest::DiscoverRequestType_descriptor()->FindValueByName("ROUTING")->number(), 3);
  EXPECT_EQ(m1::DiscoverRequest::DiscoverRequestType_descriptor()->FindValueByName("CIRCUIT_BREAKER_V2")->number(), 13);
}

}  // namespace
