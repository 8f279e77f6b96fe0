/*
 * Decides whether a request may use quota under a rate limit rule, with one token bucket per
 * configured duration. Allocate takes from the buckets shortest duration first, lets the mode
 * settled by the first bucket bind the later ones, and gives back what it took if a bucket falls
 * below zero. Global rules spend the server's last answer while it is fresh and otherwise a
 * per-instance fallback or a free pass; local rules refill by themselves at each new stage. Server
 * answers arrive through SetRemoteQuota and replace the remaining tokens. Takes are atomic
 * subtractions under a shared lock, while stage refills and server answers need the exclusive
 * lock. NewRemoteAwareQpsBucket is what fills in the buckets, so an object built without it grants
 * everything.
 */
#include "vestrel/pkg/flow/quota/bucket.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::flow::quota {

namespace {

using api::v1::model::Rule;
using std::chrono::milliseconds;

// Ten seconds, counted for each TokenBucket separately, between two degrade warnings.
constexpr int64_t kDegradeLogIntervalMilli = 10000;

// A null logger is allowed and falls back to the base logger, so callers can use the result
// without a check.
log::Logger* OrBaseLogger(log::Logger* logger) {
  return logger != nullptr ? logger : log::Loggers(model::Version::kCurrent).GetBaseLogger();
}

// A count of 0 would divide by zero; the rule's share is then the whole.
uint32_t AtLeastOne(uint32_t n) { return n == 0 ? 1 : n; }

// "2006-01-02 15:04:05.000" in local time, for the degrade warning.
std::string LocalTimeText(int64_t ms) {
  // The seconds here and the milliseconds printed below both come from StageStart with 1000, so
  // the two parts of the text cannot disagree.
  const std::time_t secs = static_cast<std::time_t>(StageStart(ms, 1000) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms - StageStart(ms, 1000));
}

}  // namespace

int64_t WallMilli(const cx_common::Clock& clock) {
  return std::chrono::duration_cast<milliseconds>(clock.WallNow().time_since_epoch()).count();
}

// ---- TokenBucket ------------------------------------------------------------

TokenBucket::TokenBucket(std::string windowKey, milliseconds validDuration, uint32_t tokenAmount,
                         const BucketShareInfo* shareInfo, uint32_t instanceCount, const BucketEnv& env)
    : windowKey_(std::move(windowKey)),
      validDurationMilli_(validDuration.count()),
      validDurationSecond_(static_cast<uint32_t>(validDuration.count() / 1000)),
      ruleTokenAmount_(tokenAmount),
      shareInfo_(shareInfo),
      env_(env),
      sliceWindow_(1, validDuration.count()) {
  // The body sets the atomics before the bucket is shared with other tasks, so relaxed order is
  // enough. shareInfo is kept as a pointer and must outlive the bucket.
  instanceCount_.store(instanceCount, std::memory_order_relaxed);
  const bool average = shareInfo_->local && shareInfo_->amountMode == Rule::INSTANCE_AVERAGE;
  // A local rule averaged over instances starts with this instance's part, rounded down: 100
  // tokens over 3 instances gives 33. In the other cases the bucket starts with the full amount.
  tokenLeft_.store(average ? tokenAmount / AtLeastOne(instanceCount) : tokenAmount, std::memory_order_relaxed);
}

// For a global SHARE_EQUALLY rule the configured amount is per instance, so 100 tokens and 3
// instances total 300. The cast comes before the multiplication to keep the product in 64 bits.
int64_t TokenBucket::GetRuleTotal() const {
  if (!shareInfo_->local && shareInfo_->amountMode == Rule::SHARE_EQUALLY) {
    return static_cast<int64_t>(ruleTokenAmount_) * instanceCount_.load(std::memory_order_acquire);
  }
  return ruleTokenAmount_;
}

