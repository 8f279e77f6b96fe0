/*
 * Turns a request's criteria into one instance in three steps: select the available instance set,
 * draw a member of it by weight, and map that member back to the full instance list.
 */
#include "vestrel/pkg/plugin/loadbalancer/weightedrandom/weightedrandom.h"

#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::loadbalancer::weightedrandom {

using cx_common::Result;

cx_common::Status WRLoadBalancer::Init(const InitContext& ctx) {
  return PluginBase::Init(ctx);
}

Result<model::InstancePtr> WRLoadBalancer::ChooseInstance(Criteria& criteria,
                                                          const std::shared_ptr<const model::ServiceInstances>& instances) {
  Result<common::InstanceSetPtr> set = common::SelectAvailableInstanceSetFromCriteria(criteria);
  if (!set) return std::unexpected(set.error());
  const model::WeightIndexSlice& active = (*set)->GetInstances();
  const std::optional<int> member = algorithm::SelectWeightedRandItem(*scalableRand_, active);
  // No member drawn, or a position past the end of the set, ends in ErrCodeAPIInstanceNotFound, so
  // Entries is not read out of range.
  if (!member || *member >= active.Count()) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                              "no instance of {} to choose by weight",
                                              (*set)->GetServiceKey().String()));
  }
  // The drawn number is a position in the set, not in the list; the entry's Index converts it.
  return common::InstanceAt(*instances, active.Entries[static_cast<size_t>(*member)].Index);
}

void Register(Registry& registry) { registry.RegisterConfigurablePlugin<LoadBalancer, WRLoadBalancer>(); }

}  // namespace vestrel::plugin::loadbalancer::weightedrandom
