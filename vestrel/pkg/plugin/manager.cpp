/*
 * Brings a client's plugins up in two passes, first creating and wrapping them, then initialising
 * them, and undoes the work when a step fails. plugins_ owns the proxies by type and name;
 * idToPlugins_ holds raw pointers to the same proxies and gains an entry only after a successful
 * Init. InitPlugins sets initialized_ as its last step, which opens StartPlugins and
 * GetEventSubscribers and closes RegisterEventSubscriber. The lookups by name, type and id do not
 * check that flag, so they also answer during initialisation.
 */
#include "vestrel/pkg/plugin/manager.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin {

using cx_common::Error;
using cx_common::Status;
using model::NewSDKError;
using model::PluginTypeString;

namespace {

using log::BaseLog;

}  // namespace

// Walks the whole table, including plugins whose Init has not run or has just failed, so a
// plugin's Destroy must cope with both. Destroy errors are logged and err comes back unchanged,
// which lets callers wrap the call in std::unexpected.
Error PluginManager::cleanupWhenError(Error err) {
  for (auto& [type, named] : plugins_) {
    for (auto& [name, wrapper] : named) {
      if (Status s = wrapper.instance->Destroy(); !s) {
        if (auto* l = BaseLog()) l->Errorf("fail to destroy plugin {}:{}, err {}", PluginTypeString(type), name, s.error().Message());
      }
    }
  }
  return err;
}

Status PluginManager::InitPlugins(InitContext& ctx, const std::vector<PluginType>& types, model::Engine* engine,
                                  const Delegate& delegate) {
  if (Initialized()) {
    return std::unexpected(NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "manager has been initialized"));
  }
  // Creation and initialisation are separate passes so that during any Init the by-name table
  // already holds the enabled plugins of all requested types, though some are not initialised yet.
  std::vector<pluginWrapper> toInit;
  for (PluginType type : types) {
    const auto* registered = registry_.PluginsOf(type);
    const ProxyFactory* makeProxy = registry_.ProxyOf(type);
    if (registered == nullptr || makeProxy == nullptr || !*makeProxy) {
      return std::unexpected(cleanupWhenError(NewSDKError(model::ErrCodePluginError, std::nullopt,
                                                          "InitPlugins: invalid plugin type {}", PluginTypeString(type))));
    }
    // This creates the type's entry even if no plugin turns out to be enabled; GetPlugin then
    // reports an unregistered name instead of an invalid type.
    auto& table = plugins_[type];
    for (const auto& [regName, entry] : *registered) {
      std::shared_ptr<Plugin> real = entry.make();
      std::shared_ptr<PluginProxy> proxy = (*makeProxy)();
      proxy->SetRealPlugin(real, engine);
      // The plugin decides on its own record; its proxy is not set up yet.
      if (!real->IsEnable(*ctx.Config)) continue;
      pluginWrapper w{entry.pluginId, std::move(proxy)};
      // The key is the name the plugin reports, not regName. The proxy needs its real plugin by
      // now, and the copy kept here owns it after toInit is gone.
      table[w.instance->Name()] = w;
      toInit.push_back(std::move(w));
    }
  }
  for (const pluginWrapper& w : toInit) {
    // The context is shared by all plugins, so the id must be rewritten before each Init.
    ctx.PluginIndex = w.id;
    if (Status s = w.instance->Init(ctx); !s) {
      const std::string typeName(PluginTypeString(w.instance->Type()));
      const std::string name = w.instance->Name();
      // Printed to stdout as well as returned, because BaseLog may be null at this stage.
      std::printf("InitPlugins: fail to init plugin name %s:%s, err: %s\n", typeName.c_str(), name.c_str(),
                  s.error().Message().c_str());
      std::fflush(stdout);
      return std::unexpected(cleanupWhenError(NewSDKError(
          model::ErrCodePluginError, s.error(), "InitPlugins: fail to init plugin name {}:{}", typeName, name)));
    }
    idToPlugins_[w.id] = w.instance.get();
    if (auto* l = BaseLog()) {
      l->Infof("Initialized plugin type {}, name {}, id {}", PluginTypeString(w.instance->Type()), w.instance->Name(), w.id);
    }
  }
  // The delegate is optional. It runs when all plugins are initialised but the flag is still
  // unset, so it may still register event subscribers.
  if (delegate) {
    if (Status s = delegate(); !s) {
      return std::unexpected(
          cleanupWhenError(NewSDKError(model::ErrCodePluginError, s.error(), "InitPlugins: fail to init delegate")));
    }
  }
  // The release store pairs with the acquire load in Initialized(): a thread that sees 1 also sees
  // the filled tables.
  initialized_.store(1, std::memory_order_release);
  return cx_common::Ok();
}

