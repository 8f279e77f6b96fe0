// The route client's value records: the requests a caller fills and the client completes, the
// route and server-list entries kept in the client's caches, the per-thread control record, and
// the sid key under which every per-service table is kept.
//
// Plain values: copied field by field, no virtual operations, no base records. Integers are
// signed 32-bit unless the field says otherwise; `_ip` fields hold an IPv4 address in network
// byte order, `_host_ip` fields its dotted text. Pure functions; nothing here is shared state.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ruvoapi {

// The key of a service id: `modid` in the high 32 bits, `cmd` in the low 32 bits.
constexpr int64_t SidKey(int32_t modid, int32_t cmd) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(modid)) << 32) |
                              static_cast<uint64_t>(static_cast<uint32_t>(cmd)));
}

// The basic request: the target service in, the chosen server out.
struct QOSREQUESTtag {
  int32_t _flow = 0;  // set to 1 when a lookup answers from the last known route
  int32_t _modid = 0;
  int32_t _cmd = 0;
  std::string _host_ip;
  uint16_t _host_port = 0;
  int32_t _pre = 0;  // the caller's own; the client only copies it
};

// The request of the time-extended lookup: the basic fields, then the agent's extension value.
struct QOSREQUESTTMEXTtag {
  int32_t _flow = 0;
  int32_t _modid = 0;
  int32_t _cmd = 0;
  std::string _host_ip;
  uint16_t _host_port = 0;
  int32_t _pre = 0;
  int32_t _tm_ext = 0;  // -1 when the answer came from the static route table
};

// The request of the key-range lookup and of the key-based selection.
struct QOSREQUESTMDOLVEXTtag {
  int32_t _modid = 0;
  int32_t _cmd = 0;  // computed from `_key` and `_funid` by the key-range lookup
  int64_t _key = 0;
  int32_t _funid = 0;  // 0 to 4095
  std::string _host_ip;
  uint16_t _host_port = 0;
};

struct QOSREQUESTMDOLV_TMEXTtag {
  int32_t _modid = 0;
  int32_t _cmd = 0;
  int64_t _key = 0;
  int32_t _funid = 0;
  std::string _host_ip;
  uint16_t _host_port = 0;
  int32_t _tm_ext = 0;
};

// A call result tagged with the calling service's own id.
struct CALLERQOSREQUESTtag {
  int32_t _flow = 0;
  int32_t _caller_modid = 0;
  int32_t _caller_cmd = 0;
  int32_t _modid = 0;
  int32_t _cmd = 0;
  std::string _host_ip;
  uint16_t _host_port = 0;
};

struct CALLERQOSREQUESTMDOLVEXTtag {
  int32_t _caller_modid = 0;
  int32_t _caller_cmd = 0;
  int32_t _modid = 0;
  int32_t _cmd = 0;
  int64_t _key = 0;
  int32_t _funid = 0;
  std::string _host_ip;
  uint16_t _host_port = 0;
};

struct ROUTEtag {
  std::string _host_ip;
  uint16_t _host_port = 0;
};

// The request of the route-table read: one entry per matching line of the weight route map.
struct QOSREQUESTROUTETABLEtag {
  int32_t _modid = 0;
  int32_t _cmd = 0;
  std::vector<ROUTEtag> _route_table;
};

// Seven cycle times handed to the agent as they are.
struct Route_CycTm {
  int32_t _cyc_tm[7] = {};
};

// One cached route or one route-use statistics entry. Its identity is (`_modid`, `_cmd`, `_ip`,
// `_port`): equality and ordering ignore `_count`, `_expire_tm` and `_tm_ext`.
struct route_local {
  int32_t _modid = 0;
  int32_t _cmd = 0;
  uint32_t _ip = 0;
  int32_t _port = 0;
  int32_t _count = 0;  // lookups left (route cache) or calls counted (statistics)
  int64_t _expire_tm = 0;  // when it stops being valid (route cache) or was made (statistics)
  int32_t _tm_ext = 0;
};

bool operator==(const route_local& a, const route_local& b);
// Lexicographic on (`_modid`, `_cmd`, `_ip`, `_port`), each as a signed 32-bit value.
bool operator<(const route_local& a, const route_local& b);

// One server of a service's list; a negative `_weight` marks a probe server.
struct server_item {
  std::string _host_ip;
  uint16_t _host_port = 0;
  int32_t _weight = 0;
};

struct server_weight_slot {
  int16_t _scaled = 0;
  int32_t _current = 0;
  int32_t _remaining = 0;
};

// A service's server list as one thread last received it, with its round-robin state. The
// record owns its two tables; moving it hands them over.
struct server_info_of_sid {
  std::vector<server_item> _servers;        // `_weight` >= 0, in the agent's order
  std::vector<server_item> _probe_servers;  // `_weight` < 0, in the agent's order
  std::vector<server_weight_slot> _slots;   // one per entry of `_servers`
  int32_t _slot_count = 0;
  std::vector<int32_t> _sequence;  // slot indexes in the order the first round picked them
  int32_t _seq_pos = 0;
  int32_t _seq_len = 0;
  bool _building = false;
  bool _replaying = false;
  int32_t _probe_pos = 0;
  timeval _valid_until{};
};

// What one thread may still do with one node of the weight route map.
struct routeNodeInfoTag {
  int32_t _count = 0;
  int64_t _expire_tm = 0;
};

struct routeNodeTidTag {
  int32_t _modid = 0;
  int32_t _cmd = 0;
  uint32_t _ip = 0;
  int32_t _port = 0;
  std::map<int32_t, routeNodeInfoTag> _per_thread;  // thread id -> budget
};

// Inserts `node` into `list`, kept ascending by (`_modid`, `_cmd`, `_ip`, `_port`) compared as
// signed 32-bit values, after every element not greater than it (equal nodes keep their arrival
// order); returns the position it took.
size_t insertSortVector(std::vector<routeNodeTidTag>& list, const routeNodeTidTag& node);

// A thread's control record: when its statistics were last flushed, whether a failed call was
// recorded since, and until when the agent lets it keep statistics locally.
struct TaskO {
  int64_t _last_flush_tm = 0;
  bool _err_flag = false;
  int32_t _route_expire_tm = 0;
};

// One call-result statistics entry, key and value of a thread's call-result table. As a key it
// is (`_ret`, `_caller_modid`, `_modid`, `_cmd`, `_host_port`, `_host_ip`): results that differ
// only in the other fields are counted in one entry.
struct CALLERQOSREQUEST_stat {
  int32_t _flow = 0;
  int32_t _caller_modid = 0;
  int32_t _caller_cmd = 0;
  int32_t _modid = 0;
  int32_t _cmd = 0;
  std::string _host_ip;
  uint16_t _host_port = 0;
  int32_t _ret = 0;
  int32_t _count = 0;
  int64_t _usetime_sum = 0;
  int32_t _expire_tm = 0;
};

bool operator<(const CALLERQOSREQUEST_stat& a, const CALLERQOSREQUEST_stat& b);

// A service name's resolved id in the process's name cache, with its two stamps.
struct sid_data {
  int32_t _modid = 0;
  int32_t _cmd = 0;
  int32_t _update_tm = 0;
  int32_t _call_tm = 0;
};

// The time-extended form of a basic request; `_tm_ext` is 0 until a lookup fills it.
QOSREQUESTTMEXTtag ToTmExt(const QOSREQUESTtag& req);
// The basic form of a time-extended request: the six shared fields, `_tm_ext` dropped.
QOSREQUESTtag ToBasic(const QOSREQUESTTMEXTtag& req);

}  // namespace ruvoapi
