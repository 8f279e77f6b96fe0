// Wire form of the registry records: bytes written out by hand from the field numbers and wire
// types the registry uses, presence of wrapped scalars, and numbers of enums this build has no
// name for.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "v1/model/model.pb.h"
#include "v1/model/routing.pb.h"
#include "v1/model/service.pb.h"
#include "v2/model/instance.pb.h"
#include "v2/model/model.pb.h"
#include "v2/model/routing.pb.h"
#include "testing/support/build_paths_testing.h"

namespace {

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SchemaWire, InstanceGoldenBytesOfBothVersions) {
  api::v1::model::Instance v1;
  v1.mutable_vpc_id()->set_value("a");
  // Field 21, length-delimited: tag 21<<3|2 = 170 as the varint AA 01; the wrapper holds field 1.
  const std::string v1Golden = Bytes({0xAA, 0x01, 0x03, 0x0A, 0x01, 0x61});
  EXPECT_EQ(v1.SerializeAsString(), v1Golden);
  // The file protoc decodes in the schema's own test holds the same bytes.
  EXPECT_EQ(ReadFile(std::string(CX_TESTDATA_DIR) + "/v1_instance_vpc_id.bin"), v1Golden);

  api::v2::model::Instance v2;
  v2.set_vpc_id("a");
  EXPECT_EQ(v2.SerializeAsString(), Bytes({0x12, 0x01, 0x61}));

  // The two generations are not wire-compatible: version 1's bytes put nothing into version 2's
  // vpc_id, and the other way round.
  api::v2::model::Instance v2FromV1;
  ASSERT_TRUE(v2FromV1.ParseFromString(v1Golden));
  EXPECT_EQ(v2FromV1.vpc_id(), "");
  // (Version 2's bytes are not even a valid version-1 record: field 2 would hold a wrapper.)
  api::v1::model::Instance v1FromV2;
  EXPECT_FALSE(v1FromV2.ParseFromString(v2.SerializeAsString()) && v1FromV2.has_vpc_id());
}

TEST(SchemaWire, VersionOneNumbersOfTheRenumberedFields) {
  // One field at a time, so that each number shows on its own.
  struct Case {
    const char* what;
    void (*fill)(api::v1::model::Instance&);
    std::string bytes;
  };
  const Case cases[] = {
      {"dynamic_weight 23", [](api::v1::model::Instance& i) { i.mutable_dynamic_weight()->set_value(5); },
       Bytes({0xBA, 0x01, 0x02, 0x08, 0x05})},
      {"enable_health_check 20", [](api::v1::model::Instance& i) { i.mutable_enable_health_check()->set_value(true); },
       Bytes({0xA2, 0x01, 0x02, 0x08, 0x01})},
      {"annotation 24", [](api::v1::model::Instance& i) { (*i.mutable_annotation())["k"] = "v"; },
       Bytes({0xC2, 0x01, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'v'})},
      {"port 5 present at 0", [](api::v1::model::Instance& i) { i.mutable_port()->set_value(0); }, Bytes({0x2A, 0x00})},
      {"health_check 10 heartbeat ttl",
       [](api::v1::model::Instance& i) {
         i.mutable_health_check()->set_type(api::v1::model::HealthCheck::HEARTBEAT);
         i.mutable_health_check()->mutable_heartbeat()->mutable_ttl()->set_value(5);
       },
       Bytes({0x52, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0A, 0x02, 0x08, 0x05})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::v1::model::Instance i;
    c.fill(i);
    EXPECT_EQ(i.SerializeAsString(), c.bytes);
    api::v1::model::Instance back;
    ASSERT_TRUE(back.ParseFromString(c.bytes));
    EXPECT_EQ(back.SerializeAsString(), c.bytes);
  }
}

TEST(SchemaWire, AbsentWrappersReadAsZeroAndTellTheirAbsence) {
  api::v1::model::Instance i;
  ASSERT_TRUE(i.ParseFromString(Bytes({0x22, 0x03, 0x0A, 0x01, 'h'})));  // host only
  EXPECT_EQ(i.host().value(), "h");
  EXPECT_FALSE(i.has_port());
  EXPECT_EQ(i.port().value(), 0u);
  EXPECT_FALSE(i.has_healthy());
  EXPECT_FALSE(i.healthy().value());
  // Reads through absent records yield empty values, never a failure.
  EXPECT_EQ(i.location().region().value(), "");
  EXPECT_EQ(i.health_check().heartbeat().ttl().value(), 0u);
  EXPECT_FALSE(i.has_location());

  api::v1::model::MatchString m;
  ASSERT_TRUE(m.ParseFromString(""));
  EXPECT_FALSE(m.has_value());
  EXPECT_EQ(m.value().value(), "");
  EXPECT_EQ(m.type(), api::v1::model::MatchString::EXACT);
  EXPECT_EQ(m.value_type(), api::v1::model::MatchString::TEXT);
}

TEST(SchemaWire, EnumNumbersWithoutANameSurviveDecodeAndEncode) {
  // type = 7 (no name in either version), value_type = 9.
  const std::string bytes = Bytes({0x08, 0x07, 0x18, 0x09});
  api::v1::model::MatchString v1;
  ASSERT_TRUE(v1.ParseFromString(bytes));
  EXPECT_EQ(static_cast<int>(v1.type()), 7);
  EXPECT_EQ(static_cast<int>(v1.value_type()), 9);
  EXPECT_EQ(v1.GetReflection()->GetUnknownFields(v1).field_count(), 0) << "an open enum keeps the number in its field";
  EXPECT_EQ(v1.SerializeAsString(), bytes);

  api::v2::model::MatchString v2;
  ASSERT_TRUE(v2.ParseFromString(bytes));
  EXPECT_EQ(static_cast<int>(v2.type()), 7);
  EXPECT_EQ(v2.SerializeAsString(), bytes);
}

TEST(SchemaWire, RoutingKeepsPresenceOnlyWhereItCarriesMeaning) {
  // Version 2: zero times are not written at all.
  api::v2::model::Routing v2;
  v2.set_ctime(0);
  v2.set_mtime(0);
  EXPECT_EQ(v2.SerializeAsString(), "");
  v2.set_ctime(1);
  EXPECT_EQ(v2.SerializeAsString(), Bytes({0x28, 0x01}));

  // Both versions keep priority, weight and disable wrapped: present at 0 / false differs from
  // absent, which cleaning later reads as 9, 100 and enabled.
  api::v2::model::Destination d2;
  ASSERT_TRUE(d2.ParseFromString(Bytes({0x2A, 0x00})));  // weight present, 0
  EXPECT_TRUE(d2.has_weight());
  EXPECT_EQ(d2.weight().value(), 0u);
  EXPECT_FALSE(d2.has_priority());
  api::v1::model::Route r1;
  ASSERT_TRUE(r1.ParseFromString(Bytes({0x2A, 0x00})));  // disable present, false
  EXPECT_TRUE(r1.has_disable());
  EXPECT_FALSE(r1.disable().value());
  api::v1::model::Destination d1;
  ASSERT_TRUE(d1.ParseFromString(""));
  EXPECT_FALSE(d1.has_weight());
  EXPECT_FALSE(d1.has_priority());
  // Version 2's isolate and invert_match are plain: false is not written.
  d2.set_isolate(false);
  d2.set_invert_match(true);
  EXPECT_EQ(d2.SerializeAsString(), Bytes({0x2A, 0x00, 0x40, 0x01}));
}

}  // namespace
