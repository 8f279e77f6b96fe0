// The flow engine's per-call records: what one synchronous call of the registry client still needs
// from the local cache (the notify trigger), what it found, how long it may wait and how often it
// retries (ControlParam), and the API statistic it reports at the end (the call result).
//
// Each public request becomes one record through its Init operation, which also settles the
// call's control parameters: the caller's own time-out and retry count when it gave them, else the
// configured API values, written back into the caller's request because the registry server calls
// take their deadline from there.
//
// The instance record is reused through a per-thread pool; every Init clears the whole record
// first, so nothing of an earlier call (fail-over metadata, canary, source service, revision)
// reaches the next one. A record belongs to one call between take and return and is not locked.
//
// Also here: the retry loop of calls to the registry servers (RetrySyncCall), the plugin and chain
// lookups of the engine's assembly, and the label key of a rate-limit call (FormatLabelToStr).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/quota.h"
#include "vestrel/pkg/model/rules.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"

namespace api::v1::model {
class Rule;
}

namespace vestrel::flow::data {

using cx_common::Duration;

struct ControlParam {
  // How long one attempt waits for the registry.
  Duration Timeout{};
  // Retries after the first try; never negative once built.
  int MaxRetry = 0;
  // The pause between attempts.
  Duration RetryInterval{};
};

// The record's control parameters from the caller's request (`provider`, may be null) and the
// configuration's API section; the chosen time-out and retry count are written back into the
// provider. A negative caller retry count is taken as 0: one try.
void BuildControlParam(model::CallOptions* provider, const config::ConfigurationImpl& cfg, ControlParam& param);

// The operations by which the cache-backed loading fills a record: the keys and flags it reads,
// and one setter per kind of cached value. A setter that does not apply to the record ignores
// the value.
class CacheValueQuery {
 public:
  virtual ~CacheValueQuery() = default;
  virtual const model::ServiceKey& GetDstService() const = 0;
  // None for a record without a source service.
  virtual const model::ServiceKey* GetSrcService() const = 0;
  virtual model::NotifyTrigger& GetNotifierTrigger() = 0;
  virtual const ControlParam& GetControlParam() const = 0;
  virtual model::APICallResult& GetCallResult() = 0;
  virtual void SetDstInstances(std::shared_ptr<const model::ServiceInstances>) {}
  virtual void SetDstRoute(std::shared_ptr<const model::ServiceRule>) {}
  virtual void SetSrcRoute(std::shared_ptr<const model::ServiceRule>) {}
  virtual void SetDstRateLimit(std::shared_ptr<const model::ServiceRule>) {}
  virtual void SetMeshConfig(std::shared_ptr<const model::RegistryValue>) {}
};

// The record of the three instance lookups.
class CommonInstancesRequest final : public CacheValueQuery {
 public:
  uint64_t FlowID = 0;
  model::ServiceKey DstService;
  model::ServiceKey SrcService;
  model::NotifyTrigger Trigger;
  bool HasSrcService = false;
  bool DoLoadBalance = false;
  plugin::servicerouter::RouteInfo RouteInfo;
  std::shared_ptr<const model::ServiceInstances> DstInstances;
  // The revision of DstInstances.
  std::string Revision;
  plugin::loadbalancer::Criteria Criteria;
  bool FetchAll = false;
  bool SkipRouteFilter = false;
  ControlParam Param;
  model::APICallResult CallResult;
  // The caller's answer slot.
  model::InstancesResponse* response = nullptr;
  std::string LbPolicy;

  void InitByGetOneRequest(model::GetOneInstanceRequest& request, const config::ConfigurationImpl& cfg);
  void InitByGetMultiRequest(model::GetInstancesRequest& request, const config::ConfigurationImpl& cfg);
  void InitByGetAllRequest(model::GetAllInstancesRequest& request, const config::ConfigurationImpl& cfg);
  // Points the record at the service the routing sent the call to: its instances and its
  // destination rule are needed anew.
  void RefreshByRedirect(const model::ServiceMetadata& redirected);
  // Makes the routing destination a slice of the current one: the slice's service in the
  // destination's namespace with the destination's metadata.
  void SetSlicedDestination(const std::string& sliceService);
  // Fills the caller's answer; a given cluster is marked not reusable first, so that it never
  // returns to the cluster pool while the caller holds it.
  model::InstancesResponse* BuildInstancesResponse(uint64_t flowID, const model::ServiceKey& key,
                                                   std::shared_ptr<model::Cluster> cluster, int64_t totalWeight,
                                                   const model::StringMap& metadata,
                                                   std::vector<model::InstancePtr> instances, std::string revision);

  const model::ServiceKey& GetDstService() const override { return DstService; }
  const model::ServiceKey* GetSrcService() const override { return &SrcService; }
  model::NotifyTrigger& GetNotifierTrigger() override { return Trigger; }
  const ControlParam& GetControlParam() const override { return Param; }
  model::APICallResult& GetCallResult() override { return CallResult; }
  void SetDstInstances(std::shared_ptr<const model::ServiceInstances> value) override;
  void SetDstRoute(std::shared_ptr<const model::ServiceRule> rule) override { RouteInfo.DestRouteRule = std::move(rule); }
  void SetSrcRoute(std::shared_ptr<const model::ServiceRule> rule) override {
    RouteInfo.SourceRouteRule = std::move(rule);
  }

