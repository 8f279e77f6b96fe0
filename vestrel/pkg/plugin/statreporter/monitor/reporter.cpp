/*
 * Counts API calls and service calls as they are reported, sends the drained counts to the monitor
 * once per window, and sends a configuration report on request. ReportStat adds to ApiCounters or
 * to the InstanceCallWindows kept on each instance's local value under this plugin's ID. The
 * ticker calls runOnce, which runs UploadStat: it connects, opens two streams, drains both kinds
 * of counter, and waits for a reply to each record it sends. Init has to come before Start, since
 * it builds the run context, counters, signer and configuration text that the rest uses.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/reporter.h"

#include <algorithm>
#include <any>

#include <fmt/format.h>

#include "vestrel-server-api/api/monitor/result.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"
#include "vestrel/pkg/plugin/statreporter/monitor/config_report.h"
#include "vestrel/pkg/plugin/statreporter/monitor/records.h"

namespace vestrel::plugin::statreporter::monitor {

using basereporter::MonitorStream;
using network::logs::Write;
using std::chrono::nanoseconds;

namespace {

log::Logger* StatLog() { return log::Loggers(model::Version::kCurrent).GetStatLogger(); }
log::Logger* ReportLog() { return log::Loggers(model::Version::kCurrent).GetStatReportLogger(); }
using log::BaseLog;

// Both Add and Drain of the instance windows get their time from here, so the two are on the same
// scale.
int64_t WallNanos(const cx_common::ClockPtr& clock) {
  return std::chrono::duration_cast<nanoseconds>(clock->WallNow().time_since_epoch()).count();
}

// The pointer form of any_cast gives null on a type mismatch, so a missing key and a value of
// another type both end as nullopt and nothing is thrown.
std::optional<cx_common::WallTime> TimeValue(const model::ValueContext& ctx, const char* key) {
  auto v = ctx.GetValue(key);
  if (!v) return std::nullopt;
  if (const auto* t = std::any_cast<cx_common::WallTime>(&*v)) return *t;
  return std::nullopt;
}

// Reply and token texts of the log lines, made field by field: the library's text printer reads
// descriptor state that other threads fill lazily.
std::string ReplyText(const v1::StatResponse& r) {
  return fmt::format("{{id: {}, code: {}, info: {}}}", r.id().value(), r.code().value(), r.info().value());
}
std::string TokenText(const v1::SDKToken& t) {
  return fmt::format("{{ip: {}, pid: {}, uid: {}, client: {}, version: {}, podName: {}, hostName: {}}}", t.ip(), t.pid(),
                     t.uid(), t.client(), t.version(), t.pod_name(), t.host_name());
}

}  // namespace

// ---- Config -------------------------------------------------------------------

void Config::SetDefault() {
  // Only an absent window is filled in. An explicit zero or negative window is kept, so that
  // Verify can reject it; the same goes for a negative bucket count.
  if (!MetricsReportWindow) MetricsReportWindow = kDefaultReportWindow;
  if (!MetricsNumBuckets || *MetricsNumBuckets == 0) MetricsNumBuckets = kDefaultNumBuckets;
}

cx_common::Status Config::Verify() {
  model::CollectedError errs;
  // An absent value is read as 0, so calling Verify before SetDefault on an empty Config fails
  // both rules.
  const nanoseconds window = MetricsReportWindow.value_or(nanoseconds(0));
  if (window <= nanoseconds(0)) {
    errs.Append(fmt::format("stat2Monitor.metricsReportWindow must be greater than 0, current is: {}",
                            model::DurationText(window)));
  }
  const int32_t buckets = MetricsNumBuckets.value_or(0);
  if (buckets <= 0) errs.Append(fmt::format("stat2Monitor.metricsNumBuckets must be greater than 0, current is: {}", buckets));
  return errs.ToStatus();
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  // Absent values are left out, so an unset field does not turn into an explicit zero in the
  // output.
  if (MetricsReportWindow) n.Add("metricsReportWindow", config::YamlNode::Duration(*MetricsReportWindow));
  if (MetricsNumBuckets) n.Add("metricsNumBuckets", config::YamlNode::Int(*MetricsNumBuckets));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) {
  in.Duration("metricsReportWindow", MetricsReportWindow);
  in.Int("metricsNumBuckets", MetricsNumBuckets);
}

// ---- the reporter -------------------------------------------------------------

// What one upload cycle holds: the connection, the two streams and whom the records name.
struct Stat2MonitorReporter::Cycle {
  // Stays null when the connect fails, and then the stub and both streams are null too. Fields are
  // destroyed in reverse order, so the streams go before the stub and the stub before the
  // connection.
  network::ConnectionPtr conn;
  std::unique_ptr<v1::GrpcAPI::Stub> client;
  std::shared_ptr<MonitorStream<v1::SDKAPIStatistics>> sdkClient;
  std::shared_ptr<MonitorStream<v1::ServiceStatistics>> svcClient;
  Reporter who;
  std::string Server() const { return conn ? conn->String() : std::string(); }
};

// The upload task calls back into this object, so it has to be stopped before the fields are
// destroyed.
Stat2MonitorReporter::~Stat2MonitorReporter() { (void)Destroy(); }

cx_common::Status Stat2MonitorReporter::Init(const InitContext& ctx) {
  // A null run_ is how Start recognises a reporter that was not initialised.
  run_ = std::make_unique<model::RunContext>();
  globalCtx_ = ctx.ValueCtx;
  plugins_ = ctx.Plugins;
  if (auto st = PluginBase::Init(ctx); !st) return st;
  cfg_ = Config();
  if (ctx.Config != nullptr && ctx.Config->GetGlobal() != nullptr && ctx.Config->GetGlobal()->GetStatReporter()) {
    auto record = ctx.Config->GetGlobal()->GetStatReporter()->GetPluginConfig(kName);
    // A missing record or one of another type gives null here and leaves the empty Config, which
    // SetDefault then fills. The settings are copied, so filling in defaults does not change the
    // loaded configuration.
    if (const auto* own = dynamic_cast<const Config*>(record.get())) cfg_ = *own;
  }
  cfg_.SetDefault();
  if (plugins_ != nullptr) {
    const int32_t id = ID();
    // Gives each newly created instance local value its own call windows. addServiceCall and
    // uploadServiceStat find them again by the same plugin ID; an instance whose local value lacks
    // them is refused by the first and skipped by the second.
    plugins_->RegisterEventSubscriber(model::OnInstanceLocalValueCreated,
                                      model::PluginEventHandler{[id](const model::PluginEvent& event) {
                                        model::local::InstanceLocalValue* lv = nullptr;
                                        // std::any matches only the exact stored type, so the raw
                                        // pointer and the shared pointer each need their own cast.
                                        // Any other event object leaves lv null and the event is
                                        // ignored.
                                        if (const auto* p = std::any_cast<model::local::DefaultInstanceLocalValue*>(&event.EventObject)) lv = *p;
                                        if (const auto* p = std::any_cast<std::shared_ptr<model::local::DefaultInstanceLocalValue>>(&event.EventObject)) lv = p->get();
                                        if (lv != nullptr) lv->SetExtendedData(id, std::make_shared<InstanceCallWindows>());
                                        return cx_common::Ok();
                                      }});
  }
  clock_ = cx_common::OrSystemClock(globalCtx_ != nullptr ? globalCtx_->GetClock() : nullptr);
  if (globalCtx_ != nullptr) sdkToken_ = basereporter::ToMonitorToken(basereporter::TokenOf(*globalCtx_));
  signer_.clock = clock_;
  connectionManager_ = ctx.ConnManager;
  apiWindow_ = std::make_unique<ApiCounters>();
  // Without a configuration Init still succeeds: API calls can be counted, but registry_ stays
  // null, so runOnce skips its cycles, and globalCfgStr_ stays empty, so reportSDKConfig fails.
  if (ctx.Config == nullptr) return cx_common::Ok();
  if (const auto* auth = ctx.Config->GetGlobal() ? ctx.Config->GetGlobal()->GetAuthority() : nullptr) {
    signer_.key = {auth->GetAppId(), auth->GetAppToken()};
  }
  if (plugins_ != nullptr) {
    auto registry = localregistry::GetRegistry(*ctx.Config, *plugins_);
    registry_ = registry ? *registry : nullptr;
  }
  // The configuration and plugin texts are made once, so every configuration report sends them as
  // they were at Init.
  auto text = ConfigReportText(*ctx.Config);
  if (!text) return std::unexpected(text.error());
  globalCfgStr_ = std::move(*text);
  if (plugins_ != nullptr) sdkPlugins_ = PluginReportText(*plugins_);
  return cx_common::Ok();
}

cx_common::Status Stat2MonitorReporter::Start() {
  // Start before Init and a second Start both return Ok and do nothing, so there is at most one
  // upload task.
  if (!run_ || uploader_) return cx_common::Ok();
  uploader_ = std::make_unique<cx_common::Ticker>(
      run_->GetContext(), cfg_.MetricsReportWindow.value_or(kDefaultReportWindow), [this] { runOnce(); },
      cx_common::Ticker::Options{.clock = clock_, .name = "uploadStat of statReporter stat_monitor", .atEnd = [] {
        Write(BaseLog(), log::InfoLog, "uploadStat of statReporter stat_monitor has been terminated");
      }});
  return cx_common::Ok();
}

cx_common::Status Stat2MonitorReporter::Destroy() {
  // The run context ends first, so that waits bound to it can finish, and Stop follows. uploader_
  // is not reset, so a later Start does nothing.
  if (run_) (void)run_->Destroy();
  if (uploader_) uploader_->Stop();
  return cx_common::Ok();
}

void Stat2MonitorReporter::runOnce() {
  // Returning here leaves the counters undrained and opens no connection.
  if (registry_ == nullptr) {
    Write(BaseLog(), log::WarnLog, "registry not ready, wait for next period");
    return;
  }
  // A cycle that throws is logged and given up here, so the exception does not reach the ticker
  // and the next tick can try again.
  try {
    UploadStat();
  } catch (const std::exception& e) {
    Write(BaseLog(), log::ErrorLog, "uploadStat of statReporter stat_monitor failed: {}", e.what());
  }
}

cx_common::Status Stat2MonitorReporter::ReportStat(model::MetricType type, const model::InstanceGauge& gauge) {
  switch (type) {
    case model::SDKAPIStat:
      // Before Init there are no counters yet; the call is dropped without an error.
      if (!apiWindow_) return cx_common::Ok();
      return apiWindow_->Add(gauge);
    case model::ServiceStat:
      return addServiceCall(gauge);
    case model::SDKCfgStat:
      // The gauge is not used. Unlike the two counting cases this one can block the caller: up to
      // a second of waiting on the first call, then the exchange with the monitor.
      return reportSDKConfig();
    default:
      return cx_common::Ok();
  }
}

cx_common::Status Stat2MonitorReporter::addServiceCall(const model::InstanceGauge& gauge) {
  model::InstancePtr instance = gauge.GetCalledInstance();
  std::shared_ptr<InstanceCallWindows> windows;
  // A null instance, a missing local value and a missing or differently typed entry all leave
  // windows null and end in the one error below.
  if (instance != nullptr) {
    if (auto lv = localregistry::GetInstanceLocalValue(registry_, *instance)) {
      std::any data = lv->GetExtendedData(ID());
      // Copying the shared pointer keeps the windows alive through Add, even if the local value is
      // dropped meanwhile.
      if (auto* w = std::any_cast<std::shared_ptr<InstanceCallWindows>>(&data)) windows = *w;
    }
  }
  if (!windows) {
    return cx_common::Fail(model::NewSDKError(
        model::ErrCodeInstanceInfoError,
        cx_common::Error(cx_common::ErrorKind::kNotFound,
                         fmt::format("instance id {} not exist", instance ? instance->GetId() : std::string())),
        "report instance not found"));
  }
  // A negative count (a caller's mistake) would wrap the unsigned counter: it counts nothing.
  const int requests = gauge.GetRequestCount();
  // A call without a delay is still counted, with a delay of 0.
  const auto delay = gauge.GetDelay().value_or(nanoseconds(0));
  // Only RetFail counts as a failure; any other status goes to the successful calls, whatever the
  // result code is.
  windows->Add(gauge.GetRetCodeValue(), gauge.GetRetStatus() == model::RetFail,
               requests > 0 ? static_cast<uint32_t>(requests) : 0u,
               std::chrono::duration_cast<nanoseconds>(delay).count(), WallNanos(clock_));
  return cx_common::Ok();
}

// On success the caller has to give the connection back with Release under the same operation
// name, as UploadStat and reportSDKConfig do.
cx_common::Result<network::ConnectionPtr> Stat2MonitorReporter::monitorConnection() {
  if (connectionManager_ == nullptr) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no connection manager");
  return connectionManager_->GetConnection(basereporter::kReportStatOp, config::kMonitorCluster, false);
}

// A failed connect or stream does not end the cycle. The pointers in cycle stay null, and the
// counters are still drained and written to the stat log but not sent, so those counts do not
// carry over to the next cycle. Called directly without a registry, it skips the service records
// and still handles the API records.
void Stat2MonitorReporter::UploadStat() {
  Write(ReportLog(), log::InfoLog, "start to upload stat info to monitor");
  Cycle cycle;
  const nanoseconds window = cfg_.MetricsReportWindow.value_or(kDefaultReportWindow);
  auto conn = monitorConnection();
  if (!conn) {
    Write(ReportLog(), log::ErrorLog, "fail to connect to monitor, err: {}", conn.error().Text());
  } else {
    cycle.conn = *conn;
    auto client = basereporter::Reporter::NewMonitorClient(*cycle.conn);
    if (!client) {
      Write(ReportLog(), log::ErrorLog, "fail to create stream to report sdk stat, err: {}", client.error().Text());
    } else {
      cycle.client = std::move(*client);
      auto sdk = MonitorStream<v1::SDKAPIStatistics>::Open(*cycle.client, &v1::GrpcAPI::Stub::CollectSDKAPIStatistics,
                                                           "CollectSDKAPIStatistics", window, signer_);
      if (sdk) {
        cycle.sdkClient = *sdk;
      } else {
        Write(ReportLog(), log::ErrorLog, "fail to create stream to report sdk stat, err: {}", sdk.error().Text());
      }
      // Opened whether or not the API stream did, so a failure of one leaves the other in use.
      auto svc = MonitorStream<v1::ServiceStatistics>::Open(*cycle.client, &v1::GrpcAPI::Stub::CollectServiceStatistics,
                                                            "CollectServiceStatistics", window, signer_);
      if (svc) {
        cycle.svcClient = *svc;
      } else {
        Write(ReportLog(), log::ErrorLog, "fail to create stream to report service stat, err: {}", svc.error().Text());
      }
    }
  }
  // The address is read anew in each cycle, while the token was fixed at Init.
  cycle.who.clientHost = connectionManager_ != nullptr ? connectionManager_->GetClientInfo().GetIPString() : "";
  cycle.who.token = sdkToken_;
  uploadServiceStat(cycle);
  uploadApiStat(cycle);
  // The sending sides close API stream first; then the contexts end and the connection is given back.
  if (cycle.sdkClient) cycle.sdkClient->CloseSend();
  if (cycle.svcClient) cycle.svcClient->CloseSend();
  if (cycle.sdkClient) cycle.sdkClient->Cancel();
  if (cycle.svcClient) cycle.svcClient->Cancel();
  // The streams and the stub were made on this connection, so they are dropped before it is
  // released.
  cycle.sdkClient.reset();
  cycle.svcClient.reset();
  cycle.client.reset();
  if (cycle.conn) cycle.conn->Release(basereporter::kReportStatOp);
  Write(ReportLog(), log::InfoLog, "finish to upload stat info to monitor");
}

// Walks from service to instance to result code to record, and finishes the exchange for one
// record before it starts the next. Only instances that the registry lists at this moment are
// visited.
void Stat2MonitorReporter::uploadServiceStat(Cycle& cycle) {
  if (registry_ == nullptr) return;
  for (const model::ServiceKey& key : registry_->GetServices()) {
    auto instances = registry_->GetInstances(key, false, true);
    // Services whose instances failed to load, are not initialised or are empty have nothing to
    // drain.
    if (!instances || !instances->IsInitialized() || instances->GetInstances().empty()) continue;
    for (const model::InstancePtr& inst : instances->GetInstances()) {
      if (!inst) continue;
      auto lv = registry_->GetInstanceLocalValue(*inst);
      if (!lv) continue;
      std::any data = lv->GetExtendedData(ID());
      // This pointer reaches into the local data, so it is valid only within this iteration.
      auto* windows = std::any_cast<std::shared_ptr<InstanceCallWindows>>(&data);
      if (windows == nullptr || !*windows) continue;
      // Each entry covers one result code and can give two records: code 0 with 2 successful and 4
      // failed requests becomes one record of 2 and one of 4.
      for (const ServiceCallCount& count : (*windows)->Drain(WallNanos(clock_))) {
        for (v1::ServiceStatistics& record :
             MakeServiceRecords(count, key.Namespace, key.Service, inst->GetHost(), inst->GetPort(), cycle.who)) {
          // Written before the stream is checked, so the stat log has the record even when it
          // can't be sent.
          Write(StatLog(), log::InfoLog, "uid: {} | {}", sdkToken_.uid(), ServiceRecordText(record));
          if (!cycle.svcClient) {
            Write(ReportLog(), log::WarnLog,
                  "Skip to report service stat to monitor for connection problem, req id:{}", record.id().value());
            // Goes on instead of leaving the loop, so that the remaining records are still drained
            // and logged.
            continue;
          }
          if (auto st = cycle.svcClient->Send(record); !st) {
            Write(ReportLog(), log::ErrorLog, "fail to send sdk service data32, err: {}, monitor server is {}",
                  st.error().Text(), cycle.Server());
            // After a failed send no reply is awaited; the record is not sent again and the next
            // one is tried.
            continue;
          }
          // The reply is read before the next send, so it can be checked against the id of the
          // record just sent.
          auto reply = cycle.svcClient->Receive();
          if (reply && vestrel_server_api::monitor::Accepted(*reply, record.id().value())) {
            Write(ReportLog(), log::InfoLog, "Success to report service stat, resp is {}, monitor server is {}",
                  ReplyText(*reply), cycle.Server());
          } else {
            Write(ReportLog(), log::ErrorLog, "fail to reveice resp for id {}, resp is {}, monitor server is {}",
                  record.id().value(), reply ? ReplyText(*reply) : reply.error().Text(), cycle.Server());
          }
        }
      }
    }
  }
}

void Stat2MonitorReporter::uploadApiStat(Cycle& cycle) {
  if (!apiWindow_) return;
  // Drained once into a vector, because both the debug line and the records need the same counts
  // and a second drain would not return them again.
  const std::vector<ApiCount> counts = apiWindow_->Drain();
  // The text is built only when the debug level is on, which spares the formatting in normal runs.
  if (BaseLog() != nullptr && BaseLog()->IsLevelEnabled(log::DebugLog)) {
    std::string values;
    for (const ApiCount& c : counts) {
      // Entries are separated by spaces and read operation/codeSlot/delayRange/outcome:value, with
      // a form like 1/0/1/0:2.
      values += fmt::format("{}{}/{}/{}/{}:{}", values.empty() ? "" : " ", c.key.operation, c.key.codeSlot,
                            c.key.delayRange, c.key.outcome, c.value);
    }
    // The logged length is the constant kApiCounterCount, not the number of entries listed.
    Write(BaseLog(), log::DebugLog, "len, {}, upload metrics, [{}]", kApiCounterCount, values);
  }
  for (const ApiCount& count : counts) {
    v1::SDKAPIStatistics record = MakeApiRecord(count, cycle.who);
    // No uid is put in front here, unlike the service line, because ApiRecordText already begins
    // with it.
    Write(StatLog(), log::InfoLog, "{}", ApiRecordText(record));
    if (!cycle.sdkClient) {
      Write(ReportLog(), log::WarnLog, "Skip to report sdk stat to monitor for connection problem, req id: {}",
            record.id().value());
      continue;
    }
    // Same exchange as for service records: one send, one reply, and a failed send skips the
    // reply.
    if (auto st = cycle.sdkClient->Send(record); !st) {
      Write(ReportLog(), log::ErrorLog, "fail to send sdk stat data32, err: {}, monitor server is {}", st.error().Text(),
            cycle.Server());
      continue;
    }
    auto reply = cycle.sdkClient->Receive();
    if (reply && vestrel_server_api::monitor::Accepted(*reply, record.id().value())) {
      Write(ReportLog(), log::InfoLog, "Success to report sdk stat, resp is {}, monitor server is {}", ReplyText(*reply),
            cycle.Server());
    } else {
      Write(ReportLog(), log::ErrorLog, "fail to receive resp for id {}, resp is {}, monitor server is {}",
            record.id().value(), reply ? ReplyText(*reply) : reply.error().Text(), cycle.Server());
    }
  }
}

cx_common::Status Stat2MonitorReporter::reportSDKConfig() {
  // Empty until Init has run with a configuration.
  if (globalCfgStr_.empty()) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt, "global Config info not ready"));
  }
  uint32_t expected = 0;
  // The exchange comes first in the condition, so the first call uses up the flag even if the
  // manager is already ready; later calls never wait. The strong form can't fail spuriously, so
  // the first call is sure to be recognised.
  if (hasReportConfig_.compare_exchange_strong(expected, 1) && connectionManager_ != nullptr &&
      !connectionManager_->IsReady()) {
    Write(ReportLog(), log::InfoLog, "{}, discover not ready, sleep 1s to wait discover ready to report config",
          GetSDKContextID());
    // The wait ends as soon as the manager is ready: the engine's report task runs this, and the
    // client's Destroy joins that task before it ends this plugin's context.
    const cx_common::TimePoint until = clock_->Now() + std::chrono::seconds(1);
    while (!connectionManager_->IsReady() && clock_->Now() < until) {
      // Polls every 10 ms, and the minimum cuts the last step at the deadline: a step begun at 995
      // ms ends at 1000 ms, not 1005. A false result is taken as the end of the run context and
      // stops the report.
      if (!clock_->SleepUntil(run_->GetContext(), std::min(until, clock_->Now() + std::chrono::milliseconds(10)))) {
        return cx_common::Fail(model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "SDK context has destroyed"));
      }
    }
    if (!connectionManager_->IsReady()) {
      Write(ReportLog(), log::ErrorLog, "{}, after sleep 1s, discover still not ready, skip first report config",
            GetSDKContextID());
      // Skipping the first report counts as Ok. The flag stays set, so the next request goes
      // straight to connecting.
      return cx_common::Ok();
    }
  }
  auto conn = monitorConnection();
  if (!conn) {
    Write(ReportLog(), log::ErrorLog, "fail to connect to monitor, err: {}", conn.error().Text());
    return cx_common::Fail(model::NewSDKError(model::ErrCodeNetworkError, conn.error(), "fail to connect to vestrel.monitor"));
  }
  // Must be declared before the guard, which keeps a reference to it. The guard releases the
  // connection on every return below, and the stub, declared later, is destroyed before that.
  const network::ConnectionPtr held = *conn;
  struct Release {
    const network::ConnectionPtr& c;
    ~Release() { c->Release(basereporter::kReportStatOp); }
  } release{held};

  ConfigReportInput in;
  in.token = sdkToken_;
  // Needs no null check: monitorConnection has already failed if there is no connection manager.
  in.clientHost = connectionManager_->GetClientInfo().GetIPString();
  in.config = globalCfgStr_;
  in.plugins = sdkPlugins_;
  if (globalCtx_ != nullptr) {
    // A time that was not set stays nullopt in the input.
    in.takeEffect = TimeValue(*globalCtx_, model::ContextKeyTakeEffectTime);
    in.initFinish = TimeValue(*globalCtx_, model::ContextKeyFinishInitTime);
    // The location is filled in only once it is initialised; until then the field keeps its
    // default.
    if (auto loc = globalCtx_->GetCurrentLocation(); loc && loc->IsLocationInitialized()) in.location = loc->GetLocation();
  }
  in.reportTime = clock_->WallNow();
  v1::SDKConfig request = MakeConfigReport(in);
  Write(StatLog(), log::InfoLog, "Config of {}, client {}, version {}, location {} plugins {} config: {}",
        TokenText(request.token()), request.client(), request.version(), request.location(), request.plugins(),
        request.config());

  // At most one of these two gets set. With neither a call error nor an accepted reply, the
  // monitor answered but the answer did not pass the check, and the returned error then has no
  // cause.
  std::optional<cx_common::Error> callError;
  std::optional<v1::StatResponse> reply;
  auto client = basereporter::Reporter::NewMonitorClient(*held);
  if (!client) {
    callError = client.error();
  } else {
    auto answer = basereporter::CollectSDKConfiguration(
        **client, request, cfg_.MetricsReportWindow.value_or(kDefaultReportWindow), signer_);
    if (answer) {
      reply = std::move(*answer);
    } else {
      callError = answer.error();
    }
  }
  // A configuration report is matched by the token's uid, where the statistics records use their
  // own ids.
  if (reply && vestrel_server_api::monitor::Accepted(*reply, request.token().uid())) {
    Write(ReportLog(), log::InfoLog, "Success to report sdk Config, resp is {}, monitor server is {}", ReplyText(*reply),
          held->String());
    return cx_common::Ok();
  }
  // When the call itself failed, this line shows "nil"; the cause travels in the returned error.
  Write(ReportLog(), log::ErrorLog, "fail to reveice resp for Config of  {}, resp is {}, monitor server is {}",
        TokenText(request.token()), reply ? ReplyText(*reply) : std::string("nil"), held->String());
  return cx_common::Fail(model::NewSDKError(model::ErrCodeInvalidResponse, callError, "invalid resp from monitor"));
}

void RegisterPlugin(Registry& registry) {
  // The factory makes an empty Config, the type that the dynamic_cast in Init looks for.
  registry.RegisterConfigurablePlugin<StatReporter, Stat2MonitorReporter>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::statreporter::monitor
