#include "framework/fennic/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/clock.h"

namespace fennic {

namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Result;
using cx_common::Status;
using Clock = std::chrono::steady_clock;

// The most one receive from the socket asks for, and the most one send of a request body hands
// it: libcurl's defaults (16 KiB and 64 KiB) cost a system call per few KiB of a body. The send
// buffer is also what a request body is asked to fill in one read; a body streamed from another
// answer has that answer received into it, and of each such read only the piece of libcurl's
// (16 KiB) that runs past its end is held: the larger the buffer, the less is held. A transfer
// holds its buffers while it runs, one receive buffer stays with each pooled connection.
constexpr long kReceiveBuffer = 64 * 1024;
constexpr long kSendBuffer = 512 * 1024;

std::atomic<uint64_t> staged_body_bytes{0};

void GlobalInit() {
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

long ToSecondsCeil(std::chrono::milliseconds d) {
  return static_cast<long>((d.count() + 999) / 1000);
}

// The printable form of an address the check sees: "1.2.3.4:80" or "[2001:db8::1]:443".
std::string FormatSockaddr(const sockaddr* sa, std::string* network, int socktype) {
  char buf[INET6_ADDRSTRLEN] = {};
  const char* proto = socktype == SOCK_DGRAM ? "udp" : (socktype == SOCK_STREAM ? "tcp" : "ip");
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *network = std::string(proto) + "4";
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *network = std::string(proto) + "6";
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    *network = "unix";
    return reinterpret_cast<const sockaddr_un*>(sa)->sun_path;
  }
  *network = "family" + std::to_string(sa->sa_family);
  return "";
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// One pooled transfer slot: a multi handle with one easy handle. The multi's connection cache
// holds the slot's connection, so handing the slot to the next request for the same host
// reuses the connection.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Clock::time_point idle_since;
  // Response bytes that arrived while no reader was waiting, or beyond what the waiting reader
  // asked for. It stays with the slot, so that its memory serves the next request on the
  // connection instead of being grown again (at most one delivery of libcurl's, 16 KiB).
  std::string staged;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }
};

// The waker lets a context's cancellation interrupt curl_multi_poll from another thread; the
// mutex keeps the multi handle alive for as long as a wake-up may use it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

class Pool;

// The state of one transfer, shared by Send and the response body reader. Used by one task at
// a time; the callbacks run on that task inside curl_multi_perform.
struct Transfer {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Slot> slot;
  Request req;
  cx_common::ContextPtr ctx;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  uint64_t after_done_id = 0;
  bool attached = false;  // easy handle is in the multi
  bool holds_host_permit = false;
  std::string host_key;

  // request body
  std::optional<Error> body_error;
  // headers of the answer being received
  int status = 0;
  std::string protocol;
  Headers headers;
  bool final_headers = false;
  // response body: the bytes staged in the slot from `staged_pos` on come first; while a reader
  // waits, what arrives goes straight into its buffer (`target`, `target_filled` of it used).
  size_t staged_pos = 0;
  std::span<char> target;
  size_t target_filled = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<Error> refusal;
  DialCheck dial_check;
  curl_slist* header_list = nullptr;

  // Scatter dialling: the host's addresses in dialling order once resolved, the next to try,
  // and why resolving failed.
  bool scatter = false;
  std::string scatter_host;
  Resolver resolver;
  std::function<size_t(size_t)> start_index;
  std::optional<std::vector<std::string>> scatter_addrs;
  size_t scatter_next = 0;
  std::optional<Error> dial_error;
  std::string last_dialled;  // "1.2.3.4:80" or "[2001:db8::1]:443"
  curl_slist* resolve_list = nullptr;

  // Connection phases of the current attempt: the socket libcurl opened last (libcurl reports no
  // time for a TCP connect that a TLS handshake follows, so the socket itself is asked), when it
  // was opened and connected, and whether the request has begun on an established connection.
  // The whole request's limit and when it began: later attempts get what is left of it.
  std::chrono::milliseconds total_limit{0};
  Clock::time_point started = cx_common::SystemClock()->Now();
  curl_socket_t sock = CURL_SOCKET_BAD;
  std::optional<Clock::time_point> socket_opened, tcp_connected;
  bool request_begun = false;
  std::chrono::milliseconds tcp_limit{0}, tls_limit{0};
  std::optional<Error> phase_timeout;

