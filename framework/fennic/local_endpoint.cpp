/*
 * Rewrites the URL of an outgoing request so that it goes to one loopback address, while the host
 * it named moves into the Host header. NewLocalEndpointTransport first passes the address through
 * LocalEndpoint, which refuses whatever is not plain http on this host, and builds the transport
 * only from the normalised text. From then on Send only joins strings: the endpoint has no
 * trailing slash and the rest begins with one.
 */
#include "framework/fennic/local_endpoint.h"

#include <arpa/inet.h>

#include "framework/fennic/curl_transport.h"

namespace fennic {

namespace {

class ToLocalEndpoint final : public Transport {
 public:
  explicit ToLocalEndpoint(std::string endpoint) : endpoint_(std::move(endpoint)) {
    CurlOptions co;
    co.max_idle_conns = 1000;
    // Every request goes to the same address, so a lower per-host limit would be the one that
    // counts.
    co.max_idle_conns_per_host = 1000;
    co.proxy_from_environment = false;
    inner_ = NewCurlTransport(co);
  }
  cx_common::Result<Response> Send(Request req) override {
    auto parts = ParseUrl(req.url);
    if (!parts) return std::unexpected(parts.error());
    const size_t scheme = req.url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t pathAt = req.url.find_first_of("/?", from);
    // A Host header the caller has set is kept; only an empty one is filled from the URL.
    if (req.headers.Get("Host").empty()) {
      // The authority as the URL wrote it: a default port the URL left out stays out.
      std::string authority = req.url.substr(from, pathAt == std::string::npos ? std::string::npos : pathAt - from);
      if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
      req.headers.Set("Host", authority);
    }
    std::string rest = pathAt == std::string::npos ? "/" : req.url.substr(pathAt);
    if (rest.front() == '?') rest.insert(0, "/");
    req.url = endpoint_ + rest;
    return inner_->Send(std::move(req));
  }

 private:
  std::string endpoint_;
  TransportPtr inner_;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    name = name.substr(1, name.find(']') == std::string_view::npos ? std::string_view::npos : name.find(']') - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name == "localhost" || name == "::1") return true;
  // A dotted address in 127.0.0.0/8, not a name that merely starts like one.
  in_addr a{};
  return inet_pton(AF_INET, std::string(name).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

cx_common::Result<std::string> LocalEndpoint(const std::string& url) {
  auto parts = ParseUrl(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme != "http" || !IsLoopbackHost(parts->host)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "not an http address on this host: " + url);
  }
  std::string out = url;
  while (out.size() > 7 && out.back() == '/') out.pop_back();
  if (out.find('/', 7) != std::string::npos) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "an endpoint has no path: " + url);
  }
  return out;
}

cx_common::Result<TransportPtr> NewLocalEndpointTransport(const std::string& url) {
  auto to = LocalEndpoint(url);
  if (!to) return cx_common::Fail(to.error());
  return TransportPtr(std::make_shared<ToLocalEndpoint>(*to));
}

}  // namespace fennic
