/*
 * Keeps service instances, routing and rate-limit rules, mesh data and service lists in memory and
 * answers lookups from them. The first load of a key creates an entry in serviceMap_, queues a
 * read of its saved file and registers the entry with the server connector; answers are then
 * turned into values by the handlers HandlersOf builds for the event type. File work is queued in
 * persistTasks_ and done by a background pass, while a second pass removes entries not visited for
 * the expiry time. Init must succeed before loads and Start begin, and Destroy stops the
 * background tasks before the object goes away.
 */
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "framework/cx_common/date.h"
#include "framework/cx_common/recover.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/config/builtin.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/config/server_services.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"
#include "vestrel/pkg/plugin/localregistry/common/plugin_names.h"
#include "vestrel/pkg/plugin/manager.h"
#include "vestrel/pkg/plugin/serverconnector/dynamic_weight_connector.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::plugin::localregistry::inmemory {

namespace v1 = ::api::v1::model;
namespace v2 = ::api::v2::model;
using cx_common::Duration;
using model::pb::InstanceInProto;
using model::pb::ServiceInstancesInProto;
using model::pb::SvcPluginValues;

namespace {

using log::BaseLog;

// CompareDiscoverResponse takes an answer with this code to mean that the server reports no
// change, so such an answer never yields CacheChanged.
constexpr uint32_t kCodeDataNoChange = 200001;
constexpr std::string_view kDstMetaRouter = "dstMetaRouter";
constexpr std::string_view kNearbyRouter = "nearbyBasedRouter";

// The shared values of a lookup that has nothing to serve; made once, never changed.
const std::shared_ptr<const model::ServiceInstances>& EmptyInstance() {
  // A function-local static is built on first use, and C++ makes that safe across threads. Lookups
  // hand out this one object, so a miss costs no allocation and callers get a non-null pointer to
  // test.
  static const std::shared_ptr<const model::ServiceInstances> v =
      model::pb::NewServiceInstancesInProto(nullptr, nullptr, {}, nullptr);
  return v;
}
const RegistryValuePtr& EmptyRule() {
  static const RegistryValuePtr v = std::make_shared<model::pb::ServiceRuleInProto>(nullptr);
  return v;
}
const RegistryValuePtr& EmptyMeshConfig() {
  static const RegistryValuePtr v = std::make_shared<model::pb::MeshConfigProto>(nullptr);
  return v;
}
const RegistryValuePtr& EmptyMesh() {
  static const RegistryValuePtr v = std::make_shared<model::pb::MeshProto>(nullptr);
  return v;
}

int64_t UnixNanos(cx_common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string LocalTimeText(int64_t unixNanos) {
  return cx_common::FormatRFC3339(cx_common::WallTime(std::chrono::duration_cast<cx_common::WallTime::duration>(
      std::chrono::nanoseconds(unixNanos))));
}

template <typename T>
void SetCacheLoaded(const std::shared_ptr<T>& value, bool cacheLoaded) {
  // A null value is skipped. The release store lets a thread that reads the flag with acquire also
  // see the writes made to the value before it.
  if (value) value->CacheLoaded.store(cacheLoaded ? 1 : 0, std::memory_order_release);
}

}  // namespace

// Expands the home variable first and appends the join point afterwards, so clients with different
// join points keep separate directories. With "/data/cache" and the join point "east" the result
// is "/data/cache_east"; with "default" or an empty join point it stays "/data/cache".
std::string ResolvePersistDir(std::string_view configured, std::string_view joinPoint,
                              const std::optional<std::string>& home) {
  std::string dir = algorithm::ReplaceHomeVar(configured, home);
  if (!joinPoint.empty() && joinPoint != "default") {
    dir += "_";
    dir += joinPoint;
  }
  return dir;
}

// Picks the revision from the part of the answer that belongs to the event type, because
// instances, routing and rate-limit answers share the service's revision while mesh answers have
// their own. A type outside the switch gives an empty string.
std::string GetResponseRevision(const v1::DiscoverResponse& answer, model::EventType type) {
  switch (type) {
    case model::EventInstances:
    case model::EventRouting:
    case model::EventRateLimiting: return answer.service().revision().value();
    case model::EventMeshConfig: return answer.meshconfig().revision().value();
    // A service list gets its revision computed from the list itself, so two answers are compared
    // by what they list and not by a revision field.
    case model::EventServices: return model::pb::GenServicesRevision(answer.services());
    case model::EventMesh: return answer.mesh().revision().value();
    default: return {};
  }
}

// Classifies an answer against the cached value by revision and by the no-change code. With "r1"
// cached, an ordinary answer at "r2" gives CacheChanged and one at "r1" gives CacheNotChanged; a
// no-change answer at "r2" gives CacheNotMatch, since the server then speaks of a revision the
// cache does not hold.
common::CompareResult CompareDiscoverResponse(const RegistryValuePtr& cached, const v1::DiscoverResponse& answer,
                                              const model::ServiceEventKey& key) {
  common::CompareResult out;
  out.NewRevision = GetResponseRevision(answer, key.Type);
  // The presence test matters because code() on an answer without one returns a default message,
  // not an error.
  const bool noChange = answer.has_code() && answer.code().value() == kCodeDataNoChange;
  if (!cached) {
    // Without a cached value there is no old revision, so OldRevision stays as constructed. A
    // no-change answer is kept apart here because it brings nothing that could fill the empty
    // entry.
    out.Status = noChange ? common::CachedStatus::CacheEmptyButNoData : common::CachedStatus::CacheNotExists;
    return out;
  }
  out.OldRevision = cached->GetRevision();
  const bool same = out.OldRevision == out.NewRevision;
  if (noChange) {
    out.Status = same ? common::CachedStatus::CacheNotChanged : common::CachedStatus::CacheNotMatch;
  } else {
    out.Status = same ? common::CachedStatus::CacheNotChanged : common::CachedStatus::CacheChanged;
  }
  return out;
}

// ---- LocalCache ----

LocalCache::LocalCache() = default;

// The tickers call back through a raw this pointer, so they must have ended before the members are
// torn down. Calling Destroy earlier as well does no harm: the second call finds no tasks left.
LocalCache::~LocalCache() { (void)Destroy(); }

// A registry that was never initialised has no run context and counts as destroyed too, so
// loadRemoteValue refuses it with an error before it touches the connector pointer.
bool LocalCache::IsDestroyed() const { return runCtx_ == nullptr || runCtx_->Done(); }

// Wires the registry to its configuration and plugins in dependency order: connector and clock,
// then intervals, system services, directory, handler table, persistence, and last the plugin
// values, which need both plugins_ and serverServicesSet_. A failed step returns its error, except
// that a persistence handler that cannot be made only switches persistence off.
cx_common::Status LocalCache::Init(const InitContext& ctx) {
  // Made before anything else, since RunTask passes this context to the tickers, and cancel_ is
  // the handle by which Destroy ends them.
  std::tie(runCtx_, cancel_) = cx_common::WithCancel(cx_common::Background());
  (void)PluginBase::Init(ctx);  // only copies the index and the client id
  if (ctx.Config == nullptr || ctx.Plugins == nullptr || ctx.Config->GetGlobal() == nullptr ||
      ctx.Config->GetConsumer() == nullptr || ctx.Config->GetGlobal()->GetServerConnector() == nullptr) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "LocalCache {}: init without configuration or plugins", kName));
  }
  const config::ConfigurationImpl& cfg = *ctx.Config;
  const auto* sc = cfg.GetGlobal()->GetServerConnector();
  auto plugin = ctx.Plugins->GetPlugin(model::TypeServerConnector, sc->GetProtocol());
  if (!plugin) return std::unexpected(plugin.error());
  // GetPlugin returns the general plugin type, so the cast checks that the configured protocol
  // names a real connector. The pointer is not owned here.
  connector_ = dynamic_cast<serverconnector::ServerConnector*>(*plugin);
  if (connector_ == nullptr) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "plugin {} is not a server connector", sc->GetProtocol()));
  }
  globalConfig_ = ctx.Config;
  globalCtx_ = ctx.ValueCtx;
  plugins_ = ctx.Plugins;
  // One clock serves ticker periods, file age and idle time alike, so a clock supplied by the
  // value context governs them together; without one the system clock is used.
  clock_ = cx_common::OrSystemClock(globalCtx_ != nullptr ? globalCtx_->GetClock() : nullptr);

  const config::LocalCacheConfigImpl& lc = *cfg.GetConsumer()->GetLocalCache();
  serviceRefreshInterval_ = lc.GetServiceRefreshInterval();
  // A verified tree never has less; the floor keeps the expiry period above zero regardless.
  serviceExpireTime_ = std::max<Duration>(lc.GetServiceExpireTime(), std::chrono::seconds(5));

  // The system services come before the directory, so that a join point the tables do not know
  // never names a directory.
  auto servers = config::GetServerServices(cfg);
  if (!servers) return std::unexpected(servers.error());

  persistDir_ = ResolvePersistDir(lc.GetPersistDir(), sc->GetJoinPoint(), algorithm::HomeDir());
  if (auto* l = BaseLog()) l->Infof("LocalCache Real persistDir:{}", persistDir_);

  for (model::EventType type : {model::EventInstances, model::EventRouting, model::EventRateLimiting,
                                model::EventMeshConfig, model::EventServices, model::EventMesh}) {
    // The keys of this table are the event types that can be loaded; loadRemoteValue rejects
    // others. It is read without a lock, so it has to be filled before the first load and left
    // alone afterwards.
    eventToCacheHandlers_.emplace(type, HandlersOf(type));
  }

  // Set to true first and taken back below if the handler cannot be made. Saving, loading and the
  // persistence pass look at this flag, so a client without a usable directory goes on purely in
  // memory.
  enablePersistence_.store(true, std::memory_order_release);
  auto handler = common::CachePersistHandler::New(persistDir_, lc.GetPersistMaxWriteRetry(), lc.GetPersistMaxReadRetry(),
                                                  lc.GetPersistRetryInterval());
  // The greatest age at which a value read from a file may be served without an answer from the
  // server; loadFromFile compares the file's modification time with it.
  cacheFromPersistAvailableInterval_ = lc.GetPersistAvailableInterval();
  pushEmptyProtection_ = lc.IsPushEmptyProtection();
  if (!handler) {
    if (auto* l = BaseLog())
      l->Errorf("fail to init cachePersistHandler, err: {}, disable cache persistence", handler.error().Text());
    enablePersistence_.store(false, std::memory_order_release);
  } else {
    cachePersistHandler_ = std::move(*handler);
  }

  const auto* manager = dynamic_cast<const PluginManager*>(ctx.Plugins);
  // Rate limiters come from the registry of this client's own plugin manager when there is one,
  // otherwise from the global registry. messageToServiceRule passes them to each rate-limit rule
  // it builds.
  rateLimiters_ = common::RegisteredRateLimiters(manager != nullptr ? manager->PluginRegistry() : Registry::Global());

  // Records the system services with their cluster type and refresh interval, zero if the cluster
  // has no configuration. Membership has three effects: loadRemoteValue picks interval and target
  // cluster from it, fixPluginValues gives these services their own routers and balancer, and
  // expiry passes them over.
  for (const auto& [type, svc] : *servers) {
    serverServicesSet_[svc.ServiceKey_] =
        clusterAndInterval{type, svc.ClusterConfig != nullptr ? svc.ClusterConfig->GetRefreshInterval() : Duration{}};
  }
  fixPluginValues(cfg);
  startUseFileCache_ = lc.GetStartUseFileCache();
  return cx_common::Ok();
}

