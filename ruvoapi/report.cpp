/*
 * Counts route uses and call results per thread and turns them into datagrams for the agent. A
 * report first tries its counting function, which under `s_route_mutex_` either merges the event
 * into the thread's table or returns false. On false the lock is free again, and the caller
 * flushes both of the thread's tables and then sends the one event itself. Both kinds share the
 * thread's TaskO, so a flush decided by either restarts the period for both. Periods are measured
 * against `s_now_tm`, which result reports set themselves, while a route use relies on an earlier
 * lookup having set it.
 */
#include "ruvoapi/report.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "ruvoapi/helpers.h"

namespace ruvoapi {
namespace {

// 0x11 and 0x12 share the layout of RouteWords; 0x1d has the longer one of ResultWords.
constexpr int32_t kRouteUse = 0x11;
constexpr int32_t kRouteUseStat = 0x12;
constexpr int32_t kCallerResult = 0x1d;
// A thread's control record lets it keep statistics this long from its making.
constexpr int32_t kRouteKeep = 60;
// Statistics may wait until the agent's second is this close.
constexpr int64_t kExpiryMargin = 1;
// Counted from an entry's making and compared strictly: an entry 10 s old stays, one 11 s old
// goes.
constexpr int64_t kRouteUseAge = 10;
// A call-result entry carries its making + 60 s; the clean-up waits 10 s beyond that.
constexpr int32_t kResultKeep = 60;
constexpr int64_t kResultGrace = 10;


// A datagram of `code` with the header's key word 1 and `word16` at offset 16.
std::string Datagram(int32_t code, int32_t word16) {
  // `code` must be one that FindCommand knows, because its result is dereferenced at once.
  std::string buf = BuildRequest(*FindCommand(code), 1);
  StoreAt(buf, 16, word16);
  return buf;
}

uint32_t AddressWord(const std::string& ip) {
  uint32_t addr = 0;
  pton(ip, addr);  // all ones when it is no dotted address, as the agent expects
  return addr;
}

// Seven 4-byte words follow the 16-byte header, at 16 to 40, which makes the 44 bytes of both
// route datagrams.
std::string RouteWords(int32_t code, int32_t word16, int32_t modid, int32_t cmd, uint32_t ip, int32_t port,
                       int32_t count, int32_t tid) {
  std::string buf = Datagram(code, word16);
  StoreAt(buf, 20, modid);
  StoreAt(buf, 24, cmd);
  StoreAt(buf, 28, ip);
  StoreAt(buf, 32, port);
  StoreAt(buf, 36, count);
  StoreAt(buf, 40, tid);
  return buf;
}

std::string ResultWords(int32_t word16, int32_t callerModid, int32_t callerCmd, int32_t modid, int32_t cmd,
                        const std::string& ip, uint16_t port, int32_t ret, int32_t count, int64_t usetime,
                        int32_t tid) {
  std::string buf = Datagram(kCallerResult, word16);
  StoreAt(buf, 20, callerModid);
  StoreAt(buf, 24, callerCmd);
  StoreAt(buf, 28, modid);
  StoreAt(buf, 32, cmd);
  StoreAt(buf, 36, AddressWord(ip));
  // Widened so that the port fills the whole word at 40 with a zero upper half: 0xbeef goes out as
  // ef be 00 00.
  StoreAt(buf, 40, static_cast<int32_t>(port));
  StoreAt(buf, 44, ret);
  StoreAt(buf, 48, count);
  StoreAt(buf, 52, usetime);  // unaligned: through the byte copy only
  StoreAt(buf, 60, tid);
  return buf;
}

// Sends `tid`'s entries of `table` in key order and forgets them, under the route mutex.
template <typename Table, typename Encode>
void Flush(Transport& transport, Table& table, int32_t tid, Encode encode) {
  // Flush takes the mutex itself, so its callers here let go of theirs first.
  ClientState& s = transport.state();
  std::lock_guard lock(s.s_route_mutex_);
  // Looked up with find, so that a thread with nothing pending gets no empty table.
  const auto it = table.find(tid);
  if (it == table.end()) return;
  for (const auto& [key, entry] : it->second) {
    std::string err;
    const std::string buf = encode(entry, tid);
    transport.Send(buf.data(), buf.size(), err, tid);  // a lost datagram loses one period's counts
  }
  // Erased only after the loop, which reads the entries in place. The lock held since the lookup
  // keeps other threads from adding an entry that would be erased unsent.
  table.erase(it);
}

// The first kStatThreadLimit threads of `table`, in ascending id, whose entries `stale` says are
// old enough to drop.
template <typename Table, typename Stale>
std::vector<int32_t> StaleThreads(const Table& table, Stale stale) {
  // The ids are collected first and erased by the caller, because erasing inside the loop would
  // invalidate its iterator.
  std::vector<int32_t> ids;
  for (const auto& [tid, entries] : table) {
    if (ids.size() >= kStatThreadLimit) break;
    // The empty check must come first: both callers' `stale` functions read entries.begin().
    if (!entries.empty() && stale(entries)) ids.push_back(tid);
  }
  return ids;
}

// Counts `entry` in `tid`'s table: a new entry, or one more of an equal one through `merge`.
template <typename Table, typename Entry, typename Merge>
void Count(Table& table, int32_t tid, const Entry& entry, Merge merge) {
  auto& entries = table[tid];
  // The entry serves as key and as first value. Only the value changes on a merge, so three equal
  // uses leave a value count of 3 beside a key count of 1. The fields the merge does not touch,
  // such as the stamp in `_expire_tm`, stay those of the first event.
  if (auto [it, added] = entries.try_emplace(entry, entry); !added) merge(it->second);
}

}  // namespace

// Fractions of a second are cut off: 1700000000.9 gives 1700000000.
int32_t ClockSecond(const ClientState& state) {
  const auto wall = state.clock()->WallNow().time_since_epoch();
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
}

int32_t TakeLookupSecond(ClientState& state, const timeval* now) {
  const int32_t second = now != nullptr ? static_cast<int32_t>(now->tv_sec) : ClockSecond(state);
  // Relaxed is enough, because the second stands alone and no other data is published through it.
  state.s_now_tm.store(second, std::memory_order_relaxed);
  return second;
}

TaskO& TaskOf(ClientState& state, int32_t tid) {
  // A new record starts its period now, so a thread's first event is normally counted and not
  // sent. Made at second 100, it ends its period at 105 and its keeping time at 160.
  auto [it, added] = state.g_task_send_ctl.try_emplace(tid);
  if (added) {
    const int32_t now = ClockSecond(state);
    it->second._last_flush_tm = now;
    it->second._route_expire_tm = now + kRouteKeep;
  }
  return it->second;
}

std::string RouteUseNotice(const QOSREQUESTtag& req, int32_t tid) {
  return RouteWords(kRouteUse, req._flow, req._modid, req._cmd, AddressWord(req._host_ip), req._host_port, 1, tid);
}

std::string RouteUseStat(const route_local& entry, int32_t tid) {
  return RouteWords(kRouteUseStat, 1, entry._modid, entry._cmd, entry._ip, entry._port, entry._count, tid);
}

std::string CallerResultStat(const CALLERQOSREQUEST_stat& e, int32_t tid) {
  return ResultWords(1, e._caller_modid, e._caller_cmd, e._modid, e._cmd, e._host_ip, e._host_port, e._ret, e._count,
                     e._usetime_sum, tid);
}

std::string CallerResultDirect(const CALLERQOSREQUESTtag& r, int32_t ret, int32_t usetime, int32_t tid) {
  return ResultWords(r._flow, r._caller_modid, r._caller_cmd, r._modid, r._cmd, r._host_ip, r._host_port, ret, 1,
                     usetime, tid);
}

// ---- route-use statistics ----

bool stat_get_route(ClientState& state, const QOSREQUESTtag& req, int32_t tid) {
  std::lock_guard lock(state.s_route_mutex_);
  // Tested before the insertion: at exactly 1500 threads one more is still let in, and with 1501
  // the next use, from whichever thread, runs the clean-up and is sent on its own.
  if (state.g_get_route.size() > kStatThreadLimit) {
    check_getstat_timeout(state);
    return false;
  }
  TaskO& task = TaskOf(state, tid);
  const int64_t now = state.s_now_tm.load(std::memory_order_relaxed);
  // With a last flush at 100 and a period of 5 s, a use at 104 is counted and one at 105 is not.
  // With `_route_expire_tm` at 160, a use at 158 can still be counted, but one at 159 cannot.
  if (now - task._last_flush_tm >= ClientState::g_update_interval ||
      static_cast<int64_t>(task._route_expire_tm) - now <= kExpiryMargin) {
    // Only the period restarts here. `_route_expire_tm` stays as it is, so once that second is
    // near, uses keep going out singly until it is moved on.
    task._last_flush_tm = now;
    return false;
  }
  // Stamped with its making, so that the clean-up can tell a busy thread from an abandoned one.
  const route_local entry{req._modid, req._cmd, AddressWord(req._host_ip), req._host_port, 1, ClockSecond(state), 0};
  Count(state.g_get_route, tid, entry, [](route_local& e) { ++e._count; });
  return true;
}

void send_get_stat(Transport& transport, int32_t tid) {
  Flush(transport, transport.state().g_get_route, tid, RouteUseStat);
}

void check_getstat_timeout(ClientState& state) {
  const int64_t now = state.s_now_tm.load(std::memory_order_relaxed);
  const auto ids = StaleThreads(state.g_get_route, [now](const auto& entries) {
    // All entries are scanned because the table is ordered by route, not by age. At second 111 an
    // entry made at 100 is 11 s old and drops its thread; one made at 101 does not.
    int64_t oldest = entries.begin()->second._expire_tm;
    for (const auto& [key, e] : entries) oldest = std::min(oldest, e._expire_tm);
    return now - oldest > kRouteUseAge;
  });
  // The dropped counts are not sent. If such a thread reports again, TaskOf makes it a new control
  // record.
  for (const int32_t tid : ids) {
    state.g_get_route.erase(tid);
    state.g_task_send_ctl.erase(tid);
  }
}

int32_t ApiQosRouteNty(Transport& transport, const QOSREQUESTtag& req) {
  const int32_t tid = gettid();
  if (stat_get_route(transport.state(), req, tid)) return 0;
  // The flush goes first, so the agent gets the thread's earlier counts before this use.
  FlushThreadStatistics(transport, tid);
  const std::string buf = RouteUseNotice(req, tid);
  std::string err;
  return transport.Send(buf.data(), buf.size(), err, tid);
}

int32_t ApiQosRouteNty(const QOSREQUESTtag& req) { return ApiQosRouteNty(Transport::Global(), req); }

// ---- call-result statistics ----

bool stat_caller_update_result(ClientState& state, const CALLERQOSREQUESTtag& rec, int32_t ret, int32_t usetime,
                               int32_t tid) {
  std::lock_guard lock(state.s_route_mutex_);
  if (state.g_callerupdate_result.size() > kStatThreadLimit) {
    check_caller_update_result_timeout(state);
    return false;
  }
  TaskO& task = TaskOf(state, tid);
  // Set before the period is tested, so a failure can end the period itself. After a flush at 100,
  // a failure at 101 is sent at once; a failure at 100 is counted, and the next result at 101
  // flushes even if it is a success.
  if (ret < 0) task._err_flag = true;
  const int64_t now = state.s_now_tm.load(std::memory_order_relaxed);
  const int64_t elapsed = now - task._last_flush_tm;
  if ((task._err_flag && elapsed >= ClientState::g_errupdate_interval) || elapsed >= ClientState::g_update_interval) {
    // stat_get_route measures from this same field, so the restart also puts off the thread's next
    // route-use flush.
    task._last_flush_tm = now;
    task._err_flag = false;
    return false;
  }
  const CALLERQOSREQUEST_stat entry{rec._flow, rec._caller_modid, rec._caller_cmd, rec._modid, rec._cmd,
                                    rec._host_ip, rec._host_port, ret, 1, usetime,
                                    ClockSecond(state) + kResultKeep};
  // The sum grows by this call's time while the count grows by one, so times of 10 and 20 leave
  // n=2 and sum=30. The agent can still work out a mean.
  Count(state.g_callerupdate_result, tid, entry, [usetime](CALLERQOSREQUEST_stat& e) {
    ++e._count;
    e._usetime_sum += usetime;
  });
  return true;
}

void send_caller_update_result_stat(Transport& transport, int32_t tid) {
  Flush(transport, transport.state().g_callerupdate_result, tid, CallerResultStat);
}

void check_caller_update_result_timeout(ClientState& state) {
  const int64_t now = state.s_now_tm.load(std::memory_order_relaxed);
  const auto ids = StaleThreads(state.g_callerupdate_result, [now](const auto& entries) {
    // Looks only at the first entry in key order. Made at 100, it is stamped 160 and its thread is
    // kept through second 170 and dropped at 171. The cast makes the addition 64-bit, so it cannot
    // overflow.
    return static_cast<int64_t>(entries.begin()->second._expire_tm) + kResultGrace < now;
  });
  for (const int32_t tid : ids) state.g_callerupdate_result.erase(tid);
}

int32_t ApiCallerRouteResultUpdate(Transport& transport, const CALLERQOSREQUESTtag& rec, int32_t ret,
                                   int32_t usetime, std::string& err, const timeval* now) {
  err.clear();
  ClientState& s = transport.state();
  // Must come before the counting, which reads its current second from `s_now_tm`.
  s.s_now_tm.store(now != nullptr ? static_cast<int32_t>(now->tv_sec) : ClockSecond(s), std::memory_order_relaxed);
  // Raised before both paths, so a call adds at least 1 to the sum whether it is counted or sent
  // on its own.
  if (usetime <= 0) usetime = 1;
  const int32_t tid = gettid();
  if (stat_caller_update_result(s, rec, ret, usetime, tid)) return 0;
  FlushThreadStatistics(transport, tid);
  const std::string buf = CallerResultDirect(rec, ret, usetime, tid);
  return transport.Send(buf.data(), buf.size(), err, tid);
}

int32_t ApiCallerRouteResultUpdate(const CALLERQOSREQUESTtag& rec, int32_t ret, int32_t usetime, std::string& err,
                                   const timeval* now) {
  return ApiCallerRouteResultUpdate(Transport::Global(), rec, ret, usetime, err, now);
}

void FlushThreadStatistics(Transport& transport, int32_t tid) {
  send_get_stat(transport, tid);
  send_caller_update_result_stat(transport, tid);
}

// ---- result reports on a service id ----

int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTtag& req, int32_t ret, int32_t usetime,
                             std::string& err, const timeval* now) {
  // Tested before anything is stored, so an invalid id leaves the current second, the tables and
  // the control records as they were.
  if (req._modid < 1 || req._cmd < 1) {
    err = "ApiRouteResultUpdate invalid sid[" + std::to_string(req._modid) + " " + std::to_string(req._cmd) + "]";
    return kInvalidSid;
  }
  const CALLERQOSREQUESTtag rec{req._flow, transport.state().g_caller_modid.load(std::memory_order_relaxed),
                                ClientState::g_caller_cmdid, req._modid, req._cmd, req._host_ip, req._host_port};
  return ApiCallerRouteResultUpdate(transport, rec, ret, usetime, err, now);
}

