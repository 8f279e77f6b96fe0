/*
 * Builds an HTTP client that refuses to connect to non-public addresses or to ports outside its
 * list. NewSafeClient turns the options into one set of parameters and hands a single
 * SafeSocketControl both to the curl transport, as its dial check, and to SafeTransport, which
 * follows redirects itself so that each hop passes the same rules. Check splits the address,
 * parses the IP and then decides by listed names, public range and port. Addresses are compared in
 * a 16-byte form, with IPv4 behind the mapped prefix, so one table and one text form serve both
 * spellings. The parameters do not change after construction, so concurrent calls can share them.
 */
#include "framework/fennic/safe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "framework/fennic/curl_transport.h"

namespace fennic {

namespace {

using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Result;
using cx_common::Status;

// Both arrays use the 16-byte form, so an address must be widened to 16 bytes before it is
// compared with a network.
struct Net {
  std::array<uint8_t, 16> ip;
  std::array<uint8_t, 16> mask;
};

// The IPv4 network a.b.c.d/prefix in its 16-byte form: the address behind the IPv4-mapped
// prefix, the mask of prefix + 96 bits.
Net ipv4Net(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix) {
  Net n{};
  n.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  const int bits = prefix + 96;
  for (int i = 0; i < 16; ++i) {
    const int left = bits - i * 8;
    n.mask[static_cast<size_t>(i)] = left >= 8 ? 0xff : (left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left)));
  }
  return n;
}

// Built on first use and then only read; C++ makes that first initialisation safe across threads.
const std::vector<Net>& ReservedIPv4Nets() {
  static const std::vector<Net> nets = {
      ipv4Net(0, 0, 0, 0, 8),      ipv4Net(10, 0, 0, 0, 8),     ipv4Net(100, 64, 0, 0, 10),
      ipv4Net(127, 0, 0, 0, 8),    ipv4Net(169, 254, 0, 0, 16), ipv4Net(172, 16, 0, 0, 12),
      ipv4Net(192, 0, 0, 0, 24),   ipv4Net(192, 0, 2, 0, 24),   ipv4Net(192, 88, 99, 0, 24),
      ipv4Net(192, 168, 0, 0, 16), ipv4Net(198, 18, 0, 0, 15),  ipv4Net(198, 51, 100, 0, 24),
      ipv4Net(203, 0, 113, 0, 24), ipv4Net(224, 0, 0, 0, 4),    ipv4Net(240, 0, 0, 0, 4),
      ipv4Net(30, 0, 0, 0, 8),     ipv4Net(11, 0, 0, 0, 8),     ipv4Net(9, 0, 0, 0, 8),
      ipv4Net(21, 0, 0, 0, 8),     ipv4Net(22, 0, 0, 0, 8),     ipv4Net(26, 0, 0, 0, 8),
      ipv4Net(28, 0, 0, 0, 8),     ipv4Net(29, 0, 0, 0, 8),
  };
  return nets;
}

bool Contains(const Net& n, const std::array<uint8_t, 16>& ip) {
  for (size_t i = 0; i < 16; ++i) {
    // Both sides are masked, so a network written with host bits set would still match.
    if ((ip[i] & n.mask[i]) != (n.ip[i] & n.mask[i])) return false;
  }
  return true;
}

bool IsV4Mapped(std::span<const uint8_t> ip) {
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string JoinPorts(const std::vector<std::string>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += " ";
    out += ports[i];
  }
  return out + "]";
}

// The variables are read on each call, so a proxy set after the client was made is noticed too. A
// variable that is set but empty counts as no proxy.
bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

class SafeTransport final : public Transport {
 public:
  SafeTransport(std::shared_ptr<SafeSocketControl> control, TransportPtr base)
      : control_(std::move(control)), base_(std::move(base)) {}

