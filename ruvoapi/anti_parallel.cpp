/*
 * Chooses the node for a keyed call from a text map of service ids, and keeps that map in step
 * with its file. ApiAntiParallelGetRoute reloads the map when the file has changed, takes a node
 * by key, then either spends a cached budget or hands over to GetSpecificRoute, which asks the
 * agent and saves the grant for later calls. ReadGroups turns the text into sets without
 * duplicates, from which both ParseWeightRouteMap and reloadRouteMap build their lists. The static
 * table steps in when the agent is judged dead or an exchange fails.
 */
#include "ruvoapi/anti_parallel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "ruvoapi/agent_file.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_cache.h"
#include "ruvoapi/route_lookup.h"

namespace ruvoapi {
namespace {

constexpr float kSpecificTimeout = 0.02f;
constexpr int32_t kGranted = 1;

// The cast matters: isspace is undefined for a negative char, which a byte above 127 is where char
// is signed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The map's text as a stream of items: white space of any kind before an item is skipped, an
// item runs to the next white space.
class ItemReader {
 public:
  explicit ItemReader(std::string_view text) : text_(text) {}

  // The next item, or empty at the end of the text.
  std::string_view Next() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    const size_t begin = pos_;
    while (pos_ < text_.size() && !IsBlank(text_[pos_])) ++pos_;
    // At the end of the text `begin` equals the size, which substr accepts and answers with an
    // empty view.
    return text_.substr(begin, pos_ - begin);
  }
  // Goes on after the line end that follows the last item read (or at the end of the text).
  void SkipLine() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A decimal item: an optional sign and digits within the int32 range.
bool ReadInt(std::string_view item, int32_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
  if (i == item.size()) return false;
  int64_t v = 0;
  for (; i < item.size(); ++i) {
    if (item[i] < '0' || item[i] > '9') return false;
    v = v * 10 + (item[i] - '0');
    if (v > int64_t{2147483648}) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Budgets are left out of the key, so a node read from the file matches the same node in routeMap
// whatever uses it has left.
auto NodeKey(const routeNodeTidTag& n) {
  return std::make_tuple(n._modid, n._cmd, static_cast<int32_t>(n._ip), n._port);
}

struct NodeLess {
  bool operator()(const routeNodeTidTag& a, const routeNodeTidTag& b) const { return NodeKey(a) < NodeKey(b); }
};

using NodeSets = std::map<int64_t, std::set<routeNodeTidTag, NodeLess>>;

NodeSets ReadGroups(std::string_view text) {
  NodeSets sets;
  ItemReader items(text);
  while (!items.AtEnd()) {
    routeNodeTidTag node;
    std::string_view item = items.Next();
    // Trailing white space gets past AtEnd but yields no item, so the empty item is what ends the
    // loop there.
    if (item.empty()) break;
    if (!ReadInt(item, node._modid)) {
      items.SkipLine();
      continue;
    }
    item = items.Next();
    if (item.empty()) break;
    if (!ReadInt(item, node._cmd)) {
      items.SkipLine();
      continue;
    }
    const std::string_view address = items.Next();
    if (address.empty()) break;
    item = items.Next();
    if (item.empty()) break;
    if (!ReadInt(item, node._port)) {
      items.SkipLine();
      continue;
    }
    // The weight is read and never used; without it on the last line the group still counts.
    int32_t weight = 0;
    item = items.Next();
    const bool weightIsNumber = item.empty() || ReadInt(item, weight);
    // A weight that is no number costs only the rest of its line; the group read before it still
    // goes on to the address check.
    if (!weightIsNumber) items.SkipLine();
    // The address converter reads up to a NUL: an item with one inside is no address.
    if (address.size() > kMaxAddressItem || address.find('\0') != std::string_view::npos) continue;
    // A bad address is dropped only here, after the weight has been consumed, so that the next
    // round starts at a new group and not in the middle of this one.
    if (pton(std::string(address), node._ip) != 0) continue;
    // A set is created only together with its first node, so no service id comes out with an empty
    // list.
    sets[SidKey(node._modid, node._cmd)].insert(node);
  }
  return sets;
}

bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Carries the node and service id over to the plain request and leaves `_key` behind; `flow` is
// the one value the callers choose, 1 for a use notice and 0 for a result.
QOSREQUESTtag Basic(const QOSREQUESTMDOLVEXTtag& req, int32_t flow) {
  QOSREQUESTtag r;
  r._flow = flow;
  r._modid = req._modid;
  r._cmd = req._cmd;
  r._host_ip = req._host_ip;
  r._host_port = req._host_port;
  r._pre = 0;
  return r;
}

}  // namespace

std::map<int64_t, std::vector<routeNodeTidTag>> ParseWeightRouteMap(std::string_view text) {
  std::map<int64_t, std::vector<routeNodeTidTag>> out;
  for (const auto& [sid, nodes] : ReadGroups(text)) {
    auto& list = out[sid];
    for (const routeNodeTidTag& n : nodes) insertSortVector(list, n);
  }
  return out;
}

// The whole file is read and parsed before routeMap is touched, so a failed read keeps the old
// nodes. The merge then works in place to save the budgets of nodes that stay: with A and B in the
// list and B and C in the file, A is erased, B is left alone and C is inserted.
int32_t reloadRouteMap(ClientState& state, const std::string& path) {
  struct stat st{};
  FileProblem why;
  const int fd = OpenAgentFile(path, st, why);
  if (fd < 0) return -1;
  std::string text;
  const bool read = ReadAll(fd, text);
  ::close(fd);
  if (!read) return -1;

  NodeSets fresh = ReadGroups(text);
  auto& map = state.routeMap;
  for (auto it = map.begin(); it != map.end();) {
    const auto in = fresh.find(it->first);
    if (in == fresh.end()) {
      it = map.erase(it);
      continue;
    }
    auto& list = it->second;
    auto& left = in->second;
    for (auto node = list.begin(); node != list.end();) {
      const auto same = left.find(*node);
      if (same == left.end()) {
        node = list.erase(node);
      } else {
        // Striking the matched node out of `left` leaves only new nodes there for the insertion
        // after the loop, so none is inserted twice.
        left.erase(same);
        ++node;
      }
    }
    for (const routeNodeTidTag& n : left) insertSortVector(list, n);
    // What remains in `fresh` after the outer loop are the service ids routeMap did not have, and
    // the last loop adds those.
    fresh.erase(in);
    ++it;
  }
  for (const auto& [sid, nodes] : fresh) {
    auto& list = map[sid];
    for (const routeNodeTidTag& n : nodes) insertSortVector(list, n);
  }
  return 0;
}

int32_t GetSpecificRoute(Transport& transport, QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err,
                         const timeval* now) {
  (void)now;  // the key comes from the thread's own generator, not from a seed of the time
  ClientState& s = transport.state();
  if (timeout <= 1e-9f) timeout = kSpecificTimeout;
  err.clear();
  // The result is dereferenced at once, so kSpecificRouteCommand must keep its entry in the
  // command table.
  const CommandInfo& info = *FindCommand(kSpecificRouteCommand);
  const int32_t key = transport.KeyFor(info);
  std::string request = BuildRequest(info, key);
  WriteNodeWords(request, req._modid, req._cmd, req._host_ip, req._host_port);
  StoreAt(request, 36, int32_t{1});
  StoreAt(request, 40, gettid());

  char rsp[kSpecificRouteReplyBytes] = {};
  int32_t rspLen = 0;
  if (transport.Send2Recv(request.data(), request.size(), rsp, sizeof rsp, rspLen, timeout, err) != 0) {
    return s.g_static_route_mgr.GetRoute(req._modid, req._cmd, req._host_ip, req._host_port, err) ? 0 : kNoRoute;
  }
  // A shorter answer does not reach the grant's fields.
  if (rspLen < static_cast<int32_t>(kSpecificRouteAnswerBytes)) return kNoRoute;
  // The key sent with the request has to come back, or the answer belongs to another request and
  // its node must not be used.
  if (LoadAt<int32_t>(rsp, 8) != key) return kNoRoute;
  const int32_t status = LoadAt<int32_t>(rsp, 12);
  if (status != kGranted) return status;
  {
    // A budget is saved only for a service id that still has an entry, as a reload may have
    // removed it during the exchange.
    std::lock_guard lock(s.s_routeMap_mutex_);
    if (s.routeMap.find(SidKey(req._modid, req._cmd)) == s.routeMap.end()) return kNoRoute;
  }
  // Released first: saveCacheRoute takes the route-map mutex itself.
  const uint32_t ip = LoadAt<uint32_t>(rsp, 28);
  // The port fills only two bytes, which puts the uses at 34 and the expiry at 38; 38 + 4 gives
  // the 42 bytes the length check asks for.
  const uint16_t port = LoadAt<uint16_t>(rsp, 32);
  const int32_t uses = LoadAt<int32_t>(rsp, 34);
  const int32_t expire = LoadAt<int32_t>(rsp, 38);
  // This call takes one of the uses granted.
  saveCacheRoute(s, req._modid, req._cmd, ip, port, uses - 1, expire);
  ntop(ip, req._host_ip);
  // The agent's node replaces the one selected by key only on a grant; after a refusal `req` still
  // names the selected node.
  req._host_port = port;
  return kGranted;
}

int32_t ApiAntiParallelGetRoute(Transport& transport, QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err,
                                const timeval* now) {
  ClientState& s = transport.state();
  // The static table is asked only after the switch says so, and when it has no node for this
  // service id the normal path below still runs.
  if (s.g_static_route_mgr.IsSwitchToStatic(TakeLookupSecond(s, now)) &&
      s.g_static_route_mgr.GetRoute(req._modid, req._cmd, req._host_ip, req._host_port, err)) {
    return 0;
  }
  int32_t index = 0;
  {
    std::lock_guard lock(s.s_routeMap_mutex_);
    const std::string path = s.FilePath(kWeightRouteMapFile);
    // The reload's result is dropped on purpose of the flow: if it fails, the nodes loaded earlier
    // go on serving.
    if (routeMapFileChange(path, s.g_route_conf_tm) == 0) reloadRouteMap(s, path);
    const auto it = s.routeMap.find(SidKey(req._modid, req._cmd));
    if (it == s.routeMap.end() || it->second.empty()) return kNoRoute;
    const auto& list = it->second;
    // Unsigned arithmetic keeps the index within the list: a key with all 64 bits set and a list
    // of four nodes gives 3, where a signed -1 would give -1. The empty list was turned away
    // above, so the divisor is not zero.
    const size_t i = static_cast<size_t>(static_cast<uint64_t>(req._key) % list.size());
    index = static_cast<int32_t>(i);
    ntop(list[i]._ip, req._host_ip);
    req._host_port = static_cast<uint16_t>(list[i]._port);
  }
  if (getCacheRoute(s, req._modid, req._cmd, index)) {
    // A use taken from the budget needs no exchange for a route, only this notice, and its outcome
    // does not change the returned 0.
    ApiQosRouteNty(transport, Basic(req, 1));
    return 0;
  }
  // `req` already holds the selected node here, and GetSpecificRoute sends it as the node being
  // asked for.
  return GetSpecificRoute(transport, req, timeout, err, now);
}

int32_t ApiAntiParallelGetRoute(QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err, const timeval* now) {
  return ApiAntiParallelGetRoute(Transport::Global(), req, timeout, err, now);
}

int32_t ApiAntiParallelUpdate(Transport& transport, const QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime,
                              std::string& err, const timeval* now) {
  return ApiRouteResultUpdate(transport, Basic(req, 0), ret, usetime, err, now);
}

int32_t ApiAntiParallelUpdate(const QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                              const timeval* now) {
  return ApiAntiParallelUpdate(Transport::Global(), req, ret, usetime, err, now);
}

}  // namespace ruvoapi
