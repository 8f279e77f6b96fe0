// The address a service announces to its registry: the last interface address in the system's
// order that is not 127.0.0.1 and has four dot-separated digit groups. Registrations and the
// call records use this rule; it can differ from the first-address rule of the log fields on
// hosts with several interfaces.
#pragma once

#include <string>
#include <vector>

namespace cxgrpc::utils {

// `addrs` in the form address/prefix length, in the system's order; "localhost" when none fits.
std::string LocalIPFrom(const std::vector<std::string>& addrs);
// The same over this host's interfaces.
std::string GetLocalIP();

}  // namespace cxgrpc::utils
