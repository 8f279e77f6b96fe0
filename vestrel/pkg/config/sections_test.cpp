// The checks of every section, message for message and in check order, and the defaults and
// boundaries that decide them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "vestrel/pkg/config/sections.h"

namespace vestrel::config {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The function-local static runs the registration once per process, whichever test gets here
// first. Tests that depend on the plugin kinds call this at their start, so they also work when
// run alone or in another order.
void Registered() {
  static const bool once = [] {
    RegisterPluginConfigKinds();
    return true;
  }();
  (void)once;
}

// The text of a combined error that holds exactly one failure. Sections that collect their
// failures wrap even a single one like this; several give "3 errors occurred:" with one starred
// line each. Expectations without this wrapper belong to checks that return a plain message.
std::string One(const std::string& m) { return "1 error occurred:\n\t* " + m + "\n\n"; }

// A defaulted tree changed by `change` (which may also run after SetDefault through `after`),
// checked: "" when it passes, else the whole text of the check's error.
struct TreeCase {
  // Also becomes part of the gtest name, with every character that is not a letter or digit turned
  // into an underscore, so names must still differ after that.
  const char* name;
  // Values set here go through default filling, so a case can also show that an explicit value
  // survives it. A null function skips the step.
  std::function<void(ConfigurationImpl&)> before;  // before SetDefault
  // Values set here reach Verify exactly as written, because nothing fills defaults after them.
  std::function<void(ConfigurationImpl&)> after;   // after SetDefault
  std::string want;
};

// Runs the full life of a tree in the order that matters: Init, early change, SetDefault, late
// change, Verify. A new tree for each case keeps one case's settings out of the next.
std::string Check(const TreeCase& c) {
  Registered();
  ConfigurationImpl config;
  config.Init();
  if (c.before) c.before(config);
  config.SetDefault();
  if (c.after) c.after(config);
  auto s = config.Verify();
  return s ? "" : s.error().Text();
}

// G and C dereference the section pointer unchecked, so they may be used only after Init, as Check
// does.
GlobalConfigImpl& G(ConfigurationImpl& c) { return *c.GetGlobal(); }
ConsumerConfigImpl& C(ConfigurationImpl& c) { return *c.GetConsumer(); }

class TreeVerifyTest : public ::testing::TestWithParam<TreeCase> {};

// Compares the whole text, so wording, failure count and line order are all pinned; changing any
// message means changing the table below.
TEST_P(TreeVerifyTest, Message) { EXPECT_EQ(Check(GetParam()), GetParam().want); }

// Most cases sit on a limit or just beyond it, so a check that moves from "less than" to "less or
// equal" breaks a case. An empty expected text means that the tree passes.
const TreeCase kTreeCases[] = {
    {"defaults pass", nullptr, nullptr, ""},
    // api: stops at its first failure
    {"maxRetryTimes 0 passes", nullptr, [](auto& c) { G(c).GetAPI()->SetMaxRetryTimes(0); }, ""},
    {"maxRetryTimes -1", nullptr, [](auto& c) { G(c).GetAPI()->SetMaxRetryTimes(-1); },
     One("global.api.maxRetryTimes must be greater than 0")},
    {"retryInterval 1s passes", nullptr, [](auto& c) { G(c).GetAPI()->SetRetryInterval(1s); }, ""},
    {"retryInterval 999ms stops the rest of api", nullptr,
     [](auto& c) {
       // Two faults are set on purpose, the short interval and a zone without a region. Only the
       // interval is reported, which shows that api returns at its first failure instead of
       // collecting.
       G(c).GetAPI()->SetRetryInterval(999ms);
       G(c).GetAPI()->GetLocation()->SetZone("z");
     },
     One("global.api.retryInterval must be greater than 1s")},
    {"zone without region", nullptr, [](auto& c) { G(c).GetAPI()->GetLocation()->SetZone("z"); },
     One("Region must not be empty when Zone is not empty")},
    {"campus without zone", nullptr,
     [](auto& c) {
       // The region is filled so that the zone-without-region rule cannot be the one that fires;
       // the missing zone under a campus is then the only fault.
       G(c).GetAPI()->GetLocation()->SetRegion("r");
       G(c).GetAPI()->GetLocation()->SetCampus("c");
     },
     One("Zone must not be empty when Campus is not empty")},
    {"region alone passes", nullptr, [](auto& c) { G(c).GetAPI()->GetLocation()->SetRegion("r"); }, ""},
    {"bind interface that does not exist", [](auto& c) { G(c).GetAPI()->SetBindIntf("nosuchif0"); }, nullptr,
     One("can not get ip from provided bind interface nosuchif0, err is net interfaces is empty")},
    // system
    {"mode 2", nullptr, [](auto& c) { G(c).GetSystem()->SetMode(2); },
     One("global.api.mode=2 is invalid, you can use no-agent(0) or with-agent(1)")},
    {"mode 1 passes", nullptr, [](auto& c) { G(c).GetSystem()->SetMode(ModeWithAgent); }, ""},
    {"apiVersion v3", nullptr, [](auto& c) { G(c).GetSystem()->SetAPIVersion("v3"); },
     One("api version must be v1 or v2")},
    {"empty apiVersion passes", nullptr, [](auto& c) { G(c).GetSystem()->SetAPIVersion(""); }, ""},
    {"cluster with three faults is one failure of system", nullptr,
     [](auto& c) {
       // The cluster collects its own three failures, and system passes them on as one. Hence the
       // outer count is 1 while the nested text says 3, and the nested list keeps its own line
       // breaks.
       auto* m = G(c).GetSystem()->GetMonitorCluster();
       m->SetNamespace("");
       m->SetService("");
       // Half of the 100ms limit. The case after this one shows that 100ms itself passes.
       m->SetRefreshInterval(50ms);
     },
     One("fail to verify serverClusters.monitorCluster, error is 3 errors occurred:\n\t* namespace can not be empty\n\t* "
         "service can not be empty\n\t* refreshInterval can not be empty and must greater than 100ms\n\n")},
    {"refresh interval 100ms passes", nullptr,
     [](auto& c) { G(c).GetSystem()->GetDiscoverCluster()->SetRefreshInterval(100ms); }, ""},
    // server connector
    {"join point outside the table",
     [](auto& c) { G(c).GetServerConnector()->SetJoinPoint("mars"); }, nullptr,
     One("golbal.serverConnector.joinPoint mars is not allowed")},
    {"join point climbing out of the cache directory",
     [](auto& c) { G(c).GetServerConnector()->SetJoinPoint("../etc"); }, nullptr,
     One("golbal.serverConnector.joinPoint ../etc is not allowed")},
    {"join point with a slash", [](auto& c) { G(c).GetServerConnector()->SetJoinPoint("default/x"); }, nullptr,
     One("golbal.serverConnector.joinPoint default/x is not allowed")},
    {"join point default passes", [](auto& c) { G(c).GetServerConnector()->SetJoinPoint("default"); }, nullptr, ""},
    {"requestQueueSize 0 passes", [](auto& c) { G(c).GetServerConnector()->SetRequestQueueSize(0); }, nullptr, ""},
    {"requestQueueSize -1", [](auto& c) { G(c).GetServerConnector()->SetRequestQueueSize(-1); }, nullptr,
     One("global.serverConnector.requestQueueSize -1 is invalid")},
    {"idle time-out 50ms: message three only",
     [](auto& c) { G(c).GetServerConnector()->SetConnectionIdleTimeout(50ms); }, nullptr,
     One("global.serverConnector.connectionIdleTimeout 50ms is less than  minimal timing interval 100ms")},
    {"connect time-out 0", [](auto& c) { G(c).GetServerConnector()->SetConnectTimeout(0s); }, nullptr,
     One("global.serverConnector.connectTimeout 0s must greater than 0")},
    {"message time-out -1ms", [](auto& c) { G(c).GetServerConnector()->SetMessageTimeout(-1ms); }, nullptr,
     One("global.serverConnector.MessageTimeout -1ms must greater than 0")},
    {"idle time-out equal to the switch interval",
     [](auto& c) {
       // Equal values are the boundary: the switch interval has to be strictly longer than the
       // idle time-out, so 10min against 10min fails. Durations are printed in the mixed form, so
       // ten minutes reads 10m0s in the message.
       G(c).GetServerConnector()->SetConnectionIdleTimeout(10min);
       G(c).GetServerConnector()->SetServerSwitchInterval(10min);
     },
     nullptr,
     One("global.serverConnector.serverSwitchInterval 10m0s is less than or equal to "
         "global.serverConnector.connectionIdleTimeout 10m0s")},
    {"connector apiVersion v3", [](auto& c) { G(c).GetServerConnector()->SetApiVersion("v3"); }, nullptr,
     One("global.serverConnector.apiVersion v3 is not v1 or v2")},
    {"watch time-out 1s passes", [](auto& c) { G(c).GetServerConnector()->SetWatchTimeout(1s); }, nullptr, ""},
    {"watch time-out 999ms", [](auto& c) { G(c).GetServerConnector()->SetWatchTimeout(999ms); }, nullptr,
     One("global.serverConnector.watchTimeout 999ms is less than 1s")},
    // local cache
    {"service expire time 5s passes", [](auto& c) { C(c).GetLocalCache()->SetServiceExpireTime(5s); }, nullptr, ""},
    {"service expire time 4.999s", [](auto& c) { C(c).GetLocalCache()->SetServiceExpireTime(4999ms); }, nullptr,
     One("consumer.localCache.serviceExpireTime 4.999s is less than the minimal allowed duration 5s")},
    // service router
    {"percentOfMinInstances 0.99 passes", nullptr,
     [](auto& c) { C(c).GetServiceRouter()->SetPercentOfMinInstances(0.99); }, ""},
    {"percentOfMinInstances 1.0", nullptr, [](auto& c) { C(c).GetServiceRouter()->SetPercentOfMinInstances(1.0); },
     One("consumer.servicerouter.percentOfMinInstances must be in range [0.0, 1.0)")},
    {"percentOfMinInstances -0.1", nullptr, [](auto& c) { C(c).GetServiceRouter()->SetPercentOfMinInstances(-0.1); },
     One("consumer.servicerouter.percentOfMinInstances must be in range [0.0, 1.0)")},
    // provider
    {"rate-limit cluster Vestrel/vestrel.metric", nullptr,
     [](auto& c) { c.GetProvider()->GetRateLimit()->SetRateLimitCluster("Vestrel", "vestrel.metric"); },
     One("RateLimitCluster can not set to vestrel.metric")},
    {"rate-limit cluster Vestrel alone passes", nullptr,
     [](auto& c) { c.GetProvider()->GetRateLimit()->SetRateLimitCluster("Vestrel", "other"); }, ""},
    {"rate-limit cluster vestrel.metric alone passes", nullptr,
     [](auto& c) { c.GetProvider()->GetRateLimit()->SetRateLimitCluster("Production", "vestrel.metric"); }, ""},
    // a service-specific entry: its router and breaker pass, then its health check fails
    {"service-specific health check",
     [](auto& c) {
       // The entry is enabled without a chain, the one fault in it. It is added before the tree's
       // SetDefault, and the resulting message puts namespace and service, Production:billing, in
       // front of the health check's plain text.
       auto e = std::make_shared<ServiceSpecific>("Production", "billing");
       e->Init();
       e->GetHealthCheck()->SetEnable(true);
       C(c).SetServiceSpecific(e);
     },
     nullptr, One("config of Production:billing error: consumer.healthCheck.chain can not be empty when enabled")},
    // failures of several sections, combined in check order: connector, api, system, consumer, provider
    {"three failures in check order", [](auto& c) { G(c).GetServerConnector()->SetRequestQueueSize(-5); },
     [](auto& c) {
       // These two are set late and the connector's value early, yet the text follows the order of
       // the checks, not of the calls. Api and consumer pass and leave no line, so the count is 3.
       G(c).GetSystem()->SetAPIVersion("v3");
       c.GetProvider()->GetRateLimit()->SetRateLimitCluster("Vestrel", "vestrel.metric");
     },
     "3 errors occurred:\n\t* global.serverConnector.requestQueueSize -5 is invalid\n\t* api version must be v1 or "
     "v2\n\t* RateLimitCluster can not set to vestrel.metric\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Tree, TreeVerifyTest, ::testing::ValuesIn(kTreeCases),
                         [](const auto& info) {
                           // Googletest accepts only letters, digits and underscores in a
                           // parameterized test name and refuses duplicates. "mode 2" becomes
                           // mode_2 and "maxRetryTimes -1" becomes maxRetryTimes__1.
                           std::string n;
                           // The cast matters because isalnum has undefined behaviour for a
                           // negative char.
                           for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST(APIConfig, BindAddress) {
  APIConfigImpl api;
  api.Init();
  api.SetBindIntf("lo");
  api.SetDefault();
  ASSERT_TRUE(api.Verify());
  EXPECT_EQ(api.GetBindIP(), "127.0.0.1") << "from the interface";

  // The interface named here makes the check fail when it stands alone, as the nosuchif0 case in
  // the table shows. A pass therefore proves that the configured IP takes precedence.
  auto both = LoadConfiguration("global:\n  api:\n    bindIP: 10.9.8.7\n    bindIf: nosuchif0\n");
  ASSERT_TRUE(both);
  (*both)->SetDefault();
  EXPECT_TRUE((*both)->GetGlobal()->GetAPI()->Verify()) << "no interface looked up when the IP is set";
  EXPECT_EQ((*both)->GetGlobal()->GetAPI()->GetBindIP(), "10.9.8.7");
}

// ---- circuit breaker ----

std::string VerifyBreaker(const std::function<void(CircuitBreakerConfigImpl&)>& change,
                          const std::function<void(CircuitBreakerConfigImpl&)>& after = nullptr) {
  // The same sequence as Check, but on a breaker standing alone, so no other section can add to
  // the text. The first function is called unchecked and must not be empty; the second may be left
  // out.
  Registered();
  CircuitBreakerConfigImpl cb;
  cb.Init();
  change(cb);
  cb.SetDefault();
  if (after) after(cb);
  auto s = cb.Verify();
  return s ? "" : s.error().Text();
}

TEST(CircuitBreakerConfig, ChecksAndBoundaries) {
  struct Case {
    const char* name;
    std::function<void(CircuitBreakerConfigImpl&)> change;
    std::string want;
  } cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"exact minimums pass",
       [](auto& cb) {
         // The limits are inclusive: 1s passes where 999ms fails, and a recover window of 10s
         // passes where 9s fails. The messages say "greater than", but the value named in them is
         // still accepted for these windows.
         cb.SetCheckPeriod(1s);
         cb.SetSleepWindow(1s);
         cb.SetMaxSleepWindow(1s);
         cb.SetRecoverWindow(10s);
         cb.SetRecoverNumBuckets(1);
       },
       ""},
      {"check period 999ms", [](auto& cb) { cb.SetCheckPeriod(999ms); },
       One("consumer.circuitbreaker.checkPeriod should greater than 1s")},
      {"recover window 9s", [](auto& cb) { cb.SetRecoverWindow(9s); },
       One("consumer.circuitbreaker.recoverWindow must be greater than 10s")},
      {"request count 5 alone: success count stays 0", [](auto& cb) { cb.SetRequestCountAfterHalfOpen(5); },
       One("consumer.circuitbreaker.successCountAfterHalfOpen must be in (0: "
           "consumer.circuitbreaker.requestCountAfterHalfOpen]")},
      {"request count 5 with success count 5",
       [](auto& cb) {
         // Below a request count of ten, SetDefault leaves the success count at 0, which is
         // outside the range, so it has to be given as well. Five of five shows that the upper end
         // of the range is included.
         cb.SetRequestCountAfterHalfOpen(5);
         cb.SetSuccessCountAfterHalfOpen(5);
       },
       ""},
      {"request count -1 stays and fails",
       [](auto& cb) { cb.SetRequestCountAfterHalfOpen(-1); },
       "2 errors occurred:\n\t* consumer.circuitbreaker.requestCountAfterHalfOpen must be greater than 0\n\t* "
       "consumer.circuitbreaker.successCountAfterHalfOpen must be in (0: "
       "consumer.circuitbreaker.requestCountAfterHalfOpen]\n\n"},
      {"recover buckets -1", [](auto& cb) { cb.SetRecoverNumBuckets(-1); },
       One("consumer.circuitbreaker.recoverNumBuckets must be greater than 1")},
      {"every timing too short, in check order",
       [](auto& cb) {
         // Three different values that are all too short. The breaker goes on after a failure and
         // reports each of them, unlike the health check, which stops at the first.
         cb.SetCheckPeriod(1ms);
         cb.SetSleepWindow(2ms);
         cb.SetMaxSleepWindow(3ms);
       },
       "3 errors occurred:\n\t* consumer.circuitbreaker.checkPeriod should greater than 1s\n\t* "
       "consumer.circuitbreaker.sleepWindow must be greater than 1s\n\t* consumer.circuitbreaker.maxSleepWindow must "
       "be greater than 1s\n\n"},
      {"max sleep window below the sleep window passes",
       [](auto& cb) {
         // Neither value is compared with the other: a maximum of 10s passes under a sleep window
         // of 45s, since both are above their own 1s minimum.
         cb.SetSleepWindow(45s);
         cb.SetMaxSleepWindow(10s);
       },
       ""},
  };
  // The case name is added to the output because the lambdas cannot be printed in a useful way and
  // every case fails on this same line.
  for (const auto& c : cases) EXPECT_EQ(VerifyBreaker(c.change), c.want) << c.name;
}

TEST(CircuitBreakerConfig, Defaults) {
  Registered();
  CircuitBreakerConfigImpl cb;
  cb.Init();
  // A negative factor is not kept for Verify to refuse; SetDefault replaces it, here -3 by 2.
  cb.SetExpansionFactor(-3);
  // The maximum is left unset, so that the expectation below can show it ending up at the sleep
  // window's own 45s.
  cb.SetSleepWindow(45s);
  cb.SetEnable(false);
  // The duplicate is deliberate: GetPluginNames has to give errorCount once.
  cb.SetChain({"errorCount", "errorCount"});
  cb.SetDefault();
  EXPECT_EQ(cb.GetExpansionFactor(), 2);
  EXPECT_EQ(cb.GetMaxSleepWindow(), 45s);
  EXPECT_FALSE(cb.IsEnable()) << "an explicit off survives";
  EXPECT_THAT(cb.GetPluginNames(), ElementsAre("errorCount"));
  // Neither count was set. The 8 also shows that the default request count is at least ten,
  // because a lower one would leave the success count at 0.
  EXPECT_EQ(cb.GetSuccessCountAfterHalfOpen(), 8);
  // A plugin name without a config of its own gives null, so callers have to test the result.
  EXPECT_EQ(cb.GetPluginConfig("errorCheck"), nullptr);
  // Both configs exist although the chain names only errorCount. The assertions end the test
  // before the null pointers would be dereferenced below.
  ASSERT_NE(cb.GetErrorCountConfig(), nullptr);
  ASSERT_NE(cb.GetErrorRateConfig(), nullptr);
  EXPECT_EQ(cb.GetErrorCountConfig()->GetBucketInterval(), 6s);
  EXPECT_EQ(cb.GetErrorRateConfig()->GetBucketInterval(), 12s);

  CircuitBreakerConfigImpl eight;
  eight.Init();
  // Nine is the highest request count that gets no default success count. A caller who chooses a
  // count below ten has to set the success count too.
  eight.SetRequestCountAfterHalfOpen(9);
  eight.SetDefault();
  EXPECT_EQ(eight.GetSuccessCountAfterHalfOpen(), 0) << "8 only when the request count is at least 10";
}

// The configured type is joined to two fixed names as a set. With ringHash that makes three names;
// with maglev, already one of the fixed two, it stays at two.
TEST(LoadBalancerConfig, PluginNamesAlwaysHoldTheSystemServicesBalancers) {
  Registered();
  LoadBalancerConfigImpl lb;
  lb.Init();
  lb.SetDefault();
  EXPECT_THAT(lb.GetPluginNames(), UnorderedElementsAre("weightedRandom", "maglev"));
  lb.SetType("ringHash");
  EXPECT_THAT(lb.GetPluginNames(), UnorderedElementsAre("ringHash", "weightedRandom", "maglev"));
  lb.SetType("maglev");
  EXPECT_THAT(lb.GetPluginNames(), UnorderedElementsAre("weightedRandom", "maglev"));
}

// ---- health check ----

TEST(HealthCheckConfig, Defaults) {
  struct Case {
    const char* name;
    std::function<void(OutlierDetectionConfigImpl&)> change;
    // The fields from here on are expectations: when, concurrency and interval as they stand after
    // SetDefault, then the plain text of Verify, empty for a pass.
    std::string when;
    int concurrency;
    Duration interval;
    std::string verify;
  } cases[] = {
      {"nothing", [](auto&) {}, "never", 0, 10s, ""},
      {"enable alone", [](auto& h) { h.SetEnable(true); }, "on-recover", 1, 10s,
       "consumer.healthCheck.chain can not be empty when enabled"},
      {"always without concurrency", [](auto& h) {
         // Asking for "always" without a concurrency gives 10, whereas enabling alone gives 1. The
         // chain is filled so that the case can pass Verify.
         h.SetWhen("always");
         h.SetChain({"tcp"});
       },
       "always", 10, 10s, ""},
      {"unknown when", [](auto& h) { h.SetWhen("sometimes"); }, "sometimes", 0, 10s,
       "consumer.healthCheck.when must be on-recover, always or never"},
      {"interval 500ms", [](auto& h) { h.SetInterval(500ms); }, "never", 0, 500ms,
       "consumer.healthCheck.interval should greater than 1s"},
      {"interval 1s passes", [](auto& h) { h.SetInterval(1s); }, "never", 0, 1s, ""},
      {"enabled with concurrency 0",
       [](auto& h) {
         // The order counts. SetEnable(true) writes a concurrency of 1, so the 0 has to come after
         // it to remain. SetDefault then leaves the explicit 0 alone, and Verify refuses it.
         h.SetEnable(true);
         h.SetChain({"http"});
         h.SetConcurrency(0);
       },
       "on-recover", 0, 10s, "consumer.healthCheck.concurrency must greater than 0 when enable healthCheck"},
  };
  for (const auto& c : cases) {
    // Adds the case name to every failure in this pass of the loop, since the four expectations
    // share their lines among all cases.
    SCOPED_TRACE(c.name);
    OutlierDetectionConfigImpl h;
    h.Init();
    c.change(h);
    h.SetDefault();
    EXPECT_EQ(h.GetWhen(), c.when);
    EXPECT_EQ(h.GetConcurrency(), c.concurrency);
    EXPECT_EQ(h.GetInterval(), c.interval);
    auto s = h.Verify();
    EXPECT_EQ(s ? "" : s.error().Text(), c.verify);
  }
}

// When only the older key is given, SetDefault moves its value into interval and removes the key,
// so the written YAML no longer has it. With both given, interval keeps its 20s and checkPeriod
// stays in the output untouched.
TEST(HealthCheckConfig, CheckPeriodMovesIntoIntervalUnlessIntervalIsSet) {
  auto only = LoadConfiguration("consumer:\n  healthCheck:\n    checkPeriod: 30s\n");
  ASSERT_TRUE(only);
  (*only)->SetDefault();
  EXPECT_EQ((*only)->GetConsumer()->GetOutlierDetectionConfig()->GetInterval(), 30s);
  EXPECT_EQ((*only)->GetConsumer()->GetOutlierDetectionConfig()->ToYaml().Render().find("checkPeriod"),
            std::string::npos);

  auto both = LoadConfiguration("consumer:\n  healthCheck:\n    checkPeriod: 30s\n    interval: 20s\n");
  ASSERT_TRUE(both);
  (*both)->SetDefault();
  EXPECT_EQ((*both)->GetConsumer()->GetOutlierDetectionConfig()->GetInterval(), 20s);
  EXPECT_NE((*both)->GetConsumer()->GetOutlierDetectionConfig()->ToYaml().Render().find("checkPeriod: 30s"),
            std::string::npos);
}

TEST(HealthCheckConfig, ChecksStopAtTheFirstFailure) {
  // SetDefault is left out on purpose: only then are fields still unset, and each step below
  // removes one fault to uncover the next.
  OutlierDetectionConfigImpl h;
  h.Init();
  EXPECT_EQ(h.Verify().error().Text(), "consumer.healthCheck.when must not be nil") << "before SetDefault";
  h.SetWhen("never");
  EXPECT_EQ(h.Verify().error().Text(), "consumer.healthCheck.concurrency must not be nil");
  // Concurrency is still unset here, yet the interval is what gets reported, so a given interval
  // is checked before concurrency. The step above shows that an unset interval does not stop the
  // check at that point.
  h.SetInterval(1ms);
  EXPECT_EQ(h.Verify().error().Text(), "consumer.healthCheck.interval should greater than 1s");
}

TEST(HealthCheckConfig, DisablingKeepsConcurrency) {
  OutlierDetectionConfigImpl h;
  h.Init();
  // Turning the check off leaves the 10 in place, but turning it on again overwrites it with 1.
  // Code that wants another concurrency must set it after SetEnable(true).
  h.SetConcurrency(10);
  h.SetEnable(false);
  EXPECT_FALSE(h.IsEnable());
  EXPECT_EQ(h.GetConcurrency(), 10);
  h.SetEnable(true);
  EXPECT_TRUE(h.IsEnable());
  EXPECT_EQ(h.GetConcurrency(), 1);
}

// ---- rate limit ----

TEST(RateLimitConfig, DefaultsAndChecks) {
  // Verify runs three times on one object: each message names the first unset field, and after
  // SetDefault nothing is left to report. The texts are plain because this check returns at its
  // first failure.
  RateLimitConfigImpl r;
  r.Init();
  EXPECT_EQ(r.Verify().error().Text(), "provider.rateLimit.enable must not be nil");
  r.SetEnable(false);
  EXPECT_EQ(r.Verify().error().Text(), "provider.rateLimit.degradeWithTotalToken must not be nil");
  // Fills the fields that are still unset, among them degradeWithTotalToken, which the check above
  // asked for.
  r.SetDefault();
  EXPECT_FALSE(r.IsEnable()) << "an explicit off survives";
  EXPECT_TRUE(r.Verify());
  EXPECT_EQ(r.GetMaxWindowSize(), 20000);
  EXPECT_EQ(r.GetPurgeInterval(), 60s);
  EXPECT_EQ(r.GetExpireFactor(), 10s);
  EXPECT_EQ(r.GetRateLimitCluster()->GetRefreshInterval(), 10min);
  EXPECT_THAT(r.GetPluginNames(), UnorderedElementsAre("reject", "warmUp", "unirate", "warmup-wait"));
  EXPECT_EQ(r.GetMode(), 0);
  // The mode is set as a word and read as a number: "global" becomes 1, and the untouched default
  // reads 0.
  r.SetMode("global");
  EXPECT_EQ(r.GetMode(), 1);
}

// ---- local cache and server connector defaults ----

TEST(LocalCacheConfig, ZeroRetryCountsTakeTheirDefaults) {
  LocalCacheConfigImpl l;
  l.Init();
  // For the retry counts 0 means "not set": they become 5 and 1, so retries cannot be turned off
  // with 0. The connector's optional durations behave differently, as the next test shows.
  l.SetPersistMaxWriteRetry(0);
  l.SetPersistMaxReadRetry(0);
  l.SetPushEmptyProtection(true);
  l.SetDefault();
  EXPECT_EQ(l.GetPersistMaxWriteRetry(), 5);
  EXPECT_EQ(l.GetPersistMaxReadRetry(), 1);
  EXPECT_TRUE(l.IsPushEmptyProtection());
  EXPECT_EQ(l.GetServiceExpireTime(), 24h);
  // The variable stays unexpanded in the configured value; whoever opens the directory gets the
  // literal text.
  EXPECT_EQ(l.GetPersistDir(), "$HOME/vestrel/backup");
  EXPECT_TRUE(l.GetStartUseFileCache());
}

TEST(ServerConnectorConfig, OptionalDurationSetToZeroSurvivesDefaults) {
  ServerConnectorConfigImpl s;
  s.Init();
  // An optional duration tells "set to 0s" from "not set". The 0s is kept and later refused by
  // Verify, while the connect time-out, never set here, takes its default of 500ms.
  s.SetMessageTimeout(0s);
  s.SetDefault();
  EXPECT_EQ(s.GetMessageTimeout(), 0s);
  EXPECT_EQ(s.GetConnectTimeout(), 500ms);
  EXPECT_EQ(s.Verify().error().Text(), One("global.serverConnector.MessageTimeout 0s must greater than 0"));
}

// ---- service router ----

TEST(ServiceRouterConfig, EnvironmentSwitch) {
  const auto reader = [](const char* value) {
    return [value](const char* name) -> std::optional<std::string> {
      if (std::string(name) != "DISABLE_ROUTE_SOURCE_CONTINUE" || value == nullptr) return std::nullopt;
      return std::string(value);
    };
  };
  // Surrounding blanks are cut and letters raised, so " true " and "TRUE" mean the same. The
  // function does not judge the word: "yes" comes back as YES, and SetDefault decides what it is
  // worth.
  EXPECT_EQ(ReadDisableRouteSourceContinueEnv(reader(" true ")), "TRUE");
  EXPECT_EQ(ReadDisableRouteSourceContinueEnv(reader(nullptr)), "");
  EXPECT_EQ(ReadDisableRouteSourceContinueEnv(reader("yes")), "YES");

  ServiceRouterConfigImpl on;
  on.Init();
  on.SetDefault(ReadDisableRouteSourceContinueEnv(reader(" true ")));
  EXPECT_TRUE(on.GetDisableRouteSourceContinue());

  ServiceRouterConfigImpl mine;
  mine.Init();
  // Set before SetDefault, so the switch finds a value already present and the environment's TRUE
  // does not replace it.
  mine.SetDisableRouteSourceContinue(false);
  mine.SetDefault("TRUE");
  EXPECT_FALSE(mine.GetDisableRouteSourceContinue()) << "an explicit false wins";

  ServiceRouterConfigImpl yes;
  yes.Init();
  // YES is not the word that turns the switch on, so the default of false remains.
  yes.SetDefault(ReadDisableRouteSourceContinueEnv(reader("yes")));
  EXPECT_FALSE(yes.GetDisableRouteSourceContinue());
}

TEST(ServiceRouterConfig, DefaultsAndPluginNames) {
  Registered();
  ServiceRouterConfigImpl r;
  r.Init();
  // Passing the switch text directly keeps the result independent of the environment the test runs
  // in.
  r.SetDefault("");
  EXPECT_THAT(r.GetChain(), ElementsAre("ruleBasedRouter", "nearbyBasedRouter"));
  EXPECT_TRUE(r.IsEnableRecoverAll());
  EXPECT_EQ(r.GetPercentOfMinInstances(), 0.0);
  // The chain holds two routers, but the plugin names hold three more, so the names cannot be used
  // as a list of what the chain runs.
  EXPECT_THAT(r.GetPluginNames(), UnorderedElementsAre("ruleBasedRouter", "nearbyBasedRouter", "filterOnlyRouter",
                                                       "dstMetaRouter", "setDivisionRouter"));
}

TEST(Configuration, PluginNamesOfTheWholeTree) {
  Registered();
  auto config = NewDefaultConfiguration({});
  // The matcher ignores order but not number: a name contributed by several sections must come out
  // once, and an extra name fails. A plugin added to the defaults of any section has to be added
  // here as well.
  EXPECT_THAT(config->GetPluginNames(),
              UnorderedElementsAre("grpc", "stat2Monitor", "serviceCache", "rateLimitRecord", "serviceRoute",
                                   "inmemory", "ruleBasedRouter", "nearbyBasedRouter", "filterOnlyRouter",
                                   "dstMetaRouter", "setDivisionRouter", "weightedRandom", "maglev", "errorCount",
                                   "errorRate", "errorCheck", "reject", "warmUp", "unirate", "warmup-wait"));
}

TEST(SystemConfig, Variables) {
  SystemConfigImpl s;
  s.Init();
  EXPECT_EQ(s.GetVariable("k"), std::nullopt);
  // Removing a name that was never set is allowed, even before the first SetVariable.
  s.UnsetVariable("k");
  s.SetVariable("k", "v");
  EXPECT_EQ(s.GetVariable("k"), "v");
  s.UnsetVariable("k");
  EXPECT_EQ(s.GetVariable("k"), std::nullopt);
}

}  // namespace
}  // namespace vestrel::config
