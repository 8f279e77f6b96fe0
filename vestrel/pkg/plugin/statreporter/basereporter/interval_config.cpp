/*
 * Fills in, checks, writes and reads a reporter's interval setting. The value stays optional
 * throughout, so an absent setting can be told from a configured one.
 */
#include "vestrel/pkg/plugin/statreporter/basereporter/interval_config.h"

#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/basereporter.h"

namespace vestrel::plugin::statreporter::basereporter {

// Only an absent value is replaced; a configured one that is too short is kept for Verify to
// reject.
void IntervalConfig::SetDefault() {
  if (!ReportInterval) ReportInterval = default_;
}

cx_common::Status IntervalConfig::Verify() {
  if (!ReportInterval) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt,
                                              "reportInterval of statReporter {} not configured", plugin_));
  }
  // The limit itself passes: 1 s is accepted, 999 ms is not.
  if (*ReportInterval < kMinReportInterval) {
    return std::unexpected(model::NewSDKError(
        model::ErrCodeAPIInvalidConfig, std::nullopt,
        "invalid reportInterval {} for statReporter {}, which must be greater than or equal to {}",
        model::DurationText(*ReportInterval), plugin_, model::DurationText(kMinReportInterval)));
  }
  return cx_common::Ok();
}

config::YamlNode IntervalConfig::ToYaml() const {
  auto n = config::YamlNode::Map();
  // An unset interval leaves its key out, giving an empty map.
  if (ReportInterval) n.Add("reportInterval", config::YamlNode::Duration(*ReportInterval));
  return n;
}

void IntervalConfig::FromYaml(const config::YamlReader& in) { in.Duration("reportInterval", ReportInterval); }

}  // namespace vestrel::plugin::statreporter::basereporter