  ~Transfer();
  void Release(bool reusable);
  Status Drive(const std::function<bool()>& until);
  Error TransferError();
  Error AttemptError();
  // Ends the attempt when it has passed the limit of the phase it is in; the time until that
  // limit otherwise (nullopt when no limit applies).
  std::optional<Clock::duration> CheckPhases(Clock::time_point now);
  // The attempt failed before any connection stood and another address is left to dial.
  bool DialAgain() const;
  // Starts the transfer again on the same handle, for the next address.
  Status Restart();
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(CurlOptions opts) : opts_(std::move(opts)) {}
  ~Pool() = default;

  const CurlOptions& opts() const { return opts_; }

  // Waits for a connection permit to `key` when the per-host cap is set.
  Status AcquireHost(const std::string& key, const cx_common::ContextPtr& ctx) {
    const size_t cap = opts_.max_conns_per_host;
    if (cap == 0) return cx_common::Ok();
    std::unique_lock lock(mu_);
    uint64_t id = 0;
    bool registered = false;
    while (active_[key] >= cap && !ctx->Done()) {
      if (!registered) {
        // Registered without the lock: an ended context runs the callback at once, here.
        lock.unlock();
        id = ctx->AfterDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        lock.lock();
        registered = true;
        continue;
      }
      cv_.wait(lock);
    }
    const bool got = active_[key] < cap;
    if (got) ++active_[key];
    lock.unlock();
    if (registered) ctx->StopAfterDone(id);
    if (got) return cx_common::Ok();
    return Fail(ctx->Err().error());
  }

  void ReleaseHost(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = active_.find(key);
    if (it != active_.end() && it->second > 0 && --it->second == 0) active_.erase(it);
    cv_.notify_all();
  }

  std::unique_ptr<Slot> Take(const std::string& key) {
    std::unique_ptr<Slot> stale;
    {
      std::lock_guard lock(mu_);
      DropExpiredLocked(cx_common::SystemClock()->Now());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key == key) {
          std::unique_ptr<Slot> s = std::move(*it);
          idle_.erase(std::next(it).base());
          return s;
        }
      }
    }
    auto s = std::make_unique<Slot>();
    s->key = key;
    return s;
  }

  void Put(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> dropped;  // closed outside the lock
    {
      std::lock_guard lock(mu_);
      const auto now = cx_common::SystemClock()->Now();
      slot->idle_since = now;
      size_t same = 0;
      for (const auto& s : idle_) same += s->key == slot->key ? 1 : 0;
      if (same >= opts_.max_idle_conns_per_host || opts_.max_idle_conns == 0) {
        dropped.push_back(std::move(slot));
      } else {
        idle_.push_back(std::move(slot));
        while (idle_.size() > opts_.max_idle_conns) {
          dropped.push_back(std::move(idle_.front()));
          idle_.pop_front();
        }
      }
      DropExpiredLocked(now, &dropped);
    }
  }

  size_t IdleCount() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  void DropExpiredLocked(Clock::time_point now, std::vector<std::unique_ptr<Slot>>* out = nullptr) {
    if (opts_.idle_conn_timeout.count() <= 0) return;
    while (!idle_.empty() && now - idle_.front()->idle_since > opts_.idle_conn_timeout) {
      if (out != nullptr) out->push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  CurlOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::unique_ptr<Slot>> idle_;  // oldest first
  std::unordered_map<std::string, size_t> active_;
};

Transfer::~Transfer() { Release(false); }

void Transfer::Release(bool reusable) {
  if (after_done_id != 0 && ctx) {
    ctx->StopAfterDone(after_done_id);
    after_done_id = 0;
  }
  waker->Detach();
  if (slot) {
    if (attached) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      attached = false;
    }
    // The easy handle must not keep pointers into this transfer once it is pooled.
    curl_easy_reset(slot->easy);
    slot->staged.clear();  // what the caller left unread is not the next answer's
    if (reusable) {
      pool->Put(std::move(slot));
    } else {
      slot.reset();
    }
  }
  if (header_list != nullptr) {
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }
  if (resolve_list != nullptr) {
    curl_slist_free_all(resolve_list);
    resolve_list = nullptr;
  }
  if (holds_host_permit) {
    pool->ReleaseHost(host_key);
    holds_host_permit = false;
  }
}

