// The "reject" rate limiter: no traffic shaping. Every request goes straight on to the window's
// token buckets, which refuse what exceeds the quota. Stateless, so safe everywhere.
#pragma once

#include "vestrel/pkg/plugin/ratelimiter/ratelimiter.h"

namespace vestrel::plugin::ratelimiter::reject {

inline constexpr char kName[] = "reject";

// Grants every request at once.
class DoNothingBucket final : public QuotaBucket {
 public:
  cx_common::Result<QuotaResult> GetQuota(uint32_t) override { return QuotaResult{}; }
  void OnInstancesChanged(uint32_t) override {}
  void Release() override {}
};

class RateLimiterReject final : public PluginBase, public ServiceRateLimiter {
 public:
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeRateLimiter; }
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return EnabledWithoutAgent(cfg); }
  cx_common::Result<QuotaBucketPtr> InitQuota(const InitCriteria&) override {
    return std::make_shared<DoNothingBucket>();
  }
};

void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::ratelimiter::reject
