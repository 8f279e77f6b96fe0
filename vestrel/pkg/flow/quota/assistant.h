// The front of the client's distributed rate limiter (FlowQuotaAssistant): GetQuota matches a
// service's rate-limit rules against the request's labels over up to three levels (a rule, one
// of its children, one of that child's children), keeps one window per matched rule and label
// key, and answers with a level future that takes quota from the deepest rule's window first
// and gives it back when a later level refuses. Windows live in one bounded cache shared by all
// services; the task "quota-metric" keeps global windows in sync with the rate-limit servers,
// and rule events remove the windows of old rule revisions.
//
// Safe for concurrent use: GetQuota from any number of threads, events from the registry's
// event threads, the task from its own runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/quota/window.h"
#include "vestrel/pkg/metric/lru/lru.h"
#include "vestrel/pkg/model/quota.h"

namespace vestrel::log {
class Logger;
}
namespace vestrel::model {
class ValueContext;
}
namespace vestrel::plugin {
class Supplier;
}
namespace vestrel::plugin::localregistry {
class LocalRegistry;
}
namespace vestrel::flow::schedule {
class taskRoutine;
}
namespace vestrel::flow::data {
class CacheValueQuery;
}

namespace vestrel::flow::quota {

inline constexpr std::chrono::seconds MinExpireFactor{1};
inline constexpr int MaxRuleLevel = 3;
inline constexpr char kQuotaMetricTaskName[] = "quota-metric";
inline constexpr std::chrono::milliseconds kQuotaMetricPeriod{10};
// Where the client's value context holds its assistant (a FlowQuotaAssistant*), for the record
// reporter's passes; none while rate limiting is not set up.
inline constexpr char kContextKeyQuotaAssistant[] = "flowQuotaAssistant";

// What the assistant works with; the engine's start-up fills it from the client's plugins.
struct AssistantEnv {
  // Gauges and the connector's call results go here; it outlives the assistant.
  model::Engine* engine = nullptr;
  // Rate-limiter plugins and event subscribers.
  plugin::Supplier* supplier = nullptr;
  // The client id of init requests.
  model::ValueContext* valueCtx = nullptr;
  // Rate-limit rules and instance lists.
  plugin::localregistry::LocalRegistry* registry = nullptr;
  std::shared_ptr<plugin::serverconnector::AsyncRateLimitConnector> connector;
  cx_common::ClockPtr clock;      // null: the system clock
  log::Logger* base = nullptr;     // null: the client's base logger
  log::Logger* network = nullptr;  // null: the client's network logger
  // The engine's resource loading (flow::Engine::SyncGetResources): a request's rate-limit rule
  // from the cache, else loaded and awaited under the request's control parameters. None: the
  // rule is read from `registry` directly.
  std::function<cx_common::Status(data::CacheValueQuery&)> loadResources = nullptr;
};

// Three-level matching of `rules` (a rate-limit rule value) against `labels`: the matched chain,
// top level first. A value with a validation error fails with 1011.
cx_common::Result<std::vector<std::shared_ptr<const api::v1::model::Rule>>> MatchRules(
    const std::shared_ptr<const model::pb::ServiceRateLimitRuleInProto>& rules, const model::StringMap& labels);

class FlowQuotaAssistant {
 public:
  FlowQuotaAssistant() = default;
  ~FlowQuotaAssistant();
  FlowQuotaAssistant(const FlowQuotaAssistant&) = delete;
  FlowQuotaAssistant& operator=(const FlowQuotaAssistant&) = delete;

  // Reads the provider's "rateLimit" section; with "enable" false nothing else is set up. The
  // supplier must not be initialised yet (the rule events are subscribed here).
  cx_common::Status Init(const config::ConfigurationImpl& cfg, AssistantEnv env);
  // The same, with the server connector and the local registry the configuration names, taken
  // from the supplier.
  cx_common::Status Init(model::Engine* engine, const config::ConfigurationImpl& cfg, plugin::Supplier* supplier,
                         model::ValueContext* valueCtx,
                         std::function<cx_common::Status(data::CacheValueQuery&)> loadResources = {});