// Resolves plugin names to pointers once, so that conversions of answers need not look them up
// again. A name that is unknown or of the wrong kind is logged and left out, and the rest of the
// chain keeps its order.
SvcPluginValues LocalCache::toPluginValues(const std::vector<std::string>& routers, const std::string& balancer) const {
  SvcPluginValues out;
  std::shared_ptr<servicerouter::RouterChain> chain;
  for (const std::string& name : routers) {
    auto p = plugins_->GetPlugin(model::TypeServiceRouter, name);
    auto* router = p ? dynamic_cast<servicerouter::ServiceRouter*>(*p) : nullptr;
    if (router == nullptr) {
      if (auto* l = BaseLog())
        l->Errorf("fail to lookup plugin {}, error {}", name, p ? std::string("not a service router") : p.error().Text());
      continue;
    }
    // Created only when a first router resolves: with no names, or none that resolve, Routers
    // stays null and is never an empty chain.
    if (!chain) chain = std::make_shared<servicerouter::RouterChain>();
    chain->Chain.push_back(router);
  }
  out.Routers = std::move(chain);
  if (!balancer.empty()) {
    auto p = plugins_->GetPlugin(model::TypeLoadBalancer, balancer);
    auto* lb = p ? dynamic_cast<loadbalancer::LoadBalancer*>(*p) : nullptr;
    if (lb == nullptr) {
      if (auto* l = BaseLog())
        l->Errorf("fail to lookup plugin {}, error {}", balancer, p ? std::string("not a load balancer") : p.error().Text());
    } else {
      // The manager owns its plugins for the client's life: the pointer shares no ownership.
      out.Loadbalancer = std::shared_ptr<loadbalancer::LoadBalancer>(std::shared_ptr<void>(), lb);
    }
  }
  return out;
}

