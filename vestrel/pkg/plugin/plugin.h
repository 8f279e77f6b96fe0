// The registry client's plugins: the operations every plugin answers (Plugin), the proxy that a
// client wraps around each plugin instance (PluginProxy), the record handed to every plugin's Init
// (InitContext), the common part plugins embed (PluginBase), and the lookups a client's plugin
// manager offers its plugins (Supplier) and its owner (Manager).
//
// A plugin instance belongs to one client. Its Init, Start and Destroy run on the client's
// start-up and teardown thread; the type's own operations run on any thread and must be safe for
// concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::config {
class ConfigurationImpl;
}
namespace vestrel::model {
class Engine;
class ValueContext;
}  // namespace vestrel::model
namespace vestrel::network {
class ConnectionManager;
}

namespace vestrel::plugin {

using model::PluginType;
class Supplier;

// What every plugin's Init is given. One record serves all plugins of a client and PluginIndex
// is rewritten before each Init, so a plugin copies what it needs while it initialises.
struct InitContext {
  const config::ConfigurationImpl* Config = nullptr;
  Supplier* Plugins = nullptr;
  model::ValueContext* ValueCtx = nullptr;
  network::ConnectionManager* ConnManager = nullptr;
  int32_t PluginIndex = 0;
  std::string SDKContextID;
};

// Interfaces, PluginBase and PluginProxy all derive from Plugin virtually, so that a plugin
// that implements its type's interface and embeds PluginBase is one Plugin.
class Plugin {
 public:
  virtual ~Plugin() = default;

  // Must be safe on an instance whose Init never ran: a failed start-up destroys every plugin
  // it made.
  virtual cx_common::Status Destroy() = 0;
  virtual std::string GetSDKContextID() const = 0;
  virtual int32_t ID() const = 0;
  virtual cx_common::Status Init(const InitContext& ctx) = 0;
  virtual bool IsEnable(const config::ConfigurationImpl& cfg) const = 0;
  virtual std::string Name() const = 0;
  virtual cx_common::Status Start() = 0;
  virtual PluginType Type() const = 0;
};

// The wrapper a client puts around each plugin instance: it answers the plugin's operations by
// forwarding them, and may add to some (a route statistic, a retry).
class PluginProxy : public virtual Plugin {
 public:
  // Keeps the plugin as the type's interface; the registry only accepts plugins that implement
  // it, so a proxy may rely on the cast.
  virtual void SetRealPlugin(std::shared_ptr<Plugin> plugin, model::Engine* engine) = 0;
};

// The part plugins embed: the id and client id copied at Init, and the answers a plugin gives
// when it has nothing of its own to do.
class PluginBase : public virtual Plugin {
 public:
  cx_common::Status Destroy() override { return cx_common::Ok(); }
  std::string GetSDKContextID() const override { return sdkID_; }
  int32_t ID() const override { return pluginIndex_; }
  cx_common::Status Init(const InitContext& ctx) override {
    pluginIndex_ = ctx.PluginIndex;
    sdkID_ = ctx.SDKContextID;
    return cx_common::Ok();
  }
  bool IsEnable(const config::ConfigurationImpl&) const override { return true; }
  std::string Name() const override { return "TypePluginBase"; }
  cx_common::Status Start() override { return cx_common::Ok(); }
  PluginType Type() const override { return model::TypePluginBase; }

 private:
  int32_t pluginIndex_ = 0;
  std::string sdkID_;
};

// The lookups a client's plugins use. Plugins are shared: a plugin looked up stays owned by the
// manager and lives as long as it.
class Supplier {
 public:
  virtual ~Supplier() = default;

  // Only once the manager is initialised; earlier is a programming error that stops the process.
  // The list stays valid and unchanged as long as the manager: lookups read it on every call.
  virtual const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const = 0;
  virtual cx_common::Result<Plugin*> GetPlugin(PluginType type, std::string_view name) const = 0;
  virtual cx_common::Result<Plugin*> GetPluginById(int32_t id) const = 0;
  virtual std::vector<std::string> GetPluginsByType(PluginType type) const = 0;
  // Only while the manager is not initialised; later is a programming error that stops the
  // process.
  virtual void RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) = 0;
};

class Manager : public Supplier {
 public:
  virtual cx_common::Status DestroyPlugins() = 0;
  // The client's assembly that runs once every plugin is initialised.
  using Delegate = std::function<cx_common::Status()>;
  virtual cx_common::Status InitPlugins(InitContext& ctx, const std::vector<PluginType>& types, model::Engine* engine,
                                        const Delegate& delegate) = 0;
  virtual cx_common::Status StartPlugins() = 0;
};

}  // namespace vestrel::plugin
