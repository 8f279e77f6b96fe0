/*
 * Turns a public lookup, rule, quota or mesh request into the record that one synchronous call
 * works on. An Init operation sets the cache key, triggers and call result, and most of them
 * settle time-out and retries through BuildControlParam. Cached values then arrive through the
 * setters, and a Build operation turns them into the answer. Instance records come from a
 * thread-local pool, must be initialised after being taken, and point into the caller's request,
 * which has to outlive their use. RetrySyncCallStatus applies the settled parameters to a registry
 * call; the last functions find the configured plugins.
 */
#include "vestrel/pkg/flow/data/requests.h"

#include <algorithm>
#include <utility>

#include "framework/cx_common/retry.h"
#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/plugin/chain.h"
#include "vestrel/pkg/plugin/localregistry/common/cache_object.h"
#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::flow::data {

using cx_common::Result;
using cx_common::Status;

namespace {

using log::BaseLog;

// Upper bounds for a quota call. Together they allow three tries of 500 ms with two pauses of 500
// ms, so about 2.5 s at worst.
constexpr int kQuotaMaxRetry = 2;
constexpr Duration kQuotaMaxTimeout = std::chrono::milliseconds(500);
constexpr Duration kQuotaMaxRetryInterval = std::chrono::milliseconds(500);

}  // namespace

void BuildControlParam(model::CallOptions* provider, const config::ConfigurationImpl& cfg, ControlParam& param) {
  const auto* api = cfg.GetGlobal()->GetAPI();
  // The pointer tells "not given" from a given value, so a caller's explicit zero wins over the
  // configuration. The same holds for the retry count.
  param.Timeout = provider != nullptr && provider->GetTimeoutPtr() ? *provider->GetTimeoutPtr() : api->GetTimeout();
  param.MaxRetry =
      provider != nullptr && provider->GetRetryCountPtr() ? *provider->GetRetryCountPtr() : api->GetMaxRetryTimes();
  // A negative count would mean no call at all, reported as a time-out.
  param.MaxRetry = std::max(param.MaxRetry, 0);
  param.RetryInterval = api->GetRetryInterval();
  // The count goes back after clamping: a caller that asked for -3 retries finds 0 in its request
  // afterwards.
  if (provider != nullptr) {
    provider->SetTimeout(param.Timeout);
    provider->SetRetryCount(param.MaxRetry);
  }
}

// ---- instance record -------------------------------------------------------------------------

void CommonInstancesRequest::clearValues() {
  // Pooled records come back with most fields of the last call still in them, and the Init
  // operations set only what their request carries. A field added to the record therefore has to
  // be reset here as well.
  FlowID = 0;
  DstService = {};
  SrcService = {};
  Trigger.Clear();
  HasSrcService = false;
  DoLoadBalance = false;
  RouteInfo.ClearValue();
  // The route info's own reset leaves the caller-chosen settings; a reused record must not
  // route by an earlier caller's fail-over metadata or canary label.
  RouteInfo.EnableFailOverDefaultMeta = false;
  RouteInfo.FailOverDefaultMeta = {};
  RouteInfo.Canary.clear();
  DstInstances.reset();
  Revision.clear();
  Criteria.HashKey.clear();
  Criteria.HashValue = 0;
  Criteria.IgnoreHalfOpen = false;
  Criteria.Cluster.reset();
  Criteria.ReplicateInfo.Count = 0;
  Criteria.ReplicateInfo.Nodes.clear();
  FetchAll = false;
  SkipRouteFilter = false;
  Param = {};
  CallResult = model::APICallResult();
  response = nullptr;
  LbPolicy.clear();
  srcServiceInfo_ = {};
  slicedDestination_ = {};
}

// Keeps its own copy of the source, and the route info points at that copy. Since RouteInfo then
// points into this record, the record must stay at one address while in use; the pool moves only
// the owning pointer.
void CommonInstancesRequest::setSource(const std::optional<model::ServiceInfo>& source) {
  if (!source) return;
  HasSrcService = true;
  SrcService = {source->Namespace, source->Service};
  srcServiceInfo_ = *source;
  RouteInfo.SourceService = &srcServiceInfo_;
  // A source without both names is recorded but has no rule to load.
  if (!source->Namespace.empty() && !source->Service.empty()) Trigger.EnableSrcRoute = true;
}

