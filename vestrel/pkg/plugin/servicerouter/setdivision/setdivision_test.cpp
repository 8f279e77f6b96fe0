/*
 * Checks set routing with tables of callee rows, request metadata and caller metadata, comparing
 * the ids of the instances that remain and whether the nearby router is still on. One test covers
 * successful lookups, one covers errors with their exact text and log lines, and one runs lookups
 * from many threads over the same service. The first two call NearbyId before they initialise a
 * router, because Init reads the nearby router's id from the global registry.
 */
#include "vestrel/pkg/plugin/servicerouter/setdivision/setdivision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/registry.h"
#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"
#include "vestrel/pkg/plugin/servicerouter/nearbybase/nearbybase.h"

namespace vestrel::plugin::servicerouter::setdivision {
namespace {

namespace rt = common::routertest;
using Ids = std::vector<std::string>;

// A callee row with both set keys. The third argument lets a row carry a value such as "y", which
// names a set without taking part in it.
rt::Row InSet(std::string id, std::string name, std::string enabled = "Y") {
  return {.id = std::move(id), .metadata = {{"internal-enable-set", std::move(enabled)}, {"internal-set-name", std::move(name)}}};
}
// The same two keys as bare metadata, for the request or the caller.
model::StringMap Set(std::string name, std::string enabled = "Y") {
  return {{"internal-enable-set", std::move(enabled)}, {"internal-set-name", std::move(name)}};
}

// The nearby router registered once, as the program's plugin registration does, so that the
// set-division router finds its id.
int32_t NearbyId() {
  // A function-local static runs its initialiser once, however many tests call this, so the
  // plugins are not registered a second time.
  static const int32_t id = [] {
    Registry& r = Registry::Global();
    servicerouter::Register(r);
    r.RegisterConfigurablePlugin<ServiceRouter, nearbybase::NearbyBasedInstancesFilter>();
    auto got = r.GetPluginId(model::TypeServiceRouter, "nearbyBasedRouter");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return one. The caller's check for a positive id then stops the test.
    EXPECT_TRUE(got);
    return got ? *got : -1;
  }();
  return id;
}

// Covers the distinctions the router makes: two enabled instances in one group, one in that group
// with a lower-case "y", another group of the same area, another area, and an instance without set
// metadata.
const std::vector<rt::Row> kCallee = {InSet("s1a", "app.sz.1"), InSet("s1b", "app.sz.1"), InSet("s1y", "app.sz.1", "y"),
                                      InSet("s2", "app.sz.2"),  InSet("gz", "app.gz.1"),  {.id = "plain"}};
// Written in alphabetical order, not in row order, because the id lists are compared position by
// position.
const Ids kAll = {"gz", "plain", "s1a", "s1b", "s1y", "s2"};

TEST(SetDivisionRouter, RoutesInsideSets) {
  const int32_t nearby = NearbyId();
  ASSERT_GT(nearby, 0);
  struct Case {
    const char* name;
    std::vector<rt::Row> rows;
    model::StringMap request;
    // Empty means the lookup has no caller at all, which leaves SourceService unset.
    std::optional<model::StringMap> caller;
    Ids want;
    // Whether the nearby router is still switched on afterwards: true in the cases where the
    // cluster is passed on unchanged.
    bool nearbyOn;
  };
  // The fall-back case, traced: the caller is in "app.sz.1" and s2 in "app.sz.2" shows that set
  // "app" is in use. No callee is named "app.sz.1", so the name becomes "app.sz.*" and only star
  // remains. With s2 alone the same path ends in an empty list, which is still a success.
  const Case cases[] = {
      {"the request's set, without a caller set", kCallee, Set("app.sz.1"), std::nullopt, {"s1a", "s1b"}, false},
      {"the request's set wins over the caller's", kCallee, Set("app.sz.2"), Set("app.sz.1"), {"s2"}, false},
      {"a requested set without instances is handed on empty", kCallee, Set("app.sz.9"), std::nullopt, {}, false},
      {"the request without a set name: the caller's set", kCallee, {{"internal-enable-set", "Y"}}, Set("app.sz.1"),
       {"s1a", "s1b", "s1y"}, false},
      {"a lower-case y does not count", kCallee, Set("app.sz.1", "y"), std::nullopt, kAll, true},
      {"yes does not count", kCallee, {}, Set("app.sz.1", "yes"), kAll, true},
      {"no callee instance of the caller's set", kCallee, {}, Set("other.sz.1"), kAll, true},
      {"only set-disabled callees of the set", {InSet("s1y", "app.sz.1", "y"), {.id = "plain"}}, {}, Set("app.sz.1"),
       {"plain", "s1y"}, true},
      // The caller's own set is matched by name alone; only a requested set and the area need "Y".
      {"the caller's own group", kCallee, {}, Set("app.sz.1"), {"s1a", "s1b", "s1y"}, false},
      {"falls back to the area's * set", {InSet("s2", "app.sz.2"), InSet("star", "app.sz.*"), {.id = "plain"}}, {},
       Set("app.sz.1"), {"star"}, false},
      {"the fall-back is handed on even when empty", {InSet("s2", "app.sz.2")}, {}, Set("app.sz.1"), {}, false},
      {"group *: every group of the area", kCallee, {}, Set("app.sz.*"), {"s1a", "s1b", "s2"}, false},
      {"a two-part caller set counts as no set", kCallee, {}, Set("app.sz"), kAll, true},
      {"a one-part caller set counts as no set", kCallee, {}, Set("app"), kAll, true},
      {"no set anywhere", kCallee, {}, std::nullopt, kAll, true},
  };
  // One router serves all the cases, so state carried from one lookup to the next would show up as
  // a wrong result in a later case.
  SetEnableFilter router;
  rt::PluginEnv env;
  ASSERT_TRUE(router.Init(env.Context(9)));
  EXPECT_EQ(router.NearbyIndex(), nearby);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Service svc("ns", "svc", c.rows);
    const auto dst = svc.Info(c.request);
    // Declared outside the if because RouteInfo keeps a pointer to it, which must stay good until
    // the lookup is done.
    std::optional<model::ServiceInfo> src;
    if (c.caller) src = model::ServiceInfo("caller", "ns", *c.caller);
    RouteInfo info;
    info.DestService = &dst;
    if (src) info.SourceService = &*src;
    EXPECT_TRUE(router.Enable(info, svc.Clusters()));
    auto in = svc.Whole();
    auto r = router.GetFilteredInstances(info, svc.Clusters(), in);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->OutputCluster);
    // Holds for the pass-through cases too: the router hands out a new cluster even when it
    // narrows nothing.
    EXPECT_NE(r->OutputCluster, in);
    EXPECT_EQ(rt::Ids(*r->OutputCluster), c.want);
    EXPECT_EQ(r->Status, Normal);
    EXPECT_EQ(info.IsRouterEnable(nearby), c.nearbyOn);
  }
}

