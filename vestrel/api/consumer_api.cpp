/*
 * Puts the client's availability and request checks in front of its engine, and tells failures in
 * the words of the client version in use. An operation that needs the engine gets it from Checked
 * or Available, makes one engine call and passes the answer through Told. The narrow overloads,
 * which take const references, copy their request into the model type, go through the pointer
 * overload and copy the answer out in handOut, which also keeps weak references to the instances
 * by id. A narrow call result is matched against those references, so a narrow lookup must have
 * handed the instance out before its result can be reported.
 */
#include "vestrel/api/consumer_api.h"

#include "vestrel/api/token.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::api {

using cx_common::Result;
using cx_common::Status;

namespace {

// The availability check, then the request's own; the engine of a usable context.
template <typename Request>
Result<flow::Engine*> Checked(const SDKOwner* owner, const Request* request, model::Version version) {
  // Availability goes first, so a destroyed client answers with its state error even when the
  // request is invalid or absent.
  if (Status s = checkAvailable(owner, version); !s) return std::unexpected(std::move(s.error()));
  // Validate gets the pointer itself and has to refuse a null one, because the callers dereference
  // the request as soon as Checked succeeds.
  if (Status s = model::Validate(request, version); !s) return std::unexpected(std::move(s.error()));
  return owner->SDKContext()->GetEngine();
}

// For the mesh lookups, which run no Validate: they have to test their request for null themselves
// before dereferencing it.
Result<flow::Engine*> Available(const SDKOwner* owner, model::Version version) {
  if (Status s = checkAvailable(owner, version); !s) return std::unexpected(std::move(s.error()));
  return owner->SDKContext()->GetEngine();
}

// What the engine answers, as this API's version tells it: an error made below the API (by the
// engine, a plugin or a stream of the shared library) is told with this version's text, its
// causes too.
template <typename T>
Result<T> Told(Result<T> answer, model::Version version) {
  // Successes of either version pass through untouched, as do the current version's errors; only a
  // failure under another version is reworded.
  if (answer || version == model::Version::kCurrent) return answer;
  return std::unexpected(model::InVersion(answer.error(), version));
}

cx_common::Error NoRequest(model::Version version, const char* type) {
  return model::NewSDKError(version, model::ErrCodeAPIInvalidArgument, std::nullopt, "{} can not be nil", type);
}

}  // namespace

// The version is a parameter because a null owner or an empty context could not supply one for the
// refusal.
Status checkAvailable(const SDKOwner* owner, model::Version version) {
  if (owner == nullptr || !owner->SDKContext()) {
    return cx_common::Fail(
        model::NewSDKError(version, model::ErrCodeAPIInvalidArgument, std::nullopt, "API can not be nil"));
  }
  // Reached only with a context present, so the two refusals stay distinct: an invalid argument
  // for no client at all, an invalid state for one that was ended.
  if (owner->SDKContext()->IsDestroyed()) {
    return cx_common::Fail(
        model::NewSDKError(version, model::ErrCodeInvalidStateError, std::nullopt, "api instance has been destroyed"));
  }
  return cx_common::Ok();
}

namespace {

// The constructors pass the member context_, not their parameter, which has been moved from by
// then; this relies on context_ being declared before version_. An empty context counts as the
// current version, and checkAvailable refuses the operations later.
model::Version VersionOf(const SDKContextPtr& context) {
  return context ? context->GetConfig().GetVersion() : model::Version::kCurrent;
}

}  // namespace

// ---- consumerAPI ---------------------------------------------------------------------------------

consumerAPI::consumerAPI(SDKContextPtr context) : context_(std::move(context)), version_(VersionOf(context_)) {}

void consumerAPI::Destroy() {
  if (context_) context_->Destroy();
}

Result<const model::InstancesResponse*> consumerAPI::GetAllInstances(model::GetAllInstancesRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncGetAllInstances(*request), version_);
}

Result<const model::InstancesResponse*> consumerAPI::GetInstances(model::GetInstancesRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncGetInstances(*request), version_);
}

