// The token buckets of a rate-limit window and the window's bucket front.
//
// Each rule amount {maxAmount, validDuration} is one TokenBucket, which counts in fixed slots of
// its duration (stages: a stage of time t starts at t − t mod d). A bucket of a global rule takes
// from the remote quota the servers last reported (Remote); when that is more than 1 s old it
// takes from a local share made afresh each stage (RemoteToLocal), or lets everything pass when
// the rule fails over by passing. A bucket of a local rule counts alone (Local). The front,
// RemoteAwareQpsBucket, asks its buckets shortest first and grants only if all of them grant;
// the first bucket's mode holds for the others.
//
// All times are ms since the epoch. A global window's times are adjusted times: the clock's
// wall time plus the window's difference to the server's clock (UpdateTimeDiff); remote
// timestamps are the server's.
//
// Every grant carries its own record of what it took (which stage, which remote quota, which
// mode), so that giving its tokens back returns exactly those: a give-back after a new stage or
// a newer remote quota is dropped, never added to tokens it did not take from.
//
// Safe for concurrent use: takes are atomic adds under a bucket's shared lock; stage changes,
// remote updates and client-count changes take the lock exclusively.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/flow/quota/gauge.h"
#include "vestrel/pkg/flow/quota/sliding_window.h"
#include "vestrel/pkg/model/quota.h"

namespace vestrel::log {
class Logger;
}

namespace vestrel::flow::quota {

// The one key type of every map from a limit's duration (usage snapshots, counter keys).
using DurationKey = std::chrono::milliseconds;

enum class TokenBucketMode : int {
  Unknown = 0,
  Remote = 1,
  RemoteToLocal = 2,
  Local = 3,
};

// Remote quota older than this is stale.
inline constexpr int64_t remoteExpireMilli = 1000;

// A bucket's state as one take saw it.
struct UpdateIdentifier {
  int64_t stageStartMilli = 0;
  int64_t lastRemoteClientUpdateMilli = 0;
  int64_t lastRemoteUpdateMilli = 0;
};

// Shared by the buckets of one window.
struct BucketShareInfo {
  bool local = false;
  int amountMode = 0;  // the rule's amount_mode
  bool passOnRemoteFail = false;
  bool degradeWithTotalToken = false;
};

struct RemoteQuotaResult {
  int64_t Left = 0;
  uint32_t ClientCount = 0;
  int64_t ServerTimeMilli = 0;
  int64_t DurationMill = 0;
};

struct UsageInfo {
  int64_t CurTimeMilli = 0;
  std::map<DurationKey, uint32_t> Passed;
  std::map<DurationKey, uint32_t> Limited;
};

struct TakeResult {
  int64_t left = 0;
  TokenBucketMode mode = TokenBucketMode::Unknown;
};

// Where the buckets read the time and write their lines.
struct BucketEnv {
  cx_common::ClockPtr clock;   // null: the system clock
  log::Logger* logger = nullptr;  // null: the client's base logger
};

class TokenBucket {
 public:
  TokenBucket(std::string windowKey, std::chrono::milliseconds validDuration, uint32_t tokenAmount,
              const BucketShareInfo* shareInfo, uint32_t instanceCount, const BucketEnv& env);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes `amount` at `now` and records in `id` the stage and remote quota it took from. `mode`
  // is the mode the earlier buckets of the request chose (Unknown for the first).
  TakeResult TryAllocateToken(uint32_t amount, int64_t now, UpdateIdentifier& id, TokenBucketMode mode);
  // Gives back what a take recorded in `id` took, unless the bucket has moved on since.
  void GiveBackToken(const UpdateIdentifier& id, uint32_t amount, TokenBucketMode mode);
  void UpdateRemoteToken(const RemoteQuotaResult& result, bool updateClient);
  void UpdateRemoteClientCount(const RemoteQuotaResult& result);
  void ConfirmPassed(uint32_t count, int64_t now) { sliceWindow_.AddAndGetCurrentPassed(count, now); }
  void ConfirmLimited(uint32_t count, int64_t now) { sliceWindow_.AddAndGetCurrentLimited(count, now); }
  SlidingWindow::Values AcquireUsage(int64_t now) { return sliceWindow_.AcquireCurrentValues(now); }
  int64_t GetRuleTotal() const;
  void LogRemoteToLocal();
  void OnInstancesChanged(uint32_t count);

  int64_t ValidDurationMilli() const { return validDurationMilli_; }
  uint32_t ValidDurationSecond() const { return validDurationSecond_; }
  uint32_t RuleTokenAmount() const { return ruleTokenAmount_; }
  int64_t TokenLeft() const { return tokenLeft_.load(std::memory_order_acquire); }
  int64_t RemoteToLocalTokenLeft() const { return remoteToLocalTokenLeft_.load(std::memory_order_acquire); }
  uint32_t InstanceCount() const { return instanceCount_.load(std::memory_order_acquire); }
  int64_t StageStartMilli() const { return stageStartMilli_.load(std::memory_order_acquire); }
  int64_t LastRemoteUpdateMilli() const { return lastRemoteUpdateMilli_.load(std::memory_order_acquire); }

