/*
 * Exercises the nearby router over hand-built instance rows: settings checks, level matching with
 * fall-back, the service switch, the start-up wait, nearby rules, the cache and concurrent use.
 * Env prepares a router in a fixed order, with the settings kinds registered first, then settings
 * and location applied, then Init. Lookup bundles a callee, an optional caller and their rules
 * into the RouteInfo of one call. StartUp replaces the real clock by a fake one, so that bounded
 * waits can be stepped by hand. Rule tests that need weights call the rule path directly, because
 * the router's answer shows just the cluster that was finally drawn.
 */
#include "vestrel/pkg/plugin/servicerouter/nearbybase/nearbybase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "v1/model/routing.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/servicerouter/common/common.h"
#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"

namespace vestrel::plugin::servicerouter::nearbybase {
namespace {

namespace rt = common::routertest;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// Enable looks for this service metadata. Lookup::Run calls GetFilteredInstances directly, so the
// switch decides nothing in the tests that go through Run.
const model::StringMap kNearbyOn = {{"internal-enable-nearby", "true"}};
// Region, zone and campus are what the levels compare. The error texts expected below print these
// three and leave the address out.
const model::Location kClient{"r1", "z1", "c1", "10.1.1.1"};

// Weight and isolation keep the Row defaults here; the rows that need an isolated or zero-weight
// instance are written out by hand.
rt::Row At(std::string id, std::string region, std::string zone, std::string campus, bool healthy = true) {
  return {.id = std::move(id), .healthy = healthy, .region = std::move(region), .zone = std::move(zone), .campus = std::move(campus)};
}

// The settings kinds of the configuration tree, as a program registers them while it starts.
bool Registered() {
  // A function-local static is initialised once per process, even with several threads calling, so
  // any number of fixtures can ask for the registration.
  static const bool once = [] {
    config::RegisterPluginConfigKinds();
    return true;
  }();
  return once;
}

// The router with the given plugin settings over a value context whose location is `location`.
struct Env {
  // Members are initialised in declaration order, so this one has to stay above `plugin`: the
  // kinds are then registered before the plugin environment is built.
  bool kinds = Registered();
  rt::PluginEnv plugin;
  NearbyBasedInstancesFilter router;

  // The defaults give plugin default settings, a client at r1/z1/c1 and recover-all on. Passing
  // nullopt as the location leaves the value context without any report.
  explicit Env(const std::function<void(config::NearbyConfig&)>& settings = {},
               std::optional<model::Location> location = kClient, bool recoverAll = true) {
    auto* nearby = plugin.Router().GetNearbyConfig();
    EXPECT_NE(nearby, nullptr);
    // Settings must be changed before Init, which copies them into the router; a later change of
    // the plugin's record would not reach the copy.
    if (settings) settings(*nearby);
    plugin.Router().SetEnableRecoverAll(recoverAll);
    if (location) plugin.ValueCtx->SetCurrentLocation(*location, std::nullopt);
    EXPECT_TRUE(router.Init(plugin.Context()));
    // Has to follow Init, which installs a time-seeded source of its own. The fixed seed makes the
    // weighted draw repeatable.
    router.SetRandSource(rt::SeededRand(7));
  }
};

// `info` holds raw pointers to `dst` and `src` of the same object, so a Lookup must stay where it
// was built: a copy would still point into the first one. The callee is held by reference and must
// outlive it.
struct Lookup {
  const rt::Service& callee;
  model::ServiceInfo dst;
  std::optional<model::ServiceInfo> src;
  RouteInfo info;
  explicit Lookup(const rt::Service& svc, std::string dstRule = "", std::optional<model::ServiceInfo> caller = std::nullopt,
                  std::string srcRule = "")
      : callee(svc), dst(svc.Info()), src(std::move(caller)) {
    info.DestService = &dst;
    // Points into the optional's own storage, so `src` must not be reset while `info` is in use.
    // Without a caller the source service stays null.
    if (src) info.SourceService = &*src;
    if (!dstRule.empty()) info.DestRouteRule = Rule(svc.Namespace(), svc.Name(), dstRule);
    // A source rule is dropped when no caller is given, since its namespace and name come from the
    // caller.
    if (!srcRule.empty() && src) info.SourceRouteRule = Rule(src->Namespace, src->Service, srcRule);
  }
  // A rule that does not parse is recorded as a test failure together with its text, and null is
  // returned so that the rest of the test can still run.
  static std::shared_ptr<const model::ServiceRule> Rule(const std::string& ns, const std::string& svc, const std::string& json) {
    auto r = rt::RouteRule(ns, svc, json);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text()) << " in " << json;
    return r ? *r : nullptr;
  }
  // Goes straight to the filtering step without asking Enable first. With no `within` cluster the
  // lookup starts from the whole service.
  cx_common::Result<RouteResult> Run(NearbyBasedInstancesFilter& router, model::ClusterPtr within = nullptr) {
    return router.GetFilteredInstances(info, callee.Clusters(), within ? within : callee.Whole());
  }
};

// Runs each record through SetDefault and then Verify, the order in which 0 percent turns into 100
// before the range is checked. The values 101 and -1 are not defaulted, so Verify is what rejects
// them.
TEST(NearbySettings, VerifyMessagesAndDefaults) {
  struct Case {
    const char* name;
    std::string match, max;
    int percent;
    std::string wantError;  // empty: passes
    int wantPercent;
  };
  const Case cases[] = {
      {"capital letter", "Zone", "", 0,
       "invalud match level for nearby router: Zone, it must be one of region, zone and campus", 100},
      {"unknown widest level", "zone", "city", 0,
       "invalud highest match level for nearby router: city, it must be one of region, zone and campus", 100},
      {"widest narrower than match", "region", "zone", 0, "maxMatchLevel \"zone\" is less than matchLevel \"region\"", 100},
      {"0 becomes 100", "zone", "region", 0, "", 100},
      {"100 passes", "campus", "", 100, "", 100},
      {"1 passes", "zone", "zone", 1, "", 1},
      {"101 fails", "zone", "", 101, "unhealthyPercentToDegrade must be in the range of (0,100], but provided value is 101", 101},
      {"negative fails", "zone", "", -1, "unhealthyPercentToDegrade must be in the range of (0,100], but provided value is -1", -1},
  };
  for (const Case& c : cases) {
    config::NearbyRecord r;
    r.SetMatchLevel(c.match);
    r.SetMaxMatchLevel(c.max);
    r.SetUnhealthyPercentToDegrade(c.percent);
    r.SetDefault();
    // The percentage is checked after defaulting for failing records as well, which shows that
    // out-of-range values are kept as given and not clamped.
    EXPECT_EQ(r.GetUnhealthyPercentToDegrade(), c.wantPercent) << c.name;
    auto s = r.Verify();
    if (c.wantError.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().Text());
    } else {
      ASSERT_FALSE(s) << c.name;
      // Searches for a part of the text, because the error may carry further words around the
      // message.
      EXPECT_NE(s.error().Text().find(c.wantError), std::string::npos) << c.name << ": " << s.error().Text();
    }
  }
  // An empty match level defaults to zone, the degrade switch to on; the lowest level is the widest.
  config::NearbyRecord r;
  r.SetDefault();
  EXPECT_EQ(r.GetMatchLevel(), "zone");
  EXPECT_TRUE(r.IsEnableDegradeByUnhealthyPercent());
  // This setter writes the same value that GetMaxMatchLevel reads: the lowest level number is the
  // widest level.
  r.SetLowestMatchLevel("region");
  EXPECT_EQ(r.GetMaxMatchLevel(), "region");
  // The pair is (match, widest), here (2, 1): matching starts at zone and may widen to region, but
  // not to all.
  EXPECT_EQ(NearbyBasedInstancesFilter::GetLevel(r), std::make_pair(priorityLevelZone, priorityLevelRegion));
  EXPECT_EQ(nearbyLevel(""), 0);
  // Level names are case-sensitive, so "Campus" counts as unknown and yields 0, the same number as
  // the level "all".
  EXPECT_EQ(nearbyLevel("Campus"), 0);
  EXPECT_EQ(nearbyLevel("campus"), 3);
}

