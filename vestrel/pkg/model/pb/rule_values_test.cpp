/*
 * Exercises the cached rule and mesh values from JSON answers through to the prepared result. Most
 * tests parse an answer with Answer, wrap it in a value, call ValidateAndBuildCache and then look
 * at the message, the rule cache or the kept error. Two tables cover valid and invalid rules,
 * matching a part of the error text. Several checks compare addresses, because it matters whether
 * a value works on the answer's own message or on a copy.
 */
#include "vestrel/pkg/model/pb/rule_values.h"

#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vestrel/pkg/model/pb/pb_testing.h"

namespace vestrel::model::pb {
namespace {

using testing::Answer;

// Stands in for the plugin registry. It knows the lower-case names alone, so an action such as
// "UNIRATE" passes just because defaults lower it before validation.
bool OnlyRejectAndUnirate(std::string_view action) { return action == "reject" || action == "unirate"; }

// A null result fails the expectation and yields the default message, so the calling test goes on
// to report its other checks instead of dereferencing null.
const v1::Routing& RoutingOf(const ServiceRuleInProto& value) {
  const v1::Routing* r = value.GetRouting();
  EXPECT_NE(r, nullptr);
  return r ? *r : v1::Routing::default_instance();
}

// Mixes enabled and disabled routes in all four lists, with destination defaults absent, set to 0
// and set to other numbers.
TEST(RoutingRuleTest, DisabledRoutesDroppedAndDefaultsFilledOnACopy) {
  auto resp = Answer(R"({"type":"ROUTING","service":{"name":"s","namespace":"n"},"routing":{"revision":"rv",
    "inbounds":[
      {"destinations":[{"service":"one"},{"service":"zero","weight":0,"priority":0}]},
      {"disable":true,"destinations":[{"service":"gone"}]},
      {"disable":false,"destinations":[{"service":"three","weight":5}]}],
    "outbounds":[{"disable":true},{"destinations":[{"priority":2}]}],
    "nearby_inbounds":[{"disable":true},{"config":{"match_level":"zone"}}],
    "nearby_outbounds":[{"config":{"match_level":"campus"}},{"disable":true}]}})");
  // Taken before the value is built, so the comparison below catches a change made by the
  // constructor as well as one made by validation.
  const std::string before = resp->routing().SerializeAsString();
  ServiceRuleInProto value(resp);
  ASSERT_TRUE(value.ValidateAndBuildCache().has_value());
  EXPECT_EQ(resp->routing().SerializeAsString(), before) << "the answer's own rules are unchanged";
  EXPECT_EQ(resp->routing().inbounds_size(), 3);

  const v1::Routing& r = RoutingOf(value);
  EXPECT_EQ(value.GetRevision(), "rv");
  EXPECT_EQ(value.GetType(), EventRouting);
  EXPECT_EQ(value.GetNamespace(), "n");
  EXPECT_EQ(value.GetService(), "s");
  // Three inbound routes went in and the second was disabled, so two are left.
  ASSERT_EQ(r.inbounds_size(), 2);
  const auto& one = r.inbounds(0).destinations(0);
  EXPECT_EQ(one.weight().value(), 100u);
  EXPECT_EQ(one.priority().value(), 9u);
  const auto& zero = r.inbounds(0).destinations(1);
  EXPECT_EQ(zero.weight().value(), 0u) << "a present 0 stays";
  EXPECT_EQ(zero.priority().value(), 0u);
  // The route to "three" was at index 2 and moves up to 1 once the disabled one is gone.
  EXPECT_EQ(r.inbounds(1).destinations(0).service().value(), "three");
  EXPECT_EQ(r.inbounds(1).destinations(0).weight().value(), 5u);
  // Here the disabled route comes first, so the kept one must move to index 0.
  ASSERT_EQ(r.outbounds_size(), 1);
  EXPECT_EQ(r.outbounds(0).destinations(0).priority().value(), 2u);
  ASSERT_EQ(r.nearby_inbounds_size(), 1);
  EXPECT_EQ(r.nearby_inbounds(0).config().match_level(), "zone");
  ASSERT_EQ(r.nearby_outbounds_size(), 1);
  EXPECT_EQ(r.nearby_outbounds(0).config().match_level(), "campus");
  // The type asked for must be the const pointer exactly; any other form would make any_cast
  // return null.
  const auto* held = std::any_cast<std::shared_ptr<const v1::Routing>>(&value.GetValue());
  ASSERT_NE(held, nullptr);
  // GetValue and GetRouting must show the same cleaned object, not two copies of it.
  EXPECT_EQ(held->get(), value.GetRouting());
}

