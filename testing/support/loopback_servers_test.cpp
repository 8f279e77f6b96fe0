// The loopback test servers keep port reuse off: a server asked for a port another one holds
// fails to start instead of sharing it (and half the calls going to the wrong one).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "cxtest/echo.grpc.pb.h"
#include "testing/support/grpc_server.h"
#include "testing/support/httplib_server.h"

namespace testing_support {
namespace {

TEST(LoopbackGrpcServer, ATakenPortFailsAndIsFreeAgainOnceItsServerGoes) {
  cxtest::Echo::Service first, second, third;
  auto holder = std::make_unique<LoopbackGrpcServer>(std::vector<grpc::Service*>{&first});
  ASSERT_TRUE(holder->ok());
  const int port = holder->port();

  LoopbackGrpcServer twice({&second}, nullptr, "127.0.0.1", port);
  EXPECT_FALSE(twice.ok());

  holder.reset();
  LoopbackGrpcServer again({&third}, nullptr, "127.0.0.1", port);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.port(), port);
}

TEST(LoopbackHttpServer, ATakenPortFailsAndTheHolderKeepsAnswering) {
  LoopbackHttpServer holder;
  holder.Make();
  holder.http->Get("/", [](const httplib::Request&, httplib::Response& w) { w.set_content("holder", "text/plain"); });
  holder.Start();
  ASSERT_GT(holder.port, 0);

  LoopbackHttpServer twice;
  twice.Make();
  twice.http->Get("/", [](const httplib::Request&, httplib::Response& w) { w.set_content("twice", "text/plain"); });
  twice.Start(holder.port);
  EXPECT_EQ(twice.port, -1);

  httplib::Client c("127.0.0.1", holder.port);
  for (int i = 0; i < 4; ++i) {
    auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "holder");
  }
}

// A client that keeps its connection open must not hold the stop until the server's keep-alive
// wait runs out (an hour here), and the stop ends only its own server's connections: a client of
// another server in the same process goes on over the connection it had.
TEST(LoopbackHttpServer, StopEndsTheIdleConnectionsItHoldsAndNoOthers) {
  std::mutex mu;  // the servers' threads write the ports
  auto serve = [&mu](LoopbackHttpServer& s, std::vector<int>& ports) {
    s.Make();
    s.http->set_keep_alive_timeout(3600);
    s.http->Get("/", [&mu, &ports](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu);
      ports.push_back(r.remote_port);
      w.set_content("x", "text/plain");
    });
    s.Start();
  };
  std::vector<int> stoppedPorts, otherPorts;
  LoopbackHttpServer stopped, other;
  serve(stopped, stoppedPorts);
  serve(other, otherPorts);
  ASSERT_GT(stopped.port, 0);
  ASSERT_GT(other.port, 0);

  httplib::Client toStopped("127.0.0.1", stopped.port), toOther("127.0.0.1", other.port);
  toStopped.set_keep_alive(true);
  toOther.set_keep_alive(true);
  ASSERT_TRUE(toStopped.Get("/"));
  ASSERT_TRUE(toOther.Get("/"));

  auto stop = std::async(std::launch::async, [&] { stopped.Stop(); });
  if (stop.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop waits for the client's idle connection";
    toStopped.stop();  // lets the server's thread end
  }
  stop.get();

  ASSERT_TRUE(toOther.Get("/"));
  std::lock_guard lock(mu);
  ASSERT_EQ(otherPorts.size(), 2u);
  EXPECT_EQ(otherPorts[0], otherPorts[1]) << "the other server's connection was ended";
  EXPECT_FALSE(toStopped.Get("/"));
}

}  // namespace
}  // namespace testing_support
