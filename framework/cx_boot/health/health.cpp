/*
 * Answers gRPC health calls from a stateless service that ignores the request, so SERVING means
 * only that the server handles calls.
 */
#include "framework/cx_boot/health/health.h"

#include "grpc/health/v1/health.grpc.pb.h"

namespace cx_boot {
namespace {

class HealthChecker final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                     grpc::health::v1::HealthCheckResponse* response) override {
    response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  // Returning without a write closes the stream: the client's first read fails and the final
  // status is OK.
  grpc::Status Watch(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>*) override {
    return grpc::Status::OK;
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewHealthChecker() { return std::make_unique<HealthChecker>(); }

}  // namespace cx_boot