  // Everything back to its initial state but the router switch table, whose entries are set
  // back to on (it survives reuse so that a warm lookup allocates nothing for it).
  void clearValues();

 private:
  void initCommon(model::RoutedLookupRequest& request);
  void setSource(const std::optional<model::ServiceInfo>& source);

  // What the route info points at besides the caller's request.
  model::ServiceInfo srcServiceInfo_;
  model::ServiceInfo slicedDestination_;
};

// A record from the calling thread's pool (or a new one with an empty router switch table), and
// its return. A record returned on another thread joins that thread's pool.
std::unique_ptr<CommonInstancesRequest> PoolGetCommonInstancesRequest();
void PoolPutCommonInstancesRequest(std::unique_ptr<CommonInstancesRequest> request);

// The record of the rule lookups (routing and rate-limit rules).
class CommonRuleRequest {
 public:
  uint64_t FlowID = 0;
  model::ServiceEventKey DstService;
  ControlParam Param;
  model::APICallResult CallResult;
  model::ServiceRuleResponse* response = nullptr;

  void InitByGetRuleRequest(model::EventType eventType, model::GetServiceRuleRequest& request,
                            const config::ConfigurationImpl& cfg);
  model::ServiceRuleResponse* BuildServiceRuleResponse(const model::ServiceRule& rule);
  const ControlParam& GetControlParam() const { return Param; }
  model::APICallResult& GetCallResult() { return CallResult; }
};

// The matched rule and the instance count of a rate-limit call, filled by the rate limiter.
struct RateLimitInitCriteria {
  const ::api::v1::model::Rule* DstRule = nullptr;
  uint32_t AmountInstances = 0;
};

// The record of a quota request.
class CommonRateLimitRequest final : public CacheValueQuery {
 public:
  model::ServiceKey DstService;
  std::string Cluster;
  model::StringMap Labels;
  std::shared_ptr<const model::ServiceRule> RateLimitRule;
  RateLimitInitCriteria Criteria;
  model::NotifyTrigger Trigger;
  ControlParam Param;
  model::APICallResult CallResult;
  uint32_t AcquireAmount = 0;

  // The record's parameters are capped (2 retries, 500 ms each for time-out and interval);
  // the caller's request keeps what it asked for.
  void InitByGetQuotaRequest(model::QuotaRequestImpl& request, const config::ConfigurationImpl& cfg);
  // The key of this call's labels within `rule`: "name:value" per label of the rule (the rule's
  // own expression for a combined REGEX label), sorted, joined with "|"; "" without labels.
  std::string FormatLabelToStr(const ::api::v1::model::Rule& rule) const;

  const model::ServiceKey& GetDstService() const override { return DstService; }
  const model::ServiceKey* GetSrcService() const override { return nullptr; }
  model::NotifyTrigger& GetNotifierTrigger() override { return Trigger; }
  const ControlParam& GetControlParam() const override { return Param; }
  model::APICallResult& GetCallResult() override { return CallResult; }
  void SetDstRateLimit(std::shared_ptr<const model::ServiceRule> rule) override { RateLimitRule = std::move(rule); }
};

// The fields every record of the keyed lookups shares (services of a business, mesh, mesh
// configuration).
class BaseRequest : public CacheValueQuery {
 public:
  uint64_t FlowID = 0;
  model::ServiceKey DstService;
  model::ServiceKey SrcService;
  model::NotifyTrigger Trigger;
  ControlParam Param;
  model::APICallResult CallResult;

  const model::ServiceKey& GetDstService() const override { return DstService; }
  const model::ServiceKey* GetSrcService() const override { return &SrcService; }
  model::NotifyTrigger& GetNotifierTrigger() override { return Trigger; }
  const ControlParam& GetControlParam() const override { return Param; }
  model::APICallResult& GetCallResult() override { return CallResult; }

