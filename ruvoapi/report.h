// What the client tells the agent about the routes it hands out and the calls made through them:
// the route-use notice and the per-thread route-use statistics behind it, the call-result report
// tagged with this process's caller id and its per-thread statistics, the flush rule both share,
// and the exit step that sends what every thread still holds.
//
// Each thread's uses and results are counted in memory (ClientState::g_get_route and
// g_callerupdate_result, keyed by kernel thread id) and sent one way, one datagram per distinct
// route or outcome with its count, when the thread next uses a route or reports a result and its
// period is over: 5 s after its last flush, 1 s once a failed call was recorded, or when the
// second the agent let it keep statistics until (TaskO::_route_expire_tm) is at most 1 s ahead.
// "Now" is ClientState::s_now_tm, the second of the last lookup or result report; a new control
// record and a new statistics entry take the state's clock.
//
// Results: 0, −9991 for a result report on an invalid service id, or the negative code of the
// one-way send (transport.h). Sends made while flushing are not retried and their failures are
// dropped; the flushed counts are forgotten whatever the sends returned.
//
// Thread safety: safe for concurrent use. The tables and control records are touched only under
// `s_route_mutex_`; a flush sends while holding it (the send takes `thd_sockmap_mutex_` inside,
// the order the transport requires); a use or result sent on its own is sent without it.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "ruvoapi/client_state.h"
#include "ruvoapi/records.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {

inline constexpr int32_t kInvalidSid = -9991;

// At most this many threads keep pending statistics of one kind; a table that holds more when a
// thread records runs its clean-up pass, which removes at most this many threads.
inline constexpr size_t kStatThreadLimit = 1500;

// The state clock's calendar second, as the client keeps seconds.
int32_t ClockSecond(const ClientState& state);
// The second of a lookup: that of `now` when given, else the clock's; stored as the state's
// s_now_tm, which the caches' uses compare with.
int32_t TakeLookupSecond(ClientState& state, const timeval* now);

// The thread's control record, made on its first need with `_last_flush_tm` = the clock's second
// and `_route_expire_tm` 60 s later. Call with `s_route_mutex_` held.
TaskO& TaskOf(ClientState& state, int32_t tid);

// ---- datagrams (little-endian words; the address word is pton's, all ones for a text that is
// no dotted IPv4 address; ports zero-extended) ----

// 0x11, 44 bytes: one use of the request's route by `tid`, with the request's `_flow`.
std::string RouteUseNotice(const QOSREQUESTtag& req, int32_t tid);
// 0x12, 44 bytes: a statistics entry of `tid` with its count.
std::string RouteUseStat(const route_local& entry, int32_t tid);
// 0x1d, 64 bytes: a call-result statistics entry of `tid` (1 at 16, the count, the sum of the
// times as a 64-bit word at 52).
std::string CallerResultStat(const CALLERQOSREQUEST_stat& entry, int32_t tid);
// 0x1d, 64 bytes: one call result sent on its own (the record's `_flow` at 16, count 1, the time
// sign-extended to 64 bits).
std::string CallerResultDirect(const CALLERQOSREQUESTtag& rec, int32_t ret, int32_t usetime, int32_t tid);

// ---- route-use statistics ----

// Reports one use of the request's route by the calling thread: 0 when it was counted for a
// later flush; otherwise the thread's statistics are flushed and the use goes out as a notice,
// whose send result is returned (its error text is dropped).
int32_t ApiQosRouteNty(Transport& transport, const QOSREQUESTtag& req);
int32_t ApiQosRouteNty(const QOSREQUESTtag& req);  // over Transport::Global()

// Counts one use by `tid`: true when counted, false when the caller must flush the thread and
// send the use itself (the period is over, which restarts it, or the table was over its limit).
bool stat_get_route(ClientState& state, const QOSREQUESTtag& req, int32_t tid);
// Sends every pending route-use entry of `tid` in key order, from `tid`'s socket, and forgets
// them.
void send_get_stat(Transport& transport, int32_t tid);
// The clean-up pass, with `s_route_mutex_` held: removes, in ascending thread id and at most
// kStatThreadLimit of them, the threads whose oldest pending entry was made more than 10 s
// before now, from the statistics and the control records.
void check_getstat_timeout(ClientState& state);

// ---- call-result statistics ----

// Reports a call result of the calling thread (`usetime` in microseconds, ≤ 0 taken as 1). `err`
// is cleared; the seconds of `now`, or the clock's when it is null, become the current second.
// 0 when counted for a later flush; otherwise the thread's statistics are flushed and the result
// goes out on its own, whose send result is returned (a failed send leaves its message in `err`).
int32_t ApiCallerRouteResultUpdate(Transport& transport, const CALLERQOSREQUESTtag& rec, int32_t ret,
                                   int32_t usetime, std::string& err, const timeval* now);
int32_t ApiCallerRouteResultUpdate(const CALLERQOSREQUESTtag& rec, int32_t ret, int32_t usetime, std::string& err,
                                   const timeval* now);

// Counts one result of `tid`: true when counted, false when the caller must flush the thread and
// send the result itself. A failed result (`ret` < 0) shortens the thread's period to 1 s until
// its next flush.
bool stat_caller_update_result(ClientState& state, const CALLERQOSREQUESTtag& rec, int32_t ret, int32_t usetime,
                               int32_t tid);
// Sends every pending call result of `tid` in key order, from `tid`'s socket, and forgets them.
void send_caller_update_result_stat(Transport& transport, int32_t tid);
// The clean-up pass, with `s_route_mutex_` held: removes from the call-result statistics, in
// ascending thread id and at most kStatThreadLimit of them, the threads whose first entry was
// made more than 70 s before now; their control records stay.
void check_caller_update_result_timeout(ClientState& state);

// What a thread does before it asks the agent for routes at the second `now`: its route uses
// go out, its period restarts when it is over (under `s_route_mutex_`), and its call results go
// out.
void FlushBeforeAsking(Transport& transport, int32_t tid, int32_t now);
// Both flushes of `tid`: its route-use statistics, then its call results.
void FlushThreadStatistics(Transport& transport, int32_t tid);

// ---- result reports on a service id ----

// The result of one call to the server in `req` (`_host_ip`, `_host_port`) of the service
// (`_modid`, `_cmd`), tagged with this process's caller id: −9991 and the message
// "ApiRouteResultUpdate invalid sid[M C]" in `err` when either id is below 1, else
// ApiCallerRouteResultUpdate's result.
int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTtag& req, int32_t ret, int32_t usetime,
                             std::string& err, const timeval* now);
int32_t ApiRouteResultUpdate(const QOSREQUESTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now);
// The same with the time in a unit: 1 milliseconds, 2 seconds, any other microseconds. The
// microseconds must fit 32 bits (larger products wrap).
int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTtag& req, int32_t ret, int32_t unit,
                             int32_t time, std::string& err, const timeval* now);
int32_t ApiRouteResultUpdate(const QOSREQUESTtag& req, int32_t ret, int32_t unit, int32_t time, std::string& err,
                             const timeval* now);
// The microseconds of `time` in `unit`.
int32_t UseTimeOf(int32_t unit, int32_t time);

// ---- exit ----

// The exit step over the transport's state: every thread of the control records, in ascending
// thread id, flushes its route-use statistics and then its call results; then
// ClientState::ExitStep closes the sockets and empties the tables. The global state's is
// registered with std::atexit by StartUp.
void ExitStep(Transport& transport);

}  // namespace ruvoapi