  // Sends the request and follows redirects in a loop, with req holding the state of the next hop.
  // Each pass checks the target, sends a copy, and either returns the response or rewrites the
  // method, body, headers and URL for the next pass. The connection itself is checked by the dial
  // callback inside base_.
  Result<Response> Send(Request req) override {
    const SecParams& p = control_->params();
    // A request that asks for redirects brings its own limit; otherwise the client's setting
    // applies, so redirects are followed even when the request did not ask.
    const int max_redirects = req.follow_redirects ? req.max_redirects : p.ConfMaxRedirects;
    req.follow_redirects = false;  // each hop is sent, and checked, here
    for (int hop = 0;; ++hop) {
      if (Status s = CheckProxiedTarget(req.url); !s) return Fail(s.error());
      Request next = req;  // the body is shared; it is rewound below when it is sent again
      auto resp = base_->Send(std::move(next));
      if (!resp) return resp;
      // With a limit of zero the redirect response goes back to the caller unchanged, as does one
      // without a Location.
      if (!IsRedirect(resp->status) || max_redirects <= 0 || !resp->headers.Has("Location")) return resp;
      // hop counts the redirects already followed. With a limit of 10, eleven requests go out, and
      // a redirect in the eleventh answer fails the call.
      if (hop >= max_redirects) return Fail(ErrorKind::kInvalidArgument, "stopped after " + std::to_string(max_redirects) + " redirects");
      auto target = ResolveUrl(req.url, resp->headers.Get("Location"));
      if (!target) return resp;  // an unusable Location is answered to the caller as it came
      if (p.ConfRedirectCheck) {
        // The check gets hop + 1 because hop starts at 0 while one request has already been made.
        if (Status s = p.ConfRedirectCheck(*target, hop + 1); !s) return Fail(s.error());
      }
      // Drain a little of the redirect's body so that its connection can be reused.
      char sink[4096];
      // Stops after 64 KiB, so a long redirect body cannot hold up the call. A read error only
      // ends the draining, since the next hop does not need this body.
      for (size_t drained = 0; drained < 64 * 1024;) {
        auto n = resp->body->Read(std::span<char>(sink, sizeof sink));
        if (!n || *n == 0) break;
        drained += *n;
      }
      const bool keep_method = resp->status == 307 || resp->status == 308;
      if (!keep_method) {
        // After 301, 302 or 303 a POST becomes a GET without a body, so the headers that described
        // the body must go as well. HEAD stays HEAD.
        if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
        req.body.reset();
        req.headers.Del("Content-Length");
        req.headers.Del("Content-Type");
      } else if (req.body) {
        // The copy sent above shares this body and may have read it to the end, so it has to
        // return to its start before 307 or 308 repeats it.
        if (!req.body->Rewind()) {
          // The body cannot be sent twice: the caller gets the redirect itself.
          return Fail(ErrorKind::kInvalidArgument, "redirect to " + *target + " needs the request body again, which cannot be replayed");
        }
      }
      auto from = ParseUrl(req.url);
      auto to = ParseUrl(*target);
      if (!to) return Fail(to.error());
      if (!from || from->host != to->host) {
        // Credentials meant for one host are not handed to another.
        for (const char* h : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "WWW-Authenticate"}) req.headers.Del(h);
      }
      req.url = *target;
    }
  }

 private:
  // Through a proxy the check sees only the proxy's address, so the target is judged by its
  // resolved addresses before the request goes out.
  Status CheckProxiedTarget(const std::string& url) const {
    const SecParams& p = control_->params();
    // Without a proxy the dial check sees the target's own address, so resolving the name here
    // would add nothing.
    if (p.UnsafeInner || !ProxyInEnvironment()) return cx_common::Ok();
    auto parts = ParseUrl(url);
    if (!parts) return Fail(parts.error());
    std::vector<std::string> addrs;
    // A literal address needs no lookup and is checked as it stands.
    if (!ParseIP(parts->host).empty()) {
      addrs.push_back(parts->host);
    } else {
      auto r = p.ConfResolver ? p.ConfResolver(parts->host) : SystemResolve(parts->host);
      // A failed lookup is reported as unavailable, while a refused address below is a permission
      // error, so callers can tell the two apart.
      if (!r) return Fail(ErrorKind::kUnavailable, r.error().Text());
      addrs = *r;
    }
    // Every address must pass: which of them the proxy will connect to is not known here, so one
    // refused address refuses the target.
    for (const auto& a : addrs) {
      const bool v6 = a.find(':') != std::string::npos;
      // IPv6 needs the brackets, because SplitHostPort refuses a bare host that contains colons.
      const std::string address = v6 ? "[" + a + "]:" + parts->port : a + ":" + parts->port;
      if (Status s = control_->Check(v6 ? "tcp6" : "tcp4", address); !s) return Fail(ErrorKind::kPermission, s.error().Text());
    }
    return cx_common::Ok();
  }

  std::shared_ptr<SafeSocketControl> control_;
  TransportPtr base_;
};

}  // namespace