// The table of the level path: r1/z1/c1 is the client's place.
TEST(NearbyLevels, ChoosesTheNarrowestHealthyEnoughLevel) {
  struct Case {
    const char* name;
    std::vector<rt::Row> rows;
    std::function<void(config::NearbyConfig&)> settings;
    model::Location location;
    Ids want;  // empty: the lookup fails
    RouteStatus status;
    std::string wantError;
  };
  // Seen from the client, one instance is in the campus, two are in the zone, three in the region
  // and four in all, so each level has a different answer.
  const std::vector<rt::Row> healthyEverywhere = {At("a", "r1", "z1", "c1"), At("b", "r1", "z1", "c2"),
                                                  At("c", "r1", "z2", "c3"), At("d", "r2", "z3", "c4")};
  // The zone is 2 of 2 unhealthy, which reaches the default limit of 100 percent. The region is 2
  // of 3 unhealthy, about 67 percent, and stays below it.
  const std::vector<rt::Row> zoneDown = {At("a", "r1", "z1", "c1", false), At("b", "r1", "z1", "c2", false),
                                         At("c", "r1", "z2", "c3"), At("d", "r2", "z3", "c4")};
  // Zone (1 of 1) and region (2 of 2) are both fully unhealthy; with `d` healthy, the level "all"
  // is 2 of 3 unhealthy and is the first one acceptable.
  const std::vector<rt::Row> regionDown = {At("a", "r1", "z1", "c1", false), At("c", "r1", "z2", "c3", false),
                                           At("d", "r2", "z3", "c4")};
  const std::vector<rt::Row> allDown = {At("a", "r1", "z1", "c1", false), At("d", "r2", "z3", "c4", false)};
  // One of two in the zone is unhealthy, exactly 50 percent. The same rows leave the zone at a
  // limit of 50 and stay in it at 100, which shows that reaching the limit is enough to widen.
  const std::vector<rt::Row> halfZone = {At("a", "r1", "z1", "c1"), At("b", "r1", "z1", "c2", false),
                                         At("c", "r1", "z2", "c3")};
  // One of three in the zone is unhealthy, about 33 percent, which is under a limit of 50.
  const std::vector<rt::Row> thirdZone = {At("a", "r1", "z1", "c1"), At("b", "r1", "z1", "c2"),
                                          At("e", "r1", "z1", "c2", false), At("c", "r1", "z2", "c3")};
  const std::vector<rt::Row> noZone = {At("c", "r1", "z2", "c3"), At("d", "r2", "z3", "c4")};
  // Isolated and zero-weight instances are not selectable, so they are missing from the healthy
  // and the unhealthy counts alike and each level reports 0, although two instances exist in the
  // client's campus.
  const std::vector<rt::Row> noneSelectable = {
      {.id = "i", .isolated = true, .region = "r1", .zone = "z1", .campus = "c1"},
      {.id = "w", .weight = 0, .region = "r1", .zone = "z1", .campus = "c1"}};
  auto levels = [](std::string match, std::string max) {
    return [=](config::NearbyConfig& c) {
      c.SetMatchLevel(match);
      c.SetMaxMatchLevel(max);
    };
  };
  // The character after "status" is the full-width colon U+FF1A, not an ASCII one; the error text
  // is compared exactly, so it matters.
  const std::string counts0 =
      "location matched status\uFF1A[ all Level:{health: 0, unhealth: 0}, region Level:{health: 0, unhealth: 0}, "
      "zone Level:{health: 0, unhealth: 0}, campus Level:{health: 0, unhealth: 0} ]";
  // When a level is left, the wider result still holds the unhealthy instances: with the zone
  // down, the answer is a, b and c, not c alone. If no permitted level is healthy enough, the
  // router returns to the match level with status Normal. That is why regionDown with the widest
  // level set to region answers `a` although `d` is healthy: `d` lies outside the region and is
  // never considered.
  const Case cases[] = {
      {"defaults: the zone while it is healthy", healthyEverywhere, {}, kClient, {"a", "b"}, Normal, ""},
      {"an unhealthy zone gives way to the region", zoneDown, {}, kClient, {"a", "b", "c"}, DegradeToRegion, ""},
      {"an unhealthy region gives way to all", regionDown, {}, kClient, {"a", "c", "d"}, DegradeToAll, ""},
      {"nothing healthy anywhere: the zone, Normal", allDown, {}, kClient, {"a"}, Normal, ""},
      {"campus level", healthyEverywhere, levels("campus", ""), kClient, {"a"}, Normal, ""},
      {"campus level without a campus: the zone path", healthyEverywhere, levels("campus", ""),
       {"r1", "z1", "", ""}, {"a", "b"}, Normal, ""},
      {"no location known: all instances, Normal", healthyEverywhere, {}, {}, {"a", "b", "c", "d"}, Normal, ""},
      {"match equal to max without an instance there", noZone, levels("zone", "zone"), kClient, {}, Normal,
       "no instance of {namespace: \"ns\", service: \"svc\"} in nearby level between zone and zone, client location is "
       "{region: r1, zone: z1, campus: c1}, location matched status\uFF1A[ all Level:{health: 2, unhealth: 0}, region "
       "Level:{health: 1, unhealth: 0}, zone Level:{health: 0, unhealth: 0}, campus Level:{health: 0, unhealth: 0} ]"},
      {"no selectable instance, empty widest level printed as all", noneSelectable, {}, kClient, {}, Normal,
       "no instance of {namespace: \"ns\", service: \"svc\"} in nearby level between all and zone, client location is "
       "{region: r1, zone: z1, campus: c1}, " + counts0},
      {"no selectable instance with degrade off", noneSelectable,
       [](config::NearbyConfig& c) { c.SetEnableDegradeByUnhealthyPercent(false); }, kClient, {}, Normal,
       "no instance of {namespace: \"ns\", service: \"svc\"} in nearby matchLevel zone, client location is "
       "{region: r1, zone: z1, campus: c1}, " + counts0},
      {"degrade off: any instance keeps the level", zoneDown,
       [](config::NearbyConfig& c) { c.SetEnableDegradeByUnhealthyPercent(false); }, kClient, {"a", "b"}, Normal, ""},
      {"50 %: exactly half unhealthy leaves the level", halfZone,
       [](config::NearbyConfig& c) { c.SetUnhealthyPercentToDegrade(50); }, kClient, {"a", "b", "c"}, DegradeToRegion, ""},
      {"50 %: a third unhealthy stays", thirdZone, [](config::NearbyConfig& c) { c.SetUnhealthyPercentToDegrade(50); },
       kClient, {"a", "b", "e"}, Normal, ""},
      {"100 %: half unhealthy stays", halfZone, {}, kClient, {"a", "b"}, Normal, ""},
      {"widest level region: no fall-back to all", regionDown, levels("zone", "region"), kClient, {"a"}, Normal, ""},
      {"campus down, zone healthy", {At("a", "r1", "z1", "c1", false), At("b", "r1", "z1", "c2")}, levels("campus", ""),
       kClient, {"a", "b"}, DegradeToCity, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Router and service are built anew for each case, so neither settings nor cached clusters
    // carry over from one case to the next.
    Env env(c.settings, c.location);
    rt::Service svc("ns", "svc", c.rows, kNearbyOn);
    Lookup l(svc);
    auto r = l.Run(env.router);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      const model::SDKError* e = model::AsSDKError(r.error());
      ASSERT_NE(e, nullptr) << r.error().Text();
      // Finding no instance is reported as a location mismatch, and the detail lists the counts of
      // all four levels, those outside the permitted range included.
      EXPECT_EQ(e->ErrorCode(), model::ErrCodeLocationMismatch);
      EXPECT_EQ(e->ErrorDetail(), c.wantError);
      // A failed lookup has no result, so the checks below, which read it, must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(rt::Ids(*r->OutputCluster), c.want);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_FALSE(l.info.IgnoreFilterOnlyOnEndChain()) << "recover-all on: the filter-only router still runs";
  }
}

TEST(NearbyLevels, RecoverAllOffSkipsTheFilterOnlyRouterAndServiceSettingsSetTheLevels) {
  // The third argument turns recover-all off, the one difference from the default environment.
  Env env({}, kClient, false);
  rt::Service svc("ns", "svc", {At("a", "r1", "z1", "c1"), At("c", "r1", "z2", "c3")}, kNearbyOn);
  Lookup l(svc);
  auto r = l.Run(env.router);
  ASSERT_TRUE(r) << r.error().Text();
  // The flag is set although both instances are healthy, so it follows the recover-all setting and
  // does not depend on a degrade.
  EXPECT_TRUE(l.info.IgnoreFilterOnlyOnEndChain());

  // The service's own nearby settings choose region for "ns/svc" only.
  auto specific = std::make_shared<config::ServiceSpecific>("ns", "svc");
  specific->Init();
  // The service's own entry is attached after this router has run Init, and the lookups below
  // still see it. getServiceConfig therefore reads service settings at lookup time, whereas the
  // plugin's own settings were copied at Init.
  Env withService;
  withService.plugin.Config->GetConsumer()->SetServiceSpecific(specific);
  specific->SetDefault();
  ASSERT_NE(specific->GetServiceRouter()->GetNearbyConfig(), nullptr);
  specific->GetServiceRouter()->GetNearbyConfig()->SetMatchLevel("region");
  // The consumer's check indexes the entries by service.
  ASSERT_TRUE(withService.plugin.Config->GetConsumer()->Verify());
  EXPECT_EQ(withService.router.getServiceConfig({"ns", "svc"}).match_level(), "region");
  EXPECT_EQ(withService.router.getServiceConfig({"ns", "other"}).match_level(), "zone");
  Lookup l2(svc);
  // With region as the match level, `a` and `c` are both at the first level tried. That is an
  // ordinary match, hence Normal and not DegradeToRegion.
  auto r2 = l2.Run(withService.router);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(rt::Ids(*r2->OutputCluster), (Ids{"a", "c"}));
  EXPECT_EQ(r2->Status, Normal);
}

// A context that never had a report still gives an empty location, and that is enough for Enable.
// A report that carries an error in place of a location switches the router off for the lookup.
TEST(NearbyEnable, NeedsTheServiceSwitchAndALocation) {
  const cx_common::Error failed("location service down");
  struct Case {
    const char* name;
    model::StringMap serviceMeta;
    bool setLocation;
    std::optional<model::Location> location;
    bool want;
  };
  const Case cases[] = {
      {"switch and location", kNearbyOn, true, kClient, true},
      {"switch, location never reported (an empty one)", kNearbyOn, false, std::nullopt, true},
      {"no switch", {}, true, kClient, false},
      {"switch off", {{"internal-enable-nearby", "false"}}, true, kClient, false},
      {"location report without a location", kNearbyOn, true, std::nullopt, false},
  };
  // These cases use PluginEnv without Env, because Env cannot report a location error; the kinds
  // therefore have to be registered by hand before the first PluginEnv is built.
  Registered();
  for (const Case& c : cases) {
    rt::PluginEnv env;
    // A report carries either a location or an error: the error is passed just when the case has
    // no location.
    if (c.setLocation) env.ValueCtx->SetCurrentLocation(c.location, c.location ? std::nullopt : std::optional(failed));
    NearbyBasedInstancesFilter router;
    ASSERT_TRUE(router.Init(env.Context()));
    rt::Service svc("ns", "svc", {At("a", "r1", "z1", "c1")}, c.serviceMeta);
    Lookup l(svc);
    EXPECT_EQ(router.Enable(l.info, svc.Clusters()), c.want) << c.name;
  }
}

// Holds the subscribers a plugin registers at Init.
class Subscribers final : public Supplier {
 public:
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const override {
    // The function returns a reference, so the empty answer needs an object that outlives the
    // call.
    static const std::vector<model::PluginEventHandler> none;
    auto it = handlers.find(event);
    return it == handlers.end() ? none : it->second;
  }
  // The lookups of other plugins fail with kNotFound, as this supplier stands for the event
  // registration alone.
  cx_common::Result<Plugin*> GetPlugin(PluginType, std::string_view) const override {
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "none");
  }
  cx_common::Result<Plugin*> GetPluginById(int32_t) const override { return cx_common::Fail(cx_common::ErrorKind::kNotFound, "none"); }
  std::vector<std::string> GetPluginsByType(PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) override {
    // Handlers are appended and never replaced, so a router that subscribed twice would show up as
    // two entries when Started counts them.
    handlers[event].push_back(std::move(handler));
  }
  std::map<model::PluginEventType, std::vector<model::PluginEventHandler>> handlers;
};