Status PluginManager::StartPlugins() {
  if (!Initialized()) {
    return std::unexpected(
        NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "manager has not been initialized"));
  }
  std::vector<PluginProxy*> started;
  std::optional<Error> failure;
  for (auto& [id, p] : idToPlugins_) {
    // Recorded before Start, so the plugin that fails is destroyed too. If the second of three
    // fails, the first two are destroyed and the third is left alone. The map is unordered, so
    // plugins must not rely on a start order.
    started.push_back(p);
    if (Status s = p->Start(); !s) {
      if (auto* l = BaseLog()) l->Errorf("fail to start plugin {}, err is {}", p->Name(), s.error().Message());
      failure = s.error();
      break;
    }
  }
  if (!failure) return cx_common::Ok();
  for (PluginProxy* p : started) {
    // The start failure is what the caller needs; a plugin that also fails to stop is logged.
    if (Status s = p->Destroy(); !s) {
      if (auto* l = BaseLog()) l->Errorf("fail to destroy plugin {}, err {}", p->Name(), s.error().Message());
    }
  }
  return std::unexpected(*failure);
}

// One failing plugin does not stop the rest: errors are collected and returned together. The
// initialized flag stays set, so InitPlugins refuses to run again afterwards.
Status PluginManager::DestroyPlugins() {
  model::CollectedError errs;
  for (auto& [type, named] : plugins_) {
    for (auto& [name, wrapper] : named) {
      if (Status s = wrapper.instance->Destroy(); !s) {
        errs.Append(model::Prefix(
            s.error(), fmt::format("DestroyPlugins: plugin {}:{} error,", PluginTypeString(type), name)));
      }
    }
  }
  if (errs.Empty()) return cx_common::Ok();
  return std::unexpected(
      NewSDKError(model::ErrCodePluginError, errs.ToError(), "DestroyPlugins: plugins destroy errors"));
}

// Answers the proxy, which the manager keeps owning. The table's std::less<> comparator allows the
// search by string_view without building a std::string.
cx_common::Result<Plugin*> PluginManager::GetPlugin(PluginType type, std::string_view name) const {
  auto t = plugins_.find(type);
  if (t == plugins_.end()) {
    return std::unexpected(
        NewSDKError(model::ErrCodePluginError, std::nullopt, "GetPlugin: invalid plugin type {}", PluginTypeString(type)));
  }
  auto it = t->second.find(name);
  if (it == t->second.end()) {
    return std::unexpected(
        NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt, "GetPlugin: plugin name {} not registered", name));
  }
  return it->second.instance.get();
}

cx_common::Result<Plugin*> PluginManager::GetPluginById(int32_t id) const {
  auto it = idToPlugins_.find(id);
  if (it == idToPlugins_.end()) {
    return std::unexpected(
        NewSDKError(model::ErrCodePluginError, std::nullopt, "GetPluginById: not registered plugin id {}", id));
  }
  return it->second;
}

// Names come out in sorted order; an unknown type gives an empty list, not an error as in
// GetPlugin.
std::vector<std::string> PluginManager::GetPluginsByType(PluginType type) const {
  std::vector<std::string> names;
  auto t = plugins_.find(type);
  if (t == plugins_.end()) return names;
  names.reserve(t->second.size());
  for (const auto& [name, w] : t->second) names.push_back(name);
  return names;
}

void PluginManager::RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) {
  if (Initialized()) ProgrammingError("manager has initialized");
  eventSubscriber_[event].push_back(std::move(handler));
}

const std::vector<model::PluginEventHandler>& PluginManager::GetEventSubscribers(model::PluginEventType event) const {
  // Static, so the reference returned for an event without subscribers stays valid.
  static const std::vector<model::PluginEventHandler> kNone;
  if (!Initialized()) ProgrammingError("manager has not initialized");
  auto it = eventSubscriber_.find(event);
  return it == eventSubscriber_.end() ? kNone : it->second;
}

}  // namespace vestrel::plugin
