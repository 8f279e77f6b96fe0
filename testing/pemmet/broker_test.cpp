#include "testing/pemmet/broker.h"

#include "testing/support/poll.h"
#include "testing/support/ports.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace testing_pemmet {
namespace {

// A client that dials again as soon as the broker closes its connection, as the queue client
// does after a drop.
class Redialer {
 public:
  explicit Redialer(int port) : thread_([this, port] {
      while (!stop_) {
        int fd = testing_support::DialLoopback(port);
        if (fd < 0) continue;
        char b[256];
        while (!stop_) {
          timeval tv{0, 20'000};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          ssize_t n = ::recv(fd, b, sizeof b, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
        ::close(fd);
        dials_.fetch_add(1);
      }
    }) {}
  ~Redialer() {
    stop_ = true;
    thread_.join();
  }
  int Dials() const { return dials_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> dials_{0};
  std::thread thread_;
};

TEST(BrokerStandinTest, DropConnectionsEndsWhileClientsDialAgain) {
  Broker broker;
  std::vector<std::unique_ptr<Redialer>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Redialer>(broker.Port()));
  for (int round = 0; round < 10; ++round) {
    // Each drop finds every client connected again: three connections, one of each.
    ASSERT_TRUE(testing_support::PollUntil([&] { return broker.OpenConnections() == 3; })) << "round " << round;
    auto dropped = std::async(std::launch::async, [&] { broker.DropConnections(); });
    if (dropped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The waiting drop would hold the test for ever; end the program with the failure.
      std::fprintf(stderr, "DropConnections did not end in round %d\n", round);
      std::_Exit(1);
    }
  }
  // Every drop ended the three connections the clients had open.
  auto dials = [&] {
    int n = 0;
    for (auto& c : clients) n += c->Dials();
    return n;
  };
  EXPECT_TRUE(testing_support::PollUntil([&] { return dials() >= 30; })) << dials() << " connections ended";
  clients.clear();
}

}  // namespace
}  // namespace testing_pemmet
