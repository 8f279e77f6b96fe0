// The server-side interceptor chain of gRPC calls.
//
// gRPC's C++ server interceptors cannot replace a call's answer or status, so the chain runs
// inside each method of a service: a service adapter overrides the generated method and hands
// the call to ServerChain::Unary, which builds the call's context (deadline and incoming
// metadata), runs the interceptors outermost first and, innermost, the service's handler.
// Handlers of both services take the call's context as a `const cx_common::ContextPtr&`
// (see ctxzap.h for what it carries).
//
//   grpc::Status ReceiveFrag(grpc::ServerContext* sc, const ReceiveFragRequest* req,
//                            ReceiveFragResponse* resp) override {
//     return chain_->Unary(sc, "/api.MigrationService/ReceiveFrag", req, resp,
//                          [&](const cx_common::ContextPtr& ctx) { return impl_->ReceiveFrag(ctx, *req, *resp); });
//   }
//
// A chain is built once and is safe for concurrent calls.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/context.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class ServerContext;
}

namespace cx_interceptor {

// The gRPC number of the framework's validation failures; outside gRPC's own list.
inline constexpr int kValidationCode = 50;

struct UnaryServerInfo {
  std::string fullMethod;  // "/package.Service/Method"
  // The served call (peer, deadline, response headers); null when a chain runs outside a
  // gRPC server.
  grpc::ServerContext* server = nullptr;
};

using UnaryHandler = std::function<grpc::Status(const cx_common::ContextPtr& ctx, const google::protobuf::Message& req,
                                                google::protobuf::Message* resp)>;
using UnaryServerInterceptor =
    std::function<grpc::Status(const cx_common::ContextPtr& ctx, const google::protobuf::Message& req,
                               google::protobuf::Message* resp, const UnaryServerInfo& info, const UnaryHandler& next)>;

// Joins interceptors into one: the first is outermost, each calls the next, the last calls the
// handler.
UnaryServerInterceptor ChainUnaryServer(std::vector<UnaryServerInterceptor> interceptors);

// The context a served call starts with: a child of `parent` with the call's deadline and its
// incoming metadata. The cancel function ends it (and so the handler's wait on it).
std::pair<cx_common::ContextPtr, cx_common::CancelFunc> NewServerCallContext(const cx_common::ContextPtr& parent,
                                                                             grpc::ServerContext* server);

// A handler's context follows its call: it ends when the client cancels or the call's deadline
// passes (seen within about 10 ms), when the handler returns, and when the chain is stopped.
class ServerChain {
 public:
  explicit ServerChain(std::vector<UnaryServerInterceptor> unary = {});
  ServerChain(const ServerChain&) = delete;
  ServerChain& operator=(const ServerChain&) = delete;
  ~ServerChain();

  // Ends the context of every call in flight and of every call still to come: the server is
  // stopping, and a handler waiting on its context must not hold the shutdown.
  void Stop() const;
  // Calls whose handlers have not returned yet.
  int InFlight() const;

  // Runs one unary call through the chain. `impl` takes the call's context and returns the
  // call's status; it fills the response it was given.
  template <typename Req, typename Resp, typename Impl>
  grpc::Status Unary(grpc::ServerContext* server, std::string_view fullMethod, const Req* req, Resp* resp, Impl&& impl) const {
    UnaryHandler handler = [&impl](const cx_common::ContextPtr& ctx, const google::protobuf::Message&,
                                   google::protobuf::Message*) { return impl(ctx); };
    return Run(server, fullMethod, *req, resp, handler);
  }

  grpc::Status Run(grpc::ServerContext* server, std::string_view fullMethod, const google::protobuf::Message& req,
                   google::protobuf::Message* resp, const UnaryHandler& handler) const;

 private:
  UnaryServerInterceptor chain_;
  cx_common::ContextPtr serving_;
  cx_common::CancelFunc stop_;
  mutable std::atomic<int> inFlight_{0};
};

// The standard name of a status code ("OK", "NotFound", ...), "Code(<n>)" for any other number.
std::string CodeName(int code);

}  // namespace cx_interceptor
