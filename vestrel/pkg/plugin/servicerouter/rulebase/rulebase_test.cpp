/*
 * Drives the rule-based router end to end: JSON routing rules and small made-up services go in,
 * and the routed instance ids, a redirect or the failure status come out as one string to compare.
 * A `Lookup` ties a callee, an optional caller and their rules to one `RouteInfo`, `Run` passes it
 * to the router, and `Outcome` reduces the result to text. The `RuleRouter` fixture owns the
 * configuration, the router and a callee whose cluster cache is shared by the lookups of one test.
 * Most tests are tables of cases run through that path, and those about weights replace the random
 * source with a seeded or scripted one. A test that changes the configuration or environment calls
 * `Make` again before its lookups, since the fixture has already initialised a router by then.
 */
#include "vestrel/pkg/plugin/servicerouter/rulebase/rulebase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"

namespace vestrel::plugin::servicerouter::rulebase {
namespace {

namespace rt = common::routertest;
using Ids = std::vector<std::string>;

// The callee of most cases: two instances with env=a, two with env=b, one without metadata.
std::vector<rt::Row> Labelled() {
  // The ids carry the env value as their first letter, so an expected string such as "b0,b1" shows
  // which condition was applied. zone is set on one instance of each env group, and c0 has no
  // metadata, which separates "another value" from "no such key".
  return {{.id = "a0", .metadata = {{"env", "a"}}},
          {.id = "a1", .metadata = {{"env", "a"}, {"zone", "z1"}}},
          {.id = "b0", .metadata = {{"env", "b"}}},
          {.id = "b1", .metadata = {{"env", "b"}, {"zone", "z2"}}},
          {.id = "c0"}};
}

// One lookup: the route info with the services it points at.
struct Lookup {
  // Held by reference, so the service must outlive the lookup. Passing the same service to several
  // lookups lets them share its cached clusters.
  const rt::Service& callee;
  std::optional<model::ServiceInfo> caller;
  model::ServiceInfo dst;
  // Points into `dst` and `caller` of this same object, so a Lookup must stay where it was built:
  // a copy would still point at the members of the first one.
  RouteInfo info;

  // An empty rule string leaves that side without a rule. A source rule is attached only when
  // there is a caller, so a test that wants the rule without the caller has to set
  // `info.SourceRouteRule` itself.
  Lookup(const rt::Service& svc, std::optional<model::ServiceInfo> from, const std::string& dstRule,
         const std::string& srcRule = "")
      : callee(svc), caller(std::move(from)), dst(svc.Info()) {
    info.DestService = &dst;
    // `caller` is initialised before the constructor body runs and is not reassigned here, so the
    // address taken from the optional stays good for the life of the Lookup.
    if (caller) info.SourceService = &*caller;
    if (!dstRule.empty()) info.DestRouteRule = Rule(svc.Namespace(), svc.Name(), dstRule);
    if (!srcRule.empty() && caller) info.SourceRouteRule = Rule(caller->Namespace, caller->Service, srcRule);
  }
  // A rule that does not parse is recorded as a test failure together with its JSON and then
  // becomes a null pointer. The lookup goes on as if that side had no rule, so look at this
  // message first when later expectations fail too.
  static std::shared_ptr<const model::ServiceRule> Rule(const std::string& ns, const std::string& svc, const std::string& json) {
    auto r = rt::RouteRule(ns, svc, json);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text()) << " in " << json;
    return r ? *r : nullptr;
  }
  // The router writes to `info`, for instance `MatchRuleType`, so tests read that member after
  // this call.
  cx_common::Result<RouteResult> Run(RuleBasedInstancesFilter& router) {
    return router.GetFilteredInstances(info, callee.Clusters(), callee.Whole());
  }
};

// The service name is fixed because the rules of the tests refer to it; only the namespace and the
// metadata vary, the latter feeding source conditions and PARAMETER values.
model::ServiceInfo Caller(std::string ns = "caller-ns", model::StringMap meta = {}) {
  return model::ServiceInfo("caller", std::move(ns), std::move(meta));
}

// The routed ids, or the rule status of a 1012 failure, or the failure's text.
std::string Outcome(const cx_common::Result<RouteResult>& r) {
  // Only the not-matched code is cut down to its status. Any other error keeps its whole text
  // under "error:", so an unexpected failure cannot pass for a failed match.
  if (!r) {
    const model::SDKError* e = model::AsSDKError(r.error());
    if (e != nullptr && e->ErrorCode() == model::ErrCodeRouteRuleNotMatch) {
      const std::string& d = e->ErrorDetail();
      // 13 is the length of "rule status: ". From there the text up to the next comma is the
      // status, so "rule status: dstRuleFail, sourceService ..." gives "fail:dstRuleFail".
      const auto from = d.find("rule status: ") + 13;
      return "fail:" + d.substr(from, d.find(',', from) - from);
    }
    return "error:" + r.error().Text();
  }
  // Checked before the cluster because a redirect carries no `OutputCluster`, and the loop below
  // dereferences it.
  if (r->RedirectDestService) return "redirect:" + r->RedirectDestService->Namespace + "/" + r->RedirectDestService->Service;
  std::string out;
  for (const auto& id : rt::Ids(*r->OutputCluster)) out += (out.empty() ? "" : ",") + id;
  return out;
}

// gtest builds a new fixture for each test, so configuration changes and cached clusters do not
// pass from one test to the next. Within a test, lookups on `callee` do share its cache, which the
// caching tests rely on.
class RuleRouter : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // Replaces the router with a freshly initialised one. `Init` installs its own time-seeded random
  // source, so the given one has to be set after it; with no argument the source made by `Init`
  // stays.
  void Make(std::shared_ptr<algorithm::RandSource> rand = nullptr) {
    router = std::make_unique<RuleBasedInstancesFilter>();
    // The number given to the context is the plugin id, which the last test reads back through
    // `ID()`.
    ASSERT_TRUE(router->Init(env.Context(5)));
    if (rand) router->SetRandSource(std::move(rand));
  }
  rt::PluginEnv env;
  std::unique_ptr<RuleBasedInstancesFilter> router;
  rt::Service callee{"ns", "callee", Labelled()};
};

