// Client calls made on behalf of a request context: the gRPC client context of a call carries
// what the request context says should go out with it.
//
//   cx_interceptor::ClientCallContext call(ctx);
//   grpc::Status st = stub->ReceiveFrag(call.get(), req, &resp);
//
// The call sends the context's outgoing metadata (in a served call: the request ids, the
// tracing header and the allowed keys the call logger put there; in a context from
// NewCxContext: its shared outgoing map), plus the tracing header of the context's span when
// none is there yet. It carries the context's deadline, and it is cancelled when the context
// ends, also while it is in flight.
//
// One object serves one call and must outlive it. It may be destroyed while the context ends
// on another thread.
#pragma once

#include <memory>

#include "framework/cx_common/context.h"

namespace grpc {
class ClientContext;
}

namespace cx_interceptor {

class ClientCallContext {
 public:
  explicit ClientCallContext(const cx_common::ContextPtr& ctx);
  ClientCallContext(const ClientCallContext&) = delete;
  ClientCallContext& operator=(const ClientCallContext&) = delete;
  ~ClientCallContext();

  grpc::ClientContext* get() const { return client_.get(); }

 private:
  struct Link;
  std::unique_ptr<grpc::ClientContext> client_;
  cx_common::ContextPtr ctx_;
  std::shared_ptr<Link> link_;
  uint64_t hook_ = 0;
};

}  // namespace cx_interceptor