// Relies on clearValues having run: it switches triggers on but none off, and without a source it
// leaves the source fields as they are.
void CommonInstancesRequest::initCommon(model::RoutedLookupRequest& request) {
  FlowID = request.FlowID;
  DstService = {request.Namespace, request.LookupService()};
  Trigger.EnableDstInstances = true;
  Trigger.EnableDstRoute = true;
  // Points at the caller's request itself, not at a copy, and so does response below. Both are
  // valid only as long as that request lives.
  RouteInfo.DestService = &request;
  RouteInfo.Canary = request.Canary;
  response = &request.GetResponse();
  setSource(request.SourceService);
}

void CommonInstancesRequest::InitByGetOneRequest(model::GetOneInstanceRequest& request,
                                                 const config::ConfigurationImpl& cfg) {
  clearValues();
  initCommon(request);
  // The other two Init operations do not set the fail-over fields and so keep the values
  // clearValues gave them. The same goes for the load-balancing fields below.
  RouteInfo.EnableFailOverDefaultMeta = request.EnableFailOverDefaultMeta;
  RouteInfo.FailOverDefaultMeta = request.FailOverDefaultMeta;
  DoLoadBalance = true;
  Criteria.HashKey = request.HashKey;
  Criteria.HashValue = request.HashValue;
  Criteria.ReplicateInfo.Count = request.ReplicateCount;
  LbPolicy = request.LbPolicy;
  CallResult = model::APICallResult(model::ApiGetOneInstance);
  BuildControlParam(&request, cfg, Param);
}

void CommonInstancesRequest::InitByGetMultiRequest(model::GetInstancesRequest& request,
                                                   const config::ConfigurationImpl& cfg) {
  clearValues();
  initCommon(request);
  // Only recorded here: the route triggers set by initCommon stay on even when the filter is to be
  // skipped.
  SkipRouteFilter = request.SkipRouteFilter;
  CallResult = model::APICallResult(model::ApiGetInstances);
  BuildControlParam(&request, cfg, Param);
}

void CommonInstancesRequest::InitByGetAllRequest(model::GetAllInstancesRequest& request,
                                                 const config::ConfigurationImpl& cfg) {
  clearValues();
  // Does not go through initCommon, because fetching all instances needs no routing. No route
  // trigger is set, and source service and canary stay empty.
  FlowID = request.FlowID;
  DstService = {request.Namespace, request.LookupService()};
  Trigger.EnableDstInstances = true;
  RouteInfo.DestService = &request;
  response = &request.GetResponse();
  FetchAll = true;
  CallResult = model::APICallResult(model::ApiGetAllInstances);
  BuildControlParam(&request, cfg, Param);
}

// Drops the old destination's rule and instances so that they cannot be applied to the new
// service, and asks for both again. The source side is kept, since the caller has not changed.
// Revision holds its old value until SetDstInstances replaces it.
void CommonInstancesRequest::RefreshByRedirect(const model::ServiceMetadata& redirected) {
  DstService = {redirected.GetNamespace(), redirected.GetService()};
  Trigger.EnableDstInstances = true;
  Trigger.EnableDstRoute = true;
  RouteInfo.DestRouteRule.reset();
  DstInstances.reset();
}

void CommonInstancesRequest::SetSlicedDestination(const std::string& sliceService) {
  const model::ServiceMetadata* current = RouteInfo.DestService;
  // On a repeated call current may be slicedDestination_ itself, so the new value is completed in
  // a local before it overwrites the member. Without a current destination the namespace comes
  // from DstService and the metadata is empty. DstService does not change, so the cache key stays
  // that of the unsliced service.
  model::ServiceInfo next(sliceService, current ? current->GetNamespace() : DstService.Namespace,
                          current ? current->GetMetadata() : model::StringMap{});
  slicedDestination_ = std::move(next);
  RouteInfo.DestService = &slicedDestination_;
}

void CommonInstancesRequest::SetDstInstances(std::shared_ptr<const model::ServiceInstances> value) {
  // Read before the move below, which leaves value null. A null value clears the instances and the
  // revision together.
  Revision = value ? value->GetRevision() : std::string();
  DstInstances = std::move(value);
}