// Destinations that name env=a and env=b in turn, so the routed ids tell which route was used.
constexpr const char* kToA = R"("destinations":[{"metadata":{"env":{"value":"a"}},"weight":100}])";

// Each case has a destination rule only, so the sources of its inbound routes decide. A missing
// caller, a missing key and an unmatched name all end in dstRuleFail, not in a fallback to the
// whole service.
TEST_F(RuleRouter, SourcesDecideWhichRouteApplies) {
  struct Case {
    std::string name;
    std::string inbounds;  // the routes of the destination rule
    std::optional<model::ServiceInfo> caller;
    std::string want;
  };
  // A piece of a route without its braces, so a case can put `sources` in front of it or use it
  // alone as "{" + toA + "}".
  const std::string toA = kToA;
  const std::string toB = R"("destinations":[{"metadata":{"env":{"value":"b"}},"weight":100}])";
  const Case cases[] = {
      {"a route without sources, with a caller", "[{" + toA + "}]", Caller(), "a0,a1"},
      {"a route without sources, without a caller", "[{" + toA + "}]", std::nullopt, "a0,a1"},
      {"*/* matches a lookup without a caller", R"([{"sources":[{"service":"*","namespace":"*"}],)" + toA + "}]",
       std::nullopt, "a0,a1"},
      {"a named source never matches a lookup without a caller",
       R"([{"sources":[{"service":"caller","namespace":"caller-ns"}],)" + toA + "}]", std::nullopt, "fail:dstRuleFail"},
      {"metadata conditions never match a lookup without a caller",
       R"([{"sources":[{"service":"*","namespace":"*","metadata":{"k":{"value":"v"}}}],)" + toA + "}]", std::nullopt,
       "fail:dstRuleFail"},
      {"metadata conditions match the caller's metadata",
       R"([{"sources":[{"service":"*","namespace":"*","metadata":{"k":{"value":"v"}}}],)" + toA + "}]",
       Caller("caller-ns", {{"k", "v"}}), "a0,a1"},
      {"a caller without the key fails the condition",
       R"([{"sources":[{"service":"*","namespace":"*","metadata":{"k":{"value":"v"}}}],)" + toA + "}]",
       Caller("caller-ns", {{"other", "v"}}), "fail:dstRuleFail"},
      {"a REGEX source condition searches the caller's value",
       R"([{"sources":[{"service":"*","namespace":"*","metadata":{"k":{"type":"REGEX","value":"al"}}}],)" + toA + "}]",
       Caller("caller-ns", {{"k", "value"}}), "a0,a1"},
      {"an absent namespace matches an empty one",
       R"([{"sources":[{"service":"caller"}],)" + toA + "}]", Caller(""), "a0,a1"},
      {"an absent namespace matches no other", R"([{"sources":[{"service":"caller"}],)" + toA + "}]", Caller(),
       "fail:dstRuleFail"},
      {"an absent ToService matches every callee",
       R"([{"sources":[{"service":"*","namespace":"*","to_namespace":"ns"}],)" + toA + "}]", Caller(), "a0,a1"},
      {"a ToService of another callee does not match",
       R"([{"sources":[{"service":"*","namespace":"*","to_service":"someone-else"}],)" + toA + "}]", Caller(),
       "fail:dstRuleFail"},
      {"a ToService * matches", R"([{"sources":[{"service":"*","namespace":"*","to_service":"*"}],)" + toA + "}]",
       Caller(), "a0,a1"},
      {"the second source may match", R"([{"sources":[{"service":"x","namespace":"*"},{"service":"caller","namespace":"*"}],)" +
                                          toA + "}]",
       Caller(), "a0,a1"},
      {"the first matching route wins", "[{" + toA + "},{" + toB + "}]", Caller(), "a0,a1"},
      {"a route that matches no caller is passed", R"([{"sources":[{"service":"x","namespace":"*"}],)" + toA + "},{" + toB + "}]",
       Caller(), "b0,b1"},
      {"a matched route without a cluster falls through to the next",
       R"([{"destinations":[{"metadata":{"env":{"value":"nowhere"}},"weight":100}]},{)" + toB + "}]", Caller(), "b0,b1"},
  };
  for (const auto& c : cases) {
    Lookup l(callee, c.caller, R"({"inbounds":)" + c.inbounds + "}");
    EXPECT_EQ(Outcome(l.Run(*router)), c.want) << c.name;
    // Expected for failed matches as well: the type tells which rule was applied, not whether it
    // matched.
    EXPECT_EQ(l.info.MatchRuleType, DestRule) << c.name;
  }
}

// The counterpart of the fall-through case above: with the switch on, a route whose sources match
// ends the search even when its destinations yield no cluster.
TEST_F(RuleRouter, WithoutContinueTheFirstMatchedRouteIsTheLast) {
  env.Router().SetDisableRouteSourceContinue(true);
  // The router from `SetUp` was initialised before the switch was changed, so a new one is needed
  // for it to take effect.
  Make();
  // The first route has no sources and so matches, but no instance has env=nowhere. The second
  // would accept all five instances, so a router that went on would return them instead of
  // failing.
  const std::string rule =
      R"({"inbounds":[{"destinations":[{"metadata":{"env":{"value":"nowhere"}},"weight":100}]},{"destinations":[{"weight":100}]}]})";
  Lookup l(callee, Caller(), rule);
  EXPECT_EQ(Outcome(l.Run(*router)), "fail:dstRuleFail");
  // A route whose sources did not match does not count as the first matched one.
  Lookup passed(callee, Caller(),
                R"({"inbounds":[{"sources":[{"service":"x","namespace":"*"}],"destinations":[{"weight":100}]},)"
                R"({"destinations":[{"metadata":{"env":{"value":"b"}},"weight":100}]}]})");
  // Here the first route is passed because of its sources, so the second one is the first matched
  // route and its env=b destination is used.
  EXPECT_EQ(Outcome(passed.Run(*router)), "b0,b1");
}

