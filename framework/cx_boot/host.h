// Host values of the process: its local IP and host name, found once, and the environment
// fields of its log records. The operating system sits behind HostSource so that tests can hand
// in interface lists of their own.
#pragma once

#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace cx_boot {

struct InterfaceAddress {
  bool network = true;  // false for entries that carry no IP address (link-layer entries)
  std::string ip;       // textual IPv4 or IPv6 address
};

class HostSource {
 public:
  virtual ~HostSource() = default;
  // The interface addresses in the system's order.
  virtual cx_common::Result<std::vector<InterfaceAddress>> InterfaceAddresses() const = 0;
  virtual cx_common::Result<std::string> Hostname() const = 0;
};

const HostSource& SystemHost();

// The first interface address that is a network address, is not a loopback address and is IPv4
// (plain or IPv6-mapped), in dotted form; "localhost" when there is none or the list fails.
std::string LocalIpFrom(const HostSource& host);
// The host name; "unknown" when it cannot be read or is empty.
std::string LocalHostnameFrom(const HostSource& host);

// The same, for this host, found on first use and kept.
const std::string& GetLocalIp();
const std::string& GetLocalHostname();

// The value of an environment variable as a log field: "unknown" when unset or empty.
std::string EnvField(const char* name);

}  // namespace cx_boot
