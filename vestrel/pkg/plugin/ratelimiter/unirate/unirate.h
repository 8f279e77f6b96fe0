// The "unirate" rate limiter: a uniform rate (leaky bucket). Requests of a window are spaced
// evenly at its rule's rate; one that would have to wait longer than the configured maximum
// queuing time is refused, and the slot it reserved is released.
//
// A quotaWindow is lock-free and safe for concurrent GetQuota calls: the latest granted slot
// moves by atomic adds and compare-and-swap only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/plugin/ratelimiter/ratelimiter.h"

namespace vestrel::plugin::ratelimiter::unirate {

inline constexpr char kName[] = "unirate";
inline constexpr std::chrono::nanoseconds defaultMaxQueuingTime = std::chrono::seconds(1);
// A wait shorter than this is no wait: the request goes on at once.
inline constexpr std::chrono::nanoseconds kGrantAtOnceBelow = std::chrono::milliseconds(10);

// "provider" "rateLimit" "plugin" "unirate".
class Config final : public config::PluginConfig {
 public:
  void SetDefault() override;
  // Absent: "MaxQueuingTime not configured"; negative: "Invalid maxQueuingTime: <d>, it must
  // greater than 0". 0 is accepted: no request may then queue for 10 ms or more.
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "unirate.Config"; }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::optional<std::chrono::nanoseconds> MaxQueuingTime;
};

// The shaping bucket of one limit window.
class quotaWindow final : public QuotaBucket {
 public:
  cx_common::Result<QuotaResult> GetQuota(uint32_t amount) override;
  // A count of 0 is ignored; otherwise the rate becomes count × the rule's rate.
  void OnInstancesChanged(uint32_t count) override;
  void Release() override {}

  int64_t EffectiveRate() const { return effectiveRate_.load(std::memory_order_acquire); }
  int64_t LastGrantTime() const { return lastGrantTime_.load(std::memory_order_acquire); }
  uint32_t EffectiveAmount() const { return effectiveAmount_; }
  std::chrono::nanoseconds EffectiveDuration() const { return effectiveDuration_; }
  bool RejectAll() const { return rejectAll_; }

 private:
  friend cx_common::Result<std::shared_ptr<quotaWindow>> NewQuotaWindow(const InitCriteria&, std::chrono::nanoseconds,
                                                                        cx_common::ClockPtr);

  int64_t NowNanos() const;

  cx_common::ClockPtr clock_;
  const api::v1::model::Rule* rule_ = nullptr;
  std::atomic<int64_t> lastGrantTime_{0};
  uint32_t effectiveAmount_ = 0;
  std::chrono::nanoseconds effectiveDuration_{0};
  std::atomic<int64_t> effectiveRate_{0};
  double totalRate_ = 0;
  int64_t maxQueuingDuration_ = 0;
  bool rejectAll_ = false;
};

// The bucket of `criteria`'s rule: the slowest of its amounts (the first on a tie) sets the
// rate; an amount of 0 refuses everything; a rule without amounts shapes nothing. An amount
// whose duration is absent, malformed or not positive fails with 1001 "invalid rateLimit rule
// duration <d>".
cx_common::Result<std::shared_ptr<quotaWindow>> NewQuotaWindow(const InitCriteria& criteria,
                                                               std::chrono::nanoseconds maxQueuingTime,
                                                               cx_common::ClockPtr clock = nullptr);

class RateLimiterUniformRate final : public PluginBase, public ServiceRateLimiter {
 public:
  RateLimiterUniformRate() = default;
  // Buckets made by this plugin read `clock` (tests).
  explicit RateLimiterUniformRate(cx_common::ClockPtr clock) : clock_(std::move(clock)) {}

  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeRateLimiter; }
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return EnabledWithoutAgent(cfg); }
  cx_common::Status Init(const InitContext& ctx) override;
  cx_common::Result<QuotaBucketPtr> InitQuota(const InitCriteria& criteria) override;

  const Config& GetConfig() const { return config_; }

 private:
  cx_common::ClockPtr clock_;
  Config config_;
};

void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::ratelimiter::unirate
