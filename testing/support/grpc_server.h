// An in-process gRPC server on a loopback port the system picks, for tests of clients: the given
// services registered, port reuse off (a taken port must fail, never bind twice), shut down when
// the object goes. Header-only; the test program links gRPC itself.
#pragma once

#include <grpcpp/grpcpp.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace testing_support {

class LoopbackGrpcServer {
 public:
  // `creds` null: plain text.
  explicit LoopbackGrpcServer(std::initializer_list<grpc::Service*> services,
                              std::shared_ptr<grpc::ServerCredentials> creds = nullptr) {
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort("127.0.0.1:0", creds ? creds : grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : services) b.RegisterService(s);
    server_ = b.BuildAndStart();
  }
  ~LoopbackGrpcServer() {
    if (server_) server_->Shutdown();
  }
  LoopbackGrpcServer(const LoopbackGrpcServer&) = delete;
  LoopbackGrpcServer& operator=(const LoopbackGrpcServer&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(hostPort(), grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace testing_support
