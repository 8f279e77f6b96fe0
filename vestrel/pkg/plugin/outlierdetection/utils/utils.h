// What the outlier detectors share: an instance's probe address, the 4-byte packets of the tcp
// and udp probes read from their settings, the settings section that applies to an instance's
// service, the settings record of the packet probes, and the detection outcome.
//
// Everything here is stateless or read-only after start-up, and safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/outlierdetection/outlierdetection.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin::outlierdetection::utils {

inline constexpr std::chrono::milliseconds kDefaultTimeout{100};

// host ":" port, or "Nil Instance", "Instance Host Should Not Be Empty", "Instance Port Illegal".
cx_common::Result<std::string> GetAddressByInstance(const model::Instance* instance);

// An unsigned number of at most 32 bits, in the base its prefix gives (0x/0X 16, 0b/0B 2,
// 0o/0O or a leading 0 8, else 10); none for anything else (an empty text included).
std::optional<uint32_t> ParsePackage(std::string_view text);

struct Packages {
  std::string send;     // 4 bytes, most significant first
  std::string receive;  // 4 bytes
};
// None when either text is empty or does not parse (a verified section never holds such texts).
std::optional<Packages> ConvertPackageConf(std::string_view send, std::string_view receive);

// The section named `name` in the healthCheck section of the instance's servicesSpecific entry
// when the service has one, else `own`.
std::shared_ptr<config::PluginConfig> GetPluginConfig(const config::ConfigurationImpl& cfg,
                                                      const std::shared_ptr<config::PluginConfig>& own,
                                                      std::string_view name, const model::Instance& instance);

// The error of an instance without a usable address: 1009 with the cause
// "Face Error In DetectInstance By <detector>:<reason>".
cx_common::Error AddressError(std::string_view detector, const cx_common::Error& reason);

// Off only when the client runs in agent mode.
bool IsEnable(const config::ConfigurationImpl& cfg);

// The result of one detection.
std::shared_ptr<DetectResultImp> NewResult(std::string type, model::RetStatus status, cx_common::WallTime at,
                                           model::InstancePtr instance);

// The settings of the packet probes ("tcp", "udp"): timeout, retries and the two packets. The
// messages name the protocol ("TCP", "UDP").
class PacketConfig : public config::PluginConfig {
 public:
  explicit PacketConfig(std::string protocol) : protocol_(std::move(protocol)) {}

  void SetDefault() override;
  cx_common::Status Verify() override;
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::chrono::nanoseconds Timeout{0};
  int RetryTimes = 0;
  std::string SendPackgeConf;
  std::string CheckPackageConf;

 private:
  std::string protocol_;
};

// The frame of the packet probes: the consumer's section taken at Init (its timeout bounds every
// attempt), the packets and retries of the instance's service, and up to retry + 1 attempts that
// stop at the first success.
class PacketDetector : public OutlierDetector, public PluginBase {
 public:
  // `wallClock` stamps the detection (null: the system clock).
  explicit PacketDetector(cx_common::ClockPtr wallClock) : wallClock_(cx_common::OrSystemClock(std::move(wallClock))) {}

  cx_common::Status Init(const InitContext& ctx) override;
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return utils::IsEnable(cfg); }
  PluginType Type() const override { return model::TypeOutlierDetector; }
  DetectOutcome DetectInstance(const model::InstancePtr& instance) override;

 protected:
  // A defaulted section of the detector's own kind, for a tree that has none.
  virtual std::shared_ptr<PacketConfig> NewSection() const = 0;
  // "tcp" probes by connecting alone when a packet is missing; "udp" probes nothing then.
  virtual bool ProbesWithoutPackets() const = 0;
  // "tcp" answers a failure beside the error of an unusable address; "udp" only the error.
  virtual bool FailsUnusableAddresses() const = 0;
  // One attempt: 1 answered as expected, 2 not.
  virtual model::RetStatus Attempt(const std::string& host, uint32_t port, const std::string& address,
                                   const std::optional<Packages>& packages) const = 0;

  std::chrono::nanoseconds Timeout() const { return cfg_->Timeout; }

 private:
  const cx_common::ClockPtr wallClock_;
  const config::ConfigurationImpl* wholeCfg_ = nullptr;
  std::shared_ptr<PacketConfig> cfg_;
};

}  // namespace vestrel::plugin::outlierdetection::utils
