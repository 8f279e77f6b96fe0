/*
 * Checks the records that carry one API call through the flow: how they are filled from the
 * caller's request, which cache entries they ask for, and what a reused one may keep. Most cases
 * fill a record with an init method and a default configuration, then read its fields back. The
 * supplier stub stands in for the plugin registry, so lookups can be counted and made to fail
 * without plugins. The last test drives the retry loop with scripted answers and a step clock.
 */
#include "vestrel/pkg/flow/data/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "v1/model/ratelimit.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/flow/cbcheck/check.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::flow::data {
namespace {

using namespace std::chrono_literals;

// Hands each test a configuration object of its own, so a setter called in one test cannot change
// what another one reads.
std::unique_ptr<config::ConfigurationImpl> Config() { return config::NewDefaultConfiguration({}); }

// Falls back to a readable text when the error is not a client error, so a failed comparison shows
// what came instead of dereferencing null.
std::string DetailOf(const cx_common::Error& e) {
  const auto* sdk = model::AsSDKError(e);
  return sdk ? sdk->ErrorDetail() : "not a client error: " + e.Message();
}

// A slice is joined to the service name with a dot, and an empty slice adds no dot: "svc" with
// "s1" is looked up as "svc.s1", "svc" with "" stays "svc".
TEST(RecordsTest, TheSliceIsPartOfTheLookedUpService) {
  auto cfg = Config();
  struct Case {
    std::string slice;
    std::string want;
  };
  for (const Case& c : {Case{"s1", "svc.s1"}, Case{"", "svc"}}) {
    SCOPED_TRACE(c.slice);
    // One record takes the three inits in turn, as a reused record would.
    CommonInstancesRequest r;
    model::GetOneInstanceRequest one;
    one.Namespace = "ns";
    one.Service = "svc";
    one.Slice = c.slice;
    r.InitByGetOneRequest(one, *cfg);
    EXPECT_EQ(r.DstService, (model::ServiceKey{"ns", c.want}));
    model::GetInstancesRequest multi;
    multi.Namespace = "ns";
    multi.Service = "svc";
    multi.Slice = c.slice;
    r.InitByGetMultiRequest(multi, *cfg);
    EXPECT_EQ(r.DstService.Service, c.want);
    model::GetAllInstancesRequest all;
    all.Namespace = "ns";
    all.Service = "svc";
    all.Slice = c.slice;
    r.InitByGetAllRequest(all, *cfg);
    EXPECT_EQ(r.DstService.Service, c.want);
    EXPECT_TRUE(r.FetchAll);
    // The get-one init on this same record switches the destination rule on, so the get-all init
    // has to leave it off for this to hold.
    EXPECT_FALSE(r.Trigger.EnableDstRoute);
    EXPECT_EQ(r.CallResult.APIName, model::ApiGetAllInstances);
  }
}

// A source with only one of its two names still counts as a source and is handed to the routers,
// but no rule can be looked up for it, so the source rule is requested for the last case alone.
TEST(RecordsTest, ASourceAsksForItsRuleOnlyWithBothNames) {
  auto cfg = Config();
  struct Case {
    std::optional<model::ServiceInfo> source;
    bool has;
    bool srcRoute;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {model::ServiceInfo("caller", ""), true, false},
      {model::ServiceInfo("", "ns"), true, false},
      {model::ServiceInfo("caller", "ns"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source ? c.source->String() : "none");
    model::GetOneInstanceRequest req;
    req.Namespace = "ns";
    req.Service = "svc";
    req.SourceService = c.source;
    CommonInstancesRequest r;
    r.InitByGetOneRequest(req, *cfg);
    EXPECT_EQ(r.HasSrcService, c.has);
    EXPECT_EQ(r.Trigger.EnableSrcRoute, c.srcRoute);
    EXPECT_TRUE(r.Trigger.EnableDstInstances);
    EXPECT_TRUE(r.Trigger.EnableDstRoute);
    EXPECT_EQ(r.RouteInfo.SourceService != nullptr, c.has);
    if (c.has) {
      // SrcService is compared only when a source was given; the case without one is covered by
      // HasSrcService.
      EXPECT_EQ(r.SrcService, (model::ServiceKey{c.source->Namespace, c.source->Service}));
    }
    // Both checks compare addresses: the record points into the caller's request and fills the
    // response embedded there, so the request must outlive the record's use.
    EXPECT_EQ(r.RouteInfo.DestService, &req);
    EXPECT_EQ(r.response, &req.GetResponse());
    EXPECT_EQ(r.CallResult.APIName, model::ApiGetOneInstance);
    EXPECT_EQ(r.CallResult.RetStatus, model::RetSuccess);
  }
}

// A value set by the caller wins over the configured one, each on its own: with 50ms and no retry
// count the result is 50ms and the configured 4 retries. The chosen values are also stored in the
// caller's options.
TEST(RecordsTest, BuildControlParamChoosesAndWritesBack) {
  auto cfg = Config();
  cfg->GetGlobal()->GetAPI()->SetTimeout(3s);
  cfg->GetGlobal()->GetAPI()->SetMaxRetryTimes(4);
  // The interval has no counterpart among the options set here, so each case expects the
  // configured 2s.
  cfg->GetGlobal()->GetAPI()->SetRetryInterval(2s);
  struct Case {
    std::string name;
    std::optional<cx_common::Duration> timeout;
    std::optional<int> retries;
    cx_common::Duration wantTimeout;
    int wantRetries;
  };
  const Case cases[] = {
      {"configured values", std::nullopt, std::nullopt, 3s, 4},
      {"caller's values", 700ms, 0, 700ms, 0},
      {"caller's time-out only", 50ms, std::nullopt, 50ms, 4},
      // A negative count would mean no try at all; it is one try.
      {"negative retry count", std::nullopt, -3, 3s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::CallOptions caller;
    caller.Timeout = c.timeout;
    // An explicit 0 differs from an unset count: 0 stays 0, while nullopt takes the configured 4.
    caller.RetryCount = c.retries;
    ControlParam p;
    BuildControlParam(&caller, *cfg, p);
    EXPECT_EQ(p.Timeout, c.wantTimeout);
    EXPECT_EQ(p.MaxRetry, c.wantRetries);
    EXPECT_EQ(p.RetryInterval, 2s);
    // The caller's options now hold the effective values, with the negative count already raised
    // to 0.
    EXPECT_EQ(caller.Timeout, c.wantTimeout);
    EXPECT_EQ(caller.RetryCount, c.wantRetries);
  }
  // Without options there is nothing to write back to, and the configured values apply unchanged.
  ControlParam none;
  BuildControlParam(nullptr, *cfg, none);
  EXPECT_EQ(none.Timeout, 3s);
  EXPECT_EQ(none.MaxRetry, 4);
}

// Quota calls get tighter limits than other calls: 5 retries become 2, a 2s time-out becomes 500ms
// and the 1s retry interval becomes 500ms. Only the record is capped.
TEST(RecordsTest, AQuotaRecordIsCappedWhileTheCallerKeepsItsRequest) {
  auto cfg = Config();
  // The default must lie above 500ms, or the interval check further down would not show that a cap
  // was applied.
  ASSERT_EQ(cfg->GetGlobal()->GetAPI()->GetRetryInterval(), 1s);
  model::QuotaRequestImpl q;
  q.SetNamespace("ns");
  q.SetService("svc");
  q.SetSlice("s2");
  q.SetCluster("c");
  q.SetLabels({{"env", "prod"}});
  q.SetAcquireAmount(3);
  q.SetRetryCount(5);
  q.SetTimeout(2s);
  CommonRateLimitRequest r;
  r.InitByGetQuotaRequest(q, *cfg);
  EXPECT_EQ(r.Param.MaxRetry, 2);
  EXPECT_EQ(r.Param.Timeout, 500ms);
  EXPECT_EQ(r.Param.RetryInterval, 500ms);
  // Unlike the options given to BuildControlParam, the quota request is not written back to, so a
  // caller that reuses it keeps its own 5 and 2s.
  EXPECT_EQ(q.RetryCount, 5);
  EXPECT_EQ(q.Timeout, 2s);
  EXPECT_EQ(r.DstService, (model::ServiceKey{"ns", "svc.s2"}));
  EXPECT_EQ(r.Cluster, "c");
  EXPECT_EQ(r.AcquireAmount, 3u);
  // A quota call asks the cache for the rate limit rule and not for instances.
  EXPECT_TRUE(r.Trigger.EnableDstRateLimit);
  EXPECT_FALSE(r.Trigger.EnableDstInstances);
  EXPECT_EQ(r.CallResult.APIName, model::ApiGetQuota);
  EXPECT_EQ(r.GetSrcService(), nullptr);
}

::api::v1::model::Rule RuleFrom(std::string_view json) {
  ::api::v1::model::Rule rule;
  // A parse failure is reported with EXPECT because gtest's ASSERT macros return from the function
  // without a value, which does not compile in one that returns a Rule.
  auto st = vestrel_server_api::codec::FromJson(json, &rule);
  EXPECT_TRUE(st.has_value()) << json;
  return rule;
}

// The text is built from the labels the rule names, as key:value pairs joined by "|". With
// regex_combine a regex label contributes its expression, so u7 and u8 would both give "uid:u.*";
// without it the call's own value is used and they give different texts.
TEST(RecordsTest, FormatLabelToStr) {
  const auto combined = RuleFrom(
      R"({"labels": {"env": {"type": "EXACT", "value": "prod"}, "uid": {"type": "REGEX", "value": "u.*"}},
          "regex_combine": true})");
  const auto separate = RuleFrom(
      R"({"labels": {"env": {"type": "EXACT", "value": "prod"}, "uid": {"type": "REGEX", "value": "u.*"}}})");
  const auto oneKey = RuleFrom(R"({"labels": {"k": {"type": "EXACT", "value": "v"}}})");
  struct Case {
    std::string name;
    const ::api::v1::model::Rule* rule;
    model::StringMap labels;
    std::string want;
  };
  // A call with no labels yields an empty text even though the rule names two, whereas a call that
  // has labels but lacks the named one yields the key with an empty value, "k:".
  const Case cases[] = {
      {"combined regex takes the expression", &combined, {{"env", "prod"}, {"uid", "u7"}}, "env:prod|uid:u.*"},
      {"separate regex takes the call's value", &separate, {{"env", "prod"}, {"uid", "u7"}}, "env:prod|uid:u7"},
      {"no labels", &combined, {}, ""},
      {"a label the call lacks", &oneKey, {{"other", "x"}}, "k:"},
      {"a call label the rule does not name", &oneKey, {{"k", "v"}, {"zzz", "y"}}, "k:v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommonRateLimitRequest r;
    // Only the labels are filled; the text depends on them and on the rule, so no init is needed.
    r.Labels = c.labels;
    EXPECT_EQ(r.FormatLabelToStr(*c.rule), c.want);
  }
}

// Counts every lookup; a lookup of a breaker fails.
class CountingSupplier final : public plugin::Supplier {
 public:
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType) const override {
    // The interface returns a reference, so the empty list has to be a member that lives as long
    // as the supplier.
    return none_;
  }
  cx_common::Result<plugin::Plugin*> GetPlugin(model::PluginType, std::string_view name) const override {
    ++lookups;
    // The message repeats the requested name, which lets a test see which plugin was asked for.
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "not registered: " + std::string(name));
  }
  cx_common::Result<plugin::Plugin*> GetPluginById(int32_t) const override {
    ++lookups;
    return cx_common::Fail("none");
  }
  std::vector<std::string> GetPluginsByType(model::PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType, model::PluginEventHandler) override {}
  // Mutable because the lookups are const overrides that still have to count.
  mutable std::atomic<int> lookups{0};

 private:
  std::vector<model::PluginEventHandler> none_;
};

// With breaking switched off the result is an empty chain and not an error, even though the
// configured name could not be resolved.
TEST(RecordsTest, DisabledBreakingAsksTheSupplierNothing) {
  auto cfg = Config();
  // A single name in the chain makes the expected count exact: one lookup once breaking is
  // enabled.
  cfg->GetConsumer()->GetCircuitBreaker()->SetChain({"notRegistered"});
  CountingSupplier supplier;
  cfg->GetConsumer()->GetCircuitBreaker()->SetEnable(false);
  auto off = cbcheck::GetCircuitBreakers(*cfg, supplier);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->empty());
  EXPECT_EQ(supplier.lookups.load(), 0);
  // Turning the same configuration on shows that the earlier success came from the switch and not
  // from the chain.
  cfg->GetConsumer()->GetCircuitBreaker()->SetEnable(true);
  EXPECT_FALSE(cbcheck::GetCircuitBreakers(*cfg, supplier).has_value());
  EXPECT_EQ(supplier.lookups.load(), 1);
}

