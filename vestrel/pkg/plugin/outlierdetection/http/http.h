// The "http" detector: one plain GET of the configured path on the instance; a status from 200
// to 399 means the instance answered. Redirects are not followed (a 3xx already counts as an
// answer, and following one would let a probed server steer the probe to any other host), and
// the URL is built only from a host that is an IP literal (IPv6 in brackets) or a host name.
//
// Stateless between calls; safe for concurrent probes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/fennic/transport.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/plugin/outlierdetection/outlierdetection.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::outlierdetection::http {

inline constexpr const char* kName = "http";

// "http" under a healthCheck section's plugin map.
class Config final : public config::PluginConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "http.Config"; }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::chrono::nanoseconds Timeout{0};
  std::string HTTPPattern;  // empty: nothing is probed
};

// "http://" host ":" port path, the host checked and IPv6 put in brackets; "Instance Host
// Illegal" for a host that could change what the URL names ("@", "/", blanks, ...).
cx_common::Result<std::string> BuildProbeURL(const std::string& host, uint32_t port, const std::string& path);

class Detector final : public OutlierDetector, public PluginBase {
 public:
  // `wallClock` stamps the detection (null: the system clock); `transport` carries the probes
  // (null: a libcurl transport made at Init that keeps no connection and uses no proxy).
  explicit Detector(cx_common::ClockPtr wallClock = nullptr, fennic::TransportPtr transport = nullptr);

  cx_common::Status Init(const InitContext& ctx) override;
  bool IsEnable(const config::ConfigurationImpl& cfg) const override;
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeOutlierDetector; }

  DetectOutcome DetectInstance(const model::InstancePtr& instance) override;

  // One attempt: 1 answered, 2 not.
  model::RetStatus doHttpDetect(const std::string& url, const std::string& address) const;

 private:
  const cx_common::ClockPtr wallClock_;
  fennic::TransportPtr transport_;
  const config::ConfigurationImpl* wholeCfg_ = nullptr;
  std::shared_ptr<Config> cfg_;
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::outlierdetection::http