// Drives the wait that the router attaches to the client's started event. The clock comes first
// among the members, and the kinds come before the environment they are needed for.
struct StartUp {
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>();
  bool kinds = Registered();
  rt::PluginEnv env;
  Subscribers plugins;
  NearbyBasedInstancesFilter router;
  explicit StartUp(bool strict) {
    // The value context has to be exchanged before Context() is taken for Init, since the router
    // keeps the context it is given there and measures its timeout on that context's clock.
    env.ValueCtx = model::NewValueContext(clock);
    env.Router().GetNearbyConfig()->SetStrictNearby(strict);
    InitContext ctx = env.Context();
    // Without this supplier in the context, the handler registered during Init would not land
    // where Started looks for it.
    ctx.Plugins = &plugins;
    EXPECT_TRUE(router.Init(ctx));
  }
  // Waits for the start-up to return; when it does not, a ready location releases it (so that
  // the test fails instead of hanging) and the answer is none.
  std::optional<cx_common::Status> Result(std::future<cx_common::Status>& started) {
    // These 10 seconds are real time and serve as a guard only; the bound under test runs on the
    // fake clock.
    if (started.wait_for(10s) != std::future_status::ready) {
      env.ValueCtx->SetCurrentLocation(kClient, std::nullopt);
      started.wait();
      return std::nullopt;
    }
    // A future gives up its value once, so Result can be called a single time for each start.
    return started.get();
  }
  // The start-up event as the client raises it at the end of its start, on its own thread.
  std::future<cx_common::Status> Started() {
    auto it = plugins.handlers.find(model::OnContextStarted);
    EXPECT_TRUE(it != plugins.handlers.end() && it->second.size() == 1) << "one subscriber for the started client";
    auto handler = it->second.front();
    // The handler is captured by value, so the thread does not depend on this function's locals.
    // The destructor of a future from std::async waits for the call to end, which is why Result
    // has to release a stuck wait before the test can finish.
    return std::async(std::launch::async, [handler] { return handler.Callback(model::PluginEvent{model::OnContextStarted, {}}); });
  }
};