 private:
  TakeResult RemoteTake(uint32_t amount, int64_t now, UpdateIdentifier& id);
  int64_t RemoteToLocalTake(uint32_t amount, int64_t now, UpdateIdentifier& id);
  int64_t LocalTake(uint32_t amount, int64_t now, UpdateIdentifier& id);
  // Under the exclusive lock.
  int64_t MakeRemoteToLocalTokens(uint32_t amount, int64_t now, UpdateIdentifier& id);
  void UpdateClientCountLocked(const RemoteQuotaResult& result);
  void Record(UpdateIdentifier& id) const;
  int64_t CurrentStage(int64_t now) const { return StageStart(now, validDurationMilli_); }

  const std::string windowKey_;
  const int64_t validDurationMilli_;
  const uint32_t validDurationSecond_;
  const uint32_t ruleTokenAmount_;
  const BucketShareInfo* const shareInfo_;
  const BucketEnv env_;
  // Changed under the exclusive lock only; atomic so that the lock-free first looks are clean.
  std::atomic<int64_t> stageStartMilli_{0};
  std::atomic<int64_t> lastRemoteClientUpdateMilli_{0};
  std::atomic<int64_t> lastRemoteUpdateMilli_{0};
  std::atomic<int64_t> tokenLeft_{0};
  std::atomic<int64_t> remoteToLocalTokenLeft_{0};
  std::atomic<int64_t> lastDegradePrintMilli_{0};  // 0: never
  std::atomic<uint32_t> instanceCount_{1};
  mutable std::shared_mutex mutex_;
  SlidingWindow sliceWindow_;
};

// The record a grant of the front carries: one identifier per bucket and the request's mode.
class BucketGrant final : public model::QuotaGrant {
 public:
  const void* owner = nullptr;
  TokenBucketMode mode = TokenBucketMode::Unknown;
  std::vector<UpdateIdentifier> identifiers;
};

class RemoteAwareQpsBucket final : public model::QuotaAllocator {
 public:
  RemoteAwareQpsBucket(const RateLimitWindow* window, bool degradeWithTotalToken, BucketEnv env);
  RemoteAwareQpsBucket(const RemoteAwareQpsBucket&) = delete;
  RemoteAwareQpsBucket& operator=(const RemoteAwareQpsBucket&) = delete;

  model::QuotaResponsePtr Allocate(uint32_t amount) override;
  void Release() override {}
  // Gives back to every bucket what `grant` (one of this front's grants) took; anything else is
  // not this front's to give back and changes nothing.
  void ReturnToken(uint32_t amount, const model::QuotaGrant* grant) override;
  void SetRemoteQuota(const RemoteQuotaResult& result);
  UsageInfo GetQuotaUsed(int64_t clientNowMilli);
  void UpdateTimeDiff(int64_t diffMilli);
  int64_t TimeDiff() const { return timeDiff_.load(std::memory_order_acquire); }
  void OnInstancesChanged(uint32_t count);
  // Shortest duration first.
  const std::vector<std::unique_ptr<TokenBucket>>& GetTokenBuckets() const { return tokenBuckets_; }
  TokenBucketMode LastMode() const { return lastMode_.load(std::memory_order_acquire); }

 private:
  int64_t ClientNowMilli() const;
  LimitMode GaugeMode(bool remoteUsed) const;

  const RateLimitWindow* const window_;
  BucketEnv env_;
  BucketShareInfo shareInfo_;
  std::vector<std::unique_ptr<TokenBucket>> tokenBuckets_;
  std::map<DurationKey, TokenBucket*> tokenBucketMap_;
  std::atomic<int64_t> timeDiff_{0};
  std::atomic<TokenBucketMode> lastMode_{TokenBucketMode::Unknown};

  friend cx_common::Result<std::shared_ptr<RemoteAwareQpsBucket>> NewRemoteAwareQpsBucket(const RateLimitWindow*,
                                                                                         bool, BucketEnv);
};

// The buckets of `window`'s rule. An amount whose duration is absent, negative or shorter than
// 1 ms fails with 1001 "invalid rateLimit rule duration <duration>": a stage of no length has no
// start.
cx_common::Result<std::shared_ptr<RemoteAwareQpsBucket>> NewRemoteAwareQpsBucket(const RateLimitWindow* window,
                                                                               bool degradeWithTotalToken,
                                                                               BucketEnv env = {});

// ms since the epoch of the clock's wall time.
int64_t WallMilli(const cx_common::Clock& clock);

}  // namespace vestrel::flow::quota
