// An in-process gRPC server on a port the system picks (or the test chooses), for tests of clients and of server-side
// chains: the given services registered, port reuse off (a taken port must fail, never bind
// twice), bound on loopback unless the test names another address, shut down when the object goes
// (calls still running then are given a grace and cancelled). Header-only; the test program
// links gRPC itself.
#pragma once

#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class LoopbackGrpcServer {
 public:
  // `creds` null: plain text. `host`: the address to bind, "0.0.0.0" for every interface. `port`
  // 0: one the system picks; a taken one leaves the server not ok().
  explicit LoopbackGrpcServer(const std::vector<grpc::Service*>& services,
                              std::shared_ptr<grpc::ServerCredentials> creds = nullptr,
                              const std::string& host = "127.0.0.1", int port = 0) {
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort(host + ":" + std::to_string(port), creds ? creds : grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : services) b.RegisterService(s);
    server_ = b.BuildAndStart();
  }
  explicit LoopbackGrpcServer(std::initializer_list<grpc::Service*> services,
                              std::shared_ptr<grpc::ServerCredentials> creds = nullptr)
      : LoopbackGrpcServer(std::vector<grpc::Service*>(services), std::move(creds)) {}
  ~LoopbackGrpcServer() { Shutdown(); }
  LoopbackGrpcServer(const LoopbackGrpcServer&) = delete;
  LoopbackGrpcServer& operator=(const LoopbackGrpcServer&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  // The address a client on this host dials (loopback also for a server bound on every interface).
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(hostPort(), grpc::InsecureChannelCredentials());
  }
  // Stops taking calls; calls still running get `grace` before they are cancelled. Also done by
  // the destructor; a second call does nothing.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    if (!server_) return;
    server_->Shutdown(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                   gpr_time_from_millis(static_cast<int64_t>(grace.count()), GPR_TIMESPAN)));
    server_.reset();
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace testing_support
