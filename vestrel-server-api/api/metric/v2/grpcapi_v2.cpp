/*
 * Binds the two calls of the rate-limit service to gRPC's internal call classes, for client and
 * server. The client builds a method descriptor per call once, on its channel, and reuses it for
 * each stream or unary request. On the server side the constructor registers a handler per method
 * path, and each handler forwards to a virtual method that a derived class overrides. Both sides
 * must use the same path constants, as the path selects the handler.
 */
#include "vestrel-server-api/api/metric/v2/grpcapi_v2.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "metric/v2/grpcapi_v2.pb.h"

namespace vestrel::metric::v2 {

// channel_ is declared first, so it is set before the two descriptors read it; they must take the
// member, because the parameter has been moved from by then.
RateLimitGRPCV2Client::RateLimitGRPCV2Client(std::shared_ptr<grpc::ChannelInterface> channel)
    : channel_(std::move(channel)),
      service_(kRateLimitServiceMethod, grpc::internal::RpcMethod::BIDI_STREAMING, channel_),
      timeAdjust_(kRateLimitTimeAdjustMethod, grpc::internal::RpcMethod::NORMAL_RPC, channel_) {}

std::unique_ptr<RateLimitStream> RateLimitGRPCV2Client::Service(grpc::ClientContext* ctx) {
  return std::unique_ptr<RateLimitStream>(
      grpc::internal::ClientReaderWriterFactory<RateLimitRequest, RateLimitResponse>::Create(channel_.get(), service_,
                                                                                             ctx));
}

grpc::Status RateLimitGRPCV2Client::TimeAdjust(grpc::ClientContext* ctx, const TimeAdjustRequest& request,
                                               TimeAdjustResponse* response) {
  // Blocks until the call ends; response holds an answer only if the returned status is OK.
  return grpc::internal::BlockingUnaryCall<TimeAdjustRequest, TimeAdjustResponse, grpc::protobuf::MessageLite,
                                           grpc::protobuf::MessageLite>(channel_.get(), timeAdjust_, ctx, request,
                                                                        response);
}

RateLimitGRPCV2Server::RateLimitGRPCV2Server() {
  // Method order is the schema's ("TimeAdjust" is the unary one, "Service" the stream).
  AddMethod(new grpc::internal::RpcServiceMethod(
      kRateLimitServiceMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<RateLimitGRPCV2Server, RateLimitRequest, RateLimitResponse>(
          [](RateLimitGRPCV2Server* self, grpc::ServerContext* ctx, RateLimitServerStream* stream) {
            // The call is virtual and made per request, after construction, so an override runs
            // even though the handler is built in the base constructor. The handler keeps this, so
            // the object must outlive the server.
            return self->Service(ctx, stream);
          },
          this)));
  // AddMethod takes ownership of the raw pointer. Registration order gives the method index:
  // Service is 0, TimeAdjust 1.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kRateLimitTimeAdjustMethod, grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<RateLimitGRPCV2Server, TimeAdjustRequest, TimeAdjustResponse,
                                           grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
          [](RateLimitGRPCV2Server* self, grpc::ServerContext* ctx, const TimeAdjustRequest* req,
             TimeAdjustResponse* rsp) { return self->TimeAdjust(ctx, req, rsp); },
          this)));
}

grpc::Status RateLimitGRPCV2Server::Service(grpc::ServerContext*, RateLimitServerStream*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

grpc::Status RateLimitGRPCV2Server::TimeAdjust(grpc::ServerContext*, const TimeAdjustRequest*, TimeAdjustResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

const google::protobuf::ServiceDescriptor* RateLimitServiceDescriptor() {
  // Naming the file's table links its generated code (nothing else refers to a file without
  // messages), and with it the descriptor that the pool then finds.
  static const void* volatile file = &::descriptor_table_metric_2fv2_2fgrpcapi_5fv2_2eproto;
  (void)file;
  // The lookup takes the full service name without the leading slash of the method paths, and
  // gives null if the pool lacks it.
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kRateLimitServiceName);
}

}  // namespace vestrel::metric::v2
