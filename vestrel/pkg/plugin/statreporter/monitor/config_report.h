// The client's configuration report: its identity, its effective configuration and loaded
// plugins as JSON texts, its location and its start-up times, as one record for the monitor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "monitor/vestrel/v1/sdkconfiguration.pb.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::config {
class ConfigurationImpl;
}
namespace vestrel::plugin {
class Supplier;
}

namespace vestrel::plugin::statreporter::monitor {

// The effective configuration as JSON with keys in ascending order; `appToken` and every other
// value under a secret name is an empty string. Fails with 1002 "fail to convert yaml-format
// Config to json" when the tree has no JSON form.
cx_common::Result<std::string> ConfigReportText(const config::ConfigurationImpl& configuration);

// {"<type name>": [plugin names as the supplier lists them], ...} for each type with a loaded
// plugin, names in ascending order.
std::string PluginReportText(const Supplier& plugins);

struct ConfigReportInput {
  v1::SDKToken token;
  std::string clientHost;  // the client's own address, used where the token has none
  std::string config;
  std::string plugins;
  // When the client context began to be built and finished initialising; absent: not yet, sent as
  // the first instant of year 1.
  std::optional<std::chrono::system_clock::time_point> takeEffect;
  std::optional<std::chrono::system_clock::time_point> initFinish;
  std::chrono::system_clock::time_point reportTime;
  std::optional<model::Location> location;  // none until the client learnt it
};

v1::SDKConfig MakeConfigReport(const ConfigReportInput& in);

}  // namespace vestrel::plugin::statreporter::monitor
