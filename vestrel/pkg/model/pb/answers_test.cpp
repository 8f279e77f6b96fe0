/*
 * Checks how registry answers are validated, keyed and converted, with the inputs written as JSON
 * and parsed into protobuf messages. The two validators run through tables that pair an answer
 * with the error code and a piece of the error text it must give. The conversion tests parse a
 * version-2 watch answer with Watch, convert it and read the version-1 result field by field. Much
 * of what they check is presence, since an absent wrapper, a wrapper holding zero and a filled-in
 * default are different outcomes. Some converted answers are also passed on to
 * ValidateDiscoverResponse.
 */
#include "vestrel/pkg/model/pb/answers.h"

#include <gtest/gtest.h>

#include "v1/model/dynamicweightapi.pb.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/pb_testing.h"

namespace vestrel::model::pb {
namespace {

using testing::Answer;

// Rows with withKey false show which checks do not depend on the expected key: an unknown type and
// a missing service are still refused, while another namespace, service and event type pass.
TEST(ValidateDiscoverResponseTest, Table) {
  const ServiceEventKey key{{"ns", "svc"}, EventInstances};
  struct Case {
    const char* name;
    const char* answer;
    bool withKey;
    ErrCode wantCode;  // 0: valid
    // Looked up as a substring, so a row can give just the telling part. Where the answer itself
    // is printed, the expected text ends at its opening brace and leaves the rest open.
    const char* wantText;
  };
  // The code class decides what counts as a server error: 404001 is class 404 and passes, 500001
  // is class 500 and fails with the answer's info as the message.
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
    // The rows share the same assertions, so the name is what tells a failing row from the others.
    SCOPED_TRACE(c.name);
    auto st = ValidateDiscoverResponse(c.withKey ? std::optional<ServiceEventKey>(key) : std::nullopt, *Answer(c.answer));
    if (c.wantCode == 0) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a status that holds no error.
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    // A wrongly accepted answer ends the whole test here, with the later rows not run, because the
    // lines below need an error to read.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(GetErrorCodeFromError(&st.error()), c.wantCode);
    EXPECT_NE(st.error().Text().find(c.wantText), std::string::npos) << st.error().Text();
    // The row without a service prints the answer into its error text, and that answer carries a
    // service_token, so this line has something to catch there.
    EXPECT_EQ(st.error().Text().find("tok-secret"), std::string::npos) << "no token in the answer's text";
  }
}

TEST(GetEventKeyTest, FromServiceAndType) {
  // The key puts the namespace before the service, the reverse of this JSON: name "s" and
  // namespace "n" give {"n", "s"}.
  EXPECT_EQ(GetEventKey(*Answer(R"({"type":"RATE_LIMIT","service":{"name":"s","namespace":"n"}})")),
            (ServiceEventKey{{"n", "s"}, EventRateLimiting}));
  // An answer without a service still yields a key, made of empty texts, and a type with no event
  // type of its own yields EventUnknown.
  EXPECT_EQ(GetEventKey(*Answer(R"({"type":"CLUSTER"})")), (ServiceEventKey{{"", ""}, EventUnknown}));
}

// Parses JSON into a version-2 watch answer. A parse failure is recorded with EXPECT, because
// gtest's ASSERT macros return without a value and so do not compile in a function that returns
// one; the calling test then goes on with whatever was parsed.
std::shared_ptr<::api::v2::model::WatchRsp> Watch(std::string_view json) {
  auto w = std::make_shared<::api::v2::model::WatchRsp>();
  EXPECT_TRUE(vestrel_server_api::codec::FromJson(json, w.get()).has_value());
  return w;
}

// The first instance is filled in and the second holds nothing but a zero port, so the pair shows
// both what is carried over and what the conversion adds by itself.
TEST(V2ConversionTest, InstanceAnswer) {
  auto w = Watch(R"({"code":200000,"info":"ok","type":"INSTANCE","service":{"name":"s","namespace":"n","revision":"r",
    "owners":"o","metadata":{"k":"v"},"increment_instance":{"old_tag":"a","new_tag":"b","service_revision":"c"}},
    "instances":[{"id":"i1","host":"h","port":80,"weight":5,"healthy":true,"location":{"region":"re","zone":"zo","campus":"ca","zoneID":3},
      "metadata":{"m":"1"},"enable_health_check":true,"health_check":{"type":"HEARTBEAT","heartbeat":{"ttl":5}},"iid":9},
     {"port":0}]})");
  auto got = V2WatchRspToV1DiscoverResponse(*w);
  ASSERT_TRUE(got.has_value());
  // The first star opens the Result, the second the shared pointer inside it.
  const auto& r = **got;
  EXPECT_EQ(r.code().value(), 200000u);
  EXPECT_EQ(r.info().value(), "ok");
  EXPECT_EQ(r.type(), ::api::v1::model::DiscoverResponse::INSTANCE);
  EXPECT_EQ(r.service().revision().value(), "r");
  EXPECT_FALSE(r.service().has_owners()) << "owners are not taken over";
  EXPECT_EQ(r.service().metadata().at("k"), "v");
  // The increment fields end up as metadata beside the service's own "k": new_tag "b" is found
  // under internal-tag-new and old_tag "a" under internal-tag-old.
  EXPECT_EQ(r.service().metadata().at("internal-tag-new"), "b");
  EXPECT_EQ(r.service().metadata().at("internal-tag-old"), "a");
  EXPECT_EQ(r.service().metadata().at("internal-service-revision"), "c");
  ASSERT_EQ(r.instances_size(), 2);
  const auto& i = r.instances(0);
  // The JSON instance names neither service nor namespace; both are filled in from the service in
  // the answer's head.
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
  // No healthy flag was sent for this instance, yet its wrapper is present, unlike the id and host
  // texts, which stay out when empty.
  EXPECT_TRUE(bare.has_healthy());
  // Presence by default covers numbers and flags here; a health check message that was not sent is
  // not made up.
  EXPECT_FALSE(bare.has_health_check());
}

