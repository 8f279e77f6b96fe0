/*
 * Carries a worker's calls to its lister over gRPC. Dial builds a channel from the settings, adds
 * the token to the call options and hands both to the client. The constructor makes one stub on
 * that channel. From then on each call passes its request, the stored options and the matching
 * stub method to UnaryCall, and returns its result.
 */
#include "api/listerclient/client.h"

#include <grpcpp/channel.h>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "api/worker/call.h"

namespace api::listerclient {

// Kept out of the header so that callers do not need the generated gRPC code.
struct MigrationServiceClient::Impl {
  std::unique_ptr<::api::MigrationService::Stub> stub;
  CallOptions options;
};

MigrationServiceClient::MigrationServiceClient(std::shared_ptr<grpc::Channel> channel, CallOptions options)
    : impl_(std::make_unique<Impl>(Impl{::api::MigrationService::NewStub(std::move(channel)), std::move(options)})) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
MigrationServiceClient::~MigrationServiceClient() = default;

// Each stub method is the same blocking call; only its name and message types differ.
#define CX_MIGRATION_CALL(Name, Req, Resp)                                                              \
  Result<::api::Resp> MigrationServiceClient::Name(const ContextPtr& ctx, const ::api::Req& req) const { \
    return UnaryCall<::api::Resp>(ctx, impl_->options, req,                                             \
                                  [this](auto* c, const auto& r, auto* out) { return impl_->stub->Name(c, r, out); }); \
  }

CX_MIGRATION_CALL(ReceiveExecutedJobInfo, ReceiveExecutedJobInfoRequest, ReceiveExecutedJobInfoResponse)
CX_MIGRATION_CALL(ReceiveFrag, ReceiveFragRequest, ReceiveFragResponse)
CX_MIGRATION_CALL(ReceiveFragResult, ReceiveFragResultRequest, ReceiveFragResultResponse)
CX_MIGRATION_CALL(ReceiveJobNextSpeed, NextSpeedRequest, NextSpeedResponse)
CX_MIGRATION_CALL(ReceiveTaskFlowConsume, ReceiveTaskFlowConsumeRequest, ReceiveTaskFlowConsumeResponse)
CX_MIGRATION_CALL(ReceiveTaskInfo, ReceiveTaskInfoRequest, ReceiveTaskInfoResponse)
CX_MIGRATION_CALL(ReceiveTaskQpsConsume, ReceiveTaskQpsConsumeRequest, ReceiveTaskQpsConsumeResponse)
CX_MIGRATION_CALL(ReceiveTaskState, ReceiveTaskStateRequest, ReceiveTaskStateResponse)
CX_MIGRATION_CALL(ReceiveWork, ReceiveWorkRequest, ReceiveWorkResponse)

#undef CX_MIGRATION_CALL

Result<std::unique_ptr<MigrationServiceClient>> Dial(const ListerSettings& settings, CallOptions options) {
  auto channel = cxgrpc::utils::NewChannel(settings.Addr, settings.Tls);
  // A channel that cannot be made ends Dial with that error, before any client exists.
  if (!channel) return std::unexpected(channel.error());
  if (!settings.Token.empty()) {
    // Appended to the caller's own metadata, which stays in place. An empty token adds no entry.
    options.metadata.emplace_back(std::string(cx_interceptor::auth::kTokenMetadataKey), settings.Token);
  }
  return std::make_unique<MigrationServiceClient>(std::move(*channel), std::move(options));
}

}  // namespace api::listerclient
