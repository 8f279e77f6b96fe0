// The rate-limit servers' service `RateLimitGRPCV2` on the wire: a client of its two calls and a
// server base for whoever serves it. This is the binding the gRPC code generator would write; it
// cannot, since the stream method's name "Service" clashes with the generated Service class.
//
// The client is as safe for concurrent use as its channel (calls from many threads at once are
// fine); a stream it opens belongs to its caller, who may have one thread send while another
// receives, as gRPC streams allow.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>

#include "metric/v2/ratelimit_v2.pb.h"

namespace vestrel::metric::v2 {

inline constexpr char kRateLimitServiceName[] = "vestrel.metric.v2.RateLimitGRPCV2";
inline constexpr char kRateLimitServiceMethod[] = "/vestrel.metric.v2.RateLimitGRPCV2/Service";
inline constexpr char kRateLimitTimeAdjustMethod[] = "/vestrel.metric.v2.RateLimitGRPCV2/TimeAdjust";

// The service as the schema declares it (for its method list and file).
const google::protobuf::ServiceDescriptor* RateLimitServiceDescriptor();

using RateLimitStream = grpc::ClientReaderWriter<RateLimitRequest, RateLimitResponse>;
using RateLimitServerStream = grpc::ServerReaderWriter<RateLimitResponse, RateLimitRequest>;

class RateLimitGRPCV2Client {
 public:
  explicit RateLimitGRPCV2Client(std::shared_ptr<grpc::ChannelInterface> channel);

  // Opens the bidirectional stream; `ctx` must outlive it.
  std::unique_ptr<RateLimitStream> Service(grpc::ClientContext* ctx);
  grpc::Status TimeAdjust(grpc::ClientContext* ctx, const TimeAdjustRequest& request, TimeAdjustResponse* response);

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
  grpc::internal::RpcMethod service_;
  grpc::internal::RpcMethod timeAdjust_;
};

// Register an instance with a grpc::ServerBuilder. Both calls answer UNIMPLEMENTED until
// overridden.
class RateLimitGRPCV2Server : public grpc::Service {
 public:
  RateLimitGRPCV2Server();

  virtual grpc::Status Service(grpc::ServerContext* ctx, RateLimitServerStream* stream);
  virtual grpc::Status TimeAdjust(grpc::ServerContext* ctx, const TimeAdjustRequest* request,
                                  TimeAdjustResponse* response);
};

}  // namespace vestrel::metric::v2
