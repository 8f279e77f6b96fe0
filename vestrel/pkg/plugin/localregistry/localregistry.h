// The local-registry plugin type: the client's cache of registry data (instance lists, rules,
// meshes, service lists), which loads from the registry through the connector, persists to cache
// files and announces changes as plugin events.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace google::protobuf {
// A forward declaration is enough because the methods below take Message by pointer or reference;
// code that reads or fills one needs the protobuf headers.
class Message;
}
namespace vestrel::model::local {
// A shared_ptr to an incomplete type can be declared and passed on, as Proxy does; a caller that
// looks inside the value must include local_value.h.
class InstanceLocalValue;
}

namespace vestrel::plugin::localregistry {

// Property names that the breaker check and the outlier-detection task set on instances.
inline constexpr std::string_view PropertyCircuitBreakerStatus = "CircuitBreakerStatus";
inline constexpr std::string_view PropertyOutlierDetectorStatus = "OutlierDetectorStatus";
// An instance's dynamic weight from the registry's dynamic-weight service, as a uint32_t.
inline constexpr std::string_view PropertyDynamicWeight = "DynamicWeight";

struct InstanceProperties {
  std::shared_ptr<const model::ServiceKey> Service;
  std::string ID;
  // The map has no transparent comparator, so a lookup with one of the string_view names above
  // needs a std::string made from it. A std::any gives up its value only to the exact stored type:
  // a dynamic weight stored as uint32_t is not found by any_cast<int>.
  std::map<std::string, std::any> Properties;
};

// An update of properties of some instances of one service.
struct ServiceUpdateRequest {
  // The field hides the type of the same name inside this struct, so the type has to be written as
  // model::ServiceKey.
  model::ServiceKey ServiceKey;
  std::vector<InstanceProperties> Properties;
};

using RegistryValuePtr = std::shared_ptr<const model::RegistryValue>;
using NotifierPtr = std::shared_ptr<model::Notifier>;

// The part of the local registry the instance lookups need.
class InstancesRegistry : public virtual Plugin {
 public:
  // A null answer is an expected outcome: the helpers in local_values.h then fall back to the
  // breaker or detector state that the instance itself holds.
  virtual std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(const model::Instance& instance) = 0;
  // The list is shared and const, so a caller may keep it but cannot change it; property changes
  // go through UpdateInstances.
  virtual std::shared_ptr<const model::ServiceInstances> GetInstances(const model::ServiceKey& key, bool includeCache,
                                                                      bool isInternalRequest) = 0;
  virtual std::set<model::ServiceKey> GetServices() = 0;
  // Success yields a notifier, not the instances; those are handed out by GetInstances.
  virtual cx_common::Result<NotifierPtr> LoadInstances(const model::ServiceKey& key) = 0;
  virtual cx_common::Status LoadPersistedMessage(const std::string& file, google::protobuf::Message* message) = 0;
  virtual cx_common::Status PersistMessage(const std::string& file, const google::protobuf::Message& message) = 0;
  virtual cx_common::Status UpdateInstances(const ServiceUpdateRequest& request) = 0;
  virtual cx_common::Status WatchService(const model::ServiceEventKey& key) = 0;
};

// Plugin is a virtual base, so static_cast cannot go from Plugin* to this type; GetRegistry uses
// dynamic_cast for that. Code that needs just the instance calls can take an InstancesRegistry*,
// to which a LocalRegistry* converts implicitly.
class LocalRegistry : public InstancesRegistry {
 public:
  virtual RegistryValuePtr GetMesh(const model::ServiceKey& key, bool includeCache) = 0;
  virtual RegistryValuePtr GetMeshConfig(const model::ServiceKey& key, bool includeCache) = 0;
  virtual RegistryValuePtr GetServiceRateLimitRule(const model::ServiceKey& key, bool includeCache) = 0;
  virtual RegistryValuePtr GetServiceRouteRule(const model::ServiceKey& key, bool includeCache) = 0;
  virtual RegistryValuePtr GetServicesByMeta(const model::ServiceKey& key, bool includeCache) = 0;
  virtual cx_common::Result<NotifierPtr> LoadMesh(const model::ServiceKey& key) = 0;
  virtual cx_common::Result<NotifierPtr> LoadMeshConfig(const model::ServiceKey& key) = 0;
  virtual cx_common::Result<NotifierPtr> LoadServiceRateLimitRule(const model::ServiceKey& key) = 0;
  virtual cx_common::Result<NotifierPtr> LoadServiceRouteRule(const model::ServiceKey& key) = 0;
  virtual cx_common::Result<NotifierPtr> LoadServices(const model::ServiceKey& key) = 0;
};

// PluginManager::GetPlugin hands out this object rather than the plugin behind it, and the cast in
// GetRegistry works because the proxy implements LocalRegistry itself. Calls go straight to real_,
// so the real plugin must be set first; InitPlugins does so right after making the proxy. A pure
// virtual method added to either interface needs a forwarder here, or Proxy becomes abstract and
// can no longer be created.
class Proxy final : public ProxyBase<LocalRegistry> {
 public:
  std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(const model::Instance& instance) override {
    return real_->GetInstanceLocalValue(instance);
  }
  std::shared_ptr<const model::ServiceInstances> GetInstances(const model::ServiceKey& key, bool includeCache,
                                                              bool isInternalRequest) override {
    return real_->GetInstances(key, includeCache, isInternalRequest);
  }
  std::set<model::ServiceKey> GetServices() override { return real_->GetServices(); }
  cx_common::Result<NotifierPtr> LoadInstances(const model::ServiceKey& key) override {
    return real_->LoadInstances(key);
  }
  cx_common::Status LoadPersistedMessage(const std::string& file, google::protobuf::Message* message) override {
    return real_->LoadPersistedMessage(file, message);
  }
  cx_common::Status PersistMessage(const std::string& file, const google::protobuf::Message& message) override {
    return real_->PersistMessage(file, message);
  }
  cx_common::Status UpdateInstances(const ServiceUpdateRequest& request) override {
    return real_->UpdateInstances(request);
  }
  cx_common::Status WatchService(const model::ServiceEventKey& key) override { return real_->WatchService(key); }
  RegistryValuePtr GetMesh(const model::ServiceKey& key, bool includeCache) override {
    return real_->GetMesh(key, includeCache);
  }
  RegistryValuePtr GetMeshConfig(const model::ServiceKey& key, bool includeCache) override {
    return real_->GetMeshConfig(key, includeCache);
  }
  RegistryValuePtr GetServiceRateLimitRule(const model::ServiceKey& key, bool includeCache) override {
    return real_->GetServiceRateLimitRule(key, includeCache);
  }
  RegistryValuePtr GetServiceRouteRule(const model::ServiceKey& key, bool includeCache) override {
    return real_->GetServiceRouteRule(key, includeCache);
  }
  RegistryValuePtr GetServicesByMeta(const model::ServiceKey& key, bool includeCache) override {
    return real_->GetServicesByMeta(key, includeCache);
  }
  cx_common::Result<NotifierPtr> LoadMesh(const model::ServiceKey& key) override { return real_->LoadMesh(key); }
  cx_common::Result<NotifierPtr> LoadMeshConfig(const model::ServiceKey& key) override {
    return real_->LoadMeshConfig(key);
  }
  cx_common::Result<NotifierPtr> LoadServiceRateLimitRule(const model::ServiceKey& key) override {
    return real_->LoadServiceRateLimitRule(key);
  }
  cx_common::Result<NotifierPtr> LoadServiceRouteRule(const model::ServiceKey& key) override {
    return real_->LoadServiceRouteRule(key);
  }
  cx_common::Result<NotifierPtr> LoadServices(const model::ServiceKey& key) override {
    return real_->LoadServices(key);
  }
};

// The proxy is as necessary as the interface: InitPlugins refuses a type without a proxy factory
// as invalid. The type constant must also match the one GetRegistry passes to GetPlugin.
inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<LocalRegistry>(model::TypeLocalRegistry, "LocalRegistry");
  registry.RegisterPluginProxy<Proxy>(model::TypeLocalRegistry);
}

}  // namespace vestrel::plugin::localregistry
