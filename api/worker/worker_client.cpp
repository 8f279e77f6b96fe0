/*
 * Makes two blocking WorkerService calls over a single stub and returns each outcome as a Result.
 * The generated gRPC code stays in this source, behind Impl. Each call hands UnaryCall the stored
 * options and a lambda that invokes the stub. UnaryCall sets the deadline and metadata, runs the
 * lambda and passes a failed status to ErrorFromStatus, except when the context's own end explains
 * the failure.
 */
#include "api/worker/worker_client.h"

#include <grpcpp/channel.h>

#include "api/migration_rpc_worker.grpc.pb.h"
#include "api/worker/call.h"

namespace api::worker {

cx_common::Error ErrorFromStatus(const grpc::Status& status) {
  using grpc::StatusCode;
  // UnaryCall returns before this for an OK status, which would otherwise land in the default
  // branch as a peer error with code 0.
  switch (status.error_code()) {
    case StatusCode::DEADLINE_EXCEEDED:
      return cx_common::Error(cx_common::ErrorKind::kDeadline, status.error_message());
    case StatusCode::CANCELLED:
      return cx_common::Error(cx_common::ErrorKind::kCancelled, status.error_message());
    case StatusCode::UNAVAILABLE:
      return cx_common::Error(cx_common::ErrorKind::kUnavailable, status.error_message());
    default:
      // The peer's own answer: its code (50 and 2 among them) is what the caller decides on.
      return cx_common::Error::Peer(static_cast<int>(status.error_code()), status.error_message());
  }
}

struct WorkerServiceClient::Impl {
  std::unique_ptr<::api::WorkerService::Stub> stub;
  CallOptions options;
};

WorkerServiceClient::WorkerServiceClient(std::shared_ptr<grpc::Channel> channel, CallOptions options)
    : impl_(std::make_unique<Impl>(Impl{::api::WorkerService::NewStub(std::move(channel)), std::move(options)})) {}

// Defaulted here, where Impl is complete: unique_ptr cannot delete an incomplete type, so the
// header can only declare it.
WorkerServiceClient::~WorkerServiceClient() = default;

cx_common::Result<::api::FragResponse> WorkerServiceClient::SendFrag(const cx_common::ContextPtr& ctx,
                                                                   const ::api::FragRequest& req) const {
  return UnaryCall<::api::FragResponse>(ctx, impl_->options, req, [this](auto* c, const auto& r, auto* out) {
    return impl_->stub->SendFrag(c, r, out);
  });
}

cx_common::Result<::api::SpeedAllocateResponse> WorkerServiceClient::SpeedAllocate(
    const cx_common::ContextPtr& ctx, const ::api::SpeedAllocateRequest& req) const {
  return UnaryCall<::api::SpeedAllocateResponse>(ctx, impl_->options, req, [this](auto* c, const auto& r, auto* out) {
    return impl_->stub->SpeedAllocate(c, r, out);
  });
}

}  // namespace api::worker
