// Test support for the statistics reporters: a client's parts wired to the registry stand-in
// over loopback (configuration, value context with the client's token, an engine that names the
// stand-in as the registry's own services, the connection manager, the "grpc" connector as its
// connection creator, a local registry kept in memory and a plugin supplier), and a logger that
// keeps the stat and stat-report lines. Tests only; nothing here is linked into a program.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/vestrel/standin.h"
#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"

namespace vestrel::plugin::statreporter::testsupport {

using circuitbreaker::testsupport::Lines;
using circuitbreaker::testsupport::MapSupplier;
using circuitbreaker::testsupport::MemoryRegistry;

// Answers the lookups of the registry's own services from a table of addresses.
class ServerTableEngine final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType, const model::InstanceGauge&) override { return cx_common::Ok(); }
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest& req) override {
    std::lock_guard lock(mu_);
    auto it = where_.find(req.Service);
    if (it == where_.end()) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "unknown " + req.Service);
    req.GetResponse().Instances = {
        std::make_shared<model::testutil::CountingInstance>("server", it->second.first, it->second.second)};
    return &req.GetResponse();
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override { return cx_common::Ok(); }

  void Set(const std::string& service, std::string host, uint32_t port) {
    std::lock_guard lock(mu_);
    where_[service] = {std::move(host), port};
  }
  void Remove(const std::string& service) {
    std::lock_guard lock(mu_);
    where_.erase(service);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, uint32_t>> where_;
};

// Puts one capturing logger into the stat, stat-report and base slots.
inline std::shared_ptr<Lines> CaptureReporterLogs() {
  auto lines = std::make_shared<Lines>();
  auto& loggers = log::Loggers(model::Version::kCurrent);
  loggers.RegisterLoggerCreator("reporter-test-capture", [lines](const std::string&, const log::Options&, int) {
    return cx_common::Result<std::shared_ptr<log::Logger>>(lines);
  });
  (void)loggers.ConfigStatLogger("reporter-test-capture", log::DefaultOptions(log::StatLogger));
  (void)loggers.ConfigStatReportLogger("reporter-test-capture", log::DefaultOptions(log::StatReportLogger));
  (void)loggers.ConfigBaseLogger("reporter-test-capture", log::DefaultOptions(log::BaseLogger));
  return lines;
}

struct PeerOptions {
  std::string appId, appToken;
  // The monitor's address is known to the engine; false: every monitor connection fails.
  bool monitorReachable = true;
  // The client's calendar time starts here (a fake clock); none: the system clock.
  std::optional<cx_common::WallTime> wallStart;
  // The discover cluster is ready at start.
  bool discoverReady = true;
};

struct MonitorPeers {
  std::unique_ptr<testing_vestrel::Standin> standin;
  std::unique_ptr<config::ConfigurationImpl> cfg;
  std::shared_ptr<cx_common::FakeClock> clock;
  model::ValueContextPtr valueCtx;
  std::shared_ptr<ServerTableEngine> engine;
  std::unique_ptr<network::ConnectionManager> mgr;
  std::unique_ptr<serverconnector::grpc::Connector> connector;
  MemoryRegistry registry;
  MapSupplier supplier;
  model::SDKToken token;
  InitContext ctx;

  testing_vestrel::MonitorStandin& Monitor() { return standin->Monitor(); }

  // The stand-in and the configuration; Connect makes the rest once the test set what it needs.
  void Start(const PeerOptions& o) {
    static const bool kinds = [] {
      config::RegisterPluginConfigKinds();
      return true;
    }();
    (void)kinds;
    testing_vestrel::StandinOptions so;
    so.appId = o.appId;
    so.appToken = o.appToken;
    auto started = testing_vestrel::Standin::Start(so, {testing_vestrel::SeedService{"ns", "svc", "", {}, {}}});
    ASSERT_TRUE(started) << started.error().Text();
    standin = std::move(*started);
    cfg = config::NewDefaultConfiguration({standin->Address()});
    cfg->GetGlobal()->GetAuthority()->SetAppId(o.appId);
    cfg->GetGlobal()->GetAuthority()->SetAppToken(o.appToken);
    options = o;
  }

  void Connect() {
    if (options.wallStart) clock = std::make_shared<cx_common::FakeClock>(*options.wallStart);
    valueCtx = model::NewValueContext(clock);
    token.PID = 4242;
    token.UID = "5D2F1C8E-0000-4000-8000-00000000C0DE";
    token.Client = "cpp";
    token.Version = "2.5.12";
    token.PodName = "pod-7";
    token.HostName = "host-7";
    valueCtx->SetValue(model::ContextKeyToken, token);
    engine = std::make_shared<ServerTableEngine>();
    const auto port = static_cast<uint32_t>(standin->Port());
    engine->Set("vestrel.discover", "127.0.0.1", port);
    if (options.monitorReachable) engine->Set("vestrel.monitor", "127.0.0.1", port);
    valueCtx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
    auto made = network::NewConnectionManager(*cfg, valueCtx.get());
    ASSERT_TRUE(made) << made.error().Text();
    mgr = std::move(*made);
    supplier.Put(model::TypeLocalRegistry, "inmemory", &registry);
    ctx.Config = cfg.get();
    ctx.ValueCtx = valueCtx.get();
    ctx.ConnManager = mgr.get();
    ctx.Plugins = &supplier;
    ctx.PluginIndex = 1;
    ctx.SDKContextID = "sdk-ctx-1";
    connector = std::make_unique<serverconnector::grpc::Connector>();
    ASSERT_TRUE(connector->Init(ctx));
    ctx.PluginIndex = 7;
    if (options.discoverReady) MakeDiscoverReady();
  }

  void MakeDiscoverReady() {
    mgr->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventInstances});
    mgr->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventRouting});
  }

  // The monitor records of one call.
  std::vector<testing_vestrel::MonitorRecord> Records(const std::string& method) { return Monitor().Records(method); }

  void Stop() {
    if (connector) (void)connector->Destroy();
    connector.reset();
    if (mgr) mgr->Destroy();
    mgr.reset();
    if (standin) standin->Stop();
  }

  PeerOptions options;
};

}  // namespace vestrel::plugin::statreporter::testsupport