// Notes which stage and which server answer the tokens are taken from; GiveBackToken compares
// these later. Callers hold mutex_, shared or exclusive, so that no refill or server answer falls
// between this snapshot and the take.
void TokenBucket::Record(UpdateIdentifier& id) const {
  id.stageStartMilli = stageStartMilli_.load(std::memory_order_acquire);
  id.lastRemoteClientUpdateMilli = lastRemoteClientUpdateMilli_.load(std::memory_order_acquire);
  id.lastRemoteUpdateMilli = lastRemoteUpdateMilli_.load(std::memory_order_acquire);
}

// Takes amount and returns what is left afterwards. A negative value means the quota was too
// small, yet the tokens are already subtracted, so the caller has to give them back. The mode is
// Unknown for the first bucket of a request and the mode of the previous bucket after that.
TakeResult TokenBucket::TryAllocateToken(uint32_t amount, int64_t now, UpdateIdentifier& id, TokenBucketMode mode) {
  switch (mode) {
    case TokenBucketMode::Remote: {
      // No freshness check here: an earlier bucket of the same request already settled on Remote,
      // and the request must not mix modes. fetch_sub returns the old value, so amount is
      // subtracted again: with 3 left and 5 asked, the result is -2.
      std::shared_lock lock(mutex_);
      Record(id);
      return {tokenLeft_.fetch_sub(amount, std::memory_order_acq_rel) - amount, TokenBucketMode::Remote};
    }
    case TokenBucketMode::RemoteToLocal:
      return {RemoteToLocalTake(amount, now, id), TokenBucketMode::RemoteToLocal};
    case TokenBucketMode::Local:
      return {LocalTake(amount, now, id), TokenBucketMode::Local};
    case TokenBucketMode::Unknown:
      break;
  }
  if (shareInfo_->local) return {LocalTake(amount, now, id), TokenBucketMode::Local};
  return RemoteTake(amount, now, id);
}

// Chooses the mode for a global rule. A fresh server answer means Remote; otherwise the request
// passes freely or takes from this stage's fallback share, which is made here if it does not exist
// yet.
TakeResult TokenBucket::RemoteTake(uint32_t amount, int64_t now, UpdateIdentifier& id) {
  {
    std::shared_lock lock(mutex_);
    Record(id);
    // Freshness is measured from the server time stored with the last answer, so now has to be on
    // the server's time scale, which Allocate ensures by adding timeDiff_.
    if (now - lastRemoteUpdateMilli_.load(std::memory_order_acquire) <= remoteExpireMilli) {
      return {tokenLeft_.fetch_sub(amount, std::memory_order_acq_rel) - amount, TokenBucketMode::Remote};
    }
    // Zero left is not negative, so Allocate counts it as granted although nothing was subtracted.
    if (shareInfo_->passOnRemoteFail) return {0, TokenBucketMode::RemoteToLocal};
    if (stageStartMilli_.load(std::memory_order_acquire) >= CurrentStage(now)) {
      return {remoteToLocalTokenLeft_.fetch_sub(amount, std::memory_order_acq_rel) - amount,
              TokenBucketMode::RemoteToLocal};
    }
  }
  // A shared lock cannot be upgraded, so it is released first. A server answer may arrive in that
  // gap, which is why freshness is tested again under the exclusive lock.
  std::unique_lock lock(mutex_);
  if (now - lastRemoteUpdateMilli_.load(std::memory_order_acquire) > remoteExpireMilli) {
    return {MakeRemoteToLocalTokens(amount, now, id), TokenBucketMode::RemoteToLocal};
  }
  // A remote answer came in meanwhile.
  Record(id);
  return {tokenLeft_.fetch_sub(amount, std::memory_order_acq_rel) - amount, TokenBucketMode::Remote};
}

