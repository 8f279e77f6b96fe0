/*
 * Builds a client from a configuration and owns it until it is destroyed. InitContextByConfig
 * fills a Parts step by step: value context, token, plugin manager, connection manager, engine; it
 * then initialises and starts the plugins before the engine, moves the Parts into an sdkContext
 * and tells the subscribers. The order is binding, as later parts are given pointers to earlier
 * ones. A failure once plugins or engine are initialised goes through TearDown, which Destroy uses
 * too.
 */
#include "vestrel/api/sdk_context.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "vestrel/api/token.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/builtin/builtin.h"
#include "vestrel/pkg/plugin/manager.h"

namespace vestrel::api {

using cx_common::Result;
using cx_common::Status;

namespace {

log::Logger* BaseLog(model::Version version) { return log::Loggers(version).GetBaseLogger(); }

// What one client is made of, torn down in the order of Destroy: the engine's routines read the
// plugins, the plugins hold connections of the manager.
struct Parts {
  // Members are destroyed in reverse order of declaration, so the engine goes before the plugins,
  // these before the connection manager, and the configuration, to which the others were given
  // pointers, goes last.
  model::Version version = model::Version::kCurrent;
  std::shared_ptr<config::ConfigurationImpl> config;
  model::ValueContextPtr valueCtx;
  std::unique_ptr<network::ConnectionManager> connManager;
  std::unique_ptr<plugin::PluginManager> plugins;
  std::unique_ptr<flow::Engine> engine;

  // `pluginsLive`: the plugins are not yet destroyed by the manager's own clean-up.
  void TearDown(bool pluginsLive) {
    if (engine) {
      // A failure is logged and the tear-down goes on, so an engine that fails to stop does not
      // keep the plugins and connections open.
      if (Status s = engine->Destroy(); !s) {
        if (auto* l = BaseLog(version)) l->Errorf("fail to destroy engine, error {}", s.error().Text());
      }
    }
    if (plugins && pluginsLive) {
      if (Status s = plugins->DestroyPlugins(); !s) {
        if (auto* l = BaseLog(version)) l->Errorf("fail to destroy plugins, error {}", s.error().Text());
      }
    }
    if (connManager) connManager->Destroy();
  }
};

class sdkContext final : public SDKContext {
 public:
  explicit sdkContext(Parts parts) : parts_(std::move(parts)) {}
  ~sdkContext() override { Destroy(); }
  sdkContext(const sdkContext&) = delete;
  sdkContext& operator=(const sdkContext&) = delete;

  void Destroy() override {
    // The first caller does the work. Any later or concurrent call returns at once, without
    // waiting for the first to finish.
    if (destroyed_.exchange(1, std::memory_order_acq_rel) != 0) return;
    parts_.TearDown(true);
  }
  // `config` cannot be null here, because InitContextByConfig refuses a null configuration before
  // it makes a context.
  const config::ConfigurationImpl& GetConfig() const override { return *parts_.config; }
  // Destroy does not reset the parts, so this pointer and the plugin manager's stay valid as long
  // as the context itself.
  flow::Engine* GetEngine() const override { return parts_.engine.get(); }
  plugin::Manager* GetPlugins() const override { return parts_.plugins.get(); }
  const model::ValueContextPtr& GetValueContext() const override { return parts_.valueCtx; }
  // Turns true when Destroy begins, not when the tear-down is over.
  bool IsDestroyed() const override { return destroyed_.load(std::memory_order_acquire) != 0; }

