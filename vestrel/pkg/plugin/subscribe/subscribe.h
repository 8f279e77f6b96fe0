// The subscription plugin type: the plugin that turns the local cache's service updates into
// instance events on the queues of watched services.
#pragma once

#include <any>
#include <utility>

#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::subscribe {

// The watch handle of a service as the plugin keeps it (the local channel's queue). A class of
// its own, made only by Of, rather than a bare std::any in the Result: a std::any converts from
// anything, the Result itself included, and std::expected<std::any, E> then does not compile
// with every standard library.
class WatchHandle {
 public:
  WatchHandle() = default;
  template <typename T>
  static WatchHandle Of(T value) {
    WatchHandle h;
    h.value_ = std::move(value);
    return h;
  }
  const std::any& value() const { return value_; }

 private:
  std::any value_;
};

class Subscribe : public virtual Plugin {
 public:
  virtual cx_common::Status DoSubScribe(const model::PluginEvent& event) = 0;
  // The watch handle of the service (the plugin's queue).
  virtual cx_common::Result<WatchHandle> WatchService(const model::ServiceKey& key) = 0;
};

class Proxy final : public ProxyBase<Subscribe> {
 public:
  cx_common::Status DoSubScribe(const model::PluginEvent& event) override { return real_->DoSubScribe(event); }
  cx_common::Result<WatchHandle> WatchService(const model::ServiceKey& key) override { return real_->WatchService(key); }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<Subscribe>(model::TypeSubScribe, "Subscribe");
  registry.RegisterPluginProxy<Proxy>(model::TypeSubScribe);
}

}  // namespace vestrel::plugin::subscribe