// Inbound routes select env=a and the outbound rule selects env=b, so the ids show which side was
// applied. What counts is whether the destination rule has inbound routes at all, not whether one
// of them matches.
TEST_F(RuleRouter, InboundRoutesHideOutboundOnes) {
  const std::string outbound =
      R"({"outbounds":[{"destinations":[{"service":"*","namespace":"*","metadata":{"env":{"value":"b"}},"weight":100}]}]})";
  struct Case {
    std::string name;
    std::string dstRule;
    std::optional<model::ServiceInfo> caller;
    std::string want;
    // `UnknownRule` stands for a lookup to which no rule applies; `Enable` is expected to be false
    // for exactly those cases.
    RuleType type;
  };
  const Case cases[] = {
      {"inbound routes that fail still hide the outbound ones",
       R"({"inbounds":[{"sources":[{"service":"x","namespace":"*"}],)" + std::string(kToA) + "}]}", Caller(),
       "fail:dstRuleFail", DestRule},
      {"inbound routes that match", R"({"inbounds":[{)" + std::string(kToA) + "}]}", Caller(), "a0,a1", DestRule},
      {"a destination rule without inbound routes leaves the source rule", R"({"outbounds":[{)" + std::string(kToA) + "}]}",
       Caller(), "b0,b1", SrcRule},
      {"no destination rule", "", Caller(), "b0,b1", SrcRule},
      {"outbound routes need a caller", "", std::nullopt, "a0,a1,b0,b1,c0", UnknownRule},
  };
  for (const auto& c : cases) {
    Lookup l(callee, c.caller, c.dstRule, outbound);
    // The constructor drops the source rule when there is no caller. Setting it here makes the
    // case test a rule that is present but cannot be used, and not merely a missing rule.
    if (!c.caller) l.info.SourceRouteRule = Lookup::Rule("caller-ns", "caller", outbound);
    EXPECT_EQ(router->Enable(l.info, callee.Clusters()), c.type != UnknownRule) << c.name;
    // Run even where `Enable` is false: the router then has to hand back all instances instead of
    // failing.
    EXPECT_EQ(Outcome(l.Run(*router)), c.want) << c.name;
    EXPECT_EQ(l.info.MatchRuleType, c.type) << c.name;
  }
  Lookup none(callee, Caller(), "");
  EXPECT_FALSE(router->Enable(none.info, callee.Clusters()));
  auto plain = none.Run(*router);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Outcome(plain), "a0,a1,b0,b1,c0") << "noRouteRule: a plain copy";
}

// An outbound rule belongs to the caller and may cover many callees, so its destinations count
// only when both service and namespace fit this one, by name or by "*". Leaving them out is not a
// wildcard: {"weight":100} fails as an outbound destination, yet selects all five instances as an
// inbound one.
TEST_F(RuleRouter, OutboundDestinationsMustNameTheCallee) {
  struct Case {
    std::string dst;
    std::string want;
  };
  const Case cases[] = {
      {R"({"service":"callee","namespace":"ns","weight":100})", "a0,a1,b0,b1,c0"},
      {R"({"service":"*","namespace":"*","weight":100})", "a0,a1,b0,b1,c0"},
      {R"({"service":"other","namespace":"ns","weight":100})", "fail:sourceRuleFail"},
      {R"({"service":"callee","namespace":"other","weight":100})", "fail:sourceRuleFail"},
      {R"({"weight":100})", "fail:sourceRuleFail"},
  };
  for (const auto& c : cases) {
    Lookup l(callee, Caller(), "", R"({"outbounds":[{"destinations":[)" + c.dst + "]}]}");
    EXPECT_EQ(Outcome(l.Run(*router)), c.want) << c.dst;
    // Inbound routes do not compare them.
    Lookup in(callee, Caller(), R"({"inbounds":[{"destinations":[)" + c.dst + "]}]}");
    EXPECT_EQ(Outcome(in.Run(*router)), "a0,a1,b0,b1,c0") << c.dst;
  }
}

