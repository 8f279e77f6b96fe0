/*
 * Checks the shared helpers of the server connectors by calling them directly, with no network or
 * connection manager. Fixed inputs pin exact results, while the random ids can only be checked for
 * shape and spread. The conversion tests look at field presence as well as value, because the
 * wrapped wire fields let a receiver tell an unset value from a zero one. The tests share no state
 * and may run in any order.
 */
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "v1/model/client.pb.h"
#include "v1/model/service.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/plugin/serverconnector/common/common.h"

namespace vestrel::plugin::serverconnector::common {
namespace {

TEST(RequestIdTest, KindDigitThenTheDecimalNumber) {
  struct Case {
    int kind;
    uint32_t random;
    std::string id;
  };
  // The number keeps its plain decimal form: kind 4 with 0 gives "40", and the largest 32-bit
  // value puts ten digits after the kind.
  const Case cases[] = {{1, 7, "17"}, {1, 4294967295u, "14294967295"}, {4, 0, "40"}, {8, 1000, "81000"}};
  for (const Case& c : cases) EXPECT_EQ(RequestID(c.kind, c.random), c.id);
  std::set<std::string> seen;
  for (int kind : {kReqRegister, kReqDeregister, kReqHeartbeat, kReqDiscover, kReqReportClient, kReqDynamicWeight}) {
    for (int i = 0; i < 50; ++i) {
      std::string id = NextRequestID(kind);
      // One kind digit and one to ten digits of a 32-bit number make 2 to 11 characters.
      ASSERT_GE(id.size(), 2u);
      ASSERT_LE(id.size(), 11u);
      EXPECT_EQ(id[0], static_cast<char>('0' + kind)) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
      EXPECT_TRUE(id.size() == 2 || id[1] != '0') << "no leading zero: " << id;
      EXPECT_LE(std::stoull(id.substr(1)), 4294967295ull) << id;
      seen.insert(id);
    }
  }
  // Six kinds with 50 ids each make 300 draws. A source stuck on one value would leave 6 distinct
  // ids; the bound of 250 still leaves room for chance repeats.
  EXPECT_GT(seen.size(), 250u);  // random, not a counter stuck on one value
}

TEST(ResultCodeTest, TheClassOfTheServerCodeDecides) {
  struct Case {
    uint32_t code;
    int32_t result;
  };
  // The class is the code without its last three digits: 400201 falls in 400 and gives 2006,
  // 500123 falls in 500 and gives 2002. Code 0 has class 0, which ends in 2100 like 302 and 999.
  const Case cases[] = {{200000, 0},    {200001, 0},    {400201, 2006}, {401000, 2007}, {403001, 2008},
                        {404001, 2009}, {500123, 2002}, {0, 2100},      {302000, 2100}, {999999, 2100}};
  for (const Case& c : cases) EXPECT_EQ(ResultCodeOfServerCode(c.code), c.result) << c.code;
}

TEST(ConversionTest, RegistrationSendsItsIdentityAlwaysAndOptionalsWhenSet) {
  model::InstanceRegisterRequest bare;
  bare.Service = "svc";
  bare.Namespace = "ns";
  auto wire = RegisterRequestToProto(bare);
  // Empty identity fields still go out as present wrapped values.
  EXPECT_TRUE(wire->has_host() && wire->has_port() && wire->has_service_token());
  EXPECT_FALSE(wire->has_protocol() || wire->has_weight() || wire->has_priority() || wire->has_version() ||
               wire->has_healthy() || wire->has_isolate() || wire->has_health_check() || wire->has_location());
  EXPECT_TRUE(wire->metadata().empty());
  EXPECT_FALSE(wire->has_id());

  model::InstanceRegisterRequest full = bare;
  full.Host = "10.0.0.1";
  full.Port = 8080;
  full.ServiceToken = "t";
  full.Protocol = "grpc";
  // An explicit zero, like the false for Healthy below, has to reach the wire as a present field
  // and must not be dropped as unset.
  full.Weight = 0;
  full.Priority = 3;
  full.Version = "v1";
  full.Healthy = false;
  full.Isolate = true;
  full.TTL = 5;
  full.Metadata = model::StringMap{{"k", "v"}};
  // The empty zone still goes out as a present field once a location is given.
  full.Location = model::InstanceLocation{"r", "", "c"};
  wire = RegisterRequestToProto(full);
  EXPECT_EQ(wire->port().value(), 8080u);
  EXPECT_TRUE(wire->has_weight());
  EXPECT_EQ(wire->weight().value(), 0u);
  EXPECT_EQ(wire->priority().value(), 3u);
  EXPECT_TRUE(wire->has_healthy());
  EXPECT_FALSE(wire->healthy().value());
  EXPECT_TRUE(wire->isolate().value());
  EXPECT_EQ(wire->health_check().type(), api::v1::model::HealthCheck::HEARTBEAT);
  EXPECT_EQ(wire->health_check().heartbeat().ttl().value(), 5u);
  EXPECT_EQ(wire->metadata().at("k"), "v");
  EXPECT_TRUE(wire->location().has_zone());
  EXPECT_EQ(wire->location().campus().value(), "c");
}

TEST(ConversionTest, DeregistrationAndHeartbeatSendTheIdOnlyWhenGiven) {
  model::InstanceHeartbeatRequest beat;
  beat.Service = "svc";
  beat.Host = "h";
  beat.Port = 1;
  // InstanceID is still empty here, and an empty id is left out instead of being sent as an empty
  // value.
  EXPECT_FALSE(HeartbeatRequestToProto(beat)->has_id());
  beat.InstanceID = "id-1";
  EXPECT_EQ(HeartbeatRequestToProto(beat)->id().value(), "id-1");
  model::InstanceDeRegisterRequest dereg;
  dereg.InstanceID = "id-2";
  auto wire = DeregisterRequestToProto(dereg);
  EXPECT_EQ(wire->id().value(), "id-2");
  EXPECT_TRUE(wire->has_service_token());
  EXPECT_FALSE(wire->has_health_check());

  model::ReportClientRequest report;
  report.Host = "h";
  report.Version = "2.5.12";
  auto client = ReportClientRequestToProto(report);
  EXPECT_EQ(client->host().value(), "h");
  EXPECT_EQ(client->version().value(), "2.5.12");
  EXPECT_FALSE(client->has_location());
  EXPECT_EQ(client->type(), api::v1::model::Client::UNKNOWN);
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::common
