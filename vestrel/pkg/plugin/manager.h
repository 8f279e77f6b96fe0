// A client's plugin manager: at start-up it makes one instance of every enabled plugin of the
// client's types, wraps each in its type's proxy, initialises and starts them, and destroys them
// at teardown; it answers lookups by type and name or by id, and keeps the subscribers of plugin
// events.
//
// Its tables are written only inside InitPlugins, on the start-up thread; once that succeeded
// they are read from any thread without a lock. Subscribers are added only before then.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin {

class PluginManager final : public Manager {
 public:
  explicit PluginManager(const Registry& registry = Registry::Global()) : registry_(registry) {}
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  cx_common::Status DestroyPlugins() override;
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const override;
  cx_common::Result<Plugin*> GetPlugin(PluginType type, std::string_view name) const override;
  cx_common::Result<Plugin*> GetPluginById(int32_t id) const override;
  std::vector<std::string> GetPluginsByType(PluginType type) const override;
  cx_common::Status InitPlugins(InitContext& ctx, const std::vector<PluginType>& types, model::Engine* engine,
                                const Delegate& delegate) override;
  void RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) override;
  cx_common::Status StartPlugins() override;

  const Registry& PluginRegistry() const { return registry_; }

 private:
  struct pluginWrapper {
    int32_t id = 0;
    std::shared_ptr<PluginProxy> instance;
  };

  bool Initialized() const { return initialized_.load(std::memory_order_acquire) != 0; }
  cx_common::Error cleanupWhenError(cx_common::Error err);

  const Registry& registry_;
  std::map<PluginType, std::map<std::string, pluginWrapper, std::less<>>> plugins_;
  std::unordered_map<int32_t, PluginProxy*> idToPlugins_;
  std::map<model::PluginEventType, std::vector<model::PluginEventHandler>> eventSubscriber_;
  std::atomic<uint32_t> initialized_{0};
};

}  // namespace vestrel::plugin