// Fills the tables PluginValuesOf reads. System services come first and the per-service entries
// second, because an entry replaces the routers of a system service but must find its balancer
// already there to keep it.
void LocalCache::fixPluginValues(const config::ConfigurationImpl& cfg) {
  const std::vector<std::string> systemChain{std::string(kDstMetaRouter), std::string(kNearbyRouter)};
  for (const auto& [key, info] : serverServicesSet_) {
    const std::string& type = info.clsType;
    const bool sticky = type == config::kHealthCheckCluster || type == config::kMonitorCluster;
    svcToPluginValues_[key] = toPluginValues(systemChain, sticky ? "maglev" : "weightedRandom");
  }
  for (const config::ServiceSpecific* entry : cfg.GetConsumer()->GetAllServiceSpecific()) {
    if (entry == nullptr) continue;
    const model::ServiceKey key{entry->GetNamespace(), entry->GetService()};
    std::vector<std::string> chain;
    if (const auto* router = entry->GetServiceRouter()) chain = router->GetChain();
    SvcPluginValues values = toPluginValues(chain, "");
    // An entry names no balancer, so the one chosen for a system service stays: the connection
    // manager picks health-check and monitor servers by the client's hash key, which only
    // "maglev" keeps on one server.
    if (auto it = svcToPluginValues_.find(key); it != svcToPluginValues_.end()) values.Loadbalancer = it->second.Loadbalancer;
    // Overwrites whatever the key held. A monitor service with a configured chain of "a" ends up
    // with router "a" and "maglev"; an ordinary service gets its chain and no balancer.
    svcToPluginValues_[key] = std::move(values);
  }
  // The fallback for services of this namespace that have no record of their own: they are routed
  // like system services but get no balancer here.
  namespaceToPluginValues_[std::string(kVestrelNamespace)] = toPluginValues(systemChain, "");
}

// The exact service wins over its namespace. Empty means that nothing is configured, and
// messageToServiceInstances then builds the list with default values.
std::optional<SvcPluginValues> LocalCache::PluginValuesOf(const model::ServiceKey& key) const {
  if (auto it = svcToPluginValues_.find(key); it != svcToPluginValues_.end()) return it->second;
  if (auto it = namespaceToPluginValues_.find(key.Namespace); it != namespaceToPluginValues_.end()) return it->second;
  return std::nullopt;
}

// Starts the three background passes. Before Init there is no context to run on, and with tasks
// present they are already running, so in both cases the call does nothing and a repeated Start
// cannot double them.
cx_common::Status LocalCache::Start() {
  if (runCtx_ == nullptr || !tasks_.empty()) return cx_common::Ok();
  // Half the expiry time, but at most an hour: 30 seconds gives a pass every 15 seconds, 24 hours
  // gives one every hour. An idle entry can therefore outlive its expiry time by about one period.
  RunTask("eliminateExpiredCache", std::min<Duration>(serviceExpireTime_ / 2, std::chrono::hours(1)),
          &LocalCache::eliminateExpiredCache);
  // Bounds how long queued file work waits. Between two passes, later tasks for a name replace
  // earlier ones, so a burst of answers for one file ends in a single write.
  RunTask("handlePersistenceTasks", std::chrono::milliseconds(100), &LocalCache::handlePersistenceTasks);
  RunTask("logServiceMap", std::chrono::seconds(300), &LocalCache::logServiceMap);
  return cx_common::Ok();
}

void LocalCache::RunTask(std::string_view name, Duration period, void (LocalCache::*pass)()) {
  // On the client's clock until the run context ends: a pass under way finishes (the persistence
  // walk stops at its next task) and the task ends as soon as it is idle again.
  std::string ended = std::string(name) + " of inmemory localRegistry has been terminated";
  // The callback keeps a raw this pointer and a member function pointer, so the ticker must not
  // outlive the registry; tasks_ owns it and Destroy stops it.
  tasks_.push_back(std::make_unique<cx_common::Ticker>(
      runCtx_, period, [this, pass] { (this->*pass)(); },
      cx_common::Ticker::Options{.clock = clock_, .name = std::string(name), .atEnd = [ended = std::move(ended)] {
        if (auto* l = BaseLog()) l->Infof("{}", ended);
      }}));
}

// Cancels first so that all passes see the end at once, and then waits for them one by one.
// Entries and values stay in memory, so lookups still answer, but new loads are refused.
cx_common::Status LocalCache::Destroy() {
  if (cancel_) cancel_();
  // Stopped and waited for, not only cancelled: the tasks use the registry, which may be freed
  // right after.
  for (auto& t : tasks_) t->Stop();
  tasks_.clear();
  return cx_common::Ok();
}

// Calls the subscribers one after another on the calling thread, so their work is finished when
// Raise returns. CreateDefaultInstanceLocalValue relies on this. A callback must not block for
// long, as it holds up the load, conversion or expiry pass that raised the event.
void LocalCache::Raise(model::PluginEventType type, std::any object) const {
  if (plugins_ == nullptr) return;
  const std::vector<model::PluginEventHandler>& subscribers = plugins_->GetEventSubscribers(type);
  if (subscribers.empty()) return;
  // One event object is shared by all callbacks and passed as const, so none of them gets a
  // private copy.
  const model::PluginEvent event{type, std::move(object)};
  for (const auto& sub : subscribers) {
    if (sub.Callback) (void)sub.Callback(event);  // a subscriber cannot stop the registry's work
  }
}

std::vector<model::PluginEventHandler> LocalCache::GetEventSubscribers(model::PluginEventType type) const {
  if (plugins_ == nullptr) return {};
  return plugins_->GetEventSubscribers(type);
}

// ---- lookups ----