model::InstancesResponse* CommonInstancesRequest::BuildInstancesResponse(
    uint64_t flowID, const model::ServiceKey& key, std::shared_ptr<model::Cluster> cluster, int64_t totalWeight,
    const model::StringMap& metadata, std::vector<model::InstancePtr> instances, std::string revision) {
  // Needs a record between Init and its return to the pool; outside that span response is null.
  // The result is the caller's own slot, not a new object.
  model::InstancesResponse& out = *response;
  out.FlowID = flowID;
  out.Service = key.Service;
  out.Namespace = key.Namespace;
  out.Metadata = metadata;
  out.TotalWeight = totalWeight;
  out.Instances = std::move(instances);
  out.Revision = std::move(revision);
  // Has to come before the move, after which cluster is null and the mark would be skipped.
  if (cluster) cluster->SetReuse(false);
  out.Cluster = std::move(cluster);
  return &out;
}

namespace {

constexpr size_t kRequestPoolCapacity = 16;

// One pool per thread, so taking and returning need no lock.
std::vector<std::unique_ptr<CommonInstancesRequest>>& RequestPool() {
  thread_local std::vector<std::unique_ptr<CommonInstancesRequest>> pool;
  return pool;
}

}  // namespace

// Hands out the record returned last, without clearing it. Its fields are meaningful only after
// one of the Init operations.
std::unique_ptr<CommonInstancesRequest> PoolGetCommonInstancesRequest() {
  auto& pool = RequestPool();
  if (!pool.empty()) {
    auto r = std::move(pool.back());
    pool.pop_back();
    return r;
  }
  auto r = std::make_unique<CommonInstancesRequest>();
  // Done for new records only; a pooled one keeps the switch table it already has.
  r->RouteInfo.Init(0);
  return r;
}

void PoolPutCommonInstancesRequest(std::unique_ptr<CommonInstancesRequest> request) {
  if (!request) return;
  // What the record still holds (instances, a cluster) should not wait in the pool for the next
  // call of this thread.
  request->DstInstances.reset();
  request->Criteria.Cluster.reset();
  request->Criteria.ReplicateInfo.Nodes.clear();
  request->RouteInfo.DestRouteRule.reset();
  request->RouteInfo.SourceRouteRule.reset();
  request->response = nullptr;
  auto& pool = RequestPool();
  // With 16 records waiting, a further one is freed when request goes out of scope.
  if (pool.size() < kRequestPoolCapacity) pool.push_back(std::move(request));
}

// ---- rule, rate-limit, call-result and callee records -----------------------------------------

void CommonRuleRequest::InitByGetRuleRequest(model::EventType eventType, model::GetServiceRuleRequest& request,
                                             const config::ConfigurationImpl& cfg) {
  FlowID = request.FlowID;
  // The event type is part of the key, so different kinds of rule for one service stay apart.
  DstService = {{request.Namespace, request.Service}, eventType};
  response = &request.GetResponse();
  CallResult = model::APICallResult(model::ApiGetRouteRule);
  BuildControlParam(&request, cfg, Param);
}

model::ServiceRuleResponse* CommonRuleRequest::BuildServiceRuleResponse(const model::ServiceRule& rule) {
  model::ServiceRuleResponse& out = *response;
  out.Type = rule.GetType();
  out.Value = rule.GetValue();
  out.Revision = rule.GetRevision();
  out.RuleCache = rule.GetRuleCache();
  // Taken from the record's key, not from the rule, so the answer names the service that was asked
  // for. A validation error is passed on in the next line and does not fail the call here.
  out.Service = DstService.Key;
  out.ValidateError = rule.GetValidateError();
  return &out;
}