Result<std::vector<std::string>> SystemResolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(ErrorKind::kUnavailable, "lookup " + h + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Parsing and formatting again gives the text form that Check compares, with IPv4-mapped
    // addresses in dotted form, so the duplicate search below works on plain strings.
    std::string a = FormatIP(ParseIP(buf));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

SecOption WithAllowPorts(std::vector<std::string> ports) {
  // The list is copied rather than moved into the parameters, so one option can be applied more
  // than once.
  return [ports = std::move(ports)](SecParams& p) { p.AllowPorts = ports; };
}
SecOption WithUnsafeDomain(std::vector<std::string> domains) {
  return [domains = std::move(domains)](SecParams& p) { p.UnsafeDomain = domains; };
}
SecOption WithConfMaxIdleConns(int n) {
  return [n](SecParams& p) { p.ConfMaxIdleConns = n; };
}

SecParams ApplySecOptions(const std::vector<SecOption>& options) {
  SecParams p;
  for (const auto& o : options) {
    // An empty std::function would throw when called, so it is skipped.
    if (o) o(p);
  }
  return p;
}

TransportPtr NewSafeClient(std::vector<SecOption> options) {
  SecParams p = ApplySecOptions(options);
  auto control = std::make_shared<SafeSocketControl>(p);
  CurlOptions co;
  co.connect_timeout = p.ConfTimeout;
  co.tls_handshake_timeout = p.ConfTLSHandshakeTimeout;
  co.total_timeout = std::chrono::milliseconds(0);
  // The 1 byte/s floor is set only together with a positive time; otherwise both halves of the
  // rule are off.
  co.low_speed_bytes = p.ConfLowSpeedTime.count() > 0 ? 1 : 0;
  co.low_speed_time = p.ConfLowSpeedTime;
  co.expect_continue_timeout = p.ConfExpectContinueTimeout;
  co.keepalive = p.ConfKeepAlive;
  // A negative count would turn into a huge size_t, so it is raised to zero first.
  co.max_idle_conns = static_cast<size_t>(std::max(0, p.ConfMaxIdleConns));
  co.max_idle_conns_per_host = 2;
  co.idle_conn_timeout = p.ConfIdleConnTimeout;
  co.ca_file = p.ConfCAFile;
  co.proxy_from_environment = true;
  // The callback holds its own shared pointer, so the control lives as long as the curl transport
  // can still dial.
  co.dial_check = [control](std::string_view network, std::string_view address) { return control->Check(network, address); };
  return std::make_shared<SafeTransport>(control, NewCurlTransport(std::move(co)));
}

SafeSocketControl::SafeSocketControl(SecParams params) : params_(std::move(params)) {}

bool SafeSocketControl::PortAllowed(std::string_view port) const {
  for (const auto& p : params_.AllowPorts) {
    if (p == "allow_all" || p == port) return true;
  }
  return false;
}

// The order of the steps decides both the outcome and the error text. A host must already be an IP
// address here; a name such as "example.com:80" is refused, not resolved.
Status SafeSocketControl::Check(std::string_view network, std::string_view address) const {
  if (params_.UnsafeInner) return cx_common::Ok();
  if (network != "tcp4" && network != "tcp6") return Fail(ErrorKind::kPermission, std::string(network) + " is not a safe network type");
  auto hp = SplitHostPort(address);
  if (!hp) {
    return Fail(ErrorKind::kPermission, std::string(address) + " is not a valid host/port pair: " + hp.error().Text());
  }
  const auto& [host, port] = *hp;
  const std::vector<uint8_t> ip = ParseIP(host);
  if (ip.empty()) return Fail(ErrorKind::kPermission, host + " is not a valid IP address");
  const std::string ip_text = FormatIP(ip);

  if (!params_.UnsafeDomain.empty()) {
    // AllowOuter is looked at only when names are listed. It lets a public address through before
    // any lookup and without a port test.
    if (params_.AllowOuter && IsPublicIPAddress(ip)) return cx_common::Ok();
    for (const auto& domain : params_.UnsafeDomain) {
      auto resolved = params_.ConfResolver ? params_.ConfResolver(domain) : SystemResolve(domain);
      // A listed name that does not resolve just now matches nothing; refusing every
      // connection over it would stop all public traffic on one DNS hiccup.
      if (!resolved) continue;
      for (const auto& a : *resolved) {
        const std::vector<uint8_t> rip = ParseIP(a);
        if (rip.empty() || FormatIP(rip) != ip_text) continue;
        if (PortAllowed(port)) return cx_common::Ok();
        return Fail(ErrorKind::kPermission, port + " is not in the list of safe ports " + JoinPorts(params_.AllowPorts));
      }
    }
  }
  if (!IsPublicIPAddress(ip)) return Fail(ErrorKind::kPermission, ip_text + " is not a public IP address");
  if (PortAllowed(port)) return cx_common::Ok();
  return Fail(ErrorKind::kPermission, port + " is not a safe port number");
}

bool IsPublicIPAddress(std::span<const uint8_t> ip) {
  std::array<uint8_t, 16> full{};
  if (ip.size() == 4) {
    // Four bytes are widened to the mapped form, so both spellings of an IPv4 address meet the
    // same table.
    full = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, ip[0], ip[1], ip[2], ip[3]};
  } else if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), full.begin());
  } else {
    return false;
  }
  if (IsV4Mapped(full)) {
    for (const auto& n : ReservedIPv4Nets()) {
      if (Contains(n, full)) return false;
    }
    return true;
  }
  // Keeps the top three bits, which must be 001: first bytes 0x20 to 0x3f pass, while 0x40 and
  // 0xfe do not.
  return (full[0] & 0xe0) == 0x20;  // 2000::/3
}

