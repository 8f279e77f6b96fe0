/*
 * Chooses a host and port for a service id from a backup route file, and judges by the age of the
 * agent's heartbeat whether callers should switch to that file. `GetRoute` checks the file,
 * reloads it when its modification second differs, and draws a node by weight. A file is parsed
 * into a fresh table that replaces the old one only if all of it is valid. The check also picks
 * the path and format that the following reload uses, so it has to come first. `_mutex` guards the
 * table and reload state; the `Locked` methods expect it to be held.
 */
#include "ruvoapi/static_route.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>

#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/records.h"

namespace ruvoapi {
namespace {

constexpr const char* kRouteUnit = "static_route";
constexpr size_t kRouteMessageChars = 511;
constexpr size_t kRouteLineBuffer = 100;
constexpr std::string_view kRouteSeparators = " \n";
constexpr std::string_view kFormat2File = "current_route_v2.backup";
constexpr std::string_view kFormat1File = "current_route.backup";
constexpr std::string_view kHeartbeatFile = "hb_map.bin";

// The node of one line, or false when the line is not one.
bool ParseRouteLine(std::string_view line, bool weighted, int64_t& key, route_node_weight& node) {
  // Each `NextField` call takes its field off the front of `rest`, so the calls must stay in the
  // order of the columns.
  std::string_view rest = line;
  const std::string_view modidText = NextField(rest, kRouteSeparators);
  const std::string_view cmdText = NextField(rest, kRouteSeparators);
  const std::string_view ipText = NextField(rest, kRouteSeparators);
  const std::string_view portText = NextField(rest, kRouteSeparators);
  int32_t modid = 0;
  int32_t cmd = 0;
  int32_t port = 0;
  // Lines without a weight column all get 100, so the nodes of a service id are drawn equally
  // often.
  int32_t weight = 100;
  // The port's range is checked here because it is narrowed to 16 bits further down.
  if (IO_BASE::safe_atoi(modidText, modid) != 0 || IO_BASE::safe_atoi(cmdText, cmd) != 0 ||
      IO_BASE::safe_atoi(portText, port) != 0 || port < 0 || port > 65535) {
    return false;
  }
  if (weighted && IO_BASE::safe_atoi(NextField(rest, kRouteSeparators), weight) != 0) return false;
  // The conversion reads a C text: a NUL inside the field would end it early.
  uint32_t ip = 0;
  if (ipText.find('\0') != std::string_view::npos || pton(std::string(ipText), ip) != 0) return false;
  key = SidKey(modid, cmd);
  node = {ip, static_cast<uint16_t>(port), weight};
  return true;
}

// Fills every entry's running totals; false when a service id's total leaves the int32 range.
bool BuildTotals(StaticRouteTable& table) {
  for (auto& [key, entry] : table) {
    auto& totals = entry._rand_weight._index_weights;
    totals.clear();
    // Summed in 64 bits so that a total beyond int32 is noticed before it is narrowed. Nodes with
    // a weight of 0 or less get no entry: weights 50, 0, 30 give the totals 50 for node 0 and 80
    // for node 2.
    int64_t total = 0;
    for (size_t i = 0; i < entry._nodes.size(); ++i) {
      if (entry._nodes[i]._weight <= 0) continue;
      total += entry._nodes[i]._weight;
      if (total > std::numeric_limits<int32_t>::max()) return false;
      totals.push_back({static_cast<uint32_t>(i), static_cast<int32_t>(total)});
    }
  }
  return true;
}

std::string RouteRefusedText(const std::string& path, const char* refusal) {
  return FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d]:refused static route file=%s,%s\n", kRouteUnit, __LINE__,
                   path.c_str(), refusal);
}

}  // namespace

