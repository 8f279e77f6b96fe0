/*
 * Gives a caller the next server for a service id from a list kept per thread, and refills that
 * list from the agent when it can serve no more. ApiGetRoute settles time and service id, tries
 * the static table if switched to it, then the stored list through AllocServer, then BatchGetRoute
 * and AllocServer again, and last the fall-backs. BatchGetRoute turns the reply into a list, and
 * SaveServer adds the shares, budgets and sequence that AllocServer consumes. The per-thread maps
 * are found under s_route_mutex_, but a pick changes the thread's own list without it.
 */
#include "ruvoapi/route_lookup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_cache.h"
#include "ruvoapi/service_names.h"

namespace ruvoapi {
namespace {

constexpr float kDefaultLookupTimeout = 0.02f;
constexpr int32_t kListFollows = 1;
constexpr int32_t kLastRouteTmExt = 10;
constexpr int32_t kMaxScale = 100000;
constexpr int32_t kMaxShare = 32767;
constexpr size_t kMessageChars = 99;


// A word of a datagram of `len` bytes; 0 where the datagram does not reach.
template <typename T>
T FieldAt(const char* buf, int32_t len, size_t off) {
  T v{};
  // Checks the sign before the cast, since a negative length would become a huge size. The copy is
  // needed because server records are 10 bytes long and their words are not aligned. In 36 bytes a
  // 4-byte word at 32 is read, while one at 36 gives 0.
  if (len >= 0 && off + sizeof v <= static_cast<size_t>(len)) std::memcpy(&v, buf + off, sizeof v);
  return v;
}

// The time argument's address as error texts show it: 0 when absent.
std::string AddressOf(const timeval* tv) {
  if (tv == nullptr) return "0";
  std::ostringstream os;
  os << static_cast<const void*>(tv);
  return os.str();
}

std::string SidText(int32_t tid, int32_t modid, int32_t cmd) {
  return "AllocServer tid=" + std::to_string(tid) + " mod=" + std::to_string(modid) + " cmd=" + std::to_string(cmd);
}

// The shares of the weights of `servers` (see SaveServer), summed into `total`.
std::vector<int32_t> Shares(const std::vector<server_item>& servers, int64_t& total) {
  const size_t n = servers.size();
  // Starts at 1, so the division below cannot be by zero; a list whose weights are all 0 gets
  // shares of 0 and a total of 0.
  int32_t max = 1;
  int32_t min = n == 0 ? 0 : servers.front()._weight;
  for (const server_item& s : servers) {
    max = std::max(max, s._weight);
    min = std::min(min, s._weight);
  }
  // A smallest weight of 0 or less cannot divide, so the largest weight stands in for the ratio.
  // The quotient is truncated: 19 to 2 is 9 and keeps the scale of 10.
  const int32_t ratio = min <= 0 ? max : static_cast<int32_t>(static_cast<double>(max) / min);
  const int32_t scale = ratio > 9 ? std::min(ratio, kMaxScale) : (n != 1 ? 10 : 1);
  std::vector<int32_t> shares(n);
  total = 0;
  for (size_t i = 0; i < n; ++i) {
    // Weights 100 and 50 have ratio 2 and scale 10, which gives shares 10 and 5 and a total of 15.
    // Dividing as double keeps the fraction that an integer division would lose.
    const double share = static_cast<double>(servers[i]._weight) / max * scale;
    // The 16-bit field would turn a larger share negative.
    shares[i] = static_cast<int32_t>(std::min(share, static_cast<double>(kMaxShare)));
    total += shares[i];
  }
  if (total > kMaxSequence) {
    const int64_t big = total;
    total = 0;
    for (int32_t& share : shares) {
      // Three shares of 32767 add up to 98301 and become 21845 each, 65535 together. The total is
      // summed anew, because truncation and the lift to 1 move it and AllocServer needs the exact
      // sum.
      if (share > 0) share = static_cast<int32_t>(std::max<int64_t>(1, share * int64_t{kMaxSequence} / big));
      total += share;
    }
  }
  return shares;
}

// A pick of `server`.
int32_t Pick(const server_item& server, std::string& host_ip, uint16_t& host_port) {
  host_ip = server._host_ip;
  host_port = server._host_port;
  return 0;
}

// The static table's route for the request: true with `_host_ip` and `_host_port` set, else
// false with the table's message added to `err`.
bool FromStaticTable(ClientState& state, QOSREQUESTtag& req, std::string& err) {
  std::string why;
  // The reason goes to a local text first, so a miss adds to the messages already in `err` and a
  // hit leaves them as they are.
  if (state.g_static_route_mgr.GetRoute(req._modid, req._cmd, req._host_ip, req._host_port, why)) return true;
  err += why;
  return false;
}

// The service id's last route, reported as a use with `_flow` 1: true when there is one.
bool FromLastRoute(Transport& transport, QOSREQUESTtag& req) {
  uint32_t ip = 0;
  int32_t port = 0;
  int32_t tmExt = 0;
  // Last routes are kept by service id and not by thread, so this can also answer a thread that
  // has never held a list.
  if (!get_lastroute(transport.state(), req._modid, req._cmd, ip, port, tmExt)) return false;
  ntop(ip, req._host_ip);
  req._host_port = static_cast<uint16_t>(port);
  req._flow = 1;
  ApiQosRouteNty(transport, req);
  return true;
}

// A chosen server: its use is reported.
int32_t Allocated(Transport& transport, int32_t tid, QOSREQUESTtag& req, const timeval& now, std::string& err) {
  const int32_t rc = AllocServer(transport.state(), tid, req._modid, req._cmd, &now, req._host_ip, req._host_port, err);
  // Reported only after a pick has filled in the host, so a failed pick is not counted as a use.
  if (rc == 0) ApiQosRouteNty(transport, req);
  return rc;
}

}  // namespace

// The header takes the first 20 bytes and the four words at 20 to 32 end at 36, which is
// kBatchRequestBytes. FindCommand's result is used without a check, so the batch command has to
// stay in the command table.
std::string BatchRequest(int32_t modid, int32_t cmd, int32_t key, int32_t tid) {
  std::string buf = BuildRequest(*FindCommand(kBatchGetCommand), key);
  StoreAt(buf, 20, modid);
  StoreAt(buf, 24, cmd);
  StoreAt(buf, 28, tid);
  StoreAt(buf, 32, kClientVersionMarker);
  return buf;
}

int32_t SaveServer(ClientState& state, int32_t tid, int32_t modid, int32_t cmd, server_info_of_sid list) {
  const size_t n = list._servers.size();
  int64_t total = 0;
  const std::vector<int32_t> shares = Shares(list._servers, total);
  list._slots.assign(n, server_weight_slot{});
  for (size_t i = 0; i < n; ++i) {
    // Fits the 16-bit field because Shares caps each share at 32767.
    list._slots[i]._scaled = static_cast<int16_t>(shares[i]);
    // The budget is the full weight and not the share: weights 100 and 50 allow 100 and 50 picks,
    // while their shares of 10 and 5 set only the order.
    list._slots[i]._remaining = list._servers[i]._weight;
  }
  list._slot_count = static_cast<int32_t>(n);
  list._seq_len = static_cast<int32_t>(total);
  // Sized for the whole round now, as AllocServer writes its entries by position.
  list._sequence.assign(static_cast<size_t>(total), 0);
  list._seq_pos = 0;
  list._probe_pos = 0;
  // Both flags start set. AllocServer tests this one first, so when the recording ends the replay
  // follows without another change.
  list._building = true;
  list._replaying = true;
  if (n > 0) {
    int32_t max = 1;
    for (const server_item& s : list._servers) max = std::max(max, s._weight);
    const server_item* top = &list._servers.front();
    // The search runs only for a maximum above 1, because the starting value of 1 may be no
    // server's weight and the search would then find nothing to point at. Among equal weights the
    // first server wins.
    if (max > 1) {
      top = &*std::find_if(list._servers.begin(), list._servers.end(),
                           [max](const server_item& s) { return s._weight == max; });
    }
    uint32_t ip = 0;
    pton(top->_host_ip, ip);
    // Must come before the list is moved away below, since `top` points into it. A list without
    // ordinary servers leaves the last route unchanged.
    update_lastroute(state, modid, cmd, ip, top->_host_port, kLastRouteTmExt);
  }
  SaveServerList(state, SidKey(modid, cmd), std::move(list), tid);
  return 0;
}

int32_t AllocServer(ClientState& state, int32_t tid, int32_t modid, int32_t cmd, const timeval* now,
                    std::string& host_ip, uint16_t& host_port, std::string& err) {
  if (tid < 1 || modid < 1 || cmd < 1 || now == nullptr) {
    err = "AllocServer invalid param. tid=" + std::to_string(tid) + " mod=" + std::to_string(modid) +
          " cmd=" + std::to_string(cmd) + " tm=" + AddressOf(now);
    return kInvalidSid;
  }
  // The pointer is used after the lock is released, so the outer container must not move its
  // elements when other threads add theirs.
  std::map<int64_t, server_info_of_sid>* lists = nullptr;
  {
    std::lock_guard lock(state.s_route_mutex_);
    const auto it = state.g_server_info.find(tid);
    if (it != state.g_server_info.end()) lists = &it->second;
  }
  if (lists == nullptr) {
    err = SidText(tid, modid, cmd) + ", no find tid";
    return kNoRoute;
  }
  // The thread's own map: only this thread reads or changes it.
  const auto found = lists->find(SidKey(modid, cmd));
  if (found == lists->end()) {
    err = SidText(tid, modid, cmd) + ", no find sid";
    return kNoRoute;
  }
  server_info_of_sid& l = found->second;
  // Microseconds since the end of validity, negative while the list is valid. With now at 100 s
  // and an end of 99 s plus 1,200,000 µs, the result is 1,000,000 - 1,200,000 = -200,000, so 0.2 s
  // remain. Exactly 0 counts as expired.
  const int64_t left = (static_cast<int64_t>(now->tv_sec) - l._valid_until.tv_sec) * 1000000 +
                       (static_cast<int64_t>(now->tv_usec) - l._valid_until.tv_usec);
  if (left >= 0) {
    err = SidText(tid, modid, cmd) + ", expire";
    return kNoRoute;
  }

  if (!l._probe_servers.empty() && static_cast<size_t>(l._probe_pos) < l._probe_servers.size()) {
    // A probe's negative weight is its number of picks: -2 is handed out twice, reaching 0, before
    // the next probe has its turn. _probe_pos stays on the server until then, and once all are
    // spent the scan falls through to the ordinary servers.
    for (size_t i = static_cast<size_t>(l._probe_pos); i < l._probe_servers.size(); ++i) {
      server_item& probe = l._probe_servers[i];
      if (probe._weight >= 0) continue;
      ++probe._weight;
      l._probe_pos = static_cast<int32_t>(i);
      return Pick(probe, host_ip, host_port);
    }
  }

  // A list whose weights are all 0 records no round: it has nothing to hand out.
  if (l._servers.empty() || l._seq_len <= 0) {
    err = SidText(tid, modid, cmd) + ", no server list";
    return kNoRoute;
  }

  if (l._building) {
    size_t winner = 0;
    for (size_t i = 0; i < l._slots.size(); ++i) {
      // Smooth weighted round robin. Shares 10 and 5 start as 10, 5: server 0 wins and they become
      // -5, 5. Then 5, 10: server 1 wins, leaving 5, -5. Then 15, 0: server 0 wins, leaving 0, 0.
      // The order 0, 1, 0 repeats until 15 picks are recorded. Ties go to the lower index.
      l._slots[i]._current += l._slots[i]._scaled;
      if (l._slots[i]._current > l._slots[winner]._current) winner = i;
    }
    // Counts against the budget without testing it; the tests come in the replay and the plain
    // round.
    l._slots[winner]._remaining -= 1;
    // Takes off the sum of all shares, so the _current values add up to 0 after each pick. This
    // holds only while _seq_len equals that sum.
    l._slots[winner]._current -= l._seq_len;
    l._sequence[static_cast<size_t>(l._seq_pos)] = static_cast<int32_t>(winner);
    if (++l._seq_pos >= l._seq_len) {
      l._building = false;
      l._seq_pos = 0;
    }
    return Pick(l._servers[winner], host_ip, host_port);
  }

  if (l._replaying) {
    const auto i = static_cast<size_t>(l._sequence[static_cast<size_t>(l._seq_pos)]);
    // The first server to reach 0 ends the replay for all, and this pick is still handed out. For
    // weights 100 and 50, 15 recorded and 134 replayed picks spend server 1 and leave server 0 one
    // use for the plain round.
    if (--l._slots[i]._remaining <= 0) {
      l._replaying = false;
      l._seq_pos = 0;
    }
    l._seq_pos = (l._seq_pos + 1) % l._seq_len;
    return Pick(l._servers[i], host_ip, host_port);
  }

  for (int32_t tries = 0; tries < l._slot_count; ++tries) {
    // Wraps by the number of servers, as _seq_pos comes from the replay, where it counted places
    // in the sequence. After a list with one server it may not be taken as an index unreduced.
    const auto i = static_cast<size_t>(l._seq_pos % l._slot_count);
    l._seq_pos = static_cast<int32_t>((i + 1) % static_cast<size_t>(l._slot_count));
    // Counts down before testing, so 1 becomes 0 and is picked, while 0 becomes -1 and is passed
    // over. Each server is visited at most once per call.
    if (--l._slots[i]._remaining >= 0) return Pick(l._servers[i], host_ip, host_port);
  }
  err = SidText(tid, modid, cmd) + ", no left server list";
  return kNoRoute;
}

int32_t BatchGetRoute(Transport& transport, int32_t tid, const QOSREQUESTtag& req, const std::string& sname,
                      float timeout, const timeval* now, std::string& err) {
  if (tid < 1 || req._modid < 1 || req._cmd < 1 || now == nullptr) {
    err = "BatchGetRoute invalid param. tid[" + std::to_string(tid) + "] modid[" + std::to_string(req._modid) +
          "] cmdid[" + std::to_string(req._cmd) + "] tm_val[" + AddressOf(now) + "]";
    return kInvalidSid;
  }
  if (timeout <= 1e-9f) timeout = kDefaultLookupTimeout;
  err.clear();
  // Keys are compared by size below, which is what tells a late answer from one that cannot belong
  // to this request.
  const int32_t key = transport.AllocPackKey(tid);
  const std::string request = BatchRequest(req._modid, req._cmd, key, tid);
  // The buffer is on the heap, as 64,000 bytes would weigh on a small thread stack.
  const auto rsp = std::make_unique<char[]>(kBatchReplyBytes);
  int32_t rspLen = 0;
  const auto failed = [&](int32_t rc) {
    // Appends, so the transport's own message stays in front.
    err += FormatCut(kMessageChars, "BatchGetRoute mod=%d cmd=%d tid=%d sname=%s", req._modid, req._cmd, tid,
                     sname.c_str());
    return rc;
  };
  int32_t rc = transport.Send2Recv(request.data(), request.size(), rsp.get(), kBatchReplyBytes, rspLen, timeout, err);
  if (rc != 0) return failed(rc);

  const char* b = rsp.get();
  for (;;) {
    const auto length = FieldAt<int32_t>(b, rspLen, 4);
    const auto got = FieldAt<int32_t>(b, rspLen, 8);
    // A datagram too short for its length word reads as 0 and is refused here. 56 bytes pass as 36
    // + 2 × 10, two servers; 36 bytes alone are a valid empty list.
    if (rspLen < static_cast<int32_t>(kBatchRequestBytes) || length != rspLen ||
        (length - static_cast<int32_t>(kBatchRequestBytes)) % static_cast<int32_t>(kBatchServerBytes) != 0) {
      err = "BatchGetRoute invalid rsp pack, recv_len=" + std::to_string(rspLen) +
            ", pack_len=" + std::to_string(length);
      return kNoReply;
    }
    if (got > key) {
      err = "BatchGetRoute key=" + std::to_string(key) + ",recv big key=" + std::to_string(got) +
            ",recv_len=" + std::to_string(rspLen) + ", pack_len=" + std::to_string(length);
      return kNoReply;
    }
    if (got == key) break;
    // A late answer to an earlier request of this thread: the next datagram is read instead.
    rc = transport.Recv(rsp.get(), kBatchReplyBytes, rspLen, timeout, err);
    err += "BatchGetRoute key=" + std::to_string(key) + ",recv small key=" +
           std::to_string(FieldAt<int32_t>(b, rspLen, 8)) + ",recv_len=" + std::to_string(rspLen) +
           ", pack_len=" + std::to_string(FieldAt<int32_t>(b, rspLen, 4));
    if (rc != 0) return failed(rc);
  }
  const auto result = FieldAt<int32_t>(b, rspLen, 12);
  if (result != kListFollows) {
    err += FormatCut(kMessageChars, "BatchGetRoute mod=%d cmd=%d tid=%d sname=%s rtn=%d", req._modid, req._cmd, tid,
                     sname.c_str(), result);
    // A result of 0 also leaves here with no list stored. ApiGetRoute takes it as success and
    // picks from whatever the thread already had.
    return result;
  }
  const auto modid = FieldAt<int32_t>(b, rspLen, 20);
  const auto cmd = FieldAt<int32_t>(b, rspLen, 24);
  if (modid != req._modid || cmd != req._cmd) {
    err = "BatchGetRoute not needed sid. req sid[" + std::to_string(req._modid) + " " + std::to_string(req._cmd) +
          "] rsp sid[" + std::to_string(modid) + " " + std::to_string(cmd) + "]";
    return kNoRoute;
  }

  server_info_of_sid list;
  for (size_t off = kBatchRequestBytes; off + kBatchServerBytes <= static_cast<size_t>(rspLen);
       off += kBatchServerBytes) {
    server_item s;
    ntop(FieldAt<uint32_t>(b, rspLen, off), s._host_ip);
    s._host_port = FieldAt<uint16_t>(b, rspLen, off + 4);
    // The sign chooses the list: a negative weight makes a probe, 0 or more an ordinary server.
    s._weight = FieldAt<int32_t>(b, rspLen, off + 6);
    (s._weight < 0 ? list._probe_servers : list._servers).push_back(std::move(s));
  }
  // The microseconds are not carried into the seconds: the comparison in AllocServer is exact.
  const auto validMs = FieldAt<int32_t>(b, rspLen, 32);
  // 2500 ms add 2 s here and 500,000 µs below; with now at 700,000 µs the second field becomes
  // 1,200,000.
  list._valid_until.tv_sec = now->tv_sec + validMs / 1000;
  list._valid_until.tv_usec = now->tv_usec + (validMs % 1000) * 1000;
  {
    std::lock_guard lock(transport.state().s_route_mutex_);
    TaskOf(transport.state(), tid)._route_expire_tm = FieldAt<int32_t>(b, rspLen, 28);
  }
  return SaveServer(transport.state(), tid, req._modid, req._cmd, std::move(list));
}

int32_t ApiGetRoute(Transport& transport, QOSREQUESTtag& req, const std::string& sname, float timeout,
                    std::string& err, const timeval* now) {
  ClientState& s = transport.state();
  timeval tv{};
  if (CheckTimeVal(now)) {
    tv = *now;
  } else {
    tv.tv_sec = static_cast<time_t>(WallSeconds(*s.clock()));
    tv.tv_usec = WallMicros(*s.clock());
  }
  const auto second = static_cast<int32_t>(tv.tv_sec);
  // Shares this lookup's second with the code that compares expiries to s_now_tm, also when the
  // caller supplied the time.
  s.s_now_tm.store(second, std::memory_order_relaxed);

  bool switched = false;
  if (req._modid >= 1 && req._cmd >= 1) {
    // With ids given the switch is asked for directly; for a name, ResolveSnameSid reports it
    // along with the ids.
    switched = s.g_static_route_mgr.IsSwitchToStatic(int64_t{second});
  } else {
    if (sname.empty()) {
      err = "ApiFastGetRoute invalid sid[" + std::to_string(req._modid) + " " + std::to_string(req._cmd) + "]";
      return kInvalidSid;
    }
    int32_t modid = 0;
    int32_t cmd = 0;
    if (ResolveSnameSid(transport, sname, modid, cmd, timeout, second, err, switched) != 0) return kNoRoute;
    // The ids are written back only after a successful resolution, so a failed one leaves the
    // request's ids as they were.
    req._modid = modid;
    req._cmd = cmd;
  }

  // Comes after the name resolution, which is handed the caller's time-out unchanged.
  if (timeout <= 1e-9f) timeout = kDefaultLookupTimeout;
  err.clear();
  // When the switched table has no route, the lookup goes on with the stored list as usual.
  if (switched && FromStaticTable(s, req, err)) return kStaticAnswered;
  const int32_t tid = gettid();
  if (Allocated(transport, tid, req, tv, err) == 0) return 0;

  FlushBeforeAsking(transport, tid, second);
  const int32_t rc = BatchGetRoute(transport, tid, req, sname, timeout, &tv, err);
  // The new list may still yield nothing, for example with a validity of 0 ms, which is already
  // over at the same `tv`. That failure is returned without trying the fall-backs.
  if (rc == 0) return Allocated(transport, tid, req, tv, err);
  if (rc == kAgentRefusal) return rc;
  // `err` keeps the text of the failed request even when one of these answers with 0, so callers
  // must go by the result and not by an empty text.
  if (FromStaticTable(s, req, err) || FromLastRoute(transport, req)) return 0;
  return rc;
}

int32_t ApiGetRoute(Transport& transport, QOSREQUESTtag& req, float timeout, std::string& err, const timeval* now) {
  return ApiGetRoute(transport, req, std::string(), timeout, err, now);
}

int32_t ApiGetRoute(QOSREQUESTtag& req, const std::string& sname, float timeout, std::string& err,
                    const timeval* now) {
  return ApiGetRoute(Transport::Global(), req, sname, timeout, err, now);
}

int32_t ApiGetRoute(QOSREQUESTtag& req, float timeout, std::string& err, const timeval* now) {
  return ApiGetRoute(Transport::Global(), req, std::string(), timeout, err, now);
}

int32_t ApiGetRoute(QOSREQUESTtag& req, float timeout, std::string& err) {
  return ApiGetRoute(Transport::Global(), req, std::string(), timeout, err, nullptr);
}

int32_t ApiInitRoute(Transport& transport, int32_t modid, int32_t cmdid, float timeout, std::string& err) {
  if (modid < 1 || cmdid < 1) {
    err = FormatPadded("[%s][%d]param error modid:%d or cmdid:%d <=0\n", "qos_client", 3035, modid, cmdid);
    return kInvalidSid;
  }
  QOSREQUESTtag req;
  req._modid = modid;
  req._cmd = cmdid;
  // This is a full lookup: a pick from the list takes one use and is reported, and the chosen
  // server is dropped together with `req`.
  const int32_t rc = ApiGetRoute(transport, req, timeout, err, nullptr);
  if (rc >= 0 || rc == kAgentRefusal) return 0;
  if (rc == kNoRoute) return 5;
  return rc;
}

int32_t ApiInitRoute(int32_t modid, int32_t cmdid, float timeout, std::string& err) {
  return ApiInitRoute(Transport::Global(), modid, cmdid, timeout, err);
}

}  // namespace ruvoapi
