/*
 * Speaks the Pulsar binary protocol over plain TCP for a subscriber, without a thread of its own:
 * reading, keep-alive and reconnecting happen inside the caller's Receive. Create checks the
 * service URL, Subscribe makes the first connection (CONNECT, LOOKUP, SUBSCRIBE, FLOW), Receive
 * turns MESSAGE frames into queued messages and hands them out one at a time, and Acknowledge
 * answers for them. The queue, the batch flags and the permit count belong to one connection and
 * go with it. Nothing here is locked, so a consumer is for one thread at a time.
 */
#include "lister/pkg/pemmet/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "framework/cx_common/clock.h"
#include "lister/pkg/pemmet/frame.h"

namespace lister::pemmet {

namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_common::Fail;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kClientVersion = "kevrane-pemmet-1";
constexpr int32_t kProtocolVersion = 19;
constexpr std::string_view kTokenMethod = "token";

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Milliseconds to pass to poll: 30 s left gives 50, 20 ms left gives 20. A deadline already past
// gives 0, because a negative timeout would make poll wait without end.
int PollMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - cx_common::SystemClock()->Now()).count();
  // Short slices, so that a cancelled context is seen soon while waiting.
  return static_cast<int>(std::clamp<int64_t>(left, 0, 50));
}

// One TCP connection to the broker with a read buffer for whole frames.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Tries the addresses of one host in the resolver's order. A failed resolution and a list with
  // no usable address both come back as kUnavailable, the latter with the text of the last
  // failure.
  static cx_common::Result<std::unique_ptr<Conn>> Open(const Client::Host& h, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Resolution runs before the deadline is set, so its time is not counted in `timeout`.
    if (int rc = ::getaddrinfo(h.host.c_str(), h.port.c_str(), &hints, &res); rc != 0)
      return Fail(ErrorKind::kUnavailable, "resolve " + h.host + ": " + gai_strerror(rc));
    std::string last = "no address";
    const auto deadline = cx_common::SystemClock()->Now() + timeout;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      // The socket stays non-blocking for its whole life: connect returns EINPROGRESS, and Write
      // and Read rely on EAGAIN to get back to their deadline checks.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - cx_common::SystemClock()->Now()).count();
        rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (rc == 0) {
          last = "connect timed out";
        } else if (rc > 0) {
          // A ready socket only says that the attempt is over. SO_ERROR tells how it ended, with 0
          // for success.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) {
            rc = 0;
          } else {
            last = std::strerror(err);
            rc = -1;
          }
        } else {
          last = std::strerror(errno);
        }
        if (rc != 0) rc = -1;
      } else if (rc != 0) {
        last = std::strerror(errno);
      }
      if (rc == 0) {
        ::freeaddrinfo(res);
        auto c = std::unique_ptr<Conn>(new Conn());
        // From here the Conn owns the descriptor and closes it in its destructor.
        c->fd_ = fd;
        return c;
      }
      ::close(fd);
    }
    ::freeaddrinfo(res);
    return Fail(ErrorKind::kUnavailable, "connect " + h.host + ":" + h.port + ": " + last);
  }

  // Sends all of `data`, in as many pieces as the socket takes. After a failure part of a frame
  // may already be out, so the stream cannot be used for another command; Send therefore drops the
  // connection.
  cx_common::Status Write(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process; with it the call fails with EPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (cx_common::SystemClock()->Now() >= deadline) return Fail(ErrorKind::kDeadline, "write to the broker timed out");
        pollfd p{fd_, POLLOUT, 0};
        (void)::poll(&p, 1, PollMillis(deadline));  // the loop checks the deadline and retries
        continue;
      }
      return Fail(ErrorKind::kUnavailable, std::string("write to the broker: ") + std::strerror(errno));
    }
    return cx_common::Ok();
  }

  // The next whole frame, or kDeadline when none is complete by `deadline` (what came of it
  // stays buffered), or the context's error.
  cx_common::Result<Frame> Read(const cx_common::ContextPtr& ctx, Clock::time_point deadline) {
    for (;;) {
      // The buffer comes first: one recv can bring several frames, and the later ones would
      // otherwise wait for new bytes on the socket.
      if (auto f = Take()) return std::move(*f);
      if (ctx && ctx->Done()) return std::unexpected(ctx->Err().error());
      // The socket is looked at once more after the deadline, so that bytes that came in while
      // nobody read are never taken for silence.
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, PollMillis(deadline));
      if (rc < 0 && errno != EINTR) return Fail(ErrorKind::kUnavailable, std::string("poll: ") + std::strerror(errno));
      if (rc <= 0) {
        if (cx_common::SystemClock()->Now() >= deadline) return Fail(ErrorKind::kDeadline, "no frame from the broker in time");
        continue;
      }
      // A frame may be larger than the chunk; buf_ grows over several rounds until Take finds it
      // whole.
      char chunk[64 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return Fail(ErrorKind::kUnavailable, "the broker closed the connection");
      if (n < 0) {
        // The socket may have nothing to read even after poll reported it ready, so this is a
        // reason to wait again and not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return Fail(ErrorKind::kUnavailable, std::string("read from the broker: ") + std::strerror(errno));
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  Conn() = default;

  // Cuts one frame off the front of buf_. A frame is a 4-byte big-endian length, which does not
  // count itself, and that many bytes: 00 00 01 02 means 258, so 262 bytes must be buffered. An
  // empty optional means "not complete yet"; an error inside it means the stream cannot be read
  // on.
  std::optional<cx_common::Result<Frame>> Take() {
    if (buf_.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
    const uint32_t total = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    // Checked before waiting for the body, so that a wrong length cannot make the buffer grow
    // without limit. The bytes stay in buf_, so another Read would fail the same way; Receive
    // drops the connection instead.
    if (total > kMaxFrameSize)
      return cx_common::Result<Frame>(Fail(ErrorKind::kInvalidArgument, "queue frame of " + std::to_string(total) + " bytes"));
    if (buf_.size() < 4 + size_t{total}) return std::nullopt;
    // Decoding comes before the erase because the view points into buf_. The frame is removed even
    // when decoding fails.
    auto f = DecodeFrame(std::string_view(buf_).substr(4, total));
    buf_.erase(0, 4 + size_t{total});
    return f;
  }

  int fd_ = -1;
  std::string buf_;
};

proto::BaseCommand Command(proto::BaseCommand::Type type) {
  proto::BaseCommand c;
  c.set_type(type);
  return c;
}

// Keeps refused credentials (kPermission) apart from other refusals (kPeerStatus). The text reads
// like "subscribe to t refused by the broker: ConsumerBusy: reason", without the last part when
// the broker sent no message.
Error ServerErrorOf(const proto::CommandError& e, std::string_view during) {
  const std::string text = std::string(during) + " refused by the broker: " + proto::ServerError_Name(e.error()) +
                           (e.message().empty() ? "" : ": " + e.message());
  if (e.error() == proto::AuthenticationError || e.error() == proto::AuthorizationError)
    return Error(ErrorKind::kPermission, text);
  return Error(ErrorKind::kPeerStatus, text);
}

// Text for error messages, as ledger:entry:batch index:partition; "7:42:3:-1" is the message at
// index 3 of a batch, with partition -1.
std::string IdText(const MessageId& id) {
  return std::to_string(id.ledgerId) + ":" + std::to_string(id.entryId) + ":" + std::to_string(id.batchIndex) + ":" +
         std::to_string(id.partition);
}

}  // namespace

namespace {

// "pulsar://host:port[,host:port...]"; a host without a port takes the broker's default 6650.
cx_common::Result<std::vector<Client::Host>> ParseServiceURL(std::string_view text) {
  // Used for the configured URL and for the broker URLs in lookup answers, so both obey the same
  // rules.
  std::string url = Trim(text);
  constexpr std::string_view plain = "pulsar://";
  if (url.starts_with("pulsar+ssl://"))
    return Fail(ErrorKind::kInvalidArgument, "queue service URL " + url + ": TLS connections are not supported by this client");
  if (!url.starts_with(plain))
    return Fail(ErrorKind::kInvalidArgument, "queue service URL \"" + url + "\" does not start with " + std::string(plain));
  std::string rest = url.substr(plain.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::vector<Client::Host> hosts;
  size_t at = 0;
  // `at` moves past the end only after a part without a comma behind it. So "a,b" gives two hosts,
  // while "a," gives a second, empty part and is refused, as is a URL with no host at all.
  while (at <= rest.size()) {
    size_t comma = rest.find(',', at);
    std::string part = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? rest.size() + 1 : comma + 1;
    if (part.empty()) return Fail(ErrorKind::kInvalidArgument, "queue service URL " + url + ": empty host");
    Client::Host h;
    // An IPv6 address must be in brackets, since its own colons would be taken for the port
    // separator: "[::1]:6651" gives host ::1 and port 6651.
    if (part.front() == '[') {
      size_t close = part.find(']');
      if (close == std::string::npos) return Fail(ErrorKind::kInvalidArgument, "queue service URL " + url + ": bad host " + part);
      h.host = part.substr(1, close - 1);
      std::string tail = part.substr(close + 1);
      h.port = tail.starts_with(":") ? tail.substr(1) : "6650";
    } else if (size_t colon = part.rfind(':'); colon != std::string::npos) {
      h.host = part.substr(0, colon);
      h.port = part.substr(colon + 1);
    } else {
      h.host = part;
      h.port = "6650";
    }
    if (h.host.empty() || h.port.empty() || h.port.find_first_not_of("0123456789") != std::string::npos)
      return Fail(ErrorKind::kInvalidArgument, "queue service URL " + url + ": bad host " + part);
    hosts.push_back(std::move(h));
  }
  return hosts;
}

}  // namespace

// All that a Consumer knows. Client, topic, subscription, counters and retry times last across
// reconnections; pending, batches, used, lastHeard and pinged describe the current connection. A
// null `conn` means disconnected, and the next Receive that has to wait for a message connects
// again.
struct Consumer::State {
  std::shared_ptr<Client> client;
  std::string topic;
  std::string subscription;
  SubscriptionType type = SubscriptionType::kShared;

  std::unique_ptr<Conn> conn;
  // Number of the current or latest connection, 1 for the first. It is stamped on each message and
  // not reset by Drop, so Acknowledge can tell messages of an earlier connection.
  uint64_t connection = 0;
  // Goes up with each request and is not reset on reconnecting; an answer is matched to its
  // request by it.
  uint64_t requestId = 0;
  // Each connection carries one consumer, so a fixed id is enough.
  static constexpr uint64_t kConsumerId = 1;
  std::deque<Message> pending;
  // Messages used up since the last FLOW, that is, permits not yet given back to the broker.
  uint32_t used = 0;
  // Messages of each batch entry acknowledged so far, for the current connection.
  std::map<std::pair<int64_t, int64_t>, std::vector<bool>> batches;
  // The latest wait between connection attempts; zero after a success, so the next loss starts
  // again from the shortest pause.
  std::chrono::milliseconds pause{0};
  Clock::time_point nextTry{};
  Clock::time_point lastHeard{};
  bool pinged = false;
  // Why the latest reconnect failed, kept only to explain a timeout of Receive.
  std::optional<Error> lastFailure;

  const ClientOptions& opt() const { return client->options(); }

  // Closes the connection and forgets what came over it. Messages still in `pending` are
  // unacknowledged and could not be acknowledged on another connection, so they must not be handed
  // out later. Does nothing when already disconnected.
  void Drop(const Error& why) {
    if (!conn) return;
    opt().logger.Warn("pemmet connection lost", {cx_logger::String("topic", topic), cx_logger::String("error", why.Text())});
    conn.reset();
    pending.clear();
    batches.clear();
    used = 0;
  }

  // For commands after the handshake. A failed write leaves `conn` null, which the loop in Receive
  // notices, so callers there may ignore the status. The handshake writes to its Conn directly,
  // because `conn` is not set yet.
  cx_common::Status Send(const proto::BaseCommand& c) {
    if (!conn) return Fail(ErrorKind::kUnavailable, "not connected to the broker");
    auto st = conn->Write(EncodeCommand(c), cx_common::SystemClock()->Now() + opt().operationTimeout);
    if (!st) Drop(st.error());
    return st;
  }

  // Waits during a handshake for the answer that `accept` takes; PINGs are answered meanwhile.
  template <typename Accept>
  cx_common::Status Await(const cx_common::ContextPtr& ctx, Conn& c, Clock::time_point deadline, std::string_view during,
                          Accept accept) {
    // `accept` returns an empty optional to go on waiting and a status to end the wait. Frames it
    // does not take are thrown away, so no message may be due while this runs.
    for (;;) {
      auto f = c.Read(ctx, deadline);
      if (!f) {
        if (f.error().Kind() == ErrorKind::kDeadline)
          return Fail(ErrorKind::kDeadline, std::string(during) + ": no answer from the broker in time");
        return Fail(Error(f.error().Kind(), std::string(during) + ": " + f.error().Text()));
      }
      if (!f->known) continue;
      if (f->command.type() == proto::BaseCommand::PING) {
        if (auto st = c.Write(EncodeCommand(Command(proto::BaseCommand::PONG)), deadline); !st) return st;
        continue;
      }
      std::optional<cx_common::Status> done = accept(*f);
      if (done) return *done;
    }
  }

  // Opens, greets, looks up and subscribes, in that order, and sets `conn` only when all of it
  // worked, so a failure halfway leaves the state disconnected. Only a host that cannot be opened
  // makes it go on to the next one.
  cx_common::Status Connect(const cx_common::ContextPtr& ctx) {
    Error last(ErrorKind::kUnavailable, "no broker address");
    for (const auto& h : client->hosts()) {
      auto c = Conn::Open(h, opt().connectionTimeout);
      if (!c) {
        last = c.error();
        continue;
      }
      // From here on the broker has answered: its refusal is the error, not a host to skip.
      if (auto st = Hello(ctx, **c, ""); !st) return st;
      // Lookup takes over the connection and gives back either the same one or another; the one
      // not needed is closed.
      auto served = Lookup(ctx, std::move(*c), h);
      if (!served) return std::unexpected(served.error());
      if (auto st = SubscribeOn(ctx, *served->conn); !st) return st;
      conn = std::move(served->conn);
      // Counted only after the subscription is accepted, and before a message can be read and
      // stamped with it.
      ++connection;
      lastHeard = cx_common::SystemClock()->Now();
      pinged = false;
      pending.clear();
      batches.clear();
      used = 0;
      opt().logger.Info("pemmet connected", {cx_logger::String("host", served->at.host + ":" + served->at.port),
                                             cx_logger::String("topic", topic),
                                             cx_logger::Int("connection", static_cast<int64_t>(connection))});
      return cx_common::Ok();
    }
    return Fail(last);
  }

  // CONNECT with the token, answered by CONNECTED; `proxyTo` asks a proxy to forward the
  // connection to that broker.
  cx_common::Status Hello(const cx_common::ContextPtr& ctx, Conn& c, const std::string& proxyTo) {
    const auto deadline = cx_common::SystemClock()->Now() + opt().operationTimeout;
    auto cmd = Command(proto::BaseCommand::CONNECT);
    auto* connect = cmd.mutable_connect();
    connect->set_client_version(kClientVersion);
    connect->set_protocol_version(kProtocolVersion);
    // Without a token no authentication fields are sent, and the broker decides whether that will
    // do.
    if (!opt().token.empty()) {
      connect->set_auth_method_name(std::string(kTokenMethod));
      connect->set_auth_data(opt().token);
    }
    if (!proxyTo.empty()) connect->set_proxy_to_broker_url(proxyTo);
    if (auto st = c.Write(EncodeCommand(cmd), deadline); !st) return st;
    return Await(ctx, c, deadline, "connect", [&](const Frame& f) -> std::optional<cx_common::Status> {
      switch (f.command.type()) {
        case proto::BaseCommand::CONNECTED:
          return cx_common::Ok();
        // No request id to compare here: CONNECT carries none, and it is the first command on the
        // connection.
        case proto::BaseCommand::ERROR:
          return Fail(ServerErrorOf(f.command.error(), "connect"));
        // The broker may ask for the credentials again before it accepts. The same token is sent,
        // and the wait goes on under the same deadline until CONNECTED or ERROR.
        case proto::BaseCommand::AUTH_CHALLENGE: {
          auto reply = Command(proto::BaseCommand::AUTH_RESPONSE);
          auto* r = reply.mutable_authresponse();
          r->set_client_version(kClientVersion);
          r->set_protocol_version(kProtocolVersion);
          r->mutable_response()->set_auth_method_name(std::string(kTokenMethod));
          r->mutable_response()->set_auth_data(opt().token);
          if (auto w = c.Write(EncodeCommand(reply), deadline); !w) return w;
          return std::nullopt;
        }
        default:
          return std::nullopt;
      }
    });
  }

  struct Served {
    std::unique_ptr<Conn> conn;  // connected to the broker that serves the topic
    Client::Host at;
  };

  // Asks which broker serves the topic, following redirects, and returns a connection to it:
  // the one asked when it serves the topic itself.
  cx_common::Result<Served> Lookup(const cx_common::ContextPtr& ctx, std::unique_ptr<Conn> c, Client::Host at) {
    constexpr int kMaxRedirects = 8;
    bool authoritative = false;
    // Hops 0 to 8 allow nine questions: eight redirects are followed up, and a ninth ends in the
    // error below.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      const auto deadline = cx_common::SystemClock()->Now() + opt().operationTimeout;
      // A new id for each hop, so that a late answer to an earlier question on the same connection
      // is not taken for this one.
      const uint64_t req = ++requestId;
      auto cmd = Command(proto::BaseCommand::LOOKUP);
      cmd.mutable_lookuptopic()->set_topic(topic);
      cmd.mutable_lookuptopic()->set_request_id(req);
      cmd.mutable_lookuptopic()->set_authoritative(authoritative);
      if (auto st = c->Write(EncodeCommand(cmd), deadline); !st) return std::unexpected(st.error());
      proto::CommandLookupTopicResponse answer;
      auto st = Await(ctx, *c, deadline, "lookup of " + topic, [&](const Frame& f) -> std::optional<cx_common::Status> {
        if (f.command.type() == proto::BaseCommand::LOOKUP_RESPONSE && f.command.lookuptopicresponse().request_id() == req) {
          answer = f.command.lookuptopicresponse();
          return cx_common::Ok();
        }
        if (f.command.type() == proto::BaseCommand::ERROR && f.command.error().request_id() == req)
          return Fail(ServerErrorOf(f.command.error(), "lookup of " + topic));
        return std::nullopt;
      });
      if (!st) return std::unexpected(st.error());
      // A failed lookup arrives as a LOOKUP_RESPONSE and not as an ERROR. It is put into a
      // CommandError so that it gets the same error kinds and text.
      if (answer.response() == proto::CommandLookupTopicResponse::Failed) {
        proto::CommandError e;
        e.set_error(answer.error());
        e.set_message(answer.message());
        return std::unexpected(ServerErrorOf(e, "lookup of " + topic));
      }
      const std::string url = answer.brokerserviceurl();
      auto hosts = ParseServiceURL(url);
      if (!hosts || hosts->size() != 1)
        return Fail(ErrorKind::kPeerStatus, "lookup of " + topic + " named the broker \"" + url + "\", which this client cannot reach");
      const Client::Host next = hosts->front();
      if (answer.response() == proto::CommandLookupTopicResponse::Connect) {
        if (answer.proxy_through_service_url()) {
          // The service URL is a proxy: a connection of its own, forwarded to that broker.
          auto p = Conn::Open(at, opt().connectionTimeout);
          if (!p) return std::unexpected(p.error());
          if (auto h = Hello(ctx, **p, url); !h) return std::unexpected(h.error());
          return Served{std::move(*p), at};
        }
        // The connection in hand already leads to the serving broker, so no second handshake is
        // needed. The comparison is by text: two names for one machine only cost a new connection.
        if (next.host == at.host && next.port == at.port) return Served{std::move(c), at};
        auto d = Conn::Open(next, opt().connectionTimeout);
        if (!d) return std::unexpected(d.error());
        if (auto h = Hello(ctx, **d, ""); !h) return std::unexpected(h.error());
        return Served{std::move(*d), next};
      }
      // Redirect: ask the named broker, as it says.
      authoritative = answer.authoritative();
      // Sent back to the same broker: ask again on this connection, with the flag just taken over.
      if (next.host == at.host && next.port == at.port) continue;
      auto d = Conn::Open(next, opt().connectionTimeout);
      if (!d) return std::unexpected(d.error());
      if (auto h = Hello(ctx, **d, ""); !h) return std::unexpected(h.error());
      // The assignment closes the old connection. `at` must change with it, since later answers
      // are compared with it and it is returned as the broker's address.
      c = std::move(*d);
      at = next;
    }
    return Fail(ErrorKind::kPeerStatus, "lookup of " + topic + ": more than " + std::to_string(kMaxRedirects) + " redirects");
  }

  // Subscribes and then grants the first permits. The order matters: the broker sends no message
  // before it has a FLOW, so none can arrive while Await is throwing away frames it does not know.
  cx_common::Status SubscribeOn(const cx_common::ContextPtr& ctx, Conn& c) {
    const auto deadline = cx_common::SystemClock()->Now() + opt().operationTimeout;
    const uint64_t req = ++requestId;
    auto sub = Command(proto::BaseCommand::SUBSCRIBE);
    auto* s = sub.mutable_subscribe();
    s->set_topic(topic);
    s->set_subscription(subscription);
    // The cast needs SubscriptionType to have the same numbers as the protocol's SubType.
    s->set_subtype(static_cast<proto::CommandSubscribe::SubType>(type));
    s->set_consumer_id(kConsumerId);
    s->set_request_id(req);
    if (auto w = c.Write(EncodeCommand(sub), deadline); !w) return w;
    auto st = Await(ctx, c, deadline, "subscribe", [&](const Frame& f) -> std::optional<cx_common::Status> {
      if (f.command.type() == proto::BaseCommand::SUCCESS && f.command.success().request_id() == req)
        return cx_common::Ok();
      if (f.command.type() == proto::BaseCommand::ERROR && f.command.error().request_id() == req)
        return Fail(ServerErrorOf(f.command.error(), "subscribe to " + topic));
      return std::nullopt;
    });
    if (!st) return st;
    auto flow = Command(proto::BaseCommand::FLOW);
    flow.mutable_flow()->set_consumer_id(kConsumerId);
    // Permits for a full queue; Receive gives them back in portions as messages are handed out.
    flow.mutable_flow()->set_messagepermits(opt().receiverQueueSize);
    return c.Write(EncodeCommand(flow), deadline);
  }

  // Turns one MESSAGE frame into the messages it carries.
  cx_common::Status Accept(const Frame& f) {
    // Checks and splits everything before the first push, so an error leaves `pending` and
    // `batches` as they were. Batch index -1 marks the id of the whole entry.
    const auto& m = f.command.message();
    MessageId base{static_cast<int64_t>(m.message_id().ledgerid()), static_cast<int64_t>(m.message_id().entryid()), -1,
                   m.message_id().partition()};
    if (!f.metadata) return Fail(ErrorKind::kInvalidArgument, "message " + IdText(base) + " came without metadata");
    const auto& md = *f.metadata;
    if (md.compression() != proto::NONE)
      return Fail(ErrorKind::kInvalidArgument, "message " + IdText(base) + " is compressed with " +
                                                   proto::CompressionType_Name(md.compression()) +
                                                   ", which this client does not read");
    if (md.encryption_keys_size() > 0)
      return Fail(ErrorKind::kInvalidArgument, "message " + IdText(base) + " is encrypted");
    // The presence of the field decides, not its value: a batch of one still has its message
    // wrapped with metadata of its own and must be split.
    if (!md.has_num_messages_in_batch()) {
      pending.push_back(Message{base, f.payload, 1, connection});
      return cx_common::Ok();
    }
    auto entries = SplitBatch(f.payload, md.num_messages_in_batch());
    if (!entries) return Fail(Error(entries.error().Kind(), "message " + IdText(base) + ": " + entries.error().Text()));
    const int32_t n = static_cast<int32_t>(entries->size());
    // One flag for each message of the entry. If the same entry comes again on this connection,
    // assign starts it afresh with all flags false.
    auto& acked = batches[{base.ledgerId, base.entryId}];
    acked.assign(static_cast<size_t>(n), false);
    // With three messages of which the second is compacted out, `pending` gets indexes 0 and 2 and
    // the flags start as false, true, false; acknowledging 0 and 2 then completes the entry.
    for (int32_t i = 0; i < n; ++i) {
      MessageId id = base;
      id.batchIndex = i;
      // Compacted-out entries are not handed out but count as done for the batch's ack.
      if ((*entries)[static_cast<size_t>(i)].metadata.compacted_out()) {
        acked[static_cast<size_t>(i)] = true;
        continue;
      }
      pending.push_back(Message{id, std::move((*entries)[static_cast<size_t>(i)].payload), n, connection});
    }
    return cx_common::Ok();
  }
};

// Checks the settings without opening a connection, so a bad URL fails here and an unreachable
// broker only in Subscribe.
cx_common::Result<std::shared_ptr<Client>> Client::Create(ClientOptions options) {
  auto hosts = ParseServiceURL(options.serviceURL);
  if (!hosts) return std::unexpected(hosts.error());
  if (!options.token.empty()) {
    for (const auto& h : *hosts) {
      const bool loopback = h.host == "localhost" || h.host == "::1" || h.host.starts_with("127.");
      // This client speaks no TLS: said once, so that a token crossing a network is a choice seen.
      if (!loopback)
        options.logger.Warn("pemmet token sent without TLS", {cx_logger::String("host", h.host + ":" + h.port)});
    }
  }
  // With a first grant of zero permits the broker would never send a message.
  if (options.receiverQueueSize == 0) options.receiverQueueSize = 1;
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*hosts)));
}

