// The "tcp" detector: a TCP connect to the instance, and when both packets are configured a
// 4-byte request whose answer must be exactly the expected 4 bytes. Up to retry + 1 attempts,
// each bounded by the timeout (the connect, then the exchange).
//
// Stateless between calls; safe for concurrent probes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vestrel/pkg/plugin/outlierdetection/utils/utils.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::outlierdetection::tcp {

inline constexpr const char* kName = "tcp";

class Config final : public utils::PacketConfig {
 public:
  Config() : PacketConfig("TCP") {}
  std::string_view KindName() const override { return "tcp.Config"; }
};

class Detector final : public utils::PacketDetector {
 public:
  explicit Detector(cx_common::ClockPtr wallClock = nullptr) : PacketDetector(std::move(wallClock)) {}
  std::string Name() const override { return kName; }

  model::RetStatus doTCPDetect(const std::string& host, uint32_t port, const std::string& address,
                               const std::optional<utils::Packages>& packages) const;

 protected:
  std::shared_ptr<utils::PacketConfig> NewSection() const override { return std::make_shared<Config>(); }
  bool ProbesWithoutPackets() const override { return true; }
  bool FailsUnusableAddresses() const override { return true; }
  model::RetStatus Attempt(const std::string& host, uint32_t port, const std::string& address,
                           const std::optional<utils::Packages>& packages) const override {
    return doTCPDetect(host, port, address, packages);
  }
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::outlierdetection::tcp
