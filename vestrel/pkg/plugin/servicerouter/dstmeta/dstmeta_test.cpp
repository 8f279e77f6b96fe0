/*
 * Runs the destination metadata router on its own, in a chain behind the rule router, and from
 * many threads at once. The single-router tests build a small service, put a request with metadata
 * into a RouteInfo, call the router and compare the ids, the error and the flag left on the
 * RouteInfo. The chain tests also set a filter-only router on the RouteInfo rather than in the
 * router list, so that processServiceRouters runs it last. The concurrent test takes single-thread
 * answers on a separate cache as its reference and checks each threaded answer against them.
 */
#include "vestrel/pkg/plugin/servicerouter/dstmeta/dstmeta.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"
#include "vestrel/pkg/plugin/servicerouter/filteronly/filteronly.h"
#include "vestrel/pkg/plugin/servicerouter/rulebase/rulebase.h"

namespace vestrel::plugin::servicerouter::dstmeta {
namespace {

namespace rt = common::routertest;
using model::testutil::Outcome;
using model::testutil::OutcomeOf;
using Ids = std::vector<std::string>;

using model::testutil::FailsWith;

// The text names callee in ns and env:prod, so it fits just those tests that look up that service
// with that one pair.
const std::string kMismatch = "dstmeta not match, dstService callee(namespace ns), metadata is map[env:prod]";

// One row of the table test: the instances, the lookup with its fallback settings, and the
// expected answer. A row that leaves out the trailing fields gets their defaults, so each failing
// row expects the flag to be false.
struct Case {
  std::string name;
  std::vector<rt::Row> rows;
  model::StringMap requested;
  bool failOver = false;
  // Copied to FailOverDefaultMeta.Type. The table uses 1 to 3 for the working fallbacks and 4 for
  // a value the router must refuse; 0 goes with rows that have failOver off.
  model::FailOverHandler kind = 0;
  // Copied to FailOverDefaultMeta.Meta; fallback 3 matches on it, and refuses it when it is empty
  // or has an empty key.
  model::StringMap custom;
  bool incomingWantsTest = false;  // an earlier router required env=test
  // Compared on success only. The ids are listed alphabetically, even where the rows stand in
  // another order.
  Ids want;
  // A default Outcome has ok set and means the lookup must succeed; its ok field picks the branch
  // in the loop below.
  Outcome wantError;
  bool wantIgnoreFilterOnly = false;
};

TEST(DstMetaRouter, NarrowsToTheRequestedMetadataWithItsFallbacks) {
  // With env=prod requested, only prod matches. Under fallback 2 both bare and other would lack
  // the env key, but the row that uses this table with fallback 2 also carries an env=test
  // condition, which makes excluding env impossible.
  const std::vector<rt::Row> mixed = {{.id = "prod", .metadata = {{"env", "prod"}}},
                                      {.id = "test", .metadata = {{"env", "test"}}},
                                      {.id = "bare"},
                                      {.id = "other", .metadata = {{"app", "x"}}}};
  // Nothing here has env=prod, so the answer depends on the fallback alone: 1 gives all three, 2
  // leaves bare as the one without env, and 3 with env=test gives test and test2.
  const std::vector<rt::Row> noProd = {{.id = "test", .metadata = {{"env", "test"}}},
                                       {.id = "test2", .metadata = {{"env", "test"}}},
                                       {.id = "bare"}};
  // Each instance has an env key, so fallback 2 has nothing left to choose and the lookup ends in
  // the ordinary mismatch error.
  const std::vector<rt::Row> allCarryEnv = {{.id = "test", .metadata = {{"env", "test"}}},
                                            {.id = "dev", .metadata = {{"env", "dev"}}}};
  // Unhealthy and isolated matches differ: an unhealthy prod is still returned, as it stays
  // selectable, while an isolated one counts as absent and gives the mismatch. Settings that are
  // themselves wrong, such as an empty Meta, give 1001 instead of 1019.
  const Case cases[] = {
      {"the one healthy match", mixed, {{"env", "prod"}}, false, 0, {}, false, {"prod"}, Outcome{}},
      {"an unhealthy match: the check falls back to the selectable set",
       {{.id = "prod", .healthy = false, .metadata = {{"env", "prod"}}}, {.id = "test", .metadata = {{"env", "test"}}}},
       {{"env", "prod"}}, false, 0, {}, false, {"prod"}, Outcome{}},
      {"an isolated match is no match",
       {{.id = "prod", .isolated = true, .metadata = {{"env", "prod"}}}, {.id = "test", .metadata = {{"env", "test"}}}},
       {{"env", "prod"}}, false, 0, {}, false, {}, FailsWith(1019, kMismatch)},
      {"no match and no fallback", noProd, {{"env", "prod"}}, false, 0, {}, false, {}, FailsWith(1019, kMismatch)},
      {"fallback 1: the whole cluster", noProd, {{"env", "prod"}}, true, 1, {}, false, {"bare", "test", "test2"}, Outcome{},
       true},
      {"fallback 2: the instances without the keys", noProd, {{"env", "prod"}}, true, 2, {}, false, {"bare"}, Outcome{}, true},
      {"fallback 2 when every instance carries the key", allCarryEnv, {{"env", "prod"}}, true, 2, {}, false, {},
       FailsWith(1019, kMismatch)},
      {"fallback 3: the custom metadata", noProd, {{"env", "prod"}}, true, 3, {{"env", "test"}}, false, {"test", "test2"},
       Outcome{}, true},
      {"fallback 3 matching nothing", noProd, {{"env", "prod"}}, true, 3, {{"env", "none"}}, false, {}, FailsWith(1019, kMismatch)},
      {"fallback 3 with an empty Meta", noProd, {{"env", "prod"}}, true, 3, {}, false, {},
       FailsWith(1001, "fail to validate GetOneInstanceRequest", {"failOverDefaultMeta is empty"})},
      {"fallback 3 with an empty key", noProd, {{"env", "prod"}}, true, 3, {{"", "x"}}, false, {},
       FailsWith(1001, "fail to validate GetOneInstanceRequest", {"failOverDefaultMeta has empty key"})},
      {"fallback kind 4", noProd, {{"env", "prod"}}, true, 4, {}, false, {},
       FailsWith(1001, "fail to enable failOverDefaultMeta", {"failOverDefaultMeta Type not match"})},
      {"an earlier router's condition refuses the pair", mixed, {{"env", "prod"}}, false, 0, {}, true, {},
       FailsWith(1019, kMismatch)},
      {"an earlier router's condition, fallback 1 keeps it", mixed, {{"env", "prod"}}, true, 1, {}, true, {"test"},
       Outcome{}, true},
      {"an earlier router's condition, fallback 2 cannot exclude the key", mixed, {{"env", "prod"}}, true, 2, {}, true, {},
       FailsWith(1019,
            "map[env:prod] is not allowed to exclude in cluster {metadataNeedToMatch: env:test, metadataNeedToDisMatch: , "
            "metaKeyNeed: , metaKeyNoNeed:  location: , hasLimitedInstances: false, recoverWithUnhealthy: false, value: nil}")},
      {"an earlier router's condition, fallback 3 with another value", mixed, {{"env", "prod"}}, true, 3, {{"env", "dev"}},
       true, {},
       FailsWith(1019,
            "map[env:dev] is not allowed in cluster {metadataNeedToMatch: env:test, metadataNeedToDisMatch: , "
            "metaKeyNeed: , metaKeyNoNeed:  location: , hasLimitedInstances: false, recoverWithUnhealthy: false, value: nil}")},
  };
  for (const auto& c : cases) {
    rt::Service svc("ns", "callee", c.rows);
    model::ServiceInfo dst("callee", "ns", c.requested);
    RouteInfo info;
    // The RouteInfo holds a plain pointer, so dst has to live until the last check of this round.
    info.DestService = &dst;
    info.EnableFailOverDefaultMeta = c.failOver;
    info.FailOverDefaultMeta.Type = c.kind;
    info.FailOverDefaultMeta.Meta = c.custom;
    auto in = svc.Whole();
    // Puts the incoming cluster in the state a previous router would hand over. The composed value
    // is rebuilt after the pair is added, so that it includes env:test, as the refusal texts in
    // the table show.
    if (c.incomingWantsTest) {
      ASSERT_TRUE(in->AddMetadataNeedToMatchWithCheck("env", "test").allowed);
      in->ReloadComposeMetaValueNeedToMatch();
    }
    InstancesFilter router;
    // Enable has to accept even the rows that fail later: it looks for requested metadata, while
    // bad fallback settings surface in GetFilteredInstances.
    ASSERT_TRUE(router.Enable(info, svc.Clusters())) << c.name;
    auto r = router.GetFilteredInstances(info, svc.Clusters(), in);
    if (c.wantError.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(rt::Ids(*r->OutputCluster), c.want) << c.name;
      // The router must narrow a cluster of its own; handing back the incoming pointer would mean
      // that the caller's cluster was changed.
      EXPECT_NE(r->OutputCluster, in) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The error is wrapped in a Status because OutcomeOf takes one; the comparison then covers
      // the whole outcome and not just the code.
      EXPECT_EQ(OutcomeOf(cx_common::Status(std::unexpected(r.error()))), c.wantError) << c.name;
    }
    // Checked after failures too: the flag is expected only where a fallback supplied the answer.
    // A direct match leaves it false, so the filter-only step still runs.
    EXPECT_EQ(info.IgnoreFilterOnlyOnEndChain(), c.wantIgnoreFilterOnly) << c.name;
  }
}

// Enable is advice to the chain and not a guard: called directly without metadata, the router
// still answers with all instances. A RouteInfo without a destination service is an invalid
// argument.
TEST(DstMetaRouter, OnlyForALookupWithMetadata) {
  rt::Service svc("ns", "callee", {{.id = "a", .metadata = {{"env", "prod"}}}, {.id = "b"}});
  model::ServiceInfo plain("callee", "ns");
  RouteInfo info;
  info.DestService = &plain;
  InstancesFilter router;
  EXPECT_FALSE(router.Enable(info, svc.Clusters()));
  auto r = router.GetFilteredInstances(info, svc.Clusters(), svc.Whole());
  ASSERT_TRUE(r) << "a direct call without metadata gets the plain copy";
  EXPECT_EQ(rt::Ids(*r->OutputCluster), (Ids{"a", "b"}));
  RouteInfo none;
  auto missing = router.GetFilteredInstances(none, svc.Clusters(), svc.Whole());
  ASSERT_FALSE(missing);
  EXPECT_EQ(model::GetErrorCodeFromError(&missing.error()), model::ErrCodeAPIInvalidArgument);
  EXPECT_EQ(router.Name(), "dstMetaRouter");
  // The number is written out so that a change of the plugin type constant is noticed here.
  EXPECT_EQ(router.Type(), 4099);
}

// The capture has to start before the lookup. Instance a carries no metadata, so env=prod matches
// nothing and no fallback is set up.
TEST(DstMetaRouter, TheMismatchIsLogged) {
  auto log = rt::CaptureBaseLog();
  rt::Service svc("ns", "callee", {{.id = "a"}});
  model::ServiceInfo dst("callee", "ns", {{"env", "prod"}});
  RouteInfo info;
  info.DestService = &dst;
  InstancesFilter router;
  ASSERT_FALSE(router.GetFilteredInstances(info, svc.Clusters(), svc.Whole()));
  EXPECT_TRUE(log->Contains("4 " + kMismatch)) << "at error level";
}

// In a chain behind the rule router: the metadata narrows the rule's cluster, the filter-only
// router still ends the chain, and a pair the rule's cluster excludes is refused.
TEST(DstMetaRouter, BehindTheRuleRouterInAChain) {
  rt::Service svc("ns", "callee",
                  {{.id = "p1", .metadata = {{"env", "prod"}, {"v", "1"}}},
                   {.id = "p2", .metadata = {{"env", "prod"}, {"v", "2"}}},
                   {.id = "t1", .metadata = {{"env", "test"}, {"v", "1"}}}});
  // The rule keeps the env=prod instances, p1 and p2, as the cluster that the metadata router
  // receives.
  auto rule = rt::RouteRule("ns", "callee", R"({"inbounds":[{"destinations":[{"metadata":{"env":{"value":"prod"}},"weight":1}]}]})");
  ASSERT_TRUE(rule);
  rt::PluginEnv env;
  rulebase::RuleBasedInstancesFilter ruleRouter;
  ASSERT_TRUE(ruleRouter.Init(env.Context(1)));
  InstancesFilter metaRouter;
  ASSERT_TRUE(metaRouter.Init(env.Context(2)));
  filteronly::InstancesFilter last;
  ASSERT_TRUE(last.Init(env.Context(3)));
  // The want field holds either the one expected id or the text 1019, which marks a refused
  // lookup.
  struct Chained {
    model::StringMap requested;
    std::string want;
  };
  // Within the rule's cluster v=1 leaves p1 and v=2 leaves p2. Asking for env=test contradicts the
  // rule's env=prod, so t1 must not come back although it matches the request.
  const Chained cases[] = {{{{"v", "1"}}, "p1"}, {{{"v", "2"}}, "p2"}, {{{"env", "test"}}, "1019"}};
  for (const auto& c : cases) {
    model::ServiceInfo dst("callee", "ns", c.requested);
    RouteInfo info;
    info.DestService = &dst;
    info.DestRouteRule = *rule;
    // The filter-only router is given here and not in the list below, so it runs as the closing
    // step of the chain.
    info.FilterOnlyRouter = &last;
    auto r = processServiceRouters({&ruleRouter, &metaRouter}, info, svc.Clusters(), svc.Whole());
    if (c.want == "1019") {
      ASSERT_FALSE(r);
      EXPECT_EQ(model::GetErrorCodeFromError(&r.error()), model::ErrCodeDstMetaMismatch);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(*r);
    EXPECT_EQ(rt::Ids(*(*r)->OutputCluster), (Ids{c.want}));
    EXPECT_TRUE(info.IgnoreFilterOnlyOnEndChain()) << "the filter-only router ran at the end and set it";
  }
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::dstmeta

namespace vestrel::plugin::servicerouter::dstmeta {
namespace {

// Sixteen threads route over one service's cluster cache at once, each through the rule router,
// this router and the filter-only router: the first lookups of each key build its cluster
// concurrently, the later ones find it. Every answer must be the one a single thread gets.
TEST(RoutersConcurrently, SixteenThreadsShareTheClusters) {
  std::vector<rt::Row> rows;
  for (int i = 0; i < 24; ++i) {
    // Of the 24 rows, 0, 5, 10, 15 and 20 are unhealthy. Env follows i mod 2 and v follows i mod
    // 3, so each of the six pairs occurs four times; env=prod with v=1 is 1, 7, 13 and 19.
    rows.push_back({.id = "i" + std::to_string(i),
                    .healthy = i % 5 != 0,
                    .metadata = {{"env", i % 2 ? "prod" : "test"}, {"v", std::to_string(i % 3)}}});
  }
  rt::Service svc("ns", "callee", rows);
  struct Route {
    std::string rule;
    model::StringMap requested;
  };
  // The routes cover a plain match, an inverted one, two weighted destinations without requested
  // metadata, and a health threshold with a degrade action, so different kinds of cluster are
  // built side by side.
  const std::vector<Route> routes = {
      {R"({"inbounds":[{"destinations":[{"metadata":{"env":{"value":"prod"}},"weight":1}]}]})", {{"v", "1"}}},
      {R"({"inbounds":[{"destinations":[{"metadata":{"env":{"value":"prod"}},"weight":1,"invert_match":true}]}]})",
       {{"v", "2"}}},
      {R"({"inbounds":[{"destinations":[{"metadata":{"v":{"type":"REGEX","value":"[01]"}},"weight":3},)"
       R"({"metadata":{"env":{"value":"test"}},"weight":1}]}]})",
       {}},
      {R"({"inbounds":[{"healthThreshold":90,"degradeAction":"PART_TO_UNHEALTHY",)"
       R"("destinations":[{"metadata":{"v":{"type":"INVERT_EXACT","value":"0"}},"weight":10}]}]})",
       {{"env", "prod"}}},
  };
  // Parallel to routes: rules[k] belongs to routes[k], and both are only read once the threads
  // run.
  std::vector<std::shared_ptr<const model::ServiceRule>> rules;
  for (const auto& r : routes) {
    auto rule = rt::RouteRule("ns", "callee", r.rule);
    ASSERT_TRUE(rule);
    rules.push_back(*rule);
  }
  rt::PluginEnv env;
  rulebase::RuleBasedInstancesFilter ruleRouter;
  ASSERT_TRUE(ruleRouter.Init(env.Context(1)));
  ruleRouter.SetRandSource(rt::SeededRand(7));
  InstancesFilter metaRouter;
  ASSERT_TRUE(metaRouter.Init(env.Context(2)));
  filteronly::InstancesFilter last;
  ASSERT_TRUE(last.Init(env.Context(3)));

  // Makes one lookup and turns it into a string. The RouteInfo and the chain are local to the
  // call, so threads share just the routers, the rules and the service's clusters. A failure
  // becomes the text "error", which no reference set may contain, so it also fails the threaded
  // check.
  auto route = [&](const rt::Service& over, size_t k) -> std::string {
    model::ServiceInfo dst("callee", "ns", routes[k].requested);
    RouteInfo info;
    info.DestService = &dst;
    info.DestRouteRule = rules[k];
    info.FilterOnlyRouter = &last;
    std::vector<ServiceRouter*> chain{&ruleRouter};
    // The route with no requested metadata leaves the metadata router out, as Enable refuses it.
    if (metaRouter.Enable(info, over.Clusters())) chain.push_back(&metaRouter);
    auto r = processServiceRouters(chain, info, over.Clusters(), over.Whole());
    if (!r || !*r || !(*r)->OutputCluster) return "error";
    std::string ids;
    for (const auto& id : rt::Ids(*(*r)->OutputCluster)) ids += id + ",";
    return ids;
  };
  // What each route can answer, from one thread on a fresh cache of the same table.
  std::vector<std::set<std::string>> allowed(routes.size());
  {
    // A separate service keeps the cache of svc unfilled, so the threads below are the ones that
    // build its clusters.
    rt::Service alone("ns", "callee", rows);
    for (size_t k = 0; k < routes.size(); ++k) {
      // A weighted rule has more than one right answer, hence a set. With weights 3 and 1, forty
      // draws would miss the lighter destination with a chance of 0.75 to the power 40, about 1 in
      // 100000.
      for (int i = 0; i < 40; ++i) allowed[k].insert(route(alone, k));
      EXPECT_FALSE(allowed[k].contains("error")) << "route " << k;
    }
  }
  constexpr int kThreads = 16;
  constexpr int kLookups = 150;
  std::latch start(kThreads);
  // Sized up front with one slot per thread, so each thread appends to its own vector and no lock
  // is needed.
  std::vector<std::vector<std::pair<size_t, std::string>>> got(kThreads);
  {
    // Leaving this block joins the threads, which must happen before got is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLookups; ++i) {
          // Thread t starts at route t mod 4, so four threads begin on each route together and
          // race to build the same clusters.
          const size_t k = static_cast<size_t>(t + i) % routes.size();
          got[static_cast<size_t>(t)].emplace_back(k, route(svc, k));
        }
      });
    }
  }
  for (const auto& answers : got) {
    for (const auto& [k, ids] : answers) EXPECT_TRUE(allowed[k].contains(ids)) << "route " << k << " answered " << ids;
  }
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::dstmeta
