/*
 * Draws an instance at random by weight and brings in the weights that the draw uses. The two
 * paths meet in the local registry: a choice registers the shared handler for its service, and an
 * answer later reaches OnServiceUpdate, which turns it into one property per known instance and
 * calls UpdateInstances. ChooseInstance does not see the answer; it works from the totals and the
 * weight index of the instance set picked for the criteria. Init, or SetDependencies in its place,
 * has to come before the choices, since it sets the connector and the handler without a lock.
 */
#include "vestrel/pkg/plugin/loadbalancer/dynamicweightrandom/dynamicweightrandom.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "v1/model/dynamicweightapi.pb.h"
#include "v1/model/mesh.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"

namespace vestrel::plugin::loadbalancer::dynamicweightrandom {

using cx_common::Result;

namespace {

constexpr uint32_t kCodeExecuteSuccess = 200000;
constexpr uint32_t kCodeNoDynamicWeight = 200101;

std::string NodeKey(std::string_view host, uint32_t port, std::string_view vpc) {
  return fmt::format("{}:{}:{}", host, port, vpc);
}

}  // namespace

::api::v1::model::MeshConfig EventHandler::GetMeshConfig() const { return {}; }
::api::v1::model::MeshResource EventHandler::GetMeshResource() const { return {}; }

bool EventHandler::OnServiceUpdate(localregistry::common::ServiceEvent event) {
  if (event.Error) return false;
  // The cast gives null for an empty RealValue as well as for a message of another type.
  const auto* answer = dynamic_cast<const ::api::v1::model::DynamicWeightResponse*>(event.RealValue.get());
  if (answer == nullptr) return false;
  // A missing code counts as 0, which is neither of the two accepted codes, so the answer is
  // logged and dropped.
  const uint32_t code = answer->has_code() ? answer->code().value() : 0;
  const model::ServiceKey key = event.Key.Key;
  // Stays empty for kCodeNoDynamicWeight, even when that answer carries weights, so each lookup
  // below misses and takes the static weight.
  std::unordered_map<std::string, uint32_t> weights;
  if (code == kCodeExecuteSuccess) {
    weights.reserve(static_cast<size_t>(answer->weights_size()));
    // If an answer names one node twice, the later entry wins.
    for (const auto& w : answer->weights()) weights[NodeKey(w.key().host(), w.key().port(), w.key().vpcid())] = w.value();
  } else if (code != kCodeNoDynamicWeight) {
    if (log::Logger* l = common::BaseLog()) {
      l->Errorf("service[{}/{}] query dynamicmetric request fail:{}, msgInfo:{}", key.Namespace, key.Service, code,
                answer->has_info() ? answer->info().value() : "");
    }
    return false;
  }
  localregistry::ServiceUpdateRequest request;
  request.ServiceKey = key;
  if (auto list = registry_ ? registry_->GetInstances(key, true, true) : nullptr) {
    auto service = std::make_shared<const model::ServiceKey>(key);
    request.Properties.reserve(list->GetInstances().size());
    for (const auto& inst : list->GetInstances()) {
      auto it = weights.find(NodeKey(inst->GetHost(), inst->GetPort(), inst->GetVpcId()));
      // A weight of 0 in the answer is kept as 0, because the test is whether the entry exists. A
      // negative static weight is raised to 0 before the cast, which would otherwise turn -1 into
      // 4294967295.
      const uint32_t weight = it != weights.end() ? it->second : static_cast<uint32_t>(std::max(inst->GetStaticWeight(), 0));
      localregistry::InstanceProperties props;
      props.Service = service;
      props.ID = inst->GetId();
      props.Properties.emplace(std::string(localregistry::PropertyDynamicWeight), weight);
      request.Properties.push_back(std::move(props));
    }
  }
  if (registry_) (void)registry_->UpdateInstances(request);  // a refusal (an unknown service) changes nothing
  return false;
}

cx_common::Status DWRLoadBalancer::Init(const InitContext& ctx) {
  (void)PluginBase::Init(ctx);  // the base only copies the ids and cannot fail
  if (ctx.Plugins == nullptr || ctx.Config == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "dynamicWeightedRandom needs the client's plugins and configuration"));
  }
  const std::string& protocol = ctx.Config->GetGlobal()->GetServerConnector()->GetProtocol();
  Result<Plugin*> connector = ctx.Plugins->GetPlugin(model::TypeServerConnector, protocol);
  if (!connector) return std::unexpected(connector.error());
  // The supplier returns a plain Plugin pointer, so only the cast shows whether the plugin under
  // that name has the needed interface.
  auto* server = dynamic_cast<serverconnector::ServerConnector*>(*connector);
  if (server == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "plugin {} is no server connector", protocol));
  }
  const std::string& cacheType = ctx.Config->GetConsumer()->GetLocalCache()->GetType();
  Result<Plugin*> cache = ctx.Plugins->GetPlugin(model::TypeLocalRegistry, cacheType);
  if (!cache) return std::unexpected(cache.error());
  auto* registry = dynamic_cast<localregistry::InstancesRegistry*>(*cache);
  if (registry == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "plugin {} is no local registry", cacheType));
  }
  SetDependencies(server->GetAsyncDynamicWeightConnector(), registry);
  return cx_common::Ok();
}