TEST_F(RuleRouter, DestinationConditionsSelectInstances) {
  ::setenv("RULEBASE_TEST_ENV_B", "b", 1);
  ::setenv("RULEBASE_TEST_EMPTY", "", 1);
  // Variables can come from the configuration or from the process environment. These two are set
  // in the configuration only, and the router is made again once they are there.
  env.System().SetVariable("CONFIGURED_A", "a");
  env.System().SetVariable("CONFIGURED_EMPTY", "");
  Make();
  struct Case {
    std::string name;
    std::string metadata;  // the destination's metadata conditions
    // Goes into the rule as `invert_match`, which inverts the destination's whole selection. It
    // differs from the INVERT_ condition types: inverting EXACT env=a keeps c0, which has no env,
    // while INVERT_EXACT needs the key and drops it.
    bool invert;
    model::StringMap callerMeta;
    std::string want;
  };
  // Two pairs are easy to mix up. KEY_NOT_EXIST on zone keeps a0, b0 and c0, but on rack, which no
  // instance has, it fails instead of keeping all five. The two VARIABLE cases with INVERT_EXACT
  // tell a resolved variable from an absent one: the first keeps the four instances with env, the
  // second fails.
  const Case cases[] = {
      {"EXACT", R"({"env":{"value":"a"}})", false, {}, "a0,a1"},
      {"EXACT with a value nobody has", R"({"env":{"value":"x"}})", false, {}, "fail:dstRuleFail"},
      {"two conditions", R"({"env":{"value":"a"},"zone":{"value":"z1"}})", false, {}, "a1"},
      {"REGEX searches the values", R"({"env":{"type":"REGEX","value":"^[ab]$"}})", false, {}, "a0,a1,b0,b1"},
      {"REGEX matching no value", R"({"env":{"type":"REGEX","value":"^x"}})", false, {}, "fail:dstRuleFail"},
      {"INVERT_EXACT keeps the key's other values", R"({"env":{"type":"INVERT_EXACT","value":"a"}})", false, {}, "b0,b1"},
      {"INVERT_EXACT with an unknown value keeps every instance with the key",
       R"({"env":{"type":"INVERT_EXACT","value":"unknown"}})", false, {}, "a0,a1,b0,b1"},
      {"INVERT_REGEX", R"({"env":{"type":"INVERT_REGEX","value":"b"}})", false, {}, "a0,a1"},
      {"KEY_NOT_EXIST on a key some have", R"({"zone":{"type":"KEY_NOT_EXIST"}})", false, {}, "a0,b0,c0"},
      {"KEY_NOT_EXIST on a key nobody has gives no cluster", R"({"rack":{"type":"KEY_NOT_EXIST"}})", false, {},
       "fail:dstRuleFail"},
      {"InvertMatch EXACT keeps the others, metadata-less ones included", R"({"env":{"value":"a"}})", true, {},
       "b0,b1,c0"},
      {"InvertMatch REGEX", R"({"env":{"type":"REGEX","value":"."}})", true, {}, "c0"},
      {"PARAMETER takes the caller's value", R"({"env":{"valueType":"PARAMETER"}})", false, {{"env", "b"}}, "b0,b1"},
      {"PARAMETER without the caller's key", R"({"env":{"valueType":"PARAMETER"}})", false, {{"x", "b"}},
       "fail:dstRuleFail"},
      {"PARAMETER REGEX compiled per call", R"({"env":{"type":"REGEX","valueType":"PARAMETER"}})", false, {{"env", "^a"}},
       "a0,a1"},
      {"VARIABLE from the configuration", R"({"env":{"valueType":"VARIABLE","value":"CONFIGURED_A"}})", false, {}, "a0,a1"},
      {"VARIABLE from the environment", R"({"env":{"valueType":"VARIABLE","value":"RULEBASE_TEST_ENV_B"}})", false, {},
       "b0,b1"},
      {"a configured variable with an empty value resolves to empty",
       R"({"env":{"type":"INVERT_EXACT","valueType":"VARIABLE","value":"CONFIGURED_EMPTY"}})", false, {},
       "a0,a1,b0,b1"},
      {"an empty environment variable counts as absent",
       R"({"env":{"type":"INVERT_EXACT","valueType":"VARIABLE","value":"RULEBASE_TEST_EMPTY"}})", false, {},
       "fail:dstRuleFail"},
      {"a variable that is set nowhere", R"({"env":{"valueType":"VARIABLE","value":"RULEBASE_TEST_UNSET_VARIABLE"}})",
       false, {}, "fail:dstRuleFail"},
  };
  for (const auto& c : cases) {
    const std::string rule = R"({"inbounds":[{"destinations":[{"metadata":)" + c.metadata +
                             R"(,"weight":100,"invert_match":)" + (c.invert ? "true" : "false") + "}]}]}";
    // The caller's metadata supplies the PARAMETER conditions: with env=b on the caller, a
    // condition on env without a value of its own selects b0 and b1.
    Lookup l(callee, Caller("caller-ns", c.callerMeta), rule);
    auto r = l.Run(*router);
    EXPECT_EQ(Outcome(r), c.want) << c.name;
    // The same lookup again finds the cluster in the cache, with the same instances.
    Lookup again(callee, Caller("caller-ns", c.callerMeta), rule);
    // A second `Lookup` parses the rule anew, so only the callee's cache connects the two runs.
    // Failed lookups are repeated as well and must fail again.
    EXPECT_EQ(Outcome(again.Run(*router)), c.want) << c.name << " (cached)";
  }
  ::unsetenv("RULEBASE_TEST_ENV_B");
  ::unsetenv("RULEBASE_TEST_EMPTY");
}

// The fourth rule repeats the first after one that adds a zone condition, so a key that dropped
// zone would return only a1 there.
TEST_F(RuleRouter, DifferentConditionsNeverShareACachedCluster) {
  // Each lookup in turn over one cache: a key that ignored a condition would hand the earlier
  // lookup's instances to the later one.
  const std::string rules[] = {
      R"({"env":{"value":"a"}})",   R"({"env":{"value":"b"}})", R"({"env":{"value":"a"},"zone":{"value":"z1"}})",
      R"({"env":{"value":"a"}})",   R"({"zone":{"type":"KEY_NOT_EXIST"}})",
  };
  const std::string want[] = {"a0,a1", "b0,b1", "a1", "a0,a1", "a0,b0,c0"};
  // The inverted round comes second, when the plain selections have already been looked up. If the
  // key left out the invert flag, those would come back and equal `want[i]`, which is what the
  // inequality check catches.
  for (int invert = 0; invert < 2; ++invert) {
    for (size_t i = 0; i < std::size(rules); ++i) {
      Lookup l(callee, Caller(), R"({"inbounds":[{"destinations":[{"metadata":)" + rules[i] +
                                     R"(,"weight":100,"invert_match":)" + (invert ? "true" : "false") + "}]}]}");
      auto r = l.Run(*router);
      if (invert) {
        EXPECT_NE(Outcome(r), want[i]) << rules[i] << " inverted";
      } else {
        EXPECT_EQ(Outcome(r), want[i]) << rules[i];
      }
    }
  }
}

