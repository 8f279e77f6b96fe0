#include "worker/startup/startup.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "framework/cx_prom/cx_prom.h"
#include "framework/fennic/local_endpoint.h"
#include "internal-trelkit/vestrel.h"
#include "worker/internal/service/jobparts.h"
#include "worker/internal/service/service.h"
#include "worker/internal/service/workerservice.h"
#include "worker/pkg/loadmanager/loadmanager.h"
#include "worker/pkg/ruvo/addressing.h"

namespace worker::startup {

void RegisterWorkerMetrics() {
  for (const char* gauge : {"DownloadQPS", "UploadQPS", "CurrentFileNum", "CPU", "Memory", "NetPort", "WorkerFragNum"})
    (void)cx_prom::RegisterGauge(gauge, {});  // a family that fails to register is left out; nothing feeds it
  struct Counter {
    const char* name;
    std::vector<std::string> labels;
  };
  const Counter counters[] = {
      {"RuvoIpQpsCount", {"Ip", "Code"}},
      {"WorkerPanic", {"TaskId", "PanicMessage"}},
      {"DownloadError", {"TaskId", "ErrorMessage"}},
      {"UploadError", {"TaskId", "ErrorMessage"}},
      {"GcNum", {}},
      {"WorkerMigrateFragNum", {}},
      {"ReportFragResult", {"TaskId", "FragId", "Code"}},
      {"WorkerReport", {"Code"}},
  };
  for (const Counter& c : counters) (void)cx_prom::RegisterCounter(c.name, c.labels);
}

void startMemGC(int64_t minutes, const cx_logger::Logger& log, const cx_common::ContextPtr& ctx,
                cx_common::ClockPtr clock) {
  if (minutes <= 0) return;
  clock = cx_common::OrSystemClock(std::move(clock));
  while (clock->SleepFor(ctx, std::chrono::minutes(minutes))) {
    log.Info("memGC");
    malloc_trim(0);
  }
}

namespace {
std::mutex serviceMu;
std::shared_ptr<service::workerService> workerSvc;
service::WorkerServiceSettings workerSvcSettings;
cx_logger::Logger serviceLog;
}  // namespace

void RegisterWorkerService(cx_boot::GrpcRegistrar& registrar) {
  std::lock_guard lock(serviceMu);
  if (!workerSvc) return;  // no service layer: nothing to lead into
  service::RegisterWorkerService(registrar, workerSvcSettings, workerSvc, serviceLog);
}

cx_common::Status InitRuvo(const conf::RuvoConfig& conf, const cx_logger::Logger& log) {
  return ruvo::InitRuvo(conf, log);
}

void CloseRegistryClients() {
  ruvo::CloseRuvo();
  internal_trelkit::CloseVestrelService();
}

cx_common::Status InitServiceLayer(const conf::workerConfig& conf, const cx_logger::Logger& log) {
  auto load = loadmanager::LoadManager();
  if (!load) return cx_common::Fail("the load manager is not made");
  service::ListerConnSettings conn;
  conn.Addr = conf.ListerConnConfig.Addr;
  conn.Timeout = conf.ListerConnConfig.Timeout;
  conn.Token = conf.ListerConnConfig.Token;
  conn.Tls = conf.ListerConnConfig.Tls();
  service::Deps deps;
  deps.lister = std::make_shared<service::ListerConn>(std::move(conn), log);
  deps.load = load;
  deps.log = log;
  // The real pieces of every job: the storage uploader, and the pipeline whose part pool the
  // teardown hands back to the process's pool table.
  service::PartsOptions parts;
  // A local run's roads to stand-ins on this host; any other value is refused by the transport.
  auto local = [&](const std::string& url, std::string_view setting, std::string_view what,
                   fennic::TransportPtr& into) {
    if (url.empty()) return false;
    auto to = fennic::NewLocalEndpointTransport(url);
    if (!to) {
      log.Error("globalConf." + std::string(setting) + " ignored", {cx_logger::ErrorField(to.error())});
      return false;
    }
    into = *to;
    log.Info(std::string(what) + " requests sent to a local endpoint", {cx_logger::String("endpoint", url)});
    return true;
  };
  const bool store = local(conf.GlobalConf.LocalVaboEndpoint, "LocalVaboEndpoint", "object store", parts.vaboTransport);
  const bool source =
      local(conf.GlobalConf.LocalSourceEndpoint, "LocalSourceEndpoint", "source", parts.sourceTransport);
  // The table's rows are made again over the local endpoints.
  if (store || source) service::RegisterDownloaders(service::Downloaders(), parts);
  deps.newUploader = service::StorageUploader(parts);
  service::UsePipeline(deps, transfer::FromWorkerConfig());
  auto w = std::make_shared<service::mainWorker>(service::SettingsFrom(conf), std::move(deps));
  if (auto st = w->Init(); !st) return st;
  service::SetW(w);
  std::lock_guard lock(serviceMu);
  workerSvc = std::make_shared<service::workerService>(w, load, log);
  workerSvcSettings.Open = conf.GlobalConf.WorkerServiceOpen;
  // The lister pushes with the one shared service token both sides hold.
  workerSvcSettings.Token = conf.ListerConnConfig.Token;
  serviceLog = log;
  return cx_common::Ok();
}

}  // namespace worker::startup
