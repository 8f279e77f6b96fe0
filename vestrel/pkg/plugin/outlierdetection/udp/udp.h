// The "udp" detector: a 4-byte datagram to the instance and one answer datagram that must hold
// the expected 4 bytes (a shorter answer compares as if zero-filled). Nothing is probed unless
// both packets are configured. Up to retry + 1 attempts, each bounded by the timeout.
//
// Stateless between calls; safe for concurrent probes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vestrel/pkg/plugin/outlierdetection/utils/utils.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::outlierdetection::udp {

inline constexpr const char* kName = "udp";

class Config final : public utils::PacketConfig {
 public:
  Config() : PacketConfig("UDP") {}
  std::string_view KindName() const override { return "udp.Config"; }
};

class Detector final : public utils::PacketDetector {
 public:
  explicit Detector(cx_common::ClockPtr wallClock = nullptr) : PacketDetector(std::move(wallClock)) {}
  std::string Name() const override { return kName; }

  model::RetStatus doUDPDetect(const std::string& host, uint32_t port, const std::string& address,
                               const utils::Packages& packages) const;

 protected:
  std::shared_ptr<utils::PacketConfig> NewSection() const override { return std::make_shared<Config>(); }
  bool ProbesWithoutPackets() const override { return false; }
  bool FailsUnusableAddresses() const override { return false; }
  model::RetStatus Attempt(const std::string& host, uint32_t port, const std::string& address,
                           const std::optional<utils::Packages>& packages) const override {
    return packages ? doUDPDetect(host, port, address, *packages) : model::RetFail;
  }
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::outlierdetection::udp