std::vector<uint8_t> ParseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so a text of that length or more cannot be an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return {};
  const std::string s(text);
  in_addr v4{};
  // A colon decides the family: texts without one are tried only as dotted IPv4.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return {};
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b[0], b[1], b[2], b[3]};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(&v6);
  return std::vector<uint8_t>(b, b + 16);
}

std::string FormatIP(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  } else if (IsV4Mapped(ip)) {
    // The IPv4 address is the last four of the 16 bytes.
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  const std::string whole(hp);
  auto err = [&](std::string_view why) { return Fail(ErrorKind::kInvalidArgument, "address " + whole + ": " + std::string(why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return err(kMissingPort);
  std::string host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    // This also guarantees that a character follows the bracket when it is read below.
    if (end + 1 == hp.size()) return err(kMissingPort);
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons, and
    // "[::1]x:80" has no port where one is expected.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return err(kTooManyColons);
      return err(kMissingPort);
    }
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return err(kTooManyColons);
  }
  // j and k skip the brackets already accounted for, so only stray ones are found. In "a]:80" both
  // are 0 and the "]" is caught.
  if (hp.substr(j).find('[') != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return err("unexpected ']' in address");
  return std::make_pair(host, std::string(hp.substr(i + 1)));
}

}  // namespace fennic
