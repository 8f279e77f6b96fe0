// The common part of the type proxies: it keeps the real plugin as the type's interface and the
// engine, and forwards the eight plugin operations. A type's Proxy derives from ProxyBase of its
// interface and forwards (or adds to) the type's own operations.
#pragma once

#include <memory>
#include <string>

#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin {

template <typename Iface>
class ProxyBase : public Iface, public PluginProxy {
 public:
  void SetRealPlugin(std::shared_ptr<Plugin> plugin, model::Engine* engine) override {
    // The registry refuses plugins that lack their type's interface, so the cast holds.
    real_ = std::dynamic_pointer_cast<Iface>(std::move(plugin));
    engine_ = engine;
  }

  cx_common::Status Destroy() override { return real_->Destroy(); }
  std::string GetSDKContextID() const override { return real_->GetSDKContextID(); }
  int32_t ID() const override { return real_->ID(); }
  cx_common::Status Init(const InitContext& ctx) override { return real_->Init(ctx); }
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return real_->IsEnable(cfg); }
  std::string Name() const override { return real_->Name(); }
  cx_common::Status Start() override { return real_->Start(); }
  PluginType Type() const override { return real_->Type(); }

  // The real plugin, for tests and for the client's own reach past the proxy.
  Iface* RealPlugin() const { return real_.get(); }

 protected:
  std::shared_ptr<Iface> real_;
  model::Engine* engine_ = nullptr;
};

}  // namespace vestrel::plugin
