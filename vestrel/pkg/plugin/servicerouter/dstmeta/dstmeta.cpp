/*
 * Narrows a cluster to the instances carrying the requested metadata and, when none is left, runs
 * the single fallback the route info selects. GetFilteredInstances adds the requested pairs to a
 * copy of the incoming cluster and accepts it if the set it checks has instances. Otherwise it
 * puts the copy back in the pool, and an enabled fallback starts again from the incoming cluster,
 * not from the failed copy. A fallback's cluster must pass validateInstSet before it is handed
 * out. Each cluster made here either ends up in the result or goes back through PoolPut, on error
 * paths too.
 */
#include "vestrel/pkg/plugin/servicerouter/dstmeta/dstmeta.h"

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/servicerouter/common/common.h"

namespace vestrel::plugin::servicerouter::dstmeta {

namespace {

using cx_common::Result;

// The incoming cluster narrowed to the pairs; when a pair is refused, the copy that refused it
// (for the error text) and `refused` set.
struct Target {
  model::ClusterPtr cluster;
  bool refused = false;
};

Target getTargetCluster(const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& within,
                        const model::StringMap& pairs) {
  Target t{model::NewCluster(clusters, within.get())};
  bool changed = false;
  for (const auto& [key, value] : pairs) {
    const model::AddResult added = t.cluster->AddMetadataNeedToMatchWithCheck(key, value);
    if (!added.allowed) {
      t.refused = true;
      // The copy leaves here without the reload below, so the caller may use it for the error text
      // but must then return it to the pool.
      return t;
    }
    changed = changed || added.changed;
  }
  // One reload after the last pair covers them all, and it is skipped when no pair changed the
  // cluster.
  if (changed) t.cluster->ReloadComposeMetaValueNeedToMatch();
  return t;
}

// Builds the mismatch error and also logs it. The text names the metadata the lookup asked for,
// even when it was a fallback to other metadata that came up empty.
cx_common::Error metaNotMatchError(const RouteInfo& info) {
  const model::ServiceMetadata& dst = *info.DestService;
  auto err = model::NewSDKError(model::ErrCodeDstMetaMismatch, std::nullopt,
                                "dstmeta not match, dstService {}(namespace {}), metadata is {}", dst.GetService(),
                                dst.GetNamespace(), common::MapText(dst.GetMetadata()));
  if (auto* logger = log::Loggers(model::Version::kCurrent).GetBaseLogger()) {
    logger->Errorf("{}", model::AsSDKError(err)->ErrorDetail());
  }
  return err;
}

// The handler's cluster when it has an instance to offer.
Result<model::ClusterPtr> validateInstSet(const RouteInfo& info, model::ClusterPtr cluster) {
  auto v = cluster->GetClusterValue();
  bool usable = false;
  if (v) {
    // The sets are tried from strictest to loosest. If the only instance has an open breaker, none
    // is available, but the set without unhealthy ones has weight and passes. If the only instance
    // is unhealthy, that set weighs 0 and the selectable set still lets it through. A cluster
    // without a value is never usable.
    if (v->availableInstances.Count() > 0) {
      usable = true;
    } else if (v->selectableInstancesWithoutUnhealthy.TotalWeight() > 0) {
      usable = v->selectableInstancesWithoutUnhealthy.Count() > 0;
    } else {
      usable = v->selectableInstances.Count() > 0;
    }
  }
  if (!usable) {
    model::PoolPut(cluster);
    return std::unexpected(metaNotMatchError(info));
  }
  return cluster;
}

Result<model::ClusterPtr> getOneHealthHandler(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters,
                                              const model::ClusterPtr& within) {
  // Drops the requested metadata but keeps whatever constraints the incoming cluster already had.
  return validateInstSet(info, model::NewCluster(clusters, within.get()));
}

Result<model::ClusterPtr> notContainMetaKeyHandler(const RouteInfo& info,
                                                   const std::shared_ptr<model::ServiceClusters>& clusters,
                                                   const model::ClusterPtr& within) {
  model::ClusterPtr cluster = model::NewCluster(clusters, within.get());
  const model::StringMap& requested = info.DestService->GetMetadata();
  bool changed = false;
  for (const auto& [key, value] : requested) {
    // Only the key counts here: for a request of env=prod, an instance with env=test is excluded
    // too, and one without env stays.
    const model::AddResult added = cluster->AddMetaKeyNoNeedWithCheck(key);
    if (!added.allowed) {
      // The text reads the cluster, so it has to be built before the cluster goes back to the
      // pool.
      auto err = model::NewSDKError(model::ErrCodeDstMetaMismatch, std::nullopt, "{} is not allowed to exclude in cluster {}",
                                    common::MapText(requested), cluster->String());
      model::PoolPut(cluster);
      return std::unexpected(std::move(err));
    }
    changed = changed || added.changed;
  }
  if (changed) cluster->ReloadMetaKeyNoNeed();
  return validateInstSet(info, std::move(cluster));
}

cx_common::Status validateEmptyKey(const model::StringMap& meta) {
  auto invalid = [](const char* cause) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument,
                                              cx_common::Error(cx_common::ErrorKind::kInvalidArgument, cause),
                                              "fail to validate GetOneInstanceRequest"));
  };
  // An empty map would add no pairs, and the custom fallback would then quietly offer the whole
  // incoming cluster. Empty values are accepted; only keys are checked.
  if (meta.empty()) return invalid("failOverDefaultMeta is empty");
  for (const auto& [key, value] : meta) {
    if (key.empty()) return invalid("failOverDefaultMeta has empty key");
  }
  return cx_common::Ok();
}

