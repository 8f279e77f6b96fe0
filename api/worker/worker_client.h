// Client of a worker's WorkerService, for the lister's pushes (a frag, a job's speed grant).
// One object holds one channel and may be used by any number of tasks at once; it keeps no state
// of its own beyond the channel. Each call ends by its deadline (CallOptions::timeout, or the
// caller's context when sooner); a failure comes back as the call's error, its gRPC text unchanged.
#pragma once

#include <memory>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "api/worker/options.h"

namespace grpc {
class Channel;
}
namespace api {
class FragRequest;
class FragResponse;
class SpeedAllocateRequest;
class SpeedAllocateResponse;
}  // namespace api

namespace api::worker {

class WorkerServiceClient {
 public:
  explicit WorkerServiceClient(std::shared_ptr<grpc::Channel> channel, CallOptions options = {});
  ~WorkerServiceClient();
  WorkerServiceClient(const WorkerServiceClient&) = delete;
  WorkerServiceClient& operator=(const WorkerServiceClient&) = delete;

  cx_common::Result<::api::FragResponse> SendFrag(const cx_common::ContextPtr& ctx, const ::api::FragRequest& req) const;
  cx_common::Result<::api::SpeedAllocateResponse> SpeedAllocate(const cx_common::ContextPtr& ctx,
                                                               const ::api::SpeedAllocateRequest& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace api::worker