TEST(NearbyStartUp, TheWaitIsBoundedAndOnlyStrictModeFails) {
  {
    StartUp s(true);
    EXPECT_EQ(s.router.LocationReadyTimeout(), 3s) << "(1 s + 500 ms) x (1 + 1) with the default settings";
    // A failed report arrives before the start. It does not end the strict wait, which needs a
    // location, but its text appears in the final error.
    s.env.ValueCtx->SetCurrentLocation(std::nullopt, cx_common::Error("no answer from the location service"));
    auto started = s.Started();
    // The waiter must be asleep on the fake clock before time is moved. If the clock were advanced
    // earlier, the wait would begin at the later time and its 3 s would not have passed yet.
    ASSERT_TRUE(s.clock->WaitForSleepers(1));
    // 2999 ms leaves the wait 1 ms short of its bound, and the next step of 1 ms makes exactly 3
    // s, so the two steps pin the limit from both sides.
    s.clock->Advance(2999ms);
    EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout) << "still within the bound";
    s.clock->Advance(1ms);
    auto st = s.Result(started);
    ASSERT_TRUE(st) << "the bound ends the strict wait";
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().Text(), "fail to get location ready, timeout is 3s, location err: no answer from the location service");
  }
  {
    StartUp s(true);
    auto started = s.Started();
    ASSERT_TRUE(s.clock->WaitForSleepers(1));
    // No time is advanced in this block, so the location report alone must wake the strict wait.
    s.env.ValueCtx->SetCurrentLocation(kClient, std::nullopt);
    auto st = s.Result(started);
    ASSERT_TRUE(st) << "a ready location ends the strict wait";
    EXPECT_TRUE(*st);
  }
  {
    StartUp s(false);
    auto started = s.Started();
    ASSERT_TRUE(s.clock->WaitForSleepers(1));
    EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout) << "waits for the first report";
    // The same kind of failed report that leaves strict mode waiting is enough here: outside
    // strict mode any first report counts, with or without a location.
    s.env.ValueCtx->SetCurrentLocation(std::nullopt, cx_common::Error("failed"));
    auto st = s.Result(started);
    ASSERT_TRUE(st) << "any first report ends the wait";
    EXPECT_TRUE(*st);
  }
  {
    StartUp s(false);
    auto started = s.Started();
    ASSERT_TRUE(s.clock->WaitForSleepers(1));
    // Outside strict mode the bound is the same 3 s, but running into it gives success instead of
    // an error.
    s.clock->Advance(3s);
    auto st = s.Result(started);
    ASSERT_TRUE(st) << "no report at all: start-up goes on after the bound";
    EXPECT_TRUE(*st);
  }
}

