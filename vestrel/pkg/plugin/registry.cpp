/*
 * Fills and reads the tables behind plugin lookup, keyed by plugin type and, for plugins, by name
 * as well. A type's interface must be registered before its plugins, because
 * RegisterConfigurablePlugin checks each plugin against it. Misuse while filling ends in
 * ProgrammingError, whereas a failed id lookup returns an error to the caller.
 */
#include "vestrel/pkg/plugin/registry.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin {

using model::PluginTypeString;

Registry& Registry::Global() {
  // Never destroyed: clients of other statics may still look plugins up while the process ends.
  static Registry* const registry = new Registry();
  return *registry;
}

void ProgrammingError(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed along.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void Registry::RegisterPluginInterface(PluginType type, InterfaceType iface) {
  // emplace leaves an existing entry as it is and reports false, which is how a duplicate shows.
  if (!interfaces_.emplace(type, std::move(iface)).second) {
    ProgrammingError(fmt::format("duplicate register for plugin type {}", PluginTypeString(type)));
  }
}

void Registry::RegisterPluginProxy(PluginType type, ProxyFactory factory) {
  if (!proxies_.emplace(type, std::move(factory)).second) {
    ProgrammingError(fmt::format("duplicate register for plugin proxy type {}", PluginTypeString(type)));
  }
}

void Registry::RegisterConfigurablePlugin(PluginFactory make, config::PluginConfigFactory settings) {
  // A probe instance tells the plugin's type and name, as its record type would.
  const std::shared_ptr<Plugin> probe = make ? make() : nullptr;
  if (!probe) ProgrammingError("RegisterConfigurablePlugin: the factory made no plugin");
  const PluginType type = probe->Type();
  const std::string name = probe->Name();
  const InterfaceType* iface = InterfaceOf(type);
  // The order guards the call: no interface, then an empty check, which would throw if called, and
  // only then the check itself.
  if (iface == nullptr || !iface->implements || !iface->implements(*probe)) {
    const std::string wanted = iface ? iface->name : std::string("a registered");
    ProgrammingError(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                        "plugin {} for type {} must implement {} interface", name,
                                        PluginTypeString(type), wanted)
                         .Message());
  }
  // fetch_add returns the old value, so the first id is 1 and 0 stays the mark of a default
  // PluginEntry. A plugin that failed the checks above uses up no id.
  const int32_t id = nextId_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Creates the type's map on first use. A replaced plugin gets a new id; the old one is not given
  // out again.
  plugins_[type][name] = PluginEntry{id, std::move(make)};
  if (configKinds_ != nullptr) configKinds_->Register(type, name, std::move(settings));
}

cx_common::Result<int32_t> Registry::GetPluginId(PluginType type, std::string_view name) const {
  const auto* named = PluginsOf(type);
  if (named == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "GetPlugin: invalid plugin type {}", PluginTypeString(type)));
  }
  // The map's transparent comparison finds a string_view without building a string.
  auto it = named->find(name);
  if (it == named->end()) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt,
                                              "GetPlugin: plugin name {} not registered", name));
  }
  return it->second.pluginId;
}

const InterfaceType* Registry::InterfaceOf(PluginType type) const {
  auto it = interfaces_.find(type);
  return it == interfaces_.end() ? nullptr : &it->second;
}

const ProxyFactory* Registry::ProxyOf(PluginType type) const {
  auto it = proxies_.find(type);
  return it == proxies_.end() ? nullptr : &it->second;
}

// The pointer leads into the registry's own map, so it is valid only as long as the registry.
const std::map<std::string, PluginEntry, std::less<>>* Registry::PluginsOf(PluginType type) const {
  auto it = plugins_.find(type);
  return it == plugins_.end() ? nullptr : &it->second;
}

}  // namespace vestrel::plugin
