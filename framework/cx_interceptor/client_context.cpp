#include "framework/cx_interceptor/client_context.h"

#include <grpcpp/client_context.h>

#include <mutex>

#include "framework/cx_common/clock.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"

namespace cx_interceptor {

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

// The cancellation hook and the destructor meet here, so that a context ending on another
// thread never reaches a client context that is already gone.
struct ClientCallContext::Link {
  std::mutex mu;
  grpc::ClientContext* client = nullptr;  // null once the call's object is being destroyed
};

ClientCallContext::ClientCallContext(const cx_common::ContextPtr& ctx)
    : client_(std::make_unique<grpc::ClientContext>()),
      ctx_(ctx ? ctx : cx_common::Background()),
      link_(std::make_shared<Link>()) {
  bool tracing = false;
  if (auto md = ctxzap::FromOutgoingContext(ctx_)) {
    for (const auto& [k, v] : *md) {
      client_->AddMetadata(k, v);
      tracing = tracing || k == ctxzap::kTracingKey;
    }
  }
  if (const ctxzap::SpanContext* span = ctxzap::SpanFromContext(ctx_); span != nullptr && !tracing) {
    client_->AddMetadata(std::string(ctxzap::kTracingKey), ctxzap::SpanHeaderText(*span));
  }
  if (auto deadline = ctx_->Deadline()) {
    // The context keeps steady time; gRPC takes wall-clock deadlines.
    client_->set_deadline(cx_common::SystemClock()->WallNow() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - cx_common::SystemClock()->Now()));
  }
  link_->client = client_.get();
  // An ended context cancels at once; the call then fails with CANCELLED without going out.
  hook_ = ctx_->AfterDone([link = link_] {
    std::lock_guard lock(link->mu);
    if (link->client != nullptr) link->client->TryCancel();
  });
}

ClientCallContext::~ClientCallContext() {
  if (hook_ != 0) ctx_->StopAfterDone(hook_);
  std::lock_guard lock(link_->mu);
  link_->client = nullptr;
}

}  // namespace cx_interceptor