// Connects before it returns. A failure of this first attempt goes straight to the caller without
// a retry; later losses are repaired inside Receive.
cx_common::Result<std::unique_ptr<Consumer>> Client::Subscribe(const cx_common::ContextPtr& ctx, const std::string& topic,
                                                                const std::string& subscription, SubscriptionType type) {
  auto state = std::make_unique<Consumer::State>();
  // The consumer keeps its client alive: the client's settings serve every reconnection.
  state->client = std::shared_ptr<Client>(new Client(options_, hosts_));
  state->topic = topic;
  state->subscription = subscription;
  state->type = type;
  if (auto st = state->Connect(ctx); !st) return std::unexpected(st.error());
  return std::unique_ptr<Consumer>(new Consumer(std::move(state)));
}

Consumer::Consumer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is a complete type, because unique_ptr needs that to delete it.
Consumer::~Consumer() = default;

const std::string& Consumer::topic() const { return state_->topic; }
uint64_t Consumer::Connections() const { return state_->connection; }

// Closes the socket but does not end the consumer: the next Receive that has to wait connects
// again. Messages already handed out can no longer be acknowledged.
void Consumer::Disconnect() { state_->Drop(Error(ErrorKind::kCancelled, "closed by the consumer")); }

// Each round does one step and starts over, so the context and the deadline are checked again
// between steps. Messages already queued come first, even when the context is done or the timeout
// is zero; with a zero timeout and an empty queue, neither a read nor a reconnect is tried.
cx_common::Result<Message> Consumer::Receive(const cx_common::ContextPtr& ctx, std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = cx_common::SystemClock()->Now() + timeout;
  for (;;) {
    if (!s.pending.empty()) {
      Message m = std::move(s.pending.front());
      s.pending.pop_front();
      // Permits go back in portions of half the queue, so the broker can go on sending without a
      // FLOW for each message: with a queue of 10, every fifth message grants 5 more. The max
      // keeps a queue of 1 working, where half would be 0.
      if (++s.used >= std::max<uint32_t>(1, s.opt().receiverQueueSize / 2)) {
        auto flow = Command(proto::BaseCommand::FLOW);
        flow.mutable_flow()->set_consumer_id(State::kConsumerId);
        flow.mutable_flow()->set_messagepermits(s.used);
        s.used = 0;
        // A failed grant drops the connection; the message in hand is still good to use.
        (void)s.Send(flow);
      }
      return m;
    }
    if (ctx && ctx->Done()) return std::unexpected(ctx->Err().error());
    if (cx_common::SystemClock()->Now() >= deadline) {
      std::string why = "no message within " + std::to_string(timeout.count()) + " ms";
      if (!s.conn && s.lastFailure) why += " (not connected: " + s.lastFailure->Text() + ")";
      return Fail(ErrorKind::kDeadline, why);
    }
    if (!s.conn) {
      // After a failed attempt, wait for the next try or for the deadline, whichever is earlier;
      // the loop then connects or reports the timeout.
      if (cx_common::SystemClock()->Now() < s.nextTry) {
        if (ctx) {
          ctx->WaitUntil(std::min(s.nextTry, deadline));
        } else {
          std::this_thread::sleep_until(std::min(s.nextTry, deadline));
        }
        continue;
      }
      if (auto st = s.Connect(ctx); !st) {
        s.lastFailure = st.error();
        // The pause doubles from reconnectPause up to maxReconnectPause. Starting from zero with a
        // reconnectPause of 100 ms, it goes 100, 200, 400 and so on.
        s.pause = std::min(s.opt().maxReconnectPause, std::max(s.opt().reconnectPause, s.pause * 2));
        s.nextTry = cx_common::SystemClock()->Now() + s.pause;
        s.opt().logger.Warn("pemmet reconnect failed", {cx_logger::String("topic", s.topic),
                                                        cx_logger::String("error", st.error().Text())});
        continue;
      }
      s.pause = std::chrono::milliseconds{0};
      s.lastFailure.reset();
    }
    const auto keepAlive = s.opt().keepAliveInterval;
    // Both limits count from the last frame heard. With an interval of 30 s, a PING is due after
    // 30 s of silence and the connection is given up after 60 s.
    const auto silentUntil = s.lastHeard + (s.pinged ? 2 * keepAlive : keepAlive);
    auto f = s.conn->Read(ctx, std::min(deadline, silentUntil));
    if (!f) {
      // Read also stops at the caller's own deadline, so kDeadline alone does not prove silence;
      // the time has to be compared as well.
      if (f.error().Kind() == ErrorKind::kDeadline && cx_common::SystemClock()->Now() >= silentUntil) {
        if (s.pinged) {
          s.Drop(Error(ErrorKind::kUnavailable, "no answer from the broker for " +
                                                    std::to_string((2 * keepAlive).count()) + " ms"));
        } else {
          s.pinged = true;
          (void)s.Send(Command(proto::BaseCommand::PING));  // a failed write drops the connection
        }
        continue;
      }
      // Nothing is wrong with the connection; the checks at the top of the loop return the right
      // error or go on.
      if (f.error().Kind() == ErrorKind::kDeadline || f.error().Kind() == ErrorKind::kCancelled) continue;
      // What is left is a broken connection or a stream that cannot be decoded. Neither can be
      // read on, so the next round connects again.
      s.Drop(f.error());
      continue;
    }
    // Any whole frame proves that the broker is alive, even one of an unknown type, so PONG needs
    // no case of its own below.
    s.lastHeard = cx_common::SystemClock()->Now();
    s.pinged = false;
    if (!f->known) continue;
    switch (f->command.type()) {
      case proto::BaseCommand::PING:
        (void)s.Send(Command(proto::BaseCommand::PONG));  // a failed answer drops the connection
        break;
      case proto::BaseCommand::MESSAGE:
        // A message that cannot be read goes to the caller as an error, but the connection stays
        // up and later messages can still be received.
        if (auto st = s.Accept(*f); !st) {
          ++s.used;  // the broker counted it against the permits
          return std::unexpected(st.error());
        }
        break;
      // The socket may still be open, but its only consumer is gone, so the connection is dropped
      // and the subscription made anew.
      case proto::BaseCommand::CLOSE_CONSUMER:
        s.Drop(Error(ErrorKind::kUnavailable, "the broker closed the consumer"));
        break;
      // No request is being waited for here, so the error is logged and receiving goes on.
      case proto::BaseCommand::ERROR:
        s.opt().logger.Warn("pemmet broker error", {cx_logger::String("topic", s.topic),
                                                    cx_logger::String("error", ServerErrorOf(f->command.error(), "request").Text())});
        break;
      default:
        break;
    }
  }
}