void CommonRateLimitRequest::InitByGetQuotaRequest(model::QuotaRequestImpl& request,
                                                   const config::ConfigurationImpl& cfg) {
  Trigger.Clear();
  Trigger.EnableDstRateLimit = true;
  // Criteria holds a bare rule pointer that keeps nothing alive, so it is cleared together with
  // the shared rule.
  Criteria = {};
  RateLimitRule.reset();
  DstService = {request.GetNamespace(), model::SlicedServiceName(request.GetService(), request.GetSlice())};
  Cluster = request.GetCluster();
  Labels = request.GetLabels();
  AcquireAmount = request.GetAcquireAmount();
  CallResult = model::APICallResult(model::ApiGetQuota);
  // Must run before the caps, because it assigns Param anew and writes the uncapped values into
  // the request. A caller asking for 5 retries and 2 s keeps those, while Param ends with 2
  // retries and 500 ms. A time-out of 100 ms stays 100 ms.
  BuildControlParam(&request, cfg, Param);
  // A quota call must stay short whatever the caller asked for; the caller's request keeps it.
  Param.MaxRetry = std::min(Param.MaxRetry, kQuotaMaxRetry);
  Param.RetryInterval = std::min(Param.RetryInterval, kQuotaMaxRetryInterval);
  Param.Timeout = std::min(Param.Timeout, kQuotaMaxTimeout);
}

// For call labels method=get and uid=u7 and a rule with method and a REGEX uid of "u.*", the key
// is "method:get|uid:u.*" when the rule combines, else "method:get|uid:u7". Combining thus gives
// all matching values one key.
std::string CommonRateLimitRequest::FormatLabelToStr(const ::api::v1::model::Rule& rule) const {
  if (Labels.empty()) return {};
  const bool regexCombine = rule.has_regex_combine() && rule.regex_combine().value();
  std::vector<std::string> entries;
  entries.reserve(static_cast<size_t>(rule.labels_size()));
  for (const auto& [name, match] : rule.labels()) {
    std::string entry = name;
    entry += ':';
    if (match.type() == ::api::v1::model::MatchString::REGEX && regexCombine) {
      entry += match.value().value();
    } else if (auto it = Labels.find(name); it != Labels.end()) {
      entry += it->second;
    }
    entries.push_back(std::move(entry));
  }
  // A protobuf map has no fixed iteration order; without the sort equal labels could give
  // different keys.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '|';
    out += e;
  }
  return out;
}

// Leaves Param and the subclass's stored value alone, so each Init operation resets its value and
// builds Param itself.
void BaseRequest::Reset(uint64_t flowID, model::ServiceKey dst, model::ApiOperation op) {
  FlowID = flowID;
  DstService = std::move(dst);
  SrcService = {};
  Trigger.Clear();
  CallResult = model::APICallResult(op);
}

void ServicesRequest::InitByGetServicesRequest(model::GetServicesRequest& request,
                                               const config::ConfigurationImpl& cfg) {
  // The business name takes the service place of the key. The answer arrives through
  // SetMeshConfig, the setter that all three keyed records override.
  Reset(request.FlowID, {request.Namespace, request.Business}, model::ApiGetMeshConfig);
  Services.reset();
  Trigger.EnableServices = true;
  BuildControlParam(&request, cfg, Param);
}

void MeshRequest::InitByGetMeshRequest(model::GetMeshRequest& request, const config::ConfigurationImpl& cfg) {
  Reset(request.FlowID, {request.Namespace, request.MeshId}, model::ApiGetMesh);
  Mesh.reset();
  Trigger.EnableMesh = true;
  BuildControlParam(&request, cfg, Param);
}

void MeshConfigRequest::InitByGetRuleRequest(model::GetMeshConfigRequest& request,
                                             const config::ConfigurationImpl& cfg) {
  namespace lc = plugin::localregistry::common;
  // The type is part of the key, so configurations of different types within one mesh do not share
  // an entry.
  std::string key(lc::MeshPrefix);
  key += lc::MeshKeySpliter;
  key += request.MeshId;
  key += lc::MeshKeySpliter;
  key += request.MeshType;
  Reset(request.FlowID, {request.Namespace, std::move(key)}, model::ApiGetMeshConfig);
  MeshConfig.reset();
  MeshType = request.MeshType;
  Trigger.EnableMeshConfig = true;
  BuildControlParam(&request, cfg, Param);
}

void ConsumerInitCallServiceResultRequest::InitByServiceCallResult(model::InitCalleeServiceRequest& request,
                                                                   const config::ConfigurationImpl& cfg) {
  CallResult = model::APICallResult(model::ApiInitCalleeServices);
  // Fills in only a missing time-out; one the caller set, even zero, is kept.
  if (!request.Timeout) request.Timeout = cfg.GetGlobal()->GetAPI()->GetTimeout();
}

