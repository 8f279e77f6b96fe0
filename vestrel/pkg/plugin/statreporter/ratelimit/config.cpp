/*
 * Fills in, checks and converts the reporter's one setting, the report interval; SetDefault has to
 * run before Verify if an absent interval is to pass.
 */
#include "vestrel/pkg/plugin/statreporter/ratelimit/config.h"

#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::statreporter::ratelimit {

void Config::SetDefault() {
  if (!ReportInterval) ReportInterval = kDefaultReportInterval;
}

cx_common::Status Config::Verify() {
  if (!ReportInterval) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt,
                                              "reportInterval of statReporter rateLimitRecord not configured"));
  }
  // The bound itself is accepted: 1 s passes, while 999 ms is refused with both durations printed
  // in the message.
  if (*ReportInterval < kMinReportInterval) {
    return std::unexpected(model::NewSDKError(
        model::ErrCodeAPIInvalidConfig, std::nullopt,
        "invalid reportInterval {} for statReporter rateLimitRecord, which must be greater than or equal to {}",
        model::DurationText(*ReportInterval), model::DurationText(kMinReportInterval)));
  }
  return cx_common::Ok();
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  // An absent interval leaves the key out, so the map stays empty instead of carrying a zero.
  if (ReportInterval) n.Add("reportInterval", config::YamlNode::Duration(*ReportInterval));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) { in.Duration("reportInterval", ReportInterval); }

}  // namespace vestrel::plugin::statreporter::ratelimit