// Each case gives just the routing part; the loop wraps it in a full answer.
TEST(RoutingRuleTest, ValidationErrors) {
  struct Case {
    const char* name;
    const char* routing;
    const char* wantError;  // empty: valid
  };
  // The regex cases end at "error is " because what follows is the regex library's own wording.
  // Nearby errors have no prefix naming a route, as they are passed on unwrapped. The disabled
  // route with a bad expression is valid because the constructor drops it before validation sees
  // it.
  const Case cases[] = {
      {"regex text compiles", R"({"inbounds":[{"sources":[{"metadata":{"k":{"type":"REGEX","value":"a.*"}}}]}]})", ""},
      {"bad regex in a source",
       R"({"inbounds":[{"sources":[{"service":"caller","metadata":{"k":{"type":"REGEX","value":"a("}}}]}]})",
       "fail to validate inbound source route, error is invalid regex expression a(, error is "},
      {"bad inverted regex in an outbound destination",
       R"({"outbounds":[{"destinations":[{"metadata":{"k":{"type":"INVERT_REGEX","value":"a("}}}]}]})",
       "fail to validate outbound destination route, error is invalid regex expression a(, error is "},
      {"parameter values are not compiled",
       R"({"inbounds":[{"sources":[{"metadata":{"k":{"type":"REGEX","value":"a(","value_type":"PARAMETER"}}}]}]})", ""},
      {"empty variable",
       R"({"inbounds":[{"sources":[{"metadata":{"k":{"value_type":"VARIABLE"}}}]}]})",
       "fail to validate inbound source route, error is value of variable type can not be empty, route text is\n"},
      {"nearby namespace variable",
       R"({"nearby_outbounds":[{"service":{"namespace":{"value":"x","value_type":"VARIABLE"}}}]})",
       "nearby route namespace value type is VARIABLE, but which must be TEXT"},
      {"nearby service parameter",
       R"({"nearby_inbounds":[{"service":{"service":{"value":"x","value_type":"PARAMETER"}}}]})",
       "nearby route service value type is PARAMETER, but which must be TEXT"},
      {"nearby rule destination regex",
       R"({"nearby_inbounds":[{"rules":[{"destinations":[{"zone":{"type":"REGEX","value":"("}}]}]}]})",
       "invalid regex expression (, error is "},
      {"disabled route is not validated",
       R"({"inbounds":[{"disable":true,"sources":[{"metadata":{"k":{"type":"REGEX","value":"a("}}}]}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRuleInProto value(Answer(std::string(R"({"type":"ROUTING","service":{"name":"s","namespace":"n"},"routing":)") +
                                    c.routing + "}"));
    cx_common::Status st = value.ValidateAndBuildCache();
    // An empty expectation means that validation must succeed and leave no error behind.
    if (std::string(c.wantError).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_FALSE(value.GetValidateError().has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Text().find(c.wantError), std::string::npos) << st.error().Text();
      ASSERT_TRUE(value.GetValidateError().has_value());
      // The error is both returned and kept, and the two must agree, since lookups see just the
      // kept one.
      EXPECT_EQ(value.GetValidateError()->Text(), st.error().Text());
    }
  }
}

// Checks the tail of the message: the failing source in compact JSON, with fields that were not
// sent left out.
TEST(RoutingRuleTest, BadRegexErrorCarriesTheSourceAsJson) {
  ServiceRuleInProto value(Answer(R"({"type":"ROUTING","service":{"name":"s","namespace":"n"},"routing":{
    "inbounds":[{"sources":[{"service":"caller","metadata":{"k":{"type":"REGEX","value":"a("}}}]}]}})"));
  auto st = value.ValidateAndBuildCache();
  ASSERT_FALSE(st.has_value());
  const std::string text = st.error().Text();
  EXPECT_NE(text.find("route text is\n{\"service\":\"caller\",\"metadata\":{\"k\":{\"type\":\"REGEX\",\"value\":\"a(\"}}}"),
            std::string::npos)
      << text;
}

// The same expression appears in a source of one route and in a destination of another, so both
// must end up with one cache entry.
TEST(RoutingRuleTest, OneTextCompiledOncePerRuleSet) {
  ServiceRuleInProto value(Answer(R"({"type":"ROUTING","service":{"name":"s","namespace":"n"},"routing":{
    "inbounds":[{"sources":[{"metadata":{"k":{"type":"REGEX","value":"ab+"}}}]},
                {"destinations":[{"metadata":{"j":{"type":"REGEX","value":"ab+"}}}]}]}})"));
  ASSERT_TRUE(value.ValidateAndBuildCache().has_value());
  RegexMatcher first = value.GetRuleCache()->GetRegexMatcher("ab+");
  ASSERT_NE(first, nullptr);
  // Shows that the cached entry is a working expression: "ab+" matches the whole of "abbb".
  EXPECT_TRUE(RE2::FullMatch("abbb", *first));
  // A second preparation over the same cache finds the expression and keeps it.
  ASSERT_TRUE(value.ValidateAndBuildCache().has_value());
  // Compares the matcher pointers, so an expression compiled again into a new object would fail
  // here.
  EXPECT_EQ(value.GetRuleCache()->GetRegexMatcher("ab+"), first);
  // A text that was not prepared gives null; the lookup does not compile it on demand.
  EXPECT_EQ(value.GetRuleCache()->GetRegexMatcher("a("), nullptr);
}

// Sets two kinds of emptiness apart: an answer that carries no routing, and no answer at all.
TEST(RoutingRuleTest, NoRoutingAndNoAnswer) {
  ServiceRuleInProto none(Answer(R"({"type":"ROUTING","service":{"name":"s","namespace":"n"}})"));
  EXPECT_TRUE(none.IsInitialized());
  EXPECT_EQ(none.GetRouting(), nullptr);
  EXPECT_EQ(none.GetRevision(), "");
  // With no routing message there is nothing to check, and that counts as success.
  EXPECT_TRUE(none.ValidateAndBuildCache().has_value());
  // Without an answer Init does not run, so the flag stays false and the service name empty.
  ServiceRuleInProto empty(nullptr);
  EXPECT_FALSE(empty.IsInitialized());
  EXPECT_EQ(empty.GetService(), "");
}

// Takes the rules as the text of a JSON array and puts it into an otherwise fixed answer.
std::shared_ptr<v1::DiscoverResponse> RateLimitAnswer(const std::string& rules) {
  return Answer(R"({"type":"RATE_LIMIT","service":{"name":"s","namespace":"n"},"rateLimit":{"revision":"rl","rules":)" +
                rules + "}}");
}

// The rules arrive out of order, with b at priority 2 ahead of z and a at priority 1, and they
// differ in which defaults they need.
TEST(RateLimitRuleTest, OrderedGroupedAndDefaulted) {
  auto resp = RateLimitAnswer(R"([
    {"id":"b","priority":2,"action":"Reject"},
    {"id":"z","priority":1,"parent_id":"p","action":"UNIRATE","report":{}},
    {"id":"a","priority":1,"report":{"amountPercent":0}}])");
  ServiceRateLimitRuleInProto value(resp, OnlyRejectAndUnirate);
  EXPECT_EQ(value.GetRevision(), "rl");
  EXPECT_EQ(value.GetType(), EventRateLimiting);
  // Checked before ValidateAndBuildCache on purpose: grouping and the order inside each set are
  // the constructor's work.
  ASSERT_EQ(value.GetRuleSets().size(), 2u) << "parent ids empty, p, empty make two sets";
  const auto& plain = value.GetRuleSets().at("").Rules;
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0]->id().value(), "a");
  EXPECT_EQ(plain[1]->id().value(), "b");
  // The streamed text is evaluated just when the assertion fails, and then the error is there to
  // read.
  ASSERT_TRUE(value.ValidateAndBuildCache().has_value()) << value.GetValidateError()->Text();

  const v1::RateLimit& rl = *value.GetMessage();
  // The address is compared, because rate-limit rules are prepared inside the answer, unlike
  // routing rules.
  EXPECT_EQ(&rl, &resp->ratelimit()) << "the answer's own message";
  std::vector<std::pair<uint32_t, std::string>> order;
  for (const auto& r : rl.rules()) order.emplace_back(r.priority().value(), r.id().value());
  // Rules a and z share priority 1, so the id decides between them; b follows with priority 2.
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, std::string>>{{1, "a"}, {1, "z"}, {2, "b"}}));
  EXPECT_EQ(rl.rules(0).action().value(), "reject") << "absent becomes reject";
  EXPECT_EQ(rl.rules(1).action().value(), "unirate");
  EXPECT_EQ(rl.rules(2).action().value(), "reject") << "capitals are lowered";
  EXPECT_EQ(rl.rules(0).report().amountpercent().value(), 0u) << "a present 0 stays";
  // This rule sent a report without a percentage, so the default goes into the report it already
  // has.
  EXPECT_EQ(rl.rules(1).report().amountpercent().value(), 80u);
  EXPECT_EQ(rl.rules(2).report().amountpercent().value(), 80u) << "an absent report gets one";
  // The sets point at the rule objects of the ordered message.
  EXPECT_EQ(value.GetRuleSets().at("p").Rules[0], &rl.rules(1));
}

