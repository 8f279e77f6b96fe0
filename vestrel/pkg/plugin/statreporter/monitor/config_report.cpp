/*
 * Builds the configuration report in two stages. ConfigReportText and PluginReportText produce
 * JSON texts, and MakeConfigReport places such texts, passed in by its caller, beside the token,
 * times and location in one record. The signature stays unset here, because
 * CollectSDKConfiguration signs the request when it sends it.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/config_report.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "framework/cx_common/json.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin::statreporter::monitor {

namespace {

// The first instant of year 1 in Unix seconds: what an unknown time is sent as.
constexpr int64_t kZeroTimeSeconds = -62135596800;

void SetTime(google::protobuf::Timestamp* out, const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) {
    // The seconds are set directly because this instant, about -6.2e19 ns, does not fit the signed
    // 64-bit nanosecond count used for known times.
    out->set_seconds(kZeroTimeSeconds);
    out->set_nanos(0);
    return;
  }
  *out = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count());
}

}  // namespace

cx_common::Result<std::string> ConfigReportText(const config::ConfigurationImpl& configuration) {
  try {
    return configuration.ToYaml().ToJsonText();
  } catch (const std::exception& e) {
    // A std::exception from either conversion step ends here, its text kept as the cause inside
    // the 1002 error.
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInvalidConfig, cx_common::Error(e.what()),
                                              "fail to convert yaml-format Config to json"));
  }
}

std::string PluginReportText(const Supplier& plugins) {
  // Starts as an object because a default json value is null, which would dump as "null" instead
  // of "{}" when no type has a plugin.
  nlohmann::json out = nlohmann::json::object();
  for (model::PluginType type : model::LoadedPluginTypes) {
    std::vector<std::string> names = plugins.GetPluginsByType(type);
    if (names.empty()) continue;
    out[std::string(model::PluginTypeString(type))] = names;
  }
  return out.dump();
}

v1::SDKConfig MakeConfigReport(const ConfigReportInput& in) {
  v1::SDKConfig r;
  *r.mutable_token() = in.token;
  // Only the record's copy of the token gets the fallback address; the caller's input stays as it
  // was.
  if (r.token().ip().empty()) r.mutable_token()->set_ip(in.clientHost);
  r.set_config(in.config);
  r.set_plugins(in.plugins);
  SetTime(r.mutable_take_effect_time(), in.takeEffect);
  SetTime(r.mutable_init_finish_time(), in.initFinish);
  SetTime(r.mutable_report_time(), in.reportTime);
  r.set_client(std::string(model::kClientType));
  r.set_version(std::string(model::VersionText(model::Version::kCurrent)));
  if (in.location) {
    // Doubled braces are fmt's escape for literal ones. Without a location the field is left unset
    // and reads as an empty string.
    r.set_location(fmt::format("{{region: {}, zone: {}, campus: {}}}", in.location->Region, in.location->Zone,
                               in.location->Campus));
  }
  return r;
}

}  // namespace vestrel::plugin::statreporter::monitor
