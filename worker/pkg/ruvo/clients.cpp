/*
 * Builds signed object-store clients on pooled connections and keeps one per route address of a
 * region. Fill asks the route service for all addresses and makes their clients up front; Next
 * asks for one address and takes its client from the same map, adding it if absent. Both touch the
 * map under one mutex.
 */
#include "worker/pkg/ruvo/clients.h"

#include <algorithm>

#include "framework/fennic/curl_transport.h"
#include "trelkit/auth.h"

namespace worker::ruvo {

using cx_common::Error;
using cx_common::ErrorKind;

fennic::TransportPtr NewPooledTransport(size_t perHost) {
  fennic::CurlOptions co;
  co.max_idle_conns_per_host = perHost;
  // The total cap is raised to four hosts' worth but never lowered: 300 per host makes it at least
  // 1200.
  co.max_idle_conns = std::max(co.max_idle_conns, perHost * 4);
  co.idle_conn_timeout = std::chrono::seconds(30);
  co.proxy_from_environment = false;
  return fennic::NewCurlTransport(co);
}

trelkit::ClientPtr NewSignedClient(const SignedClientSettings& settings, const std::string& baseURL,
                                   fennic::TransportPtr inner, const std::string& host) {
  trelkit::BaseURL b;
  if (auto url = trelkit::Url::Parse(baseURL)) b.BucketURL = *url;
  trelkit::HttpClient http;
  http.Transport = std::make_shared<trelkit::AuthorizationTransport>(settings.secretId, settings.secretKey, "", std::move(inner));
  http.FollowRedirects = settings.followRedirects;
  http.Timeouts.total = settings.timeout;
  auto c = trelkit::NewClient(b, std::move(http));
  c->Host = host;
  return c;
}

RouteClients::RouteClients(RouteServicePtr route, std::string region,
                           std::function<trelkit::ClientPtr(const std::string&)> make, cx_logger::Logger log)
    : route_(std::move(route)), region_(std::move(region)), make_(std::move(make)), log_(std::move(log)) {}

cx_common::Status RouteClients::Fill(std::string_view emptyText) {
  auto addrs = route_->GenerateAllByRegion(region_);
  if (!addrs) return cx_common::Fail(addrs.error());
  if (addrs->empty()) return cx_common::Fail(ErrorKind::kUnavailable, std::string(emptyText));
  log_.Info("InitVaboClientAddrs", {cx_logger::Strings("addrs", *addrs)});
  // Taken only after the route service has answered, so that Fill's lookup does not hold up Next.
  std::lock_guard lock(mu_);
  for (const auto& a : *addrs) clients_[a] = make_(a);  // a repeated address: the later client
  return cx_common::Ok();
}

cx_common::Result<RouteClients::Chosen> RouteClients::Next() {
  std::lock_guard lock(mu_);
  auto addr = route_->GenRuvoAddrByRegion(region_);
  // The error keeps its kind, so callers can still branch on it; only the text gains a prefix.
  if (!addr) return cx_common::Fail(Error(addr.error().Kind(), "GetAddFromRuvoError:" + addr.error().Text()));
  if (addr->empty()) return cx_common::Fail(ErrorKind::kUnavailable, "GetAddFromRuvoError:AddrIsEmpty");
  if (auto it = clients_.find(*addr); it != clients_.end()) {
    log_.Debug("ClientWithIpPort", {cx_logger::String("addr", *addr)});
    return Chosen{it->second, *addr};
  }
  // Reached for an address that Fill did not list, or when Fill has not run.
  auto c = make_(*addr);
  clients_[*addr] = c;
  log_.Debug("GetClientWithIpPort", {cx_logger::String("addr", *addr)});
  return Chosen{c, *addr};
}

}  // namespace worker::ruvo
