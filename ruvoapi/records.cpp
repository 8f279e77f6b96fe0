/*
 * Gives the records their identity and order, and converts between two request forms. Route
 * equality, route ordering and sorted insertion all rest on one key, so changing it changes all
 * three. Both conversions share one field copier.
 */
#include "ruvoapi/records.h"

#include <tuple>

namespace ruvoapi {
namespace {

// The identity of a route or node, compared as signed 32-bit values (`_ip` included).
template <typename T>
auto RouteKey(const T& r) {
  // The cast makes 0x80000000 negative, so it sorts before 1.
  return std::make_tuple(r._modid, r._cmd, static_cast<int32_t>(r._ip), r._port);
}

// The six fields the basic and the time-extended request share.
template <typename From, typename To>
void CopySharedFields(const From& from, To& to) {
  to._flow = from._flow;
  to._modid = from._modid;
  to._cmd = from._cmd;
  to._host_ip = from._host_ip;
  to._host_port = from._host_port;
  to._pre = from._pre;
}

}  // namespace

bool operator==(const route_local& a, const route_local& b) { return RouteKey(a) == RouteKey(b); }

bool operator<(const route_local& a, const route_local& b) { return RouteKey(a) < RouteKey(b); }

bool operator<(const CALLERQOSREQUEST_stat& a, const CALLERQOSREQUEST_stat& b) {
  // Ties hold references, so comparing copies no strings.
  return std::tie(a._ret, a._caller_modid, a._modid, a._cmd, a._host_port, a._host_ip) <
         std::tie(b._ret, b._caller_modid, b._modid, b._cmd, b._host_port, b._host_ip);
}

size_t insertSortVector(std::vector<routeNodeTidTag>& list, const routeNodeTidTag& node) {
  // Passing equal nodes keeps arrival order: inserting 2 into 1, 2, 3 returns 2. An empty list
  // gives 0.
  size_t pos = 0;
  while (pos < list.size() && !(RouteKey(node) < RouteKey(list[pos]))) ++pos;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), node);
  return pos;
}

QOSREQUESTTMEXTtag ToTmExt(const QOSREQUESTtag& req) {
  QOSREQUESTTMEXTtag out;
  CopySharedFields(req, out);
  return out;
}

QOSREQUESTtag ToBasic(const QOSREQUESTTMEXTtag& req) {
  QOSREQUESTtag out;
  CopySharedFields(req, out);
  return out;
}

}  // namespace ruvoapi