// Gives no reason for an empty answer: an unusable client and a client without a location look the
// same to the caller.
std::optional<model::LocationResponse> consumerAPI::GetLocation() const {
  if (!checkAvailable(this, version_)) return std::nullopt;
  // The api:: qualifier is needed, since the member of the same name would otherwise hide the free
  // function.
  return api::GetLocation(*context_->GetValueContext());
}

Result<std::shared_ptr<model::MeshResponse>> consumerAPI::GetMesh(model::GetMeshRequest* request) {
  auto engine = Available(this, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // Tested after availability, so a null request on a destroyed client reports the destroyed
  // state, in the same order as Checked.
  if (request == nullptr) return cx_common::Fail(NoRequest(version_, "GetMeshRequest"));
  return Told((*engine)->SyncGetMesh(model::EventMesh, *request), version_);
}

Result<std::shared_ptr<model::MeshConfigResponse>> consumerAPI::GetMeshConfig(model::GetMeshConfigRequest* request) {
  auto engine = Available(this, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  if (request == nullptr) return cx_common::Fail(NoRequest(version_, "GetMeshConfigRequest"));
  return Told((*engine)->SyncGetMeshConfig(model::EventMeshConfig, *request), version_);
}

Result<const model::InstancesResponse*> consumerAPI::GetOneInstance(model::GetOneInstanceRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncGetOneInstance(*request), version_);
}

Result<const model::ServiceRuleResponse*> consumerAPI::GetRateLimitRule(model::GetServiceRuleRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncGetServiceRateLimitRule(model::EventRateLimiting, *request), version_);
}

Result<const model::ServiceRuleResponse*> consumerAPI::GetRouteRule(model::GetServiceRuleRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncGetServiceRouteRule(model::EventRouting, *request), version_);
}

Result<std::shared_ptr<model::ServicesResponse>> consumerAPI::GetServicesByBusiness(model::GetServicesRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncGetServices(model::EventServices, *request), version_);
}

Status consumerAPI::InitCalleeService(model::InitCalleeServiceRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // A Status goes through Told like any other Result, so its error is reworded for the version in
  // the same way.
  return Told((*engine)->InitCalleeService(*request), version_);
}

Status consumerAPI::UpdateServiceCallResult(const model::ServiceCallResult* result) {
  auto engine = Checked(this, result, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncUpdateServiceCallResult(*result), version_);
}

Result<model::WatchServiceResponse> consumerAPI::WatchService(model::WatchServiceRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->WatchService(*request), version_);
}

// ---- the narrow face -----------------------------------------------------------------------------

InstancesResponse consumerAPI::handOut(const model::InstancesResponse& answer) {
  // Only the narrow lookups come through here; an instance obtained from a pointer overload is not
  // recorded and cannot be reported by id alone.
  InstancesResponse out;
  out.FlowID = static_cast<int64_t>(answer.FlowID);
  out.Instances.reserve(answer.Instances.size());
  for (const model::InstancePtr& instance : answer.Instances) {
    // Null entries are dropped and the rest keep their order, so the chosen instance of a single
    // lookup stays in front.
    if (!instance) continue;
    out.Instances.push_back({instance->GetId(), instance->GetHost(), instance->GetPort()});
    // The reference is weak so that this map does not keep an instance alive once the client has
    // dropped it. An expired entry stays until a call result names its id.
    handedOut_.Store(instance->GetId(), instance);
  }
  return out;
}

Result<InstancesResponse> consumerAPI::GetOneInstance(const GetOneInstanceRequest& request) {
  model::GetOneInstanceRequest r;
  // The unsigned cast is undone in handOut: -1 goes in as 18446744073709551615 and, if the answer
  // carries the same number, comes back as -1.
  r.FlowID = static_cast<uint64_t>(request.FlowID);
  r.Namespace = request.Namespace;
  r.Service = request.Service;
  r.LbPolicy = request.LbPolicy;
  // Passing a pointer selects the model overload, which does the checks and the version wording,
  // so neither is repeated here.
  auto answer = GetOneInstance(&r);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return handOut(**answer);
}

