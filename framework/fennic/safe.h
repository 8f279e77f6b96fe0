// The outbound-safe HTTP client: for requests whose target comes from a job (source endpoints,
// CDN domains, URL lists), so that a job cannot make the services reach internal hosts.
//
// Every connection the client opens (first requests, redirects, reconnections, proxies) is
// checked after the host name is resolved and before the socket connects, so the check sees
// the address actually dialled: an address that is not a public Internet address, or a port
// that is not allowed, is refused. Apart from that the client is an ordinary Transport.
//
// A safe client is safe for concurrent use; its settings are fixed when it is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fennic/curl_transport.h"
#include "framework/fennic/transport.h"

namespace fennic {

struct SecParams {
  bool UnsafeInner = false;                      // no check at all: never set from job input
  std::vector<std::string> UnsafeDomain;         // names whose addresses pass although not public
  std::vector<std::string> AllowPorts = {"80", "443"};  // compared as texts; "allow_all" allows any
  bool AllowOuter = false;                       // with UnsafeDomain: any public address, any port
  int ConfMaxIdleConns = 100;
  std::chrono::milliseconds ConfIdleConnTimeout{90000};
  std::chrono::milliseconds ConfTLSHandshakeTimeout{10000};
  std::chrono::milliseconds ConfExpectContinueTimeout{1000};
  std::chrono::milliseconds ConfTimeout{30000};  // one dial, not a whole request
  std::chrono::milliseconds ConfKeepAlive{30000};

  // Below here: settings of this implementation, not of the check.
  // A peer slower than 1 byte/s for this long ends the transfer, so that a stalled source
  // cannot hold a task for ever; zero switches it off.
  std::chrono::milliseconds ConfLowSpeedTime{60000};
  // Redirects are followed (each hop checked) up to this many; 0 answers them to the caller.
  int ConfMaxRedirects = 10;
  std::string ConfCAFile;     // CA file instead of the system store (tests, private roots)
  Resolver ConfResolver;      // resolves UnsafeDomain entries and proxied targets; null: system
  // Asked before each redirect is followed, with the target URL and the number of requests made
  // for the call so far; a refusal fails the call with its error. Null: every redirect within
  // ConfMaxRedirects is followed. Each hop's connection is checked either way.
  std::function<cx_common::Status(std::string_view target, int requestsMade)> ConfRedirectCheck;
};

using SecOption = std::function<void(SecParams&)>;

SecOption WithAllowPorts(std::vector<std::string> ports);
SecOption WithUnsafeDomain(std::vector<std::string> domains);
SecOption WithConfMaxIdleConns(int n);

// The defaults with `options` applied in order; later options overwrite earlier ones.
SecParams ApplySecOptions(const std::vector<SecOption>& options);

// Never fails; later options overwrite earlier ones.
TransportPtr NewSafeClient(std::vector<SecOption> options = {});
template <typename... Opts>
TransportPtr NewSafeClient(SecOption first, Opts... rest) {
  return NewSafeClient(std::vector<SecOption>{std::move(first), std::move(rest)...});
}

// The connection check over one client's settings.
class SafeSocketControl {
 public:
  explicit SafeSocketControl(SecParams params);

  // `network` is "tcp4", "tcp6", "udp4", ...; `address` is "host:port" with an IPv6 host in
  // square brackets. Ok to allow; the refusal's text otherwise.
  cx_common::Status Check(std::string_view network, std::string_view address) const;

  const SecParams& params() const { return params_; }

 private:
  bool PortAllowed(std::string_view port) const;
  SecParams params_;
};

// True for an IPv4 address (also in its IPv4-mapped IPv6 form) outside every reserved IPv4
// network, or an IPv6 address inside 2000::/3; false otherwise and for lengths other than 4
// and 16 bytes.
bool IsPublicIPAddress(std::span<const uint8_t> ip);

// The 16-byte form of an IPv4 or IPv6 address text; empty when the text is neither.
std::vector<uint8_t> ParseIP(std::string_view text);
// The text form of a 4- or 16-byte address; IPv4 and IPv4-mapped addresses in dotted form.
std::string FormatIP(std::span<const uint8_t> ip);

// Splits "host:port" / "[v6]:port"; the error text names what is wrong with the address.
cx_common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace fennic