// Each case fails after set routing has begun. Names with a percent sign check that a set name is
// copied into the message and not read as a format.
TEST(SetDivisionRouter, FailuresNameTheSetAsItStands) {
  const int32_t nearby = NearbyId();
  auto logs = rt::CaptureBaseLog();
  struct Case {
    const char* name;
    std::vector<rt::Row> rows;
    model::StringMap request;
    model::StringMap caller;
    std::string inputRequires;  // an "internal-set-name" the input cluster already requires
    model::ErrCode code;
    std::string wantPrefix;
  };
  // In the first case the callee named "app" shares the caller's first part, so set routing
  // applies, but it has no area part, and gz is in another area; nothing is left for "app.sz.*".
  // In the contradicted cases the input already requires "app.sz.2", so adding any other name is
  // refused.
  const Case cases[] = {
      {"group * without callees in the area",
       {InSet("gz", "app.gz.1"), InSet("short", "app"), {.id = "plain"}}, {}, Set("app.sz.*"), "",
       model::ErrCodeAPIInstanceNotFound,
       "route set division with set group rule  not match, source set name is app.sz.*, not instances found in this set "
       "group,please check"},
      {"a percent sign is copied as text", {InSet("x", "app%d.gz.1")}, {}, Set("app%d.sz%s.*"), "",
       model::ErrCodeAPIInstanceNotFound,
       "route set division with set group rule  not match, source set name is app%d.sz%s.*, not instances found in this "
       "set group,please check"},
      {"a requested set the input contradicts", kCallee, Set("app.sz.1"), {}, "app.sz.2", model::ErrCodeDstMetaMismatch,
       "internal-set-name:app.sz.1 is not allowed in cluster {"},
      {"a caller set the input contradicts", kCallee, {}, Set("app.sz.1"), "app.sz.2", model::ErrCodeDstMetaMismatch,
       "internal-set-name:app.sz.1 is not allowed in cluster {"},
      {"a requested set with a percent sign", kCallee, Set("a%n.sz.1"), {}, "app.sz.2", model::ErrCodeDstMetaMismatch,
       "internal-set-name:a%n.sz.1 is not allowed in cluster {"},
  };
  SetEnableFilter router;
  rt::PluginEnv env;
  ASSERT_TRUE(router.Init(env.Context(9)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Service svc("ns", "svc", c.rows);
    auto in = svc.Whole();
    if (!c.inputRequires.empty()) {
      ASSERT_TRUE(in->AddMetadataNeedToMatchWithCheck("internal-set-name", c.inputRequires).allowed);
      // Needed after adding the requirement by hand, so that the router sees the input as really
      // narrowed to that set.
      in->ReloadComposeMetaValueNeedToMatch();
    }
    const auto dst = svc.Info(c.request);
    const model::ServiceInfo src("caller", "ns", c.caller);
    RouteInfo info;
    info.DestService = &dst;
    info.SourceService = &src;
    // The captured log grows over the cases, so each one is judged by the lines it adds.
    const size_t before = logs->Lines().size();
    auto r = router.GetFilteredInstances(info, svc.Clusters(), in);
    ASSERT_FALSE(r);
    const model::SDKError* e = model::AsSDKError(r.error());
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->ErrorCode(), c.code);
    // Only the start is compared, because the mismatch message goes on with the text of the
    // cluster.
    EXPECT_EQ(e->ErrorDetail().substr(0, c.wantPrefix.size()), c.wantPrefix) << e->ErrorDetail();
    EXPECT_FALSE(info.IsRouterEnable(nearby)) << "set routing applied before it failed";
    const auto lines = logs->Lines();
    // Only the missing-group failure writes to the base log; a mismatch is just returned.
    if (c.code == model::ErrCodeAPIInstanceNotFound) {
      ASSERT_EQ(lines.size(), before + 1) << "one error line";
      EXPECT_NE(lines.back().find(c.wantPrefix), std::string::npos) << lines.back();
      // The captured line begins with its level and a space, so this checks that the message was
      // logged as an error.
      EXPECT_EQ(lines.back().substr(0, 2), std::to_string(log::ErrorLog) + " ") << lines.back();
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
}

// Sixteen threads make 300 lookups each, 4800 in all, against one service and one router. Even
// threads ask for the whole area and odd ones for a single group, so different narrowings meet in
// the same cache.
TEST(SetDivisionRouter, SixteenThreadsOverOneClusterCache) {
  rt::Service svc("ns", "svc", kCallee);
  SetEnableFilter router;
  rt::PluginEnv env;
  ASSERT_TRUE(router.Init(env.Context(9)));
  // Threads only count wrong answers here; the check itself is made once, after they have
  // finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The thread number is copied because the loop changes it while threads are starting;
    // everything else is shared by reference.
    threads.emplace_back([&, t] {
      const model::ServiceInfo src("caller", "ns", Set(t % 2 == 0 ? "app.sz.*" : "app.sz.1"));
      // The two answers differ in one id: the area needs "Y" and so drops s1y but includes s2,
      // while the own group is matched by name and keeps s1y. An answer that leaked from one kind
      // of lookup to the other would be counted.
      const Ids want = t % 2 == 0 ? Ids{"s1a", "s1b", "s2"} : Ids{"s1a", "s1b", "s1y"};
      for (int i = 0; i < 300; ++i) {
        const auto dst = svc.Info();
        RouteInfo info;
        info.DestService = &dst;
        info.SourceService = &src;
        auto r = router.GetFilteredInstances(info, svc.Clusters(), svc.Whole());
        if (!r || rt::Ids(*r->OutputCluster) != want) ++wrong;
      }
    });
  }
  // Joined before the counter is read and before the service and router that the threads refer to
  // are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::setdivision
