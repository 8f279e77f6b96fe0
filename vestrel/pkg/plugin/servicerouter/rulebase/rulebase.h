// The rule-based router ("ruleBasedRouter"), the first router of the default chain. It applies
// the destination service's inbound routes or, only when the destination has none, the source
// service's outbound routes: the first route whose sources match the caller turns each of its
// destinations into a cluster of the instances its metadata conditions select, groups them by
// priority, degrades an unhealthy preferred priority when the route asks for it, and picks one
// cluster by weighted random. A destination with a `Transfer` redirects the whole lookup.
//
// Destination clusters are cached in the service's cluster cache under a key that names their
// conditions, so a repeated lookup finds its instances without a scan. The router's fields are
// read-only after Init (the random source is set before use), so it is safe for concurrent calls;
// each call owns its candidate clusters and writes only to the caller's RouteInfo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::config {
class SystemConfigImpl;
}

namespace vestrel::plugin::servicerouter::rulebase {

inline constexpr const char* kName = "ruleBasedRouter";

// How the rule match ended.
enum MatchResult : int {
  noRouteRule = 0,
  dstRuleSuccess = 1,
  dstRuleFail = 2,
  sourceRuleSuccess = 3,
  sourceRuleFail = 4,
};
// "noRouteRule", "dstRuleSuccess", ...; empty for another value.
std::string_view matchResultToPresent(MatchResult result);

// Variables of VARIABLE conditions print as this in errors and logs: a rule must not be able to
// make the process's environment appear there.
inline constexpr std::string_view kMaskedVariable = "******";

class RuleBasedInstancesFilter final : public ServiceRouter, public PluginBase {
 public:
  RuleBasedInstancesFilter();

  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters) override;
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                      const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& withinCluster) override;

  // The source of the weighted pick; Init makes a time-seeded one. Set before the router is used.
  void SetRandSource(std::shared_ptr<algorithm::RandSource> rand) { rand_ = std::move(rand); }

 private:
  friend struct Walk;
  bool disableRouteSourceContinue_ = false;
  bool recoverAll_ = true;
  std::shared_ptr<algorithm::RandSource> rand_;
  const config::SystemConfigImpl* systemCfg_ = nullptr;
};

}  // namespace vestrel::plugin::servicerouter::rulebase
