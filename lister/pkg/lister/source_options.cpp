#include "lister/pkg/lister/source_options.h"

#include <mutex>
#include <optional>

#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/local_endpoint.h"
#include "framework/fennic/safe.h"

namespace lister::lister {

bool InnerModeFromConfig() {
  auto mode = cx_config::Get("listerInfo.Mode");
  return !mode || cx_config::ToSeconds(mode).count() == 0;
}

std::optional<cx_common::Result<fennic::TransportPtr>> LocalSourceFromConfig() {
  auto v = cx_config::Get("listerInfo.LocalSourceEndpoint");
  if (!v || v->IsNull()) return std::nullopt;
  const std::string url = cx_config::ToText(v);
  if (url.empty()) return std::nullopt;
  // One transport per value, so that its connections are kept from one job's listing to the next.
  static std::mutex mu;
  static std::string madeFor;
  static cx_common::Result<fennic::TransportPtr> made = cx_common::Fail("none");
  std::lock_guard lock(mu);
  if (madeFor != url) {
    made = fennic::NewLocalEndpointTransport(url);
    madeFor = url;
  }
  return made;
}

SourceOptions OptionsFromConfig() {
  SourceOptions o;
  o.innerMode = InnerModeFromConfig();
  // A value that is no loopback address was refused when the configuration was read, and the
  // mode's own clients stay.
  if (auto local = LocalSourceFromConfig(); local && *local) {
    o.safeTransport = **local;
    o.transport = **local;
  }
  return o;
}

fennic::TransportPtr SourceTransport(const SourceOptions& options) {
  if (options.innerMode) {
    return options.safeTransport ? options.safeTransport : fennic::NewSafeClient(fennic::WithAllowPorts({"allow_all"}));
  }
  return options.transport ? options.transport : fennic::NewCurlTransport();
}

}  // namespace lister::lister
