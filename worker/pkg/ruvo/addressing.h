// Route-service addressing: with "ruvoConf" Open, the worker reaches the object store through
// server addresses ("ip:port") that the route service hands out per region instead of through the
// public endpoint name. This is the process-wide table of those addresses: a region becomes one
// address or all of them (region -> route id in RuvoMap -> route-service lookup), each address
// gets its own request-rate limiter of Qps permits per second, and each call's outcome and delay
// go back to the route service.
//
// The uploader and the object-store downloaders take a RouteService: the process's Addressing
// while addressing is on (Route()), none while it is off. Addressing is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ratelimit.h"
#include "framework/cx_logger/logger.h"
#include "worker/conf/conf.h"
#include "worker/pkg/ruvo/api.h"

namespace worker::ruvo {

// What the clients of route addresses call around their requests.
class RouteService {
 public:
  virtual ~RouteService() = default;
  // Every address of the region, in the order the route service lists them.
  virtual cx_common::Result<std::vector<std::string>> GenerateAllByRegion(const std::string& region) = 0;
  // The address for the next request, chosen by the route service.
  virtual cx_common::Result<std::string> GenRuvoAddrByRegion(const std::string& region) = 0;
  // Waits for the address's next request permit; false for an address never handed out.
  virtual bool RuvoQpsTake(const std::string& addr) = 0;
  // One call's result code (negative: a failure) and elapsed milliseconds.
  virtual void UpdateSvr(const std::string& addr, int32_t code, uint64_t costMs) = 0;
};
using RouteServicePtr = std::shared_ptr<RouteService>;

// The result codes the callers report.
inline constexpr int32_t kCallSucceeded = 1;
inline constexpr int32_t kCallFailed = -1;

// One route address in use: its limiter (shared by every client of the address) and the server
// it came from.
struct RuvoIpControl {
  cx_common::RateLimiterPtr Limiter;
  ServerPtr Svr;
};

class Addressing final : public RouteService {
 public:
  // `conf.Open` off: permits always grant, reports go nowhere and lookups fail. With it on,
  // `conf.Qps` must be at least 1 and `api` set.
  static cx_common::Result<std::shared_ptr<Addressing>> Make(conf::RuvoConfig conf, ApiPtr api, cx_logger::Logger log,
                                                             cx_common::ClockPtr clock = nullptr);

  cx_common::Result<std::vector<std::string>> GenerateAllByRegion(const std::string& region) override;
  cx_common::Result<std::string> GenRuvoAddrByRegion(const std::string& region) override;
  bool RuvoQpsTake(const std::string& addr) override;
  void UpdateSvr(const std::string& addr, int32_t code, uint64_t costMs) override;

  bool Open() const { return conf_.Open; }
  // Destroys the route-service client: lookups and reports fail afterwards.
  void Close();

 private:
  Addressing(conf::RuvoConfig conf, ApiPtr api, cx_logger::Logger log, cx_common::ClockPtr clock);
  struct RouteId {
    int32_t mod = 0, cmd = 0;
  };
  cx_common::Result<RouteId> Route(const std::string& region) const;
  // The server's address, its entry made when the table has none.
  std::string Admit(const ServerPtr& server);

  const conf::RuvoConfig conf_;
  const ApiPtr api_;
  const cx_logger::Logger log_;
  const cx_common::ClockPtr clock_;
  cx_common::ConcurrentMap<std::string, std::shared_ptr<const RuvoIpControl>> ruvoIpControl_;
};

// How InitRuvo makes the route-service handle; tests give a consumer of their own.
struct InitOptions {
  std::function<cx_common::Result<ApiPtr>()> newApi;  // null: NewDefaultApi
  cx_common::ClockPtr clock;                          // null: the system clock
};

// Start-up: switches the older registry client's loggers off; with `conf.Open`, makes the
// route-service handle and the empty address table of the process; with it off, nothing more. Fails (the start-up ends with the text) when Qps is below 1
// or the handle cannot be made ("GetVaboClientFromRuvoException:" and the reason).
cx_common::Status InitRuvo(const conf::RuvoConfig& conf, const cx_logger::Logger& log, InitOptions options = {});

// Shutdown: ends the process's addressing and destroys its route-service client (its threads
// joined) once the calls that use it are over. Addressing is off afterwards; a second call does
// nothing.
void CloseRuvo();

// The process's addressing while it is on; null while it is off.
RouteServicePtr Route();

// The process's addressing, as the callers of the package name it. While addressing is off the
// lookups fail, RuvoQpsTake answers true and UpdateSvr does nothing.
cx_common::Result<std::string> GenRuvoAddrByRegion(const std::string& region);
cx_common::Result<std::vector<std::string>> GenerateAllByRegion(const std::string& region);
bool RuvoQpsTake(const std::string& addr);
void UpdateSvr(const std::string& addr, int32_t code, uint64_t costMs);

}  // namespace worker::ruvo