LocalCache::Entry LocalCache::Lookup(const model::ServiceKey& key, model::EventType type) const {
  // The key record of this thread, reused so that a lookup allocates no key (its strings keep
  // their capacity).
  thread_local model::ServiceEventKey scratch;
  // All three fields are overwritten on each call, so nothing of the previous lookup on this
  // thread remains in the key.
  scratch.Key.Namespace.assign(key.Namespace);
  scratch.Key.Service.assign(key.Service);
  scratch.Type = type;
  // The returned pointer is the caller's own reference: an entry deleted from the map in the
  // meantime stays valid until the caller lets go of it.
  std::optional<Entry> entry = serviceMap_.Load(scratch);
  return entry ? std::move(*entry) : nullptr;
}

std::shared_ptr<common::CacheObject> LocalCache::EntryOf(const model::ServiceEventKey& key) const {
  std::optional<Entry> entry = serviceMap_.Load(key);
  return entry ? std::move(*entry) : nullptr;
}

// Returns a list in every case, never null. The value is served if the server has confirmed it, if
// the caller accepts cached data, or if file use is switched on and the file was young enough;
// otherwise the shared empty list is returned.
std::shared_ptr<const model::ServiceInstances> LocalCache::GetInstances(const model::ServiceKey& key, bool includeCache,
                                                                        bool isInternalRequest) {
  Entry entry = Lookup(key, model::EventInstances);
  if (!entry) return EmptyInstance();
  // Internal requests pass false, as the expiry pass and the periodic log do, while a lookup for a
  // user passes true.
  RegistryValuePtr value = entry->LoadValue(!isInternalRequest);
  const auto* list = dynamic_cast<const model::ServiceInstances*>(value.get());
  if (list != nullptr &&
      (entry->HasRemoteUpdated() || includeCache || (startUseFileCache_ && entry->IsCachePersistentAvailable()))) {
    // The aliasing constructor points at the ServiceInstances part of the object but shares
    // ownership of the whole value, so the list stays alive after the entry has moved on to a
    // newer one.
    return std::shared_ptr<const model::ServiceInstances>(std::move(value), list);
  }
  return EmptyInstance();
}

// The common lookup for routing, rate-limit and mesh rules, under the same serving conditions as
// GetInstances. What it returns is not null even on a miss: an empty value of the kind that fits
// the type is given instead.
RegistryValuePtr LocalCache::GetServiceRule(const model::ServiceKey& key, model::EventType type, bool includeCache) {
  Entry entry = Lookup(key, type);
  const RegistryValuePtr& empty =
      type == model::EventMeshConfig ? EmptyMeshConfig() : (type == model::EventMesh ? EmptyMesh() : EmptyRule());
  if (!entry) return empty;
  RegistryValuePtr value = entry->LoadValue(true);
  // Checks that the value really has the interface the event type promises, because callers cast
  // the result by type. A null value fails the cast too and leads to the empty result.
  bool kind = false;
  switch (type) {
    case model::EventMeshConfig: kind = dynamic_cast<const model::MeshConfig*>(value.get()) != nullptr; break;
    case model::EventMesh: kind = dynamic_cast<const model::Mesh*>(value.get()) != nullptr; break;
    default: kind = dynamic_cast<const model::ServiceRule*>(value.get()) != nullptr; break;
  }
  if (kind && (entry->HasRemoteUpdated() || includeCache || (startUseFileCache_ && entry->IsCachePersistentAvailable()))) {
    return value;
  }
  return empty;
}

RegistryValuePtr LocalCache::GetServiceRouteRule(const model::ServiceKey& key, bool includeCache) {
  return GetServiceRule(key, model::EventRouting, includeCache);
}
RegistryValuePtr LocalCache::GetServiceRateLimitRule(const model::ServiceKey& key, bool includeCache) {
  return GetServiceRule(key, model::EventRateLimiting, includeCache);
}
RegistryValuePtr LocalCache::GetMeshConfig(const model::ServiceKey& key, bool includeCache) {
  return GetServiceRule(key, model::EventMeshConfig, includeCache);
}
RegistryValuePtr LocalCache::GetMesh(const model::ServiceKey& key, bool includeCache) {
  return GetServiceRule(key, model::EventMesh, includeCache);
}

RegistryValuePtr LocalCache::GetServicesByMeta(const model::ServiceKey& key, bool includeCache) {
  if (Entry entry = Lookup(key, model::EventServices)) {
    RegistryValuePtr value = entry->LoadValue(true);
    // A service list read from a file never serves alone, young or not.
    if (value && dynamic_cast<const model::Services*>(value.get()) != nullptr && (includeCache || entry->HasRemoteUpdated()))
      return value;
  }
  // A miss builds a new empty list each time, unlike the shared empty values used by the other
  // lookups.
  return std::make_shared<model::pb::ServicesProto>(nullptr);
}

// Copies the set under the shared lock, so the caller can walk it while loads and removals go on.
std::set<model::ServiceKey> LocalCache::GetServices() {
  std::shared_lock lock(servicesMutex_);
  return services_;
}

// An instance made by this registry carries its local value with it. Any other kind is looked up
// again by namespace, service and id, accepting cached data and as an internal request. The result
// is null when the service has no initialised list or the id is no longer in it.
std::shared_ptr<model::local::InstanceLocalValue> LocalCache::GetInstanceLocalValue(const model::Instance& instance) {
  if (const auto* view = dynamic_cast<const InstanceInProto*>(&instance)) return view->GetInstanceLocalValue();
  auto list = GetInstances(model::ServiceKey{instance.GetNamespace(), instance.GetService()}, true, true);
  if (!list || !list->IsInitialized()) return nullptr;
  const auto* view = dynamic_cast<const InstanceInProto*>(list->GetInstance(instance.GetId()).get());
  return view != nullptr ? view->GetInstanceLocalValue() : nullptr;
}

// ---- loads ----

cx_common::Result<NotifierPtr> LocalCache::LoadInstances(const model::ServiceKey& key) {
  if (auto* l = BaseLog()) l->Debugf("LoadInstances: {}", key.String());
  return loadRemoteValue(model::ServiceEventKey{key, model::EventInstances});
}

// Forwards any rule type to loadRemoteValue, where a type without handlers is turned down. The
// named loaders below only fix the type.
cx_common::Result<NotifierPtr> LocalCache::LoadServiceRule(const model::ServiceKey& key, model::EventType type) {
  model::ServiceEventKey eventKey{key, type};
  if (auto* l = BaseLog()) l->Debugf("LoadServiceRule: serviceEvent {}", eventKey.String());
  return loadRemoteValue(eventKey);
}