 private:
  Parts parts_;
  std::atomic<uint32_t> destroyed_{0};
};

cx_common::Error InvalidConfig(model::Version version, std::optional<cx_common::Error> cause, const char* detail) {
  return model::NewSDKError(version, model::ErrCodeAPIInvalidConfig, std::move(cause), "{}", detail);
}

// The older version makes sure, before anything else, that each of its loggers can write where
// it is pointed; every directory that cannot be made is named.
Status checkLoggersDir(model::Version version) {
  struct Step {
    log::LoggerKind kind;
    const char* name;
  };
  // This order is also the order of the failures in the error text; detect comes before stat here.
  static constexpr Step kSteps[] = {
      {log::BaseLogger, "base"},
      {log::DetectLogger, "detect"},
      {log::StatLogger, "stat"},
      {log::StatReportLogger, "statReport"},
      {log::NetworkLogger, "network"},
  };
  model::CollectedError errs;
  for (const Step& step : kSteps) {
    // Only a logger that writes below a directory has one to make.
    const auto* logger = dynamic_cast<const log::DirLogger*>(log::Loggers(version).GetLogger(step.kind));
    // A null logger ends up here too, since dynamic_cast of a null pointer gives null.
    if (logger == nullptr) continue;
    const std::string dir = logger->GetLogDir();
    if (dir.empty()) continue;
    if (Status s = algorithm::EnsureAndVerifyDir(dir, version); !s) {
      errs.Append(model::Prefix(s.error(), fmt::format("fail to create {} logger dir: {}", step.name, dir)));
    }
  }
  if (errs.Empty()) return cx_common::Ok();
  return cx_common::Fail(InvalidConfig(version, errs.ToError(), "logger init error"));
}

}  // namespace

void RegisterVestrel() {
  static std::once_flag once;
  // When several threads start their first client together, one registers and the others wait
  // until it is done.
  std::call_once(once, [] {
    config::RegisterPluginConfigKinds();
    plugin::builtin::RegisterVestrelPlugins();
  });
}

Result<SDKContextPtr> InitContextByConfig(std::shared_ptr<config::ConfigurationImpl> configuration) {
  return InitContextByConfig(std::move(configuration), StartOptions{});
}

Result<SDKContextPtr> InitContextByConfig(std::shared_ptr<config::ConfigurationImpl> configuration,
                                          const StartOptions& options) {
  // Taken before any other work, so that the recorded start includes the whole set-up.
  const cx_common::WallTime takeEffect = cx_common::SystemClock()->WallNow();
  RegisterVestrel();
  // A null configuration is refused further down; until then it counts as the current version, so
  // that the logger and the error have a version to use.
  const model::Version version = configuration ? configuration->GetVersion() : model::Version::kCurrent;
  log::Logger* base = BaseLog(version);
  if (version == model::Version::kOlder) {
    if (Status s = checkLoggersDir(version); !s) return std::unexpected(std::move(s.error()));
  }
  // The level is asked first to save turning the whole configuration into text for nothing.
  if (configuration && base != nullptr && base->IsLevelEnabled(log::DebugLog)) {
    base->Debugf("Input config:\n{}", configuration->ToYamlText());
  }
  // The older version's clock runs from process start; the current one's from its first client.
  if (clock::InitClock(version) && base != nullptr) base->Infof("global clock started");

  Parts parts;
  parts.version = version;
  parts.config = std::move(configuration);
  parts.valueCtx = model::NewValueContext(clock::GlobalClockPtr(version));
  parts.valueCtx->SetValue(model::ContextKeyTakeEffectTime, takeEffect);
  if (!parts.config) {
    return cx_common::Fail(InvalidConfig(version,
                                         model::NewSDKError(version, model::ErrCodeAPIInvalidConfig, std::nullopt,
                                                            "Configuration is nil"),
                                         "fail to verify input config"));
  }
  // The engine and the plugins are given this object's address. It stays valid when `parts` is
  // moved later, because the move passes on the shared pointer and not the object.
  config::ConfigurationImpl& cfg = *parts.config;
  // Defaults come before Verify, so a caller may leave values unset and the check sees the
  // completed tree.
  cfg.SetDefault();
  if (Status s = cfg.Verify(); !s) {
    return cx_common::Fail(InvalidConfig(version, s.error(), "fail to verify input config"));
  }

  const model::SDKToken token = NewSDKToken(cfg);
  if (base != nullptr) {
    base->Infof("\n-------Start to init SDKContext of version {}, IP: {}, PID: {}, UID: {}, CONTAINER: {}, HOSTNAME:{}-------",
                token.Version, token.IP, token.PID, token.UID, token.PodName, token.HostName);
  }
  parts.valueCtx->SetValue(model::ContextKeyToken, token);

  parts.plugins = std::make_unique<plugin::PluginManager>();
  // The value context only points to what the context owns.
  parts.valueCtx->SetValue(model::ContextKeyPlugins,
                           std::shared_ptr<plugin::Supplier>(parts.plugins.get(), [](plugin::Supplier*) {}));

  auto connManager = network::NewConnectionManager(cfg, parts.valueCtx.get());
  if (!connManager) {
    // No tear-down is needed yet: no plugin is initialised and there is no engine, so `parts` just
    // releases what it holds.
    return cx_common::Fail(InvalidConfig(version, connManager.error(), "fail to create connectionManager"));
  }
  parts.connManager = std::move(*connManager);

  plugin::InitContext initCtx;
  initCtx.Config = &cfg;
  initCtx.Plugins = parts.plugins.get();
  initCtx.ValueCtx = parts.valueCtx.get();
  initCtx.ConnManager = parts.connManager.get();
  initCtx.PluginIndex = 0;
  initCtx.SDKContextID = token.UID;

  parts.engine = std::make_unique<flow::Engine>(&cfg, parts.plugins.get(), parts.valueCtx);
  flow::Engine* engine = parts.engine.get();
  const std::vector<model::PluginType> types(model::LoadedPluginTypes.begin(), model::LoadedPluginTypes.end());
  // The engine's own initialisation is passed in as a callback, so the plugin manager runs it
  // within its own and a failure of either comes back in one status.
  Status initialized = parts.plugins->InitPlugins(initCtx, types, engine, [engine] { return engine->InitFlowEngine(); });

  // Logged before the result is looked at, so a failed start also leaves the completed
  // configuration in the log.
  if (base != nullptr) {
    base->Infof("\n{}, -------Configuration with default value-------\n{}", token.UID, cfg.ToYamlText());
  }
  if (!initialized) {
    // The manager destroyed its plugins itself; the engine may have scheduled its tasks already.
    parts.TearDown(false);
    return std::unexpected(std::move(initialized.error()));
  }
  if (base != nullptr) base->Infof("\n-------{}, All plugins and engine initialized successfully-------", token.UID);

  if (Status s = parts.plugins->StartPlugins(); !s) {
    // Left alone, the plugins that did start (and the routines and connections they made) would
    // run on with no owner.
    parts.TearDown(true);
    return std::unexpected(std::move(s.error()));
  }
  // The optional hook runs with the plugins started and the engine still idle. If it fails, the
  // engine is not started and the client is torn down as for a failed engine start.
  Status started = options.beforeEngineStart ? options.beforeEngineStart(*engine) : cx_common::Ok();
  if (started) started = engine->Start();
  if (!started) {
    parts.TearDown(true);
    return std::unexpected(std::move(started.error()));
  }
  if (base != nullptr) base->Infof("\n-------{}, All plugins and engine started successfully-------", token.UID);

  // Both are fetched before the move below empties `parts`; the plugin manager itself keeps its
  // address.
  plugin::PluginManager* plugins = parts.plugins.get();
  model::ValueContextPtr valueCtx = parts.valueCtx;
  auto context = std::make_shared<sdkContext>(std::move(parts));

  model::PluginEvent event;
  event.EventType = model::OnContextStarted;
  // The cast makes the event carry the public interface and not the concrete class, which is
  // private to this file.
  event.EventObject = static_cast<SDKContext*>(context.get());
  for (const model::PluginEventHandler& handler : plugins->GetEventSubscribers(model::OnContextStarted)) {
    if (!handler.Callback) continue;
    if (Status s = handler.Callback(event); !s) {
      // Subscribers already told are not called again; destroying the context is what ends the
      // client for them.
      context->Destroy();
      return cx_common::Fail(model::NewSDKError(version, model::ErrCodePluginError, s.error(),
                                                "InitContextByConfig: fail to handle OnContextStarted event"));
    }
  }

  // Set after the subscribers have run, so the time they take counts as part of the
  // initialisation.
  valueCtx->SetValue(model::ContextKeyFinishInitTime, cx_common::SystemClock()->WallNow());
  if (base != nullptr) base->Infof("\n-------{}, SDKContext init successfully-------", token.UID);
  return SDKContextPtr(std::move(context));
}

}  // namespace vestrel::api
