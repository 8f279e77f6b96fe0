// The subscription plugin type: the plugin that turns the local cache's service updates into
// instance events on the queues of watched services.
#pragma once

#include <any>

#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::subscribe {

class Subscribe : public virtual Plugin {
 public:
  virtual cx_common::Status DoSubScribe(const model::PluginEvent& event) = 0;
  // The watch handle of the service (the plugin's queue), as the plugin keeps it.
  virtual cx_common::Result<std::any> WatchService(const model::ServiceKey& key) = 0;
};

class Proxy final : public ProxyBase<Subscribe> {
 public:
  cx_common::Status DoSubScribe(const model::PluginEvent& event) override { return real_->DoSubScribe(event); }
  cx_common::Result<std::any> WatchService(const model::ServiceKey& key) override { return real_->WatchService(key); }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<Subscribe>(model::TypeSubScribe, "Subscribe");
  registry.RegisterPluginProxy<Proxy>(model::TypeSubScribe);
}

}  // namespace vestrel::plugin::subscribe
