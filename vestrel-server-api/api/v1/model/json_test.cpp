// The JSON form of the rate-limit, flux, mesh, client, domain, sidecar and discover records
// through the project's one registry codec, with expected texts written out here.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "v1/model/configrelease.pb.h"
#include "v1/model/domain.pb.h"
#include "v1/model/fluxserverratelimit.pb.h"
#include "v1/model/mesh.pb.h"
#include "v1/model/ratelimit.pb.h"
#include "v1/model/response.pb.h"
#include "v1/model/sidecar.pb.h"
#include "v2/model/ratelimit.pb.h"
#include "vestrel-server-api/codec/json.h"

namespace {

namespace m1 = ::api::v1::model;
namespace m2 = ::api::v2::model;
using google::protobuf::util::MessageDifferencer;
using vestrel_server_api::codec::FromJson;
using vestrel_server_api::codec::ToJson;

// A failed conversion is recorded but does not stop the test; the caller then gets "" and its own
// comparison fails as well.
std::string JsonText(const google::protobuf::Message& m) {
  auto j = ToJson(m);
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().Message());
  return j.value_or("");
}

// Reads the JSON of m into a fresh message, so the result holds only what the text carried. A read
// error is recorded without ending the test, and back is returned as FromJson left it.
template <class M>
M RoundTrip(const M& m) {
  M back;
  auto st = FromJson(JsonText(m), &back);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  return back;
}

TEST(RegistryJson, RuleNames) {
  m1::Rule r;
  r.mutable_service_token()->set_value("t");
  r.mutable_regex_combine()->set_value(true);
  r.mutable_parent_id()->set_value("p");
  r.mutable_priority()->set_value(0);
  // The 0 is written because v1 wraps priority in a message, whose presence is separate from its
  // value. The keys follow the field numbers 5, 16, 18 and 22, not the order of the setters above.
  EXPECT_EQ(JsonText(r), R"({"priority":0,"service_token":"t","regexCombine":true,"parentId":"p"})");

  m2::Rule v2;
  v2.set_service_token("t");
  v2.set_regex_combine(true);
  v2.set_parent_id("p");
  // A plain proto3 scalar has no presence, so a 0 set here equals an unset field and the expected
  // text has no priority.
  v2.set_priority(0);
  EXPECT_EQ(JsonText(v2), R"({"service_token":"t","regexCombine":true,"parentId":"p"})");

  // Reading takes the field name as well as the JSON name.
  m1::Rule read;
  ASSERT_TRUE(FromJson(R"({"regex_combine":true,"parent_id":"q"})", &read).has_value());
  EXPECT_TRUE(read.regex_combine().value());
  EXPECT_EQ(read.parent_id().value(), "q");
}

TEST(RegistryJson, FluxServerKeysAreCapitalisedAndSdkKeysAreNot) {
  // The generated C++ accessors are lower case for both records, so the difference in casing shows
  // only in the JSON text.
  m1::FluxServerRateLimitRule server;
  server.mutable_bzset()->mutable_env()->set_value("prod");
  server.add_keyquota()->mutable_key()->set_value("k");
  EXPECT_EQ(JsonText(server), R"({"BzSet":{"Env":"prod"},"KeyQuota":[{"Key":"k"}]})");
  m1::FluxSDKRateLimitRule sdk;
  sdk.mutable_fluxset()->mutable_servername()->set_value("s");
  sdk.add_keyquota()->mutable_quota()->set_value("10");
  EXPECT_EQ(JsonText(sdk), R"({"fluxSet":{"serverName":"s"},"keyQuota":[{"quota":"10"}]})");
}

TEST(RegistryJson, SixtyFourBitNumbersAndDurations) {
  m1::ClimbConfig::TriggerPolicy::ErrorRate::SpecialConfig s1;
  // The proto3 JSON mapping writes 64-bit integers as strings, so 500 becomes "500" both wrapped
  // in v1 and plain in v2.
  s1.add_errorcodes()->set_value(500);
  EXPECT_EQ(JsonText(s1), R"({"errorCodes":["500"]})");
  m2::ClimbConfig::TriggerPolicy::ErrorRate::SpecialConfig s2;
  s2.add_errorcodes(500);
  EXPECT_EQ(JsonText(s2), R"({"errorCodes":["500"]})");
  m1::Amount a;
  a.mutable_validduration()->set_seconds(1);
  // One second and 500000000 nanoseconds make 1.5 s; the mapping prints fractions in groups of
  // three digits, hence "1.500s".
  a.mutable_validduration()->set_nanos(500000000);
  EXPECT_EQ(JsonText(a), R"({"validDuration":"1.500s"})");
  m1::ServiceDomain d;
  d.mutable_id()->set_value(42);
  d.mutable_service_token()->set_value("t");
  EXPECT_EQ(JsonText(d), R"({"id":"42","service_token":"t"})");
}

