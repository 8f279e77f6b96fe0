/*
 * Runs a Client and its Consumers against test brokers and checks both ends: what the calls
 * return, and what the broker recorded of connects, lookups, deliveries and acknowledgements. The
 * usual path is settings from Options, a Consumer from Subscribed, then publishing on the broker
 * and receiving. Each broker is declared before its consumer, so the consumer is destroyed first.
 * Where the broker's record may lag behind the client's calls, tests wait for a count, or sleep to
 * show that nothing more came.
 */
#include "lister/pkg/pemmet/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "testing/pemmet/broker.h"
#include "testing/support/log_sink.h"

namespace lister::pemmet {
namespace {

using namespace std::chrono_literals;
using cx_common::ErrorKind;

const std::string kTopic = "persistent://public/default/events";

// Keeps tests quick: pauses after failed reconnections double from 10 ms (10, 20, 40) and then
// stay at 50. The keep-alive interval stays at its 30 seconds unless a test shortens it.
ClientOptions Options(const testing_pemmet::Broker& b, std::string token = "") {
  ClientOptions o;
  o.serviceURL = b.ServiceURL();
  o.token = std::move(token);
  o.connectionTimeout = 2s;
  o.operationTimeout = 2s;
  o.reconnectPause = 10ms;
  o.maxReconnectPause = 50ms;
  return o;
}

// Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value. A
// failure is recorded and nullptr returned, so callers must check for null before using the
// consumer. The client handle ends here; the Consumer has to work without it.
std::unique_ptr<Consumer> Subscribed(ClientOptions o) {
  auto client = Client::Create(std::move(o));
  EXPECT_TRUE(client) << client.error().Text();
  if (!client) return nullptr;
  auto c = (*client)->Subscribe(cx_common::Background(), kTopic, "sub", SubscriptionType::kShared);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Accepted URLs fix that outer spaces and a trailing slash are dropped, a missing port becomes
// 6650 and an IPv6 address loses its brackets. Refused ones cover other schemes, no host, an empty
// place between commas and a port that is no number.
TEST(ClientTest, ServiceURLs) {
  struct Case {
    std::string url;
    bool ok;
    std::vector<std::pair<std::string, std::string>> hosts;
  };
  const Case cases[] = {
      {"pulsar://broker:6650", true, {{"broker", "6650"}}},
      {" pulsar://a:1,b:2/ ", true, {{"a", "1"}, {"b", "2"}}},
      {"pulsar://broker", true, {{"broker", "6650"}}},
      {"pulsar://[::1]:7000", true, {{"::1", "7000"}}},
      {"pulsar+ssl://broker:6651", false, {}},
      {"http://broker:6650", false, {}},
      {"pulsar://", false, {}},
      {"pulsar://a:1,,b:2", false, {}},
      {"pulsar://a:port", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ClientOptions o;
    o.serviceURL = c.url;
    auto client = Client::Create(o);
    // This can also fail because a bad URL was accepted, so the error is asked for only when there
    // is one.
    ASSERT_EQ(bool(client), c.ok) << (client ? "" : client.error().Text());
    if (!client) {
      EXPECT_EQ(client.error().Kind(), ErrorKind::kInvalidArgument);
      continue;
    }
    ASSERT_EQ((*client)->hosts().size(), c.hosts.size());
    for (size_t i = 0; i < c.hosts.size(); ++i) {
      EXPECT_EQ((*client)->hosts()[i].host, c.hosts[i].first);
      EXPECT_EQ((*client)->hosts()[i].port, c.hosts[i].second);
    }
  }
}

TEST(ClientTest, TokenIsSentAndWrongTokenRefused) {
  for (bool challenge : {false, true}) {
    SCOPED_TRACE(challenge ? "asked by challenge" : "sent with CONNECT");
    testing_pemmet::Broker b({.token = "secret-token", .challenge = challenge});
    auto good = Subscribed(Options(b, "secret-token"));
    ASSERT_NE(good, nullptr);
    auto connects = b.Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].authMethod, "token");
    EXPECT_EQ(connects[0].authData, "secret-token");
    EXPECT_TRUE(connects[0].accepted);
    auto subs = b.Subscribes();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].topic, kTopic);
    EXPECT_EQ(subs[0].subscription, "sub");
    EXPECT_EQ(subs[0].subType, 1);  // shared

