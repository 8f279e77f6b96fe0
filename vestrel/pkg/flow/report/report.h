// The registry client's two report tasks. "clientReportTask" tells the registry's discover
// cluster which host the client runs on and learns back its location (region, zone, campus),
// keeping the last answer in "client_info.json" so that a restarted client knows its location
// before the first answer; "sdkConfigReportTask" asks the statistics reporters to send the
// client's configuration to the monitor.
//
// Each callback is one task item's Process, run by the task routine on its own thread, one run at
// a time; the location goes out through the value context, which any thread may read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/model/value_context.h"

namespace vestrel::config {
class ConfigurationImpl;
}
namespace vestrel::model {
class Engine;
}
namespace vestrel::plugin {
class Supplier;
namespace serverconnector {
class ServerConnector;
}
namespace localregistry {
class InstancesRegistry;
}
}  // namespace vestrel::plugin

namespace vestrel::flow::report {

inline constexpr char kClientReportTaskName[] = "clientReportTask";
inline constexpr char kConfigReportTaskName[] = "sdkConfigReportTask";
inline constexpr char kClientInfoFile[] = "client_info.json";
// A configuration report goes at most this often; the task checks twice as often, so that a
// failed report is tried again at the next check.
inline constexpr std::chrono::seconds kConfigReportInterval{300};
inline constexpr std::chrono::seconds kConfigReportCheckPeriod{150};

class ReportClientCallBack final : public schedule::PeriodicCallBack {
 public:
  // Fails only when the server connector or the local registry is not available. A readable
  // "client_info.json" gives the location at once; an unreadable one is only logged.
  static cx_common::Result<std::shared_ptr<ReportClientCallBack>> NewReportClientCallBack(
      const config::ConfigurationImpl& configuration, plugin::Supplier& plugins, model::ValueContext* globalCtx);

  void OnTaskEvent(schedule::TaskEvent) override {}
  // SKIP within `reportInterval` of the last run; otherwise one report (CONTINUE, also when it
  // failed, so that a failure waits a full interval too), or TERMINATE for a request that cannot
  // be valid.
  schedule::TaskResult Process(const schedule::TaskKey& key, const schedule::TaskValuePtr& value,
                               std::optional<cx_common::TimePoint> lastProcessTime) override;

  std::chrono::nanoseconds Interval() const { return interval_; }

 private:
  ReportClientCallBack() = default;
  void updateLocation(std::optional<model::Location> location, std::optional<cx_common::Error> error);

  plugin::serverconnector::ServerConnector* connector_ = nullptr;
  plugin::localregistry::InstancesRegistry* registry_ = nullptr;
  const config::ConfigurationImpl* configuration_ = nullptr;
  model::ValueContext* globalCtx_ = nullptr;
  std::chrono::nanoseconds interval_{0};
};

class ConfigReportCallBack final : public schedule::PeriodicCallBack {
 public:
  // `engine` and `globalCtx` outlive the task.
  ConfigReportCallBack(model::Engine* engine, model::ValueContext* globalCtx) : engine_(engine), globalCtx_(globalCtx) {}

  void OnTaskEvent(schedule::TaskEvent) override {}
  // SKIP within 300 s of the last success; otherwise the reporters are asked (CONTINUE), and a
  // failure is logged and answers SKIP, so that the next check tries again.
  schedule::TaskResult Process(const schedule::TaskKey& key, const schedule::TaskValuePtr& value,
                               std::optional<cx_common::TimePoint> lastProcessTime) override;

 private:
  model::Engine* engine_;
  model::ValueContext* globalCtx_;
};

// The tasks as the engine schedules them, each with its one item keyed by the task's name:
// long-running, the client report every half `reportInterval`, the configuration report every
// 150 s.
std::shared_ptr<schedule::PeriodicTask> NewClientReportTask(std::shared_ptr<ReportClientCallBack> callBack);
std::shared_ptr<schedule::PeriodicTask> NewConfigReportTask(std::shared_ptr<ConfigReportCallBack> callBack);

}  // namespace vestrel::flow::report