// The instance is sent with weight 10, dynamic weight 70 and a static-weight entry of "3". With
// the switch at "true" the weight becomes 70 and the entry is overwritten with "10". With "True"
// or "1" the weight stays 10 and the server's "3" is left as it was.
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
  // The watch answer is a temporary that is gone after this statement, so whatever is read from
  // the result below has to be the result's own data.
  auto inc = V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"INCREMENT_INSTANCE","instances":[{"id":"x"}]})"));
  ASSERT_TRUE(inc.has_value());
  // An increment takes on the plain INSTANCE type, so the empty list checked next does not mean
  // that the service has no instances.
  EXPECT_EQ((*inc)->type(), ::api::v1::model::DiscoverResponse::INSTANCE);
  EXPECT_EQ((*inc)->instances_size(), 0) << "an increment converts to its head alone";
  EXPECT_TRUE((*inc)->has_service()) << "the service is always present";
  // RENEW becomes UNKNOWN, and validation refuses that type even when no key is expected.
  auto renew = V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"RENEW"})"));
  ASSERT_TRUE(renew.has_value());
  EXPECT_EQ((*renew)->type(), ::api::v1::model::DiscoverResponse::UNKNOWN);
  EXPECT_FALSE(ValidateDiscoverResponse(std::nullopt, **renew).has_value());
  auto renewCheck = ValidateDiscoverResponse(std::nullopt, **renew);
  ASSERT_FALSE(renewCheck.has_value());
  EXPECT_NE(renewCheck.error().Text().find("invalid event type UNKNOWN"), std::string::npos);
  EXPECT_EQ(GetErrorCodeFromError(&renewCheck.error()), ErrCodeInvalidServerResponse);
  // Unlike an increment, a raw instance answer does not become INSTANCE: it ends as UNKNOWN, and
  // its instance is dropped as well.
  auto raw = V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"INSTANCE_RAW","instances":[{"id":"x"}]})"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)->type(), ::api::v1::model::DiscoverResponse::UNKNOWN);
  EXPECT_EQ((*raw)->instances_size(), 0);
  // A converted answer never fails the "service is empty" check.
  auto bare = V2WatchRspToV1DiscoverResponse(*Watch(R"({"code":200000,"type":"ROUTING"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE((*bare)->has_service());
  // The service message is present but has no name. Without an expected key, validation asks for
  // the message and not for its content, so the answer still passes.
  EXPECT_FALSE((*bare)->service().has_name());
  EXPECT_TRUE(ValidateDiscoverResponse(std::nullopt, **bare).has_value());
  EXPECT_FALSE((*bare)->has_routing()) << "an absent routing stays absent";
  auto rl = V2WatchRspToV1DiscoverResponse(*Watch(R"({"type":"RATE_LIMIT"})"));
  ASSERT_TRUE(rl.has_value());
  EXPECT_EQ((*rl)->type(), ::api::v1::model::DiscoverResponse::RATE_LIMIT);
  // As with routing, an answer without rules keeps its type and gets no empty rule message.
  EXPECT_FALSE((*rl)->has_ratelimit());
}

// Covers two kinds of route: the inbound and outbound ones, whose destinations get default
// numbers, and the nearby ones, whose missing match strings stay missing.
TEST(V2ConversionTest, RoutingAnswer) {
  auto w = Watch(R"({"code":200000,"type":"ROUTING","service":{"name":"s","namespace":"n"},
    "routing":{"service":"s","namespace":"n","revision":"r9","ctime":5,"service_token":"tok",
      "inbounds":[{"sources":[{"service":"c","namespace":"","metadata":{"env":{"type":"REGEX","value":"pr.*","value_type":"PARAMETER"}}}],
                   "destinations":[{"service":"s","metadata":{"k":{"type":7,"value":""}},"isolate":true},
                                   {"priority":2,"weight":0,"transfer":"t"}],
                   "degrade_action":"TO_NEXT_PRIORITY"}],
      "outbounds":[{"health_threshold":40,"disable":true}],
      "nearby_inbounds":[{"service":{"namespace":{"value":"n"}},"config":{"match_level":"zone","health_threshold":30},
                          "rules":[{"source":{"zone":{"value":"z1"}},"destinations":[{"region":{"type":"INVERT_EXACT","value":"r"},"priority":3,"weight":4},{}]}],
                          "disable":true}]}})");
  auto got = V2WatchRspToV1DiscoverResponse(*w);
  ASSERT_TRUE(got.has_value());
  const auto& r = (*got)->routing();
  EXPECT_EQ(r.revision().value(), "r9");
  // The input has a ctime of 5, so its absence here shows that the field is dropped and not just
  // empty.
  EXPECT_FALSE(r.has_ctime());
  EXPECT_FALSE(r.has_service_token()) << "the token is not taken over";
  ASSERT_EQ(r.inbounds_size(), 1);
  const auto& in = r.inbounds(0);
  EXPECT_FALSE(in.sources(0).has_namespace_()) << "an empty text stays absent";
  const auto& env = in.sources(0).metadata().at("env");
  EXPECT_EQ(env.type(), ::api::v1::model::MatchString::REGEX);
  EXPECT_EQ(env.value().value(), "pr.*");
  EXPECT_EQ(env.value_type(), ::api::v1::model::MatchString::PARAMETER);
  // The first destination sends neither number and gets 9 and 100; the second sends 2 and 0 and
  // keeps both. The default must hang on absence, not on zero: otherwise a weight of 0 would turn
  // into 100.
  const auto& d0 = in.destinations(0);
  EXPECT_EQ(d0.priority().value(), 9u) << "no priority: 9";
  EXPECT_EQ(d0.weight().value(), 100u) << "no weight: 100";
  EXPECT_TRUE(d0.isolate().value());
  // invert_match was not sent, but a destination's flags are present all the same.
  EXPECT_TRUE(d0.has_invert_match());
  const auto& k = d0.metadata().at("k");
  EXPECT_EQ(k.type(), ::api::v1::model::MatchString::EXACT) << "type 7 is EXACT";
  // Match values are the exception to the rule for empty texts: the empty namespace of the source
  // above is left out, while this empty value keeps its wrapper.
  EXPECT_TRUE(k.has_value()) << "an empty match value is present";
  const auto& d1 = in.destinations(1);
  EXPECT_EQ(d1.priority().value(), 2u);
  EXPECT_EQ(d1.weight().value(), 0u) << "a present weight of 0 stays 0";
  EXPECT_EQ(d1.transfer().value(), "t");
  EXPECT_EQ(in.degrade_action(), ::api::v1::model::Route::TO_NEXT_PRIORITY);
  // The inbound route sent neither a threshold nor a disable flag, yet the two differ: the
  // threshold is present as 0 and the flag is absent. The outbound route sent 40 and true and
  // keeps both.
  EXPECT_TRUE(in.has_health_threshold());
  EXPECT_EQ(in.health_threshold().value(), 0u);
  EXPECT_FALSE(in.has_disable()) << "an absent flag stays absent";
  EXPECT_EQ(r.outbounds(0).health_threshold().value(), 40u);
  EXPECT_TRUE(r.outbounds(0).disable().value());
  ASSERT_EQ(r.nearby_inbounds_size(), 1);
  const auto& nb = r.nearby_inbounds(0);
  EXPECT_EQ(nb.service().namespace_().value().value(), "n");
  EXPECT_FALSE(nb.service().has_service()) << "an absent nearby match string stays absent";
  EXPECT_EQ(nb.config().match_level(), "zone");
  EXPECT_EQ(nb.config().health_threshold(), 30u);
  EXPECT_TRUE(nb.disable());
  const auto& rule = nb.rules(0);
  EXPECT_EQ(rule.source().zone().value().value(), "z1");
  EXPECT_FALSE(rule.source().has_campus());
  EXPECT_EQ(rule.destinations(0).region().type(), ::api::v1::model::MatchString::INVERT_EXACT);
  // Nearby destinations hold priority and weight as plain numbers, so there is no wrapper to open.
  EXPECT_EQ(rule.destinations(0).priority(), 3);
  EXPECT_EQ(rule.destinations(0).weight(), 4);
  // This destination was sent as an empty object: it is kept as an entry, and no zone match is
  // made up for it.
  EXPECT_FALSE(rule.destinations(1).has_zone());
}