// ---- retries -----------------------------------------------------------------------------------

Status RetrySyncCallStatus(const std::string& name, const model::ServiceKey& key,
                           const std::function<Status()>& call, const ControlParam& param,
                           const cx_common::ClockPtr& clock) {
  const cx_common::ClockPtr c = cx_common::OrSystemClock(clock);
  // Clamped again because a ControlParam may be filled without BuildControlParam; at least one try
  // is made.
  const int maxRetry = std::max(param.MaxRetry, 0);
  // maxRetry tries after the first, on network and server failures only, RetryInterval apart.
  int retryTimes = -1;
  Duration consumed{};
  Status st = cx_common::Retry(
      cx_common::Background(), *c, cx_common::RetryPolicy::Fixed(maxRetry + 1, param.RetryInterval),
      [&](int) -> Status {
        const cx_common::TimePoint start = c->Now();
        Status st = call();
        // Time of the latest try alone, without pauses; shared with the second lambda for its log
        // line.
        consumed = c->Now() - start;
        return st;
      },
      [&](const cx_common::Error& e, int) {
        const model::ErrCode code = model::GetErrorCodeFromError(&e);
        if (code != model::ErrCodeNetworkError && code != model::ErrCodeServerException) return cx_common::RetryVerdict::Stop();
        // The last failure is not logged as a retry, since no try follows it.
        if (++retryTimes < maxRetry) {
          BaseLog()->Warnf("retry {} for timeout, consume time {}, Namespace: {}, Service: {}, retry times: {}", name,
                           model::DurationText(consumed), key.Namespace, key.Service, retryTimes);
        }
        return cx_common::RetryVerdict::Again();
      });
  // An error of another kind stops the loop without raising the count, so it comes back unchanged
  // even after earlier retries. Only used-up retries are wrapped as a time-out.
  if (st || retryTimes < maxRetry) return st;
  return std::unexpected(model::NewSDKError(model::ErrCodeAPITimeoutError, std::move(st.error()),
                                            "fail to do {} after retry {} times", name, retryTimes));
}

// ---- plugin lookups ------------------------------------------------------------------------------

Result<plugin::serverconnector::ServerConnector*> GetServerConnector(const config::ConfigurationImpl& cfg,
                                                                    const plugin::Supplier& plugins) {
  // The configured protocol serves as the plugin name.
  return GetPluginAs<plugin::serverconnector::ServerConnector>(plugins, model::TypeServerConnector,
                                                               cfg.GetGlobal()->GetServerConnector()->GetProtocol());
}

Result<plugin::loadbalancer::LoadBalancer*> GetLoadBalancer(const config::ConfigurationImpl& cfg,
                                                           const plugin::Supplier& plugins) {
  return GetPluginAs<plugin::loadbalancer::LoadBalancer>(plugins, model::TypeLoadBalancer,
                                                         cfg.GetConsumer()->GetLoadbalancer()->GetType());
}

Result<plugin::servicerouter::RouterChain> GetServiceRouterChain(const config::ConfigurationImpl& cfg,
                                                                const plugin::Supplier& plugins) {
  auto chain = plugin::GetPluginChain<plugin::servicerouter::ServiceRouter>(
      plugins, model::TypeServiceRouter, cfg.GetConsumer()->GetServiceRouter()->GetChain(), "a service router");
  // A failed lookup passes its error on as it is; only a complete chain is wrapped into a
  // RouterChain.
  if (!chain) return std::unexpected(std::move(chain.error()));
  return plugin::servicerouter::RouterChain{std::move(*chain)};
}

Result<std::vector<plugin::statreporter::StatReporter*>> GetStatReporterChain(const config::ConfigurationImpl& cfg,
                                                                             const plugin::Supplier& plugins) {
  return plugin::GetPluginChain<plugin::statreporter::StatReporter>(
      plugins, model::TypeStatReporter, cfg.GetGlobal()->GetStatReporter()->GetChain(), "a stat reporter");
}

}  // namespace vestrel::flow::data
