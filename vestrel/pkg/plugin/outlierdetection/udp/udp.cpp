/*
 * Makes one UDP attempt: it sends the packet, waits for a single datagram and compares it with the
 * expected bytes, logging a socket error and turning it into RetFail.
 */
#include "vestrel/pkg/plugin/outlierdetection/udp/udp.h"

#include <array>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/socket.h"

namespace vestrel::plugin::outlierdetection::udp {

namespace {

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }

model::RetStatus Failed(const std::string& address, const cx_common::Error& error) {
  if (auto* l = DetectLog()) l->Errorf("doUDPDetect, address: {}, error: {}", address, error.Text());
  return model::RetFail;
}

}  // namespace

model::RetStatus Detector::doUDPDetect(const std::string& host, uint32_t port, const std::string& address,
                                       const utils::Packages& packages) const {
  if (auto* l = DetectLog()) l->Infof("doUDPDetect, address: {}", address);
  auto sock = utils::DialUDP(host, port);
  if (!sock) return Failed(address, sock.error());
  // The write and the read share this deadline. UDP has no handshake, so a silent peer is noticed
  // only when the read runs out of time.
  const auto deadline = cx_common::SystemClock()->Now() + Timeout();
  if (auto s = sock->WriteAll(packages.send, deadline); !s) return Failed(address, s.error());
  std::array<char, 4> answer{};
  auto n = sock->ReadSome(answer, deadline);
  if (!n) return Failed(address, n.error());
  // UDP allows a datagram without content; left to the comparison, it would count as four zero
  // bytes and match an expected 0x00000000.
  if (*n == 0) return Failed(address, cx_common::Error(cx_common::ErrorKind::kUnavailable, "empty answer"));
  // Bytes the answer did not carry stay zero, so a short answer matches zero-filled places.
  return packages.receive == std::string_view(answer.data(), answer.size()) ? model::RetSuccess : model::RetFail;
}

void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<OutlierDetector, Detector>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::outlierdetection::udp
