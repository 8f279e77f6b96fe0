// The loopback test server keeps port reuse off: a server asked for a port another one holds
// fails to start instead of sharing it (and half the calls going to the wrong one).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cxtest/echo.grpc.pb.h"
#include "testing/support/grpc_server.h"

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

}  // namespace
}  // namespace testing_support
