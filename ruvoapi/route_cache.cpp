/*
 * Counts down the uses that a route or budget was saved with and refuses it once they are spent or
 * out of date. save_toroute fills what get_toroute spends, through queue_push and queue_pop;
 * saveCacheRoute finds a node by address and port, and getCacheRoute spends that node's budget by
 * index. Spending compares with s_now_tm, which therefore has to be current before a get, while
 * purging and refilling read the clock. Last routes have no expiry check.
 */
#include "ruvoapi/route_cache.h"

#include <mutex>
#include <utility>

#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"

namespace ruvoapi {
namespace {

int64_t Now(const ClientState& state) { return state.s_now_tm.load(std::memory_order_relaxed); }

}  // namespace

// ---- to-route cache ----

bool get_toroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t& ip, int32_t& port, int32_t& tm_ext,
                 int32_t tid) {
  tid = Tid(tid);
  std::lock_guard lock(state.s_route_mutex_);
  // Runs before the find because it may clear the map, which would leave an iterator into it
  // dangling.
  CheckCachedRoute(state);
  const auto it = state.g_to_route_info.find(SidKey(modid, cmd));
  if (it == state.g_to_route_info.end()) return false;
  route_local route;
  // On false the caller's ip, port and tm_ext stay untouched.
  if (!queue_pop(state, it->second, route, tid)) return false;
  ip = route._ip;
  port = route._port;
  tm_ext = route._tm_ext;
  return true;
}

void save_toroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t ip, int32_t port, int32_t tm_ext,
                  int32_t count, int32_t expire_tm, int32_t tid) {
  if (count <= 0) return;
  tid = Tid(tid);
  std::lock_guard lock(state.s_route_mutex_);
  // Set ahead of the push and whatever its outcome, so the thread's record moves to this second
  // even when a full map turns the route away.
  TaskOf(state, tid)._route_expire_tm = expire_tm;
  const route_local route{modid, cmd, ip, port, count, static_cast<int64_t>(expire_tm), tm_ext};
  queue_push(state, state.g_to_route_info[SidKey(modid, cmd)], route, tid);
}

bool queue_pop(ClientState& state, std::map<int32_t, route_local>& threads, route_local& route, int32_t tid) {
  const auto it = threads.find(tid);
  if (it == threads.end()) return false;
  // The expiry second itself still serves: with _expire_tm 100 the entry works at 100 and goes at
  // 101. Saved with count 2, it serves two pops, leaving 1 and then 0, and the third pop erases
  // it.
  if (Now(state) > it->second._expire_tm || it->second._count < 1) {
    threads.erase(it);
    return false;
  }
  --it->second._count;
  route = it->second;
  return true;
}

