/*
 * Runs an in-memory message broker on a loopback port, with one thread accepting and one thread
 * per connection. Publishing stores an entry and queues its index on the topic's subscriptions;
 * the subscriber's own thread sends it on its next round. A client has to connect, subscribe and
 * grant permits, in that order, before it is given anything. An entry sent moves from pending to
 * unacked, and leaves when acknowledged or returns to pending when its consumer goes. One mutex
 * guards this state, and one condition variable wakes those waiting for counts or for connections
 * to finish.
 */
#include "testing/pemmet/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/pemmet/wire.h"

namespace testing_pemmet {

namespace pp = pemmet::proto;

namespace {

constexpr uint64_t kLedger = 12;
// Used twice: announced to clients as the largest message size, and applied to the length that an
// incoming frame declares.
constexpr uint32_t kMaxFrame = 5 * 1024 * 1024;

// The unit of delivery and acknowledgement, even when it carries several payloads. `batch` is set
// for every count but one, so an entry without payloads takes the batch path and front() is not
// called on an empty vector.
struct Entry {
  EntryId id;
  std::vector<std::string> payloads;
  bool batch = false;
};

// An index is in `pending` or in `unacked`, not in both, and in neither once acknowledged. The
// type stays -1 until the first subscriber sets it.
struct Subscription {
  int type = -1;
  std::deque<size_t> pending;         // indices into the topic's entries, in delivery order
  std::map<size_t, int> unacked;      // entry index -> connection holding it
};

// Entries are appended and not removed, which keeps the indices held by the subscriptions valid.
struct Topic {
  std::vector<Entry> entries;
  std::map<std::string, Subscription> subs;
};

pp::BaseCommand Cmd(pp::BaseCommand::Type t) {
  pp::BaseCommand c;
  c.set_type(t);
  return c;
}

}  // namespace

struct Broker::Impl {
  BrokerOptions options;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  mutable std::mutex mu;
  // Notified when entries are taken for delivery, when acknowledgements come in and when a
  // connection is done; each waiter checks its own condition again.
  mutable std::condition_variable cv;
  std::map<std::string, Topic> topics;
  std::vector<EntryId> acks;
  size_t deliveries = 0;
  std::vector<ConnectRecord> connects;
  std::vector<SubscribeRecord> subscribes;
  std::vector<std::string> lookups;
  uint64_t nextEntry = 0;
  size_t pongs = 0;
  size_t pings = 0;

  struct Conn {
    int id = 0;
    int fd = -1;
    // `closing` makes the serving loop end. `silent` keeps the socket open but stops reading and
    // writing on it, as a hung peer would.
    std::atomic<bool> closing{false};
    std::atomic<bool> silent{false};
    std::thread thread;
    // Set under mu as the serving thread finishes. Reap joins a thread only after seeing it, so
    // the join is short.
    bool done = false;
    // Under mu:
    bool connected = false;
    std::string topic, sub;
    uint64_t consumerId = 0;
    bool subscribed = false;
    int64_t permits = 0;
    // Position of this connection's record in `connects`, valid for good because that list only
    // grows.
    size_t connectIndex = 0;
  };
  std::map<int, std::shared_ptr<Conn>> conns;
  int nextConn = 0;

  void Accept() {
    while (!stop) {
      pollfd p{listenFd, POLLIN, 0};
      // Waits at most 20 ms at a time so that `stop` is noticed; a bare accept would block until
      // some client came.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      {
        std::lock_guard lock(mu);
        c->id = ++nextConn;
        conns[c->id] = c;
      }
      // The thread holds its own reference, so the Conn outlives its removal from the map while
      // Serve uses it.
      c->thread = std::thread([this, c] { Serve(*c); });
    }
  }

  // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a peer that has gone
  // an error return here instead of a SIGPIPE that would end the test process.
  static bool WriteAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // The messages this connection may be given now, as frames, taken under the lock.
  std::vector<std::string> Due(Conn& c) {
    std::vector<std::string> out;
    std::lock_guard lock(mu);
    if (!c.subscribed) return out;
    Topic& t = topics[c.topic];
    Subscription& s = t.subs[c.sub];
    while (c.permits > 0 && !s.pending.empty()) {
      const size_t idx = s.pending.front();
      s.pending.pop_front();
      const Entry& e = t.entries[idx];
      s.unacked[idx] = c.id;
      // Permits count messages, but an entry is not split, so they may go below zero: a batch of 3
      // sent on 1 permit leaves -2, and a later grant of 2 brings 0 and delivers nothing.
      c.permits -= static_cast<int64_t>(e.payloads.size());
      // Counts entries, not messages, and counts an entry again when it is given out again. This
      // happens as the entry is taken, before its frame is written.
      ++deliveries;
      auto m = Cmd(pp::BaseCommand::MESSAGE);
      m.mutable_message()->set_consumer_id(c.consumerId);
      m.mutable_message()->mutable_message_id()->set_ledgerid(e.id.ledgerId);
      m.mutable_message()->mutable_message_id()->set_entryid(e.id.entryId);
      pp::MessageMetadata md;
      md.set_producer_name("standin");
      md.set_sequence_id(e.id.entryId);
      md.set_publish_time(1);
      if (e.batch) {
        md.set_num_messages_in_batch(static_cast<int32_t>(e.payloads.size()));
        out.push_back(MessageFrame(m, md, BatchPayload(e.payloads)));
      } else {
        out.push_back(MessageFrame(m, md, e.payloads.front()));
      }
    }
    cv.notify_all();
    return out;
  }

  // Puts what `c` held unacknowledged back in front of its subscription, in entry order.
  void Release(Conn& c) {
    // The caller holds mu. The flag makes a second call do nothing, as when a consumer is closed
    // first and its connection ends later.
    if (!c.subscribed) return;
    Subscription& s = topics[c.topic].subs[c.sub];
    std::vector<size_t> back;
    for (auto it = s.unacked.begin(); it != s.unacked.end();) {
      if (it->second == c.id) {
        back.push_back(it->first);
        it = s.unacked.erase(it);
      } else {
        ++it;
      }
    }
    // Pushed from the highest index down, so the lowest ends in front: with 2 and 5 held and 7
    // pending, the queue becomes 2, 5, 7.
    for (auto it = back.rbegin(); it != back.rend(); ++it) s.pending.push_front(*it);
    c.subscribed = false;
  }

