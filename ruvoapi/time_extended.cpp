#include "ruvoapi/time_extended.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_cache.h"

namespace ruvoapi {
namespace {

// A drain empties the socket when more than this many seconds passed since the last one.
constexpr int32_t kDrainInterval = 59;
constexpr float kDefaultTimeout = 0.02f;
constexpr int32_t kRouteFollows = 1;

// One answer as the lookup reads it.
struct Answer {
  bool readable = false;  // a header, and the whole route when the status says one follows
  int32_t key = 0;
  int32_t status = 0;
  route_local route;  // `_count` the uses granted, `_expire_tm` the valid-until second
};

Answer ReadAnswer(const char* buf, int32_t len) {
  Answer a;
  const auto n = static_cast<size_t>(len < 0 ? 0 : len);
  if (n < kHeaderBytes) return a;
  a.key = LoadAt<int32_t>(buf, 8);
  a.status = LoadAt<int32_t>(buf, 12);
  if (a.status != kRouteFollows) {
    a.readable = true;
    return a;
  }
  // A short datagram would leave the route's fields to whatever the buffer held.
  if (n < kSingleRouteAnswerBytes) return a;
  a.readable = true;
  a.route._modid = LoadAt<int32_t>(buf, 20);
  a.route._cmd = LoadAt<int32_t>(buf, 24);
  a.route._ip = LoadAt<uint32_t>(buf, 28);
  a.route._port = LoadAt<uint16_t>(buf, 32);
  a.route._count = LoadAt<int32_t>(buf, 34);
  a.route._expire_tm = LoadAt<int32_t>(buf, 38);
  a.route._tm_ext = LoadAt<int32_t>(buf, 42);
  return a;
}

// The request's answer fields from a route; an address the text conversion rejects leaves the
// text empty.
void Fill(QOSREQUESTTMEXTtag& req, uint32_t ip, int32_t port, int32_t tm_ext) {
  ntop(ip, req._host_ip);
  req._host_port = static_cast<uint16_t>(port);
  req._tm_ext = tm_ext;
}

// The static table's route for the request: true with `_tm_ext` −1, else false with the
// table's message added to `err`.
bool FromStaticTable(ClientState& state, QOSREQUESTTMEXTtag& req, std::string& err) {
  std::string why;
  if (!state.g_static_route_mgr.GetRoute(req._modid, req._cmd, req._host_ip, req._host_port, why)) {
    err += why;
    return false;
  }
  req._tm_ext = -1;
  return true;
}

// The service id's last route, reported as a use with `_flow` 1: true when there is one.
bool FromLastRoute(Transport& transport, QOSREQUESTTMEXTtag& req) {
  uint32_t ip = 0;
  int32_t port = 0;
  int32_t tmExt = 0;
  if (!get_lastroute(transport.state(), req._modid, req._cmd, ip, port, tmExt)) return false;
  Fill(req, ip, port, tmExt);
  req._flow = 1;
  ApiQosRouteNty(transport, ToBasic(req));
  return true;
}

// Whether this lookup at `now` drains: the first one whose second is more than kDrainInterval
// after the last drain's takes it.
bool TakeDrain(ClientState& state, int32_t now) {
  int32_t last = state.s_last_clear_recvque_tm.load(std::memory_order_relaxed);
  while (static_cast<int64_t>(now) - last > kDrainInterval) {
    if (state.s_last_clear_recvque_tm.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

std::string SingleRouteRequest(const QOSREQUESTTMEXTtag& req, int32_t key, int32_t tid) {
  std::string buf = BuildRequest(*FindCommand(kSingleRouteCommand), key);
  StoreAt(buf, 20, req._modid);
  StoreAt(buf, 24, req._cmd);
  StoreAt(buf, 28, htonl(INADDR_LOOPBACK));
  StoreAt(buf, 32, static_cast<uint32_t>(req._host_port));
  StoreAt(buf, 36, int32_t{1});
  StoreAt(buf, 40, tid);
  return buf;
}

int32_t ApiGetRoute(Transport& transport, QOSREQUESTTMEXTtag& req, float timeout, std::string& err,
                    const timeval* now) {
  ClientState& s = transport.state();
  const int32_t nowSec = TakeLookupSecond(s, now);
  if (s.g_static_route_mgr.IsSwitchToStatic(nowSec) && FromStaticTable(s, req, err)) return 0;
  const bool drain = TakeDrain(s, nowSec);

  uint32_t ip = 0;
  int32_t port = 0;
  int32_t tmExt = 0;
  if (get_toroute(s, req._modid, req._cmd, ip, port, tmExt)) {
    Fill(req, ip, port, tmExt);
    ApiQosRouteNty(transport, ToBasic(req));
    return 0;
  }

  const int32_t tid = gettid();
  FlushBeforeAsking(transport, tid, nowSec);
  if (timeout <= 1e-9f) timeout = kDefaultTimeout;
  err.clear();
  const int32_t key = transport.KeyFor(*FindCommand(kSingleRouteCommand));
  const std::string request = SingleRouteRequest(req, key, tid);
  char rsp[kSingleRouteReplyBytes] = {};
  int32_t rspLen = 0;
  const int32_t rc = transport.Send2Recv(request.data(), request.size(), rsp, sizeof rsp, rspLen, timeout, err);
  if (rc != 0) {
    if (FromStaticTable(s, req, err) || FromLastRoute(transport, req)) return 0;
    return rc;
  }

  const int64_t sid = SidKey(req._modid, req._cmd);
  bool stray = false;  // a datagram came that did not answer this request for this service id
  int32_t saved = 0;
  for (;;) {
    const Answer a = ReadAnswer(rsp, rspLen);
    const route_local& r = a.route;
    if (!a.readable) {
      stray = true;
    } else if (a.status == kRouteFollows && SidKey(r._modid, r._cmd) != sid) {
      save_toroute(s, r._modid, r._cmd, r._ip, r._port, r._tm_ext, r._count, static_cast<int32_t>(r._expire_tm));
      stray = true;
    } else if (a.status == kRouteFollows) {
      Fill(req, r._ip, r._port, r._tm_ext);
      update_lastroute(s, r._modid, r._cmd, r._ip, r._port, r._tm_ext);
      // This lookup takes one of the uses granted.
      const int32_t left = r._count > 0 ? r._count - 1 : 0;
      save_toroute(s, r._modid, r._cmd, r._ip, r._port, r._tm_ext, left, static_cast<int32_t>(r._expire_tm));
      if (a.key != key) {
        stray = true;
      } else {
        saved = kRouteFollows;
        if (!drain) return saved;
        stray = false;
      }
    } else if (a.key == key) {
      if (!drain) return a.status;
      saved = a.status;
    } else {
      stray = true;
    }
    // The next datagram: read as an answer while one is still awaited, else thrown away.
    int32_t next = 0;
    do {
      std::memset(rsp, 0, sizeof rsp);
      next = transport.Recv(rsp, sizeof rsp, rspLen, timeout, err);
    } while (next == 0 && !stray);
    if (next != 0) break;
  }
  if (!stray) return saved;
  return FromLastRoute(transport, req) ? 0 : kNoUsableAnswer;
}

int32_t ApiGetRoute(QOSREQUESTTMEXTtag& req, float timeout, std::string& err, const timeval* now) {
  return ApiGetRoute(Transport::Global(), req, timeout, err, now);
}

int32_t ApiRouteResultUpdate(Transport& transport, const QOSREQUESTTMEXTtag& req, int32_t ret, int32_t usetime,
                             std::string& err, const timeval* now) {
  return ApiRouteResultUpdate(transport, ToBasic(req), ret, usetime, err, now);
}

int32_t ApiRouteResultUpdate(const QOSREQUESTTMEXTtag& req, int32_t ret, int32_t usetime, std::string& err,
                             const timeval* now) {
  return ApiRouteResultUpdate(Transport::Global(), req, ret, usetime, err, now);
}

}  // namespace ruvoapi
