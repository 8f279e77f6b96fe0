// The route lookup: given a service id, or a service name resolved to one, it writes into the
// caller's request the server for the next call. Each thread fetches a service id's whole server
// list in one batch get (command 0x18), with a use budget per server and a validity period, and
// hands servers out locally: probe servers (negative weight) first, then a smooth weighted round
// robin whose first round is recorded and replayed until a server's budget is spent, then a plain
// round robin over the servers with uses left. When the agent cannot answer, the static route
// table answers, then the last route the agent gave for the service id.
//
// Batch request, 36 bytes: the header (0x18, 36, the thread's next counter key, 0, 0), then
// `_modid`, `_cmd`, the thread id and the client's version number 30201. Answer, read into a
// 64,000-byte buffer: the key at 8, the result at 12 (1: a list follows), the list's `_modid` at
// 20 and `_cmd` at 24, the route expiry second at 28, the validity in milliseconds at 32, then 10
// bytes per server (address word, 16-bit port, 32-bit weight). Its length word must be the byte
// count received and its body a multiple of 10 bytes; a later key is no answer, an earlier one (a
// late answer to an earlier request of the thread) is skipped for the next datagram.
//
// Results: 0 (a server was chosen), 4 (the agent is judged dead and the static table answered),
// −9991 (invalid arguments), −9996 (no answer or a malformed one), −9998 (no route), −10000 (the
// agent's refusal, passed through without fall-back), a transport code, or the agent's result
// word when it is not 1.
//
// Thread safety: safe for concurrent use. A thread's lists are read and changed by that thread
// only; the outer map of the lists and the control records are touched under `s_route_mutex_`,
// which is never held across an exchange.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ruvoapi/records.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {

inline constexpr int32_t kBatchGetCommand = 0x18;
inline constexpr size_t kBatchRequestBytes = 36;
inline constexpr size_t kBatchReplyBytes = 64000;
inline constexpr size_t kBatchServerBytes = 10;
inline constexpr int32_t kClientVersionMarker = 30201;
inline constexpr int32_t kAgentRefusal = -10000;
inline constexpr int32_t kStaticAnswered = 4;
inline constexpr int32_t kNoRoute = -9998;
// The recorded round of a list holds at most this many picks (plus one per server at most):
// larger shares are scaled down in proportion.
inline constexpr int32_t kMaxSequence = 65536;

// The 0x18 request for (modid, cmd) with `key`, from thread `tid`.
std::string BatchRequest(int32_t modid, int32_t cmd, int32_t key, int32_t tid);

// Stores a freshly built list of thread `tid` (only `_servers`, `_probe_servers` and
// `_valid_until` filled) with its weighted tables, replacing the thread's list of the service id,
// and records its heaviest server as the service id's last route. Always 0.
//
// Shares: scale 10 for a weight ratio up to 9 (1 for a one-server list), else the ratio capped
// at 100,000; each server's share is weight / max × scale, truncated and capped at 32767; when
// the shares add up to more than kMaxSequence they are scaled down in proportion, each positive
// one to at least 1.
int32_t SaveServer(ClientState& state, int32_t tid, int32_t modid, int32_t cmd, server_info_of_sid list);

// Picks a server of thread `tid`'s list of (modid, cmd) at `now`: 0 with `host_ip` and
// `host_port`; −9991 for an id below 1 or no time; −9998 when the thread has no list, no valid
// one, one without servers (or whose weights are all 0), or none with uses left. `err` is
// replaced on failure.
int32_t AllocServer(ClientState& state, int32_t tid, int32_t modid, int32_t cmd, const timeval* now,
                    std::string& host_ip, uint16_t& host_port, std::string& err);

// Asks the agent for the list of (`_modid`, `_cmd`) and stores it for thread `tid` (the calling
// thread's socket and key counter are used). `sname` appears in error texts only. 0 when a list
// was stored or the agent answered with the result 0; else the code, the old list kept.
int32_t BatchGetRoute(Transport& transport, int32_t tid, const QOSREQUESTtag& req, const std::string& sname,
                      float timeout, const timeval* now, std::string& err);

// The lookup of `req`'s service id, or of `sname`'s when `_modid` or `_cmd` is below 1, at `now`
// (null or not positive: the clock). A time-out not above 1e-9 s is 0.02 s (a NaN is passed on).
// `err` is cleared, then holds the messages of the steps taken.
int32_t ApiGetRoute(Transport& transport, QOSREQUESTtag& req, const std::string& sname, float timeout,
                    std::string& err, const timeval* now);
int32_t ApiGetRoute(Transport& transport, QOSREQUESTtag& req, float timeout, std::string& err, const timeval* now);
// Over Transport::Global().
int32_t ApiGetRoute(QOSREQUESTtag& req, const std::string& sname, float timeout, std::string& err,
                    const timeval* now);
int32_t ApiGetRoute(QOSREQUESTtag& req, float timeout, std::string& err, const timeval* now);
int32_t ApiGetRoute(QOSREQUESTtag& req, float timeout, std::string& err);

// Checks the ids and primes the calling thread's list with one lookup. −9991 for an id below 1,
// with `err` a 512-character message padded with NULs; else the lookup's result mapped: 0 or more
// → 0, −10000 → 0, −9998 → 5, any other negative value unchanged.
int32_t ApiInitRoute(Transport& transport, int32_t modid, int32_t cmdid, float timeout, std::string& err);
int32_t ApiInitRoute(int32_t modid, int32_t cmdid, float timeout, std::string& err);

}  // namespace ruvoapi