TEST(RegistryJson, MeshSidecarAndReleaseNames) {
  // These names keep their underscores in JSON, while circuit_breaker_v2 and service_name below
  // turn to camel case; a codec that treated all names alike would fail one side or the other.
  m1::MeshResource r;
  r.mutable_mesh_id()->set_value("m");
  r.mutable_type_url()->set_value("u");
  EXPECT_EQ(JsonText(r), R"({"mesh_id":"m","type_url":"u"})");
  m1::ConfigRelease c;
  c.mutable_circuit_breaker_v2()->mutable_id()->set_value("b");
  EXPECT_EQ(JsonText(c), R"({"circuitBreakerV2":{"id":"b"}})");
  m1::ServiceCallResult s;
  // ret_status is an int32 and stays a bare number, while the int64 time_delay is quoted.
  s.set_ret_status(1);
  s.set_ret_code(2);
  s.set_time_delay(3);
  EXPECT_EQ(JsonText(s), R"({"retStatus":1,"retCode":2,"timeDelay":"3"})");
  m1::GetOneInstanceRequest g;
  g.mutable_service_name()->set_value("x");
  EXPECT_EQ(JsonText(g), R"({"serviceName":"x"})");
}

// Fills the metric, policy and throttling parts for the two round-trip tests. The throttling
// numbers 1 to 8 all differ, so a value that came back in the wrong field would break the
// equality.
m1::ClimbConfig FullClimb() {
  m1::ClimbConfig c;
  c.mutable_enable()->set_value(true);
  c.mutable_metric()->mutable_window()->set_seconds(10);
  c.mutable_metric()->mutable_precision()->set_value(100);
  c.mutable_metric()->mutable_reportinterval()->set_nanos(250000000);
  auto* er = c.mutable_policy()->mutable_errorrate();
  // An explicit false, like the 0 of slowrate below, must survive as a present value and not be
  // dropped as a default.
  er->mutable_enable()->set_value(false);
  er->mutable_requestvolumethreshold()->set_value(20);
  er->mutable_errorrate()->set_value(-5);
  auto* sp = er->add_specials();
  sp->mutable_type()->set_value("http");
  sp->add_errorcodes()->set_value(502);
  sp->add_errorcodes()->set_value(-1);
  sp->mutable_errorrate()->set_value(30);
  auto* sr = c.mutable_policy()->mutable_slowrate();
  sr->mutable_enable()->set_value(true);
  sr->mutable_maxrt()->set_seconds(2);
  sr->mutable_slowrate()->set_value(0);
  auto* t = c.mutable_throttling();
  t->mutable_coldbelowtunedownrate()->set_value(1);
  t->mutable_coldbelowtuneuprate()->set_value(2);
  t->mutable_coldabovetunedownrate()->set_value(3);
  t->mutable_coldabovetuneuprate()->set_value(4);
  t->mutable_limitthresholdtotuneup()->set_value(5);
  t->mutable_judgeduration()->set_seconds(6);
  t->mutable_tuneupperiod()->set_value(7);
  t->mutable_tunedownperiod()->set_value(8);
  return c;
}

TEST(RegistryJson, ClimbTreeRoundTripsEqual) {
  m1::ClimbConfig c = FullClimb();
  // Equals compares presence as well as values, so a wrapper lost on the way fails the test even
  // if it held 0 or false.
  EXPECT_TRUE(MessageDifferencer::Equals(RoundTrip(c), c)) << JsonText(c);
  // The same tree goes through the binary form, which tells a fault of the JSON codec from one of
  // the message itself.
  m1::ClimbConfig wire;
  ASSERT_TRUE(wire.ParseFromString(c.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(wire, c));
  // A present zero stays present through JSON.
  EXPECT_TRUE(RoundTrip(c).policy().slowrate().has_slowrate());
}

TEST(RegistryJson, DiscoverAnswerWithBothBreakerFormsAndFluxRoundTripsEqual) {
  m1::DiscoverResponse d;
  d.mutable_code()->set_value(200000);
  // The type names one breaker form, yet both are filled below: they are separate fields, and
  // setting one must not clear the other.
  d.set_type(m1::DiscoverResponse::CIRCUIT_BREAKER_V2);
  d.mutable_service()->mutable_name()->set_value("s");
  d.mutable_circuitbreaker()->mutable_id()->set_value("cb1");
  d.mutable_circuitbreaker()->mutable_version()->set_value("v1");
  d.mutable_circuit_breaker_v2()->mutable_id()->set_value("cb2");
  d.mutable_circuit_breaker_v2()->mutable_service_namespace()->set_value("ns");
  d.mutable_circuit_breaker_v2()->add_inbounds()->mutable_name()->set_value("in");
  d.add_fluxsdkratelimitrule()->mutable_setquota()->set_value("9");
  *d.mutable_ratelimit()->add_rules()->mutable_adjuster()->mutable_climb() = FullClimb();
  std::string json = JsonText(d);
  EXPECT_NE(json.find(R"("circuitBreakerV2":{)"), std::string::npos) << json;
  // The quote after the name keeps this pattern from matching "circuitBreakerV2".
  EXPECT_NE(json.find(R"("circuitBreaker":{)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("fluxSDKRateLimitRule":[{"setQuota":"9"}])"), std::string::npos) << json;
  // The rate-limit rule with its nested climb config is not searched for in the text; this
  // equality covers it.
  EXPECT_TRUE(MessageDifferencer::Equals(RoundTrip(d), d)) << json;
}

}  // namespace