 protected:
  // Every other trigger cleared; the call result set to `op` and success.
  void Reset(uint64_t flowID, model::ServiceKey dst, model::ApiOperation op);
  // A new answer over the stored value: its type, value and revision, and DstService.
  template <typename Response>
  std::shared_ptr<Response> BuildKeyed(const std::shared_ptr<const model::RegistryValue>& value) const {
    auto out = std::make_shared<Response>();
    out->Service = DstService;
    if (const auto* v = dynamic_cast<const model::Services*>(value.get())) {
      out->Type = v->GetType();
      out->Value = v->GetValue();
      out->Revision = v->GetRevision();
    }
    return out;
  }
};

// The services of a business: keyed by namespace and business name.
class ServicesRequest final : public BaseRequest {
 public:
  std::shared_ptr<const model::RegistryValue> Services;
  void InitByGetServicesRequest(model::GetServicesRequest& request, const config::ConfigurationImpl& cfg);
  void SetMeshConfig(std::shared_ptr<const model::RegistryValue> v) override { Services = std::move(v); }
  const std::shared_ptr<const model::RegistryValue>& GetServices() const { return Services; }
  std::shared_ptr<model::ServicesResponse> BuildServicesResponse() const {
    return BuildKeyed<model::ServicesResponse>(Services);
  }
};

class MeshRequest final : public BaseRequest {
 public:
  std::shared_ptr<const model::RegistryValue> Mesh;
  void InitByGetMeshRequest(model::GetMeshRequest& request, const config::ConfigurationImpl& cfg);
  void SetMeshConfig(std::shared_ptr<const model::RegistryValue> v) override { Mesh = std::move(v); }
  const std::shared_ptr<const model::RegistryValue>& GetMesh() const { return Mesh; }
  std::shared_ptr<model::MeshResponse> BuildMeshResponse() const { return BuildKeyed<model::MeshResponse>(Mesh); }
};

// A mesh configuration: keyed by the namespace and "mesh_resource", the mesh id and the type
// joined by the mesh key separator.
class MeshConfigRequest final : public BaseRequest {
 public:
  std::shared_ptr<const model::RegistryValue> MeshConfig;
  std::string MeshType;
  void InitByGetRuleRequest(model::GetMeshConfigRequest& request, const config::ConfigurationImpl& cfg);
  void SetMeshConfig(std::shared_ptr<const model::RegistryValue> v) override { MeshConfig = std::move(v); }
  const std::shared_ptr<const model::RegistryValue>& GetMeshConfig() const { return MeshConfig; }
  std::shared_ptr<model::MeshConfigResponse> BuildMeshConfigResponse() const {
    return BuildKeyed<model::MeshConfigResponse>(MeshConfig);
  }
};

// The record of a call-result report.
struct CommonServiceCallResultRequest {
  model::APICallResult CallResult;
  void InitByServiceCallResult() { CallResult = model::APICallResult(model::ApiUpdateServiceCallResult); }
};

// The record of a callee initialisation; made anew per call.
struct ConsumerInitCallServiceResultRequest {
  model::APICallResult CallResult;
  // Writes the configured API time-out into a request that has none.
  void InitByServiceCallResult(model::InitCalleeServiceRequest& request, const config::ConfigurationImpl& cfg);
};

// One call to the registry servers with retries: network errors (1007) and server exceptions
// (1016) are tried again after `param.RetryInterval` (slept on `clock`) up to `param.MaxRetry`
// times; any other error comes back at once. Exhausted retries give 1004 "fail to do <name> after
// retry <n> times" with the last error as cause.
template <typename T>
using SyncCall = std::function<cx_common::Result<T>()>;

cx_common::Status RetrySyncCallStatus(const std::string& name, const model::ServiceKey& key,
                                      const std::function<cx_common::Status()>& call, const ControlParam& param,
                                      const cx_common::ClockPtr& clock);

template <typename T>
cx_common::Result<T> RetrySyncCall(const std::string& name, const model::ServiceKey& key, const SyncCall<T>& call,
                                   const ControlParam& param, const cx_common::ClockPtr& clock) {
  std::optional<T> answer;
  cx_common::Status st = RetrySyncCallStatus(
      name, key,
      [&]() -> cx_common::Status {
        cx_common::Result<T> r = call();
        if (!r) return std::unexpected(std::move(r.error()));
        answer = std::move(*r);
        return cx_common::Ok();
      },
      param, clock);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::move(*answer);
}

// The plugin and chain lookups of the engine's assembly; each answers the supplier's first error
// unchanged.
cx_common::Result<plugin::serverconnector::ServerConnector*> GetServerConnector(const config::ConfigurationImpl& cfg,
                                                                              const plugin::Supplier& plugins);
cx_common::Result<plugin::loadbalancer::LoadBalancer*> GetLoadBalancer(const config::ConfigurationImpl& cfg,
                                                                     const plugin::Supplier& plugins);
cx_common::Result<plugin::servicerouter::RouterChain> GetServiceRouterChain(const config::ConfigurationImpl& cfg,
                                                                          const plugin::Supplier& plugins);
cx_common::Result<std::vector<plugin::statreporter::StatReporter*>> GetStatReporterChain(
    const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins);

// The plugin of `type` and `name` as `Iface`, or the supplier's error; a plugin without the
// interface is an internal error.
template <typename Iface>
cx_common::Result<Iface*> GetPluginAs(const plugin::Supplier& plugins, model::PluginType type, std::string_view name) {
  auto p = plugins.GetPlugin(type, name);
  if (!p) return std::unexpected(std::move(p.error()));
  auto* typed = dynamic_cast<Iface*>(*p);
  if (typed == nullptr) {
    return cx_common::Fail(cx_common::ErrorKind::kInternal,
                           "plugin " + std::string(name) + " lacks the interface of its type");
  }
  return typed;
}

}  // namespace vestrel::flow::data
