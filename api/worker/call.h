// One unary gRPC call as every client of these schemas makes it: under a deadline no later than
// the client's own time limit, with the client's metadata, cancelled when the caller's context
// ends, and with its failure turned into an Error. Internal to the clients' sources (it pulls in
// gRPC headers); include it from .cpp files only.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_interceptor/client_context.h"
#include "api/worker/options.h"

namespace api::worker {

// A failed call's status as an Error: its text unchanged, its code as the peer status; the kinds
// of the transport's own failures (deadline, cancellation, an unreachable peer) as such.
cx_common::Error ErrorFromStatus(const grpc::Status& status);

// `method` is a stub's blocking call, (ClientContext*, const Req&, Resp*) -> grpc::Status.
template <typename Resp, typename Req, typename Method>
cx_common::Result<Resp> UnaryCall(const cx_common::ContextPtr& ctx, const CallOptions& options, const Req& req,
                                  Method&& method) {
  auto [callCtx, cancel] = cx_common::WithTimeout(ctx ? ctx : cx_common::Background(), options.timeout);
  Resp resp;
  grpc::Status status;
  {
    cx_interceptor::ClientCallContext call(callCtx);
    for (const auto& [key, value] : options.metadata) call.get()->AddMetadata(key, value);
    status = std::forward<Method>(method)(call.get(), req, &resp);
  }
  // Our own timer and gRPC's race at the deadline: the context says which of the two ended it,
  // so a call cut off by its deadline never reads as a plain cancellation.
  const bool ended = callCtx->Done();
  cx_common::Status ctxErr = callCtx->Err();
  cancel();
  if (status.ok()) return resp;
  if (ended && !ctxErr && (status.error_code() == grpc::StatusCode::CANCELLED ||
                           status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return cx_common::Fail(ctxErr.error());
  }
  return cx_common::Fail(ErrorFromStatus(status));
}

}  // namespace api::worker
