// The alarm-reporter plugin type: plugins that raise alarms of the client (written to a file by
// the one built-in plugin).
#pragma once

#include <string>

#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::alarmreporter {

class AlarmReporter : public virtual Plugin {
 public:
  virtual cx_common::Status ReportAlarm(int level, const std::string& message) = 0;
};

class Proxy final : public ProxyBase<AlarmReporter> {
 public:
  cx_common::Status ReportAlarm(int level, const std::string& message) override {
    return real_->ReportAlarm(level, message);
  }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<AlarmReporter>(model::TypeAlarmReporter, "AlarmReporter");
  registry.RegisterPluginProxy<Proxy>(model::TypeAlarmReporter);
}

}  // namespace vestrel::plugin::alarmreporter
