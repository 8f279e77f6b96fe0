// What the instance breakers share: the breaker section that applies to a service, and the
// half-open handling that decides, for one instance and one breaker, when an open instance may
// take trial calls again and when a half-open one closes or opens again, and that counts the
// calls reported while an instance is half-open.
//
// A HalfOpenHandler is built by a breaker's Init and only read afterwards, so any number of
// tasks may use it at once; the breaker records it reads synchronise themselves.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/metric/slice_window.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"

namespace vestrel::plugin::circuitbreaker::common {

// The breaker section of the service's servicesSpecific entry when it has one, else the
// consumer's.
const config::CircuitBreakerConfigImpl* GetServiceCircuitBreakConfig(const config::ConfigurationImpl& cfg,
                                                                    const std::string& ns, const std::string& service);

// The registry takes the instance out of service (unhealthy or isolated): it must not take
// trial calls whatever the breakers counted.
bool forceIsolate(const model::Instance& instance);

// Where a half-open instance goes next.
enum HalfOpenOutcome : int { ToClose = 0, ToOpen = 1, Unchanged = 2 };

// How long a half-open instance may go without any reported call before each check says so.
inline constexpr std::chrono::seconds kHalfOpenExceed{30};

class HalfOpenHandler {
 public:
  // `cfg` and `registry` must outlive the handler.
  HalfOpenHandler(const config::ConfigurationImpl& cfg, localregistry::InstancesRegistry* registry);

  // recoverWindow / recoverNumBuckets, rounded up to whole nanoseconds.
  cx_common::Duration GetRecoverBucketInterval() const;
  // The recover window: recoverNumBuckets buckets of GetRecoverBucketInterval, 2 counters each.
  std::shared_ptr<metric::SliceWindow> CreateHalfOpenMetricWindow(std::string name,
                                                                  cx_common::ClockPtr clock = nullptr) const;

  // Whether the open record that `cbName` wrote may turn half-open at `now`.
  bool OpenToHalfOpen(const model::Instance& instance, cx_common::WallTime now, const std::string& cbName) const;
  HalfOpenOutcome HalfOpenConversion(cx_common::WallTime now, const model::Instance& instance,
                                     const std::string& cbName, int allowedRequests) const {
    return halfOpenConversion(now, instance, cbName, allowedRequests);
  }
  // requestCountAfterHalfOpen of the consumer's section: the quota of the records written from a
  // breaker's result.
  int GetRequestCountAfterHalfOpen() const { return cbCfg_->GetRequestCountAfterHalfOpen(); }
  // Counts one reported call of a half-open instance; true asks for an immediate check (only for
  // the first failed report on the record).
  bool StatHalfOpenCalls(model::CircuitBreakerStatus& record, const model::InstanceGauge& gauge) const;
  // Both half-open tests for one instance that `cbName` did not open, recorded in `result`.
  void DoHalfOpenCheck(const model::Instance& instance, const std::string& cbName, Result& result) const;

  bool DetectionEnabled() const { return enableDetection_; }
  localregistry::InstancesRegistry* Registry() const { return registry_; }
  const config::ConfigurationImpl& WholeConfig() const { return *wholeCfg_; }

 private:
  bool halfOpenByDetect(const model::Instance& instance, cx_common::WallTime recordStart) const;
  HalfOpenOutcome halfOpenConversion(cx_common::WallTime now, const model::Instance& instance,
                                     const std::string& cbName, int allowedRequests) const;

  const config::ConfigurationImpl* wholeCfg_;
  const config::CircuitBreakerConfigImpl* cbCfg_;
  bool enableDetection_;
  localregistry::InstancesRegistry* registry_;
};

std::unique_ptr<HalfOpenHandler> NewHalfOpenHandler(const config::ConfigurationImpl& cfg,
                                                   localregistry::InstancesRegistry* registry);

}  // namespace vestrel::plugin::circuitbreaker::common
