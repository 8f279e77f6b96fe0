// The process's gRPC health service "grpc.health.v1.Health". The default checker answers
// SERVING for every service name (probes ask for the application's name, which no service
// registers) and its Watch returns at once without sending anything.
#pragma once

#include <memory>

namespace grpc {
class Service;
}

namespace cx_boot {

// A new default health service, to be registered on the gRPC server.
std::unique_ptr<grpc::Service> NewHealthChecker();

}  // namespace cx_boot
