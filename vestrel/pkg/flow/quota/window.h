// The rate-limit windows: a window is one rule applied to one label combination of one service.
// It owns the rule's token buckets and the traffic-shaping bucket of the rule's rate-limiter
// plugin, and for a global rule its link to the rate-limit servers, through which the task
// "quota-metric" (RemoteQuotaCallBack) keeps it in sync.
//
// Windows are grouped by service in a RateLimitWindowSet and inside a set by rule revision in a
// WindowContainer, which holds only window IDs. Every window of a client also sits in the quota
// assistant's window cache under its ID; the cache decides which windows are alive, so a window
// that has left it is deleted even while a container still names its ID.
//
// Safe for concurrent use. Lock order: a set's updateMutex, then the window cache's lock, then
// a container's UpdateMutex; no container lock is held while the cache is called, and the
// cache's eviction callback takes only a container lock.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/flow/quota/bucket.h"
#include "vestrel/pkg/flow/quota/gauge.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/quota.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/ratelimiter/ratelimiter.h"
#include "vestrel/pkg/plugin/serverconnector/ratelimit.h"

namespace vestrel::model::pb {
class ServiceRateLimitRuleInProto;
}

namespace vestrel::flow::quota {

class FlowQuotaAssistant;
class RateLimitWindowSet;
class WindowContainer;

// How long a caller may wait for the rule to load, and how often it tries.
struct QuotaControlParam {
  cx_common::Duration Timeout = std::chrono::milliseconds(500);
  int MaxRetry = 0;
  cx_common::Duration RetryInterval = std::chrono::milliseconds(500);
};

// The engine-side quota request.
struct CommonRateLimitRequest {
  model::ServiceKey DstService;
  std::string Cluster;
  model::StringMap Labels;
  // The service's loaded rate-limit rules (set when the rules are loaded).
  std::shared_ptr<const model::pb::ServiceRateLimitRuleInProto> RateLimitRule;
  // Written by the assistant for each matched rule and handed to the rate-limiter plugin.
  plugin::ratelimiter::InitCriteria Criteria;
  QuotaControlParam ControlParam;
  uint32_t AcquireAmount = 0;

