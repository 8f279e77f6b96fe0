/*
 * Decides at each check of a periodic task whether a report is due, sends it through a plugin or
 * the engine, and turns the outcome into a task result. The client callback comes from a factory
 * that resolves its two plugins and may take a first location from disk; its later runs pass the
 * connector's answer or error through one helper into the shared value context. The configuration
 * callback only reads that context, for the elapsed time and the token it logs. Both callbacks
 * hold plain pointers to what they use, so the configuration, plugins, engine and context must
 * outlive them.
 */
#include "vestrel/pkg/flow/report/report.h"

#include <any>

#include "v1/model/response.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"

namespace vestrel::flow::report {

namespace {

using log::BaseLog;

// A first run has no last time and is due at once. The bound is inclusive: with an interval of 600
// s, 599 s since the last run is too early and 600 s is due. Elapsed time is asked of the context,
// so its clock governs the reports; without a context it counts as the maximum, which makes the
// check due.
bool Due(const model::ValueContext* ctx, const std::optional<cx_common::TimePoint>& last,
         std::chrono::nanoseconds interval) {
  if (!last) return true;
  const cx_common::Duration since = ctx != nullptr ? ctx->Since(*last) : cx_common::Duration::max();
  return since >= interval;
}

// The text of the registry's error: an SDK error as it is, anything else as an SDK error of the
// network kind, so that the location's last error is always a client error.
cx_common::Error AsClientError(const cx_common::Error& e) {
  if (model::AsSDKError(e) != nullptr) return e;
  return model::NewSDKError(model::ErrCodeNetworkError, e, "report client failed");
}

}  // namespace

cx_common::Result<std::shared_ptr<ReportClientCallBack>> ReportClientCallBack::NewReportClientCallBack(
    const config::ConfigurationImpl& configuration, plugin::Supplier& plugins, model::ValueContext* globalCtx) {
  const std::string& protocol = configuration.GetGlobal()->GetServerConnector()->GetProtocol();
  auto connector = plugins.GetPlugin(model::TypeServerConnector, protocol);
  if (!connector) return std::unexpected(connector.error());
  // The supplier hands out a general plugin pointer, so a plugin of another kind under this name
  // becomes an error here instead of a null pointer in Process.
  auto* server = dynamic_cast<plugin::serverconnector::ServerConnector*>(*connector);
  if (server == nullptr) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "plugin {} is no server connector", protocol));
  }
  const std::string& cacheType = configuration.GetConsumer()->GetLocalCache()->GetType();
  auto cache = plugins.GetPlugin(model::TypeLocalRegistry, cacheType);
  if (!cache) return std::unexpected(cache.error());
  auto* registry = dynamic_cast<plugin::localregistry::InstancesRegistry*>(*cache);
  if (registry == nullptr) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "plugin {} is no local registry", cacheType));
  }
  // The constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<ReportClientCallBack> cb(new ReportClientCallBack());
  cb->connector_ = server;
  cb->registry_ = registry;
  cb->configuration_ = &configuration;
  cb->globalCtx_ = globalCtx;
  // Copied once: the due check and the task's period both use this value, while the bind IP and
  // the timeout are read from the configuration at each run.
  cb->interval_ = configuration.GetGlobal()->GetAPI()->GetReportInterval();

  api::v1::model::Response persisted;
  if (auto st = registry->LoadPersistedMessage(kClientInfoFile, &persisted); !st) {
    if (auto* l = BaseLog()) l->Warnf("fail to load local region info from {}, err is {}", kClientInfoFile, st.error().Text());
    return cb;
  }
  const auto& client = persisted.client();
  cb->updateLocation(model::Location{client.location().region().value(), client.location().zone().value(),
                                     client.location().campus().value(), client.host().value()},
                     std::nullopt);
  return cb;
}

// Without a location an empty one goes to the context together with the error. The context's
// return value, not the presence of a location, decides whether the "ready" line is logged. The
// area is logged first because the location is moved away in the call below.
void ReportClientCallBack::updateLocation(std::optional<model::Location> location,
                                          std::optional<cx_common::Error> error) {
  if (location) {
    if (auto* l = BaseLog()) {
      l->Infof("current client area info is Host:{}-{{Region:{}, Zone:{}, Campus:{}}}", location->Host,
               location->Region, location->Zone, location->Campus);
    }
  } else {
    location = model::Location{};
  }
  if (globalCtx_ != nullptr && globalCtx_->SetCurrentLocation(std::move(location), std::move(error))) {
    if (auto* l = BaseLog()) l->Infof("client area info is ready");
  }
}