cx_common::Result<NotifierPtr> LocalCache::LoadServiceRouteRule(const model::ServiceKey& key) {
  return LoadServiceRule(key, model::EventRouting);
}
cx_common::Result<NotifierPtr> LocalCache::LoadServiceRateLimitRule(const model::ServiceKey& key) {
  return LoadServiceRule(key, model::EventRateLimiting);
}
cx_common::Result<NotifierPtr> LocalCache::LoadMeshConfig(const model::ServiceKey& key) {
  return LoadServiceRule(key, model::EventMeshConfig);
}
cx_common::Result<NotifierPtr> LocalCache::LoadServices(const model::ServiceKey& key) {
  if (auto* l = BaseLog()) l->Infof("LoadServices {}", key.String());
  return LoadServiceRule(key, model::EventServices);
}
cx_common::Result<NotifierPtr> LocalCache::LoadMesh(const model::ServiceKey& key) {
  return LoadServiceRule(key, model::EventMesh);
}

// Makes sure a key is being fetched and returns the notifier its caller can wait on, without
// waiting itself. Concurrent loads of one key meet at the same entry, and only the call for which
// MarkRegistered is true registers it; the others go straight to the notifier.
cx_common::Result<NotifierPtr> LocalCache::loadRemoteValue(const model::ServiceEventKey& key) {
  if (IsDestroyed()) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt,
                                              "loadRemoteValue: LocalCache {} has been destroyed", kName));
  }
  auto handlers = eventToCacheHandlers_.find(key.Type);
  if (handlers == eventToCacheHandlers_.end()) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "loadRemoteValue: unknown event type {}", key.Type));
  }
  // Finds or creates the entry in one map operation, so that two threads cannot end up waiting on
  // different entries for the same key.
  Entry entry = serviceMap_
                    .LoadOrCompute(key, [&] { return std::make_shared<common::CacheObject>(handlers->second, *this, key); })
                    .first;
  if (entry->MarkRegistered()) {
    // Raised before the entry is registered with the connector, so subscribers have attached their
    // data to the service's local value before this registration can bring an answer.
    if (key.Type == model::EventInstances) Raise(model::OnServiceLocalValueCreated, entry->GetServiceLocalValue());
    // Queues the file read; it runs on the persistence pass while the registration below goes
    // ahead. Whichever is later does no harm to a server answer, because loadFromFile stores its
    // value only into an empty entry.
    loadServiceMessage(key);
    addServiceToSet(key);
    auto handler = std::make_shared<serverconnector::ServiceEventHandler>();
    handler->ServiceEventKey = key;
    handler->Handler = entry;
    if (auto it = serverServicesSet_.find(key.Key); it != serverServicesSet_.end()) {
      handler->RefreshInterval = it->second.interval;
      // The discover service itself is fetched through the builtin cluster, since asking the
      // discover cluster for its own servers would need those servers to be known already.
      // Everything else goes to "discover".
      handler->TargetCluster = it->second.clsType == config::kDiscoverCluster ? "builtin" : "discover";
    } else {
      handler->RefreshInterval = serviceRefreshInterval_;
      handler->TargetCluster = "discover";
    }
    const std::string ctxID = GetSDKContextID();
    if (auto* l = BaseLog()) l->Infof("{}, start to register event handler for {}", ctxID, key.String());
    cx_common::Status st = connector_->RegisterServiceHandler(handler);
    if (auto* l = BaseLog())
      l->Infof("{}, finish register event handler for {}, err {}", ctxID, key.String(), st ? "<nil>" : st.error().Text());
    if (!st) {
      // The entry is given the error before it is removed, because other callers may already hold
      // its notifier. OnEventDeleted then runs deleteService, which takes the key out of the map,
      // so a later load starts with a fresh entry and registers again.
      entry->MakeInValid(st.error());
      handlers->second.OnEventDeleted(key, entry->LoadValue(false));
      return std::unexpected(st.error());
    }
  }
  // The notifier lives in its entry; the pointer keeps the entry alive for the waiter.
  return NotifierPtr(entry, &entry->GetNotifier());
}

// ---- instance properties ----

cx_common::Status LocalCache::UpdateInstances(const ServiceUpdateRequest& request) {
  // Applies breaker, detector and weight changes to the local values of cached instances. The
  // request's own service must have an entry even if the elements name other services. After that
  // check the result is Ok: an unknown instance or a property of the wrong type is logged and
  // skipped, and the rest still applies.
  if (!Lookup(request.ServiceKey, model::EventInstances)) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                              "UpdateInstances in {}: service {} not found", kName,
                                              request.ServiceKey.String()));
  }
  std::shared_ptr<model::Engine> engine = globalCtx_ != nullptr ? globalCtx_->GetEngine() : nullptr;
  // One weight map per list for the whole request: the list keeps the last map it was given and
  // counts a differing one as a change, so maps of one instance each would always differ and
  // the weights would never count as confirmed.
  std::vector<std::pair<std::shared_ptr<const ServiceInstancesInProto>, std::map<std::string, uint32_t>>> weights;
  for (const InstanceProperties& element : request.Properties) {
    // An element may name its own service; otherwise the one of the request applies.
    const model::ServiceKey& service = element.Service ? *element.Service : request.ServiceKey;
    auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(GetInstances(service, true, true));
    model::InstancePtr instance = list ? list->GetInstance(element.ID) : nullptr;
    const auto* view = dynamic_cast<const InstanceInProto*>(instance.get());
    auto local = view != nullptr ? std::dynamic_pointer_cast<model::local::DefaultInstanceLocalValue>(view->GetInstanceLocalValue())
                                 : nullptr;
    if (!local) {
      if (auto* l = BaseLog())
        l->Warnf("instance {} for service {} has been expired, update ignored", element.ID, service.String());
      continue;
    }
    bool breakerChanged = false;
    for (const auto& [name, value] : element.Properties) {
      if (name == PropertyCircuitBreakerStatus) {
        const auto* status = std::any_cast<model::CircuitBreakerStatusPtr>(&value);
        if (status == nullptr) {
          if (auto* l = BaseLog()) l->Errorf("instance {}: {} holds no breaker status, ignored", element.ID, name);
          continue;
        }
        // Read before the new status is set, because the gauge reports the change from the earlier
        // status to the present one.
        model::CircuitBreakerStatusPtr previous = local->GetCircuitBreakerStatus();
        local->SetCircuitBreakerStatus(*status);
        breakerChanged = true;
        if (engine) {
          const common::CircuitBreakGauge gauge(instance, std::move(previous));
          // A failed report is only logged; the new status is already in force and stays.
          if (cx_common::Status st = engine->SyncReportStat(model::CircuitBreakStat, gauge); !st) {
            if (auto* l = BaseLog()) l->Errorf("fail to report circuitbreak change, error {}", st.error().Text());
          }
        }
      } else if (name == PropertyOutlierDetectorStatus) {
        const auto* status = std::any_cast<model::OutlierDetectorStatusPtr>(&value);
        if (status == nullptr) {
          if (auto* l = BaseLog()) l->Errorf("instance {}: {} holds no detector status, ignored", element.ID, name);
          continue;
        }
        local->SetOutlierDetectorStatus(*status);
        (void)local->UnDetecting();
      } else if (name == PropertyDynamicWeight) {
        // Accepts an unsigned weight or an int that is not negative: int 0 sets weight 0, while
        // int -1 leaves the weight empty and the property is ignored with an error in the log.
        std::optional<uint32_t> weight;
        if (const auto* w = std::any_cast<uint32_t>(&value)) weight = *w;
        if (const auto* w = std::any_cast<int>(&value); w != nullptr && *w >= 0) weight = static_cast<uint32_t>(*w);
        if (!weight) {
          if (auto* l = BaseLog()) l->Errorf("instance {}: {} holds no weight, ignored", element.ID, name);
          continue;
        }
        local->SetDynamicWeight(static_cast<int>(*weight));
        // Lists are matched by pointer, not by service name. Three elements of one list with
        // weights 50, 100 and 0 thus give one map of three entries and a single update after the
        // loop.
        auto it = std::find_if(weights.begin(), weights.end(), [&](const auto& w) { return w.first == list; });
        if (it == weights.end()) it = weights.insert(weights.end(), {list, {}});
        it->second[element.ID] = *weight;
      }
    }
    // Done once per element, after its properties are applied, so the clusters are rebuilt with
    // the new breaker status in place.
    if (breakerChanged) list->ReloadServiceClusters();
  }
  for (auto& [list, map] : weights) {
    // The list was made non-const by its converter and is published as const; the weight record
    // is its one part meant to change afterwards (under its own lock).
    if (const_cast<ServiceInstancesInProto&>(*list).UpdateDynamicWeight(map)) list->ReloadServiceClusters();
  }
  return cx_common::Ok();
}