    // The empty token stands for a client that offers no token authentication, since the method is
    // sent only with a non-empty token. The error must name the broker's reason without repeating
    // the token tried.
    for (const std::string wrong : {"other-token", ""}) {
      auto client = Client::Create(Options(b, wrong));
      ASSERT_TRUE(client);
      auto c = (*client)->Subscribe(cx_common::Background(), kTopic, "sub", SubscriptionType::kShared);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Kind(), ErrorKind::kPermission) << c.error().Text();
      EXPECT_NE(c.error().Text().find("AuthenticationError"), std::string::npos) << c.error().Text();
      EXPECT_EQ(c.error().Text().find("other-token"), std::string::npos);
    }
  }
}

// The port comes from a broker whose scope has ended, which gives a well-formed URL with no such
// broker behind it. Create still succeeds, as it contacts nothing; Subscribe must fail.
TEST(ClientTest, UnreachableBrokerIsUnavailable) {
  int port;
  {
    testing_pemmet::Broker b;
    port = b.Port();
  }
  ClientOptions o;
  o.serviceURL = "pulsar://127.0.0.1:" + std::to_string(port);
  o.connectionTimeout = 1s;
  o.operationTimeout = 1s;
  auto client = Client::Create(o);
  ASSERT_TRUE(client);
  auto c = (*client)->Subscribe(cx_common::Background(), kTopic, "sub", SubscriptionType::kShared);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Kind(), ErrorKind::kUnavailable) << c.error().Text();
}

TEST(ClientTest, ReceivesInOrderAcknowledgesAndTimesOut) {
  testing_pemmet::Broker b;
  auto c = Subscribed(Options(b));
  ASSERT_NE(c, nullptr);
  std::vector<testing_pemmet::EntryId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(b.Publish(kTopic, "m" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    auto m = c->Receive(cx_common::Background(), 5s);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->payload, "m" + std::to_string(i));
    EXPECT_EQ(m->id.ledgerId, static_cast<int64_t>(ids[static_cast<size_t>(i)].ledgerId));
    EXPECT_EQ(m->id.entryId, static_cast<int64_t>(ids[static_cast<size_t>(i)].entryId));
    EXPECT_EQ(m->id.batchIndex, -1);
    EXPECT_EQ(m->id.partition, -1);
    ASSERT_TRUE(c->Acknowledge(*m));
  }
  // Acknowledge may return before the broker has handled it, so the test waits before comparing.
  // Equality with ids also fixes the order.
  ASSERT_TRUE(b.WaitForAcks(3));
  EXPECT_EQ(b.Acks(), ids);
  auto none = c->Receive(cx_common::Background(), 100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Kind(), ErrorKind::kDeadline);

  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  auto cancelled = c->Receive(ctx, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Kind(), ErrorKind::kCancelled);
}

// Four permits let messages 0 to 3 out. Receiving two uses up half, and the client must then grant
// more; without that, the fifth Receive would run into its deadline.
TEST(ClientTest, PermitsAreGrantedAgainAfterHalfAreUsed) {
  testing_pemmet::Broker b;
  auto o = Options(b);
  o.receiverQueueSize = 4;
  auto c = Subscribed(o);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 10; ++i) b.Publish(kTopic, std::to_string(i));
  // With four permits the broker stops at four until the client grants more.
  ASSERT_TRUE(b.WaitForDeliveries(4));
  // Waiting for four would also succeed with a fifth on its way, so the pause gives it time to
  // show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.Deliveries(), 4u);
  for (int i = 0; i < 10; ++i) {
    auto m = c->Receive(cx_common::Background(), 5s);
    ASSERT_TRUE(m) << i << ": " << m.error().Text();
    EXPECT_EQ(m->payload, std::to_string(i));
    ASSERT_TRUE(c->Acknowledge(*m));
  }
  EXPECT_EQ(b.Deliveries(), 10u);
}