  // Handles one command; false ends the connection.
  bool Handle(Conn& c, const pp::BaseCommand& cmd, bool& awaitingAuth) {
    // Takes no lock, so it may be called with mu held or not. It only sends the error; whether the
    // connection goes on is decided by what Handle returns.
    auto fail = [&](uint64_t req, pp::ServerError err, const std::string& text) {
      auto e = Cmd(pp::BaseCommand::ERROR);
      e.mutable_error()->set_request_id(req);
      e.mutable_error()->set_error(err);
      e.mutable_error()->set_message(text);
      (void)WriteAll(c.fd, Frame(e));  // the connection ends either way
    };
    // Takes mu itself, so it must be called without it. The record is marked accepted before the
    // answer goes out, so a client that has read CONNECTED finds it so in Connects().
    auto connected = [&] {
      auto ok = Cmd(pp::BaseCommand::CONNECTED);
      ok.mutable_connected()->set_server_version("pemmet-standin");
      ok.mutable_connected()->set_protocol_version(19);
      ok.mutable_connected()->set_max_message_size(static_cast<int32_t>(kMaxFrame));
      std::lock_guard lock(mu);
      c.connected = true;
      connects[c.connectIndex].accepted = true;
      return WriteAll(c.fd, Frame(ok));
    };
    // With no token configured, any method and any data are admitted.
    auto tokenOk = [&](const std::string& method, const std::string& data) {
      return options.token.empty() || (method == "token" && data == options.token);
    };
    // The commands of this first switch are handled before the connection is accepted too; the
    // others drop through to the check that it is.
    switch (cmd.type()) {
      case pp::BaseCommand::CONNECT: {
        if (!cmd.has_connect()) return false;
        {
          std::lock_guard lock(mu);
          if (c.connected) return false;
          // Recorded before the credentials are judged, with accepted false, so refused attempts
          // show up in Connects() as well.
          connects.push_back({cmd.connect().client_version(), cmd.connect().auth_method_name(), cmd.connect().auth_data(),
                              cmd.connect().proxy_to_broker_url(), false});
          c.connectIndex = connects.size() - 1;
        }
        // With a challenge configured, the credentials sent in CONNECT are recorded but not
        // judged; the AUTH_RESPONSE decides.
        if (!options.token.empty() && options.challenge) {
          auto ch = Cmd(pp::BaseCommand::AUTH_CHALLENGE);
          ch.mutable_authchallenge()->set_server_version("pemmet-standin");
          ch.mutable_authchallenge()->mutable_challenge()->set_auth_method_name("token");
          ch.mutable_authchallenge()->mutable_challenge()->set_auth_data("token");
          awaitingAuth = true;
          return WriteAll(c.fd, Frame(ch));
        }
        if (!tokenOk(cmd.connect().auth_method_name(), cmd.connect().auth_data())) {
          fail(0, pp::AuthenticationError, "Unable to authenticate");
          return false;
        }
        return connected();
      }
      case pp::BaseCommand::AUTH_RESPONSE: {
        // An answer to no challenge ends the connection. Clearing the flag lets each challenge be
        // answered once.
        if (!awaitingAuth || !cmd.has_authresponse()) return false;
        awaitingAuth = false;
        const auto& r = cmd.authresponse().response();
        if (!tokenOk(r.auth_method_name(), r.auth_data())) {
          fail(0, pp::AuthenticationError, "Unable to authenticate");
          return false;
        }
        return connected();
      }
      case pp::BaseCommand::PING: {
        std::lock_guard lock(mu);
        ++pings;
        return WriteAll(c.fd, Frame(Cmd(pp::BaseCommand::PONG)));
      }
      case pp::BaseCommand::PONG: {
        std::lock_guard lock(mu);
        ++pongs;
        return true;
      }
      default:
        break;
    }
    {
      std::lock_guard lock(mu);
      if (!c.connected) {
        fail(0, pp::AuthenticationError, "command before CONNECT");
        return false;
      }
    }
    switch (cmd.type()) {
      case pp::BaseCommand::LOOKUP: {
        if (!cmd.has_lookuptopic()) return false;
        {
          std::lock_guard lock(mu);
          lookups.push_back(cmd.lookuptopic().topic());
        }
        auto r = Cmd(pp::BaseCommand::LOOKUP_RESPONSE);
        auto* a = r.mutable_lookuptopicresponse();
        a->set_request_id(cmd.lookuptopic().request_id());
        // A configured redirect takes precedence over `proxy`. Otherwise the broker names its own
        // address, and the proxy flag tells the client to reach it through the service URL.
        if (!options.lookupRedirect.empty()) {
          a->set_response(pp::CommandLookupTopicResponse::Redirect);
          a->set_brokerserviceurl(options.lookupRedirect);
          a->set_authoritative(true);
        } else {
          a->set_response(pp::CommandLookupTopicResponse::Connect);
          a->set_brokerserviceurl("pulsar://127.0.0.1:" + std::to_string(port));
          a->set_proxy_through_service_url(options.proxy);
        }
        return WriteAll(c.fd, Frame(r));
      }
      case pp::BaseCommand::SUBSCRIBE: {
        if (!cmd.has_subscribe()) return false;
        const auto& s = cmd.subscribe();
        std::unique_lock lock(mu);
        // Recorded before any check, so Subscribes() includes the attempts that are refused.
        subscribes.push_back({s.topic(), s.subscription(), static_cast<int>(s.subtype())});
        // Behind a proxy, a connection may subscribe only if its CONNECT named the broker it
        // wants; one that served for lookups alone named none.
        const bool refuse = !options.servesTopics || (options.proxy && connects[c.connectIndex].proxyTo.empty());
        if (refuse) {
          // Unlocked first so that the write does not hold up the other threads. Returning true
          // keeps the connection, and the client may subscribe again on it.
          lock.unlock();
          fail(s.request_id(), pp::ServiceNotReady, "topic " + s.topic() + " is not served by this broker");
          return true;
        }
        if (c.subscribed) {
          lock.unlock();
          fail(s.request_id(), pp::ConsumerBusy, "this connection holds a consumer already");
          return true;
        }
        Topic& t = topics[s.topic()];
        // A new subscription starts with nothing pending, so it gets only what is published from
        // now on. Its first subscriber fixes the type, and later ones must match it.
        auto [it, fresh] = t.subs.try_emplace(s.subscription());
        if (fresh) it->second.type = static_cast<int>(s.subtype());
        if (it->second.type != static_cast<int>(s.subtype())) {
          lock.unlock();
          fail(s.request_id(), pp::ConsumerBusy, "subscription has another type");
          return true;
        }
        c.subscribed = true;
        c.topic = s.topic();
        c.sub = s.subscription();
        c.consumerId = s.consumer_id();
        // Permits granted to an earlier consumer on this connection must not count for the new
        // one.
        c.permits = 0;
        lock.unlock();
        // No message can overtake this answer although the lock is released: Due runs on this same
        // thread, after Handle has returned.
        auto ok = Cmd(pp::BaseCommand::SUCCESS);
        ok.mutable_success()->set_request_id(s.request_id());
        return WriteAll(c.fd, Frame(ok));
      }
      case pp::BaseCommand::FLOW: {
        if (!cmd.has_flow()) return false;
        std::lock_guard lock(mu);
        // A grant for another consumer id is ignored. The new permits take effect when Serve next
        // calls Due.
        if (c.subscribed && cmd.flow().consumer_id() == c.consumerId) c.permits += cmd.flow().messagepermits();
        return true;
      }
      case pp::BaseCommand::ACK: {
        if (!cmd.has_ack()) return false;
        std::lock_guard lock(mu);
        if (!c.subscribed || cmd.ack().consumer_id() != c.consumerId) return true;
        // A shared subscription takes individual acknowledgements only.
        if (cmd.ack().ack_type() != pp::CommandAck::Individual) return false;
        Topic& t = topics[c.topic];
        Subscription& s = t.subs[c.sub];
        for (const auto& id : cmd.ack().message_id()) {
          // Every id is recorded, held or not, so a repeated acknowledgement counts again in
          // WaitForAcks.
          acks.push_back({id.ledgerid(), id.entryid()});
          // The holder is not compared, so a late acknowledgement also settles an entry that has
          // since been given to another connection.
          for (auto it = s.unacked.begin(); it != s.unacked.end(); ++it) {
            if (t.entries[it->first].id == EntryId{id.ledgerid(), id.entryid()}) {
              s.unacked.erase(it);
              break;
            }
          }
          // An entry acknowledged while waiting to be given out again is done too.
          std::erase_if(s.pending, [&](size_t idx) { return t.entries[idx].id == EntryId{id.ledgerid(), id.entryid()}; });
        }
        cv.notify_all();
        return true;
      }
      case pp::BaseCommand::CLOSE_CONSUMER: {
        if (!cmd.has_closeconsumer()) return false;
        {
          std::lock_guard lock(mu);
          // Done before the answer, so once the client reads SUCCESS its unacknowledged entries
          // are ready for others and the connection can take a new consumer.
          Release(c);
        }
        auto ok = Cmd(pp::BaseCommand::SUCCESS);
        ok.mutable_success()->set_request_id(cmd.closeconsumer().request_id());
        return WriteAll(c.fd, Frame(ok));
      }
      default:
        return true;  // commands a consumer's broker need not answer here
    }
  }

