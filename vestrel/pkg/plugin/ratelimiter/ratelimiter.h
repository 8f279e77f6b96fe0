// The rate-limiter plugin type: the traffic shaping a rate-limit rule names in its action. For
// each limit window the plugin makes a shaping bucket, which the window asks before any token
// is taken: it may refuse, let the request through at once, or tell it to wait first.
//
// Plugins and their proxies are shared by a client's windows; buckets by all requests of one
// window. Both must be safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vestrel/pkg/model/quota.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace api::v1::model {
class Rule;
}

namespace vestrel::plugin::ratelimiter {

struct InitCriteria {
  // The window's rule; it outlives the bucket made for it.
  const api::v1::model::Rule* DstRule = nullptr;
  // Instances sharing the rule: 1 unless the engine found more.
  uint32_t InstCount = 1;
};

struct QuotaResult {
  model::QuotaResultCode Code = model::QuotaResultOk;
  std::string Info;
  // How long to wait before the window's tokens are taken; 0: none.
  std::chrono::nanoseconds QueueTime{0};
};

class QuotaBucket {
 public:
  virtual ~QuotaBucket() = default;
  // A refusal is an answer (code QuotaResultLimited), not an error.
  virtual cx_common::Result<QuotaResult> GetQuota(uint32_t amount) = 0;
  virtual void OnInstancesChanged(uint32_t count) = 0;
  virtual void Release() = 0;
};
using QuotaBucketPtr = std::shared_ptr<QuotaBucket>;

class ServiceRateLimiter : public virtual Plugin {
 public:
  virtual cx_common::Result<QuotaBucketPtr> InitQuota(const InitCriteria& criteria) = 0;
};

class Proxy final : public ProxyBase<ServiceRateLimiter> {
 public:
  cx_common::Result<QuotaBucketPtr> InitQuota(const InitCriteria& criteria) override {
    return real_->InitQuota(criteria);
  }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<ServiceRateLimiter>(model::TypeRateLimiter, "ServiceRateLimiter");
  registry.RegisterPluginProxy<Proxy>(model::TypeRateLimiter);
}

// Both built-in limiters are off when the client runs beside an agent (global system mode 1).
bool EnabledWithoutAgent(const config::ConfigurationImpl& cfg);

}  // namespace vestrel::plugin::ratelimiter