// The first rule sets a wide range of fields and the second is an empty object, which separates
// what is copied from what the conversion creates on its own.
TEST(V2ConversionTest, RateLimitAnswer) {
  auto w = Watch(R"({"type":"RATE_LIMIT","service":{"name":"s","namespace":"n"},"rateLimit":{"revision":"rv","rules":[
    {"id":"r1","service":"s","namespace":"n","priority":3,"resource":"CONCURRENCY","type":"LOCAL","labels":{"l":{"value":"v"}},
     "amounts":[{"maxAmount":10,"validDuration":"1.5s"}],"disable":true,"report":{"interval":"2s","amountPercent":80},
     "adjuster":{"climb":{"enable":true,"policy":{"errorRate":{"specials":[{"type":"t","errorCodes":[500,503],"errorRate":9}]}}}},
     "amount_mode":"SHARE_EQUALLY","failover":"FAILOVER_PASS","cluster":{"service":"limiter"},"limit_mode":"ADAPTIVE",
     "switch_threshold":7,"service_token":"tok"},
    {}]}})");
  auto got = V2WatchRspToV1DiscoverResponse(*w);
  ASSERT_TRUE(got.has_value());
  const auto& rl = (*got)->ratelimit();
  EXPECT_EQ(rl.revision().value(), "rv");
  ASSERT_EQ(rl.rules_size(), 2);
  const auto& r = rl.rules(0);
  EXPECT_EQ(r.id().value(), "r1");
  EXPECT_EQ(r.priority().value(), 3u);
  EXPECT_EQ(r.resource(), ::api::v1::model::Rule::CONCURRENCY);
  EXPECT_EQ(r.type(), ::api::v1::model::Rule::LOCAL);
  EXPECT_EQ(r.labels().at("l").value().value(), "v");
  EXPECT_EQ(r.amounts(0).maxamount().value(), 10u);
  // Whole seconds and the fraction are stored apart: "1.5s" is 1 second and 500000000 nanoseconds.
  EXPECT_EQ(r.amounts(0).validduration().seconds(), 1);
  EXPECT_EQ(r.amounts(0).validduration().nanos(), 500000000);
  // The input gives no minimum amount; as a number it has its wrapper anyway.
  EXPECT_TRUE(r.amounts(0).has_minamount());
  EXPECT_TRUE(r.disable().value());
  EXPECT_EQ(r.report().interval().seconds(), 2);
  EXPECT_EQ(r.report().amountpercent().value(), 80u);
  EXPECT_TRUE(r.adjuster().climb().enable().value());
  const auto& sp = r.adjuster().climb().policy().errorrate().specials(0);
  EXPECT_EQ(sp.type().value(), "t");
  ASSERT_EQ(sp.errorcodes_size(), 2);
  // The codes keep their order: of 500 and 503, index 1 holds 503.
  EXPECT_EQ(sp.errorcodes(1).value(), 503);
  EXPECT_EQ(sp.errorrate().value(), 9);
  EXPECT_EQ(r.amount_mode(), ::api::v1::model::Rule::SHARE_EQUALLY);
  EXPECT_EQ(r.failover(), ::api::v1::model::Rule::FAILOVER_PASS);
  EXPECT_EQ(r.cluster().service().value(), "limiter");
  EXPECT_FALSE(r.cluster().has_namespace_());
  // The input asks for ADAPTIVE, which differs from the value expected here, so a conversion that
  // copied the mode would fail this line.
  EXPECT_EQ(r.limit_mode(), ::api::v1::model::Rule::BATCH_OCCUPY) << "the limit mode is not taken over";
  EXPECT_FALSE(r.has_switch_threshold());
  EXPECT_FALSE(r.has_service_token());
  // An empty rule still has every message and wrapper.
  const auto& e = rl.rules(1);
  // The id is a text and stays absent, while numbers, flags and nested messages are created
  // several levels deep, down to the judge duration of the throttling.
  EXPECT_FALSE(e.has_id());
  EXPECT_TRUE(e.has_priority());
  EXPECT_TRUE(e.has_report());
  EXPECT_TRUE(e.report().has_interval());
  EXPECT_TRUE(e.adjuster().climb().has_throttling());
  EXPECT_TRUE(e.adjuster().climb().throttling().has_judgeduration());
  EXPECT_TRUE(e.adjuster().climb().policy().slowrate().has_maxrt());
  EXPECT_TRUE(e.has_cluster());
  EXPECT_TRUE(e.has_regex_combine());
}

