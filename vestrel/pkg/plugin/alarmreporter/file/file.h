// The alarm reporter "alarm2file": present in every client and accepting any alarm without
// effect. Nothing raises alarms yet; the plugin keeps the alarm-reporter type populated.
#pragma once

#include <string>

#include "vestrel/pkg/plugin/alarmreporter/alarmreporter.h"

namespace vestrel::plugin::alarmreporter::file {

inline constexpr char kName[] = "alarm2file";

class AlarmReporter final : public alarmreporter::AlarmReporter, public PluginBase {
 public:
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeAlarmReporter; }
  // Enabled whatever the mode and configuration.
  bool IsEnable(const config::ConfigurationImpl&) const override { return true; }
  cx_common::Status ReportAlarm(int, const std::string&) override { return cx_common::Ok(); }
};

// Registers the plugin, without a settings kind.
inline void RegisterPlugin(Registry& registry) {
  registry.RegisterConfigurablePlugin<alarmreporter::AlarmReporter, AlarmReporter>();
}

}  // namespace vestrel::plugin::alarmreporter::file