// Used when an earlier bucket of the request has already degraded. This bucket then degrades too,
// even if its own server answer is still fresh.
int64_t TokenBucket::RemoteToLocalTake(uint32_t amount, int64_t now, UpdateIdentifier& id) {
  if (shareInfo_->passOnRemoteFail) {
    std::shared_lock lock(mutex_);
    Record(id);
    return 0;
  }
  {
    std::shared_lock lock(mutex_);
    if (stageStartMilli_.load(std::memory_order_acquire) >= CurrentStage(now)) {
      Record(id);
      return remoteToLocalTokenLeft_.fetch_sub(amount, std::memory_order_acq_rel) - amount;
    }
  }
  std::unique_lock lock(mutex_);
  return MakeRemoteToLocalTokens(amount, now, id);
}

// Makes the fallback share when a new stage has begun, then takes from it. The caller must hold
// mutex_ exclusively, since the share and its stage start have to change together.
int64_t TokenBucket::MakeRemoteToLocalTokens(uint32_t amount, int64_t now, UpdateIdentifier& id) {
  // The stage start is read under this lock: one read before it could be older than a share
  // another task has just made, and making it again would hand out a second share.
  const int64_t current = CurrentStage(now);
  // Stages only move forward: a task whose time was read before another task started the next
  // stage takes from that stage instead of filling an old one again.
  if (stageStartMilli_.load(std::memory_order_acquire) < current) {
    const int64_t total = GetRuleTotal();
    int64_t share = total;
    if (!shareInfo_->degradeWithTotalToken) {
      // The share is rounded up, so a total of 100 over 3 instances gives each 34. With
      // degradeWithTotalToken each instance gets the full 100 instead.
      share = static_cast<int64_t>(
          std::ceil(static_cast<double>(total) / AtLeastOne(instanceCount_.load(std::memory_order_acquire))));
    }
    if (share == 0 && total > 0) share = 1;
    remoteToLocalTokenLeft_.store(share, std::memory_order_release);
    stageStartMilli_.store(current, std::memory_order_release);
  }
  Record(id);
  return remoteToLocalTokenLeft_.fetch_sub(amount, std::memory_order_acq_rel) - amount;
}

// Refills the bucket if a new stage has begun, then takes. The first test runs without the lock,
// so most calls within a stage never wait for exclusive access.
int64_t TokenBucket::LocalTake(uint32_t amount, int64_t now, UpdateIdentifier& id) {
  const int64_t current = CurrentStage(now);
  // Forward only, as for the remote-to-local share.
  if (stageStartMilli_.load(std::memory_order_acquire) < current) {
    std::unique_lock lock(mutex_);
    // While a server answer is recent, tokenLeft_ stays as that answer set it and is not refilled.
    const bool remoteFresh = now - lastRemoteUpdateMilli_.load(std::memory_order_acquire) <= remoteExpireMilli;
    // The stage start is tested again because several tasks may have seen the old stage. Only the
    // first one refills; a second refill would wipe out takes made in between.
    if (!remoteFresh && stageStartMilli_.load(std::memory_order_acquire) < current) {
      // Integer division drops the remainder: 100 tokens over 3 instances refills 33.
      tokenLeft_.store(ruleTokenAmount_ / AtLeastOne(instanceCount_.load(std::memory_order_acquire)),
                       std::memory_order_release);
      stageStartMilli_.store(current, std::memory_order_release);
    }
  }
  // The exclusive lock went out of scope with the block above. Taking the shared lock while still
  // holding it would deadlock, as the mutex is not recursive.
  std::shared_lock lock(mutex_);
  Record(id);
  return tokenLeft_.fetch_sub(amount, std::memory_order_acq_rel) - amount;
}

