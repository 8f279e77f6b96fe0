// The plugin chains that tasks and lookups build from a section's list of names (breakers,
// detectors): each name looked up in the client's plugins and held as the type's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin {

// The plugins of `type` named in `names`, in that order, each as the type's interface `T`; the
// first lookup that fails ends it with its error, a plugin that is not a `T` with "plugin <name>
// is not <what>".
template <typename T>
cx_common::Result<std::vector<T*>> GetPluginChain(const Supplier& plugins, PluginType type,
                                                  const std::vector<std::string>& names, std::string_view what) {
  std::vector<T*> chain;
  for (const auto& name : names) {
    auto p = plugins.GetPlugin(type, name);
    if (!p) return std::unexpected(p.error());
    auto* typed = dynamic_cast<T*>(*p);
    if (!typed) {
      return cx_common::Fail(cx_common::ErrorKind::kInternal, "plugin " + name + " is not " + std::string(what));
    }
    chain.push_back(typed);
  }
  return chain;
}

}  // namespace vestrel::plugin
