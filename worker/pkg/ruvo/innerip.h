// The internal address blocks (InnerIp) and the test of a dotted IPv4 address against one block
// (IsBelong), with which the redirect guards of the source downloaders refuse to follow a
// redirect into the service's own networks; IsInnerAddress adds the framework's full
// reserved-range check, IPv6 included, for those guards.
#pragma once

#include <array>
#include <string_view>

namespace worker::ruvo {

inline constexpr std::array<std::string_view, 13> InnerIp = {
    "10.0.0.0/8",   "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "9.0.0.0/8",  "11.0.0.0/8", "30.0.0.0/8",
    "127.0.0.0/8",  "21.0.0.0/8",    "22.0.0.0/8",     "26.0.0.0/8",    "28.0.0.0/8", "29.0.0.0/8",
};

// True when `ip` (four dotted decimal parts of 0 to 255) lies in `cidr` (such a network, "/", and
// a prefix length of 0 to 32). A text of another form is in no block.
bool IsBelong(std::string_view ip, std::string_view cidr);

// True when a redirect to `ip` (IPv4 or IPv6 text) must not be followed: it lies in a block of
// InnerIp or is no public Internet address (loopback, private, link-local, IPv4-mapped forms of
// those, ...); a text that is no IP address at all is refused as well.
bool IsInnerAddress(std::string_view ip);

}  // namespace worker::ruvo