// On failure `table` and `mtime` stay untouched, so the caller goes on with the routes it had.
// Unlike the name files, a single bad line refuses the whole file.
bool LoadStaticRoutes(const std::string& path, int32_t version, StaticRouteTable& table, int64_t& mtime,
                      std::string& err) {
  struct stat st{};
  FileProblem why;
  const int fd = OpenAgentFile(path, st, why);
  if (fd < 0) {
    err = why.refusal != nullptr
              ? RouteRefusedText(path, why.refusal)
              : FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d]:fail to open static route file=%s,errno=%d,%s\n",
                          kRouteUnit, __LINE__, path.c_str(), why.err, std::strerror(why.err));
    return false;
  }
  StaticRouteTable fresh;
  std::set<std::tuple<int64_t, uint32_t, uint16_t>> seen;
  LineReader lines(fd, kRouteLineBuffer);
  std::string_view line;
  bool valid = true;
  while (valid && lines.Next(line)) {
    int64_t key = 0;
    route_node_weight node;
    valid = ParseRouteLine(line, version == 1, key, node);
    // For a repeated service id, address and port the first line counts; a later one is dropped
    // even if its weight differs.
    if (valid && seen.emplace(key, node._ip, node._port).second) fresh[key]._nodes.push_back(node);
  }
  valid = valid && !lines.failed() && BuildTotals(fresh);
  ::close(fd);
  if (!valid) {
    err =
        FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d] invalid format file=%s\n", kRouteUnit, __LINE__, path.c_str());
    return false;
  }
  table.swap(fresh);
  mtime = st.st_mtime;
  return true;
}

StaticRouteMgr::StaticRouteMgr(const ClientState& state) : state_(state), _path(state.FilePath(kFormat1File)) {}

// A failure is ignored here, as `IsSwitchToStatic` tries to open the file again.
void StaticRouteMgr::OpenHeartbeat() {
  std::lock_guard lock(_mutex);
  if (!_hb.held()) _hb.Open(state_.FilePath(kHeartbeatFile), nullptr, sizeof(int64_t));
}

bool StaticRouteMgr::IsSwitchToStatic(const int64_t& now, std::string* why) {
  // Unsigned, so a second that lies ahead of `now` wraps round and counts as long past.
  const auto since = [&now](int64_t then) { return static_cast<uint64_t>(now) - static_cast<uint64_t>(then); };
  if (!_hb.held()) {
    // After a failed open the next try waits 30 s; until then the answer is to stay with the
    // agent.
    if (since(_last_map_tm.load(std::memory_order_relaxed)) < 30) return false;
    std::lock_guard lock(_mutex);
    const std::string path = state_.FilePath(kHeartbeatFile);
    FileProblem problem;
    // Asked again under the lock, as another thread may have opened the file meanwhile.
    if (!_hb.held() && !_hb.Open(path, &problem, sizeof(int64_t))) {
      _last_map_tm.store(now, std::memory_order_relaxed);
      if (why != nullptr) {
        *why = problem.refusal != nullptr
                   ? FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d]:refused heartbeat file=%s,%s\n", kRouteUnit,
                               __LINE__, path.c_str(), problem.refusal)
                   : FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d]:fail to open heartbeat file=%s,errno=%d,%s\n",
                               kRouteUnit, __LINE__, path.c_str(), problem.err, std::strerror(problem.err));
      }
      return false;
    }
  }
  const auto beat = _hb.Read();
  // A beat at 100 still counts as alive at 101; at 102 it does not.
  return beat.has_value() && since(*beat) > 1;
}

bool StaticRouteMgr::IsNeedReload(uint64_t now, std::string* err) {
  std::lock_guard lock(_mutex);
  return IsNeedReloadLocked(now, err);
}

