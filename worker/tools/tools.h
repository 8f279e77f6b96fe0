// Small helpers the worker's packages share: digests given in hex or Base64, the file name inside
// a Content-Disposition value, endpoints told apart from region names, the region label of an
// endpoint, and the host's own IPv4 address by which the worker names itself to the lister.
//
// Every function here keeps no state and is safe to call from any task.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_common/priority_queue.h"

namespace worker::tools {

// The worker's chunk queue is the lister's priority queue, Clear included: one heap serves both.
template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
using PriorityQueue = cx_common::PriorityQueue<T, Hash, Eq>;

// Sources give an MD5 either as hex or as Base64. A text made only of hex digits (even length,
// not empty) is read as hex even when it would be valid Base64 too; anything else is read as
// standard Base64 with its closing "=" required (CR and LF skipped). An empty text gives no bytes
// and no error.
cx_common::Result<std::string> DecodeHexOrBase64(std::string_view text);

// A Content-Disposition value with the decoded text of its "filename" parameter replaced, wherever
// it stands in the value, by its query-escaped form ("report 1.pdf" -> "report+1.pdf"), so that the
// value travels as plain ASCII. A value that does not parse as a media type, or that has no
// "filename", comes back unchanged.
std::string UrlEncodeContentDispositionFilename(std::string_view value);

// True when the whole text is a domain name, optionally behind "http://" or "https://": labels of
// 1 to 63 letters, digits or "-" (not at either end) each followed by ".", then a last label of at
// least two such characters. No port, path or trailing ".". A region name (no ".") never is; note
// that "10.0.0.12" is (its last label has two characters) while "10.0.0.1" is not.
bool CheckDomainFormat(std::string_view text);

// The region label of a bucket endpoint ("bkt.svc.region-x.dom.tld" -> "region-x", with or without
// a scheme): the third label when the text is in domain form with five labels or more; any other
// text unchanged.
std::string NormalizeRegion(std::string_view text);

// An endpoint template of the deployment with "{bucket}" and "{region}" replaced.
std::string FillEndpointTemplate(std::string tmpl, std::string_view bucket, std::string_view region);
// The host name of an absolute URL, without scheme, user and port (an IPv6 address without its
// brackets).
std::string UrlHostName(std::string_view url);

// One address of the host's network interfaces, as the system lists them.
struct InterfaceAddress {
  enum class Family : uint8_t { kOther, kIPv4, kIPv6 };
  Family family = Family::kOther;  // kOther: not an IP address (a link-layer entry, say)
  std::array<uint8_t, 16> bytes{};  // the first 4 bytes for IPv4, all 16 for IPv6
};

// The host's interface addresses in the system's order (getifaddrs); a failure is the system's.
cx_common::Result<std::vector<InterfaceAddress>> SystemInterfaceAddresses();

// The dotted quad of the first non-loopback address with an IPv4 form (an IPv4 address or an
// IPv4-mapped IPv6 one) among `addresses`; "ERR_NO_LOCAL_IP_FOUND" when none qualifies.
cx_common::Result<std::string> PickLocalIp(const std::vector<InterfaceAddress>& addresses);

// PickLocalIp over the system's list; a failure to list is returned as it is.
cx_common::Result<std::string> GetLocalIp();

inline constexpr std::string_view kNoLocalIpError = "ERR_NO_LOCAL_IP_FOUND";

}  // namespace worker::tools