Error Transfer::TransferError() {
  if (body_error) return *body_error;
  Error e = AttemptError();
  // libcurl names the host, not the address: a scattered dial says which address failed last.
  if (scatter && !tcp_connected && !last_dialled.empty() && !refusal &&
      (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT)) {
    return Error(e.Kind(), "dial " + last_dialled + ": " + e.Text());
  }
  return e;
}

Error Transfer::AttemptError() {
  if (phase_timeout) return *phase_timeout;
  if (refusal && (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                  result == CURLE_COULDNT_RESOLVE_PROXY)) {
    return *refusal;
  }
  if (dial_error && result == CURLE_COULDNT_CONNECT) return *dial_error;
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(ErrorKind::kDeadline, text);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Error(ErrorKind::kInvalidArgument, text);
    default:
      return Error(ErrorKind::kUnavailable, text);
  }
}

Status Transfer::Drive(const std::function<bool()>& until) {
  while (!until()) {
    if (ctx->Done()) {
      Status err = ctx->Err();
      return Fail(err.error());
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) return Fail(ErrorKind::kUnavailable, std::string("transfer failed: ") + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot->easy) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || until()) break;
    if (paused) {
      // Nothing more can arrive until the reader drains the buffer.
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (auto left = CheckPhases(cx_common::SystemClock()->Now())) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    if (done) break;
    mc = curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Fail(ErrorKind::kUnavailable, std::string("transfer failed: ") + curl_multi_strerror(mc));
  }
  return cx_common::Ok();
}

std::optional<Clock::duration> Transfer::CheckPhases(Clock::time_point now) {
  if (!socket_opened || request_begun || done) return std::nullopt;
  if (!tcp_connected && sock != CURL_SOCKET_BAD) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) tcp_connected = now;
  }
  const auto limit = tcp_connected ? tls_limit : tcp_limit;
  if (limit.count() <= 0) return std::nullopt;
  const auto deadline = (tcp_connected ? *tcp_connected : *socket_opened) + limit;
  if (now < deadline) return deadline - now;
  const std::string ms = std::to_string(limit.count()) + " ms";
  phase_timeout = tcp_connected ? Error(ErrorKind::kDeadline, "TLS handshake timed out after " + ms)
                                : Error(ErrorKind::kDeadline, "connect timed out after " + ms);
  done = true;
  result = CURLE_OPERATION_TIMEDOUT;
  return std::nullopt;
}

bool Transfer::DialAgain() const {
  if (!scatter || !done || tcp_connected || body_error) return false;
  if (result != CURLE_COULDNT_CONNECT && result != CURLE_OPERATION_TIMEDOUT) return false;
  return scatter_addrs && scatter_next < scatter_addrs->size();
}