// The handler keeps the registry as a bare pointer and is itself shared with the connector once
// registered, so the registry has to outlive each subscription that can still deliver an answer.
void DWRLoadBalancer::SetDependencies(std::shared_ptr<serverconnector::DynamicWeightConnector> connector,
                                      localregistry::InstancesRegistry* registry) {
  dynamicWeightConnector_ = std::move(connector);
  handler_ = std::make_shared<EventHandler>(registry);
}

void DWRLoadBalancer::Subscribe(const model::ServiceKey& key) {
  // A key in the map means that a registration was accepted; from then on a choice costs one
  // lookup here. Without a connector nothing is tried and nothing is marked.
  if (registerEventMap_.Load(key) || !dynamicWeightConnector_) return;
  auto handler = std::make_shared<serverconnector::ServiceEventHandler>();
  handler->ServiceEventKey = model::ServiceEventKey{key, model::EventDynamicWeightQuery};
  // The services share one handler, which tells them apart by the key that arrives with each
  // event.
  handler->Handler = handler_;
  // A refusal stores nothing, so the next choice tries again.
  if (dynamicWeightConnector_->RegisterServiceHandler(handler)) registerEventMap_.Store(key, 1);
}

void DWRLoadBalancer::LogNoDynamicWeight(const model::InstanceSet& set, const model::Cluster& cluster,
                                         bool includeHalfOpen) {
  log::Logger* l = common::BaseLog();
  if (l == nullptr || !l->IsLevelEnabled(log::ErrorLog)) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(cx_common::SystemClock()->Now().time_since_epoch()).count();
  int64_t last = lastNoWeightLog_.load(std::memory_order_relaxed);
  // Of several choices in one second, the one whose exchange succeeds writes the line. The strong
  // form is needed because there is no retry: a spurious failure would lose the line. Relaxed
  // order is enough, as the value guards no other data.
  if (last == now || !lastNoWeightLog_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  l->Errorf("instances(key:{}, cluster:{}) TotalDynamicWeight is 0.count:{},includeHalfOpen:{}",
            set.GetServiceKey().String(), cluster.String(), set.GetInstances().Count(), includeHalfOpen);
}

Result<model::InstancePtr> DWRLoadBalancer::ChooseInstance(
    Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) {
  // Comes before the set is picked, so a service gets subscribed even when this choice then fails.
  Subscribe(model::ServiceKey{instances->GetNamespace(), instances->GetService()});
  Result<common::InstanceSetPtr> chosen = common::SelectInstanceSetFromCriteria(criteria);
  if (!chosen) return std::unexpected(chosen.error());
  const model::InstanceSet& set = **chosen;
  // The set switches as a whole: one nonzero dynamic weight is enough to leave the static weights
  // out of the draw for all its members.
  const bool useDynamic = set.TotalDynamicWeight() != 0;
  if (!useDynamic) {
    const bool halfOpen = criteria.Cluster->IncludeHalfOpen.load(std::memory_order_relaxed);
    LogNoDynamicWeight(set, *criteria.Cluster, halfOpen);
    if (set.StaticTotalWeight() == 0) {
      return std::unexpected(model::NewSDKError(
          model::ErrCodeAPIInstanceNotFound, std::nullopt,
          "instances of {} in cluster {} all static weight 0 (instance count {}) in load balance, includeHalfOpen: {}",
          set.GetServiceKey().String(), criteria.Cluster->String(), set.GetInstances().Count(), halfOpen));
    }
  }
  const model::WeightIndexSlice& slice = set.GetWeightIndex(useDynamic);
  const std::optional<int> member = algorithm::SelectWeightedRandItem(*scalableRand_, slice);
  if (!member || *member >= slice.Count()) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                              "no instance of {} to choose by weight", set.GetServiceKey().String()));
  }
  // The draw yields a position in the slice, while InstanceAt needs the place in the service's
  // list; the entry's Index translates one into the other.
  return common::InstanceAt(*instances, slice.Entries[static_cast<size_t>(*member)].Index);
}

void Register(Registry& registry) { registry.RegisterConfigurablePlugin<LoadBalancer, DWRLoadBalancer>(); }

}  // namespace vestrel::plugin::loadbalancer::dynamicweightrandom
