// The object-store clients a job's uploader and object-store downloaders make the same way: the
// signed client on a base URL, the pooled transport under it, and, with route-service addressing
// on, one client per route address of the job's region, each naming the bucket's host.
//
// RouteClients is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "trelkit/client.h"
#include "worker/pkg/ruvo/addressing.h"

namespace worker::ruvo {

inline constexpr size_t kRouteIdlePerHost = 300;

// Idle connections kept `perHost` per host for 30 s, no proxy.
fennic::TransportPtr NewPooledTransport(size_t perHost);

struct SignedClientSettings {
  std::string secretId, secretKey;
  std::chrono::seconds timeout{60};      // the whole request, body included
  std::optional<bool> followRedirects;  // unset: the client library's default
};
// A client on `baseURL` (one that does not parse leaves the client without an endpoint, so its
// requests fail) whose requests are signed; `host` non-empty: the Host of every request.
trelkit::ClientPtr NewSignedClient(const SignedClientSettings& settings, const std::string& baseURL,
                                   fennic::TransportPtr inner, const std::string& host);

class RouteClients {
 public:
  // `make` builds the client of one address.
  RouteClients(RouteServicePtr route, std::string region, std::function<trelkit::ClientPtr(const std::string&)> make,
               cx_logger::Logger log);
  RouteClients(const RouteClients&) = delete;
  RouteClients& operator=(const RouteClients&) = delete;

  // A client for every address of the region (logged as "InitVaboClientAddrs"); the route
  // service's error, or `emptyText` when it names no address.
  cx_common::Status Fill(std::string_view emptyText);

  struct Chosen {
    trelkit::ClientPtr client;
    std::string addr;
  };
  // The client of the address the route service names for the next request, made on first use.
  // Held under one lock with the lookup, so that a new address gets one client.
  cx_common::Result<Chosen> Next();

 private:
  const RouteServicePtr route_;
  const std::string region_;
  const std::function<trelkit::ClientPtr(const std::string&)> make_;
  const cx_logger::Logger log_;
  std::mutex mu_;
  std::map<std::string, trelkit::ClientPtr> clients_;
};

}  // namespace worker::ruvo
