// The host's outbound address: the local address that the routing table picks for traffic to a
// given peer. A UDP socket is connected to the peer (which sends nothing) and its local address
// read back, so no packet ever leaves the host.
//
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace cx_common {

// Any address behind the default route serves as the peer. A documentation address is used so
// that even a stray packet would reach nobody.
inline constexpr std::string_view kDefaultOutboundProbe = "203.0.113.1:80";

// The local address, as text ("10.0.0.5", or "fe80::1" for IPv6), that connecting to `probe`
// ("a.b.c.d:port" or "[v6]:port", numeric only: no name is resolved) would use. Opening or
// connecting the socket fails with the system's reason and no address.
cx_common::Result<std::string> GetOutboundIP(std::string_view probe = kDefaultOutboundProbe);

}  // namespace cx_common
