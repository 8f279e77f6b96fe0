/*
 * Contains exceptions thrown by unary calls. The interceptor wraps the rest of the chain in a try
 * block and passes the crash text to HandleCrash, which runs the installed handlers in order of
 * installation and builds the status. The handler list is shared by the whole process and guarded
 * by one mutex.
 */
#include "framework/cx_interceptor/panichandler/panichandler.h"

#include <exception>
#include <mutex>
#include <vector>

#include "framework/cx_common/stacktrace.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"

namespace cx_interceptor::panichandler {
namespace {

struct Handlers {
  std::mutex mu;
  std::vector<PanicHandler> list;
};

// Allocated once and not destroyed, so the list stays usable even while other static objects are
// torn down.
Handlers& All() {
  static Handlers* h = new Handlers();
  return *h;
}

grpc::Status HandleCrash(const cx_common::ContextPtr& ctx, const std::string& crash) {
  std::vector<PanicHandler> handlers;
  {
    // Handlers run on a copy, outside the lock: std::mutex is not recursive, so a handler that
    // called InstallPanicHandler under it would deadlock.
    std::lock_guard lock(All().mu);
    handlers = All().list;
  }
  for (const auto& h : handlers) {
    try {
      h(ctx, crash);
    } catch (...) {
      // A failing crash handler must not turn the contained crash into a lost process.
    }
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, "panic: " + crash);
}

}  // namespace

void InstallPanicHandler(PanicHandler handler) {
  std::lock_guard lock(All().mu);
  All().list.push_back(std::move(handler));
}

void ClearPanicHandlersForTest() {
  std::lock_guard lock(All().mu);
  All().list.clear();
}

cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor() {
  return [](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req, google::protobuf::Message* resp,
            const UnaryServerInfo&, const UnaryHandler& next) -> grpc::Status {
    try {
      return next(ctx, req, resp);
    } catch (const std::exception& e) {
      return HandleCrash(ctx, e.what());
    } catch (...) {
      return HandleCrash(ctx, "unknown");
    }
  };
}

void LogPanicWithStackTrace(const cx_common::ContextPtr& ctx, std::string_view crash) {
  auto stack = cx_common::FormatStack(cx_common::CurrentStack());
  cx_interceptor::logging::zap::ctxzap::ExtractQueryLogger(ctx).Error(
      "recovered from panic", {cx_logger::String("panic", std::string(crash)), cx_logger::Strings("stacktrace", std::move(stack))});
}

}  // namespace cx_interceptor::panichandler
