// What every load balancer shares: the instance set a request may draw from (by the routed
// cluster's flags), the request's hash value, the instance at a chosen position, the
// build-once cache of a balancer's selector on an instance set, the hash-function lookup of
// the hash-based balancers, and the plugin answers common to them all.
//
// Everything here is safe for concurrent use: the sets are read-only once published, and the
// selector cache builds under the set's own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/algorithm/hash/hash.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"

namespace vestrel::plugin::loadbalancer::common {

// An instance set of a cluster value; the pointer keeps the value alive.
using InstanceSetPtr = std::shared_ptr<const model::InstanceSet>;

// The set the cluster's flags name, whatever its weight: RecoverWithUnhealthy takes the
// selectable set (with HasLimitedInstances) or the available / healthy set (by
// IncludeHalfOpen); otherwise HasLimitedInstances takes the selectable healthy set when it
// weighs anything, else the selectable set; otherwise the available or the healthy set. A
// criteria without a cluster value fails with code 1010.
cx_common::Result<InstanceSetPtr> SelectInstanceSetFromCriteria(const Criteria& criteria);

// The set above when its total weight is not 0; otherwise code 1010 "instances of <service> in
// cluster <cluster> all weight 0 (instance count <n>) in load balance".
cx_common::Result<InstanceSetPtr> SelectAvailableInstanceSetFromCriteria(const Criteria& criteria);

// HashValue unchanged when HashKey is empty (no hash runs), else hashFunc(HashKey, seed); a
// hash failure is answered as it is.
cx_common::Result<uint64_t> CalcHashValueWithSeed(const Criteria& criteria, algorithm::hash::HashFunc hashFunc,
                                                  uint32_t seed);

// The instance at `index` of the service's instance list. A position outside the list (a set
// built over another list) fails with code 1014 instead of reading past it.
cx_common::Result<model::InstancePtr> InstanceAt(const model::ServiceInstances& instances, int64_t index);

// The named function of the hash table; an unknown name fails with code 1001 "fail to init
// hashFunc", cause "hashFunc <name> not found".
cx_common::Result<algorithm::hash::HashFunc> LookUpHashFunc(std::string_view name);

// The settings record of the balancer `name` in the consumer's load-balancer section; null
// without a configuration or a record.
std::shared_ptr<config::PluginConfig> PluginConfigOf(const InitContext& ctx, std::string_view name);

// The balancer's settings record of kind Rec, or a new one with its defaults when the
// configuration has none.
template <typename Rec>
std::shared_ptr<const Rec> SettingsOf(const InitContext& ctx, std::string_view name) {
  if (auto rec = std::dynamic_pointer_cast<const Rec>(PluginConfigOf(ctx, name))) return rec;
  auto fresh = std::make_shared<Rec>();
  fresh->SetDefault();
  return fresh;
}

// The client's base logger, null before the loggers exist.
log::Logger* BaseLog();

// The selector the balancer `id` keeps on `set`: the cached one without a lock; otherwise,
// under the set's mutex, the cached one again or a new one from build(), stored only when the
// build succeeded. Many first callers on one set build once.
template <typename Build>
cx_common::Result<std::shared_ptr<model::ExtendedSelector>> GetOrBuildSelector(const model::InstanceSet& set,
                                                                               int32_t id, Build&& build) {
  if (auto cached = set.GetSelector(id)) return cached;
  std::lock_guard lock(set.GetLock());
  if (auto cached = set.GetSelector(id)) return cached;
  cx_common::Result<std::shared_ptr<model::ExtendedSelector>> built = build();
  if (built && *built) set.SetSelector(*built);
  return built;
}

// The answers every balancer gives: plugin type 4100, always enabled, Start and Destroy that do
// nothing (from PluginBase).
class BalancerBase : public LoadBalancer, public PluginBase {
 public:
  model::PluginType Type() const override { return model::TypeLoadBalancer; }
};

// A hash-based balancer: its settings record of kind Rec (under the balancer's name) names the
// hash function in `HashFunction`; Init fails with code 1001 "fail to init hashFunc" when the
// function is unknown.
template <typename Rec>
class HashedBalancer : public BalancerBase {
 public:
  cx_common::Status Init(const InitContext& ctx) override {
    (void)PluginBase::Init(ctx);  // the base only copies the ids and cannot fail
    cfg_ = SettingsOf<Rec>(ctx, Name());
    cx_common::Result<algorithm::hash::HashFunc> fn = LookUpHashFunc(cfg_->HashFunction);
    if (!fn) return std::unexpected(fn.error());
    hashFunc_ = *fn;
    return cx_common::Ok();
  }

 protected:
  std::shared_ptr<const Rec> cfg_;
  algorithm::hash::HashFunc hashFunc_ = nullptr;
};

}  // namespace vestrel::plugin::loadbalancer::common
