/*
 * Picks the address by which this host announces itself. GetLocalIP turns the system's interface
 * list into address/prefix strings and hands them to LocalIPFrom, which holds the whole selection
 * rule and can be tested without real interfaces. A failed listing and a list without a match both
 * give "localhost".
 */
#include "framework/cxgrpc/utils/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bitset>
#include <cstring>

namespace cxgrpc::utils {
namespace {

// True when `s` holds digits.digits.digits.digits anywhere in it.
bool HasDottedQuad(const std::string& s) {
  for (size_t start = 0; start < s.size(); ++start) {
    size_t i = start;
    int groups = 0;
    while (groups < 4) {
      size_t d = i;
      while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
      if (d == i) break;
      ++groups;
      i = d;
      if (groups < 4) {
        if (i >= s.size() || s[i] != '.') break;
        ++i;
      }
    }
    if (groups == 4) return true;
  }
  return false;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += static_cast<int>(std::bitset<8>(b[i]).count());
  return bits;
}

}  // namespace

std::string LocalIPFrom(const std::vector<std::string>& addrs) {
  std::string taken;
  for (const auto& a : addrs) {
    size_t slash = a.find('/');
    if (slash == std::string::npos) continue;
    std::string ip = a.substr(0, slash);
    if (ip == "127.0.0.1") continue;
    // No break, so a later match replaces an earlier one.
    if (HasDottedQuad(ip)) taken = ip;
  }
  return taken.empty() ? "localhost" : taken;
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "localhost";
  std::vector<std::string> addrs;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // The slash is needed even with a null mask, which gives "/0", because LocalIPFrom skips
    // entries without one.
    addrs.push_back(std::string(text) + "/" + std::to_string(PrefixLength(a->ifa_netmask)));
  }
  freeifaddrs(list);
  return LocalIPFrom(addrs);
}

}  // namespace cxgrpc::utils
