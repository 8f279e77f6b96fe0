// The "serviceCache" statistics reporter: keeps, for every cached service, the history of what the
// client's local cache saw change (instance lists with per-instance detail, the routing rule, the
// rate-limit rules and each single rate-limit rule), per mesh resource type the revisions of the
// mesh configuration and of each mesh resource, per cached instance every breaker transition, and
// per service every routed cluster entering or leaving recover-all. Each report cycle drains the
// histories, writes every report to the stat log and, over a monitor connection of its own taken
// under "ReportStatus", streams them to the monitor (ServiceInfo, ServiceCircuitbreak,
// MeshResourceInfo). Every 3 h it forgets the recover-all state of clusters not routed since.
//
// The event callbacks and ReportStat run on the cache's update tasks, the breaker checks and
// every task that routes a call, concurrently with each other and with the upload task: they only
// look up concurrent maps, append to spin-locked lists and swap atomics. The connection and its
// streams belong to the upload task alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/ticker.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/basereporter.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/interval_config.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/status_list.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"

namespace vestrel::plugin::statreporter::serviceinfo {

inline constexpr char kName[] = "serviceCache";
inline constexpr std::chrono::seconds kDefaultReportInterval{180};
// Age after which a finished history or an idle cluster record may go; also the clean-up period.
inline constexpr std::chrono::hours kKeyExpireDuration{3};
// The operation key of this reporter's monitor connections.
inline constexpr std::string_view kReportStatusOp = "ReportStatus";

inline constexpr size_t serviceStatus = 0;
inline constexpr size_t routingStatus = 1;
inline constexpr size_t rateLimitStatus = 2;

// "global" "statReporter" "plugin" "serviceCache".
class Config final : public basereporter::IntervalConfig {
 public:
  Config() : IntervalConfig(kName, kDefaultReportInterval) {}
  std::string_view KindName() const override { return "serviceinfo.Config"; }
};

using statusListPtr = std::shared_ptr<statusList>;

// Nanoseconds of the client's calendar time.
int64_t UnixNanos(cx_common::WallTime t);

struct statusHistory {
  explicit statusHistory(cx_common::WallTime now) : lastUpdateTime(UnixNanos(now)) {}
  std::array<statusList, 3> histories;
  cx_common::ConcurrentMap<std::string, statusListPtr, std::hash<std::string>, 4> rateLimitRules;
  // Set at creation and at every instance or routing change.
  std::atomic<int64_t> lastUpdateTime;
};

struct meshKey {
  std::string meshID;
  std::string typeUrl;
  bool operator==(const meshKey&) const = default;
};
struct meshKeyHash {
  size_t operator()(const meshKey& k) const {
    return std::hash<std::string>()(k.meshID) * 31 + std::hash<std::string>()(k.typeUrl);
  }
};

struct meshStatusHistory {
  explicit meshStatusHistory(cx_common::WallTime now) : lastUpdateTime(UnixNanos(now)) {}
  statusList history;
  cx_common::ConcurrentMap<std::string, statusListPtr, std::hash<std::string>, 4> meshResources;
  const int64_t lastUpdateTime;  // creation only
};

inline constexpr uint32_t NoRecoverAll = 0;
inline constexpr uint32_t RecoverAll = 1;

struct clusterRecoverAllCheck {
  clusterRecoverAllCheck(std::string info, int64_t now) : lastCheckTime(now), clusterInfo(std::move(info)) {}
  std::atomic<int64_t> lastCheckTime;
  std::atomic<uint32_t> currentStatus{NoRecoverAll};
  const std::string clusterInfo;
};

// Kept in a service's local value under the reporter's plugin id.
struct serviceRecoverAllMap {
  statusList changeList;
  cx_common::ConcurrentMap<model::ClusterKey, std::shared_ptr<clusterRecoverAllCheck>, model::ClusterKeyHash, 8>
      clusterRecords;
};

class Reporter final : public PluginBase, public StatReporter {
 public:
  Reporter() = default;
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeStatReporter; }
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return basereporter::IsEnable(cfg, kName); }
  // 1002 without a settings record or with a bad interval. A missing local registry is no
  // failure: the circuit-break steps and the clean-up then do nothing.
  cx_common::Status Init(const InitContext& ctx) override;
  // Starts the upload task: a report cycle every interval, the clean-up every 3 h.
  cx_common::Status Start() override;
  // Ends the upload task at its next wait (a running cycle finishes first) and waits for it.
  cx_common::Status Destroy() override;
  // Metric type 4 records the breaker transition of the gauge's instance (1001 for a pair that
  // cannot follow each other, nothing recorded); every other type is ignored.
  cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) override;

  // The event callbacks, as subscribed at Init.
  cx_common::Status onCacheChanged(const model::PluginEvent& event);
  cx_common::Status onRecoverAllChanged(const model::PluginEvent& event);
  cx_common::Status insertCircuitBreakStatus(const model::PluginEvent& event);
  cx_common::Status createSvcLocalValue(const model::PluginEvent& event);

  // One report cycle now, on the caller's thread (the upload task runs the same).
  void ReportCycle();
  // Drops the cluster records not routed for 3 h (the upload task runs it every 3 h).
  void cleanExpiredClusterRecoverAllRecord();

  const Config& GetConfig() const { return cfg_; }
  size_t ServiceEntries() const { return statusMap_.Size(); }
  size_t MeshEntries() const { return meshStatusMap_.Size(); }
  const std::string& StartReason() const { return recoverAllStartReason_; }
  const std::string& EndReason() const { return recoverAllEndReason_; }

 private:
  struct Cycle;

  std::shared_ptr<statusHistory> historyOf(const model::ServiceKey& key, cx_common::WallTime now);
  std::shared_ptr<meshStatusHistory> meshHistoryOf(const meshKey& key, cx_common::WallTime now);
  void recordInstances(const model::PluginEvent& event, const model::ServiceEventObject& obj, cx_common::WallTime now);
  void recordRule(const model::PluginEvent& event, const model::ServiceEventObject& obj, size_t list,
                  cx_common::WallTime now);
  void recordMesh(const model::PluginEvent& event, const model::ServiceEventObject& obj, cx_common::WallTime now);

  cx_common::Status connectToMonitor(Cycle& cycle);
  void closeConnection(Cycle& cycle);
  v1::SDKToken sdkToken() const;
  // True when the entry is to be removed.
  bool sendStatusToMonitor(Cycle& cycle, const model::ServiceKey& key, statusHistory& history);
  bool sendMeshStatusToMonitor(Cycle& cycle, const meshKey& key, meshStatusHistory& history);
  void sendCircuitBreakHistory(Cycle& cycle);
  std::shared_ptr<serviceRecoverAllMap> recoverAllMapOf(const model::ServiceInstances& instances) const;
  // Runs one pass of a ticker; a throw out of it is logged and the ticker goes on.
  void runGuarded(const std::function<void()>& pass);

  Config cfg_;
  std::unique_ptr<model::RunContext> run_;
  model::ValueContext* globalCtx_ = nullptr;
  Supplier* plugins_ = nullptr;
  network::ConnectionManager* connectionManager_ = nullptr;
  localregistry::LocalRegistry* registry_ = nullptr;
  std::string registryPlugName_;
  cx_common::ClockPtr clock_;
  basereporter::Signer signer_;
  cx_common::ConcurrentMap<model::ServiceKey, std::shared_ptr<statusHistory>, config::ServiceKeyHash> statusMap_;
  cx_common::ConcurrentMap<meshKey, std::shared_ptr<meshStatusHistory>, meshKeyHash, 8> meshStatusMap_;
  std::string recoverAllStartReason_;
  std::string recoverAllEndReason_;
  std::unique_ptr<cx_common::Ticker> cleaner_;
  std::unique_ptr<cx_common::Ticker> uploader_;
};

void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::statreporter::serviceinfo