// Both priority-0 destinations share the lookups by weight, 100 and 300 of 400, so 25 and 75
// percent. The priority-1 destination has no conditions and must stay out of the draw while the
// better priority is healthy.
TEST_F(RuleRouter, WeightsSplitTheLookupsOfTheBestPriority) {
  // A fixed seed makes the counts the same on each run, so the test cannot fail by chance now and
  // then.
  Make(rt::SeededRand(20261216));
  const std::string rule = R"({"inbounds":[{"destinations":[)"
                           R"({"metadata":{"env":{"value":"a"}},"weight":100,"priority":0},)"
                           R"({"metadata":{"env":{"value":"b"}},"weight":300,"priority":0},)"
                           R"({"weight":100,"priority":1}]}]})";
  std::map<std::string, int> picks;
  constexpr int kDraws = 100000;
  // One lookup serves all draws: its rule and services stay the same, and the router only rewrites
  // what it reports in `info`.
  Lookup l(callee, Caller(), rule);
  const auto whole = callee.Whole();
  for (int i = 0; i < kDraws; ++i) {
    auto r = router->GetFilteredInstances(l.info, callee.Clusters(), whole);
    ASSERT_TRUE(r);
    // Which cluster by its first instance: a0 or b0.
    const auto& ids = r->OutputCluster->ResolvedValue()->selectableInstances.GetRealInstances();
    // An empty cluster gets a key of its own, which would show up as a third entry in the size
    // check below.
    ++picks[ids->empty() ? "" : (*ids)[0]->GetId() == "a0" ? "a0,a1" : "b0,b1"];
  }
  // Must come before the lines that use `picks[...]`: `operator[]` inserts a missing key, and the
  // size would then count keys that were never picked.
  EXPECT_EQ(picks.size(), 2u) << "priority 1 is never chosen";
  // At 100000 draws the standard deviation of this share is about 0.14 points, so a margin of 1 is
  // wide for noise. If the priority-1 weight took part, the share of b would be 300 of 500, or 60
  // percent, far outside the margin.
  EXPECT_NEAR(picks["a0,a1"] * 100.0 / kDraws, 25.0, 1.0);
  EXPECT_NEAR(picks["b0,b1"] * 100.0 / kDraws, 75.0, 1.0);
}

TEST_F(RuleRouter, TheDrawIsOverTheRunningSums) {
  // Weights 100 and 300: a draw below 100 is the first, from 100 on the second.
  struct Case {
    int64_t draw;
    std::string want;
  };
  // The four draws are the two ends of each range: 0 to 99 belongs to the first destination and
  // 100 to 399 to the second.
  const Case cases[] = {{0, "a0,a1"}, {99, "a0,a1"}, {100, "b0,b1"}, {399, "b0,b1"}};
  for (const auto& c : cases) {
    // The test keeps its own pointer to the source it hands to the router, so it can read the
    // recorded bounds after the lookup.
    auto rand = std::make_shared<rt::ScriptedRand>(std::vector<int64_t>{c.draw});
    Make(rand);
    Lookup l(callee, Caller(), R"({"inbounds":[{"destinations":[)"
                               R"({"metadata":{"env":{"value":"a"}},"weight":100},)"
                               R"({"metadata":{"env":{"value":"b"}},"weight":300}]}]})");
    EXPECT_EQ(Outcome(l.Run(*router)), c.want) << c.draw;
    // Exactly one draw, over the sum 100 + 300. A second draw, or a bound other than the sum,
    // would fail here.
    EXPECT_EQ(rand->Bounds(), (std::vector<int64_t>{400})) << c.draw;
  }
}

TEST_F(RuleRouter, ZeroWeightsAndTransfers) {
  // No draws are scripted because none are needed: each lookup below ends in a single cluster, a
  // redirect or a failure.
  auto rand = std::make_shared<rt::ScriptedRand>(std::vector<int64_t>{});
  Make(rand);
  struct Case {
    std::string name;
    std::string destinations;
    std::string want;
  };
  // Weight 0 takes a destination out before its `transfer` is looked at. A transfer with weight
  // wins over a destination that has already found instances, and the `namespace` written beside
  // it is ignored: the redirect goes to ns, not other-ns.
  const Case cases[] = {
      {"a weight-0 destination is never chosen", R"({"metadata":{"env":{"value":"a"}},"weight":0},{"metadata":{"env":{"value":"b"}},"weight":1})",
       "b0,b1"},
      {"only weight-0 destinations", R"({"weight":0})", "fail:dstRuleFail"},
      {"a weight-0 transfer does not redirect", R"({"weight":0,"transfer":"elsewhere"},{"metadata":{"env":{"value":"b"}},"weight":1})",
       "b0,b1"},
      {"a transfer redirects within the callee's namespace, after a destination that matched",
       R"({"metadata":{"env":{"value":"b"}},"weight":100},{"weight":100,"transfer":"elsewhere","namespace":"other-ns"})",
       "redirect:ns/elsewhere"},
  };
  for (const auto& c : cases) {
    Lookup l(callee, Caller(), R"({"inbounds":[{"destinations":[)" + c.destinations + "]}]}");
    auto r = l.Run(*router);
    EXPECT_EQ(Outcome(r), c.want) << c.name;
    if (r && r->RedirectDestService) {
      EXPECT_FALSE(r->OutputCluster) << c.name;
    }
  }
  // A zero-weight transfer as the only destination makes the route fail, and the error must list
  // it as the cause. The expected text shows priority 9 though the rule names none.
  Lookup reported(callee, Caller(), R"({"inbounds":[{"destinations":[{"weight":0,"transfer":"elsewhere"}]}]})");
  auto r = reported.Run(*router);
  ASSERT_FALSE(r);
  EXPECT_NE(model::AsSDKError(r.error())->ErrorDetail().find(R"(zeroWeightDestination is {"destinations":[{"priority":9,"weight":0,"transfer":"elsewhere"}]})"),
            std::string::npos)
      << r.error().Text();
}

// ---- degrading an unhealthy preferred priority ----------------------------------------------------

// A callee with groups told apart by metadata "g": each group's rows and how many are healthy.
rt::Service Groups(const std::vector<std::pair<std::string, std::pair<int, int>>>& groups) {
  std::vector<rt::Row> rows;
  // Healthy rows precede unhealthy ones and all carry the group's name in g, so a destination
  // condition on g selects the group whatever its health.
  for (const auto& [name, counts] : groups) {
    auto healthy = rt::Rows(counts.first, name + "-h", {.metadata = {{"g", name}}});
    auto sick = rt::Rows(counts.second, name + "-u", {.healthy = false, .metadata = {{"g", name}}});
    rows = rt::Concat(rt::Concat(rows, healthy), sick);
  }
  return rt::Service("ns", "callee", rows);
}

