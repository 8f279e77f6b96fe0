// The settings record of a statistics reporter whose one setting is its report interval
// ("reportInterval"): absent, it takes the reporter's default; present, it must be at least 1 s.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "vestrel/pkg/config/plugin_configs.h"

namespace vestrel::plugin::statreporter::basereporter {

class IntervalConfig : public config::PluginConfig {
 public:
  // `plugin` (a literal) names the reporter in the check's messages.
  IntervalConfig(std::string_view plugin, std::chrono::nanoseconds defaultInterval)
      : plugin_(plugin), default_(defaultInterval) {}

  void SetDefault() override;
  // 1002 "reportInterval of statReporter <name> not configured" when absent, 1002 "invalid
  // reportInterval <d> for statReporter <name>, which must be greater than or equal to 1s" below 1 s.
  cx_common::Status Verify() override;
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::optional<std::chrono::nanoseconds> ReportInterval;

 private:
  std::string_view plugin_;
  std::chrono::nanoseconds default_;
};

}  // namespace vestrel::plugin::statreporter::basereporter
