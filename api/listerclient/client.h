// The worker's client of its lister's MigrationService: the nine calls through which a worker
// polls for jobs, reads a job's description, pulls frags, reports frag results, load and job
// states, and asks for request tokens and speed grants.
//
// One object holds one channel to the lister, shared by every call; it keeps no other state and
// may be used by any number of tasks at once. Each call ends by its deadline (CallOptions::timeout,
// or the caller's context when sooner), so a lister that never answers holds no task for ever. A
// failed call returns the gRPC error unchanged (text, and code as the peer status; deadline,
// cancellation and an unreachable lister as their kinds) and no answer.
//
// Built on the worker's view of the schema (no SUSPENDED, no SrcPrefix); the message types are
// those of "api/migrate_rpc_lister.pb.h", which callers include.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cxgrpc/utils/tls.h"
#include "api/migrate_rpc_lister_fwd.h"
#include "api/worker/options.h"

namespace grpc {
class Channel;
}

namespace api::listerclient {

using cx_common::ContextPtr;
using worker::CallOptions;  // the call options both clients take
using cx_common::Result;

class MigrationServiceClient {
 public:
  explicit MigrationServiceClient(std::shared_ptr<grpc::Channel> channel, CallOptions options = {});
  ~MigrationServiceClient();
  MigrationServiceClient(const MigrationServiceClient&) = delete;
  MigrationServiceClient& operator=(const MigrationServiceClient&) = delete;

  Result<::api::ReceiveExecutedJobInfoResponse> ReceiveExecutedJobInfo(
      const ContextPtr& ctx, const ::api::ReceiveExecutedJobInfoRequest& req) const;
  Result<::api::ReceiveFragResponse> ReceiveFrag(const ContextPtr& ctx, const ::api::ReceiveFragRequest& req) const;
  Result<::api::ReceiveFragResultResponse> ReceiveFragResult(const ContextPtr& ctx,
                                                             const ::api::ReceiveFragResultRequest& req) const;
  Result<::api::NextSpeedResponse> ReceiveJobNextSpeed(const ContextPtr& ctx, const ::api::NextSpeedRequest& req) const;
  Result<::api::ReceiveTaskFlowConsumeResponse> ReceiveTaskFlowConsume(
      const ContextPtr& ctx, const ::api::ReceiveTaskFlowConsumeRequest& req) const;
  Result<::api::ReceiveTaskInfoResponse> ReceiveTaskInfo(const ContextPtr& ctx,
                                                         const ::api::ReceiveTaskInfoRequest& req) const;
  Result<::api::ReceiveTaskQpsConsumeResponse> ReceiveTaskQpsConsume(
      const ContextPtr& ctx, const ::api::ReceiveTaskQpsConsumeRequest& req) const;
  Result<::api::ReceiveTaskStateResponse> ReceiveTaskState(const ContextPtr& ctx,
                                                           const ::api::ReceiveTaskStateRequest& req) const;
  Result<::api::ReceiveWorkResponse> ReceiveWork(const ContextPtr& ctx, const ::api::ReceiveWorkRequest& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a worker reaches its lister (the worker's listerConf section gives each of them).
struct ListerSettings {
  std::string Addr = {};  // "host:port"
  // The lister's shared service token, sent with every call; empty: none is sent, which only a
  // lister without a token serving a caller on its own host accepts.
  std::string Token = {};
  cxgrpc::utils::ClientTls Tls = {};  // nothing set: plain text
};

// A client on a new channel to the lister, its calls carrying the token and ending by
// `options.timeout`. An error names a TLS setting that cannot be used; an unreachable lister is
// no error here but fails each call as UNAVAILABLE.
Result<std::unique_ptr<MigrationServiceClient>> Dial(const ListerSettings& settings, CallOptions options = {});

}  // namespace api::listerclient