// Builds one destination object; several are joined with "," by the caller. The priority is
// written out each time, and a lower number is preferred.
std::string Dst(const std::string& group, int weight, int priority) {
  return R"({"metadata":{"g":{"value":")" + group + R"("}},"weight":)" + std::to_string(weight) + R"(,"priority":)" +
         std::to_string(priority) + "}";
}

// Builds a single inbound route without sources, which matches whatever the caller is, so only
// health, threshold and weights influence the outcome.
std::string DegradeRule(int threshold, const std::string& action, const std::string& destinations) {
  return R"({"inbounds":[{"healthThreshold":)" + std::to_string(threshold) + R"(,"degradeAction":")" + action +
         R"(","destinations":[)" + destinations + "]}]}";
}

struct Pick {
  std::string group;  // the metadata value of the picked cluster's instances
  // True when the picked cluster has both `HasLimitedInstances` and `RecoverWithUnhealthy` set.
  // This separates a healthy-weighted cluster from its twin over the same group that takes over
  // the unhealthy share.
  bool marked = false;
  bool operator==(const Pick&) const = default;
};
// Lets gtest print a readable group name when a case fails.
std::ostream& operator<<(std::ostream& os, const Pick& p) { return os << p.group << (p.marked ? " marked" : ""); }

TEST_F(RuleRouter, DegradeActionsMoveWeight) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::pair<int, int>>> groups;
    int threshold;
    std::string action;
    std::string destinations;
    bool recoverAll;
    // Handed out in order, and all must be used up. Empty where no draw is expected, as when a
    // single cluster is left or the degraded weights sum to 0.
    std::vector<int64_t> draws;
    std::vector<int64_t> wantBounds;  // the totals drawn over: the degraded weights' sum
    Pick want;
  };
  // Counts are healthy first, then unhealthy: `half` is 5 of 10, `whole` is 4 of 4 and `none` is 0
  // of 4. Against a threshold of 80 the ratios are 0.5, 1 and 0.
  const auto half = std::pair<int, int>{5, 5};
  const auto whole = std::pair<int, int>{4, 0};
  const auto none = std::pair<int, int>{0, 4};
  // Draws sit next to a boundary to pin the degraded weights: 24 and 25 separate the kept 25 from
  // the moved 75, and 61 and 62 separate the 62 kept by p from the 37 given to n. In the case
  // without enough surplus, n has weight 100 and can give only (1 − 0.8) × 100 = 20, less than the
  // 37 needed, so the preferred priority is kept and marked.
  const Case cases[] = {
      // PART_TO_UNHEALTHY, threshold 80, 5 of 10 healthy: l = 100 × ((0.8 − 0.5) / 0.8) / 0.5 = 75.
      {"H2 keeps 25", {{"p", half}}, 80, "PART_TO_UNHEALTHY", Dst("p", 100, 0), true, {24}, {100}, {"p", false}},
      {"H2 gives the marked twin 75", {{"p", half}}, 80, "PART_TO_UNHEALTHY", Dst("p", 100, 0), true, {25}, {100}, {"p", true}},
      {"H2 with a healthy subset beside", {{"p", half}, {"q", whole}}, 80, "PART_TO_UNHEALTHY",
       Dst("p", 100, 0) + "," + Dst("q", 100, 0), true, {125}, {200}, {"q", false}},
      // TO_NEXT_PRIORITY: total 100 with no healthy subset, next priority 1 and 3: 25 and 75.
      {"H3 first of the next priority", {{"p", none}, {"n1", whole}, {"n3", whole}}, 50, "TO_NEXT_PRIORITY",
       Dst("p", 100, 0) + "," + Dst("n1", 1, 1) + "," + Dst("n3", 3, 1), true, {24}, {100}, {"n1", false}},
      {"H3 second of the next priority", {{"p", none}, {"n1", whole}, {"n3", whole}}, 50, "TO_NEXT_PRIORITY",
       Dst("p", 100, 0) + "," + Dst("n1", 1, 1) + "," + Dst("n3", 3, 1), true, {25}, {100}, {"n3", false}},
      // T = 3: the healthy half keeps 50 and n gets (50 / 3) × 3, which is 50 in floating point; an integer
      // division would give 48, and the draw would be over 98.
      {"H3 divides in floating point", {{"ph", whole}, {"ps", none}, {"n", whole}}, 50, "TO_NEXT_PRIORITY",
       Dst("ph", 50, 0) + "," + Dst("ps", 50, 0) + "," + Dst("n", 3, 1), true, {99}, {100}, {"n", false}},
      {"H3 keeps the healthy part of the preferred priority", {{"ph", whole}, {"ps", none}, {"n", whole}}, 50,
       "TO_NEXT_PRIORITY", Dst("ph", 50, 0) + "," + Dst("ps", 50, 0) + "," + Dst("n", 3, 1), true, {49}, {100},
       {"ph", false}},
      {"H3 skips a later priority without healthy subsets", {{"p", none}, {"dead", none}, {"n", whole}}, 50,
       "TO_NEXT_PRIORITY", Dst("p", 100, 0) + "," + Dst("dead", 100, 1) + "," + Dst("n", 5, 2), true, {}, {},
       {"n", false}},
      {"H3 without any healthy later priority recovers all", {{"p", none}, {"dead", none}}, 50, "TO_NEXT_PRIORITY",
       Dst("p", 100, 0) + "," + Dst("dead", 100, 1), true, {}, {}, {"p", true}},
      // PART_TO_NEXT_PRIORITY, threshold 80: p keeps 100 × 0.5 / 0.8 = 62, D = 0.3 × 100 / 0.8 = 37; n is wholly
      // healthy and gives (1 − 0.8) × 200 = 40, lowered to 37.
      {"H4 keeps the healthy share", {{"p", half}, {"n", whole}}, 80, "PART_TO_NEXT_PRIORITY",
       Dst("p", 100, 0) + "," + Dst("n", 200, 1), true, {61}, {99}, {"p", false}},
      {"H4 moves D to the next priority", {{"p", half}, {"n", whole}}, 80, "PART_TO_NEXT_PRIORITY",
       Dst("p", 100, 0) + "," + Dst("n", 200, 1), true, {62}, {99}, {"n", false}},
      {"H4 without enough surplus recovers all", {{"p", half}, {"n", whole}}, 80, "PART_TO_NEXT_PRIORITY",
       Dst("p", 100, 0) + "," + Dst("n", 100, 1), true, {}, {}, {"p", true}},
      // RECOVER_ALL marks the unhealthy subsets and keeps the weights.
      {"H1 marks", {{"p", half}}, 80, "RECOVER_ALL", Dst("p", 100, 0), true, {}, {}, {"p", true}},
      {"threshold 0 with RECOVER_ALL makes no check", {{"p", none}}, 0, "RECOVER_ALL", Dst("p", 100, 0), true, {}, {},
       {"p", false}},
      {"threshold 0 with another action checks for a healthy instance", {{"p", none}}, 0, "TO_NEXT_PRIORITY",
       Dst("p", 100, 0), true, {}, {}, {"p", true}},
      {"150 acts as 100", {{"p", {9, 1}}}, 150, "RECOVER_ALL", Dst("p", 100, 0), true, {}, {}, {"p", true}},
      {"100 needs a wholly healthy subset", {{"p", {9, 1}}}, 100, "RECOVER_ALL", Dst("p", 100, 0), true, {}, {},
       {"p", true}},
      {"90 is met by 9 of 10", {{"p", {9, 1}}}, 90, "RECOVER_ALL", Dst("p", 100, 0), true, {}, {}, {"p", false}},
      {"recover-all off: unhealthy subsets unmarked", {{"p", half}}, 80, "RECOVER_ALL", Dst("p", 100, 0), false, {}, {},
       {"p", false}},
      {"recover-all off: no degrade to the next priority", {{"p", none}, {"n", whole}}, 50, "TO_NEXT_PRIORITY",
       Dst("p", 100, 0) + "," + Dst("n", 1, 1), false, {}, {}, {"p", false}},
      // Weight-1 subsets: 1 × 0.5 / 0.8 and 0.3 × 1 / 0.8 both cut to 0, so the output sums to 0 and nothing is
      // left to draw from.
      {"a degrade output of weight 0 takes its first cluster", {{"p", half}, {"q", half}, {"n", whole}}, 80,
       "PART_TO_NEXT_PRIORITY", Dst("p", 1, 0) + "," + Dst("q", 1, 0) + "," + Dst("n", 1, 1), true, {}, {}, {"p", false}},
  };
  for (const auto& c : cases) {
    // Set in every case, because a case that turns recovery off would otherwise affect those after
    // it. `Make` follows so that the new router starts with the setting.
    env.Router().SetEnableRecoverAll(c.recoverAll);
    auto rand = std::make_shared<rt::ScriptedRand>(c.draws);
    Make(rand);
    // A service of its own per case: the groups differ, and clusters cached for one case must not
    // reach the next. It has to live as long as `l`, which refers to it.
    rt::Service svc = Groups(c.groups);
    Lookup l(svc, Caller(), DegradeRule(c.threshold, c.action, c.destinations));
    auto r = l.Run(*router);
    // Fatal checks, since the lines below dereference the result and its cluster and read the
    // first id.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ASSERT_TRUE(r->OutputCluster) << c.name;
    const auto ids = rt::Ids(*r->OutputCluster);
    ASSERT_FALSE(ids.empty()) << c.name;
    // One instance is enough to name the group, because each destination selects on a single value
    // of g.
    const Pick got{svc.Instance(ids.front())->GetMetadata().at("g"),
                   r->OutputCluster->HasLimitedInstances && r->OutputCluster->RecoverWithUnhealthy};
    EXPECT_EQ(got, c.want) << c.name;
    // The bound is the sum of the weights after degrading, so it catches a wrong calculation even
    // when the draw happens to land in the right cluster.
    EXPECT_EQ(rand->Bounds(), c.wantBounds) << c.name;
    EXPECT_EQ(rand->Left(), 0u) << c.name;
  }
}