bool StaticRouteMgr::IsNeedReloadLocked(uint64_t now, std::string* err) {
  // Counted from the last reload, not the last look: after one at 1000, nothing is looked at up to
  // 1004. From 1005 on each call looks until the next reload.
  if (now - static_cast<uint64_t>(_last_reload_tm) <= 4) return false;
  const auto look = [&](std::string_view name, int32_t version, struct stat& st) {
    _path = state_.FilePath(name);
    _version = version;
    FileProblem why;
    if (StatAgentFile(_path, st, why)) return true;
    if (why.refusal != nullptr && err != nullptr) *err += RouteRefusedText(_path, why.refusal);
    return false;
  };
  struct stat st{};
  // The weighted file comes first; the other is tried only when the first cannot be used. `_path`
  // and `_version` keep the last one tried.
  if (!look(kFormat2File, 1, st) && !look(kFormat1File, 0, st)) return false;
  return static_cast<int64_t>(st.st_mtime) != _last_mtime;
}

bool StaticRouteMgr::ReloadRouteTb(std::string& err) {
  std::lock_guard lock(_mutex);
  return ReloadLocked(err);
}

bool StaticRouteMgr::ReloadLocked(std::string& err) {
  // The modification second is kept only for a table that loaded: one that did not is read
  // again at the next check, whatever its second.
  return LoadStaticRoutes(_path, _version, _sid_map, _last_mtime, err);
}

void StaticRouteMgr::SetDraw(Draw draw) {
  std::lock_guard lock(_mutex);
  draw_ = std::move(draw);
}

StaticRouteTable StaticRouteMgr::Table() const {
  std::lock_guard lock(_mutex);
  return _sid_map;
}

uint32_t StaticRouteMgr::DrawLocked() {
  if (draw_) return draw_();
  std::srand(static_cast<unsigned>(WallMicros(*state_.clock())));
  return static_cast<uint32_t>(std::rand());
}

bool StaticRouteMgr::GetRoute(const int32_t& modid, const int32_t& cmd, std::string& host_ip, uint16_t& host_port,
                              std::string& err) {
  std::lock_guard lock(_mutex);
  const int64_t now = WallSeconds(*state_.clock());
  std::string dropped;
  if (IsNeedReloadLocked(static_cast<uint64_t>(now), &dropped)) {
    // Set before loading, so a file that fails to load is tried again after 5 s and not on every
    // call. Its error goes into `dropped`, and the old table goes on serving.
    _last_reload_tm = now;
    ReloadLocked(dropped);
  }
  if (_sid_map.empty()) {
    err = FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d][GetRoute],sid_map is empty,mod[%d] cmd[%d]\n", kRouteUnit,
                    __LINE__, modid, cmd);
    return false;
  }
  const auto it = _sid_map.find(SidKey(modid, cmd));
  if (it == _sid_map.end()) {
    err = FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d][GetRoute],NOT FOUND,invalid mod[%d] cmd[%d]\n", kRouteUnit,
                    __LINE__, modid, cmd);
    return false;
  }
  const auto& nodes = it->second._nodes;
  const auto& totals = it->second._rand_weight._index_weights;
  // With totals 50 and 80, a draw of 49 gives r = 50 and the first node, a draw of 50 gives r = 51
  // and the second. Without any positive weight there are no totals, and the draw is skipped, as
  // it would divide by the last one.
  const auto pick = totals.empty() ? totals.end() : [&] {
    const auto r = static_cast<int32_t>(DrawLocked() % static_cast<uint32_t>(totals.back()._total)) + 1;
    return std::lower_bound(totals.begin(), totals.end(), r,
                            [](const index_weight& w, int32_t v) { return w._total < v; });
  }();
  if (pick == totals.end() || pick->_index >= nodes.size()) {
    err = FormatCut(kRouteMessageChars, "FILE[%s] LINE[%d][GetRoute],fail to get rand node,mod[%d] cmd[%d]\n",
                    kRouteUnit, __LINE__, modid, cmd);
    return false;
  }
  const route_node_weight& node = nodes[pick->_index];
  host_port = node._port;
  if (ntop(node._ip, host_ip) != 0) {
    err = "inet_ntop fail";
    return false;
  }
  return true;
}

}  // namespace ruvoapi