// Marks an entry as watched, which makes eliminateExpiredCache pass over it however long it is
// idle. The key must have been loaded before, as no entry is created here.
cx_common::Status LocalCache::WatchService(const model::ServiceEventKey& key) {
  if (Entry entry = EntryOf(key)) {
    (void)entry->MarkServiceWatched();
    return cx_common::Ok();
  }
  return cx_common::Fail(
      model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "no key in serviceMap {}", key.String()));
}

// ---- answer handlers ----

common::CacheHandlers LocalCache::HandlersOf(model::EventType type) {
  // Builds the functions through which an entry reaches back into the registry: compare an answer,
  // convert it, and remove the key. They hold a raw this pointer, so they must not be called after
  // the registry is gone.
  common::CacheHandlers h;
  h.CompareMessage = CompareDiscoverResponse;
  h.OnEventDeleted = [this](const model::ServiceEventKey& key, const RegistryValuePtr& cached) { deleteService(key, cached); };
  switch (type) {
    case model::EventInstances:
      h.MessageToCacheValue = [this](const RegistryValuePtr& cached, const std::shared_ptr<v1::DiscoverResponse>& answer,
                                     const std::shared_ptr<model::local::ServiceLocalValue>& svc, bool cacheLoaded) {
        return messageToServiceInstances(cached, answer, svc, cacheLoaded);
      };
      // postServiceInstanceUpdated: nothing to do after an instance update.
      h.PostCacheUpdated = [](const model::ServiceEventKey&, const RegistryValuePtr&, common::CachedStatus) {};
      break;
    case model::EventRouting:
    case model::EventRateLimiting:
      h.MessageToCacheValue = [this, type](const RegistryValuePtr&, const std::shared_ptr<v1::DiscoverResponse>& answer,
                                           const std::shared_ptr<model::local::ServiceLocalValue>&, bool cacheLoaded) {
        return messageToServiceRule(type, answer, cacheLoaded);
      };
      break;
    default:
      // Serves mesh configuration, mesh and service lists. The type is captured by value because
      // the lambda runs long after this function has returned.
      h.MessageToCacheValue = [this, type](const RegistryValuePtr&, const std::shared_ptr<v1::DiscoverResponse>& answer,
                                           const std::shared_ptr<model::local::ServiceLocalValue>&, bool cacheLoaded) {
        return messageToOther(type, answer, cacheLoaded);
      };
      break;
  }
  return h;
}

std::shared_ptr<model::local::DefaultInstanceLocalValue> LocalCache::CreateDefaultInstanceLocalValue(const std::string&) {
  auto value = model::local::NewInstanceLocalValue();
  // Subscribers (the breakers) attach their windows before the value is shared.
  Raise(model::OnInstanceLocalValueCreated, value);
  return value;
}

std::shared_ptr<model::RegistryValue> LocalCache::messageToServiceInstances(
    const RegistryValuePtr& cached, const std::shared_ptr<v1::DiscoverResponse>& answer,
    const std::shared_ptr<model::local::ServiceLocalValue>& svcLocalValue, bool cacheLoaded) {
  // Routers and balancer are looked up by the service named in the answer, not by the key of the
  // entry. Without an answer the defaults are kept.
  SvcPluginValues values;
  if (answer) {
    if (auto found = PluginValuesOf({answer->service().namespace_().value(), answer->service().name().value()}))
      values = std::move(*found);
  }
  // Null when nothing was cached, as on a load from a file; each id the maker is asked for then
  // gets a new local value. With a cached list holding "a" and "b" and an answer listing "b" and
  // "c", "b" keeps its value and "c" gets a new one.
  auto old = std::dynamic_pointer_cast<const ServiceInstancesInProto>(cached);
  auto maker = [&](const std::string& id) -> model::pb::InstanceLocalValuePtr {
    // Breaker state, windows and dynamic weight carry over for an instance that stays.
    if (old)
      if (auto local = old->GetInstanceLocalValue(id)) return local;
    return CreateDefaultInstanceLocalValue(id);
  };
  auto list = model::pb::NewServiceInstancesInProto(answer, maker, std::move(values), svcLocalValue, clock_);
  SetCacheLoaded(list, cacheLoaded);
  return list;
}

