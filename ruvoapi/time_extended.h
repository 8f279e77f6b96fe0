// The time-extended lookup: one route at a time from the agent (command 0x15), with the number of
// further lookups it may serve and the second it stays valid until, kept in the to-route cache
// (route_cache.h) so that one answer serves several lookups; the agent's extension value comes
// back in `_tm_ext`. Answers that arrive on the thread's socket for other service ids are stored
// too, and at most once every 60 s (process-wide) a lookup empties its socket of stale replies
// after its own answer (the drain).
//
// Request, 44 bytes: the header (0x15, 44, a random key, 0, 0), then `_modid`, `_cmd`, the
// address word of 127.0.0.1, the request's `_host_port` zero-extended, 1 and the thread id.
// Answer, read into a 120-byte buffer zeroed before each receive: the key at 8, the status at 12
// (1: a route follows), then the route's `_modid` at 20, `_cmd` at 24, address word at 28, port
// (16 bits) at 32, uses at 34, valid-until second at 38 and extension value at 42. Only the key
// matches an answer to its request. A datagram shorter than the header, or one with status 1
// shorter than the 46 bytes of its route, is read as one that answers nothing.
//
// Thread safety: safe for concurrent use; each thread's datagrams travel on its own socket. No
// lock is held across the exchange.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ruvoapi/records.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {

inline constexpr int32_t kSingleRouteCommand = 0x15;
inline constexpr size_t kSingleRouteRequestBytes = 44;
inline constexpr size_t kSingleRouteReplyBytes = 120;
inline constexpr size_t kSingleRouteAnswerBytes = 46;
inline constexpr int32_t kNoUsableAnswer = -9998;

// The 0x15 request of `req` with `key`, from thread `tid`.
std::string SingleRouteRequest(const QOSREQUESTTMEXTtag& req, int32_t key, int32_t tid);

// The time-extended lookup of (`_modid`, `_cmd`) at `now` (null: the state's clock), neither id
// checked. Results:
//   1  the agent answered this call with a route of the service id: `_host_ip`, `_host_port`,
//      `_tm_ext` set, the route recorded as the service id's last and cached with the uses the
//      agent granted less this one;
//   0  a route from the static table while the agent is judged dead or after a failed exchange
//      (`_tm_ext` −1), from the to-route cache, or the service id's last route (`_flow` 1) when
//      only other replies came or the exchange failed; the last two are reported as uses;
//   the agent's own status for this request (−10000 included), when it is not 1;
//   −9998  replies came but none answered this request, and no last route is known;
//   the exchange's code (transport.h) when it failed and neither table could answer.
// A time-out not above 1e-9 s is 0.02 s. Before asking the agent the thread's statistics are
// flushed. `err` is cleared before the exchange and then holds the exchange's and the static
// table's messages.
int32_t ApiGetRoute(Transport& transport, QOSREQUESTTMEXTtag& req, float timeout, std::string& err,
                    const timeval* now);
int32_t ApiGetRoute(QOSREQUESTTMEXTtag& req, float timeout, std::string& err, const timeval* now);

// The result of a call made with a time-extended route: the basic report (report.h) of the
// request's basic form, `_tm_ext` dropped.
int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTTMEXTtag& req, int32_t ret, int32_t usetime,
                             std::string& err, const timeval* now);
int32_t ApiRouteResultUpdate(const QOSREQUESTTMEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now);

}  // namespace ruvoapi
