// The registry client in the two programs: what each installs at start so that the framework's
// instance registration and the internal storage client's endpoint lookup reach a real registry
// client instead of failing with "no registry client".
//
// Both clients start from the registry client's built-in default configuration: no file is read,
// and the registry servers are the built-in ones (VESTREL_BUILTIN_SERVERS names a file that
// replaces that table, which is how the tests and the local run point both at a stand-in).
//
// InstallRegistryClient is called once, early in main, before the framework's Bootstrap; the
// factories it installs may then be called from any thread.
#pragma once

#include <memory>
#include <utility>

#include "framework/cx_common/error.h"
#include "framework/cxgrpc/discovery/vestrel/register.h"
#include "internal-trelkit/vestrel.h"

namespace cmd::common {

// Installs NewDefaultConsumerAPI into the internal storage client's lookup and NewDefaultProvider
// as the framework's provider factory.
void InstallRegistryClient();

// The registry client's loggers below internal_trelkit::kVestrelLogDir at its level, then a
// consumer on a new client of the default configuration; "fail to SetLogLevel, err is %v" when the
// loggers cannot be set up, the client's start-up error unchanged otherwise.
cx_common::Result<internal_trelkit::ConsumerAPIPtr> NewDefaultConsumerAPI();

// A provider on a new client of the registry client's older version (its built-in default
// configuration), behind the registration's Provider interface. Which entry point of the client
// makes it is chosen in provider_entry.cpp alone.
cx_common::Result<cxgrpc::discovery::vestrel::ProviderPtr> NewDefaultProvider();

// The registration's view of a registry client's provider entry point: any API type with the
// provider's Register, Heartbeat, Deregister and Destroy (both versions of the client have them),
// its answers passed on unchanged.
template <typename API>
class ProviderAdapter final : public cxgrpc::discovery::vestrel::Provider {
 public:
  explicit ProviderAdapter(std::shared_ptr<API> api) : api_(std::move(api)) {}

  cx_common::Result<std::shared_ptr<::vestrel::model::InstanceRegisterResponse>> Register(
      ::vestrel::model::InstanceRegisterRequest* request) override {
    return api_->Register(request);
  }
  cx_common::Status Heartbeat(::vestrel::model::InstanceHeartbeatRequest* request) override {
    return api_->Heartbeat(request);
  }
  cx_common::Status Deregister(::vestrel::model::InstanceDeRegisterRequest* request) override {
    return api_->Deregister(request);
  }
  void Destroy() override { api_->Destroy(); }

 private:
  const std::shared_ptr<API> api_;
};

template <typename API>
cxgrpc::discovery::vestrel::ProviderPtr AdaptProvider(std::shared_ptr<API> api) {
  return std::make_shared<ProviderAdapter<API>>(std::move(api));
}

}  // namespace cmd::common
