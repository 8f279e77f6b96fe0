// A broker stand-in of the queue's binary protocol on a loopback port, for the consumer's and
// the incremental lister's tests: it checks the token of CONNECT, takes SUBSCRIBE, FLOW and ACK,
// hands out scripted messages within the permits granted, keeps what is delivered and not yet
// acknowledged, and gives it out again when the connection that held it is gone.
//
// It shares nothing with the client it judges but the generated schema of the commands: frames,
// checksums and batches are written and read by its own code here.
//
// Subscriptions start, as the broker's default does, at the end of the topic: messages published
// before the first SUBSCRIBE of a subscription are not delivered to it. All methods are safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_pemmet {

struct BrokerOptions {
  // The token CONNECT must carry with the "token" method; empty: any client is taken.
  std::string token{};
  // Ask for the token with AUTH_CHALLENGE after CONNECT, as brokers with refreshable
  // authentication do; the client's AUTH_RESPONSE must carry the token.
  bool challenge = false;
  // The broker's own keep-alive: a PING to every connected client this often (zero: never).
  std::chrono::milliseconds pingInterval{0};
  // LOOKUP: answered "Connect" to this broker itself unless `lookupRedirect` names another
  // broker's URL (then "Redirect" there, authoritative). With `proxy` the answer says to go
  // through the service URL, and CONNECT must then name the broker to forward to.
  std::string lookupRedirect{};
  bool proxy = false;
  // False: SUBSCRIBE is refused with ServiceNotReady, as by a broker that does not own the topic.
  bool servesTopics = true;
};

struct EntryId {
  uint64_t ledgerId = 0;
  uint64_t entryId = 0;
  bool operator==(const EntryId&) const = default;
};

struct ConnectRecord {
  std::string clientVersion;
  std::string authMethod;
  std::string authData;
  std::string proxyTo;
  bool accepted = false;
};

struct SubscribeRecord {
  std::string topic;
  std::string subscription;
  int subType = -1;
};

class Broker {
 public:
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int Port() const;
  // "pulsar://127.0.0.1:<port>".
  std::string ServiceURL() const;

  // Appends one message to `topic` (the full name, "persistent://..."), for every subscription
  // of it; returns the entry's id.
  EntryId Publish(const std::string& topic, const std::string& payload);
  // One entry holding the payloads as a batch.
  EntryId PublishBatch(const std::string& topic, const std::vector<std::string>& payloads);

  // Closes every client connection; what they held unacknowledged goes back to the front of
  // their subscriptions. Returns once every connection is torn down.
  void DropConnections();

  // The connections open now stop reading and answering but stay open, as those of a broker
  // that died without closing them; later connections are served as before.
  void Silence();
  // PONGs the clients sent for the broker's PINGs, and PINGs the clients sent.
  size_t Pongs() const;
  size_t PingsReceived() const;

  // Entries acknowledged so far, in the order of their acknowledgement (a repeat counts again).
  std::vector<EntryId> Acks() const;
  // Waits until at least `n` acknowledgements came; true when they did.
  bool WaitForAcks(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Deliveries so far (a redelivery counts again).
  size_t Deliveries() const;
  bool WaitForDeliveries(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Delivered and not acknowledged, over all subscriptions.
  size_t Unacked() const;
  std::vector<ConnectRecord> Connects() const;
  std::vector<SubscribeRecord> Subscribes() const;
  // Topics asked for by LOOKUP, in order.
  std::vector<std::string> Lookups() const;
  // Connections open now.
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_pemmet
