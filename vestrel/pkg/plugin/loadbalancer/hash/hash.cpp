/*
 * Maps a request's hash onto an instance and carries the one setting this needs, the name of the
 * hash function. A choice goes from the criteria to an instance set, then to a hash value, then to
 * a position on the set's running weights; a failure in either of the first two steps ends it with
 * an error.
 */
#include "vestrel/pkg/plugin/loadbalancer/hash/hash.h"

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::loadbalancer::hash {

using cx_common::Result;

void Config::SetDefault() {
  if (HashFunction.empty()) HashFunction = std::string(algorithm::hash::kMurmur3);
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  n.Add("hashFunction", config::YamlNode::Text(HashFunction));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) { in.Text("hashFunction", HashFunction); }

Result<model::InstancePtr> LoadBalancer::ChooseInstance(Criteria& criteria,
                                                        const std::shared_ptr<const model::ServiceInstances>& instances) {
  Result<common::InstanceSetPtr> set = common::SelectAvailableInstanceSetFromCriteria(criteria);
  if (!set) return std::unexpected(set.error());
  // The seed is fixed, so it adds no variation between choices with the same key.
  Result<uint64_t> h = common::CalcHashValueWithSeed(criteria, hashFunc_, 0);
  if (!h) return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, h.error(), "fail to cal hash value"));
  const model::WeightIndexSlice& active = (*set)->GetInstances();
  // The set's total is not 0 here (the set choice refuses that), so the position is 1..total.
  const uint64_t position = *h % static_cast<uint64_t>((*set)->TotalWeight()) + 1;
  // With weights 10 and 30 the running sums are 10 and 40. A hash of 95 gives 95 % 40 + 1 = 16,
  // which is past 10 and selects the second member; positions 1 to 10 belong to the first.
  const int member = algorithm::selectLoop(active, position);
  return common::InstanceAt(*instances, active.Entries[static_cast<size_t>(member)].Index);
}

void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<loadbalancer::LoadBalancer, LoadBalancer>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::loadbalancer::hash
