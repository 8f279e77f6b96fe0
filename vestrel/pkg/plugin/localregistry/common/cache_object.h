// The local registry's entry for one service event key (namespace, service, event type): it
// decides what each registry answer does to the cached value (store it, confirm it, keep it
// against an empty push, delete the key, or log and ignore), merges incremental instance answers
// into the last whole list and checks the result against the server's digest, requests the cache
// file of every value it stores, raises the service added, updated and deleted events, and wakes
// the callers waiting for the key's answer.
//
// Safe for concurrent use: answers are handled on the connector's task while any task reads.
// The value is one atomically replaced pointer (readers take no lock); stores are serialised by
// a mutex; every flag goes from 0 to 1 once, by compare-and-swap where it guards a one-time step
// (the added event, the deletion, the invalidation). Event subscribers run on the raising task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/atomic_shared.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/model/types.h"

namespace google::protobuf {
class Message;
}
namespace api::v1::model {
class DiscoverResponse;
class MeshConfig;
class MeshResource;
class RateLimit;
}  // namespace api::v1::model
namespace api::v2::model {
class WatchRsp;
}

namespace vestrel::plugin::localregistry::common {

using RegistryValuePtr = std::shared_ptr<const model::RegistryValue>;

// The separator and layout of mesh-configuration keys: "mesh_resource" SEP mesh id SEP type URL.
inline constexpr std::string_view MeshKeySpliter = "MESHa071a34fecSPLITER";
inline constexpr std::string_view MeshPrefix = "mesh_resource";
inline constexpr size_t MeshKeyLen = 3;

// What the registry's comparison found between the cached value and an answer.
enum class CachedStatus : int {
  CacheNotExists = 1,
  CacheChanged = 2,
  CacheNotChanged = 3,
  CacheEmptyButNoData = 4,
  CacheNotMatch = 5,
};
// The status's name; empty for a value outside the table.
std::string_view CachedStatusString(CachedStatus status);

// One registry answer for a key. HandleValue is always the version-1 form; RealValue the answer
// as received (the same version-1 answer, or the version-2 watch answer it came from).
struct ServiceEvent {
  model::ServiceEventKey Key;
  std::shared_ptr<::api::v1::model::DiscoverResponse> HandleValue;
  std::optional<cx_common::Error> Error;
  std::shared_ptr<const google::protobuf::Message> RealValue;
};

// What the connector's update task asks of the key's entry.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual std::string GetBusiness() const = 0;
  virtual ::api::v1::model::MeshConfig GetMeshConfig() const = 0;
  virtual ::api::v1::model::MeshResource GetMeshResource() const = 0;
  virtual std::string GetRevision() const = 0;
  virtual std::string GetTag() const = 0;
  virtual bool IsServiceSupportIncrement() const = 0;
  // Handles one answer; true when the key was deleted (the connector then drops its task).
  virtual bool OnServiceUpdate(ServiceEvent event) = 0;
};

struct CompareResult {
  CachedStatus Status = CachedStatus::CacheNotExists;
  std::string OldRevision;
  std::string NewRevision;
};

// The four answer handlers of the key's event type, supplied by the registry.
struct CacheHandlers {
  std::function<CompareResult(const RegistryValuePtr& cached, const ::api::v1::model::DiscoverResponse& answer,
                              const model::ServiceEventKey& key)>
      CompareMessage;
  // Builds the value of an answer; `cacheLoaded` marks a value from a cache file. The value is
  // still private to the caller, which may finish it before publishing.
  std::function<std::shared_ptr<model::RegistryValue>(const RegistryValuePtr& cached,
                                                      const std::shared_ptr<::api::v1::model::DiscoverResponse>& answer,
                                                      const std::shared_ptr<model::local::ServiceLocalValue>& svcLocalValue,
                                                      bool cacheLoaded)>
      MessageToCacheValue;
  std::function<void(const model::ServiceEventKey& key, const RegistryValuePtr& cached)> OnEventDeleted;
  // May be empty.
  std::function<void(const model::ServiceEventKey& key, const RegistryValuePtr& value, CachedStatus status)> PostCacheUpdated;
};

// What an entry needs of the local registry that owns it.
class CacheOwner {
 public:
  virtual ~CacheOwner() = default;
  // The client's context id, for log lines.
  virtual std::string GetSDKContextID() const = 0;
  virtual bool PushEmptyProtection() const = 0;
  // Queues the write of a cache file and returns at once. The message is not changed afterwards.
  virtual void PersistMessage(const std::string& file, std::shared_ptr<const google::protobuf::Message> message) = 0;
  // The subscribers of a plugin event type; empty when none.
  virtual std::vector<model::PluginEventHandler> GetEventSubscribers(model::PluginEventType type) const = 0;
  virtual cx_common::ClockPtr GetClock() const = 0;
};

// The merge of an increment into a whole list: the increment's live instances in order (an
// instance marked "internal-deleted"="true" only removes), then the base's instances of other
// ids. The result has type INSTANCE and the increment's code, info and service.
std::shared_ptr<::api::v2::model::WatchRsp> CalculateIncrementResponce(const ::api::v2::model::WatchRsp& base,
                                                                       const ::api::v2::model::WatchRsp& increment);
// SHA-1 hex over the service revision of the increment tags, then the instance revisions in
// byte order. 1013 "service revision does not exist" without one.
cx_common::Result<std::string> CalculateDataRevision(const ::api::v2::model::WatchRsp& answer);

// Rate-limit and mesh differences between two rule sets (either may be absent).
model::RateLimitDiffInfo CalcRateLimitDiffInfo(const ::api::v1::model::RateLimit* oldRules,
                                               const ::api::v1::model::RateLimit* newRules);
