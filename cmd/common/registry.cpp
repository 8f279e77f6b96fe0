/*
 * Builds the internal storage client's registry consumer on demand and hands its factory, with the
 * provider's, to the two libraries that call them.
 */
#include "cmd/common/registry.h"

#include "vestrel/api/consumer_api.h"
#include "vestrel/api/loggers.h"
#include "vestrel/pkg/config/sections.h"

namespace cmd::common {

cx_common::Result<internal_trelkit::ConsumerAPIPtr> NewDefaultConsumerAPI() {
  // Loggers come before the client, so a failure here returns with no consumer made; the error
  // keeps its kind and only its text gains the prefix.
  if (auto st = ::vestrel::api::ConfigLoggers(internal_trelkit::kVestrelLogDir, internal_trelkit::kVestrelLogLevel); !st) {
    return cx_common::Fail(cx_common::Error(st.error().Kind(), "fail to SetLogLevel, err is " + st.error().Text()));
  }
  auto consumer = ::vestrel::api::NewConsumerAPIByConfig(::vestrel::config::NewDefaultConfiguration({}));
  if (!consumer) return std::unexpected(std::move(consumer.error()));
  return internal_trelkit::ConsumerAPIPtr(std::move(*consumer));
}

void InstallRegistryClient() {
  // Both lines pass the function itself, not a result, so errors surface to whoever calls the
  // factory later.
  internal_trelkit::SetNewConsumerAPIByConfig(NewDefaultConsumerAPI);
  cxgrpc::discovery::vestrel::SetDefaultProviderFactory(NewDefaultProvider);
}

}  // namespace cmd::common
