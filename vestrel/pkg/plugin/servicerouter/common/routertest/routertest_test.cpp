/*
 * Checks the router test fixtures by building from them and reading the results back: rows through
 * instance sets and getters, JSON snippets through route rules, random sources through their
 * draws, and the plugin environment through its init context. Where a helper reports misuse as a
 * non-fatal failure, the test expects that failure by part of its message, so changing the wording
 * in a helper can break a case here. Each test builds its own objects and relies on no other test
 * having run.
 */
#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "v1/model/routing.pb.h"

namespace vestrel::plugin::servicerouter::common::routertest {
namespace {

using Ids_ = std::vector<std::string>;

// Each row field must reach the instance and put it in exactly the sets the cluster value's
// rules give; a field the fixture dropped shows as a row in the wrong sets.
TEST(RouterFixture, RowFieldsReachTheInstanceSets) {
  // Each row except "plain" sets a single field beside its id, so an id in the wrong set points
  // straight at the field responsible.
  Service svc("ns1", "callee",
              {{.id = "plain"},
               {.id = "isolated", .isolated = true},
               {.id = "zero", .weight = 0},
               {.id = "sick", .healthy = false},
               {.id = "open", .breaker = model::Status::Open},
               {.id = "half", .breaker = model::Status::HalfOpen},
               {.id = "closed", .breaker = model::Status::Close}});
  auto whole = svc.Whole();
  struct Case {
    Set set;
    Ids_ want;
  };
  // Read downwards, each set loses rows for one reason: Selectable drops "isolated" and "zero",
  // the next drops "sick", Available drops "open" and Healthy drops "half". The wanted ids are in
  // alphabetical order because Ids sorts.
  const Case cases[] = {
      {Set::All, {"closed", "half", "isolated", "open", "plain", "sick", "zero"}},
      {Set::Selectable, {"closed", "half", "open", "plain", "sick"}},
      {Set::SelectableWithoutUnhealthy, {"closed", "half", "open", "plain"}},
      {Set::Available, {"closed", "half", "plain"}},
      {Set::Healthy, {"closed", "plain"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(*whole, c.set), c.want) << static_cast<int>(c.set);
    // Count asks the set itself instead of listing ids, so the two readers are checked against
    // each other.
    EXPECT_EQ(Count(*whole, c.set), static_cast<int>(c.want.size())) << static_cast<int>(c.set);
  }
  EXPECT_EQ(ChoiceIds(*whole), (Ids_{"closed", "half", "plain"})) << "an unmarked cluster offers its available set";
}

TEST(RouterFixture, RowValuesAreTheInstancesOwn) {
  Service svc("ns1", "callee",
              {{.id = "a",
                .host = "192.168.1.7",
                .port = 9090,
                .weight = 300,
                .metadata = {{"env", "prod"}},
                .region = "r",
                .zone = "z",
                .campus = "c",
                .detector = model::DetectorStatus::Dead,
                .dynamicWeight = 7},
               {.id = "b"}});
  auto a = svc.Instance("a");
  // Instance answers null on a miss, and the lines below dereference the result, so the test has
  // to stop here.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetHost(), "192.168.1.7");
  EXPECT_EQ(a->GetPort(), 9090u);
  EXPECT_EQ(a->GetWeight(), 300);
  EXPECT_EQ(a->GetDynamicWeight(), 7);
  EXPECT_EQ(a->GetMetadata(), (model::StringMap{{"env", "prod"}}));
  EXPECT_EQ(a->GetRegion() + "/" + a->GetZone() + "/" + a->GetCampus(), "r/z/c");
  ASSERT_TRUE(a->GetOutlierDetectorStatus());
  EXPECT_EQ(a->GetOutlierDetectorStatus()->GetStatus(), model::DetectorStatus::Dead);
  EXPECT_EQ(a->GetNamespace(), "ns1");
  EXPECT_EQ(a->GetService(), "callee");
  auto b = svc.Instance("b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->GetHost().empty());
  // Row "b" names no host and sits at position 1, so it gets the derived 10.0.0.2.
  EXPECT_NE(b->GetHost(), a->GetHost());
  EXPECT_FALSE(b->GetCircuitBreakerStatus());
  EXPECT_FALSE(b->GetOutlierDetectorStatus());
  EXPECT_EQ(svc.Clusters()->GetServiceKey(), (model::ServiceKey{"ns1", "callee"}));
  // The macro absorbs the failure Instance raises and passes only if the message contains this
  // text.
  EXPECT_NONFATAL_FAILURE((void)svc.Instance("c"), "no instance c");
}

TEST(RouterFixture, RowsCopiesTheModelRow) {
  auto rows = Concat(Rows(3, "h", {.metadata = {{"env", "prod"}}}), Rows(2, "u", {.healthy = false}));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].id, "h0");
  EXPECT_EQ(rows[2].id, "h2");
  EXPECT_EQ(rows[4].id, "u1");
  EXPECT_EQ(rows[1].metadata.at("env"), "prod");
  EXPECT_FALSE(rows[3].healthy);
  Service svc("ns", "s", rows);
  // The unhealthy "u" rows fall out of this set and the three "h" rows stay, which shows that both
  // model rows reached the service.
  EXPECT_EQ(Ids(*svc.Whole(), Set::SelectableWithoutUnhealthy), (Ids_{"h0", "h1", "h2"}));
}

TEST(RouterFixture, RouteRulesFromJson) {
  struct Case {
    std::string name;
    std::string json;
    bool parses;
    // Read only when `parses` is true; a snippet that does not parse leaves no rule to validate.
    bool validates;
  };
  const Case cases[] = {
      {"a plain route", R"({"inbounds":[{"destinations":[{"metadata":{"env":{"value":"prod"}}}]}]})", true, true},
      {"a text regex",
       R"({"outbounds":[{"sources":[{"metadata":{"k":{"type":"REGEX","value":"^a.*"}}}],"destinations":[{}]}]})", true,
       true},
      {"a broken regex", R"({"inbounds":[{"destinations":[{"metadata":{"k":{"type":"REGEX","value":"(a"}}}]}]})", true,
       false},
      {"a variable without name",
       R"({"inbounds":[{"destinations":[{"metadata":{"k":{"valueType":"VARIABLE"}}}]}]})", true, false},
      {"not a routing record", R"({"inbounds":"x"})", false, false},
      {"not JSON", R"({)", false, false},
  };
  for (const auto& c : cases) {
    auto rule = RouteRule("ns", "svc", c.json);
    ASSERT_EQ(rule.has_value(), c.parses) << c.name;
    // Reached without a rule only for the cases that expect a parse failure, since the assertion
    // above stops on any mismatch.
    if (!rule) continue;
    EXPECT_TRUE((*rule)->IsInitialized()) << c.name;
    EXPECT_EQ(!(*rule)->GetValidateError().has_value(), c.validates) << c.name;
    ASSERT_NE(RoutingOf(**rule), nullptr) << c.name;
    EXPECT_EQ((*rule)->GetNamespace(), "ns");
    EXPECT_EQ((*rule)->GetService(), "svc");
  }
  // Taken by index, so the text regex case must remain second in the table.
  auto regex = RouteRule("ns", "svc", cases[1].json);
  ASSERT_TRUE(regex);
  EXPECT_TRUE((*regex)->GetRuleCache()->GetRegexMatcher("^a.*")) << "TEXT patterns are compiled when the rule is made";
  EXPECT_EQ(RoutingOf(**regex)->outbounds(0).sources(0).metadata().at("k").type(), api::v1::model::MatchString::REGEX);
  auto pending = UninitialisedRouteRule("ns", "svc");
  EXPECT_FALSE(pending->IsInitialized());
}

TEST(RouterFixture, ScriptedRandAnswersInOrderAndRecordsBounds) {
  // The values sit on the edges of their bounds: 3 is the largest below 4, 0 the only one below 1,
  // and 99 the largest below 100.
  ScriptedRand r({3, 0, 99});
  EXPECT_EQ(r.Intn(4), 3);
  EXPECT_EQ(r.Intn(1), 0);
  EXPECT_EQ(r.Left(), 1u);
  EXPECT_EQ(r.Intn(100), 99);
  // Compared before the failing draw below, which would add a 5 to the recorded bounds.
  EXPECT_EQ(r.Bounds(), (std::vector<int64_t>{4, 1, 100}));
  EXPECT_NONFATAL_FAILURE((void)r.Intn(5), "after the 3 scripted values");
  // A value equal to its bound is already out of range.
  ScriptedRand tooBig({4});
  EXPECT_NONFATAL_FAILURE((void)tooBig.Intn(4), "not in [0, 4)");
}

TEST(RouterFixture, SeededRandRepeatsItsDraws) {
  auto a = SeededRand(42);
  auto b = SeededRand(42);
  std::vector<int64_t> da, db;
  // Drawing from both in turn would expose any state shared between the two generators.
  for (int i = 0; i < 50; ++i) {
    da.push_back(a->Intn(1000));
    db.push_back(b->Intn(1000));
  }
  EXPECT_EQ(da, db);
  std::map<int64_t, int> seen;
  for (int64_t v : da) ++seen[v];
  // A constant source would give one distinct value; at least 31 out of 50 leaves room for up to
  // 19 chance repeats.
  EXPECT_GT(seen.size(), 30u) << "the draws vary";
}

TEST(RouterFixture, PluginEnvGivesADefaultedConfiguration) {
  PluginEnv env;
  EXPECT_TRUE(env.Router().IsEnableRecoverAll());
  EXPECT_EQ(env.Router().GetPercentOfMinInstances(), 0.0);
  env.System().SetVariable("X", "y");
  // An index other than the default 1 shows that the argument is passed on.
  auto ctx = env.Context(7);
  EXPECT_EQ(ctx.PluginIndex, 7);
  EXPECT_EQ(ctx.Config, env.Config.get());
  EXPECT_EQ(ctx.ValueCtx, env.ValueCtx.get());
  EXPECT_EQ(ctx.Config->GetGlobal()->GetSystem()->GetVariable("X"), "y");
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::common::routertest