  void Serve(Conn& c) {
    std::string buf;
    bool awaitingAuth = false;
    bool alive = true;
    auto lastPing = std::chrono::steady_clock::now();
    // Each round sends what is due, then a ping if it is time, then reads. The 10 ms poll below
    // bounds how long a fresh entry or a stop request waits on an idle connection.
    while (alive && !stop && !c.closing) {
      if (c.silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (const auto& f : Due(c)) {
        // A frame that cannot be sent is not lost: Due has noted its entry as held by this
        // connection, and the Release at the end queues it again.
        if (!WriteAll(c.fd, f)) alive = false;
      }
      bool isConnected;
      {
        std::lock_guard lock(mu);
        isConnected = c.connected;
      }
      const auto now = std::chrono::steady_clock::now();
      // An interval of zero turns pings off. Pongs are counted but not waited for, so a client
      // that does not answer stays connected.
      if (options.pingInterval.count() > 0 && isConnected && now - lastPing >= options.pingInterval) {
        lastPing = now;
        if (!WriteAll(c.fd, Frame(Cmd(pp::BaseCommand::PING)))) alive = false;
      }
      pollfd p{c.fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 10);
      if (rc <= 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // One read may bring several frames or part of one. The length is four bytes, high byte
      // first, and leaves itself out: 00 00 01 02 means 258, so 262 bytes must be there.
      while (alive && buf.size() >= 4) {
        uint32_t total = 0;
        for (int i = 0; i < 4; ++i) total = (total << 8) | static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
        // Checked before waiting for the rest, so a huge length cannot make the buffer grow to
        // meet it.
        if (total > kMaxFrame) {
          alive = false;
          break;
        }
        if (buf.size() < 4 + size_t{total}) break;
        // Parsed before the erase, which would invalidate the view into buf.
        auto cmd = ReadCommand(std::string_view(buf).substr(4, total));
        buf.erase(0, 4 + size_t{total});
        if (!cmd || !Handle(c, *cmd, awaitingAuth)) alive = false;
      }
    }
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    std::lock_guard lock(mu);
    // Under the same lock as `done`: whoever sees the connection done also finds its entries back
    // in the queue.
    Release(c);
    c.done = true;
    cv.notify_all();
  }

  void Reap(bool all) {
    std::vector<std::shared_ptr<Conn>> gone;
    {
      std::unique_lock lock(mu);
      if (all) {
        // Only the connections open now are waited for: a client that dials again at once is
        // accepted while we wait, and waiting for it too would never end.
        std::vector<std::shared_ptr<Conn>> open;
        for (auto& [id, c] : conns) {
          c->closing = true;
          open.push_back(c);
        }
        // The wait gives up mu, which the serving threads need to reach `done`.
        cv.wait(lock, [&] { return std::all_of(open.begin(), open.end(), [](const auto& c) { return c->done; }); });
      }
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->second->done) {
          gone.push_back(it->second);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Joined outside the lock, so the other threads can go on using mu meanwhile.
    for (auto& c : gone) c->thread.join();
  }
};

Broker::Broker(BrokerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then tells which. The acceptor starts
  // last, since it uses the listening socket from its first step.
  addr.sin_port = 0;
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 16) != 0)
    throw std::runtime_error("pemmet stand-in: cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

Broker::~Broker() {
  impl_->stop = true;
  // Joined before Reap so that no connection can be added after Reap has listed the open ones. The
  // listening socket is closed last, because the acceptor polls it.
  impl_->acceptor.join();
  impl_->Reap(true);
  ::close(impl_->listenFd);
}

int Broker::Port() const { return impl_->port; }
std::string Broker::ServiceURL() const { return "pulsar://127.0.0.1:" + std::to_string(impl_->port); }

EntryId Broker::Publish(const std::string& topic, const std::string& payload) { return PublishBatch(topic, {payload}); }

EntryId Broker::PublishBatch(const std::string& topic, const std::vector<std::string>& payloads) {
  std::lock_guard lock(impl_->mu);
  Topic& t = impl_->topics[topic];
  // Entry numbers run across all topics. A batch of one payload is stored as a plain message.
  Entry e{EntryId{kLedger, impl_->nextEntry++}, payloads, payloads.size() != 1};
  t.entries.push_back(std::move(e));
  // Only subscriptions that exist now get the entry; with none, it is stored but delivered to
  // nobody.
  for (auto& [name, s] : t.subs) s.pending.push_back(t.entries.size() - 1);
  return t.entries.back().id;
}

// Returns when the connections open at the call have ended and their entries are queued again. The
// broker keeps listening, so clients can reconnect at once.
void Broker::DropConnections() { impl_->Reap(true); }

// Affects the connections open now; one made later is served as usual.
void Broker::Silence() {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, c] : impl_->conns) c->silent = true;
}

size_t Broker::Pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

size_t Broker::PingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

std::vector<EntryId> Broker::Acks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acks;
}

// The count runs from the broker's start, not from this call, so it may hold at once. False means
// the time ran out first.
bool Broker::WaitForAcks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->acks.size() >= n; });
}

size_t Broker::Deliveries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deliveries;
}

bool Broker::WaitForDeliveries(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->deliveries >= n; });
}

// Entries given out and not yet acknowledged, over all topics and subscriptions; those still
// pending are left out.
size_t Broker::Unacked() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [name, t] : impl_->topics)
    for (const auto& [s, sub] : t.subs) n += sub.unacked.size();
  return n;
}

std::vector<ConnectRecord> Broker::Connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

std::vector<std::string> Broker::Lookups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lookups;
}

std::vector<SubscribeRecord> Broker::Subscribes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->subscribes;
}

size_t Broker::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  // Finished connections stay in the map until the next Reap, so the size of the map would be too
  // high.
  return static_cast<size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                           [](const auto& kv) { return !kv.second->done; }));
}

}  // namespace testing_pemmet
