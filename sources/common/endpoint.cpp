/*
 * Reads a job's endpoint as a host and checks a host's characters. The two steps are independent:
 * parsing does not run the check, so a caller that needs both calls both.
 */
#include "sources/common/endpoint.h"

#include <cctype>

#include "framework/fennic/curl_transport.h"

namespace sources::common {

cx_common::Result<EndpointHost> ParseEndpointHost(const std::string& endpoint) {
  EndpointHost out;
  if (!endpoint.starts_with("http")) {
    out.host = endpoint;
    return out;
  }
  auto parts = fennic::ParseUrl(endpoint);
  if (!parts) return cx_common::Fail(parts.error());
  out.isURL = true;
  out.tls = endpoint.starts_with("https");
  // The host keeps its port as written, which ParseUrl fills in with the scheme's default.
  size_t start = endpoint.find("://");
  std::string_view rest = std::string_view(endpoint).substr(start == std::string::npos ? 0 : start + 3);
  out.host = std::string(rest.substr(0, rest.find_first_of("/?#")));
  if (size_t at = out.host.rfind('@'); at != std::string::npos) out.host.erase(0, at + 1);
  return out;
}

cx_common::Status CheckEndpointHost(std::string_view host) {
  if (host.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid endpoint: empty host");
  // The unsigned type matters: isalnum is undefined for negative values, which bytes above 127 can
  // be as plain char.
  for (unsigned char c : host) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']') continue;
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "invalid endpoint \"" + std::string(host) + "\": not a host name");
  }
  return cx_common::Ok();
}

}  // namespace sources::common
