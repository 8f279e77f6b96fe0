// The stat-reporter plugin type: reporters take the client's statistics records (API calls,
// service calls, breaker changes, routing, rate limiting) synchronously on the caller's thread
// and must copy what they keep before they return.
#pragma once

#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::statreporter {

class StatReporter : public virtual Plugin {
 public:
  virtual cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) = 0;
};

class Proxy final : public ProxyBase<StatReporter> {
 public:
  cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) override {
    return real_->ReportStat(type, gauge);
  }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<StatReporter>(model::TypeStatReporter, "StatReporter");
  registry.RegisterPluginProxy<Proxy>(model::TypeStatReporter);
}

}  // namespace vestrel::plugin::statreporter