TEST(ClientTest, ReconnectsAndUnacknowledgedMessagesComeAgain) {
  testing_pemmet::Broker b;
  auto c = Subscribed(Options(b));
  ASSERT_NE(c, nullptr);
  b.Publish(kTopic, "a");
  b.Publish(kTopic, "b");
  auto a = c->Receive(cx_common::Background(), 5s);
  ASSERT_TRUE(a);
  ASSERT_TRUE(c->Acknowledge(*a));
  // The broker must have this acknowledgement before the connections drop, or it would give "a"
  // out again ahead of "b".
  ASSERT_TRUE(b.WaitForAcks(1));
  auto first = c->Receive(cx_common::Background(), 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "b");

  b.DropConnections();
  // The message in hand came on the dropped connection: whether or not the client has noticed
  // yet, its acknowledgement reaches no broker, and the broker gives the message out again.
  (void)c->Acknowledge(*first);
  b.Publish(kTopic, "c");
  auto again = c->Receive(cx_common::Background(), 5s);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->payload, "b");
  EXPECT_EQ(again->id, first->id);
  ASSERT_TRUE(c->Acknowledge(*again));
  auto next = c->Receive(cx_common::Background(), 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "c");
  ASSERT_TRUE(c->Acknowledge(*next));
  ASSERT_TRUE(b.WaitForAcks(3));
  EXPECT_EQ(b.Unacked(), 0u);
  EXPECT_EQ(c->Connections(), 2u);
}

TEST(ClientTest, BatchEntriesAreAcknowledgedOnceAllAre) {
  testing_pemmet::Broker b;
  auto c = Subscribed(Options(b));
  ASSERT_NE(c, nullptr);
  const auto id = b.PublishBatch(kTopic, {"x", "y", "z"});
  std::vector<Message> got;
  for (int i = 0; i < 3; ++i) {
    auto m = c->Receive(cx_common::Background(), 5s);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->id.batchIndex, i);
    EXPECT_EQ(m->batchSize, 3);
    got.push_back(*m);
  }
  EXPECT_EQ(got[0].payload + got[1].payload + got[2].payload, "xyz");
  ASSERT_TRUE(c->Acknowledge(got[0]));
  // Acknowledged in the order 0, 2, 1, so that reaching the last index is not enough: the client
  // must know which messages are still open.
  ASSERT_TRUE(c->Acknowledge(got[2]));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b.Acks().empty()) << "a batch acknowledged before all its messages were";
  ASSERT_TRUE(c->Acknowledge(got[1]));
  ASSERT_TRUE(b.WaitForAcks(1));
  EXPECT_EQ(b.Acks(), std::vector<testing_pemmet::EntryId>{id});
}

// A ping every 20 ms makes about fifteen in the 300 ms wait; asking for three leaves room for a
// slow machine. The pings must be answered while Receive is waiting.
TEST(ClientTest, BrokerPingsAreAnswered) {
  testing_pemmet::BrokerOptions bo;
  bo.pingInterval = 20ms;
  testing_pemmet::Broker b(bo);
  auto c = Subscribed(Options(b));
  ASSERT_NE(c, nullptr);
  auto none = c->Receive(cx_common::Background(), 300ms);
  ASSERT_FALSE(none);
  EXPECT_GE(b.Pongs(), 3u);
  EXPECT_EQ(c->Connections(), 1u);
}