// ---- rules ---------------------------------------------------------------------------------

// Where the rule cases' instances are: two in the client's zone, one in each other zone.
std::vector<rt::Row> RuleRows(int healthyInZ1 = 2, int healthyInZ2 = 1) {
  std::vector<rt::Row> rows;
  // Zone z1 gets four rows, z1-0 to z1-3, and the first `healthyInZ1` of them are healthy: with 1,
  // z1-0 is healthy and the other three are not.
  for (int i = 0; i < 4; ++i) rows.push_back(At("z1-" + std::to_string(i), "r1", "z1", "c1", i < healthyInZ1));
  // Zone z2 has a single row, so `healthyInZ2` acts as a yes or no. The z3 row below is healthy
  // whatever the arguments.
  rows.push_back(At("z2-0", "r1", "z2", "c2", healthyInZ2 > 0));
  rows.push_back(At("z3-0", "r2", "z3", "c3"));
  return rows;
}

std::string Inbound(const std::string& routes) { return R"({"nearbyInbounds":[)" + routes + "]}"; }
// Builds one destination as JSON that matches by zone alone. A smaller priority number is tried
// first.
std::string Dst(const std::string& zone, int priority, int weight = 100) {
  return R"({"zone":{"value":")" + zone + R"("},"priority":)" + std::to_string(priority) + R"(,"weight":)" +
         std::to_string(weight) + "}";
}

// Weights and ids of a rule result's clusters, in order.
std::vector<std::pair<uint32_t, Ids>> Shape(const model::ClusterSubsets& s) {
  // A result holds its clusters either as one single subset or as a weighted list; reading both
  // forms lets one expectation cover either.
  std::vector<std::pair<uint32_t, Ids>> out;
  if (s.SingleSubset) out.emplace_back(s.SingleSubset->Weight, rt::Ids(*s.SingleSubset->Cluster));
  for (const auto& wc : s.Subsets) out.emplace_back(wc.Weight, rt::Ids(*wc.Cluster));
  return out;
}

