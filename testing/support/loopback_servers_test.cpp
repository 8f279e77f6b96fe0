// The loopback test servers keep port reuse off: a server asked for a port another one holds
// fails to start instead of sharing it (and half the calls going to the wrong one).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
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

}  // namespace
}  // namespace testing_support