int32_t ApiRouteResultUpdate(const QOSREQUESTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now) {
  return ApiRouteResultUpdate(Transport::Global(), req, ret, usetime, err, now);
}

int32_t UseTimeOf(int32_t unit, int32_t time) {
  // The product is taken in 64 bits and then narrowed. In unit 2, a time of 3 gives 3000000, and
  // 2147 is the largest whole number of seconds that fits the result.
  const int64_t factor = unit == 2 ? 1000000 : unit == 1 ? 1000 : 1;
  return static_cast<int32_t>(time * factor);
}

int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTtag& req, int32_t ret, int32_t unit,
                             int32_t time, std::string& err, const timeval* now) {
  return ApiRouteResultUpdate(transport, req, ret, UseTimeOf(unit, time), err, now);
}

int32_t ApiRouteResultUpdate(const QOSREQUESTtag& req, int32_t ret, int32_t unit, int32_t time, std::string& err,
                             const timeval* now) {
  return ApiRouteResultUpdate(Transport::Global(), req, ret, unit, time, err, now);
}

// ---- exit ----

void ExitStep(Transport& transport) {
  ClientState& s = transport.state();
  std::vector<int32_t> tids;
  {
    // The ids are copied under the lock and flushed after its release, since each flush locks
    // again.
    std::lock_guard lock(s.s_route_mutex_);
    for (const auto& [tid, task] : s.g_task_send_ctl) tids.push_back(tid);
  }
  for (const int32_t tid : tids) FlushThreadStatistics(transport, tid);
  // Last, because it closes the sockets the flushes send from.
  s.ExitStep();
}

void FlushBeforeAsking(Transport& transport, int32_t tid, int32_t now) {
  ClientState& s = transport.state();
  send_get_stat(transport, tid);
  {
    std::lock_guard lock(s.s_route_mutex_);
    TaskO& task = TaskOf(s, tid);
    // The period restarts only when it is over, although the uses have already gone out. With a
    // last flush at 100, asking at 103 leaves 100 in place, so the thread's next report at 105
    // flushes again.
    if (static_cast<int64_t>(now) - task._last_flush_tm >= ClientState::g_update_interval) task._last_flush_tm = now;
  }
  send_caller_update_result_stat(transport, tid);
}

}  // namespace ruvoapi
