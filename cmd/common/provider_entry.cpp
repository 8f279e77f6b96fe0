// The one place that picks the registry client's provider entry point for the framework's
// registration; the adapter takes whichever provider type the entry point returns.
#include "cmd/common/registry.h"
#include "vestrel/api/consumer_api.h"
#include "vestrel/pkg/config/sections.h"

namespace cmd::common {

cx_common::Result<cxgrpc::discovery::vestrel::ProviderPtr> NewDefaultProvider() {
  auto api = ::vestrel::api::NewProviderAPIByConfig(::vestrel::config::NewDefaultConfiguration({}));
  if (!api) return std::unexpected(std::move(api.error()));
  return AdaptProvider(std::move(*api));
}

}  // namespace cmd::common