// Follows the scheme of the discover table, for an answer that names its service in a key and has
// no event type to compare.
TEST(ValidateDynamicWeightMessageTest, Table) {
  const ServiceKey key{"ns", "svc"};
  struct Case {
    const char* name;
    const char* answer;  // null: a message of another kind
    bool withKey;
    ErrCode wantCode;
    const char* wantText;
  };
  // Three failures are told apart by code: a message of another kind, a server code of class 500,
  // and an answer whose key is missing or does not fit.
  const Case cases[] = {
      {"valid", R"({"code":200000,"key":{"service":"svc","namespace":"ns"}})", true, 0, ""},
      {"foreign message", nullptr, false, ErrorCodeRpcError, "receive 2003 from dynamic_weight, message is invalid message type"},
      {"class 500", R"({"code":500002,"info":"down","key":{"service":"svc","namespace":"ns"}})", true, ErrCodeServerError,
       "receive 2002 from dynamic_weight, message is down"},
      {"no key", R"({"code":200000})", false, ErrCodeInvalidServerResponse, "service is empty, response text is {"},
      {"other namespace", R"({"code":200000,"key":{"service":"svc","namespace":"x"}})", true, ErrCodeInvalidServerResponse,
       "namespace not match, expect ns, found x"},
      {"other service", R"({"code":200000,"key":{"service":"y","namespace":"ns"}})", true, ErrCodeInvalidServerResponse,
       "service not match, expect svc, found y"},
      {"other service without a key", R"({"code":200000,"key":{"service":"y","namespace":"x"}})", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::api::v1::model::DynamicWeightResponse dw;
    ::api::v1::model::DiscoverResponse other;
    // A row without JSON leaves the pointer on the discover answer. The validator takes the base
    // Message, so it has to find out the concrete type itself.
    const google::protobuf::Message* m = &other;
    if (c.answer != nullptr) {
      // The message is made anew in each round, so nothing of an earlier row is left in it.
      ASSERT_TRUE(vestrel_server_api::codec::FromJson(c.answer, &dw).has_value());
      m = &dw;
    }
    auto st = ValidateDynamicWeightMessage(c.withKey ? std::optional<ServiceKey>(key) : std::nullopt, *m);
    if (c.wantCode == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(GetErrorCodeFromError(&st.error()), c.wantCode);
    EXPECT_NE(st.error().Text().find(c.wantText), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace vestrel::model::pb