// Each case has a single rule, so the error found must come from that rule.
TEST(RateLimitRuleTest, ValidationTable) {
  struct Case {
    const char* name;
    const char* rules;
    const char* wantError;  // empty: valid
  };
  // The unknown action is sent as "Throttle" but expected as "throttle", since lowering comes
  // before the check. The 500 ms and 1 s cases lie on either side of the minimum duration, as 101
  // and 100 do for the percentage. The bad expression under subset passes because labels are the
  // one matcher map that is prepared.
  const Case cases[] = {
      {"500 ms", R"([{"id":"r","amounts":[{"maxAmount":1,"validDuration":"0.500s"}]}])",
       "fail to validate rate limit rule, error is amount.validDuration must be greater and equals to 1s, rule text is\n"},
      {"absent duration", R"([{"id":"r","amounts":[{"maxAmount":1}]}])", "amount.validDuration must be greater and equals to 1s"},
      {"1 s", R"([{"id":"r","amounts":[{"maxAmount":1,"validDuration":"1s"}]}])", ""},
      {"percent 101", R"([{"id":"r","report":{"amountPercent":101}}])",
       "fail to parse reportAmount in rate limit rule, value 101 must in (0, 100]"},
      {"percent 100", R"([{"id":"r","report":{"amountPercent":100}}])", ""},
      {"unknown action", R"([{"id":"r","action":"Throttle"}])", "behavior plugin throttle not registered"},
      {"bad label regex", R"([{"id":"r","labels":{"k":{"type":"REGEX","value":"a("}}}])",
       "fail to validate rate limit rule, error is invalid regex expression a(, error is "},
      {"subset is not prepared", R"([{"id":"r","subset":{"k":{"type":"REGEX","value":"a("}}}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRateLimitRuleInProto value(RateLimitAnswer(c.rules), OnlyRejectAndUnirate);
    cx_common::Status st = value.ValidateAndBuildCache();
    if (std::string(c.wantError).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Text().find(c.wantError), std::string::npos) << st.error().Text();
      EXPECT_TRUE(value.GetValidateError().has_value());
    }
  }
}

// Rule a is valid, b names an unregistered action, and c would be valid by itself but comes after
// b.
TEST(RateLimitRuleTest, MaxDurationCachedPerValidRuleUntilTheFirstInvalid) {
  auto resp = RateLimitAnswer(R"([
    {"id":"a","priority":1,"amounts":[{"validDuration":"1s"},{"validDuration":"60s"}]},
    {"id":"b","priority":2,"action":"nope"},
    {"id":"c","priority":3}])");
  ServiceRateLimitRuleInProto value(resp, OnlyRejectAndUnirate);
  ASSERT_FALSE(value.ValidateAndBuildCache().has_value());
  // Read after preparation, as that orders the rules; the cache is then asked with the addresses
  // of the same rule objects.
  const auto& rules = value.GetMessage()->rules();
  auto a = value.GetRuleCache()->GetMessageCache(&rules.Get(0));
  ASSERT_TRUE(a.has_value());
  // The amounts are 1 s and 60 s, and the larger is kept.
  EXPECT_EQ(std::any_cast<RateLimitRuleCache>(*a).MaxDuration, std::chrono::seconds(60));
  // Rule b fails at the action check, which comes before its entry would be stored.
  EXPECT_FALSE(value.GetRuleCache()->GetMessageCache(&rules.Get(1)).has_value());
  EXPECT_FALSE(value.GetRuleCache()->GetMessageCache(&rules.Get(2)).has_value())
      << "rules after the first invalid one are not examined";
}

// A duration of 0.1s forces the error whose text includes the rule.
TEST(RateLimitRuleTest, RuleTextInErrorsHasNoToken) {
  ServiceRateLimitRuleInProto value(
      RateLimitAnswer(R"([{"id":"r","service_token":"s3cr3t-token","amounts":[{"validDuration":"0.1s"}]}])"),
      OnlyRejectAndUnirate);
  auto st = value.ValidateAndBuildCache();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().find("s3cr3t-token"), std::string::npos) << st.error().Text();
  // Makes the check above meaningful: the rule text is really there, so the token is missing
  // because it was masked and not because the text is blank.
  EXPECT_NE(st.error().Text().find("\"id\":\"r\""), std::string::npos) << st.error().Text();
  EXPECT_EQ(value.GetMessage()->rules(0).service_token().value(), "s3cr3t-token") << "the rule itself is not changed";
}