model::MeshResourceDiffInfo CalcMeshResourceDiffInfo(const ::api::v1::model::MeshConfig* oldConfig,
                                                     const ::api::v1::model::MeshConfig* newConfig);

// The statistics sample of an instance whose breaker state changed: the instance and its state
// before the change.
class CircuitBreakGauge final : public model::EmptyInstanceGauge {
 public:
  CircuitBreakGauge(model::InstancePtr changeInstance, model::CircuitBreakerStatusPtr previousCBStatus)
      : changeInstance_(std::move(changeInstance)), previousCBStatus_(std::move(previousCBStatus)) {}
  model::CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return previousCBStatus_; }
  model::InstancePtr GetCalledInstance() const override { return changeInstance_; }
  // 1001 "empty change instance" without an instance.
  cx_common::Status Validate() const override;

 private:
  model::InstancePtr changeInstance_;
  model::CircuitBreakerStatusPtr previousCBStatus_;
};

class CacheObject final : public EventHandler {
 public:
  // `owner` must outlive the entry.
  CacheObject(CacheHandlers handlers, CacheOwner& owner, model::ServiceEventKey key);
  CacheObject(const CacheObject&) = delete;
  CacheObject& operator=(const CacheObject&) = delete;

  std::string GetBusiness() const override;
  ::api::v1::model::MeshConfig GetMeshConfig() const override;
  ::api::v1::model::MeshResource GetMeshResource() const override;
  std::string GetRevision() const override;
  std::string GetTag() const override;
  bool IsServiceSupportIncrement() const override;
  bool OnServiceUpdate(ServiceEvent event) override;

  // The value or none; a caller's lookup renews the visit time, written only when the owner's
  // clock has moved since the last write (the client's clock moves every 10 ms), so that lookups
  // of a hot service from many threads do not all write one cache line. The first read that
  // finds a value raises the service added event, whoever reads: a caller, the registry, or the
  // connector asking for the revision of its next request.
  RegistryValuePtr LoadValue(bool updateVisitTime) const;
  // Stores under the store mutex (the registry's cache-file load stores through it too).
  void SetValue(RegistryValuePtr value);
  // Under the store mutex: when no value is stored, stores what `make` gives and answers true;
  // otherwise leaves the value (a server answer) alone and answers false without calling it.
  bool SetValueIfEmpty(const std::function<RegistryValuePtr()>& make);
  // The first call records the error with the notifier and wakes the waiters; later calls do
  // nothing.
  void MakeInValid(const cx_common::Error& error);
  bool IsInValid() const { return inValid_.load(std::memory_order_acquire) != 0; }
  model::Notifier& GetNotifier() { return notifier_; }

  const model::ServiceEventKey& GetServiceEventKey() const { return key_; }
  const std::shared_ptr<model::local::DefaultServiceLocalValue>& GetServiceLocalValue() const { return svcLocalValue_; }
  cx_common::WallTime GetCreateTime() const { return createTime_; }
  // Unix nanoseconds of the last caller read.
  std::atomic<int64_t>& LastVisitTime() { return lastVisitTime_; }
  bool HasRemoteUpdated() const { return hasRemoteUpdated_.load(std::memory_order_acquire) != 0; }
  bool HasDeleted() const { return hasDeleted_.load(std::memory_order_acquire) != 0; }
  // The flags the registry sets; each goes from 0 to 1 once, true for the caller that set it.
  bool MarkRegistered() { return SetOnce(hasRegistered_); }
  bool IsRegistered() const { return hasRegistered_.load(std::memory_order_acquire) != 0; }
  bool MarkCachePersistentAvailable() { return SetOnce(cachePersistentAvailable_); }
  bool IsCachePersistentAvailable() const { return cachePersistentAvailable_.load(std::memory_order_acquire) != 0; }
  bool MarkServiceWatched() { return SetOnce(serviceIsWatched_); }
  bool IsServiceWatched() const { return serviceIsWatched_.load(std::memory_order_acquire) != 0; }

 private:
  static bool SetOnce(std::atomic<uint32_t>& flag) {
    uint32_t expected = 0;
    return flag.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  bool HandleUpdateError(const cx_common::Error& error);
  void HandleUpdate(ServiceEvent& event);
  cx_common::Status ProcessEventData(ServiceEvent& event);
  void ExecuteUpdateEvent(const RegistryValuePtr& newValue, const RegistryValuePtr& oldValue);
  void Raise(model::PluginEventType type, model::ServiceEventObject object) const;
  std::any DiffOf(const RegistryValuePtr& oldValue, const RegistryValuePtr& newValue) const;
  std::vector<std::string> MeshKeyParts() const;
  int64_t UnixNanos() const;

  CacheHandlers handlers_;
  CacheOwner& owner_;
  const model::ServiceEventKey key_;
  cx_common::ClockPtr clock_;
  cx_common::AtomicSharedPtr<const model::RegistryValue> value_;
  std::mutex valueStoreMutex_;
  std::shared_ptr<model::local::DefaultServiceLocalValue> svcLocalValue_;
  cx_common::WallTime createTime_;
  mutable std::atomic<int64_t> lastVisitTime_{0};
  model::Notifier notifier_;
  std::atomic<uint32_t> inValid_{0};
  std::atomic<uint32_t> hasRemoteUpdated_{0};
  std::atomic<uint32_t> hasRegistered_{0};
  std::atomic<uint32_t> hasDeleted_{0};
  mutable std::atomic<uint32_t> hasNotifyServiceAdded_{0};
  std::atomic<uint32_t> cachePersistentAvailable_{0};
  std::atomic<uint32_t> serviceIsWatched_{0};
};

}  // namespace vestrel::plugin::localregistry::common