// Undoes a take, but only if the counter still belongs to the same period. If a new server answer
// or a new stage has replaced the tokens since, the old take is no longer in the counter, and
// adding it would create quota from nothing.
void TokenBucket::GiveBackToken(const UpdateIdentifier& id, uint32_t amount, TokenBucketMode mode) {
  std::shared_lock lock(mutex_);
  switch (mode) {
    case TokenBucketMode::Remote:
      if (lastRemoteUpdateMilli_.load(std::memory_order_acquire) == id.lastRemoteUpdateMilli) {
        tokenLeft_.fetch_add(amount, std::memory_order_acq_rel);
      }
      break;
    case TokenBucketMode::RemoteToLocal:
      // With failover by passing nothing was taken, so there is nothing to give back.
      if (!shareInfo_->passOnRemoteFail && stageStartMilli_.load(std::memory_order_acquire) == id.stageStartMilli) {
        remoteToLocalTokenLeft_.fetch_add(amount, std::memory_order_acq_rel);
      }
      break;
    case TokenBucketMode::Local:
      if (stageStartMilli_.load(std::memory_order_acquire) == id.stageStartMilli) {
        tokenLeft_.fetch_add(amount, std::memory_order_acq_rel);
      }
      break;
    case TokenBucketMode::Unknown:
      break;
  }
}

// The caller holds mutex_ exclusively. Answers no newer than the last one applied are ignored, so
// a late answer cannot restore an old count. The new count affects later shares and totals, not
// the tokens already in the bucket.
void TokenBucket::UpdateClientCountLocked(const RemoteQuotaResult& result) {
  if (lastRemoteClientUpdateMilli_.load(std::memory_order_acquire) >= result.ServerTimeMilli) return;
  const uint32_t count = AtLeastOne(result.ClientCount);
  const uint32_t old = instanceCount_.exchange(count, std::memory_order_acq_rel);
  if (old != count) {
    OrBaseLogger(env_.logger)->Infof("[RateLimit]clientCount change from {} to {}, windowKey {}\n", old, count,
                                     windowKey_);
  }
  lastRemoteClientUpdateMilli_.store(result.ServerTimeMilli, std::memory_order_release);
}

void TokenBucket::UpdateRemoteClientCount(const RemoteQuotaResult& result) {
  std::unique_lock lock(mutex_);
  UpdateClientCountLocked(result);
}

// Replaces the remaining tokens with the server's figure less the local use it has not counted:
// Left 40 with 5 used here stores 35. The result may be negative, and requests are then limited
// until a later answer or a fallback.
void TokenBucket::UpdateRemoteToken(const RemoteQuotaResult& result, bool updateClient) {
  std::unique_lock lock(mutex_);
  if (updateClient) UpdateClientCountLocked(result);
  // What passed here since the last report, which the server's count does not hold yet.
  const uint32_t used = sliceWindow_.TouchCurrentPassed(result.ServerTimeMilli);
  tokenLeft_.store(result.Left - used, std::memory_order_release);
  // Besides restarting the freshness period, a new time here keeps tokens taken under the previous
  // answer from being given back into this one.
  lastRemoteUpdateMilli_.store(result.ServerTimeMilli, std::memory_order_release);
}