Status Transfer::Restart() {
  if (total_limit.count() > 0) {
    // A part of a millisecond spent counts whole: libcurl ends the attempt on a clock of its own,
    // so the request's time may read a hair short of spent here, and a next address must not get
    // that remainder.
    const auto left = total_limit - std::chrono::ceil<std::chrono::milliseconds>(cx_common::SystemClock()->Now() - started);
    // Spent: the attempt's own failure (its time-out) stands as the request's.
    if (left.count() <= 0) return cx_common::Ok();
    curl_easy_setopt(slot->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_multi_remove_handle(slot->multi, slot->easy);
  attached = false;
  done = false;
  result = CURLE_OK;
  errbuf[0] = '\0';
  status = 0;
  protocol.clear();
  headers.clear();
  final_headers = false;
  sock = CURL_SOCKET_BAD;
  socket_opened.reset();
  tcp_connected.reset();
  request_begun = false;
  phase_timeout.reset();
  if (curl_multi_add_handle(slot->multi, slot->easy) != CURLM_OK) {
    return Fail(ErrorKind::kUnavailable, "cannot start the transfer");
  }
  attached = true;
  return cx_common::Ok();
}

// The address libcurl is given for a scattered host: it never reaches connect(), since the
// open-socket callback puts the address actually dialled in its place.
constexpr const char* kScatterPlaceholder = "0.0.0.0";

bool IsScatterPlaceholder(const curl_sockaddr* addr) {
  if (addr->family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
  return in->sin_addr.s_addr == htonl(INADDR_ANY);
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Whether a proxy may carry a request of `scheme`: an explicit one, or one named by the
// environment (NO_PROXY is not weighed: a request it would exempt is merely dialled as usual).
bool ProxyMayApply(const CurlOptions& o, const std::string& scheme) {
  if (!o.proxy.empty()) return true;
  if (!o.proxy_from_environment) return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  // libcurl reads "http_proxy" in lower case only, the others in either case.
  if (scheme == "http") return set("http_proxy") || set("all_proxy") || set("ALL_PROXY");
  return set("https_proxy") || set("HTTPS_PROXY") || set("all_proxy") || set("ALL_PROXY");
}

// Writes the numeric address `ip` with `port` (network order) over libcurl's address, which has
// room for any socket address; false when `ip` is not numeric.
bool PutAddress(const std::string& ip, uint16_t port, curl_sockaddr* addr) {
  auto put = [&](auto in, int family, auto& field) {
    if (inet_pton(family, ip.c_str(), &field(in)) != 1) return false;
    if constexpr (std::is_same_v<decltype(in), sockaddr_in>) {
      in.sin_family = AF_INET;
      in.sin_port = port;
    } else {
      in.sin6_family = AF_INET6;
      in.sin6_port = port;
    }
    addr->family = family;
    addr->addrlen = sizeof in;
    std::memcpy(&addr->addr, &in, sizeof in);
    return true;
  };
  auto v4 = [](sockaddr_in& in) -> in_addr& { return in.sin_addr; };
  auto v6 = [](sockaddr_in6& in) -> in6_addr& { return in.sin6_addr; };
  return put(sockaddr_in{}, AF_INET, v4) || put(sockaddr_in6{}, AF_INET6, v6);
}

// ---- libcurl callbacks -----------------------------------------------------------------------

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx, or the next hop of a followed redirect).
    t->headers.clear();
    t->final_headers = false;
    std::string_view rest = line;
    const size_t sp = rest.find(' ');
    t->protocol = std::string(rest.substr(0, sp));
    t->status = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = rest.substr(sp + 1, 3);
      int v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t->status = v;
    }
    return size * n;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    if (t->status >= 100 && t->status < 200) return size * n;
    const bool redirect = t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 || t->status == 308;
    if (!(t->req.follow_redirects && redirect && t->headers.Has("Location"))) t->final_headers = true;
    return size * n;
  }
  const size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->headers.Add(std::string(Trim(trimmed.substr(0, colon))), std::string(Trim(trimmed.substr(colon + 1))));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string& staged = t->slot->staged;
  if (t->staged_pos == staged.size()) {
    staged.clear();
    t->staged_pos = 0;
  } else {
    // Bytes are held already: nobody takes more until a reader comes for them. libcurl keeps
    // these and the socket the rest, instead of this transfer holding more and more.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->final_headers = true;
  // A reader waits: the bytes go where it wants them; what does not fit is held for its next read.
  const size_t taken = std::min(t->target.size() - t->target_filled, len);
  if (taken > 0) std::memcpy(t->target.data() + t->target_filled, data, taken);
  t->target_filled += taken;
  if (taken < len) {
    staged.append(data + taken, len - taken);
    staged_body_bytes.fetch_add(len - taken, std::memory_order_relaxed);
  }
  return len;
}

size_t OnRead(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->req.body) return 0;
  auto got = t->req.body->Read(std::span<char>(out, size * n));
  if (!got) {
    const Error& e = got.error();
    // A reader that gave its failure no kind of its own failed on what it was handed to send.
    t->body_error = Error(e.Is(ErrorKind::kInternal) ? ErrorKind::kInvalidArgument : e.Kind(), "reading request body", e);
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->req.body || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return t->req.body->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->scatter && purpose == CURLSOCKTYPE_IPCXN && IsScatterPlaceholder(addr)) {
    if (!t->scatter_addrs) {
      // Resolved once per request, when a connection is needed: a reused one needs none.
      // The system resolver cannot be interrupted: the context is asked before and after it.
      if (t->ctx->Done()) {
        t->dial_error = t->ctx->Err().error();
        t->scatter_addrs.emplace();
        return CURL_SOCKET_BAD;
      }
      auto found = t->resolver(t->scatter_host);
      if (found && t->ctx->Done()) found = Fail(t->ctx->Err().error());
      if (!found || found->empty()) {
        t->dial_error =
            found ? Error(ErrorKind::kUnavailable, "lookup " + t->scatter_host + ": no address")
                  : Error(found.error().Is(ErrorKind::kInternal) ? ErrorKind::kUnavailable : found.error().Kind(),
                          found.error().Text());
        t->scatter_addrs.emplace();
        return CURL_SOCKET_BAD;
      }
      const size_t start = t->start_index(found->size()) % found->size();
      std::rotate(found->begin(), found->begin() + static_cast<std::ptrdiff_t>(start), found->end());
      t->scatter_addrs = std::move(*found);
    }
    if (t->scatter_next >= t->scatter_addrs->size()) return CURL_SOCKET_BAD;
    const std::string& ip = (*t->scatter_addrs)[t->scatter_next++];
    const uint16_t port = reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_port;
    if (!PutAddress(ip, port, addr)) {
      t->dial_error = Error(ErrorKind::kUnavailable, "lookup " + t->scatter_host + ": \"" + ip + "\" is not an address");
      return CURL_SOCKET_BAD;
    }
    std::string network;
    t->last_dialled = FormatSockaddr(&addr->addr, &network, addr->socktype);
  }
  if (t->dial_check) {
    std::string network;
    std::string address = FormatSockaddr(&addr->addr, &network, addr->socktype);
    Status ok = t->dial_check(network, address);
    if (!ok) {
      if (!t->refusal) t->refusal = Error(ErrorKind::kPermission, ok.error().Text());
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (purpose == CURLSOCKTYPE_IPCXN && fd != CURL_SOCKET_BAD) {
    t->sock = fd;
    t->socket_opened = cx_common::SystemClock()->Now();
    t->tcp_connected.reset();
  }
  return fd;
}

// Called once the connection stands (TLS and any proxy tunnel included), reused or new.
int OnPrereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->request_begun = true;
  return CURL_PREREQFUNC_OK;
}

// ---- the response body -----------------------------------------------------------------------

class CurlBody final : public BodyReader {
 public:
  CurlBody(std::unique_ptr<Transfer> t, std::optional<uint64_t> length) : t_(std::move(t)), length_(length) {}
  ~CurlBody() override {
    // A transfer that completed keeps a clean connection even when its body was not read out.
    if (t_ && t_->done && t_->result == CURLE_OK) t_->Release(true);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (!t_) return static_cast<size_t>(0);
    if (failed_) return Fail(*failed_);
    for (;;) {
      const std::string& staged = t_->slot->staged;
      const size_t avail = staged.size() - t_->staged_pos;
      if (avail > 0) {
        const size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), staged.data() + t_->staged_pos, n);
        t_->staged_pos += n;
        return n;
      }
      if (t_->done) {
        if (t_->result != CURLE_OK) {
          failed_ = t_->TransferError();
          t_->Release(false);
          return Fail(*failed_);
        }
        t_->Release(true);
        t_.reset();
        return static_cast<size_t>(0);
      }
      // Until the bytes are there, `buf` is where they are received: libcurl's own buffer is
      // copied once, into the reader's.
      t_->target = buf;
      t_->target_filled = 0;
      if (t_->paused) {
        t_->paused = false;
        curl_easy_pause(t_->slot->easy, CURLPAUSE_CONT);  // hands on what it held back, here
      }
      Status s = t_->Drive([&] { return t_->target_filled > 0 || t_->done || t_->paused; });
      const size_t filled = t_->target_filled;
      t_->target = {};
      t_->target_filled = 0;
      if (filled > 0) return filled;
      if (!s) {
        failed_ = s.error();
        t_->Release(false);
        return Fail(*failed_);
      }
    }
  }

  std::optional<uint64_t> Length() const override { return length_; }

 private:
  std::unique_ptr<Transfer> t_;
  std::optional<uint64_t> length_;
  std::optional<Error> failed_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts) : pool_(std::make_shared<Pool>(std::move(opts))) { GlobalInit(); }

  Result<Response> Send(Request req) override {
    const CurlOptions& o = pool_->opts();
    auto parts = ParseUrl(req.url);
    if (!parts) return Fail(parts.error());
    if (req.method.empty()) return Fail(ErrorKind::kInvalidArgument, "empty request method");
    for (char c : req.method) {
      if (c <= ' ' || c > '~') return Fail(ErrorKind::kInvalidArgument, "invalid request method " + req.method);
    }
    for (const auto& [name, value] : req.headers) {
      if (name.empty() || name.find_first_of(":\r\n ") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return Fail(ErrorKind::kInvalidArgument, "invalid header field " + name);
      }
    }
    auto t = std::make_unique<Transfer>();
    t->pool = pool_;
    t->ctx = req.ctx ? req.ctx : cx_common::Background();
    t->req = std::move(req);
    t->dial_check = o.dial_check;
    t->host_key = parts->scheme + "://" + parts->host + ":" + parts->port;
    if (o.scatter_dial && !IsIpLiteral(parts->host) && !ProxyMayApply(o, parts->scheme)) {
      t->scatter = true;
      t->scatter_host = parts->host;
      t->resolver = o.resolver ? o.resolver : Resolver(SystemResolve);
      t->start_index = o.start_index ? o.start_index : std::function<size_t(size_t)>(RandomStart);
      const std::string entry = parts->host + ":" + parts->port + ":" + kScatterPlaceholder;
      t->resolve_list = curl_slist_append(nullptr, entry.c_str());
    } else if (o.scatter_dial) {
      // A pooled handle may still hold the placeholder from a scattered request before a proxy
      // came to apply: this request resolves the name as usual.
      const std::string entry = "-" + parts->host + ":" + parts->port;
      t->resolve_list = curl_slist_append(nullptr, entry.c_str());
    }
    if (t->ctx->Done()) return Fail(t->ctx->Err().error());
    if (Status s = pool_->AcquireHost(t->host_key, t->ctx); !s) return Fail(s.error());
    t->holds_host_permit = o.max_conns_per_host > 0;
    t->slot = pool_->Take(t->host_key);
    if (!t->slot->ok()) return Fail(ErrorKind::kUnavailable, "cannot create a transfer handle");

    if (Status s = Configure(*t); !s) return Fail(s.error());
    t->waker->multi = t->slot->multi;
    std::weak_ptr<Waker> weak = t->waker;
    t->after_done_id = t->ctx->AfterDone([weak] {
      if (auto w = weak.lock()) w->Wake();
    });
    if (curl_multi_add_handle(t->slot->multi, t->slot->easy) != CURLM_OK) {
      return Fail(ErrorKind::kUnavailable, "cannot start the transfer");
    }
    t->attached = true;

    Status s = t->Drive([&] { return t->final_headers; });
    // A scattered host: an address that did not connect gives way to the next one.
    while (s && t->DialAgain()) {
      s = t->Restart();
      if (!s || t->done) break;  // not restarted: the request's time is spent
      s = t->Drive([&] { return t->final_headers; });
    }
    if (!s) return Fail(s.error());
    if (t->done && t->result != CURLE_OK && !(t->final_headers && t->status > 0)) {
      return Fail(t->TransferError());
    }

    Response resp;
    resp.status = t->status;
    resp.protocol = t->protocol;
    resp.headers = t->headers;
    char* eff = nullptr;
    if (curl_easy_getinfo(t->slot->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) resp.url = eff;
    std::optional<uint64_t> length;
    if (const std::string* cl = resp.headers.Find("Content-Length")) {
      uint64_t v = 0;
      bool ok = !cl->empty();
      for (char c : *cl) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (ok) length = v;
    }
    if (EqualFold(t->req.method, "HEAD")) length = 0;
    resp.body = std::make_shared<CurlBody>(std::move(t), length);
    return resp;
  }

 private:
  Status Configure(Transfer& t) {
    const CurlOptions& o = pool_->opts();
    CURL* e = t.slot->easy;
    const Request& r = t.req;
    auto pick = [](const std::optional<std::chrono::milliseconds>& v, std::chrono::milliseconds d) { return v ? *v : d; };

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Paths go out as written: "." and ".." in object keys name objects, not directories.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    if (!o.proxy.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXY, o.proxy.c_str());
    } else if (!o.proxy_from_environment) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, ToSecondsCeil(o.idle_conn_timeout)));

    const auto connect = pick(r.timeouts.connect, o.connect_timeout);
    const auto total = pick(r.timeouts.total, o.total_timeout);
    // With a handshake limit of its own, the connect limit bounds the TCP connect alone: both
    // are watched here phase by phase, and libcurl's own limit is only the sum of the two.
    t.tcp_limit = o.tls_handshake_timeout.count() > 0 ? connect : std::chrono::milliseconds(0);
    t.tls_limit = o.tls_handshake_timeout;
    const auto curl_connect = connect.count() > 0 && o.tls_handshake_timeout.count() > 0
                                  ? connect + o.tls_handshake_timeout
                                  : connect;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(curl_connect.count()));
    if (t.resolve_list != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    t.total_limit = total;
    const uint64_t low_bytes = r.timeouts.low_speed_bytes.value_or(o.low_speed_bytes);
    const auto low_time = pick(r.timeouts.low_speed_time, o.low_speed_time);
    if (low_bytes > 0 && low_time.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_bytes));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, ToSecondsCeil(low_time)));
    }
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expect_continue_timeout.count()));
    if (o.keepalive.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, std::max(1L, ToSecondsCeil(o.keepalive)));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, std::max(1L, ToSecondsCeil(o.keepalive)));
    }
    if (r.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, r.max_redirects)));
      // 301/302 keep POST as POST only when asked; the usual client rule turns them into GET.
      curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }

    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    const std::string method = r.method;
    const bool is_head = method == "HEAD";
    if (r.body) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      const curl_off_t len = r.body->Length() ? static_cast<curl_off_t>(*r.body->Length()) : -1;
      if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, len);
      } else {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, len);
        if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else if (is_head) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Only the caller's fields go out, besides what HTTP itself needs: libcurl's own Accept,
    // Expect and form Content-Type are suppressed unless the caller sets them.
    bool has_accept = false, has_expect = false, has_ctype = false, has_length = false;
    for (const auto& [name, value] : r.headers) {
      has_length |= EqualFold(name, "Content-Length");
      has_accept |= EqualFold(name, "Accept");
      has_expect |= EqualFold(name, "Expect");
      has_ctype |= EqualFold(name, "Content-Type");
      // "Name;" is libcurl's form for a field sent with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
    if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (!has_ctype) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    // A method that normally carries a body says when it carries none: without a length a server
    // would wait for a body until the connection closes.
    if (!r.body && !has_length && (method == "POST" || method == "PUT" || method == "PATCH")) {
      t.header_list = curl_slist_append(t.header_list, "Content-Length: 0");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return cx_common::Ok();
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

uint64_t StagedBodyBytes() { return staged_body_bytes.load(std::memory_order_relaxed); }

TransportPtr NewCurlTransport(CurlOptions options) { return std::make_shared<CurlTransport>(std::move(options)); }

size_t RandomStart(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 source(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cx_common::SystemClock()->WallNow().time_since_epoch()).count()));
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(source);
}

