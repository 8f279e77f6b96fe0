/*
 * Carries datagrams between the calling process and an agent on the loopback address, over one UDP
 * socket per thread id that is kept in the client state's map. Send goes one way, Send2Recv sends
 * once and waits up to twice for a reply, and Send2RecvMatched goes on reading through Recv until
 * the reply's command and key are the request's. Requests rotate over three neighbouring ports,
 * and replies are taken from those three. A failed send, or a second failed receive, closes and
 * replaces the thread's socket, so a descriptor must be fetched through GetThdSock for each
 * exchange and not kept across one.
 */
#include "ruvoapi/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "ruvoapi/helpers.h"

namespace ruvoapi {
namespace {

constexpr const char* kSource = "qos_client";
constexpr const char* kAgentIp = "127.0.0.1";

// The integer part of `v` when it is a number within int32, else 0 (so that no conversion is
// undefined).
int32_t TruncToInt(float v) {
  // NaN fails both comparisons and so gives 0 too. The upper bound is 2^31 itself, excluded,
  // because a float cannot hold 2147483647 exactly.
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
  return static_cast<int32_t>(v);
}

int32_t SecondsRule(int32_t s) { return s == 1 || s == 2 ? s : 0; }
// A fraction of zero becomes 200000 as well, so a time-out of 1.0 waits 1.2 s. The result is never
// 0, which matters because SO_RCVTIMEO takes a zero time as waiting without limit.
int32_t MicrosRule(int32_t u) { return u >= 1 && u <= 999999 ? u : 200000; }

// The integer part and the fraction's raw microseconds of `t`, all in single precision.
struct Parts {
  int32_t s;
  int32_t u;
};
Parts PartsOf(float t) {
  const float whole = std::trunc(t);
  if (!(whole > -2147483648.0f && whole < 2147483648.0f)) return {0, 0};
  const float frac = (t - whole) * 1000000.0f;
  return {static_cast<int32_t>(whole), TruncToInt(frac)};
}

// Words are copied with memcpy in the host's byte order, so `at` needs no alignment.
void PutWord(char* at, int32_t v) { std::memcpy(at, &v, sizeof v); }
int32_t GetWord(const char* at) {
  int32_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

bool SetRecvTimeout(int32_t fd, RecvTimeout tv) {
  timeval t{};
  t.tv_sec = tv.sec;
  t.tv_usec = tv.usec;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// FindCommand must search by code, since a name can repeat: ApiAddRouteNode stands for both 0x0c
// and 0x19. The 44 and 120 of the 0x15 row are also constants in time_extended.h, so a change of
// that layout has to be made in both places.
constexpr CommandInfo kCommands[] = {
    {0x0c, "ApiAddRouteNode", "add a server node", 60, 21, KeyKind::kRandom},
    {0x0d, "ApiRouteNodeDel", "delete a server node", 52, 21, KeyKind::kRandom},
    {0x0e, "ApiOutRoutTable", "ask the agent to write out its route table", 52, 21, KeyKind::kRandom},
    {0x11, "ApiQosRouteNty", "report one route use", 44, 0, KeyKind::kOne},
    {0x12, "send_get_stat", "flush route-use statistics", 44, 0, KeyKind::kOne},
    {0x14, "ApiRouteCofCycTm", "set the seven cycle times", 48, 128, KeyKind::kOne},
    {0x15, "ApiGetRoute", "get one route with reuse count", 44, 120, KeyKind::kRandom},
    {0x16, "GetSpecificRoute", "specific-route request of the key-based selection", 44, 120, KeyKind::kRandom},
    {0x18, "BatchGetRoute", "get the server list of a service id", 36, 64000, KeyKind::kCounter},
    {0x19, "ApiAddRouteNode", "add a weighted server node", 64, 21, KeyKind::kRandom},
    {0x1c, "ApiQuerySidOfSname", "service name to service id", 292, 292, KeyKind::kRandom},
    {0x1d, "ApiCallerRouteResultUpdate", "report call results", 64, 0, KeyKind::kOne},
};

}  // namespace

RecvTimeout RecvTimeoutOf(float t) {
  const Parts p = PartsOf(t);
  return {SecondsRule(p.s), MicrosRule(p.u)};
}

RecvTimeout Send2RecvSecondTimeout(float t) { return RecvTimeoutOf(t * 0.5f); }

// Halves the two parts separately, so the odd second is lost: 1.5 gives 0 s and 250000 us, against
// 750000 us from Send2RecvSecondTimeout.
RecvTimeout RecvSecondTimeout(float t) {
  const Parts p = PartsOf(t);
  return {SecondsRule(p.s / 2), MicrosRule(TruncToInt(static_cast<float>(p.u) * 0.5f))};
}

bool WriteHeader(const DatagramHeader& h, char* buf, size_t len) {
  if (buf == nullptr || len < kHeaderBytes) return false;
  PutWord(buf, h.command);
  PutWord(buf + 4, h.length);
  PutWord(buf + 8, h.key);
  PutWord(buf + 12, h.status);
  PutWord(buf + 16, h.special);
  return true;
}

std::optional<DatagramHeader> ReadHeader(const char* buf, size_t len) {
  if (buf == nullptr || len < kHeaderBytes) return std::nullopt;
  return DatagramHeader{GetWord(buf), GetWord(buf + 4), GetWord(buf + 8), GetWord(buf + 12), GetWord(buf + 16)};
}

// A reply too short for a header belongs to no request. Requests of one command that share a key,
// as those with the fixed key 1 do, cannot be told apart here.
bool ReplyBelongs(const DatagramHeader& request, const char* reply, size_t len) {
  const auto h = ReadHeader(reply, len);
  return h && h->command == request.command && h->key == request.key;
}

const CommandInfo* CommandTable(size_t& count) {
  count = std::size(kCommands);
  return kCommands;
}

const CommandInfo* FindCommand(int32_t code) {
  for (const auto& c : kCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// Each thread seeds its own generator on its first call, so drawing a key takes no lock.
int32_t RandomPackKey() {
  thread_local std::mt19937 gen = [] {
    std::seed_seq::result_type seed[8] = {};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got` until the seed is full.
    while (got < sizeof seed) {
      const ssize_t n = ::getrandom(reinterpret_cast<char*>(seed) + got, sizeof seed - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        // No kernel source: the random device of the library stands in.
        std::random_device rd;
        for (auto& s : seed) s = rd();
        break;
      }
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937(seq);
  }();
  // Keys are never negative, so the -1 that InvalidReplyText prints for an unreadable header
  // cannot be mistaken for one of them.
  return std::uniform_int_distribution<int32_t>(0, 2147483647)(gen);
}

// The buffer starts zeroed at the table's size, so a field the caller does not fill goes out as
// zeros.
std::string BuildRequest(const CommandInfo& info, int32_t key) {
  std::string req(static_cast<size_t>(info.requestBytes), '\0');
  WriteHeader({info.code, info.requestBytes, key, 0, 0}, req.data(), req.size());
  return req;
}

Transport& Transport::Global() {
  // Allocated once and never destroyed, so threads that still run while the process exits can go
  // on using it.
  static Transport* const t = new Transport(ClientState::Global());
  return *t;
}

// On success the map holds the descriptor. An entry already there would be overwritten without
// being closed, so callers come here only when the thread id has none. On failure `err` is
// replaced, not appended to.
int32_t Transport::CreateThdSock(std::string& err, int32_t tid) {
  tid = Tid(tid);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int e = errno;
  if (fd >= 0) {
    // Bound to the loopback address: an unbound socket would take answers from any host.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      // Saved before close, which may change errno.
      e = errno;
      ::close(fd);
    } else {
      std::lock_guard lock(state_.thd_sockmap_mutex_);
      state_.g_thd_sockmap[tid] = fd;
      return fd;
    }
  }
  err = FormatCut(511, "[%s][%d]create socket errno:%d,%s\n", kSource, __LINE__, e, ErrnoText(e).c_str());
  return kNoSocket;
}

int32_t Transport::GetThdSock(std::string& err, int32_t tid) {
  tid = Tid(tid);
  {
    // The lock ends with this block because CreateThdSock takes the same mutex itself.
    std::lock_guard lock(state_.thd_sockmap_mutex_);
    if (auto it = state_.g_thd_sockmap.find(tid); it != state_.g_thd_sockmap.end()) return it->second;
  }
  return CreateThdSock(err, tid);
}

// Drops the map entry only; closing the descriptor is the caller's part, as in ReplaceSocket.
void Transport::DelThdSock(int32_t tid) {
  tid = Tid(tid);
  std::lock_guard lock(state_.thd_sockmap_mutex_);
  state_.g_thd_sockmap.erase(tid);
}

int32_t Transport::NextOffset(std::atomic<int32_t>& rotation) {
  int32_t cur = rotation.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the offset returned belongs to the value this thread
  // replaced. Stored values 1, 2, 3 give offsets 0, 1, 2 and then start over; a value outside that
  // range gives 0 and restarts at 1.
  while (!rotation.compare_exchange_weak(cur, cur >= 3 || cur < 1 ? 1 : cur + 1, std::memory_order_relaxed)) {
  }
  return cur >= 1 && cur <= 3 ? cur - 1 : 0;
}

// Closing the old socket also discards answers still queued or on their way to it, so they cannot
// turn up in the next exchange. The calls here can change errno, so callers save it first.
void Transport::ReplaceSocket(int32_t fd, int32_t tid) {
  ::close(fd);
  DelThdSock(tid);
  std::string createErr;
  // A new socket serves the next exchange; when none can be made the next GetThdSock says so.
  CreateThdSock(createErr, tid);
}

long Transport::SendTo(int32_t fd, int32_t port, const char* buf, size_t len) {
  // A base near the top of the port range would otherwise wrap into another port.
  if (port < 1 || port > 65535) {
    // Callers build their message from errno, so it is set here as a failing sendto would set it.
    errno = EINVAL;
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  return ::sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Returns the length of the first datagram that came from one of the agent's three ports, or -1
// with errno set. Datagrams from elsewhere are read into `rsp` too, so its contents mean nothing
// after a failure.
long Transport::RecvFromAgent(int32_t fd, int32_t base, char* rsp, size_t rspSize, RecvTimeout tv) {
  const auto& clock = state_.clock();
  const auto deadline = clock->Now() + std::chrono::seconds(tv.sec) + std::chrono::microseconds(tv.usec);
  RecvTimeout left = tv;
  for (;;) {
    // The option limits each single receive, so it is set again to the time left; otherwise every
    // stray datagram would start the full wait anew.
    if (!SetRecvTimeout(fd, left)) return -1;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const long n = ::recvfrom(fd, rsp, rspSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno != EINTR) return n;
    if (n >= 0 && from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      const int port = ntohs(from.sin_port);
      // Any of the three ports will do, not just the one the request went to. An empty datagram
      // from them counts as a reply of length 0.
      if (port >= base && port <= base + 2) return n;
    }
    // Not the agent's (or a signal): wait on for what is left of the time-out.
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock->Now()).count();
    if (rest <= 0) {
      // The same error a timed-out recvfrom gives, so callers see one kind of time-out.
      errno = EAGAIN;
      return -1;
    }
    // `rest` is above zero here, so the two parts are never both zero: 1200000 gives 1 s and
    // 200000 us.
    left = {static_cast<int32_t>(rest / 1000000), static_cast<int32_t>(rest % 1000000)};
  }
}

// A sendto that fails returns kNoSocket, the same code as a socket that could not be made, while
// Send2Recv reports kNotSentWhole; only the text in `err` tells the two apart here.
int32_t Transport::Send(const char* buf, size_t len, std::string& err, int32_t tid) {
  tid = Tid(tid);
  const int32_t fd = GetThdSock(err, tid);
  if (fd < 0) return fd;
  const int32_t port = state_.RuvoPort() + NextOffset(sendRotation_);
  const long sent = SendTo(fd, port, buf, len);
  if (sent == static_cast<long>(len)) return 0;
  const int e = errno;
  ReplaceSocket(fd, tid);
  err += FormatCut(511, "[%s][%d]socket sendto ip:%s port:%d buf-len:%d ret:%ld errno:%d,%s\n", kSource, __LINE__,
                   kAgentIp, port, static_cast<int>(len), sent, e, ErrnoText(e).c_str());
  return kNoSocket;
}

// The request is sent once and not repeated for the second wait. With a time-out of 0.02 the waits
// are 20 ms and then 10 ms. `rspLen` is -1 after failed receives and is left untouched when
// nothing was sent.
int32_t Transport::Send2Recv(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen,
                             float timeout, std::string& err) {
  const int32_t tid = gettid();
  const int32_t fd = GetThdSock(err, tid);
  if (fd < 0) return fd;
  const int32_t base = state_.RuvoPort();
  const int32_t port = base + NextOffset(send2RecvRotation_);
  const long sent = SendTo(fd, port, req, reqLen);
  if (sent != static_cast<long>(reqLen)) {
    const int e = errno;
    ReplaceSocket(fd, tid);
    err += FormatCut(511, "[%s][%d]socket sendto ip:%s port:%d buf-len:%d ret:%ld errno:%d,%s\n", kSource, __LINE__,
                     kAgentIp, port, static_cast<int>(reqLen), sent, e, ErrnoText(e).c_str());
    return kNotSentWhole;
  }
  long n = RecvFromAgent(fd, base, rsp, rspSize, RecvTimeoutOf(timeout));
  rspLen = static_cast<int32_t>(n);
  if (n >= 0) return 0;
  const int firstErr = errno;
  const RecvTimeout second = Send2RecvSecondTimeout(timeout);
  n = RecvFromAgent(fd, base, rsp, rspSize, second);
  rspLen = static_cast<int32_t>(n);
  if (n >= 0) return 0;
  const int e = errno;
  ReplaceSocket(fd, tid);
  err += FormatCut(511, "[%s][%d]socket recvfrom invalid ip:%s port:%d ret:%ld usec=%ld,errno:%d,%s,last_err:%d,%s\n",
                   kSource, __LINE__, kAgentIp, port, n, static_cast<long>(second.usec), e, ErrnoText(e).c_str(),
                   firstErr, ErrnoText(firstErr).c_str());
  return kNoReply;
}

// Also replaces the socket when both waits fail, so a caller that reads until nothing more comes
// ends up on a new one.
int32_t Transport::Recv(char* rsp, size_t rspSize, int32_t& rspLen, float timeout, std::string& err) {
  const int32_t tid = gettid();
  const int32_t fd = GetThdSock(err, tid);
  if (fd < 0) return fd;
  const int32_t base = state_.RuvoPort();
  long n = RecvFromAgent(fd, base, rsp, rspSize, RecvTimeoutOf(timeout));
  rspLen = static_cast<int32_t>(n);
  if (n >= 0) return 0;
  n = RecvFromAgent(fd, base, rsp, rspSize, RecvSecondTimeout(timeout));
  rspLen = static_cast<int32_t>(n);
  if (n >= 0) return 0;
  const int e = errno;
  ReplaceSocket(fd, tid);
  err += FormatCut(511, "[%s][%d]socket recvfrom invalid ip:%s ret:%ld errno:%d,%s\n", kSource, __LINE__, kAgentIp, n,
                   e, ErrnoText(e).c_str());
  return kNoReply;
}

// Fills bytes 20 to 35, right behind the five header words. The port takes a whole word in host
// order, so 0xbeef is stored as ef be 00 00 on a little-endian machine.
void WriteNodeWords(std::string& buf, int32_t modid, int32_t cmd, const std::string& ip, uint16_t port) {
  uint32_t address = 0;
  pton(ip, address);
  StoreAt(buf, 20, modid);
  StoreAt(buf, 24, cmd);
  StoreAt(buf, 28, address);
  StoreAt(buf, 32, static_cast<uint32_t>(port));
}

// A reply too short for a header is shown with -1 as both command and key. `line` is passed in so
// that the text can name the caller's line.
std::string InvalidReplyText(int32_t line, int32_t requestKey, const char* rsp, int32_t rspLen, bool padded) {
  const auto got = ReadHeader(rsp, rspLen < 0 ? 0 : static_cast<size_t>(rspLen));
  const char* fmt = "[%s][%d]invalid rsp req-key:%d rsp-cmd:%d rsp-key:%d\n";
  const int32_t cmd = got ? got->command : -1;
  const int32_t key = got ? got->key : -1;
  return padded ? FormatPadded(fmt, kSource, line, requestKey, cmd, key)
                : FormatCut(511, fmt, kSource, line, requestKey, cmd, key);
}

int32_t Transport::Send2RecvMatched(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen,
                                    float timeout, std::string& err) {
  return MatchLoop(req, reqLen, rsp, rspSize, rspLen, timeout, err, __LINE__, false);
}

// Differs from the overload above only in the mismatch text, which carries the caller's line and
// is built by FormatPadded.
int32_t Transport::Send2RecvMatched(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen,
                                    float timeout, std::string& err, int32_t messageLine) {
  return MatchLoop(req, reqLen, rsp, rspSize, rspLen, timeout, err, messageLine, true);
}

int32_t Transport::MatchLoop(const char* req, size_t reqLen, char* rsp, size_t rspSize, int32_t& rspLen,
                             float timeout, std::string& err, int32_t line, bool padded) {
  const auto request = ReadHeader(req, reqLen);
  int32_t rc = Send2Recv(req, reqLen, rsp, rspSize, rspLen, timeout, err);
  // A request shorter than a header has no key to compare, so the first reply is returned
  // unmatched.
  if (!request) return rc;
  // Each further Recv starts its own time-out, so the whole call can last longer than `timeout`
  // while other replies keep coming.
  while (rc == 0 && !ReplyBelongs(*request, rsp, static_cast<size_t>(rspLen))) {
    // Replaces earlier text, and it stays in `err` when a later reply matches, so success shows in
    // the return code and not in an empty `err`.
    err = InvalidReplyText(line, request->key, rsp, rspLen, padded);
    rc = Recv(rsp, rspSize, rspLen, timeout, err);
  }
  return rc;
}

int32_t Transport::AllocPackKey(int32_t tid) {
  tid = Tid(tid);
  std::lock_guard lock(state_.s_route_mutex_);
  int32_t& next = state_.g_pack_key[tid];  // a thread without an entry starts at 0
  const int32_t key = next;
  // Added as unsigned so that the step past 2147483647 wraps to the lowest negative key instead of
  // overflowing a signed integer.
  next = static_cast<int32_t>(static_cast<uint32_t>(next) + 1u);
  return key;
}

int32_t Transport::KeyFor(const CommandInfo& info) {
  switch (info.key) {
    case KeyKind::kRandom:
      return RandomPackKey();
    case KeyKind::kCounter:
      return AllocPackKey();
    case KeyKind::kOne:
      break;
  }
  return 1;
}

}  // namespace ruvoapi
