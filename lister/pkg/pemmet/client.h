// A small consumer of the queue's binary protocol over TCP: connect with token authentication,
// subscribe to a topic, grant flow permits, receive with a deadline, acknowledge.
//
// A Client only holds the connection settings; each Consumer owns one connection. When that
// connection breaks (or the broker closes the consumer), the next Receive connects and subscribes
// again, with a pause between failed tries; whatever the broker had delivered and was not
// acknowledged comes again on the new connection, so callers must take a repeat in their stride.
//
// A Consumer is not safe for concurrent use: one task receives and acknowledges. A Client may be
// shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"

namespace lister::pemmet {

// The four parts of a message id. Batched messages are told apart by their batch index; a
// message sent alone has batch index -1, and a topic without partitions partition -1.
struct MessageId {
  int64_t ledgerId = 0;
  int64_t entryId = 0;
  int32_t batchIndex = -1;
  int32_t partition = -1;
  bool operator==(const MessageId&) const = default;
};

struct Message {
  MessageId id;
  std::string payload;
  // Messages in the entry this one came in (1 when it came alone).
  int32_t batchSize = 1;
  // The connection it came on; acknowledgements of older connections are not sent, since the
  // broker hands their messages out again anyway.
  uint64_t connection = 0;
};

enum class SubscriptionType : int { kExclusive = 0, kShared = 1, kFailover = 2, kKeyShared = 3 };

struct ClientOptions {
  // "pulsar://host:port", several hosts separated by commas, tried in order.
  std::string serviceURL;
  // Token authentication: sent as the "token" method when not empty.
  std::string token;
  std::chrono::milliseconds connectionTimeout{30000};
  std::chrono::milliseconds operationTimeout{30000};
  // Permits granted at subscription; the rest is granted again once half of them is used.
  uint32_t receiverQueueSize = 1000;
  // A connection silent for this long is asked for a PING; one silent for twice as long is
  // taken for dead (a broker gone without closing it) and replaced.
  std::chrono::milliseconds keepAliveInterval{30000};
  // Pause after a failed reconnection, doubling up to the maximum.
  std::chrono::milliseconds reconnectPause{100};
  std::chrono::milliseconds maxReconnectPause{5000};
  cx_logger::Logger logger = cx_logger::Logger::Nop();
};

class Consumer;

class Client {
 public:
  // Checks the service URL; nothing is contacted yet.
  static cx_common::Result<std::shared_ptr<Client>> Create(ClientOptions options);

  // Connects, authenticates and subscribes. A refused token is an error of kind kPermission,
  // a broker that cannot be reached kUnavailable, a refused subscription kPeerStatus.
  cx_common::Result<std::unique_ptr<Consumer>> Subscribe(const cx_common::ContextPtr& ctx, const std::string& topic,
                                                         const std::string& subscription, SubscriptionType type);

  struct Host {
    std::string host;
    std::string port;
  };
  const ClientOptions& options() const { return options_; }
  const std::vector<Host>& hosts() const { return hosts_; }

 private:
  Client(ClientOptions options, std::vector<Host> hosts) : options_(std::move(options)), hosts_(std::move(hosts)) {}
  const ClientOptions options_;
  const std::vector<Host> hosts_;
};

class Consumer {
 public:
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The next message, waiting at most `timeout`: an error of kind kDeadline when none came,
  // the context's error when it ended. Connection failures are not errors here: the consumer
  // connects again until the time is up.
  cx_common::Result<Message> Receive(const cx_common::ContextPtr& ctx, std::chrono::milliseconds timeout);
  // Acknowledges one message. A message of a batch is acknowledged to the broker once every
  // message of its batch is. An error when the connection it came on is gone.
  cx_common::Status Acknowledge(const Message& message);
  // Closes the connection; the next Receive opens a new one.
  void Disconnect();

  const std::string& topic() const;
  // Connections opened so far, the first included.
  uint64_t Connections() const;

  struct State;

 private:
  friend class Client;
  explicit Consumer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lister::pemmet
