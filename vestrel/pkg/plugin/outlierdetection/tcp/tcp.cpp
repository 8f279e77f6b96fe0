/*
 * Makes one TCP attempt, a connect and then an optional write-and-compare exchange, in which a
 * socket error or an early end of the stream is logged and turned into RetFail.
 */
#include "vestrel/pkg/plugin/outlierdetection/tcp/tcp.h"

#include <array>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/socket.h"

namespace vestrel::plugin::outlierdetection::tcp {

namespace {

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }

model::RetStatus Failed(const std::string& address, const cx_common::Error& error) {
  if (auto* l = DetectLog()) l->Errorf("doTCPDetect, address: {}, error: {}", address, error.Text());
  return model::RetFail;
}

}  // namespace

model::RetStatus Detector::doTCPDetect(const std::string& host, uint32_t port, const std::string& address,
                                       const std::optional<utils::Packages>& packages) const {
  if (auto* l = DetectLog()) l->Infof("doTCPDetect, address: {}", address);
  auto conn = utils::DialTCP(host, port, Timeout());
  if (!conn) return Failed(address, conn.error());
  if (!packages) return model::RetSuccess;
  // The exchange gets a fresh deadline once the connect is done, shared by the write and the
  // reads, so with a 200 ms timeout one attempt can take about 400 ms.
  const auto deadline = cx_common::SystemClock()->Now() + Timeout();
  if (auto s = conn->WriteAll(packages->send, deadline); !s) return Failed(address, s.error());
  std::string received;
  std::array<char, 4> step{};
  // A read may bring fewer than 4 bytes, so the answer is gathered: 3 bytes and then 4 make 7,
  // which cannot equal a 4-byte expectation.
  while (received.size() < 4) {
    auto n = conn->ReadSome(step, deadline);
    if (!n) return Failed(address, n.error());
    if (*n == 0) return Failed(address, cx_common::Error(cx_common::ErrorKind::kUnavailable, "EOF"));
    received.append(step.data(), *n);
  }
  return received == packages->receive ? model::RetSuccess : model::RetFail;
}

void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<OutlierDetector, Detector>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::outlierdetection::tcp