// The plugin names come from the default configuration. The supplier's message has to come through
// unchanged, which also shows that the lookup goes by name, since a lookup by id fails with
// "none".
TEST(RecordsTest, ALookupFailsWithTheSuppliersError) {
  auto cfg = Config();
  CountingSupplier supplier;
  auto lb = GetLoadBalancer(*cfg, supplier);
  ASSERT_FALSE(lb.has_value());
  EXPECT_EQ(lb.error().Message(), "not registered: weightedRandom");
  auto chain = GetServiceRouterChain(*cfg, supplier);
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error().Message(), "not registered: ruleBasedRouter");
}

// Fills as many fields as it can with values unlike the defaults, returns the record to the pool,
// then inits the next one from a bare request. A field added to the record needs a line in both
// halves to be covered here.
TEST(RecordsTest, AReusedRecordCarriesNothingOfTheLastCall) {
  auto cfg = Config();
  auto r = PoolGetCommonInstancesRequest();
  model::GetOneInstanceRequest one;
  one.Namespace = "ns";
  one.Service = "svc";
  one.FlowID = 9;
  one.SourceService = model::ServiceInfo("caller", "ns");
  one.Canary = "blue";
  one.EnableFailOverDefaultMeta = true;
  one.FailOverDefaultMeta = {model::CustomMeta, {{"env", "gray"}}};
  one.HashKey = "hk";
  one.HashValue = 7;
  one.ReplicateCount = 2;
  one.LbPolicy = "ringHash";
  r->InitByGetOneRequest(one, *cfg);
  // From here on the fields are changed as a running call would change them, after the init, so
  // they have no counterpart in the request that a later init could overwrite them with.
  r->RouteInfo.SetRouterEnable(3, false);
  r->RouteInfo.SetIgnoreFilterOnlyOnEndChain(true);
  r->Revision = "rev-1";
  r->Criteria.IgnoreHalfOpen = true;
  r->Criteria.ReplicateInfo.Nodes.resize(2);
  r->CallResult.SetFail(model::ErrCodeAPITimeoutError, 80ms);
  r->SetSlicedDestination("svc.s1");
  // The move gives up ownership, so r must not be used after this line.
  PoolPutCommonInstancesRequest(std::move(r));

  auto again = PoolGetCommonInstancesRequest();
  model::GetInstancesRequest multi;
  multi.Namespace = "ns2";
  multi.Service = "other";
  again->InitByGetMultiRequest(multi, *cfg);
  EXPECT_EQ(again->FlowID, 0u);
  EXPECT_EQ(again->SrcService, model::ServiceKey{});
  EXPECT_FALSE(again->HasSrcService);
  EXPECT_FALSE(again->Trigger.EnableSrcRoute);
  // The old pointer led into the request of the finished call; keeping it would let the routers
  // read a request that may be gone.
  EXPECT_EQ(again->RouteInfo.SourceService, nullptr);
  EXPECT_EQ(again->RouteInfo.DestService, &multi);
  EXPECT_FALSE(again->RouteInfo.EnableFailOverDefaultMeta);
  EXPECT_EQ(again->RouteInfo.FailOverDefaultMeta.Type, 0);
  EXPECT_TRUE(again->RouteInfo.FailOverDefaultMeta.Meta.empty());
  EXPECT_EQ(again->RouteInfo.Canary, "");
  EXPECT_FALSE(again->RouteInfo.IgnoreFilterOnlyOnEndChain());
  // Routers are enabled by default, so clearing has to bring back true here and not merely zero
  // the state.
  EXPECT_TRUE(again->RouteInfo.IsRouterEnable(3));
  EXPECT_EQ(again->Revision, "");
  EXPECT_FALSE(again->DoLoadBalance);
  EXPECT_EQ(again->Criteria.HashKey, "");
  EXPECT_EQ(again->Criteria.HashValue, 0u);
  EXPECT_FALSE(again->Criteria.IgnoreHalfOpen);
  EXPECT_EQ(again->Criteria.ReplicateInfo.Count, 0);
  EXPECT_TRUE(again->Criteria.ReplicateInfo.Nodes.empty());
  EXPECT_EQ(again->LbPolicy, "");
  EXPECT_EQ(again->CallResult.APIName, model::ApiGetInstances);
  // The earlier SetFail left a failure and a code in the result; without a reset the new call
  // would start out as failed.
  EXPECT_EQ(again->CallResult.RetStatus, model::RetSuccess);
  EXPECT_EQ(again->CallResult.RetCode, 0);
  EXPECT_EQ(again->DstService, (model::ServiceKey{"ns2", "other"}));
  PoolPutCommonInstancesRequest(std::move(again));
}