schedule::TaskResult ReportClientCallBack::Process(const schedule::TaskKey&, const schedule::TaskValuePtr&,
                                                   std::optional<cx_common::TimePoint> lastProcessTime) {
  if (!Due(globalCtx_, lastProcessTime, interval_)) return schedule::SKIP;
  model::ReportClientRequest request;
  request.Host = configuration_->GetGlobal()->GetAPI()->GetBindIP();
  request.Version = std::string(model::VersionText(model::Version::kCurrent));
  request.Timeout = configuration_->GetGlobal()->GetAPI()->GetTimeout();
  plugin::localregistry::InstancesRegistry* registry = registry_;
  // Captures the registry pointer by value rather than the callback, so the handler depends only
  // on the registry's lifetime. It writes the same file that the factory loads at the next start.
  request.PersistHandler = [registry](const google::protobuf::Message& message) {
    return registry->PersistMessage(kClientInfoFile, message);
  };
  // Checked once all fields are set and before anything is sent; an invalid request ends the task,
  // as opposed to a failed report, which keeps it running.
  if (auto st = model::Validate(&request); !st) {
    if (auto* l = BaseLog()) l->Errorf("report client request fatal validate error:{}", st.error().Text());
    return schedule::TERMINATE;
  }
  auto answer = connector_->ReportClient(request);
  if (!answer) {
    if (auto* l = BaseLog()) l->Errorf("report client info:{}, error:{}", request.String(), answer.error().Text());
    updateLocation(std::nullopt, AsClientError(answer.error()));
    return schedule::CONTINUE;
  }
  const model::ReportClientResponse& r = **answer;
  updateLocation(model::Location{r.Region, r.Zone, r.Campus, r.Host}, std::nullopt);
  return schedule::CONTINUE;
}

schedule::TaskResult ConfigReportCallBack::Process(const schedule::TaskKey&, const schedule::TaskValuePtr&,
                                                   std::optional<cx_common::TimePoint> lastProcessTime) {
  if (!Due(globalCtx_, lastProcessTime, kConfigReportInterval)) return schedule::SKIP;
  // A missing engine is turned into a failed status, so it takes the same path as a report that
  // failed: logged, then SKIP.
  cx_common::Status st = engine_ != nullptr
                             ? engine_->SyncReportStat(model::SDKCfgStat, model::EmptyInstanceGauge())
                             : cx_common::Status(cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no engine"));
  if (st) return schedule::CONTINUE;
  model::SDKToken token;
  if (globalCtx_ != nullptr) {
    if (auto v = globalCtx_->GetValue(model::ContextKeyToken)) {
      // The pointer form of any_cast gives null for a value of another type instead of throwing;
      // the error is then logged with a default token.
      if (const auto* t = std::any_cast<model::SDKToken>(&*v)) token = *t;
    }
  }
  if (auto* l = BaseLog()) {
    l->Errorf("report sdk config info, IP: {}, PID: {}, UID: {}, error:{}", token.IP, token.PID, token.UID,
              st.error().Text());
  }
  return schedule::SKIP;
}

std::shared_ptr<schedule::PeriodicTask> NewClientReportTask(std::shared_ptr<ReportClientCallBack> callBack) {
  auto task = std::make_shared<schedule::PeriodicTask>();
  task->Name = kClientReportTaskName;
  // Must be computed before the callback is moved into the task below. An interval of 10 min gives
  // a check every 5 min, and a very short interval is raised to the scheduler's minimum period.
  task->Period = std::max<cx_common::Duration>(callBack->Interval() / 2, schedule::kMinPeriod);
  task->CallBack = std::move(callBack);
  task->LongRun = true;
  return task;
}

std::shared_ptr<schedule::PeriodicTask> NewConfigReportTask(std::shared_ptr<ConfigReportCallBack> callBack) {
  auto task = std::make_shared<schedule::PeriodicTask>();
  task->Name = kConfigReportTaskName;
  task->Period = kConfigReportCheckPeriod;
  task->CallBack = std::move(callBack);
  task->LongRun = true;
  return task;
}

}  // namespace vestrel::flow::report