Result<UrlParts> ParseUrl(std::string_view url) {
  GlobalInit();
  CurlUrlPtr u(curl_url());
  if (!u) return Fail(ErrorKind::kInvalidArgument, "out of memory");
  const std::string s(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(ErrorKind::kInvalidArgument, "invalid URL \"" + s + "\": " + curl_url_strerror(rc));
  }
  UrlParts p;
  p.scheme = LowerText(UrlPart(u.get(), CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https") {
    return Fail(ErrorKind::kInvalidArgument, "unsupported protocol scheme \"" + p.scheme + "\"");
  }
  p.host = LowerText(UrlPart(u.get(), CURLUPART_HOST));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.host.empty()) return Fail(ErrorKind::kInvalidArgument, "invalid URL \"" + s + "\": no host");
  p.port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

Result<std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  GlobalInit();
  CurlUrlPtr u(curl_url());
  if (!u) return Fail(ErrorKind::kInvalidArgument, "out of memory");
  const std::string b(base), r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return Fail(ErrorKind::kInvalidArgument, "invalid URL \"" + b + "\"");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(ErrorKind::kInvalidArgument, "invalid redirect location \"" + r + "\": " + curl_url_strerror(rc));
  }
  return UrlPart(u.get(), CURLUPART_URL);
}

}  // namespace fennic