// Builds a rate-limit or routing rule and validates it before it is published. A rule that fails
// is logged and returned all the same, so the entry has a value and a revision to compare the next
// answer with.
std::shared_ptr<model::RegistryValue> LocalCache::messageToServiceRule(model::EventType type,
                                                                       const std::shared_ptr<v1::DiscoverResponse>& answer,
                                                                       bool cacheLoaded) {
  cx_common::Status st = cx_common::Ok();
  std::shared_ptr<model::pb::RuleValueBase> rule;
  if (type == model::EventRateLimiting) {
    auto v = std::make_shared<model::pb::ServiceRateLimitRuleInProto>(answer, rateLimiters_);
    st = v->ValidateAndBuildCache();
    rule = v;
  } else {
    auto v = std::make_shared<model::pb::ServiceRuleInProto>(answer);
    st = v->ValidateAndBuildCache();
    rule = v;
  }
  if (!st) {
    if (auto* l = BaseLog())
      l->Errorf("fail to validate service rule for service {}, namespace {}, error is {}", rule->GetService(),
                rule->GetNamespace(), st.error().Text());
  }
  SetCacheLoaded(rule, cacheLoaded);
  return rule;
}

// The last branch takes whatever is neither mesh configuration nor mesh, which in the handler
// table leaves only the service list. The level checks keep the log arguments, among them the
// revision, from being computed when debug output is off.
std::shared_ptr<model::RegistryValue> LocalCache::messageToOther(model::EventType type,
                                                                 const std::shared_ptr<v1::DiscoverResponse>& answer,
                                                                 bool cacheLoaded) {
  log::Logger* l = BaseLog();
  if (type == model::EventMeshConfig) {
    auto v = std::make_shared<model::pb::MeshConfigProto>(answer);
    SetCacheLoaded(v, cacheLoaded);
    if (l && l->IsLevelEnabled(log::DebugLog)) l->Debugf("messageToMeshConfig {} revision {}", v->GetService(), v->GetRevision());
    return v;
  }
  if (type == model::EventMesh) {
    auto v = std::make_shared<model::pb::MeshProto>(answer);
    SetCacheLoaded(v, cacheLoaded);
    if (l && l->IsLevelEnabled(log::DebugLog)) l->Debugf("messageToMesh {} revision {}", v->GetService(), v->GetRevision());
    return v;
  }
  auto v = std::make_shared<model::pb::ServicesProto>(answer);
  SetCacheLoaded(v, cacheLoaded);
  if (l && l->IsLevelEnabled(log::DebugLog)) l->Debugf("messageToServices {} revision {}", v->GetService(), v->GetRevision());
  return v;
}

// ---- removal and the service set ----

void LocalCache::deleteService(const model::ServiceEventKey& key, const RegistryValuePtr&) {
  // Removes a key completely, both for a failed registration and for expiry. The connector is told
  // first, then the map entry and the service set record go, and last the files are queued for
  // deletion.
  if (auto* l = BaseLog()) l->Infof("{}, deregister {}", GetSDKContextID(), key.String());
  if (connector_ != nullptr) (void)connector_->DeRegisterServiceHandler(key);  // removed all the same
  serviceMap_.Delete(key);
  deleteServiceFromSet(key);
  // The answer may have been saved in either format, so both names are queued. A deletion takes
  // the place of a save still waiting under the same name, which keeps the old answer from being
  // written after the key is gone.
  for (std::string_view version : {"v1", "v2"}) {
    persistTasks_.Store(common::ServiceEventKeyToFileName(key.Key.Namespace, key.Key.Service, key.Type, version),
                        persistTask{persistOpType::del, nullptr, {}});
  }
}

void LocalCache::addServiceToSet(const model::ServiceEventKey& key) {
  // Only instance keys count, so a service for which nothing but rules was loaded does not show up
  // in GetServices.
  if (key.Type != model::EventInstances) return;
  std::unique_lock lock(servicesMutex_);
  services_.insert(key.Key);
}

void LocalCache::deleteServiceFromSet(const model::ServiceEventKey& key) {
  // The mirror of addServiceToSet: removing a rule must not drop a service whose instances are
  // still held.
  if (key.Type != model::EventInstances) return;
  std::unique_lock lock(servicesMutex_);
  services_.erase(key.Key);
}

// ---- persistence ----

void LocalCache::PersistMessage(const std::string& file, std::shared_ptr<const google::protobuf::Message> message) {
  // Queues a save under the file's name and replaces any task waiting there, so only the newest
  // message gets written. The message is shared with the persistence pass and must not be changed
  // after the call.
  if (!message) return;
  if (!PersistenceEnabled()) {
    // The type only: answers carry tokens, which no log line shows.
    if (auto* l = BaseLog())
      l->Infof("persistence disabled, skip write message: {} ({})", file, message->GetTypeName());
    return;
  }
  persistTasks_.Store(file, persistTask{persistOpType::save, std::move(message), {}});
}

cx_common::Status LocalCache::PersistMessage(const std::string& file, const google::protobuf::Message& message) {
  // The caller keeps its message and may change or free it before the next pass, so a copy is
  // queued. New() creates an object of the same concrete type. Ok here means the call was
  // accepted, not that the file was written.
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  PersistMessage(file, std::shared_ptr<const google::protobuf::Message>(std::move(copy)));
  return cx_common::Ok();
}

// Reads at once on the calling thread, without the task queue. With persistence off, Ok is
// returned and the message is left untouched, so Ok alone does not prove that anything was read.
cx_common::Status LocalCache::LoadPersistedMessage(const std::string& file, google::protobuf::Message* message) {
  if (!PersistenceEnabled() || !cachePersistHandler_ || message == nullptr) return cx_common::Ok();
  return cachePersistHandler_->LoadMessageFromFile(file, message);
}

void LocalCache::loadServiceMessage(const model::ServiceEventKey& key) {
  if (!PersistenceEnabled()) {
    if (auto* l = BaseLog()) l->Infof("persistence disabled, skip load message");
    return;
  }
  const std::string text = key.String();
  if (auto* l = BaseLog()) l->Infof("start to add load cache task for {}", text);
  // Stored under the text of the key, while saves and deletions use file names. The read task also
  // carries the key itself, because loadFromFile needs it to find the entry.
  persistTasks_.Store(text, persistTask{persistOpType::load, nullptr, key});
}

