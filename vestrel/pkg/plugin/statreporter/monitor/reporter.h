// The "stat2Monitor" statistics reporter: counts the client's own API calls and the service calls
// its user reports as they happen, and once per report window drains every counter and sends one
// record per non-zero group to the monitor (service records first, then API records), writing
// each record to the stat log as well. It also sends the client's configuration report when the
// engine asks for it (metric type 3).
//
// ReportStat runs on any caller's thread, concurrently with itself and with the upload task: the
// counting path takes no lock (atomic additions, an insert-if-absent per new result code). Only
// the upload task opens streams and reads counters out; the configuration report runs on the
// engine's report task and takes and releases its own monitor connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/ticker.h"
#include "monitor/vestrel/v1/sdktoken.pb.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/basereporter.h"
#include "vestrel/pkg/plugin/statreporter/monitor/api_counters.h"
#include "vestrel/pkg/plugin/statreporter/monitor/service_counters.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"

namespace vestrel::plugin::statreporter::monitor {

inline constexpr char kName[] = "stat2Monitor";
inline constexpr std::chrono::seconds kDefaultReportWindow{60};
inline constexpr int kDefaultNumBuckets = 12;

// "global" "statReporter" "plugin" "stat2Monitor".
class Config final : public config::PluginConfig {
 public:
  // An absent window is 60 s; absent or 0 buckets are 12.
  void SetDefault() override;
  // Both rules, their failures combined.
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "monitor.Config"; }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::optional<std::chrono::nanoseconds> MetricsReportWindow;
  // Verified only: counting is not divided into buckets.
  std::optional<int32_t> MetricsNumBuckets;
};

class Stat2MonitorReporter final : public PluginBase, public StatReporter {
 public:
  Stat2MonitorReporter() = default;
  ~Stat2MonitorReporter() override;
  Stat2MonitorReporter(const Stat2MonitorReporter&) = delete;
  Stat2MonitorReporter& operator=(const Stat2MonitorReporter&) = delete;

  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeStatReporter; }
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return basereporter::IsEnable(cfg, kName); }
  // A missing local registry is no failure (every cycle is then skipped); a configuration that has
  // no JSON form fails with 1002.
  cx_common::Status Init(const InitContext& ctx) override;
  // Starts the upload task; its first cycle comes one report window later.
  cx_common::Status Start() override;
  // Ends the upload task at its next wait (a running cycle is finished first) and waits for it.
  cx_common::Status Destroy() override;
  // 0: an API call; 1: a service call (1009 "report instance not found" for an instance without
  // counters); 3: the configuration report; any other type is ignored.
  cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) override;

  const Config& GetConfig() const { return cfg_; }
  // One upload cycle now, on the caller's thread (the upload task runs the same).
  void UploadStat();

 private:
  struct Cycle;

  cx_common::Status reportSDKConfig();
  // A monitor connection held under "ReportStat".
  cx_common::Result<network::ConnectionPtr> monitorConnection();
  cx_common::Status addServiceCall(const model::InstanceGauge& gauge);
  void uploadServiceStat(Cycle& cycle);
  void uploadApiStat(Cycle& cycle);
  void runOnce();

  Config cfg_;
  std::unique_ptr<model::RunContext> run_;
  model::ValueContext* globalCtx_ = nullptr;
  Supplier* plugins_ = nullptr;
  network::ConnectionManager* connectionManager_ = nullptr;
  localregistry::LocalRegistry* registry_ = nullptr;
  cx_common::ClockPtr clock_;
  v1::SDKToken sdkToken_;
  basereporter::Signer signer_;
  std::unique_ptr<ApiCounters> apiWindow_;
  std::atomic<uint32_t> hasReportConfig_{0};
  std::string globalCfgStr_;
  std::string sdkPlugins_;
  std::unique_ptr<cx_common::Ticker> uploader_;
};

void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::statreporter::monitor
