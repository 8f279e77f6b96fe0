// The network Transport of the system, on libcurl.
//
// Each request runs on the calling task: Send drives the transfer until the answer's headers
// are in, and reads of the response body drive it further, so a task that streams one body
// into another request never waits on a shared I/O thread. Connections are kept per host
// (scheme, host and port) in a pool of idle connections with a per-host and a total limit and
// an idle time-out; the number of connections open at once to one host may be capped too.
//
// TLS peers are always verified (certificate chain and host name); only the CA file can be
// chosen, for tests and private roots. Redirects are followed only when a request asks for it.
//
// A CurlTransport is safe for concurrent use by any number of tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fennic/transport.h"

namespace fennic {

// A connect-time check: called with the network kind of the attempt ("tcp4", "tcp6", "udp4",
// "udp6", "unix") and the address about to be dialled ("1.2.3.4:80", "[2001:db8::1]:443"),
// after name resolution and before the socket connects; an error refuses that attempt and
// becomes the request's error (kind kPermission) when no other attempt succeeds.
using DialCheck = std::function<cx_common::Status(std::string_view network, std::string_view address)>;

// Resolves a host name to the text forms of its addresses ("10.0.0.1", "2001:db8::1"), in the
// resolver's order.
using Resolver = std::function<cx_common::Result<std::vector<std::string>>(std::string_view host)>;

// The system resolver (getaddrinfo): every IPv4 and IPv6 address of `host`, each once.
cx_common::Result<std::vector<std::string>> SystemResolve(std::string_view host);

// A start index in [0, n) drawn uniformly from the process-wide random source, which is seeded
// from the clock in nanoseconds when first used. n must be above 0.
size_t RandomStart(size_t n);

struct CurlOptions {
  // Defaults for requests that set no Timeouts of their own; zero switches a limit off.
  // The connect limit covers resolving, the TCP connect and, unless tls_handshake_timeout is
  // set, the TLS handshake.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{0};
  // Below `low_speed_bytes` per second for `low_speed_time` (whole seconds) ends the transfer.
  uint64_t low_speed_bytes = 1;
  std::chrono::milliseconds low_speed_time{60000};
  // Wait for "100 Continue" when a request asks for it with "Expect: 100-continue".
  std::chrono::milliseconds expect_continue_timeout{1000};
  std::chrono::milliseconds keepalive{30000};  // TCP keep-alive period; zero: off

  size_t max_idle_conns = 100;          // idle connections kept over all hosts
  size_t max_idle_conns_per_host = 2;   // idle connections kept for one host
  size_t max_conns_per_host = 0;        // connections open at once to one host; 0: no limit
  std::chrono::milliseconds idle_conn_timeout{90000};

  // Certificate authorities to trust instead of the system's store.
  std::string ca_file;
  // True: HTTP_PROXY, HTTPS_PROXY, NO_PROXY and friends apply. False: no proxy unless `proxy`.
  bool proxy_from_environment = true;
  std::string proxy;  // explicit proxy URL; overrides the environment
  bool http2 = true;  // offered over TLS

  DialCheck dial_check;  // null: every address may be dialled

  // Scatter dialling spreads new connections over every address a host name resolves to: when
  // a connection is needed the name is resolved through `resolver`, and the addresses are
  // dialled one at a time from `start_index(count)` to the end and then from the first, each TCP
  // connect within the connect limit; the first that connects carries the request, and when all
  // fail the last failure is the request's error. A host written as an address, or a request
  // that a proxy may carry (the explicit one or one from the environment), is dialled as usual.
  bool scatter_dial = false;
  Resolver resolver;                          // null: SystemResolve
  std::function<size_t(size_t)> start_index;  // null: RandomStart

  // Once a connection's TCP connect is done, its TLS handshake (through a proxy: the tunnel
  // and the handshake) must end within this, apart from the connect limit, which then bounds
  // the TCP connect alone. Zero: the connect limit bounds both together.
  std::chrono::milliseconds tls_handshake_timeout{0};
};

TransportPtr NewCurlTransport(CurlOptions options = {});

// Response-body bytes that the curl transports of this process have held in buffers of their
// own before a reader took them (since the process began). A reader waiting in Read has what
// arrives put straight into its buffer; bytes are held only when they arrive while no reader
// waits (with the answer's headers, say) or beyond the buffer it brought.
uint64_t StagedBodyBytes();

// Resolves `ref` (a Location value) against the absolute URL `base`.
cx_common::Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);

// Scheme, lower-cased host (IPv6 without brackets) and port (the scheme's default when none is
// given) of an absolute http or https URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
cx_common::Result<UrlParts> ParseUrl(std::string_view url);

}  // namespace fennic