void LocalCache::handlePersistenceTasks() {
  if (!PersistenceEnabled() || !cachePersistHandler_) return;
  // Performs the queued file work outside the threads that load services or receive answers. The
  // run context is checked before each task, so Destroy waits at most for the one in progress.
  persistTasks_.Range([this](const std::string& name, const persistTask&) {
    if (runCtx_->Done()) return false;
    // Taken out together with its removal: a task stored meanwhile replaced this one, and one
    // stored from now on waits for the next pass.
    std::optional<persistTask> task = persistTasks_.LoadAndDelete(name);
    // Another thread may have taken the task since the walk reached its name; there is nothing to
    // do then and the walk goes on.
    if (!task) return true;
    switch (task->op) {
      case persistOpType::save:
        if (task->protoMsg) cachePersistHandler_->SaveMessageToFile(name, *task->protoMsg);
        break;
      case persistOpType::del: cachePersistHandler_->DeleteCacheFromFile(name); break;
      case persistOpType::load: loadFromFile(task->svcKey); break;
    }
    return true;
  });
}

// Fills an entry from its saved file as a stand-by until the server answers. The entry may have
// been removed since the task was queued, and it is not created anew.
void LocalCache::loadFromFile(const model::ServiceEventKey& key) {
  std::optional<common::CacheFileInfo> info = cachePersistHandler_->LoadPersistedServiceOfKey(key);
  if (!info || !info->HandleMsg) return;  // the handler has logged why
  Entry entry = EntryOf(key);
  if (!entry) {
    if (auto* l = BaseLog()) l->Warnf("cacheObject for {} not exists", key.String());
    return;
  }
  const common::CacheHandlers& handlers = eventToCacheHandlers_.at(key.Type);
  // The conversion runs inside the callback so that the file value is placed only if the entry is
  // still empty. Cached is passed as null, as there is no earlier list to take local values from,
  // and the final true marks the value as coming from a file.
  const bool stored = entry->SetValueIfEmpty([&]() -> RegistryValuePtr {
    std::shared_ptr<model::RegistryValue> value =
        handlers.MessageToCacheValue(nullptr, info->HandleMsg, entry->GetServiceLocalValue(), true);
    // A list from a watch answer keeps it, so that the next increment can be merged into it.
    if (auto* list = dynamic_cast<ServiceInstancesInProto*>(value.get())) {
      if (auto watch = std::dynamic_pointer_cast<const v2::WatchRsp>(info->RealMsg)) list->SetCacheResponse(std::move(watch));
    }
    return value;
  });
  if (!stored) return;  // the server answered first
  // The age is taken on the client's clock, as every other period of the registry is.
  const auto age = clock_->WallNow() - std::chrono::file_clock::to_sys(info->ModTime);
  // With an interval of 60 seconds, a file 45 seconds old may be served by itself if
  // startUseFileCache_ is set. One that is 61 seconds old is stored all the same, but until the
  // server answers, only lookups that accept cached data see it.
  const bool young = age <= cacheFromPersistAvailableInterval_;
  if (young) (void)entry->MarkCachePersistentAvailable();
  if (auto* l = BaseLog()) {
    const auto modified = std::chrono::file_clock::to_sys(info->ModTime);
    l->Infof("load message for {} from file {}, cache file modify time: {}, direct available: {} \n", key.String(),
             common::ServiceEventKeyToFileName(key.Key.Namespace, key.Key.Service, key.Type,
                                               info->RealMsg && dynamic_cast<const v2::WatchRsp*>(info->RealMsg.get()) ? "v2" : "v1"),
             cx_common::FormatRFC3339(std::chrono::time_point_cast<cx_common::WallTime::duration>(modified)), young);
  }
}

// ---- expiry and the periodic log ----

void LocalCache::eliminateExpiredCache() {
  // The time is read once, so the whole pass measures against the same moment. Each entry's idle
  // time is the span since its last visit.
  const int64_t now = UnixNanos(clock_->WallNow());
  const int64_t expireNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(serviceExpireTime_).count();
  serviceMap_.Range([&](const model::ServiceEventKey& key, const Entry& entry) {
    if (serverServicesSet_.contains(key.Key)) return true;  // system services never expire
    int64_t last = entry->LastVisitTime().load(std::memory_order_relaxed);
    const int64_t idle = now - last;
    if (idle < 0) {
      // The clock went back: idle time starts again from now.
      (void)entry->LastVisitTime().compare_exchange_strong(last, now, std::memory_order_relaxed);
      return true;
    }
    if (entry->IsServiceWatched()) {
      if (auto* l = BaseLog()) l->Debugf("{} serviceIsWatched, can not expire", key.Key.String());
      return true;
    }
    // An entry stays while its idle time is below the limit: with 30 seconds, one idle for 29
    // stays and one idle for exactly 30 goes.
    if (idle < expireNanos) return true;
    if (auto* l = BaseLog())
      l->Infof("{} expired, lastVisited: {}, serviceExpireTime\uFF1A{}", key.String(), LocalTimeText(last),
               model::DurationText(serviceExpireTime_));
    // Taken before the removal, because the event raised below still has to carry the last value.
    // An entry that never received one is removed without an event.
    RegistryValuePtr value = entry->LoadValue(false);
    eventToCacheHandlers_.at(key.Type).OnEventDeleted(key, value);
    if (value) {
      std::any diff;
      if (key.Type == model::EventRateLimiting) {
        const auto* rules = dynamic_cast<const model::pb::ServiceRateLimitRuleInProto*>(value.get());
        // Compares the last rules with nothing, so subscribers learn that the rules went away. For
        // other types the difference stays empty.
        diff = common::CalcRateLimitDiffInfo(rules != nullptr ? rules->GetMessage() : nullptr, nullptr);
      }
      Raise(model::OnServiceDeleted, model::ServiceEventObject{key, value, std::any{}, std::move(diff)});
    }
    return true;
  });
}

void LocalCache::logServiceMap() {
  // Reports entries that still have no value, with their creation time and whether they were
  // registered, which helps to find keys that wait for an answer. It changes nothing in the map.
  serviceMap_.Range([&](const model::ServiceEventKey& key, const Entry& entry) {
    if (entry->LoadValue(false)) return true;
    if (auto* l = BaseLog())
      l->Warnf("{}, logServiceMap: {} cacheObject has nil value, createTime, {}, hasRegistered, {}", GetSDKContextID(),
               key.String(), cx_common::FormatRFC3339(entry->GetCreateTime()), entry->IsRegistered() ? 1 : 0);
    return true;
  });
}

// Makes LocalCache available as a LocalRegistry plugin in the given registry; the instance becomes
// usable only after its Init.
void RegisterPlugin(Registry& registry) { registry.RegisterConfigurablePlugin<LocalRegistry, LocalCache>(); }

}  // namespace vestrel::plugin::localregistry::inmemory
