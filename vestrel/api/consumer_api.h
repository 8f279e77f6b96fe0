// The consumer interface of one started registry client (consumerAPI) and its constructor
// variable NewConsumerAPIByConfig; the provider side (providerAPI: register, deregister,
// heartbeat) on a context of its own or on the consumer's.
//
// Every operation except SDKContext and Destroy first checks that the client is still usable
// (1005 "api instance has been destroyed" after Destroy), then runs the request's own Validate
// (1001; an absent request is refused too), and only then asks the engine, whose errors come back
// unchanged. The mesh and mesh-configuration lookups run no validation.
//
// consumerAPI also serves the callers' narrow ConsumerAPI (consumer.h): those lookups go through
// the same checks and engine calls, and a call result names an instance that this consumer handed
// out.
//
// Safe for concurrent use; the operations hold no lock of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "vestrel/api/consumer.h"
#include "vestrel/api/sdk_context.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/rules.h"
#include "vestrel/pkg/model/statistics.h"

namespace vestrel::api {

// The client must be usable: a consumer and a live context. The refusals name `version`.
cx_common::Status checkAvailable(const SDKOwner* owner, model::Version version = model::Version::kCurrent);

// Both client versions serve their callers through these classes: the client version of the
// context's configuration is the one their refusals and checks name.
class consumerAPI final : public ConsumerAPI, public SDKOwner {
 public:
  explicit consumerAPI(SDKContextPtr context);

  // Destroys the context (once; later calls do nothing).
  void Destroy() override;
  cx_common::Result<const model::InstancesResponse*> GetAllInstances(model::GetAllInstancesRequest* request);
  cx_common::Result<const model::InstancesResponse*> GetInstances(model::GetInstancesRequest* request);
  // The client's current location (IP from its host); none while it has none.
  std::optional<model::LocationResponse> GetLocation() const;
  cx_common::Result<std::shared_ptr<model::MeshResponse>> GetMesh(model::GetMeshRequest* request);
  cx_common::Result<std::shared_ptr<model::MeshConfigResponse>> GetMeshConfig(model::GetMeshConfigRequest* request);
  cx_common::Result<const model::InstancesResponse*> GetOneInstance(model::GetOneInstanceRequest* request);
  cx_common::Result<const model::ServiceRuleResponse*> GetRateLimitRule(model::GetServiceRuleRequest* request);
  cx_common::Result<const model::ServiceRuleResponse*> GetRouteRule(model::GetServiceRuleRequest* request);
  cx_common::Result<std::shared_ptr<model::ServicesResponse>> GetServicesByBusiness(model::GetServicesRequest* request);
  cx_common::Status InitCalleeService(model::InitCalleeServiceRequest* request);
  SDKContextPtr SDKContext() const override { return context_; }
  cx_common::Status UpdateServiceCallResult(const model::ServiceCallResult* result);
  cx_common::Result<model::WatchServiceResponse> WatchService(model::WatchServiceRequest* request);

  // ---- ConsumerAPI (the callers' narrow face) -----------------------------------------------
  cx_common::Result<InstancesResponse> GetOneInstance(const GetOneInstanceRequest& request) override;
  cx_common::Result<InstancesResponse> GetInstances(const GetInstancesRequest& request) override;
  // The instance must be one this consumer handed out that the client still holds.
  cx_common::Status UpdateServiceCallResult(const ServiceCallResult& result) override;

 private:
  InstancesResponse handOut(const model::InstancesResponse& answer);

  const SDKContextPtr context_;
  const model::Version version_;
  // The instances the narrow lookups handed out, by id, so that their call results reach the
  // client's own records of them; a dropped instance expires.
  cx_common::ConcurrentMap<std::string, std::weak_ptr<const model::Instance>> handedOut_;
};
using ConsumerAPIImplPtr = std::shared_ptr<consumerAPI>;

class providerAPI final : public SDKOwner {
 public:
  explicit providerAPI(SDKContextPtr context);

  // Destroys the context, which a consumer on the same context shares.
  void Destroy();
  cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> Register(model::InstanceRegisterRequest* request);
  cx_common::Status Deregister(model::InstanceDeRegisterRequest* request);
  cx_common::Status Heartbeat(model::InstanceHeartbeatRequest* request);
  SDKContextPtr SDKContext() const override { return context_; }

 private:
  const SDKContextPtr context_;
  const model::Version version_;
};
using ProviderAPIPtr = std::shared_ptr<providerAPI>;

// InitContextByConfig, then a consumer on the new context; the start-up error as the
// configuration's client version tells it.
cx_common::Result<ConsumerAPIImplPtr> newConsumerAPIByConfig(std::shared_ptr<config::ConfigurationImpl> configuration);
// The replaceable constructor (tests put a double in its place).
using ConsumerAPIByConfigFunc =
    std::function<cx_common::Result<ConsumerAPIImplPtr>(std::shared_ptr<config::ConfigurationImpl>)>;
extern ConsumerAPIByConfigFunc NewConsumerAPIByConfig;

// A provider on its own new client, or on the client of `context`.
cx_common::Result<ProviderAPIPtr> NewProviderAPIByConfig(std::shared_ptr<config::ConfigurationImpl> configuration);
ProviderAPIPtr NewProviderAPIByContext(SDKContextPtr context);

// ---- the older client version ("0.10.3") ---------------------------------------------------------

// The older version's default tree over `servers`: the entry points start theirs from it with
// the built-in servers of the join point "default", NewConsumerAPI (consumer.h) through
// NewConsumerAPIByConfig and NewProviderAPI through NewProviderAPIByConfig.
std::shared_ptr<config::ConfigurationImpl> OlderDefaultConfiguration(std::vector<std::string> servers);
// The older version's provider on a client of its own; the start-up error unchanged.
cx_common::Result<ProviderAPIPtr> NewProviderAPI();

}  // namespace vestrel::api
