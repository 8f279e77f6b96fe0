/*
 * Sends an instance's registration, heartbeats and deregistration through the provider interface
 * and ties them to one lifetime. Requests are filled from the fields of a Register by one
 * template, and client errors come back with a prefix. Registration drives the order: Start
 * registers and then creates the ticker whose task calls Beat, and Stop ends that ticker,
 * deregisters and destroys the client. The default client factory is process-wide state behind a
 * mutex; the domain mapping and the setting checks touch no state.
 */
#include "framework/cxgrpc/discovery/vestrel/register.h"

#include <iostream>
#include <mutex>
#include <string_view>

#include "framework/cx_common/date.h"
#include "vestrel/pkg/model/provider_requests.h"

namespace cxgrpc::discovery::vestrel {
namespace {

// The client's error under a text of our own, keeping its kind so that callers can still tell an
// unreachable registry from a refusal.
cx_common::Error Under(const char* text, const cx_common::Error& cause) {
  return cx_common::Error(cause.Kind(), std::string(text) + cause.Text());
}

// A request of kind R naming this instance, as every call of the registration does.
template <typename R>
R Naming(const Register& r) {
  // R needs just these five members; whatever else the request type has keeps its default unless
  // the caller sets it, as RegisterInstance does with the TTL.
  R request;
  request.Namespace = r.Namespace;
  request.Service = r.Service;
  request.ServiceToken = r.ServiceToken;
  request.Host = r.Host;
  request.Port = r.Port;
  return request;
}

}  // namespace

cx_common::Status Register::RegisterInstance() {
  auto request = Naming<::vestrel::model::InstanceRegisterRequest>(*this);
  // The heartbeat interval has to stay below this: 1500 ms against 2 s leaves 500 ms for a beat to
  // arrive.
  request.TTL = kRegistrationTTL;
  auto answer = ProviderAPI->Register(&request);
  if (!answer) return cx_common::Fail(Under("fail to register instance, err ", answer.error()));
  return cx_common::Ok();
}

void Register::Beat(const cx_common::Clock& clock, std::ostream& errs) {
  auto request = Naming<::vestrel::model::InstanceHeartbeatRequest>(*this);
  // No retry here: the next tick sends the next beat, and a failure leaves only its line in
  // `errs`.
  if (auto st = ProviderAPI->Heartbeat(&request); !st) {
    errs << cx_common::FormatLayout(clock.WallNow(), "%Y/%m/%d %H:%M:%S", cx_common::Zone::kLocal)
         << " fail to heartbeat, error is " << st.error().Text() << '\n'
         << std::flush;
  }
}

std::unique_ptr<cx_common::Ticker> Register::StartHeartBeat(const cx_common::ContextPtr& ctx, cx_common::ClockPtr clock,
                                                          std::ostream* errs) {
  // Beat takes the clock by reference, so a null one has to be replaced before the ticker captures
  // it.
  clock = cx_common::OrSystemClock(std::move(clock));
  // The lambda's reference capture binds to the stream itself, not to this local name, so it stays
  // valid after the return for as long as the stream lives.
  std::ostream& out = errs ? *errs : std::cerr;
  // Beats keep their own grid: a slow beat does not push the later ones back.
  return std::make_unique<cx_common::Ticker>(ctx, kHeartbeatInterval, [this, clock, &out] { Beat(*clock, out); },
                                             cx_common::Ticker::Options{.clock = clock, .name = "vestrel heartbeat"});
}

void Register::HeartBeat(const cx_common::ContextPtr& ctx, cx_common::ClockPtr clock, std::ostream* errs) {
  // The ticker belongs to this frame. Without the wait below it would be destroyed at once and no
  // beat would be sent.
  auto beats = StartHeartBeat(ctx, std::move(clock), errs);
  ctx->Wait();
}

cx_common::Status Register::DeRegister() {
  auto request = Naming<::vestrel::model::InstanceDeRegisterRequest>(*this);
  if (auto st = ProviderAPI->Deregister(&request); !st) {
    return cx_common::Fail(Under("fail to deregister instance, err ", st.error()));
  }
  return cx_common::Ok();
}

Registration::Registration(RegisterPtr reg, cx_common::ClockPtr clock, std::ostream* errs)
    : reg_(std::move(reg)), clock_(cx_common::OrSystemClock(std::move(clock))), errs_(errs) {}

Registration::~Registration() { EndBeat(); }

cx_common::Status Registration::Start() {
  if (auto st = reg_->RegisterInstance(); !st) return st;
  // Given the background context, the beat is left for EndBeat to stop, not for a caller's
  // cancellation.
  beat_ = reg_->StartHeartBeat(cx_common::Background(), clock_, errs_);
  return cx_common::Ok();
}

// Destroying the ticker stops the beats. Resetting an empty pointer does nothing, so this also
// fits a refused Start and the destructor after Stop.
void Registration::EndBeat() { beat_.reset(); }

cx_common::Status Registration::Stop() {
  // The beat ends first: one after the deregistration could announce the removed instance
  // again, and one on the destroyed client would only fail.
  EndBeat();
  // Held, not returned at once, so that Destroy also runs after a failed deregistration; Destroy
  // comes last because this call still needs the client.
  auto st = reg_->DeRegister();
  reg_->ProviderAPI->Destroy();
  return st;
}

bool Registration::Beating() const { return beat_ != nullptr; }

namespace {
std::mutex g_factoryMu;
// Constructed at first use, so a factory can be installed even during another unit's static
// initialisation. Callers hold g_factoryMu while they use the reference.
ProviderFactory& DefaultFactorySlot() {
  static ProviderFactory factory;
  return factory;
}
}  // namespace

void SetDefaultProviderFactory(ProviderFactory factory) {
  std::lock_guard lock(g_factoryMu);
  DefaultFactorySlot() = std::move(factory);
}

ProviderFactory DefaultProviderFactory() {
  std::lock_guard lock(g_factoryMu);
  // The slot is copied under the lock and the caller runs the copy after it is released, so a slow
  // factory does not block the setter. An empty slot tests false and falls through to the failing
  // factory, as calling it would throw.
  if (ProviderFactory f = DefaultFactorySlot()) return f;
  return []() -> cx_common::Result<ProviderPtr> {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no registry client is installed in this program");
  };
}

cx_common::Result<RegisterPtr> NewRegister(std::string ns, std::string service, std::string serviceToken,
                                           std::string host, int port, const ProviderFactory& factory) {
  // `factory` must not be empty. It runs before the Register is made, so a failure leaves nothing
  // half filled.
  auto provider = factory();
  if (!provider) return cx_common::Fail(Under("fail to create provider api by default config file, err ", provider.error()));
  auto r = std::make_shared<Register>();
  r->Namespace = std::move(ns);
  r->Service = std::move(service);
  r->ServiceToken = std::move(serviceToken);
  r->Host = std::move(host);
  r->Port = port;
  r->ProviderAPI = std::move(*provider);
  return r;
}

std::string NamespaceForDomain(const char* domain) {
  // Null is tested first because a string_view cannot be built from a null pointer.
  std::string_view d = domain && *domain ? domain : "dev";
  if (d == "beta") return "Pre-release";
  if (d == "prod") return "Production";
  return "Development";  // "dev" and every other value
}

cx_common::Status CheckRegistration(const std::string& service, const std::string& serviceToken, int port) {
  if (service.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "empty service name");
  if (serviceToken.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "empty service token");
  // Both ends are included: 1 and 65535 pass, 0 and 65536 are refused.
  if (port < 1 || port > 65535) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid service port:" + std::to_string(port));
  }
  return cx_common::Ok();
}

}  // namespace cxgrpc::discovery::vestrel