// ---- the failure text ------------------------------------------------------------------------------
// The rule comes as the local cache prepares it, so destinations without a priority carry 9.

TEST_F(RuleRouter, TheFailureTextNamesEveryPart) {
  // Gives the tier condition of the second route its value. The caller has tier=prod, so that
  // source matches and the lookup gets as far as the destinations.
  env.System().SetVariable("ROUTE_ENV", "prod");
  Make();
  auto log = rt::CaptureBaseLog();
  // Each piece is there to fill one part of the text. In the first route, one source names another
  // service and one takes a pattern that does not compile. The second route's source matches, but
  // its destinations have weight 0, no instance, and a broken pattern in turn.
  const std::string rule = R"({"inbounds":[)"
                           R"({"sources":[{"service":"other","namespace":"*"},)"
                           R"({"service":"caller","namespace":"*","metadata":{"k":{"type":"REGEX","valueType":"PARAMETER"}}}],)"
                           R"("destinations":[{"weight":100}]},)"
                           R"({"sources":[{"service":"*","namespace":"*","metadata":{"tier":{"valueType":"VARIABLE","value":"ROUTE_ENV"}}}],)"
                           R"("destinations":[{"weight":0,"transfer":"t"},)"
                           R"({"metadata":{"env":{"value":"none"}},"weight":10},)"
                           R"({"metadata":{"env":{"type":"REGEX","valueType":"PARAMETER"}},"weight":10}]}]})";
  // The two broken patterns come from the caller through PARAMETER, so they are found during the
  // lookup and reported as parts of a failed match. A broken pattern written in the rule itself
  // gives `ErrCodeInvalidRule`, as the last test shows.
  Lookup l(callee, Caller("caller-ns", {{"env", "[bad"}, {"k", "(bad"}, {"tier", "prod"}}), rule);
  auto r = l.Run(*router);
  ASSERT_FALSE(r);
  const model::SDKError* e = model::AsSDKError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode(), model::ErrCodeRouteRuleNotMatch);
  EXPECT_EQ(e->Cause(), nullptr);
  // Compared as a whole, so order and punctuation matter. Maps print with sorted keys, which puts
  // "(bad" before "[bad", and a zero weight is written out rather than omitted.
  const std::string want =
      "route rule not match, rule status: dstRuleFail, "
      "sourceService {service: caller, namespace: caller-ns, metadata: map[env:[bad k:(bad tier:prod]}, "
      "used variables map[ROUTE_ENV:******], "
      "dstService {service: callee, namespace: ns}, "
      R"(notMatchedSource is {"sources":[{"service":"other","namespace":"*"}]}, )"
      R"(invalidRegexSource is {"sources":[{"service":"caller","namespace":"*","metadata":{"k":{"type":"REGEX","valueType":"PARAMETER"}}}]}, )"
      R"(matchedSource is {"sources":[{"service":"*","namespace":"*","metadata":{"tier":{"value":"ROUTE_ENV","valueType":"VARIABLE"}}}]}, )"
      R"(notMatchedDestination is {"destinations":[{"metadata":{"env":{"value":"none"}},"priority":9,"weight":10}]}, )"
      R"(invalidRegexDestination is {"destinations":[{"metadata":{"env":{"type":"REGEX","valueType":"PARAMETER"}},"priority":9,"weight":10}]}, )"
      R"(zeroWeightDestination is {"destinations":[{"priority":9,"weight":0,"transfer":"t"}]}, )"
      R"~(regexCompileErrors is {"(bad":"invalid regular expression: missing closing )","[bad":"invalid regular expression: missing closing ]"}, )~"
      "please check your route rule of service ns:callee";
  EXPECT_EQ(e->ErrorDetail(), want);
  EXPECT_TRUE(log->Contains(want)) << "the text is also logged";
  // Must hold before the next line dereferences the pointer.
  ASSERT_TRUE(l.info.EnvironmentVariables);
  EXPECT_EQ(l.info.EnvironmentVariables->at("ROUTE_ENV"), "prod") << "the route info keeps the value itself";
}