// Acknowledges one message. The broker is told about whole entries only, so a message of a batch
// just sets its flag, and the last one missing sends the ACK. For a batch of three, the first two
// calls return Ok without sending anything. If the connection goes before the third, the flags are
// lost and the whole batch can come again.
cx_common::Status Consumer::Acknowledge(const Message& message) {
  State& s = *state_;
  if (!s.conn || message.connection != s.connection)
    return Fail(ErrorKind::kUnavailable, "message " + IdText(message.id) +
                                             ": its connection is gone, the broker delivers it again");
  MessageId id = message.id;
  // A batch of one has batchSize 1 but index 0, so the index has to be tested too.
  if (message.batchSize > 1 || id.batchIndex >= 0) {
    auto it = s.batches.find({id.ledgerId, id.entryId});
    if (it == s.batches.end() || id.batchIndex < 0 || static_cast<size_t>(id.batchIndex) >= it->second.size())
      return Fail(ErrorKind::kInvalidArgument, "message " + IdText(id) + " belongs to no batch in hand");
    it->second[static_cast<size_t>(id.batchIndex)] = true;
    if (!std::all_of(it->second.begin(), it->second.end(), [](bool b) { return b; })) return cx_common::Ok();
    // Erased before the ACK is sent: acknowledging a message of this entry again then fails with
    // kInvalidArgument. If the send fails, the connection is dropped and all flags go with it
    // anyway.
    s.batches.erase(it);
    id.batchIndex = -1;
  }
  auto ack = Command(proto::BaseCommand::ACK);
  auto* a = ack.mutable_ack();
  a->set_consumer_id(State::kConsumerId);
  a->set_ack_type(proto::CommandAck::Individual);
  auto* mid = a->add_message_id();
  mid->set_ledgerid(static_cast<uint64_t>(id.ledgerId));
  mid->set_entryid(static_cast<uint64_t>(id.entryId));
  // -1 stands for no partition and is left out of the command.
  if (id.partition != -1) mid->set_partition(id.partition);
  return s.Send(ack);
}

}  // namespace lister::pemmet