Result<InstancesResponse> consumerAPI::GetInstances(const GetInstancesRequest& request) {
  model::GetInstancesRequest r;
  r.FlowID = static_cast<uint64_t>(request.FlowID);
  r.Namespace = request.Namespace;
  r.Service = request.Service;
  auto answer = GetInstances(&r);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return handOut(**answer);
}

Status consumerAPI::UpdateServiceCallResult(const ServiceCallResult& result) {
  // The pointer overload checks this again, but without the early check a destroyed client could
  // be reported as an unknown instance instead.
  if (Status s = checkAvailable(this, version_); !s) return s;
  const std::string& id = result.CalledInstance.Id;
  model::InstancePtr instance;
  auto known = handedOut_.Load(id);
  // Locking yields a shared pointer that keeps the record alive for the rest of the report. It is
  // null when the client has already let the instance go, which is then refused just like an id
  // never handed out.
  if (known) instance = known->lock();
  if (!instance) {
    if (known) handedOut_.Delete(id);
    return cx_common::Fail(model::NewSDKError(version_, model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "instance {} ({}:{}) is not one this consumer handed out", id,
                                              result.CalledInstance.Host, result.CalledInstance.Port));
  }
  // The status cast checks nothing: kRetSuccess (1) and kRetFail (2) pass as plain numbers, so
  // model::RetStatus must number its values the same way.
  model::ServiceCallResult r;
  r.SetCalledInstance(std::move(instance))
      .SetRetStatus(static_cast<model::RetStatus>(result.RetStatus))
      .SetRetCode(result.RetCode)
      .SetDelay(std::chrono::duration_cast<cx_common::Duration>(result.Delay));
  // The pointer selects the model overload, so this does not call itself; the built result is
  // validated there before the engine sees it.
  return UpdateServiceCallResult(&r);
}

// ---- providerAPI ---------------------------------------------------------------------------------

providerAPI::providerAPI(SDKContextPtr context) : context_(std::move(context)), version_(VersionOf(context_)) {}

void providerAPI::Destroy() {
  if (context_) context_->Destroy();
}

Result<std::shared_ptr<model::InstanceRegisterResponse>> providerAPI::Register(model::InstanceRegisterRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncRegister(*request), version_);
}

Status providerAPI::Deregister(model::InstanceDeRegisterRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncDeregister(*request), version_);
}

// Makes one engine call per invocation; this class keeps no timer or loop that would repeat it.
Status providerAPI::Heartbeat(model::InstanceHeartbeatRequest* request) {
  auto engine = Checked(this, request, version_);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Told((*engine)->SyncHeartbeat(*request), version_);
}

// ---- constructors --------------------------------------------------------------------------------

Result<ConsumerAPIImplPtr> newConsumerAPIByConfig(std::shared_ptr<config::ConfigurationImpl> configuration) {
  // Read before the configuration is moved away below. A failed start leaves no context to ask, so
  // this is the only source of the version for the error text.
  const model::Version version = configuration ? configuration->GetVersion() : model::Version::kCurrent;
  auto context = Told(InitContextByConfig(std::move(configuration)), version);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::make_shared<consumerAPI>(std::move(*context));
}

// Initialized at run time, so static initializers in other source files must not rely on it being
// set. Assignment is not synchronized either: replace it before other threads start calling
// through it.
ConsumerAPIByConfigFunc NewConsumerAPIByConfig = newConsumerAPIByConfig;

Result<ProviderAPIPtr> NewProviderAPIByConfig(std::shared_ptr<config::ConfigurationImpl> configuration) {
  const model::Version version = configuration ? configuration->GetVersion() : model::Version::kCurrent;
  auto context = Told(InitContextByConfig(std::move(configuration)), version);
  if (!context) return std::unexpected(std::move(context.error()));
  return NewProviderAPIByContext(std::move(*context));
}

// Checks nothing: an empty context still gives a provider, whose operations are then refused by
// checkAvailable.
ProviderAPIPtr NewProviderAPIByContext(SDKContextPtr context) { return std::make_shared<providerAPI>(std::move(context)); }

}  // namespace vestrel::api