TEST(NearbyRules, PriorityGroupsAndWeights) {
  rt::Service svc("ns", "svc", RuleRows(4), kNearbyOn);
  const std::string json =
      Inbound(R"({"rules":[{"destinations":[)" + Dst("z1", 0, 30) + "," + Dst("z2", 0, 70) + "," + Dst("z3", 1, 5) + "]}]}");
  auto rule = Lookup::Rule("ns", "svc", json);
  ASSERT_TRUE(rule);
  // A reference into the parsed rule, so `rule` has to stay alive while the lambda below uses it.
  const auto& r = common::RoutingOf(*rule)->nearby_inbounds(0).rules(0);
  using Groups = std::vector<std::vector<std::pair<uint32_t, Ids>>>;
  auto shape = [&](bool weight) {
    Groups out;
    for (const auto& g : matchRuleDestinationsWithPriority(svc.Clusters(), svc.Whole(), kClient, rule->GetRuleCache().get(), r,
                                                           weight)) {
      out.emplace_back();
      for (const auto& wc : g) out.back().emplace_back(wc.Weight, rt::Ids(*wc.Cluster));
    }
    return out;
  };
  // With weights off, the two destinations of priority 0 merge into one cluster of five instances
  // at weight 100; their 30 and 70, and the 5 of z3, play no part.
  EXPECT_EQ(shape(false), (Groups{{{100, {"z1-0", "z1-1", "z1-2", "z1-3", "z2-0"}}}, {{100, {"z3-0"}}}}));
  // With weights on, each destination keeps a cluster and a weight of its own, so the first group
  // has two entries, 30 and 70.
  EXPECT_EQ(shape(true), (Groups{{{30, {"z1-0", "z1-1", "z1-2", "z1-3"}}, {70, {"z2-0"}}}, {{5, {"z3-0"}}}}));

  // Through the router with weights on: the first group's two clusters, drawn by weight.
  Env env;
  Lookup l(svc, Inbound(R"({"config":{"matchLevel":"zone","healthThreshold":50,"enableWeight":true},"rules":[{"destinations":[)" +
                        Dst("z1", 0, 30) + "," + Dst("z2", 0, 70) + "," + Dst("z3", 1, 5) + "]}]}"));
  // Calling the rule path directly shows the clusters before the weighted draw;
  // GetFilteredInstances would return just one of the two.
  auto res = getNearbyClusterSets(dstNearbyRuleMatch, l.info, svc.Clusters(), svc.Whole(),
                                  common::RoutingOf(*l.info.DestRouteRule)->nearby_inbounds(),
                                  env.router.getServiceConfig({"ns", "svc"}), kClient, true);
  ASSERT_TRUE(res.subsets);
  // All instances are healthy, so no weight moves to the next priority and the z3 group does not
  // appear.
  EXPECT_EQ(Shape(*res.subsets), (std::vector<std::pair<uint32_t, Ids>>{{30, {"z1-0", "z1-1", "z1-2", "z1-3"}}, {70, {"z2-0"}}}));
  EXPECT_EQ(res.subsets->AllWeight, 100u);
  // The weights are kept as running sums, 30 and then 30 + 70 = 100, and the last one equals
  // AllWeight.
  EXPECT_EQ(res.subsets->Weights, (std::vector<uint64_t>{30, 100}));
}

