// The key-based selection over the agent's weight route map "apiRouteMap.weight.bin": every call
// that concerns one key goes to the same node of a service id's list (the key as an unsigned
// 64-bit number modulo the list's length; the list is sorted alike in every process), spending
// the calling thread's use budget on that node (route_cache.h) while it lasts, and otherwise
// asking the agent for the node with a specific-route request (command 0x16).
//
// The map file is text: per node `_modid`, `_cmd`, dotted IPv4 address, port and a weight that
// is never used, read as a stream of white-space separated items. A group needs its first four
// items; a group whose address is not a dotted IPv4 address (or is longer than 1,023 characters)
// is skipped; an item that is not a decimal number where one is expected drops its group and
// reading goes on at the next line. Only the file's bytes are read.
//
// Request 0x16, 44 bytes: the header (0x16, 44, a random key, 0, 0), `_modid`, `_cmd`, the
// selected node's address word (all bits set when `_host_ip` is no address), its port
// zero-extended, 1 and the thread id. Answer, at least 42 bytes of a 120-byte buffer: the key at
// 8, the status at 12 (1: granted), the address word at 28, the port (16 bits) at 32, the uses
// granted at 34 and the grant's last second at 38 (both unaligned).
//
// Thread safety: safe for concurrent use. `routeMap`, `g_route_conf_tm` and the budgets are
// touched under `s_routeMap_mutex_`, which is never held across an exchange, a report or a
// call that takes it again.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ruvoapi/client_state.h"
#include "ruvoapi/records.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {

inline constexpr const char* kWeightRouteMapFile = "apiRouteMap.weight.bin";
inline constexpr int32_t kSpecificRouteCommand = 0x16;
inline constexpr size_t kSpecificRouteReplyBytes = 120;
inline constexpr size_t kSpecificRouteAnswerBytes = 42;
inline constexpr size_t kMaxAddressItem = 1023;

// The nodes of a weight route map's text by sid key: each list sorted by insertSortVector, equal
// nodes (same `_modid`, `_cmd`, `_ip`, `_port`) once, no budgets.
std::map<int64_t, std::vector<routeNodeTidTag>> ParseWeightRouteMap(std::string_view text);

// Loads the file at `path` into the state's routeMap, with `s_routeMap_mutex_` held: 0, or -1
// when it cannot be opened or is refused (routeMap unchanged). Afterwards routeMap holds exactly
// the file's service ids and nodes; a node that stays keeps its place and its budgets, new nodes
// go to their sorted places.
int32_t reloadRouteMap(ClientState& state, const std::string& path);

// The specific-route request for the node that `_host_ip` and `_host_port` name: 1 with the
// agent's node in them and its grant less this call's use saved as the thread's budget; 0 when
// the exchange failed and the static table answered; -9998 (no answer, another request's answer,
// an answer shorter than 42 bytes, no node list); or the agent's status other than 1. A time-out
// not above 1e-9 s is 0.02 s.
int32_t GetSpecificRoute(Transport& transport, QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err,
                         const timeval* now);

// The node of `_key` for (`_modid`, `_cmd`) at `now` (null: the state's clock): 0 from the static
// table while the agent is judged dead, or from the thread's budget on the node (with a use
// notice); else GetSpecificRoute's result; -9998 when the service id has no nodes.
int32_t ApiAntiParallelGetRoute(Transport& transport, QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err,
                                const timeval* now);
int32_t ApiAntiParallelGetRoute(QOSREQUESTMDOLVEXTtag& req, float timeout, std::string& err, const timeval* now);

// The call result on the node of `req`, as ApiRouteResultUpdate reports it (`_key` unused).
int32_t ApiAntiParallelUpdate(Transport& transport, const QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime,
                              std::string& err, const timeval* now);
int32_t ApiAntiParallelUpdate(const QOSREQUESTMDOLVEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                              const timeval* now);

}  // namespace ruvoapi