Result<model::ClusterPtr> customMetaHandler(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters,
                                            const model::ClusterPtr& within) {
  const model::StringMap& meta = info.FailOverDefaultMeta.Meta;
  if (auto s = validateEmptyKey(meta); !s) return std::unexpected(std::move(s.error()));
  // These pairs replace the requested ones: if env=prod found nothing and the fallback names
  // env=base, only env=base is matched on top of the incoming cluster.
  Target t = getTargetCluster(clusters, within, meta);
  if (t.refused) {
    auto err = model::NewSDKError(model::ErrCodeDstMetaMismatch, std::nullopt, "{} is not allowed in cluster {}",
                                  common::MapText(meta), t.cluster->String());
    model::PoolPut(t.cluster);
    return std::unexpected(std::move(err));
  }
  return validateInstSet(info, std::move(t.cluster));
}

}  // namespace

bool InstancesFilter::Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>&) {
  return info.DestService != nullptr && !info.DestService->GetMetadata().empty();
}

Result<RouteResult> InstancesFilter::GetFilteredInstances(RouteInfo& info,
                                                          const std::shared_ptr<model::ServiceClusters>& clusters,
                                                          const model::ClusterPtr& withinCluster) {
  // Runs before any cluster is made, so this error path has nothing to return to the pool.
  if (auto s = common::checkRouteInfo(&info); !s) return std::unexpected(std::move(s.error()));
  const model::StringMap& requested = info.DestService->GetMetadata();
  Target target = getTargetCluster(clusters, withinCluster, requested);
  RouteResult result;
  // Enable turns such lookups away, but a direct call still gets a copy of the incoming cluster,
  // without a check that it holds instances.
  if (requested.empty()) {
    result.OutputCluster = std::move(target.cluster);
    return result;
  }
  if (!target.refused) {
    auto v = target.cluster->GetClusterValue();
    if (v) {
      // Weight decides which set is checked. If both matching instances are unhealthy, the first
      // set weighs 0, the selectable set counts 2, and the lookup succeeds with them instead of
      // falling back.
      const model::InstanceSet& check = v->selectableInstancesWithoutUnhealthy.TotalWeight() > 0
                                            ? v->selectableInstancesWithoutUnhealthy
                                            : v->selectableInstances;
      if (check.Count() > 0) {
        result.OutputCluster = std::move(target.cluster);
        return result;
      }
    }
  }
  // Reached when a pair was refused, the cluster had no value, or no instance matched.
  model::PoolPut(target.cluster);
  if (!info.EnableFailOverDefaultMeta) return std::unexpected(metaNotMatchError(info));
  auto runFallback = [&]() -> Result<model::ClusterPtr> {
    switch (info.FailOverDefaultMeta.Type) {
      case model::GetOneHealth:
        return getOneHealthHandler(info, clusters, withinCluster);
      case model::NotContainMetaKey:
        return notContainMetaKeyHandler(info, clusters, withinCluster);
      case model::CustomMeta:
        return customMetaHandler(info, clusters, withinCluster);
      default:
        return std::unexpected(model::NewSDKError(
            model::ErrCodeAPIInvalidArgument,
            cx_common::Error(cx_common::ErrorKind::kInvalidArgument, "failOverDefaultMeta Type not match"),
            "fail to enable failOverDefaultMeta"));
    }
  };
  Result<model::ClusterPtr> fallback = runFallback();
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  // Set only once a fallback has produced a cluster; a direct match or a failed fallback does not
  // reach this line.
  info.SetIgnoreFilterOnlyOnEndChain(true);
  result.OutputCluster = std::move(*fallback);
  return result;
}

}  // namespace vestrel::plugin::servicerouter::dstmeta
