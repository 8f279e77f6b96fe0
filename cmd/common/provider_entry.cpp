// The one place that picks the registry client's provider entry point for the framework's
// registration; the adapter takes whichever provider type the entry point returns. Registration
// runs on the older client version, whose entry point always starts from the built-in servers of
// the join point "default".
#include "cmd/common/registry.h"
#include "vestrel/api/consumer_api.h"

namespace cmd::common {

cx_common::Result<cxgrpc::discovery::vestrel::ProviderPtr> NewDefaultProvider() {
  auto api = ::vestrel::api::NewProviderAPI();
  if (!api) return std::unexpected(std::move(api.error()));
  return AdaptProvider(std::move(*api));
}

}  // namespace cmd::common