// A rule can name any variable of the process: its value must stay out of errors and logs, also
// when it is a pattern that does not compile.
TEST_F(RuleRouter, AVariablesValueNeverReachesAnErrorOrTheLog) {
  ::setenv("RULEBASE_TEST_SECRET", "s3cr3t-(value", 1);
  // Makes a new router once the variable is in the environment; the log is captured after that, so
  // it holds only what the lookups write.
  Make();
  auto log = rt::CaptureBaseLog();
  // The variable's value has an unclosed parenthesis. As an exact value it simply matches nobody;
  // as a REGEX it fails to compile, and compile errors are reported with the pattern they concern,
  // which is the second way the value could get out.
  const std::string conds[] = {
      R"({"env":{"valueType":"VARIABLE","value":"RULEBASE_TEST_SECRET"}})",
      R"({"env":{"type":"REGEX","valueType":"VARIABLE","value":"RULEBASE_TEST_SECRET"}})",
  };
  for (const auto& cond : conds) {
    // Sources and destinations resolve their conditions at different stages, so each condition is
    // tried in both places, four lookups in all.
    for (const char* where : {"sources", "destinations"}) {
      const std::string route = std::string(where) == "sources"
                                    ? R"({"sources":[{"service":"*","namespace":"*","metadata":)" + cond + R"(}],"destinations":[{"weight":1}]})"
                                    : R"({"destinations":[{"metadata":)" + cond + R"(,"weight":1}]})";
      // The caller has an env key, so the source condition fails because of the variable's value
      // and not because the key is missing.
      Lookup l(callee, Caller("caller-ns", {{"env", "prod"}}), R"({"inbounds":[)" + route + "]}");
      auto r = l.Run(*router);
      ASSERT_FALSE(r) << cond << " in " << where;
      const std::string text = r.error().Text();
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
      // Hiding the value must not hide the variable: the name is what lets an operator find the
      // rule at fault.
      EXPECT_NE(text.find("RULEBASE_TEST_SECRET"), std::string::npos) << "the name is shown: " << text;
    }
  }
  // Goes through all lines captured during the four lookups, not just the failure texts checked
  // above.
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  // Keeps the loop above from passing on an empty log: something about the variable must have been
  // written.
  EXPECT_TRUE(log->Contains("RULEBASE_TEST_SECRET"));
  ::unsetenv("RULEBASE_TEST_SECRET");
}

TEST_F(RuleRouter, ParameterChecksComeFirst) {
  // The broken pattern is a fixed part of the rule. `Rule` still returns the rule, so the error
  // comes from the lookup, with a code different from that of a rule that does not match.
  Lookup bad(callee, Caller(), R"({"inbounds":[{"destinations":[{"metadata":{"k":{"type":"REGEX","value":"(a"}}}]}]})");
  auto r = bad.Run(*router);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::GetErrorCodeFromError(&r.error()), model::ErrCodeInvalidRule);
  // Has no `DestService`, which must be answered with an invalid-argument error and not with a
  // lookup.
  RouteInfo noDst;
  auto none = router->GetFilteredInstances(noDst, callee.Clusters(), callee.Whole());
  ASSERT_FALSE(none);
  EXPECT_EQ(model::GetErrorCodeFromError(&none.error()), model::ErrCodeAPIInvalidArgument);
  EXPECT_EQ(router->Name(), "ruleBasedRouter");
  EXPECT_EQ(router->Type(), 4099);
  // The id that `Make` passes through the init context, which shows that `Init` stores it.
  EXPECT_EQ(router->ID(), 5);
  EXPECT_EQ(matchResultToPresent(noRouteRule), "noRouteRule");
  EXPECT_EQ(matchResultToPresent(sourceRuleFail), "sourceRuleFail");
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::rulebase
