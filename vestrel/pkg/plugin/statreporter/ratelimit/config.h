// The settings of the rate-limit record reporter "rateLimitRecord", found in the global
// statistics-reporter section's plugin map under its name.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "vestrel/pkg/config/plugin_configs.h"

namespace vestrel::plugin::statreporter::ratelimit {

inline constexpr char kName[] = "rateLimitRecord";
inline constexpr std::chrono::seconds kDefaultReportInterval{60};
inline constexpr std::chrono::seconds kMinReportInterval{1};

class Config final : public config::PluginConfig {
 public:
  // An absent interval becomes 60 s.
  void SetDefault() override;
  // Code 1002 when the interval is absent or below 1 s.
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "rateLimitRecord.Config"; }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::optional<std::chrono::nanoseconds> ReportInterval;
};

}  // namespace vestrel::plugin::statreporter::ratelimit
