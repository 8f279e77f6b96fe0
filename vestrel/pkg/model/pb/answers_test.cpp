#include "vestrel/pkg/model/pb/answers.h"

#include <gtest/gtest.h>

#include "v2/model/request.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/pb_test_support.h"

namespace vestrel::model::pb {
namespace {

using testing::Answer;

TEST(ValidateDiscoverResponseTest, Table) {
  const ServiceEventKey key{{"ns", "svc"}, EventInstances};
  struct Case {
    const char* name;
    const char* answer;
    bool withKey;
    ErrCode wantCode;  // 0: valid
    const char* wantText;
  };
  const Case cases[] = {
      {"valid", R"({"code":200000,"type":"INSTANCE","service":{"name":"svc","namespace":"ns"}})", true, 0, ""},
      {"404 class passes", R"({"code":404001,"type":"INSTANCE","service":{"name":"svc","namespace":"ns"}})", true, 0, ""},
      {"500 class", R"({"code":500001,"info":"boom","type":"INSTANCE","service":{"name":"svc","namespace":"ns"}})", true,
       ErrCodeServerError, "receive 2002 from discover, message is boom"},
      {"unknown type", R"({"code":200000,"type":"CLUSTER","service":{"name":"svc","namespace":"ns"}})", false,
       ErrCodeInvalidServerResponse, "invalid event type CLUSTER"},
      {"no service", R"({"code":200000,"type":"INSTANCE","instances":[{"id":"i","service_token":"tok-secret"}]})", false,
       ErrCodeInvalidServerResponse, "service is empty, response text is {"},
      {"other namespace", R"({"code":200000,"type":"INSTANCE","service":{"name":"svc","namespace":"x"}})", true,
       ErrCodeInvalidServerResponse, "namespace not match, expect ns, found x"},
      {"other service", R"({"code":200000,"type":"INSTANCE","service":{"name":"y","namespace":"ns"}})", true,
       ErrCodeInvalidServerResponse, "service not match, expect svc, found y"},
      {"other event", R"({"code":200000,"type":"ROUTING","service":{"name":"svc","namespace":"ns"}})", true,
       ErrCodeInvalidServerResponse, "eventType not match, expect instance, found routing"},
      {"other service without a key", R"({"code":200000,"type":"ROUTING","service":{"name":"y","namespace":"x"}})", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateDiscoverResponse(c.withKey ? std::optional<ServiceEventKey>(key) : std::nullopt, *Answer(c.answer));
    if (c.wantCode == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(GetErrorCodeFromError(&st.error()), c.wantCode);
    EXPECT_NE(st.error().Text().find(c.wantText), std::string::npos) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("tok-secret"), std::string::npos) << "no token in the answer's text";
  }
}

TEST(GetEventKeyTest, FromServiceAndType) {
  EXPECT_EQ(GetEventKey(*Answer(R"({"type":"RATE_LIMIT","service":{"name":"s","namespace":"n"}})")),
            (ServiceEventKey{{"n", "s"}, EventRateLimiting}));
  EXPECT_EQ(GetEventKey(*Answer(R"({"type":"CLUSTER"})")), (ServiceEventKey{{"", ""}, EventUnknown}));
}

std::shared_ptr<::api::v2::model::WatchRsp> Watch(std::string_view json) {
  auto w = std::make_shared<::api::v2::model::WatchRsp>();
  EXPECT_TRUE(vestrel_server_api::codec::FromJson(json, w.get()).has_value());
  return w;
}

TEST(V2ConversionTest, InstanceAnswer) {
  auto w = Watch(R"({"code":200000,"info":"ok","type":"INSTANCE","service":{"name":"s","namespace":"n","revision":"r",
    "owners":"o","metadata":{"k":"v"},"increment_instance":{"old_tag":"a","new_tag":"b","service_revision":"c"}},
    "instances":[{"id":"i1","host":"h","port":80,"weight":5,"healthy":true,"location":{"region":"re","zone":"zo","campus":"ca","zoneID":3},
      "metadata":{"m":"1"},"enable_health_check":true,"health_check":{"type":"HEARTBEAT","heartbeat":{"ttl":5}},"iid":9},
     {"port":0}]})");
  auto got = V2WatchRspToV1DiscoverResponse(*w);
  ASSERT_TRUE(got.has_value());
  const auto& r = **got;
  EXPECT_EQ(r.code().value(), 200000u);
  EXPECT_EQ(r.info().value(), "ok");
  EXPECT_EQ(r.type(), ::api::v1::model::DiscoverResponse::INSTANCE);
  EXPECT_EQ(r.service().revision().value(), "r");
  EXPECT_FALSE(r.service().has_owners()) << "owners are not taken over";
  EXPECT_EQ(r.service().metadata().at("k"), "v");
  EXPECT_EQ(r.service().metadata().at("internal-tag-new"), "b");
  EXPECT_EQ(r.service().metadata().at("internal-tag-old"), "a");
  EXPECT_EQ(r.service().metadata().at("internal-service-revision"), "c");
  ASSERT_EQ(r.instances_size(), 2);
  const auto& i = r.instances(0);
  EXPECT_EQ(i.service().value(), "s");
  EXPECT_EQ(i.namespace_().value(), "n");
  EXPECT_EQ(i.location().zone().value(), "zo");
  EXPECT_TRUE(i.enable_health_check().value());
  EXPECT_EQ(i.health_check().heartbeat().ttl().value(), 5u);
  EXPECT_EQ(i.weight().value(), 5u) << "no dynamic-weight switch";
  const auto& bare = r.instances(1);
  EXPECT_FALSE(bare.has_id());
  EXPECT_FALSE(bare.has_host());
  EXPECT_TRUE(bare.has_port()) << "numbers are always present";
  EXPECT_TRUE(bare.has_healthy());
  EXPECT_FALSE(bare.has_health_check());
}

TEST(V2ConversionTest, DynamicWeightSwitchNeedsExactlyTrue) {
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"True", false}, {"1", false}};
  for (const auto& [value, on] : cases) {
    auto w = Watch(std::string(R"({"type":"INSTANCE","service":{"metadata":{"internal-enable-dynamic-weight":")") + value +
                   R"("}},"instances":[{"id":"i","weight":10,"dynamic_weight":70,"metadata":{"internal-static-weight":"3"}}]})");
    auto got = V2WatchRspToV1DiscoverResponse(*w);
    ASSERT_TRUE(got.has_value());
    const auto& i = (*got)->instances(0);
    EXPECT_EQ(i.weight().value(), on ? 70u : 10u) << value;
    EXPECT_EQ(i.metadata().at("internal-static-weight"), on ? "10" : "3") << value;
  }
}

TEST(V2ConversionTest, TypesAndHeads) {
  auto inc = V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"INCREMENT_INSTANCE","instances":[{"id":"x"}]})"));
  ASSERT_TRUE(inc.has_value());
  EXPECT_EQ((*inc)->type(), ::api::v1::model::DiscoverResponse::INSTANCE);
  EXPECT_EQ((*inc)->instances_size(), 0) << "an increment converts to its head alone";
  EXPECT_TRUE((*inc)->has_service()) << "the service is always present";
  auto renew = V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"RENEW"})"));
  ASSERT_TRUE(renew.has_value());
  EXPECT_EQ((*renew)->type(), ::api::v1::model::DiscoverResponse::UNKNOWN);
  EXPECT_FALSE(ValidateDiscoverResponse(std::nullopt, **renew).has_value());
  EXPECT_FALSE(V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"ROUTING"})")).has_value());
  EXPECT_FALSE(V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"RATE_LIMIT"})")).has_value());
}

}  // namespace
}  // namespace vestrel::model::pb