  // For each label key of the rule, "key:" and the request's value (empty when absent), or the
  // rule's pattern for a regex label when the rule combines regex values; the parts sorted and
  // joined with "|". Empty when the request has no labels.
  std::string FormatLabelToStr(const api::v1::model::Rule& rule) const;
};

enum WindowStatus : int64_t {
  Created = 0,
  Initializing = 1,
  Initialized = 2,
  Deleted = 3,
};

inline constexpr int64_t defaultReportInterval = 40;
inline constexpr int64_t defaultMinReportInterval = 2;
inline constexpr int64_t defaultMaxReportInterval = 1000;
// A global window the task has not processed for this long is out of sync.
inline constexpr int64_t SyncTimeout = 10000;

class RateLimitWindowImpl final : public RateLimitWindow,
                                  public plugin::serverconnector::RemoteWindow,
                                  public schedule::TaskValue,
                                  public std::enable_shared_from_this<RateLimitWindowImpl> {
 public:
  struct Token {};  // only NewRateLimitWindow makes windows
  RateLimitWindowImpl(Token, uint64_t id, std::shared_ptr<RateLimitWindowSet> set,
                      std::shared_ptr<const api::v1::model::Rule> rule, std::string labels);
  ~RateLimitWindowImpl() override;
  RateLimitWindowImpl(const RateLimitWindowImpl&) = delete;
  RateLimitWindowImpl& operator=(const RateLimitWindowImpl&) = delete;

  // Once: the first call moves the window to Initializing; a local window is then initialised
  // at once, a global one becomes an item of the task "quota-metric".
  void Init();
  // A future that takes `amount` tokens at its deadline, or a fixed refusal when the traffic
  // shaping refuses; the deadline is now plus the shaping's queue time in whole milliseconds.
  cx_common::Result<std::pair<model::QuotaFutureImplPtr, cx_common::TimePoint>> AllocateQuota(uint32_t amount);
  // Idle longer than its expire duration; logs when it is.
  bool Expired(int64_t nowMilli) const;
  // False when a global window's task has not processed it for SyncTimeout.
  bool CheckSyncStatus() const;
  cx_common::Status DoAsyncRemoteInit();
  cx_common::Status DoAsyncRemoteAcquire();
  metric::v2::RateLimitInitRequest InitializeRequest() const;
  void OnInstancesChanged(uint32_t count);
  // Runs the remote initialisation.
  void Process() { (void)DoAsyncRemoteInit(); }

  int64_t GetStatus() const { return status_.load(std::memory_order_acquire); }
  // Never changes Deleted.
  void SetStatus(int64_t status);
  bool CasStatus(int64_t from, int64_t to);
  // Final: the window left the cache.
  void MarkDeleted() { status_.store(Deleted, std::memory_order_release); }

  // RateLimitWindow
  const std::string& GetUniqueKey() const override { return uniqueKey_; }
  int64_t GetID() const override { return static_cast<int64_t>(ID); }
  const api::v1::model::Rule& GetRule() const override { return *Rule; }
  uint32_t InstanceCount() const override { return instanceCount_.load(std::memory_order_acquire); }
  model::Engine* GetEngine() const override;

  // RemoteWindow
  std::string GetLabels() const override { return Labels; }
  std::shared_ptr<plugin::serverconnector::RemoteMessageHandler> GetRemoteMessageHandler() const override {
    return communicationRecord_;
  }
  model::ServiceKey GetService() const override { return SvcKey; }
  bool IsExpired() const override { return GetStatus() == Deleted; }
  void OnInitResponse(const metric::v2::QuotaCounter& counter, plugin::serverconnector::LimitDuration duration,
                      int64_t serverTimeMilli) override;
  void OnReportResponse(const metric::v2::QuotaLeft& left, plugin::serverconnector::LimitDuration duration,
                        int64_t serverTimeMilli) override;

  // TaskValue: the two rules' revision texts compared.
  int CompareTo(const schedule::TaskValue& other) const override;
  bool EnsureDeleted(const schedule::TaskValue&) const override { return IsExpired(); }

  int64_t GetLastAccessTimeMilli() const { return lastAccessTimeMilli_.load(std::memory_order_acquire); }
  int64_t GetLastSyncTimeMilli() const { return lastWindowSyncTimeMill_.load(std::memory_order_acquire); }
  void SetLastSyncTimeMilli(int64_t ms) { lastWindowSyncTimeMill_.store(ms, std::memory_order_release); }
  std::chrono::milliseconds ExpireDuration() const { return expireDuration_; }
  model::ConfigMode GetConfigMode() const { return configMode_; }
  const model::ServiceKey& RemoteCluster() const { return remoteCluster_; }
  uint64_t HashValue() const { return hashValue_; }
  RemoteAwareQpsBucket& AllocatingBucket() const { return *allocatingBucket_; }
  const std::shared_ptr<WindowContainer>& Container() const { return container_; }
  FlowQuotaAssistant& Assistant() const;
  plugin::serverconnector::AsyncRateLimitConnector* AsyncRateLimitConnector() const;

  // Per-plugin data of the statistics reporters, keyed by plugin index. Filled only by the
  // window-created handlers, before the window is published; read freely afterwards.
  const std::any* GetPluginData(int32_t pluginIndex) const;
  void SetPluginData(int32_t pluginIndex, std::any value) { pluginData_[pluginIndex] = std::move(value); }

  const uint64_t ID;
  const std::shared_ptr<RateLimitWindowSet> WindowSet;
  const model::ServiceKey SvcKey;
  const std::string Labels;
  // Points into the service's rule value, which it keeps alive.
  const std::shared_ptr<const api::v1::model::Rule> Rule;

 private:
  friend cx_common::Result<std::shared_ptr<RateLimitWindowImpl>> NewRateLimitWindow(
      const std::shared_ptr<RateLimitWindowSet>&, const std::shared_ptr<const api::v1::model::Rule>&,
      const CommonRateLimitRequest&, const std::string&);
  friend class RateLimitWindowSet;

  void BuildRemoteConfigMode();
  int64_t NowMilli() const;
  LimitMode ShapingMode() const;
  cx_common::Result<plugin::serverconnector::RateLimitMsgSenderPtr> Sender() const;

  std::string uniqueKey_;
  uint64_t hashValue_ = 0;
  std::shared_ptr<plugin::serverconnector::RemoteMessageHandler> communicationRecord_;
  std::atomic<int64_t> lastWindowSyncTimeMill_{0};
  std::atomic<int64_t> lastAccessTimeMilli_{0};
  std::map<int32_t, std::any> pluginData_;
  std::chrono::milliseconds expireDuration_{0};
  plugin::ratelimiter::QuotaBucketPtr trafficShapingBucket_;
  std::shared_ptr<RemoteAwareQpsBucket> allocatingBucket_;
  model::ConfigMode configMode_ = model::ConfigQuotaLocalMode;
  model::ServiceKey remoteCluster_;
  std::atomic<int64_t> status_{Created};
  std::atomic<uint32_t> instanceCount_{1};
  std::shared_ptr<WindowContainer> container_;  // set before the window is published
};
using RateLimitWindowPtr = std::shared_ptr<RateLimitWindowImpl>;

// Makes a window for `rule` and `labels` in `set`: its ID, buckets, shaping bucket (the plugin
// the rule's action names), remote configuration and connector record; raises
// OnRateLimitWindowCreated. Nothing is stored anywhere.
cx_common::Result<RateLimitWindowPtr> NewRateLimitWindow(const std::shared_ptr<RateLimitWindowSet>& set,
                                                         const std::shared_ptr<const api::v1::model::Rule>& rule,
                                                         const CommonRateLimitRequest& request,
                                                         const std::string& labels);

// The windows of one rule revision, by ID.
class WindowContainer {
 public:
  explicit WindowContainer(std::weak_ptr<RateLimitWindowSet> set) : WindowSet(std::move(set)) {}
  WindowContainer(const WindowContainer&) = delete;
  WindowContainer& operator=(const WindowContainer&) = delete;

