/*
 * Reads interface addresses and the host name from the system and reduces each to one printable
 * value. SystemHostSource reports failures as failed results; LocalIpFrom and LocalHostnameFrom
 * turn them into fallback text, and the GetLocal functions keep whatever came out, fallback
 * included, until the process ends.
 */
#include "framework/cx_boot/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace cx_boot {
namespace {

class SystemHostSource final : public HostSource {
 public:
  cx_common::Result<std::vector<InterfaceAddress>> InterfaceAddresses() const override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return cx_common::Fail(std::string("getifaddrs: ") + std::strerror(errno));
    std::vector<InterfaceAddress> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      InterfaceAddress entry;
      char text[INET6_ADDRSTRLEN] = {};
      // getifaddrs may list an interface with no address at all, so the null test must come before
      // the family is read.
      if (a->ifa_addr == nullptr) {
        entry.network = false;
      } else if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        entry.ip = text;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        entry.ip = text;
      } else {
        entry.network = false;
      }
      out.push_back(std::move(entry));
    }
    // Safe only after the loop: the entries hold text copies, not pointers into the list.
    freeifaddrs(list);
    return out;
  }

  cx_common::Result<std::string> Hostname() const override {
    // One byte beyond the limit leaves room for the terminating NUL.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0) return cx_common::Fail(std::string("gethostname: ") + std::strerror(errno));
    return std::string(name);
  }
};

// The IPv4 form of `ip` (plain or IPv6-mapped), or "" when it has none.
std::string Ipv4Of(const std::string& ip, bool& loopback) {
  in_addr v4{};
  in6_addr v6{};
  const unsigned char* b = nullptr;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    b = reinterpret_cast<const unsigned char*>(&v4);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, 12) != 0) return {};
    b = v6.s6_addr + 12;
  } else {
    return {};
  }
  // Set only when an IPv4 form exists, so callers initialise the flag themselves.
  loopback = b[0] == 127;
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

const HostSource& SystemHost() {
  // Never deleted, so it stays usable while other static objects are being destroyed.
  static const SystemHostSource* host = new SystemHostSource();
  return *host;
}

std::string LocalIpFrom(const HostSource& host) {
  auto addrs = host.InterfaceAddresses();
  if (!addrs) return "localhost";
  for (const auto& a : *addrs) {
    if (!a.network) continue;
    bool loopback = false;
    std::string v4 = Ipv4Of(a.ip, loopback);
    if (!v4.empty() && !loopback) return v4;
  }
  return "localhost";
}

std::string LocalHostnameFrom(const HostSource& host) {
  auto name = host.Hostname();
  if (!name || name->empty()) return "unknown";
  return *name;
}

const std::string& GetLocalIp() {
  static const std::string ip = LocalIpFrom(SystemHost());
  return ip;
}

const std::string& GetLocalHostname() {
  static const std::string name = LocalHostnameFrom(SystemHost());
  return name;
}

std::string EnvField(const char* name) {
  // Unset and empty are folded together; the value is copied because later environment changes may
  // invalidate the pointer.
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? std::string("unknown") : std::string(v);
}

}  // namespace cx_boot