// An empty or "*" field matches any place, and a REGEX needs to be found only somewhere in the
// value: "[23]" fits both z2 and z3. PARAMETER takes the value from the client's own location,
// here z1. The value and match kinds that match nothing produce no group, and the lookup then
// falls through to the level path.
TEST(NearbyRules, DestinationLocationMatching) {
  const Ids every = {"z1-0", "z1-1", "z1-2", "z1-3", "z2-0", "z3-0"};
  struct Case {
    const char* name;
    std::string destination;
    Ids want;  // empty: no group, the level path (the client's zone)
    bool rulePath;
  };
  const Case cases[] = {
      {"all empty", R"({"priority":0})", every, true},
      {"EXACT *", R"({"region":{"value":"*"},"zone":{"type":"EXACT","value":"*"},"campus":{"value":"*"}})", every, true},
      {"REGEX .*", R"({"region":{"type":"REGEX","value":".*"}})", every, true},
      {"REGEX found anywhere", R"({"zone":{"type":"REGEX","value":"[23]"}})", {"z2-0", "z3-0"}, true},
      {"region only", R"({"region":{"value":"r2"}})", {"z3-0"}, true},
      {"PARAMETER zone: the client's zone only", R"({"zone":{"valueType":"PARAMETER"}})", {"z1-0", "z1-1", "z1-2", "z1-3"}, true},
      {"VARIABLE matches nothing", R"({"zone":{"valueType":"VARIABLE","value":"HOME"}})", {}, false},
      {"INVERT_EXACT matches nothing", R"({"zone":{"type":"INVERT_EXACT","value":"z1"}})", {}, false},
      {"no such zone", R"({"zone":{"value":"z9"}})", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own per case: the rules share a revision, so one service would answer
    // every case after the first from its nearby cache.
    rt::Service svc("ns", "svc", RuleRows(4), kNearbyOn);
    Env env;
    Lookup l(svc, Inbound(R"({"rules":[{"destinations":[)" + c.destination + "]}]}"));
    auto r = l.Run(env.router);
    ASSERT_TRUE(r) << r.error().Text();
    // The default level path answers with the client's zone, all of it healthy. The PARAMETER case
    // expects the same four instances, so there the result does not tell the two paths apart.
    const Ids levelPath = {"z1-0", "z1-1", "z1-2", "z1-3"};
    EXPECT_EQ(rt::Ids(*r->OutputCluster), c.rulePath ? c.want : levelPath);
    EXPECT_EQ(r->Status, Normal);
  }
}

TEST(NearbyRules, WhichRouteAndRuleDecide) {
  const Ids z1 = {"z1-0", "z1-1", "z1-2", "z1-3"};
  // The name comes first and the namespace second: the pattern case matches the namespace
  // "caller-ns" by "^caller" and the service "caller" exactly.
  const model::ServiceInfo caller("caller", "caller-ns");
  struct Case {
    const char* name;
    std::string dstRule, srcRule;
    Ids want;
    RouteStatus status;
  };
  // Both are complete JSON objects. The cases that add a `service` or another field first drop the
  // opening brace with substr(1) and supply their own.
  const std::string z2 = R"({"rules":[{"destinations":[)" + Dst("z2", 0) + "]}]}";
  const std::string z3 = R"({"rules":[{"destinations":[)" + Dst("z3", 0) + "]}]}";
  // Two choices are nested here. Within a route the last rule whose source fits decides: z2
  // followed by z9 yields nothing, since no instance is in z9. Among routes the first one that
  // yields instances decides, so that lookup moves on to the z3 route. The config of a route that
  // yields nothing still applies afterwards: with matchLevel region, the level path answers with
  // the four z1 instances plus z2-0.
  const Case cases[] = {
      {"first route yielding decides", Inbound(z2 + "," + z3), "", {"z2-0"}, Normal},
      {"a route of another caller is skipped",
       Inbound(R"({"service":{"namespace":{"value":"other"},"service":{"value":"*"}},)" + z2.substr(1) + "," + z3), "",
       {"z3-0"}, Normal},
      {"a route for this caller by pattern",
       Inbound(R"({"service":{"namespace":{"type":"REGEX","value":"^caller"},"service":{"value":"caller"}},)" + z2.substr(1)),
       "", {"z2-0"}, Normal},
      {"the last matching rule decides, even without a group",
       Inbound(R"({"rules":[{"destinations":[)" + Dst("z2", 0) + R"(]},{"destinations":[)" + Dst("z9", 0) + "]}]}," + z3),
       "", {"z3-0"}, Normal},
      {"a rule for another source location does not count",
       Inbound(R"({"rules":[{"destinations":[)" + Dst("z2", 0) + R"(]},{"source":{"zone":{"value":"z7"}},"destinations":[)" +
               Dst("z9", 0) + "]}]}"),
       "", {"z2-0"}, Normal},
      {"a route's config switches to the region path",
       Inbound(R"({"config":{"matchLevel":"region"},"rules":[{"destinations":[)" + Dst("z9", 0) + "]}]}"), "",
       {"z1-0", "z1-1", "z1-2", "z1-3", "z2-0"}, Normal},
      {"the caller's outbound routes without inbound ones", "", R"({"nearbyOutbounds":[)" + z3 + "]}", {"z3-0"}, Normal},
      {"inbound routes keep the outbound ones out, even without a group",
       Inbound(R"({"rules":[{"destinations":[)" + Dst("z9", 0) + "]}]}"), R"({"nearbyOutbounds":[)" + z3 + "]}", z1, Normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Service svc("ns", "svc", RuleRows(4), kNearbyOn);
    Env env;
    // Both rule texts are passed and an empty one sets no rule, so a case can give the callee's
    // rule, the caller's rule or both.
    Lookup l(svc, c.dstRule, caller, c.srcRule);
    auto r = l.Run(env.router);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(rt::Ids(*r->OutputCluster), c.want);
    EXPECT_EQ(r->Status, c.status);
  }
}

// Zone z1 has priority 0 and z2 priority 1. A group below the health threshold keeps a share of
// its weight in proportion to its health, and the remainder goes to a later group that can take
// it. What happens to weight that no group takes depends on recover-all.
TEST(NearbyRules, DegradeMovesWeightToHealthierGroups) {
  struct Case {
    const char* name;
    int healthyInZ1;  // of 4
    int threshold;
    bool recoverAll;
    std::vector<std::pair<uint32_t, Ids>> want;  // empty: the level path answered
    bool marked;
  };
  const Ids z1 = {"z1-0", "z1-1", "z1-2", "z1-3"};
  // For 1 of 4 healthy at threshold 50, z1 is 25 percent healthy, half of what is asked, so it
  // keeps 50 of its 100 and z2 takes the other 50. With 3 of 4 it is at 75 percent and keeps
  // everything. At threshold 0 one healthy instance is enough to keep the full weight; with none
  // healthy z1 stays in the list at weight 0. At threshold 100 nothing takes the weight, so
  // recover-all hands z1 its full 100 back and marks the cluster.
  const Case cases[] = {
      {"100 %, 2 of 4 healthy: nothing takes weight, recover-all", 2, 100, true, {{100, z1}}, true},
      {"50 %, 1 of 4 healthy: 50/50", 1, 50, true, {{50, z1}, {50, {"z2-0"}}}, false},
      {"50 %, 3 of 4 healthy: nothing to move", 3, 50, true, {{100, z1}}, false},
      {"threshold 0, one healthy: nothing moves", 1, 0, true, {{100, z1}}, false},
      {"threshold 0, none healthy: all weight moves", 0, 0, true, {{0, z1}, {100, {"z2-0"}}}, false},
      {"leftover weight with recover-all off: the level path", 2, 100, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Service svc("ns", "svc", RuleRows(c.healthyInZ1), kNearbyOn);
    Env env({}, kClient, c.recoverAll);
    Lookup l(svc, Inbound(R"({"config":{"matchLevel":"zone","healthThreshold":)" + std::to_string(c.threshold) +
                          R"(},"rules":[{"destinations":[)" + Dst("z1", 0) + "," + Dst("z2", 1) + "]}]}"));
    auto res = getNearbyClusterSets(dstNearbyRuleMatch, l.info, svc.Clusters(), svc.Whole(),
                                    common::RoutingOf(*l.info.DestRouteRule)->nearby_inbounds(),
                                    env.router.getServiceConfig({"ns", "svc"}), kClient, c.recoverAll);
    // An empty expectation means that the rule path gives up. The same rule is then sent through
    // the router with a fresh Lookup, to show that the level path takes over and keeps the zone
    // with two of its four instances healthy.
    if (c.want.empty()) {
      EXPECT_FALSE(res.subsets);
      Lookup viaRouter(svc, Inbound(R"({"config":{"matchLevel":"zone","healthThreshold":)" + std::to_string(c.threshold) +
                                    R"(},"rules":[{"destinations":[)" + Dst("z1", 0) + "," + Dst("z2", 1) + "]}]}"));
      auto r = viaRouter.Run(env.router);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(rt::Ids(*r->OutputCluster), z1) << "the zone of the level path";
      continue;
    }
    ASSERT_TRUE(res.subsets);
    EXPECT_EQ(Shape(*res.subsets), c.want);
    // The first cluster is the z1 one in either form of the result, and the marks are checked on
    // it.
    const model::Cluster& first = res.subsets->SingleSubset ? *res.subsets->SingleSubset->Cluster : *res.subsets->Subsets[0].Cluster;
    EXPECT_EQ(first.HasLimitedInstances, c.marked);
    EXPECT_EQ(first.RecoverWithUnhealthy, c.marked);
    EXPECT_EQ(l.info.IgnoreFilterOnlyOnEndChain(), c.marked) << "recovering skips the filter-only router";
  }
}

// Covers what the cache keeps and what it forgets: the chosen cluster is stored, but the status
// that explained the fall-back is not.
TEST(NearbyRules, ASecondLookupComesFromTheCacheWithStatusNormal) {
  // The route yields nothing, so the level path answers with a fall-back; the cache keeps it.
  rt::Service svc("ns", "svc", {At("a", "r1", "z1", "c1", false), At("c", "r1", "z2", "c3")}, kNearbyOn);
  Env env;
  const std::string rule = Inbound(R"({"rules":[{"destinations":[)" + Dst("z9", 0) + "]}]}");
  Lookup first(svc, rule);
  auto r1 = first.Run(env.router);
  ASSERT_TRUE(r1) << r1.error().Text();
  // The only instance in z1 is unhealthy, so the level path widens to the region, where 1 of 2
  // unhealthy is acceptable.
  EXPECT_EQ(r1->Status, DegradeToRegion);
  EXPECT_EQ(rt::Ids(*r1->OutputCluster), (Ids{"a", "c"}));
  // The key is made of the input cluster, the client location, the callee, an empty caller and the
  // rule's revision; the lookup below must agree in all of them to hit.
  auto cached = svc.Clusters()->GetNearbyClusterSubsets(*svc.Whole(), kClient, {"ns", "svc"}, {},
                                                        first.info.DestRouteRule->GetRevision());
  ASSERT_TRUE(cached) << "stored under the rule's revision and the location";

  // Parses the same text again into a new rule object. It still hits, because the cache compares
  // the revision and not the rule's address.
  Lookup second(svc, rule);
  auto r2 = second.Run(env.router);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->Status, Normal) << "a cache hit answers Normal";
  // Compares pointers, not contents: an equal cluster built anew would fail here.
  EXPECT_EQ(r2->OutputCluster, cached->SingleSubset->Cluster) << "the stored cluster itself";

  // Another location misses the cache.
  env.plugin.ValueCtx->SetCurrentLocation(model::Location{"r1", "z2", "c3", ""}, std::nullopt);
  // The router reads the location at each lookup, so the change above takes effect without another
  // Init. From z2 the zone holds just `c`, which is healthy, so nothing is widened.
  Lookup third(svc, rule);
  auto r3 = third.Run(env.router);
  ASSERT_TRUE(r3);
  EXPECT_EQ(rt::Ids(*r3->OutputCluster), (Ids{"c"}));
  EXPECT_EQ(r3->Status, Normal);
}

// Runs 16 x 200 = 3200 lookups against one service, one router and one random source, so that
// threads meet while clusters are still being stored and while others already read them.
TEST(NearbyConcurrency, SixteenThreadsOverOneClusterCache) {
  rt::Service svc("ns", "svc", RuleRows(1), kNearbyOn);
  Env env;
  const std::string withRule = Inbound(R"({"config":{"matchLevel":"zone","healthThreshold":50},"rules":[{"destinations":[)" +
                                       Dst("z1", 0) + "," + Dst("z2", 1) + "]}]}");
  // One parsed rule, with the rule cache it carries, is shared by the threads that use it.
  auto rule = Lookup::Rule("ns", "svc", withRule);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The service info and RouteInfo are built for each lookup, because the router writes
        // flags into the RouteInfo it is given; only the cluster cache, the rule and the router
        // are shared.
        const model::ServiceInfo dst = svc.Info();
        RouteInfo info;
        info.DestService = &dst;
        // Even threads take the rule path and odd ones the level path, so both store into the same
        // service's cache at once.
        if (t % 2 == 0) info.DestRouteRule = rule;
        auto r = env.router.GetFilteredInstances(info, svc.Clusters(), svc.Whole());
        // With 1 of 4 healthy at threshold 50 the weight is split between z1 and z2, so the drawn
        // cluster varies from call to call. The check therefore asks for a non-empty answer and
        // not for particular instances.
        if (!r || !r->OutputCluster || rt::Ids(*r->OutputCluster).empty()) ++failures;
      }
    });
  }
  // All threads must end before the counter is read and before the locals they capture by
  // reference are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::nearbybase
