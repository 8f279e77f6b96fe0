// The "inmemory" local registry (plugin 4098): the client's only store of what the registry
// servers answered. It keeps one entry (a CacheObject) per service event key, answers lookups
// from the entries without ever waiting for the network, creates an entry and registers its
// update handler with the server connector on the first load of a key, applies the breaker,
// detector and dynamic-weight states that the engine's tasks set on instances, expires entries
// no caller has looked at for a while, writes every applied answer to its cache file and, after a
// restart, serves young cache files until the servers answer.
//
// Safe for concurrent use: lookups, loads and updates come from any thread; answers arrive on the
// connector's tasks; Start adds three tasks of its own (expiry, persistence, periodic log), each on
// its own thread, which Destroy ends and joins. A lookup takes no lock of the registry beyond the
// entry table's shard lock for reading, makes one atomic load of the value and stores the visit
// time only when the client's (coarse) clock has moved since the last store.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/ticker.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/pb/rule_values.h"
#include "vestrel/pkg/plugin/localregistry/common/cache_object.h"
#include "vestrel/pkg/plugin/localregistry/common/persist.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::config {
class ConfigurationImpl;
}
namespace vestrel::plugin::serverconnector {
class ServerConnector;
}

namespace vestrel::plugin::localregistry::inmemory {

inline constexpr std::string_view kName = "inmemory";
// The registry's own namespace, whose services get the system services' routers.
inline constexpr std::string_view kVestrelNamespace = "Vestrel";

// The cache directory: a leading "$HOME" replaced by `home` ("." without one), then "_" and the
// join point unless it is empty or "default".
std::string ResolvePersistDir(std::string_view configured, std::string_view joinPoint,
                              const std::optional<std::string>& home);

// The revision an answer carries for the key's event type: the service revision (instances,
// routing, rate limits), the mesh configuration's or the mesh's revision, the digest of the
// service list; empty for any other type or a missing field.
std::string GetResponseRevision(const ::api::v1::model::DiscoverResponse& answer, model::EventType type);
// What an answer does to the cached value: code 200001 ("nothing changed") against no value is
// CacheEmptyButNoData, against a value of another revision CacheNotMatch; any other code against
// no value is CacheNotExists; an equal revision is CacheNotChanged, a different one CacheChanged.
common::CompareResult CompareDiscoverResponse(const common::RegistryValuePtr& cached,
                                              const ::api::v1::model::DiscoverResponse& answer,
                                              const model::ServiceEventKey& key);

struct EventKeyHash {
  size_t operator()(const model::ServiceEventKey& k) const noexcept {
    size_t h = std::hash<std::string>()(k.Key.Namespace);
    h = h * 1000003u ^ std::hash<std::string>()(k.Key.Service);
    return h * 31u + k.Type;
  }
};

class LocalCache final : public LocalRegistry, public PluginBase, public common::CacheOwner {
 public:
  LocalCache();
  ~LocalCache() override;
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  // ---- Plugin ----
  // Ends the three tasks and waits for them; entries, registered handlers and queued file work
  // stay as they are. Later loads fail with 1005; lookups go on answering from the entries.
  cx_common::Status Destroy() override;
  // Fails with the supplier's error when the configured server connector cannot be found.
  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return std::string(kName); }
  cx_common::Status Start() override;
  PluginType Type() const override { return model::TypeLocalRegistry; }
  std::string GetSDKContextID() const override { return PluginBase::GetSDKContextID(); }

  // ---- LocalRegistry ----
  std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(const model::Instance& instance) override;
  std::shared_ptr<const model::ServiceInstances> GetInstances(const model::ServiceKey& key, bool includeCache,
                                                              bool isInternalRequest) override;
  std::set<model::ServiceKey> GetServices() override;
  cx_common::Result<NotifierPtr> LoadInstances(const model::ServiceKey& key) override;
  // Reads the file now, on the caller's thread; without persistence it leaves the message as it is.
  cx_common::Status LoadPersistedMessage(const std::string& file, google::protobuf::Message* message) override;
  // Copies the message and queues its write; never fails.
  cx_common::Status PersistMessage(const std::string& file, const google::protobuf::Message& message) override;
  cx_common::Status UpdateInstances(const ServiceUpdateRequest& request) override;
  cx_common::Status WatchService(const model::ServiceEventKey& key) override;
  RegistryValuePtr GetMesh(const model::ServiceKey& key, bool includeCache) override;
  RegistryValuePtr GetMeshConfig(const model::ServiceKey& key, bool includeCache) override;
  RegistryValuePtr GetServiceRateLimitRule(const model::ServiceKey& key, bool includeCache) override;
  RegistryValuePtr GetServiceRouteRule(const model::ServiceKey& key, bool includeCache) override;
  RegistryValuePtr GetServicesByMeta(const model::ServiceKey& key, bool includeCache) override;
  cx_common::Result<NotifierPtr> LoadMesh(const model::ServiceKey& key) override;
  cx_common::Result<NotifierPtr> LoadMeshConfig(const model::ServiceKey& key) override;
  cx_common::Result<NotifierPtr> LoadServiceRateLimitRule(const model::ServiceKey& key) override;
  cx_common::Result<NotifierPtr> LoadServiceRouteRule(const model::ServiceKey& key) override;
  cx_common::Result<NotifierPtr> LoadServices(const model::ServiceKey& key) override;

