/*
 * Turns route-service lookups into registry calls: a mod and cmd pair becomes a service name, the
 * consumer is asked for its instances, and those with a usable IP address and port become servers.
 * A server keeps its Api and fetches the consumer anew for each report. Close therefore cuts off
 * lookups and the reports of servers already handed out alike. The consumer pointer is the shared
 * state; it is guarded by a mutex that is released before the registry is called.
 */
#include "worker/pkg/ruvo/api.h"

#include <limits>

#include "framework/fennic/safe.h"

namespace worker::ruvo {
namespace {

using cx_common::ErrorKind;

// The registry knows a route by this joined text: mod 64 and cmd 65536 give "64:65536".
std::string Name(int32_t mod, int32_t cmd) { return std::to_string(mod) + ":" + std::to_string(cmd); }

// For error texts: shows host and port as the registry gave them, before any parsing or narrowing.
std::string Describe(const vestrel::api::Instance& i) { return i.Host + ":" + std::to_string(i.Port); }

}  // namespace

cx_common::Error ErrNotFound() { return cx_common::Error(ErrorKind::kNotFound, std::string(kErrNotFoundText)); }

// Holds the Api rather than the consumer, so that it notices a Close. The whole instance is kept
// because a report has to name the instance that was called.
class RegistryServer final : public Server {
 public:
  RegistryServer(std::shared_ptr<Api> api, vestrel::api::Instance instance, std::vector<uint8_t> ip)
      : api_(std::move(api)), instance_(std::move(instance)), ip_(std::move(ip)) {}

  std::vector<uint8_t> Ip() const override { return ip_; }
  // The cast loses nothing, since MakeServer lets through ports of 1 to 65535 only.
  uint16_t Port() const override { return static_cast<uint16_t>(instance_.Port); }

  cx_common::Status StatUpdate(int32_t result, uint64_t useTimeMs) override {
    auto consumer = api_->Consumer();
    if (!consumer) return cx_common::Fail(consumer.error());
    vestrel::api::ServiceCallResult r;
    r.CalledInstance = instance_;
    // Zero counts as a success; just negative codes are failures.
    r.RetStatus = result < 0 ? vestrel::api::kRetFail : vestrel::api::kRetSuccess;
    r.RetCode = result;
    // Held in nanoseconds: a use time beyond what they can hold is capped, not wrapped negative.
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
    // The cap is applied before the cast to signed. With 64-bit nanoseconds it is 9223372036854
    // ms, so the largest uint64_t becomes that instead of -1.
    r.Delay = std::chrono::milliseconds(static_cast<int64_t>(std::min(useTimeMs, kMaxMs)));
    return (*consumer)->UpdateServiceCallResult(r);
  }

  std::string String() const override {
    // Built from the parsed bytes, not from the registry's host text. An IPv6 host is bracketed to
    // keep its colons apart from the port's: "::1" with port 80 gives "[::1]:80".
    const std::string host = fennic::FormatIP(ip_);
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(Port());
  }

 private:
  const std::shared_ptr<Api> api_;
  const vestrel::api::Instance instance_;
  const std::vector<uint8_t> ip_;
};

namespace {

// A server for a registry instance that can be dialled: its host an IP address and its port
// one of 1 to 65535. Anything else would become an address of some other server (a port cut to
// 16 bits) or none at all.
cx_common::Result<ServerPtr> MakeServer(const std::shared_ptr<Api>& api, const vestrel::api::Instance& instance,
                                        const std::string& service) {
  std::vector<uint8_t> ip = fennic::ParseIP(instance.Host);
  const uint32_t port = instance.Port;
  // Tested on the full 32-bit port: 65537 cut to 16 bits would pass as port 1.
  if (ip.empty() || port == 0 || port > std::numeric_limits<uint16_t>::max()) {
    return cx_common::Fail(ErrorKind::kInvalidArgument,
                           "registry instance " + Describe(instance) + " of " + service +
                               " is not an IP address and port");
  }
  return ServerPtr(std::make_shared<RegistryServer>(api, instance, std::move(ip)));
}

}  // namespace

// The object must be owned by a shared_ptr, because the lookups hand shared_from_this() to the
// servers they make.
std::shared_ptr<Api> Api::New(vestrel::api::ConsumerAPIPtr consumer) {
  return std::shared_ptr<Api>(new Api(std::move(consumer)));
}

Api::Api(vestrel::api::ConsumerAPIPtr consumer) : consumer_(std::move(consumer)) {}

// Returns a copy of the pointer, so the lock is not held during the registry call and the consumer
// object outlives a Close that happens meanwhile.
cx_common::Result<vestrel::api::ConsumerAPIPtr> Api::Consumer() const {
  std::lock_guard lock(mu_);
  if (!consumer_) return cx_common::Fail(ErrorKind::kUnavailable, "route service: the registry consumer is closed");
  return consumer_;
}

cx_common::Result<ServerPtr> Api::GetServerByName(const std::string& name) {
  auto consumer = Consumer();
  if (!consumer) return cx_common::Fail(consumer.error());
  vestrel::api::GetOneInstanceRequest req;
  req.FlowID = NextFlowId();
  req.Namespace = namespace_;
  req.Service = name;
  auto resp = (*consumer)->GetOneInstance(req);
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->Instances.empty()) return cx_common::Fail(ErrNotFound());
  // The registry has made the choice; if that instance is unusable the lookup fails without trying
  // another.
  return MakeServer(shared_from_this(), resp->Instances.front(), name);
}

cx_common::Result<std::vector<ServerPtr>> Api::GetServersByName(const std::string& name) {
  auto consumer = Consumer();
  if (!consumer) return cx_common::Fail(consumer.error());
  vestrel::api::GetInstancesRequest req;
  req.FlowID = NextFlowId();
  req.Namespace = namespace_;
  req.Service = name;
  auto resp = (*consumer)->GetInstances(req);
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->Instances.empty()) return cx_common::Fail(ErrNotFound());
  std::vector<ServerPtr> out;
  // The first reason for leaving an instance out. It is set whenever `out` ends up empty, because
  // the list was checked to have at least one instance.
  std::optional<cx_common::Error> unusable;
  for (const auto& i : resp->Instances) {
    auto s = MakeServer(shared_from_this(), i, name);
    if (s) {
      out.push_back(*std::move(s));
    } else if (!unusable) {
      unusable = s.error();
    }
  }
  // Unusable instances are left out; only when none is left does the lookup fail.
  if (out.empty()) return cx_common::Fail(*unusable);
  return out;
}

cx_common::Result<ServerPtr> Api::GetServerBySid(int32_t mod, int32_t cmd) { return GetServerByName(Name(mod, cmd)); }

cx_common::Result<std::vector<ServerPtr>> Api::GetServersBySid(int32_t mod, int32_t cmd) {
  return GetServersByName(Name(mod, cmd));
}

// The pointer is taken out under the lock and destroyed after it is released, so other callers get
// the "closed" error without waiting for Destroy. A second call finds null and does nothing.
void Api::Close() {
  vestrel::api::ConsumerAPIPtr c;
  {
    std::lock_guard lock(mu_);
    c = std::move(consumer_);
    consumer_.reset();
  }
  if (c) c->Destroy();
}

cx_common::Result<ApiPtr> NewDefaultApi() {
  auto consumer = vestrel::api::NewConsumerAPI();
  if (!consumer) return cx_common::Fail(consumer.error());
  return Api::New(*std::move(consumer));
}

}  // namespace worker::ruvo