  // The container's windows that the cache still holds.
  std::vector<RateLimitWindowPtr> GetRateLimitWindows() const;
  // WindowByLabel[labels] for a rule with a regex label, else MainWindow; 0 for none.
  uint64_t GetWindowID(bool hasRegex, const std::string& labels) const;

  mutable std::shared_mutex UpdateMutex;
  const std::weak_ptr<RateLimitWindowSet> WindowSet;
  uint64_t MainWindow = 0;
  std::map<std::string, uint64_t> WindowByLabel;
  std::atomic<uint32_t> Deleted{0};
};

// The windows of one service, by rule revision.
class RateLimitWindowSet : public std::enable_shared_from_this<RateLimitWindowSet> {
 public:
  RateLimitWindowSet(FlowQuotaAssistant* assistant, int64_t nowMilli);
  RateLimitWindowSet(const RateLimitWindowSet&) = delete;
  RateLimitWindowSet& operator=(const RateLimitWindowSet&) = delete;

  // Purges first when due.
  RateLimitWindowPtr GetRateLimitWindow(const api::v1::model::Rule& rule, const std::string& labels);
  // Finds or makes the window of the rule and labels.
  cx_common::Result<RateLimitWindowPtr> AddRateLimitWindow(const CommonRateLimitRequest& request,
                                                           const std::shared_ptr<const api::v1::model::Rule>& rule,
                                                           const std::string& labels);
  // All live windows of the set: a snapshot.
  std::vector<RateLimitWindowPtr> GetRateLimitWindows() const;
  // Removes every expired window of the cache once per purge interval.
  void PurgeWindows(int64_t nowMilli);
  // None for 0 and for an ID the cache no longer holds (logged).
  RateLimitWindowPtr GetRateWindowByID(uint64_t id) const;
  // Rule updates and deletions remove the containers of the old revisions.
  void OnServiceUpdated(const model::ServiceEventObject& event);
  std::shared_ptr<WindowContainer> NewWindowContainer();
  // The eviction callback's step for a window of this set.
  void AfterWindowDeleted(const RateLimitWindowImpl& window);

  FlowQuotaAssistant* const flowAssistant;
  // The number of rule revisions with a container.
  size_t ContainerCount() const;

 private:
  // Under the write lock.
  void DeleteContainerLocked(const std::string& revision);

  mutable std::shared_mutex updateMutex;
  std::map<std::string, std::shared_ptr<WindowContainer>> windowByRule;
  std::atomic<int64_t> lastPurgeTimeMilli;
};
using RateLimitWindowSetPtr = std::shared_ptr<RateLimitWindowSet>;

// The callback of the task "quota-metric": keeps every global window in sync with its server.
class RemoteQuotaCallBack final : public schedule::PeriodicCallBack {
 public:
  explicit RemoteQuotaCallBack(FlowQuotaAssistant* assistant) : assistant_(assistant) {}
  void OnTaskEvent(schedule::TaskEvent) override {}
  schedule::TaskResult Process(const schedule::TaskKey& key, const schedule::TaskValuePtr& value,
                               std::optional<cx_common::TimePoint> lastProcessTime) override;

 private:
  FlowQuotaAssistant* const assistant_;
};

// `now` plus the queue time cut to whole milliseconds.
cx_common::TimePoint QueueDeadline(cx_common::TimePoint now, std::chrono::nanoseconds queueTime);

// The rule's report interval in ms, or 40 when it is absent or outside 2..1000.
int64_t ReportIntervalMilli(const api::v1::model::Rule& rule);

}  // namespace vestrel::flow::quota