void queue_push(ClientState& state, std::map<int32_t, route_local>& threads, const route_local& route,
                int32_t tid) {
  if (threads.size() < kToRouteThreadLimit) {
    threads[tid] = route;
    return;
  }
  const int64_t now = ClockSecond(state);
  size_t removed = 0;
  for (auto it = threads.begin(); it != threads.end() && removed < kToRouteThreadLimit;) {
    // Strictly earlier, so an entry in its last valid second survives the purge.
    if (it->second._expire_tm < now) {
      it = threads.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
}

void CheckCachedRoute(ClientState& state) {
  const auto stamp = state.RouteUpdateStamp();
  // Without a stamp the cache stays. The test is for difference, not for later, so a stamp that
  // moves back empties it too.
  if (!stamp || *stamp == state.last_route_update_tm) return;
  state.g_to_route_info.clear();
  state.last_route_update_tm = *stamp;
}

// ---- last routes ----

bool get_lastroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t& ip, int32_t& port, int32_t& tm_ext) {
  std::lock_guard lock(state.s_route_mutex_);
  const auto it = state.g_last_route.find(SidKey(modid, cmd));
  if (it == state.g_last_route.end()) return false;
  ip = it->second._ip;
  port = it->second._port;
  tm_ext = it->second._tm_ext;
  return true;
}

void update_lastroute(ClientState& state, int32_t modid, int32_t cmd, uint32_t ip, int32_t port, int32_t tm_ext) {
  std::lock_guard lock(state.s_route_mutex_);
  route_local& last = state.g_last_route[SidKey(modid, cmd)];
  last._modid = modid;
  last._cmd = cmd;
  last._ip = ip;
  last._port = port;
  last._tm_ext = tm_ext;
}

// ---- server lists ----

server_info_of_sid& SaveServerList(ClientState& state, int64_t sid, server_info_of_sid list, int32_t tid) {
  tid = Tid(tid);
  std::map<int64_t, server_info_of_sid>* lists = nullptr;
  {
    std::lock_guard lock(state.s_route_mutex_);
    lists = &state.g_server_info[tid];
  }
  // The thread's own map: no other thread reads or writes it, and the outer map's nodes stay put.
  server_info_of_sid& stored = (*lists)[sid];
  // Assigned into the same map node, so a pointer from an earlier FindServerList for this sid now
  // sees the new list.
  stored = std::move(list);
  return stored;
}

server_info_of_sid* FindServerList(ClientState& state, int64_t sid, int32_t tid) {
  tid = Tid(tid);
  std::map<int64_t, server_info_of_sid>* lists = nullptr;
  {
    std::lock_guard lock(state.s_route_mutex_);
    // A find, not brackets: a lookup must not add an empty map for the thread.
    const auto it = state.g_server_info.find(tid);
    if (it == state.g_server_info.end()) return nullptr;
    lists = &it->second;
  }
  const auto it = lists->find(sid);
  return it == lists->end() ? nullptr : &it->second;
}

// ---- budgets on the weight route map ----

bool getCacheRoute(ClientState& state, int32_t modid, int32_t cmd, int32_t index, int32_t tid) {
  tid = Tid(tid);
  std::lock_guard lock(state.s_routeMap_mutex_);
  const auto list = state.routeMap.find(SidKey(modid, cmd));
  if (list == state.routeMap.end() || index < 0 || static_cast<size_t>(index) >= list->second.size()) return false;
  auto& perThread = list->second[static_cast<size_t>(index)]._per_thread;
  const auto it = perThread.find(tid);
  if (it == perThread.end()) return false;
  routeNodeInfoTag& budget = it->second;
  if (Now(state) > budget._expire_tm || budget._count <= 0) {
    // Unlike in queue_pop the entry stays, at 0, until saveCacheRoute refills it.
    budget._count = 0;
    return false;
  }
  --budget._count;
  return true;
}

void saveCacheRoute(ClientState& state, int32_t modid, int32_t cmd, uint32_t ip, int32_t port, int32_t count,
                    int32_t expire_tm, int32_t tid) {
  if (count <= 0) return;
  tid = Tid(tid);
  {
    std::lock_guard lock(state.s_route_mutex_);
    TaskOf(state, tid)._route_expire_tm = expire_tm;
  }
  // Taken only once the route mutex is released: the two are never held together.
  std::lock_guard lock(state.s_routeMap_mutex_);
  const auto list = state.routeMap.find(SidKey(modid, cmd));
  if (list == state.routeMap.end()) return;
  for (routeNodeTidTag& node : list->second) {
    if (node._ip != ip || node._port != port) continue;
    routeNodeInfoTag& budget = node._per_thread[tid];
    // With 3 uses left until second 100, saving 5 more at 99 gives 8, while at 100 the 5 replace
    // the 3.
    if (ClockSecond(state) < budget._expire_tm) {
      budget._count += count;
    } else {
      budget._count = count;
    }
    // The new second covers the whole sum, uses carried over included, even if it is earlier than
    // the old one.
    budget._expire_tm = expire_tm;
    return;
  }
}

}  // namespace ruvoapi