void TokenBucket::LogRemoteToLocal() {
  const cx_common::ClockPtr clock = cx_common::OrSystemClock(env_.clock);
  const int64_t now = WallMilli(*clock);
  int64_t last = lastDegradePrintMilli_.load(std::memory_order_acquire);
  // Zero means that nothing has been printed yet, so the first degrade is logged at once.
  if (last != 0 && now - last < kDegradeLogIntervalMilli) return;
  // When several tasks get here together, only the one whose exchange succeeds prints.
  if (!lastDegradePrintMilli_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;
  OrBaseLogger(env_.logger)->Warnf("window {} from remote degrade to local, last remote update time: {}", windowKey_,
                                   LocalTimeText(lastRemoteUpdateMilli_.load(std::memory_order_acquire)));
}

// Adjusts the tokens in the middle of a stage when the number of instances changes. Only local
// rules with an averaged amount are affected, and a count of 0 is ignored, which also keeps the
// divisions below valid.
void TokenBucket::OnInstancesChanged(uint32_t count) {
  if (!shareInfo_->local || shareInfo_->amountMode != Rule::INSTANCE_AVERAGE) return;
  uint32_t old = instanceCount_.load(std::memory_order_acquire);
  if (count == old || count == 0 || old == 0) return;
  // If another task changed the count first, this call stops, since its difference would be based
  // on an outdated count.
  if (!instanceCount_.compare_exchange_strong(old, count, std::memory_order_acq_rel)) return;
  // Adding the difference keeps what was already taken in the account. With 100 tokens and a
  // change from 2 to 4 instances it is 25 - 50 = -25, so 30 left becomes 5. The casts keep a
  // shrinking share from wrapping around as unsigned.
  const int64_t diff = static_cast<int64_t>(ruleTokenAmount_ / count) - static_cast<int64_t>(ruleTokenAmount_ / old);
  tokenLeft_.fetch_add(diff, std::memory_order_acq_rel);
  OrBaseLogger(env_.logger)->Infof("window {} token bucket instance num changed: {} to {} ", windowKey_, old, count);
}

// ---- RemoteAwareQpsBucket -----------------------------------------------------

RemoteAwareQpsBucket::RemoteAwareQpsBucket(const RateLimitWindow* window, bool degradeWithTotalToken, BucketEnv env)
    : window_(window), env_(std::move(env)) {
  // The buckets hold a pointer to shareInfo_, so these settings are read from the rule once and
  // then shared by all of them.
  const Rule& rule = window_->GetRule();
  shareInfo_.local = rule.type() == Rule::LOCAL;
  shareInfo_.amountMode = rule.amount_mode();
  shareInfo_.passOnRemoteFail = rule.failover() == Rule::FAILOVER_PASS;
  shareInfo_.degradeWithTotalToken = degradeWithTotalToken;
}

int64_t RemoteAwareQpsBucket::ClientNowMilli() const { return WallMilli(*cx_common::OrSystemClock(env_.clock)); }

// A global rule that did not use the server's quota is reported as degraded, whether it took from
// a fallback share or simply passed.
LimitMode RemoteAwareQpsBucket::GaugeMode(bool remoteUsed) const {
  const int type = window_->GetRule().type();
  if (type == Rule::GLOBAL) return remoteUsed ? LimitGlobalMode : LimitDegradeMode;
  if (type == Rule::LOCAL) return LimitLocalMode;
  return LimitUnknownMode;
}

// Takes amount from every bucket or from none. For example, with 5 left in the first bucket, 2 in
// the second and 3 asked, the results are 2 and -1; the request is limited and both buckets get
// their 3 back.
model::QuotaResponsePtr RemoteAwareQpsBucket::Allocate(uint32_t amount) {
  if (tokenBuckets_.empty()) {
    return std::make_shared<const model::QuotaResponse>(
        model::QuotaResponse{model::QuotaResultOk, "rule has no amount config", nullptr});
  }
  // The offset moves the client's clock onto the server's, so stages and server times can be
  // compared.
  const int64_t now = ClientNowMilli() + timeDiff_.load(std::memory_order_acquire);
  auto grant = std::make_shared<BucketGrant>();
  grant->owner = this;
  grant->identifiers.resize(tokenBuckets_.size());

  TokenBucketMode mode = TokenBucketMode::Unknown;
  // The bucket count stands for "no bucket refused".
  size_t limitedAt = tokenBuckets_.size();
  for (size_t i = 0; i < tokenBuckets_.size(); ++i) {
    const TakeResult taken = tokenBuckets_[i]->TryAllocateToken(amount, now, grant->identifiers[i], mode);
    mode = taken.mode;
    if (mode == TokenBucketMode::RemoteToLocal) tokenBuckets_[i]->LogRemoteToLocal();
    // Exactly zero left is still a grant. Buckets after the refusing one are not touched, so they
    // need nothing back.
    if (taken.left < 0) {
      limitedAt = i;
      break;
    }
  }
  lastMode_.store(mode, std::memory_order_release);
  grant->mode = mode;
  const bool remoteUsed = mode == TokenBucketMode::Remote;

  RateLimitGauge gauge;
  gauge.Window = window_;
  gauge.Amount = amount;
  gauge.LimitModeType = GaugeMode(remoteUsed);
  if (limitedAt == tokenBuckets_.size()) {
    gauge.Type = QuotaGranted;
    for (const auto& bucket : tokenBuckets_) {
      // Passed amounts are confirmed only after all buckets have agreed, so a refused request is
      // not counted as passed in the shorter ones.
      if (remoteUsed) bucket->ConfirmPassed(amount, now);
      gauge.Duration = bucket->ValidDurationSecond();
      ReportGauge(gauge, window_);
    }
    return std::make_shared<const model::QuotaResponse>(model::QuotaResponse{model::QuotaResultOk, "", std::move(grant)});
  }
  TokenBucket& limiting = *tokenBuckets_[limitedAt];
  if (remoteUsed) limiting.ConfirmLimited(amount, now);
  // The refusing bucket is included, because its tokens were subtracted as well.
  for (size_t i = 0; i <= limitedAt; ++i) tokenBuckets_[i]->GiveBackToken(grant->identifiers[i], amount, mode);
  gauge.Type = QuotaLimited;
  gauge.Duration = limiting.ValidDurationSecond();
  ReportGauge(gauge, window_);
  return std::make_shared<const model::QuotaResponse>(model::QuotaResponse{model::QuotaResultLimited, "", nullptr});
}

// A null grant, a grant of another type or one made by a different bucket object is ignored.
// Identifiers are matched to buckets by position, so the bucket order must not change after
// construction.
void RemoteAwareQpsBucket::ReturnToken(uint32_t amount, const model::QuotaGrant* grant) {
  const auto* own = dynamic_cast<const BucketGrant*>(grant);
  if (own == nullptr || own->owner != this || own->identifiers.size() != tokenBuckets_.size()) return;
  for (size_t i = 0; i < tokenBuckets_.size(); ++i) tokenBuckets_[i]->GiveBackToken(own->identifiers[i], amount, own->mode);
}

// Applies a server answer to the bucket of the same duration, depending on which stage the answer
// describes. With d = 1000 and a current stage starting at 5000, an answer from stage 5000 is
// applied, one from 4000 resets the bucket to the whole quota, and one from 3000 is dropped.
void RemoteAwareQpsBucket::SetRemoteQuota(const RemoteQuotaResult& result) {
  const int64_t clientNow = ClientNowMilli();
  const int64_t now = clientNow + timeDiff_.load(std::memory_order_acquire);
  const int64_t d = result.DurationMill;
  if (d <= 0) return;
  auto it = tokenBucketMap_.find(DurationKey(d));
  if (it == tokenBucketMap_.end()) return;
  TokenBucket& bucket = *it->second;
  const int64_t remoteStart = StageStart(result.ServerTimeMilli, d);
  const int64_t currentStart = StageStart(now, d);
  if (remoteStart == currentStart) {
    bucket.UpdateRemoteToken(result, true);
    return;
  }
  // The client count is useful even if the token figure belongs to another stage, so it is updated
  // before that is decided.
  bucket.UpdateRemoteClientCount(result);
  log::Logger* logger = OrBaseLogger(env_.logger);
  if (currentStart == remoteStart + d) {
    // The answer counts the stage just ended: this stage starts from the whole quota.
    RemoteQuotaResult reset = result;
    // Dating the answer to the start of the current stage makes the bucket count local use and
    // freshness from there.
    reset.ServerTimeMilli = currentStart;
    reset.Left = bucket.GetRuleTotal();
    logger->Warnf(
        "[RateLimit]reset remote quota, clientTime {}, curTimeMilli {}(startMilli {}), remoteTimeMilli {}(startMilli "
        "{}), interval {}, remoteLeft is {}, reset to {}",
        clientNow, now, currentStart, reset.ServerTimeMilli, remoteStart, d, result.Left, reset.Left);
    // The client count was already applied with the real server time. Applying it again with the
    // later, adjusted time could make the bucket reject newer counts.
    bucket.UpdateRemoteToken(reset, false);
    return;
  }
  logger->Warnf(
      "[RateLimit]Drop remote quota, clientTime {}, curTimeMilli {}(startMilli {}), remoteTimeMilli {}(startMilli {}), "
      "interval {}, remoteLeft {}",
      clientNow, now, currentStart, result.ServerTimeMilli, remoteStart, d, result.Left);
}

// Collects passed and limited amounts keyed by duration, stamped with the time on the server's
// scale rather than the client time passed in.
UsageInfo RemoteAwareQpsBucket::GetQuotaUsed(int64_t clientNowMilli) {
  UsageInfo usage;
  usage.CurTimeMilli = clientNowMilli + timeDiff_.load(std::memory_order_acquire);
  for (const auto& bucket : tokenBuckets_) {
    const SlidingWindow::Values v = bucket->AcquireUsage(usage.CurTimeMilli);
    usage.Passed[DurationKey(bucket->ValidDurationMilli())] = v.Passed;
    usage.Limited[DurationKey(bucket->ValidDurationMilli())] = v.Limited;
  }
  return usage;
}

void RemoteAwareQpsBucket::UpdateTimeDiff(int64_t diffMilli) {
  // exchange returns the previous offset, so the log line appears only when the value really
  // changes.
  if (timeDiff_.exchange(diffMilli, std::memory_order_acq_rel) != diffMilli) {
    OrBaseLogger(env_.logger)->Infof("[RateLimit] bucket {} has updated timeDiff to {}", window_->GetUniqueKey(),
                                     diffMilli);
  }
}

void RemoteAwareQpsBucket::OnInstancesChanged(uint32_t count) {
  for (const auto& bucket : tokenBuckets_) bucket->OnInstancesChanged(count);
}

// Builds one bucket per amount of the rule, or returns an error if any duration is invalid. A rule
// without amounts gives an object with no buckets, and Allocate then grants every request.
cx_common::Result<std::shared_ptr<RemoteAwareQpsBucket>> NewRemoteAwareQpsBucket(const RateLimitWindow* window,
                                                                               bool degradeWithTotalToken,
                                                                               BucketEnv env) {
  auto front = std::make_shared<RemoteAwareQpsBucket>(window, degradeWithTotalToken, std::move(env));
  const std::string windowKey = fmt::format("{}-{}", window->GetUniqueKey(), window->GetID());
  const Rule& rule = window->GetRule();
  for (const auto& amount : rule.amounts()) {
    const auto& dur = amount.validduration();
    const auto duration = std::chrono::seconds(dur.seconds()) + std::chrono::nanoseconds(dur.nanos());
    // An unset duration reads as the default message, so reading it above is harmless. Anything
    // under 1 ms would be truncated to a stage length of zero in the conversion below.
    if (!amount.has_validduration() || duration < milliseconds(1)) {
      return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                                "invalid rateLimit rule duration {}", model::DurationText(duration)));
    }
    // A missing maximum counts as 0 tokens. The buckets point into front's shareInfo_, which stays
    // in place because front lives on the heap and owns them.
    front->tokenBuckets_.push_back(std::make_unique<TokenBucket>(
        windowKey, std::chrono::duration_cast<milliseconds>(duration),
        amount.has_maxamount() ? amount.maxamount().value() : 0, &front->shareInfo_, window->InstanceCount(),
        front->env_));
  }
  // Allocate depends on this order: the shortest duration goes first and settles the mode for the
  // others. Equal durations keep the order of the rule.
  std::stable_sort(front->tokenBuckets_.begin(), front->tokenBuckets_.end(),
                   [](const auto& a, const auto& b) { return a->ValidDurationMilli() < b->ValidDurationMilli(); });
  for (const auto& bucket : front->tokenBuckets_) {
    // The map holds plain pointers to buckets owned by tokenBuckets_. If two amounts have the same
    // duration, the later one takes the entry.
    front->tokenBucketMap_.insert_or_assign(DurationKey(bucket->ValidDurationMilli()), bucket.get());
  }
  return front;
}

}  // namespace vestrel::flow::quota
