/*
 * Runs the default health checker behind a loopback gRPC server and calls it through a real client
 * stub, so status codes and stream ends are seen as a client sees them.
 */
#include "framework/cx_boot/health/health.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/support/grpc_server.h"

TEST(HealthCheckerTest, ServingForEveryNameOverLoopback) {
  auto service = cx_boot::NewHealthChecker();
  testing_support::LoopbackGrpcServer server({service.get()});
  ASSERT_TRUE(server.ok());
  auto stub = grpc::health::v1::Health::NewStub(server.Channel());
  for (const std::string name : {"", "kevrane", "grpc.health.v1.Health", "never.registered.Service"}) {
    // A ClientContext serves one call only, hence a new one per name.
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    grpc::health::v1::HealthCheckResponse resp;
    auto st = stub->Check(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error_message();
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING) << name;
  }
  grpc::ClientContext ctx;
  grpc::health::v1::HealthCheckRequest req;
  auto reader = stub->Watch(&ctx, req);
  grpc::health::v1::HealthCheckResponse resp;
  // Read must fail before Finish is called, since Finish waits for the stream's end.
  EXPECT_FALSE(reader->Read(&resp));  // nothing is sent
  EXPECT_TRUE(reader->Finish().ok());
}