// At a 100 ms interval the client asks for a PING after 100 ms of silence and replaces the
// connection after 200 ms, well within the five seconds given to Receive.
TEST(ClientTest, SilentBrokerIsPingedThenReplaced) {
  testing_pemmet::Broker b;
  auto o = Options(b);
  o.keepAliveInterval = 100ms;
  auto c = Subscribed(o);
  ASSERT_NE(c, nullptr);
  b.Silence();  // gone without closing its connections
  b.Publish(kTopic, "after");
  auto m = c->Receive(cx_common::Background(), 5s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->payload, "after");
  EXPECT_EQ(c->Connections(), 2u);

  // A broker that answers keeps the connection however long nothing comes.
  auto none = c->Receive(cx_common::Background(), 500ms);
  // The 500 ms wait is longer than the 200 ms after which a silent connection is replaced, so
  // answered PINGs must have kept this one.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Kind(), ErrorKind::kDeadline);
  EXPECT_EQ(c->Connections(), 2u);
  EXPECT_GE(b.PingsReceived(), 2u);
}

TEST(ClientTest, LookupFindsTheBrokerThatServesTheTopic) {
  struct Case {
    const char* name;
    bool redirect, proxy;
  };
  for (const Case& c : {Case{"the broker asked serves it", false, false}, Case{"redirected to another broker", true, false},
                        Case{"through a proxy", false, true}}) {
    SCOPED_TRACE(c.name);
    testing_pemmet::Broker owner;
    testing_pemmet::BrokerOptions front;
    front.token = "t";
    front.proxy = c.proxy;
    // The broker asked does not serve the topic here, so the case passes only if the client
    // subscribes at the owner.
    if (c.redirect) {
      front.lookupRedirect = owner.ServiceURL();
      front.servesTopics = false;
    }
    testing_pemmet::Broker asked(front);
    auto consumer = Subscribed(Options(asked, "t"));
    ASSERT_NE(consumer, nullptr);
    EXPECT_EQ(asked.Lookups(), std::vector<std::string>{kTopic});
    testing_pemmet::Broker& serving = c.redirect ? owner : asked;
    ASSERT_EQ(serving.Subscribes().size(), 1u);
    EXPECT_EQ(serving.Subscribes()[0].topic, kTopic);
    // Through a proxy the client connects twice to the same address, the second time naming the
    // serving broker in proxyTo. That is the proxy's own URL here, as one test broker plays both
    // parts.
    if (c.proxy) {
      ASSERT_EQ(asked.Connects().size(), 2u);
      EXPECT_EQ(asked.Connects()[1].proxyTo, asked.ServiceURL());
    }
    serving.Publish(kTopic, "m");
    auto m = consumer->Receive(cx_common::Background(), 5s);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->payload, "m");
  }
}

TEST(ClientTest, SubscriptionRefusedByTheBrokerIsTheError) {
  testing_pemmet::BrokerOptions o;
  o.servesTopics = false;
  testing_pemmet::Broker b(o);
  auto client = Client::Create(Options(b));
  ASSERT_TRUE(client);
  auto c = (*client)->Subscribe(cx_common::Background(), kTopic, "sub", SubscriptionType::kShared);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Kind(), ErrorKind::kPeerStatus);
  EXPECT_NE(c.error().Text().find("ServiceNotReady"), std::string::npos) << c.error().Text();
}

// Only Create runs, so the warning must come from the settings alone. Loopback addresses and
// localhost give none, and the token must stay out of the log in every case.
TEST(ClientTest, TokenToAHostOffThisMachineIsWarnedOfWithoutTheToken) {
  for (const auto& [url, warned] : std::vector<std::pair<std::string, bool>>{
           {"pulsar://broker.example:6650", true}, {"pulsar://127.0.0.1:6650", false}, {"pulsar://localhost", false}}) {
    SCOPED_TRACE(url);
    auto sink = std::make_shared<testing_support::LogSink>();
    ClientOptions o;
    o.serviceURL = url;
    o.token = "very-secret";
    o.logger = cx_logger::NewConsoleLogger(sink);
    ASSERT_TRUE(Client::Create(o));
    EXPECT_EQ(sink->Count("pemmet token sent without TLS"), warned ? 1u : 0u);
    EXPECT_EQ(sink->Count("very-secret"), 0u);
  }
}

}  // namespace
}  // namespace lister::pemmet