// A null matcher is read as the default one, which is neither a variable nor a regular expression,
// so there is nothing to refuse or compile.
TEST(MatchStringTest, AbsentMatcherIsPlainText) {
  auto cache = NewRuleCache();
  EXPECT_TRUE(BuildCacheForMatchString(nullptr, *cache).has_value());
}

// Covers a mesh configuration, an answer without a mesh and one with a mesh. These values need no
// preparation call; the constructor does all the work.
TEST(MeshValuesTest, WrapTheirMessages) {
  MeshConfigProto cfg(Answer(R"({"type":"MESH_CONFIG","service":{"name":"m","namespace":"n"},"meshConfig":{"revision":"mc1"}})"));
  EXPECT_TRUE(cfg.IsInitialized());
  EXPECT_EQ(cfg.GetRevision(), "mc1");
  EXPECT_EQ(cfg.GetType(), EventMeshConfig);
  ASSERT_NE(cfg.GetMeshConfig(), nullptr);
  MeshProto none(Answer(R"({"type":"MESH","service":{"name":"m","namespace":"n"}})"));
  EXPECT_TRUE(none.IsInitialized());
  EXPECT_EQ(none.GetRevision(), "");
  // An absent mesh leaves the std::any itself empty, so has_value is enough to tell the cases
  // apart.
  EXPECT_FALSE(none.GetValue().has_value());
  MeshProto mesh(Answer(R"({"type":"MESH","service":{"name":"m","namespace":"n"},"mesh":{"revision":"m2"}})"));
  EXPECT_EQ(mesh.GetRevision(), "m2");
  EXPECT_TRUE(mesh.GetValue().has_value());
}

}  // namespace
}  // namespace vestrel::model::pb
