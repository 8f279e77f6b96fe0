// The process-wide plugin registry: for every plugin type the interface its plugins implement and
// the proxy a client wraps around them, and for every plugin its id and how to make a fresh
// instance. It is filled while the process starts (RegisterVestrelPlugins, never by static
// registrars, which a static library would drop) and only read afterwards, without a lock.
//
// Misuse (a second interface or proxy for a type, a plugin that lacks its type's interface) is a
// programming error: the process stops with the message, since a client built on such a table
// would hand out the wrong plugins.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin {

struct InterfaceType {
  std::string name;
  std::type_index type{typeid(void)};
  std::function<bool(const Plugin&)> implements;
};

using ProxyFactory = std::function<std::unique_ptr<PluginProxy>()>;
using PluginFactory = std::function<std::shared_ptr<Plugin>()>;

struct PluginEntry {
  int32_t pluginId = 0;
  PluginFactory make;
};

class Registry {
 public:
  // The registry of the process's clients, and of the settings kinds in the configuration's
  // process-wide table.
  static Registry& Global();

  // A registry of its own (tests), recording settings kinds in `configKinds`.
  explicit Registry(config::PluginConfigRegistry* configKinds = &config::PluginConfigRegistry::Global())
      : configKinds_(configKinds) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A second interface for the type stops the process: "duplicate register for plugin type %s".
  void RegisterPluginInterface(PluginType type, InterfaceType iface);
  template <typename Iface>
  void RegisterPluginInterface(PluginType type, std::string name) {
    static_assert(std::derived_from<Iface, Plugin>, "a plugin interface extends Plugin");
    RegisterPluginInterface(type, InterfaceType{std::move(name), typeid(Iface), [](const Plugin& p) {
                                                  return dynamic_cast<const Iface*>(&p) != nullptr;
                                                }});
  }

  // A second proxy for the type stops the process: "duplicate register for plugin proxy type %s".
  void RegisterPluginProxy(PluginType type, ProxyFactory factory);
  template <typename P>
  void RegisterPluginProxy(PluginType type) {
    static_assert(std::derived_from<P, PluginProxy> && std::is_default_constructible_v<P>,
                  "a proxy is a default-constructible PluginProxy");
    RegisterPluginProxy(type, [] { return std::make_unique<P>(); });
  }

  // Takes the next id (1, 2, ...) for the plugin that `make` makes and stores it under the
  // plugin's type and name (a later plugin of the same name replaces the earlier one), and its
  // settings kind with the configuration's table. The plugin's type must have its interface
  // registered, and the plugin must implement it, or the process stops with code 1003 "plugin %s
  // for type %s must implement %s interface".
  void RegisterConfigurablePlugin(PluginFactory make, config::PluginConfigFactory settings);
  // The same, with the interface checked at compile time as well.
  template <typename Iface, typename P>
  void RegisterConfigurablePlugin(config::PluginConfigFactory settings = nullptr) {
    static_assert(std::derived_from<Iface, Plugin>, "a plugin interface extends Plugin");
    static_assert(std::derived_from<P, Iface>, "the plugin must implement its type's interface");
    static_assert(std::is_default_constructible_v<P>, "a fresh plugin is made per client");
    RegisterConfigurablePlugin([] { return std::make_shared<P>(); }, std::move(settings));
  }

  // The registered id; 1003 "GetPlugin: invalid plugin type %v" for a type without plugins,
  // 1002 "GetPlugin: plugin name %s not registered" for a name not registered.
  cx_common::Result<int32_t> GetPluginId(PluginType type, std::string_view name) const;

  const InterfaceType* InterfaceOf(PluginType type) const;
  const ProxyFactory* ProxyOf(PluginType type) const;
  // The plugins of a type by name, null when none is registered.
  const std::map<std::string, PluginEntry, std::less<>>* PluginsOf(PluginType type) const;

 private:
  config::PluginConfigRegistry* configKinds_;
  std::map<PluginType, InterfaceType> interfaces_;
  std::map<PluginType, ProxyFactory> proxies_;
  std::map<PluginType, std::map<std::string, PluginEntry, std::less<>>> plugins_;
  std::atomic<int32_t> nextId_{0};
};

// Writes the message to standard error and stops the process: for misuse of the registry and of
// the subscriber lists, which no input can cause.
[[noreturn]] void ProgrammingError(std::string_view message);

}  // namespace vestrel::plugin