  // ---- CacheOwner (what the entries ask) ----
  bool PushEmptyProtection() const override { return pushEmptyProtection_; }
  void PersistMessage(const std::string& file, std::shared_ptr<const google::protobuf::Message> message) override;
  std::vector<model::PluginEventHandler> GetEventSubscribers(model::PluginEventType type) const override;
  cx_common::ClockPtr GetClock() const override { return clock_; }

  // ---- what tests and the client's tools read ----
  const std::string& PersistDir() const { return persistDir_; }
  bool PersistenceEnabled() const { return enablePersistence_.load(std::memory_order_acquire); }
  // The plugin values fixed for a service key, or none.
  std::optional<model::pb::SvcPluginValues> PluginValuesOf(const model::ServiceKey& key) const;
  // The entry of a key, or none (the registry's own view; no visit is counted).
  std::shared_ptr<common::CacheObject> EntryOf(const model::ServiceEventKey& key) const;
  size_t PendingPersistTasks() const { return persistTasks_.Size(); }

  // One pass of each background task, as its thread runs it (the threads call these).
  void eliminateExpiredCache();
  void handlePersistenceTasks();
  void logServiceMap();

 private:
  enum class persistOpType { save = 0, del = 1, load = 2 };
  struct persistTask {
    persistOpType op = persistOpType::save;
    std::shared_ptr<const google::protobuf::Message> protoMsg;
    model::ServiceEventKey svcKey;
  };
  struct clusterAndInterval {
    std::string clsType;
    cx_common::Duration interval{};
  };
  using Entry = std::shared_ptr<common::CacheObject>;

  bool IsDestroyed() const;
  Entry Lookup(const model::ServiceKey& key, model::EventType type) const;
  RegistryValuePtr GetServiceRule(const model::ServiceKey& key, model::EventType type, bool includeCache);
  cx_common::Result<NotifierPtr> LoadServiceRule(const model::ServiceKey& key, model::EventType type);
  cx_common::Result<NotifierPtr> loadRemoteValue(const model::ServiceEventKey& key);

  // Answer handlers of every event type.
  common::CacheHandlers HandlersOf(model::EventType type);
  std::shared_ptr<model::RegistryValue> messageToServiceInstances(const RegistryValuePtr& cached,
                                                                  const std::shared_ptr<::api::v1::model::DiscoverResponse>& answer,
                                                                  const std::shared_ptr<model::local::ServiceLocalValue>& svcLocalValue,
                                                                  bool cacheLoaded);
  std::shared_ptr<model::RegistryValue> messageToServiceRule(model::EventType type,
                                                             const std::shared_ptr<::api::v1::model::DiscoverResponse>& answer,
                                                             bool cacheLoaded);
  std::shared_ptr<model::RegistryValue> messageToOther(model::EventType type,
                                                       const std::shared_ptr<::api::v1::model::DiscoverResponse>& answer,
                                                       bool cacheLoaded);
  std::shared_ptr<model::local::DefaultInstanceLocalValue> CreateDefaultInstanceLocalValue(const std::string& id);
  void deleteService(const model::ServiceEventKey& key, const RegistryValuePtr& cached);

  // Plugin values.
  model::pb::SvcPluginValues toPluginValues(const std::vector<std::string>& routers, const std::string& balancer) const;
  void fixPluginValues(const config::ConfigurationImpl& cfg);

  // Upkeep.
  void addServiceToSet(const model::ServiceEventKey& key);
  void deleteServiceFromSet(const model::ServiceEventKey& key);
  void loadServiceMessage(const model::ServiceEventKey& key);
  void loadFromFile(const model::ServiceEventKey& key);
  void Raise(model::PluginEventType type, std::any object) const;
  void RunTask(std::string_view name, cx_common::Duration period, void (LocalCache::*pass)());

  cx_common::ContextPtr runCtx_;
  cx_common::CancelFunc cancel_;
  cx_common::ClockPtr clock_;
  mutable std::shared_mutex servicesMutex_;
  std::set<model::ServiceKey> services_;
  cx_common::ConcurrentMap<model::ServiceEventKey, Entry, EventKeyHash> serviceMap_;
  serverconnector::ServerConnector* connector_ = nullptr;
  cx_common::Duration serviceRefreshInterval_{};
  cx_common::Duration serviceExpireTime_{};
  std::string persistDir_;
  cx_common::ConcurrentMap<std::string, persistTask> persistTasks_;
  std::unique_ptr<common::CachePersistHandler> cachePersistHandler_;
  std::atomic<bool> enablePersistence_{false};
  std::map<model::EventType, common::CacheHandlers> eventToCacheHandlers_;
  std::map<model::ServiceKey, clusterAndInterval> serverServicesSet_;
  const config::ConfigurationImpl* globalConfig_ = nullptr;
  model::ValueContext* globalCtx_ = nullptr;
  Supplier* plugins_ = nullptr;
  std::map<model::ServiceKey, model::pb::SvcPluginValues> svcToPluginValues_;
  std::map<std::string, model::pb::SvcPluginValues, std::less<>> namespaceToPluginValues_;
  bool startUseFileCache_ = true;
  cx_common::Duration cacheFromPersistAvailableInterval_{};
  bool pushEmptyProtection_ = false;
  model::pb::RateLimiterNameCheck rateLimiters_;
  std::vector<std::unique_ptr<cx_common::Ticker>> tasks_;
};

// Registers the plugin (no settings kind of its own).
void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::localregistry::inmemory