// These lookups have no service of their own, so other fields fill the service half of the key:
// the business for services, the mesh id for a mesh, and for a mesh config one string that holds
// the mesh id and then the mesh type.
TEST(RecordsTest, KeyedLookupRecords) {
  auto cfg = Config();
  auto value = std::make_shared<model::MeshConfigResponse>();
  value->Type = model::EventMeshConfig;
  value->Revision = "mrev";
  value->Value = std::string("payload");
  struct Case {
    std::string name;
    // A function rather than a ready record, because the loop inits the same record twice.
    std::function<BaseRequest&()> build;
    model::ServiceKey key;
    model::ApiOperation op;
    model::NotifyTrigger trigger;
  };
  // The lambdas capture these records by reference, and the checks after the loop read the answers
  // stored in them.
  ServicesRequest services;
  MeshRequest mesh;
  MeshConfigRequest meshConfig;
  model::GetServicesRequest sq;
  sq.Namespace = "ns";
  sq.Business = "biz";
  model::GetMeshRequest mq;
  mq.Namespace = "ns";
  mq.MeshId = "m1";
  model::GetMeshConfigRequest cq;
  cq.Namespace = "ns";
  cq.MeshId = "m1";
  cq.MeshType = "typeX";
  const Case cases[] = {
      {"services", [&]() -> BaseRequest& { services.InitByGetServicesRequest(sq, *cfg); return services; },
       {"ns", "biz"}, model::ApiGetMeshConfig, {.EnableServices = true}},
      {"mesh", [&]() -> BaseRequest& { mesh.InitByGetMeshRequest(mq, *cfg); return mesh; }, {"ns", "m1"},
       model::ApiGetMesh, {.EnableMesh = true}},
      {"mesh config", [&]() -> BaseRequest& { meshConfig.InitByGetRuleRequest(cq, *cfg); return meshConfig; },
       {"ns", "mesh_resourceMESHa071a34fecSPLITERm1MESHa071a34fecSPLITERtypeX"}, model::ApiGetMeshConfig,
       {.EnableMeshConfig = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.build().Trigger.EnableDstInstances = true;  // what an earlier call left
    BaseRequest& r = c.build();
    EXPECT_EQ(r.DstService, c.key);
    EXPECT_EQ(r.CallResult.APIName, c.op);
    // The whole trigger is compared, so the stray EnableDstInstances set above fails the case
    // unless the second init cleared it.
    EXPECT_EQ(r.Trigger, c.trigger);
    EXPECT_EQ(r.Param.Timeout, 1s);
    r.SetDstInstances(nullptr);
    // Stores the answer that the Build calls after the loop turn into responses.
    r.SetMeshConfig(value);
  }
  EXPECT_EQ(meshConfig.MeshType, "typeX");
  auto answer = meshConfig.BuildMeshConfigResponse();
  EXPECT_EQ(answer->Revision, "mrev");
  EXPECT_EQ(answer->Type, model::EventMeshConfig);
  EXPECT_EQ(std::any_cast<std::string>(answer->Value), "payload");
  // The stored value has no service set, so the response takes it from the record's key.
  EXPECT_EQ(answer->Service, meshConfig.DstService);
  EXPECT_FALSE(answer->ValidateError.has_value());
  EXPECT_EQ(services.BuildServicesResponse()->Revision, "mrev");
  EXPECT_EQ(mesh.BuildMeshResponse()->Service, (model::ServiceKey{"ns", "m1"}));
}

// Only the codes of a network error (1007) and a server exception (1016) lead to another try. When
// the tries run out, the caller gets a 1004 error that wraps the last one as its cause; an error
// that is not retried comes back as it is, without a cause.
TEST(RetrySyncCallTest, RetriesNetworkErrorsAndServerExceptionsOnly) {
  struct Case {
    std::string name;
    int maxRetry;
    std::vector<model::ErrCode> answers;  // 0 is success
    int wantCalls;
    // A sleep falls between two tries and not after the last one, so two failed calls make one
    // sleep.
    size_t wantSleeps;
    model::ErrCode wantCode;
    std::string wantDetail;
    model::ErrCode wantCause;
  };
  const Case cases[] = {
      {"no retry, network error", 0, {1007}, 1, 0, 1004, "fail to do register after retry 0 times", 1007},
      {"one retry, two network errors", 1, {1007, 1007}, 2, 1, 1004, "fail to do register after retry 1 times",
       1007},
      {"server exception then success", 1, {1016, 0}, 2, 1, 0, "", 0},
      {"invalid argument at once", 3, {1001}, 1, 0, 1001, "bad", 0},
      {"negative count is one try", -1, {1007}, 1, 0, 1004, "fail to do register after retry 0 times", 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock records the sleeps it is asked for, so their number and length can be checked.
    auto clock = std::make_shared<cx_common::StepClock>();
    int calls = 0;
    SyncCall<int> call = [&]() -> cx_common::Result<int> {
      // The answers are taken in call order; a call beyond the list makes at() throw, which fails
      // the test instead of reading past the end.
      const model::ErrCode code = c.answers.at(static_cast<size_t>(calls++));
      if (code == 0) return 42;
      return std::unexpected(model::NewSDKError(code, std::nullopt, "{}", code == 1001 ? "bad" : "down"));
    };
    // The fields are the time-out, the retry count and the interval; 250ms differs from the
    // time-out, so a mix-up of the two would show.
    ControlParam p{100ms, c.maxRetry, 250ms};
    auto got = RetrySyncCall<int>("register", {"ns", "svc"}, call, p, clock);
    EXPECT_EQ(calls, c.wantCalls);
    ASSERT_EQ(clock->Sleeps().size(), c.wantSleeps);
    for (auto d : clock->Sleeps()) EXPECT_EQ(d, 250ms);
    if (c.wantCode == 0) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, 42);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(model::GetErrorCodeFromError(&got.error()), c.wantCode);
    EXPECT_EQ(DetailOf(got.error()), c.wantDetail);
    const auto* sdk = model::AsSDKError(got.error());
    // The cause is read through this pointer next, so the test stops here if it is null.
    ASSERT_NE(sdk, nullptr);
    if (c.wantCause == 0) {
      EXPECT_EQ(sdk->Cause(), nullptr);
    } else {
      ASSERT_NE(sdk->Cause(), nullptr);
      EXPECT_EQ(model::GetErrorCodeFromError(sdk->Cause()), c.wantCause);
    }
  }
}

}  // namespace
}  // namespace vestrel::flow::data
