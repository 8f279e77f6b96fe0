// The static fallback routes: the test whether the agent is dead, on its heartbeat file
// "hb_map.bin", and the copy of its route table that it keeps in "current_route_v2.backup"
// (format 2, with weights) or "current_route.backup" (format 1, weight 100 each), from which a
// lookup answers while the agent is dead or silent.
//
// Route files: lines read through a 100-byte buffer (a longer line is read as several), fields
// separated by runs of spaces only (a tab or a carriage return makes its field invalid): modid
// and cmd (IO_BASE::safe_atoi), a dotted IPv4 address, a port of 0 to 65535 and, in format 2, a
// weight; later tokens are ignored. One bad line, an empty one included, rejects the whole file
// and the table in force stays. A repeated address and port of a service id keeps its first
// weight. A service id whose positive weights add up to more than 2147483647 rejects the file.
//
// Reloads: a lookup more than 4 s after the last reload looks at the format 2 file, else the
// format 1 file, and reloads when the file's modification second differs from that of the
// last load that succeeded; a rejected file is tried again at the next such check, so a file
// caught half-written is read again even when the agent's rewrite lands in the same second.
//
// Messages begin with "FILE[static_route] LINE[n]" and are cut to 511 characters. Time comes
// from the state's clock and the files from its base directory.
//
// Thread safety: safe for concurrent use. One mutex serialises lookups, reload checks, reloads
// and the heartbeat's opening; the heartbeat is read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ruvoapi/agent_file.h"

namespace ruvoapi {

class ClientState;

// A server of a service id: address in network byte order, port, weight.
struct route_node_weight {
  uint32_t _ip = 0;
  uint16_t _port = 0;
  int32_t _weight = 0;
};

// A running total of positive weights and the node it ends at.
struct index_weight {
  uint32_t _index = 0;
  int32_t _total = 0;
};

struct rand_weight {
  // One element per node of positive weight, in node order; the totals increase strictly.
  std::vector<index_weight> _index_weights;
};

struct sid_node_weight {
  std::vector<route_node_weight> _nodes;  // in file order
  rand_weight _rand_weight;
};

// sid key (records.h) -> its servers.
using StaticRouteTable = std::map<int64_t, sid_node_weight>;

// Reads the route file at `path` in format 2 (`version` 1) or 1 (`version` 0). True with the
// new table in `table` and the file's modification second in `mtime`; false with the message
// in `err` (it could not be opened, was refused, or was no valid table) and both untouched.
bool LoadStaticRoutes(const std::string& path, int32_t version, StaticRouteTable& table, int64_t& mtime,
                      std::string& err);

class StaticRouteMgr {
 public:
  // A number n for a pick: the server is the first whose running total reaches n mod T + 1,
  // T being the service id's total.
  using Draw = std::function<uint32_t()>;

  // Over the state's base directory and clock; nothing is opened yet.
  explicit StaticRouteMgr(const ClientState& state);
  StaticRouteMgr(const StaticRouteMgr&) = delete;
  StaticRouteMgr& operator=(const StaticRouteMgr&) = delete;

  // The start-up step: opens "hb_map.bin" when it is there (and holds 8 bytes or more).
  void OpenHeartbeat();

  // True when the agent is judged dead at `now` (seconds): its heartbeat is more than 1 s older
  // than `now`, or later than `now` (unsigned difference). A heartbeat file not open is tried
  // again when 30 s or more (unsigned) have passed since the last failed try; while it cannot
  // be opened, or reads short, the agent counts as alive. When this call's try fails, `why`
  // (if given) gets the reason.
  bool IsSwitchToStatic(const int64_t& now, std::string* why = nullptr);

  // A server of (modid, cmd) from the table, reloaded first when IsNeedReload says so (its
  // messages are dropped): true with `host_ip` and `host_port`, `err` untouched; false with the
  // message in `err` ("sid_map is empty", "NOT FOUND", "fail to get rand node", or
  // "inet_ntop fail" with `host_ip` emptied).
  bool GetRoute(const int32_t& modid, const int32_t& cmd, std::string& host_ip, uint16_t& host_port, std::string& err);

  // The reload check at `now`: false within 4 s of the last reload; else the format 2 file is
  // chosen, or the format 1 file when the first is missing or refused (false when both are),
  // and true when its modification second differs from that of the last good load. A refused
  // file's message is appended to `err` when given.
  bool IsNeedReload(uint64_t now, std::string* err = nullptr);
  // Loads the chosen file into the table (LoadStaticRoutes); the table stays on failure.
  bool ReloadRouteTb(std::string& err);

  // The draw of the picks; null (the default): the process's rand(), reseeded with the
  // microseconds of the state's clock before each pick.
  void SetDraw(Draw draw);
  // A copy of the table in force.
  StaticRouteTable Table() const;

 private:
  bool IsNeedReloadLocked(uint64_t now, std::string* err);
  bool ReloadLocked(std::string& err);
  uint32_t DrawLocked();

  const ClientState& state_;
  std::string _path;
  int64_t _last_reload_tm = 0;
  std::atomic<int64_t> _last_map_tm{0};
  int64_t _last_mtime = 0;
  int32_t _version = 0;
  StaticRouteTable _sid_map;
  StampFile _hb;
  Draw draw_;
  mutable std::mutex _mutex;
};

}  // namespace ruvoapi