  cx_common::Result<std::unique_ptr<model::QuotaLevelFuture>> GetQuota(CommonRateLimitRequest& request);

  RateLimitWindowSetPtr GetRateLimitWindowSet(const model::ServiceKey& key, bool create);
  // The set of the key (made when absent) and the window of the rule and labels, or none.
  std::pair<RateLimitWindowSetPtr, RateLimitWindowPtr> GetRateLimitWindow(const model::ServiceKey& key,
                                                                          const api::v1::model::Rule& rule,
                                                                          const std::string& labels);
  void DeleteRateLimitWindowSet(const model::ServiceKey& key);
  int CountRateLimitWindowSet() const;
  // A snapshot.
  std::map<model::ServiceKey, RateLimitWindowSetPtr> GetAllWindowSets() const;

  cx_common::Status OnServiceUpdated(const model::PluginEvent& event);
  cx_common::Status OnServiceDeleted(const model::PluginEvent& event);

  void Destroy();
  bool IsDestroyed() const { return destroyed_.load(std::memory_order_acquire) == 1; }
  int32_t GetWindowCount() const { return windowCount_.load(std::memory_order_acquire); }
  void AddWindowCount() { windowCount_.fetch_add(1, std::memory_order_acq_rel); }
  void DelWindowCount() { windowCount_.fetch_sub(1, std::memory_order_acq_rel); }
  schedule::TaskValues* TaskValues() const { return taskValues_; }

  bool Enabled() const { return enable_; }
  model::Engine* Engine() const { return env_.engine; }
  plugin::Supplier* Supplier() const { return env_.supplier; }
  model::ValueContext* ValueCtx() const { return env_.valueCtx; }
  plugin::serverconnector::AsyncRateLimitConnector* Connector() const { return env_.connector.get(); }
  const cx_common::ClockPtr& Clock() const { return clock_; }
  int64_t NowMilli() const;
  log::Logger& BaseLog() const;
  log::Logger& NetworkLog() const;
  using WindowCache = metric::lru::LRUCache<uint64_t, RateLimitWindowPtr>;
  WindowCache& Cache() const { return *windowCache_; }
  int64_t PurgeIntervalMilli() const { return purgeIntervalMilli_; }
  std::chrono::milliseconds ExpireFactor() const { return expireFactor_; }
  bool DegradeWithTotalToken() const { return degradeWithTotalToken_; }
  const model::ServiceKey& RemoteClusterByConfig() const { return remoteClusterByConfig_; }
  int MaxWindowSize() const { return maxWindowSize_; }

 private:
  cx_common::Result<std::vector<RateLimitWindowPtr>> LookupRateLimitWindows(CommonRateLimitRequest& request);
  cx_common::Status LoadRules(CommonRateLimitRequest& request);
  uint32_t SelectableInstances(const model::ServiceKey& key) const;
  void OnWindowEvicted(const RateLimitWindowPtr& window);

  std::atomic<uint32_t> destroyed_{0};
  bool enable_ = false;
  AssistantEnv env_;
  cx_common::ClockPtr clock_ = cx_common::SystemClock();
  mutable std::mutex mutex_;
  cx_common::ConcurrentMap<model::ServiceKey, RateLimitWindowSetPtr, config::ServiceKeyHash> svcToWindowSet_;
  std::unique_ptr<WindowCache> windowCache_;
  std::shared_ptr<schedule::taskRoutine> task_;
  schedule::TaskValues* taskValues_ = nullptr;
  model::ServiceKey remoteClusterByConfig_;
  std::atomic<int32_t> windowCount_{0};
  int maxWindowSize_ = 0;
  int64_t purgeIntervalMilli_ = 0;
  std::chrono::milliseconds expireFactor_{0};
  bool degradeWithTotalToken_ = false;
};

}  // namespace vestrel::flow::quota
