// The "serviceRoute" statistics reporter: counts the outcome of every router run of the routing
// chain (the route gauges, metric type 8) with the destination service, under the router, the
// caller's source service and the kind of rule that matched, and once per report interval sends
// one ServiceRouteRecord per service with counts over "/v1.GrpcAPI/CollectRouteRecord", on the
// base reporter's one stream slot.
//
// The counts of a service live in its local value as two generations: routers count into the
// current one (an atomic load of the slot, insert-if-absent into concurrent maps and one atomic
// increment, no lock); a pass swaps in a new current generation, drains the old one and the one
// before it again, so that a count landing in a generation after it was swapped out is reported
// one pass later. ReportStat runs on any routing task, concurrently with itself and the pass; only
// the upload task swaps and drains.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/atomic_shared.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/ticker.h"
#include "monitor/vestrel/v1/serviceroute.pb.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/basereporter.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/interval_config.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"

namespace vestrel::plugin::statreporter::serviceroute {

inline constexpr char kName[] = "serviceRoute";
inline constexpr std::chrono::seconds kDefaultReportInterval{300};

// "global" "statReporter" "plugin" "serviceRoute".
class Config final : public basereporter::IntervalConfig {
 public:
  Config() : IntervalConfig(kName, kDefaultReportInterval) {}
  std::string_view KindName() const override { return "serviceroute.Config"; }
};

struct ruleKey {
  int32_t plugId = 0;
  model::ServiceKey srcService;
  servicerouter::RuleType routeRuleType = servicerouter::UnknownRule;
  bool operator==(const ruleKey&) const = default;
};
struct ruleKeyHash {
  size_t operator()(const ruleKey& k) const;
};

struct resultKey {
  model::ErrCode errCode = 0;
  servicerouter::RouteStatus status = servicerouter::Normal;
  model::ClusterKey clusterKey;
  bool operator==(const resultKey&) const = default;
};
struct resultKeyHash {
  size_t operator()(const resultKey& k) const;
};

using ResultCounts = std::unordered_map<resultKey, uint32_t, resultKeyHash>;
using RouteCounts = std::unordered_map<ruleKey, ResultCounts, ruleKeyHash>;

// The two generations of one service's counts.
class routeStatData {
 public:
  routeStatData();
  routeStatData(const routeStatData&) = delete;
  routeStatData& operator=(const routeStatData&) = delete;

  // Adds one under the keys in the current generation.
  void putNewStat(const ruleKey& rule, const resultKey& result);
  // Swaps in a new current generation, drains the old current and the previous ones, keeps the
  // old current as a previous one and returns the drains merged (the upload task only). A
  // previous generation is dropped only once no router holds it any more, after a last drain, so
  // a router that loaded the slot and counts late is still reported, however late.
  RouteCounts getRouteRecord();

  using Counter = std::atomic<uint32_t>;
  using ResultMap = cx_common::ConcurrentMap<resultKey, std::shared_ptr<Counter>, resultKeyHash, 4>;
  using Generation = cx_common::ConcurrentMap<ruleKey, std::shared_ptr<ResultMap>, ruleKeyHash, 8>;

  // The generation a router counts into now; a router that loaded it keeps counting into it after
  // a swap.
  std::shared_ptr<Generation> Current() const { return currentStore.load(); }
  static void CountInto(Generation& generation, const ruleKey& rule, const resultKey& result);

 private:
  static RouteCounts Drain(const Generation& generation);

  cx_common::AtomicSharedPtr<Generation> currentStore;
  // Swapped-out generations still to drain; the upload task's own.
  std::vector<std::shared_ptr<Generation>> preStore;
};

// "Success" for 0 and the names of 1000 to 1021; "ErrCodeUnknown" for every other code.
std::string RetCodeName(model::ErrCode code);
// The parts ComposeMetaNeedToMatch, ComposeMetaNeedToDisMatch, ComposeMetaKeysNeed,
// ComposeMetaKeyNoNeed, location and plugin key joined with "-" ("-----" for the empty key).
std::string ClusterText(const model::ClusterKey& key);

class Reporter final : public PluginBase, public StatReporter {
 public:
  Reporter() = default;
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeStatReporter; }
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return basereporter::IsEnable(cfg, kName); }
  // 1002 without a settings record or with a bad interval; the base reporter's error.
  cx_common::Status Init(const InitContext& ctx) override;
  // Starts the upload task; its first pass comes one interval later.
  cx_common::Status Start() override;
  // Ends the upload task at its next wait and waits for it.
  cx_common::Status Destroy() override;
  // Metric type 8 counts one router run (1001 when the gauge's instance set is not the local
  // cache's own); every other type is ignored.
  cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) override;

  // OnServiceLocalValueCreated: the service's counts start empty.
  cx_common::Status onServiceLocalValueCreated(const model::PluginEvent& event);
  // One pass now, on the caller's thread (the upload task runs the same).
  void uploadRouteRecord();

  const Config& GetConfig() const { return cfg_; }

 private:
  void sendRecord(const model::ServiceKey& service, const RouteCounts& counts, bool sending);
  void runOnce();

  Config cfg_;
  std::unique_ptr<basereporter::Reporter> base_;
  cx_common::ClockPtr clock_;
  std::unique_ptr<cx_common::Ticker> uploader_;
};

void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::statreporter::serviceroute
