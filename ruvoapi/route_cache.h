// What the agent told each thread, kept in memory: the to-route cache (one reusable route per
// service id and thread, with the uses left and the second it stays valid until), the last route
// the agent gave for each service id, each thread's server lists, and each thread's use budgets on
// the nodes of the weight route map. Nothing is written to disk; every table starts empty.
//
// Entries keyed by a thread id are made, changed and read by that thread only (`tid` −1: the
// calling thread), except that a full service id's map drops other threads' expired entries and
// a changed route-update stamp drops every to-route entry. "Now" for the uses is
// ClientState::s_now_tm, the second of the lookup in progress; the purge and the budgets' refill
// compare with the state's clock.
//
// Thread safety: safe for concurrent use. The to-route cache, the last routes, the outer map of
// the server lists and the control records are touched under `s_route_mutex_`, the route map and
// its budgets under `s_routeMap_mutex_`; no routine holds both, none holds one while it sends or
// receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "ruvoapi/client_state.h"
#include "ruvoapi/records.h"

namespace ruvoapi {

// A service id's thread map takes a new or changed to-route entry only while it holds fewer;
// a push that finds it full removes at most this many expired entries instead.
inline constexpr size_t kToRouteThreadLimit = 1500;

// ---- to-route cache ----

// Takes one use of the thread's route for (modid, cmd): true with its address, port and
// extension value. An entry used up or expired (s_now_tm after its second) is removed and gives
// false. The cache is emptied first when the route-update stamp changed.
bool get_toroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t& ip, int32_t& port, int32_t& tm_ext,
                 int32_t tid = -1);
// Stores the thread's route for (modid, cmd) with `count` further uses until `expire_tm`, and
// lets the thread keep its statistics until that second (TaskO::_route_expire_tm). A count of 0
// or less does nothing at all.
void save_toroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t ip, int32_t port, int32_t tm_ext,
                  int32_t count, int32_t expire_tm, int32_t tid = -1);
// The two steps on one service id's thread map, with `s_route_mutex_` held. The pop takes one use
// of `tid`'s entry (the copy carries the count left). The push stores `route` as `tid`'s while
// the map holds fewer than kToRouteThreadLimit entries; otherwise it removes, in ascending thread
// id, at most that many entries expired before the clock's second and stores nothing.
bool queue_pop(ClientState& state, std::map<int32_t, route_local>& threads, route_local& route, int32_t tid);
void queue_push(ClientState& state, std::map<int32_t, route_local>& threads, const route_local& route,
                int32_t tid);
// Empties the whole to-route cache when the route-update stamp is there and differs from the one
// last seen, which it then remembers. With `s_route_mutex_` held.
void CheckCachedRoute(ClientState& state);

// ---- last routes ----

// The last route of (modid, cmd): true with its address, port and extension value.
bool get_lastroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t& ip, int32_t& port, int32_t& tm_ext);
// Records a route as the last of (modid, cmd); a new entry's count and second are 0.
void update_lastroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t ip, int32_t port, int32_t tm_ext);

// ---- server lists ----

// Replaces the thread's server list of the service id (sid key) and gives the stored one.
server_info_of_sid& SaveServerList(ClientState& state, int64_t sid, server_info_of_sid list, int32_t tid = -1);
// The thread's server list of the service id, or null. It stays valid until the thread saves
// another list for the service id: only the thread itself uses or replaces it.
server_info_of_sid* FindServerList(ClientState& state, int64_t sid, int32_t tid = -1);

// ---- budgets on the weight route map ----

// Takes one use of the thread's budget on node `index` of (modid, cmd)'s node list: false when
// there is no such list, node or budget, and when the budget is used up or expired (s_now_tm
// after its second), which sets its count to 0.
bool getCacheRoute(ClientState& state, int32_t modid, int32_t cmd, int32_t index, int32_t tid = -1);
// Sets the thread's TaskO::_route_expire_tm to `expire_tm`, then gives the thread `count` uses
// until `expire_tm` on the first node of (modid, cmd) with that address and port: added to what
// is left before the budget's second (by the clock), in place of it after. A count of 0 or less
// does nothing at all; no such node changes no budget.
void saveCacheRoute(ClientState& state, int32_t modid, int32_t cmd, uint32_t ip, int32_t port, int32_t count,
                    int32_t expire_tm, int32_t tid = -1);

}  // namespace ruvoapi
