// Test support of the flow engine over the registry stand-in: a client assembled through the real
// plugin manager from the built-in plugins a lookup passes through — the "grpc" connector with its
// discover side over a real connection manager, the "inmemory" local registry, the routers, the
// "weightedRandom" and "maglev" balancers, the breakers and the "tcp" detector, and the
// "subscribeLocalChannel" watch queues — with two doubles only: the recorder of the engine test
// support as the one stat reporter (so that statistics can be counted) and its ring balancer under
// "ringHash" (so that a test can ask for replicas of a known order).
//
// The client talks to the stand-in it is given, through the same bootstrap a real client makes:
// the registry's own services are looked up through the engine. The registry the manager made is
// kept, so that a test can look into its entries. Tests and benchmarks only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"
#include "testing/vestrel/standin.h"
#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/flow/engine_testing.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/builtin/builtin.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcheck/errorcheck.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcount/errorcount.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorrate/errorrate.h"
#include "vestrel/pkg/plugin/loadbalancer/hash/hash.h"
#include "vestrel/pkg/plugin/loadbalancer/maglev/maglev.h"
#include "vestrel/pkg/plugin/loadbalancer/weightedrandom/weightedrandom.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory.h"
#include "vestrel/pkg/plugin/outlierdetection/tcp/tcp.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"
#include "vestrel/pkg/plugin/subscribe/localchannel/localchannel.h"

namespace vestrel::flow::enginetest {

// The built-in plugins of a lookup, the recorder and the ring double into `r`; the local registry
// the manager makes is also handed to `made`.
inline void RegisterBuiltinsForLookups(plugin::Registry& r,
                                       std::function<void(std::shared_ptr<plugin::localregistry::inmemory::LocalCache>)> made) {
  plugin::builtin::RegisterTypeLayers(r);
  plugin::serverconnector::grpc::RegisterPlugin(r);
  r.RegisterConfigurablePlugin(
      [made] {
        auto cache = std::make_shared<plugin::localregistry::inmemory::LocalCache>();
        made(cache);
        return std::shared_ptr<plugin::Plugin>(cache);
      },
      nullptr);
  plugin::builtin::RegisterRouters(r);
  plugin::loadbalancer::weightedrandom::Register(r);
  plugin::loadbalancer::maglev::Register(r);
  plugin::loadbalancer::hash::Register(r);
  r.RegisterConfigurablePlugin<plugin::loadbalancer::LoadBalancer, FirstBalancer<kRing>>();
  plugin::circuitbreaker::errorcount::Register(r);
  plugin::circuitbreaker::errorrate::Register(r);
  plugin::circuitbreaker::errorcheck::Register(r);
  plugin::outlierdetection::tcp::Register(r);
  plugin::subscribe::localchannel::Register(r);
  r.RegisterConfigurablePlugin<plugin::statreporter::StatReporter, Recorder>();
}

struct StandinClientOptions {
  // The cache directory of the local registry; empty: a fresh one the client removes at its end.
  std::string persistDir;
  // Runs on the defaulted configuration before the plugins are made.
  std::function<void(config::ConfigurationImpl&)> adjust;
};

// One client over the stand-in at `address`: configuration, connection manager, plugin manager,
// assembled and started engine. `initStatus` says whether the assembly and the start succeeded.
class StandinClient : public ClientParts {
 public:
  StandinClient(const std::string& address, StandinClientOptions o = {}) {
    script = std::make_shared<Script>();  // only its statistics are used
    Script::Current() = script;
    // As a client's start-up does: the breakers and checks read the cached clock.
    (void)clock::InitClock(model::Version::kCurrent);
    config::RegisterPluginConfigKinds();
    RegisterBuiltinsForLookups(registry_, [this](auto cache) { cache_ = std::move(cache); });
    cfg = config::NewDefaultConfiguration({address});
    cfg->GetGlobal()->GetStatReporter()->SetEnable(true);
    cfg->GetGlobal()->GetStatReporter()->SetChain({"recorder"});
    auto* sc = cfg->GetGlobal()->GetServerConnector();
    sc->SetConnectTimeout(std::chrono::milliseconds(500));
    sc->SetMessageTimeout(std::chrono::seconds(1));
    if (o.persistDir.empty()) {
      ownDir_ = std::make_unique<testing_support::TempDir>("standin-client");
      o.persistDir = ownDir_->path();
    }
    cfg->GetConsumer()->GetLocalCache()->SetPersistDir(o.persistDir);
    BreakNowhere(*cfg);
    if (o.adjust) o.adjust(*cfg);
    valueCtx = model::NewValueContext(nullptr);
    auto madeMgr = network::NewConnectionManager(*cfg, valueCtx.get());
    if (!madeMgr) {
      initStatus = std::unexpected(madeMgr.error());
      return;
    }
    connections_ = std::move(*madeMgr);
    manager_ = std::make_unique<plugin::PluginManager>(registry_);
    engine = std::make_unique<flow::Engine>(cfg.get(), manager_.get(), valueCtx);
    plugin::InitContext ctx;
    ctx.Config = cfg.get();
    ctx.Plugins = manager_.get();
    ctx.ValueCtx = valueCtx.get();
    ctx.ConnManager = connections_.get();
    ctx.SDKContextID = "standin-client";
    initStatus = manager_->InitPlugins(ctx, LookupPluginTypes(), engine.get(), [this] { return engine->InitFlowEngine(); });
    if (!initStatus) return;
    initStatus = manager_->StartPlugins();
    if (!initStatus) return;
    connections_->Start();
    initStatus = engine->Start();
  }
  ~StandinClient() {
    if (engine) (void)engine->Destroy();
    if (manager_) (void)manager_->DestroyPlugins();
    if (connections_) connections_->Destroy();
    engine.reset();
  }
  StandinClient(const StandinClient&) = delete;
  StandinClient& operator=(const StandinClient&) = delete;

  // The "inmemory" registry the plugin manager made.
  plugin::localregistry::inmemory::LocalCache& Cache() const { return *cache_; }


 private:
  std::unique_ptr<testing_support::TempDir> ownDir_;  // first, so that it goes after the plugins
  plugin::Registry registry_;
  std::shared_ptr<plugin::localregistry::inmemory::LocalCache> cache_;
  std::unique_ptr<network::ConnectionManager> connections_;
  std::unique_ptr<plugin::PluginManager> manager_;
};

// A service of the stand-in's table from rows as the engine tests write them: hosts "10.0.x.y"
// unless a row names one, ports from 8000.
inline testing_vestrel::SeedService SeedOf(const ServiceKey& key, const std::vector<Inst>& rows,
                                           std::map<std::string, std::string> metadata = {}) {
  testing_vestrel::SeedService s{key.Namespace, key.Service, "", std::move(metadata), {}};
  for (size_t i = 0; i < rows.size(); ++i) {
    testing_vestrel::SeedInstance in;
    in.id = rows[i].id;
    in.host = rows[i].host.empty() ? fmt::format("10.0.{}.{}", i / 250, i % 250) : rows[i].host;
    in.port = static_cast<uint32_t>(8000 + i);
    in.weight = static_cast<uint32_t>(rows[i].weight);
    in.protocol = "tcp";
    s.instances.push_back(std::move(in));
  }
  return s;
}

}  // namespace vestrel::flow::enginetest
