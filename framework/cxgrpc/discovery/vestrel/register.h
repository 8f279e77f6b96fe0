// Registration of this process as an instance of its service in the registry: one registration
// with a time-to-live of 2 s, a heartbeat every 1.5 s from a task of its own, and the
// deregistration at shutdown, all through the registry client's provider side.
//
// A Register is made once at start-up. RegisterInstance and DeRegister are called by the
// bootstrapper's start and shutdown; HeartBeat runs in its own thread beside them (it reads only
// the fields, which do not change after NewRegister).
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ticker.h"

namespace vestrel::model {
struct InstanceRegisterRequest;
struct InstanceRegisterResponse;
struct InstanceHeartbeatRequest;
struct InstanceDeRegisterRequest;
}  // namespace vestrel::model

namespace cxgrpc::discovery::vestrel {

// What the registration asks of the registry client's provider entry point.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual cx_common::Result<std::shared_ptr<::vestrel::model::InstanceRegisterResponse>> Register(
      ::vestrel::model::InstanceRegisterRequest* request) = 0;
  virtual cx_common::Status Heartbeat(::vestrel::model::InstanceHeartbeatRequest* request) = 0;
  virtual cx_common::Status Deregister(::vestrel::model::InstanceDeRegisterRequest* request) = 0;
  // Stops the client; its calls fail afterwards.
  virtual void Destroy() = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;
using ProviderFactory = std::function<cx_common::Result<ProviderPtr>()>;

inline constexpr int kRegistrationTTL = 2;  // seconds
inline constexpr std::chrono::milliseconds kHeartbeatInterval{1500};

class Register {
 public:
  std::string Namespace;
  std::string Service;
  std::string ServiceToken;  // sent with every call; never logged
  std::string Host;
  int Port = 0;
  ProviderPtr ProviderAPI;

  // One registration (no retry): "fail to register instance, err %v" on failure.
  cx_common::Status RegisterInstance();
  // Beats every kHeartbeatInterval, the first one interval after the call, until `ctx` ends.
  // A failed beat is written to `errs` (standard error when null) as a dated line
  // "fail to heartbeat, error is %v" and the loop goes on. The shutdown ends this loop before it
  // deregisters, so that no beat follows the deregistration.
  void HeartBeat(const cx_common::ContextPtr& ctx, cx_common::ClockPtr clock = nullptr, std::ostream* errs = nullptr);
  // The same beats on a ticker of their own, until `ctx` ends or the ticker is stopped or
  // destroyed; this register and `errs` are to outlive it.
  std::unique_ptr<cx_common::Ticker> StartHeartBeat(const cx_common::ContextPtr& ctx, cx_common::ClockPtr clock = nullptr,
                                                    std::ostream* errs = nullptr);
  // One beat; a failure is written to `errs` as HeartBeat says.
  void Beat(const cx_common::Clock& clock, std::ostream& errs);
  // "fail to deregister instance, err %v" on failure.
  cx_common::Status DeRegister();
};
using RegisterPtr = std::shared_ptr<Register>;

// A registration over the life of a process: registered at start, beating from its own thread
// while registered, and at stop the beat ended and joined before the deregistration, then the
// client destroyed. A refused registration starts no beat.
//
// Start and Stop are called once each, in that order, from one thread (the bootstrapper's start
// and shutdown), which is also the one to ask Beating.
class Registration {
 public:
  explicit Registration(RegisterPtr reg, cx_common::ClockPtr clock = nullptr, std::ostream* errs = nullptr);
  ~Registration();  // ends a beat still running (without deregistering)
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // RegisterInstance; on success the heartbeat starts.
  cx_common::Status Start();
  // Ends the heartbeat and waits for it, then DeRegister (also after a refused registration: the
  // registry may hold the instance from an earlier life), then Destroy of the provider whatever
  // the outcome. The deregistration's error is returned.
  cx_common::Status Stop();
  bool Beating() const;
  const RegisterPtr& Reg() const { return reg_; }

 private:
  void EndBeat();

  const RegisterPtr reg_;
  const cx_common::ClockPtr clock_;
  std::ostream* const errs_;
  std::unique_ptr<cx_common::Ticker> beat_;
};

// The provider client the bootstrapper's registration starts. The programs install the registry
// client's; until one is installed the factory fails, and the process runs unregistered.
void SetDefaultProviderFactory(ProviderFactory factory);
ProviderFactory DefaultProviderFactory();

// A registration with a new provider client from `factory`; "fail to create provider api by
// default config file, err %v" when it cannot start.
cx_common::Result<RegisterPtr> NewRegister(std::string ns, std::string service, std::string serviceToken,
                                           std::string host, int port, const ProviderFactory& factory);

// The registry namespace of a deployment domain (the DOMAIN variable; "dev" when unset or empty):
// "dev" → "Development", "beta" → "Pre-release", "prod" → "Production", anything else (matched
// exactly, letter case included) → "Development".
std::string NamespaceForDomain(const char* domain);

// The bootstrapper's checks of a registration, in order: "empty service name", "empty service
// token", "invalid service port:%d".
cx_common::Status CheckRegistration(const std::string& service, const std::string& serviceToken, int port);

}  // namespace cxgrpc::discovery::vestrel
