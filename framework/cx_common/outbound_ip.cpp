/*
 * Finds the local address the host would use towards a peer. GetOutboundIP splits the probe into
 * host and port, turns them into a socket address without any name lookup, connects a datagram
 * socket and reads its local address back. Failures at these steps come back as an error whose
 * text begins with "dial udp" and the probe.
 */
#include "framework/cx_common/outbound_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace cx_common {
namespace {

using cx_common::Fail;

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Owns a descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string DialError(std::string_view probe, std::string_view what) {
  return "dial udp " + std::string(probe) + ": " + std::string(what);
}

}  // namespace

cx_common::Result<std::string> GetOutboundIP(std::string_view probe) {
  std::string host;
  std::string port;
  // An IPv6 host needs brackets to set its colons apart from the port's: in "[::1]:9" the bracket
  // closes at 4, so the host is "::1" and the port starts at 6.
  if (!probe.empty() && probe.front() == '[') {
    const size_t close_at = probe.find(']');
    if (close_at == std::string_view::npos || close_at + 1 >= probe.size() || probe[close_at + 1] != ':') {
      return Fail(DialError(probe, "missing port in address"));
    }
    host = std::string(probe.substr(1, close_at - 1));
    port = std::string(probe.substr(close_at + 2));
  } else {
    const size_t colon = probe.rfind(':');
    if (colon == std::string_view::npos) return Fail(DialError(probe, "missing port in address"));
    host = std::string(probe.substr(0, colon));
    port = std::string(probe.substr(colon + 1));
    // "::1:80" splits at its last colon into "::1" and "80"; the colon left in the host shows that
    // the brackets are missing.
    if (host.find(':') != std::string::npos) return Fail(DialError(probe, "too many colons in address"));
  }
  if (host.empty() || port.empty()) return Fail(DialError(probe, "missing host or port in address"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Both flags keep getaddrinfo from looking up names, so "localhost" or a port "http" fails here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(DialError(probe, std::string("not a numeric address: ") + gai_strerror(rc)));
  }
  // The list must outlive connect, which reads the address inside it.
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  Socket sock(socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (sock.fd() < 0) return Fail(DialError(probe, std::string("socket: ") + std::strerror(errno)));
  if (connect(sock.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    return Fail(DialError(probe, std::string("connect: ") + std::strerror(errno)));
  }

  // Large enough for either family; ss_family then tells which layout was filled in.
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Fail(DialError(probe, std::string("getsockname: ") + std::strerror(errno)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = nullptr;
  if (local.ss_family == AF_INET) {
    addr = &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
  } else if (local.ss_family == AF_INET6) {
    addr = &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
  } else {
    return Fail(DialError(probe, "local address of an unknown family"));
  }
  if (inet_ntop(local.ss_family, addr, text, sizeof(text)) == nullptr) {
    return Fail(DialError(probe, std::string("local address: ") + std::strerror(errno)));
  }
  return std::string(text);
}

}  // namespace cx_common
