#include "framework/cx_interceptor/chain.h"

#include <grpcpp/server_context.h>

#include "framework/cx_interceptor/logging/zap/ctxzap/metadata.h"

namespace cx_interceptor {

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

UnaryServerInterceptor ChainUnaryServer(std::vector<UnaryServerInterceptor> interceptors) {
  auto list = std::make_shared<const std::vector<UnaryServerInterceptor>>(std::move(interceptors));
  return [list](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req, google::protobuf::Message* resp,
                const UnaryServerInfo& info, const UnaryHandler& handler) -> grpc::Status {
    // Step i calls interceptor i with a `next` that runs step i + 1; past the last, the handler.
    std::function<grpc::Status(size_t, const cx_common::ContextPtr&, const google::protobuf::Message&,
                               google::protobuf::Message*)>
        step = [&](size_t i, const cx_common::ContextPtr& c, const google::protobuf::Message& rq,
                   google::protobuf::Message* rs) -> grpc::Status {
      if (i == list->size()) return handler(c, rq, rs);
      UnaryHandler next = [&step, i](const cx_common::ContextPtr& c2, const google::protobuf::Message& rq2,
                                     google::protobuf::Message* rs2) { return step(i + 1, c2, rq2, rs2); };
      return (*list)[i](c, rq, rs, info, next);
    };
    return step(0, ctx, req, resp);
  };
}

cx_common::ContextPtr NewServerCallContext(grpc::ServerContext* server) {
  cx_common::ContextPtr ctx = cx_common::Background();
  if (server == nullptr) return ctx;
  auto deadline = server->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    ctx = cx_common::WithTimeout(ctx, std::chrono::duration_cast<cx_common::Duration>(left)).first;
  }
  auto md = std::make_shared<ctxzap::MD>();
  for (const auto& [k, v] : server->client_metadata()) {
    md->emplace(ctxzap::LowerKey(std::string_view(k.data(), k.size())), std::string(v.data(), v.size()));
  }
  return ctxzap::NewIncomingContext(ctx, std::move(md));
}

ServerChain::ServerChain(std::vector<UnaryServerInterceptor> unary) : chain_(ChainUnaryServer(std::move(unary))) {}

grpc::Status ServerChain::Run(grpc::ServerContext* server, std::string_view fullMethod, const google::protobuf::Message& req,
                              google::protobuf::Message* resp, const UnaryHandler& handler) const {
  UnaryServerInfo info{std::string(fullMethod), server};
  return chain_(NewServerCallContext(server), req, resp, info, handler);
}

std::string CodeName(int code) {
  static const char* const kNames[] = {"OK",       "Canceled",         "Unknown",           "InvalidArgument",
                                       "DeadlineExceeded", "NotFound",  "AlreadyExists",     "PermissionDenied",
                                       "ResourceExhausted", "FailedPrecondition", "Aborted",  "OutOfRange",
                                       "Unimplemented", "Internal",     "Unavailable",       "DataLoss",
                                       "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

}  // namespace cx_interceptor
