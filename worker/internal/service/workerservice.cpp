/*
 * Turns incoming gRPC calls into calls on the worker's service layer, and the outcome back into a
 * response and a status. A call enters at Adapter, runs through the interceptor chain, then the
 * access check, and only then reaches the workerService method of the same name. That method works
 * on the shared Worker and, for pushed frags, asks the load statistic first. RegisterWorkerService
 * ties these together and builds the adapter only when the settings open the service.
 */
#include "worker/internal/service/workerservice.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "api/migration_rpc_worker.grpc.pb.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "framework/cx_interceptor/chain.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "worker/internal/service/internal.h"

namespace worker::service {

using cx_logger::Int;
using cx_logger::String;
namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

namespace {

// Cancellation and deadline keep their own codes so that the caller can tell them apart. Any other
// error becomes UNKNOWN, and its cause survives only in the text.
grpc::Status FromError(const cx_common::Error& e) {
  switch (e.Kind()) {
    case cx_common::ErrorKind::kCancelled:
      return {grpc::StatusCode::CANCELLED, e.Text()};
    case cx_common::ErrorKind::kDeadline:
      return {grpc::StatusCode::DEADLINE_EXCEEDED, e.Text()};
    default:
      return {grpc::StatusCode::UNKNOWN, e.Text()};
  }
}

// The call's loggers without its end: what the call starts outlives it.
ContextPtr Detached(const ContextPtr& ctx) {
  return ctxzap::NewCxContext(ctxzap::ExtractQueryLogger(ctx), ctxzap::ExtractAppLogger(ctx));
}

}  // namespace

workerService::workerService(std::shared_ptr<Worker> w, std::shared_ptr<loadmanager::LoadStatistic> load,
                             cx_logger::Logger log)
    : w_(std::move(w)), load_(std::move(load)), log_(std::move(log)) {}

// Has three outcomes: a refusal for overload is an OK call with isreceived false, a frag taken or
// already held is an OK call with isreceived true, and any other error fails the call itself.
grpc::Status workerService::SendFrag(const ContextPtr& ctx, const ::api::FragRequest& req,
                                     ::api::FragResponse* resp) const {
  const cx_logger::Logger log = log_.With({String("jobId", req.taskid())});
  log.Info("SendFrag request", {Int("req", req.fragid())});
  // Every path answers through this lambda, so both fields are set before the response is logged.
  auto answer = [&](bool received, std::string reason) {
    resp->set_isreceived(received);
    resp->set_rejectreason(std::move(reason));
    log.Info("SendFrag response", {String("res", Json(*resp))});
  };
  // Checked before the service layer is touched: a refused frag neither loads its job nor asks the
  // lister about it.
  if (load_->OverLoad(ctx, req.taskid())) {
    log.Debug("process is overload", {String("jobId", req.taskid()), Int("fragId", req.fragid())});
    answer(false, std::string(kOverload));
    return grpc::Status::OK;
  }
  log.Info("Start MigrateFrag");
  const auto start = cx_common::SystemClock()->Now();
  std::vector<File> files;
  files.reserve(static_cast<size_t>(req.files_size()));
  // The values go in by position: Path, Size, UploadId, SrcEtag, SrcCrc64. Reordering the string
  // fields of File would still compile and silently swap them here.
  for (const ::api::FragFile& f : req.files()) files.push_back({f.path(), f.size(), f.uploadid(), f.srcetag(), f.srccrc64()});
  auto st = w_->MigrateFrag(ctx, req.taskid(), req.fragid(), files, req.retrynum(), req.scansize());
  log.Info("MigrateFrag Cost",
           {cx_logger::Float("cost", std::chrono::duration<double>(cx_common::SystemClock()->Now() - start).count())});
  // A frag held already counts as received: the lister's push was answered before.
  if (st || IsDupFrag(st.error())) {
    answer(true, "");
    return grpc::Status::OK;
  }
  // gRPC does not deliver the response message along with a failed status, so the caller reads the
  // reason from the status; the fields set here serve the log.
  answer(false, st.error().Text());
  return FromError(st.error());
}

grpc::Status workerService::SpeedAllocate(const ContextPtr& ctx, const ::api::SpeedAllocateRequest& req,
                                          ::api::SpeedAllocateResponse* resp) const {
  const cx_logger::Logger log = log_.With({String("jobId", req.taskid())});
  log.Info("SpeedAllocate request", {String("req", Json(req))});
  // A grant for a job not yet held makes the worker load that job first, and a job started this
  // way must not end with the call. A grant of 0 is passed on like any other.
  auto st = w_->SpeedAllocate(Detached(ctx), req.taskid(), req.speedallocate());
  if (!st) {
    log.Error("SpeedAllocate err", {String("req", Json(req)), ErrField(st.error())});
    log.Info("SpeedAllocate response", {String("res", "")});
    return FromError(st.error());
  }
  log.Info("SpeedAllocate response", {String("res", Json(*resp))});
  return grpc::Status::OK;
}

namespace {

class Adapter final : public ::api::WorkerService::Service {
 public:
  // The token moves into the access check, which keeps it for the adapter's lifetime.
  Adapter(std::shared_ptr<const cx_interceptor::ServerChain> chain, std::shared_ptr<const workerService> impl,
          std::string token)
      : chain_(std::move(chain)), impl_(std::move(impl)), access_(cx_interceptor::auth::UnaryServerInterceptor(std::move(token))) {}

  grpc::Status SendFrag(grpc::ServerContext* sc, const ::api::FragRequest* req, ::api::FragResponse* resp) override {
    return Run(sc, "/api.WorkerService/SendFrag", req, resp,
               [&](const ContextPtr& ctx) { return impl_->SendFrag(ctx, *req, resp); });
  }
  grpc::Status SpeedAllocate(grpc::ServerContext* sc, const ::api::SpeedAllocateRequest* req,
                             ::api::SpeedAllocateResponse* resp) override {
    return Run(sc, "/api.WorkerService/SpeedAllocate", req, resp,
               [&](const ContextPtr& ctx) { return impl_->SpeedAllocate(ctx, *req, resp); });
  }

 private:
  // The common path of both methods. `fn`, `info` and `handler` are used by reference from this
  // stack frame, so the chain has to finish the call before Unary returns.
  template <typename Req, typename Resp, typename Fn>
  grpc::Status Run(grpc::ServerContext* sc, const char* method, const Req* req, Resp* resp, Fn&& fn) {
    const cx_interceptor::UnaryServerInfo info{.fullMethod = method, .server = sc};
    // The message parameters are ignored because `fn` already holds the request and response under
    // their concrete types.
    cx_interceptor::UnaryHandler handler = [&fn](const ContextPtr& ctx, const google::protobuf::Message&,
                                                 google::protobuf::Message*) { return fn(ctx); };
    // The access check is the innermost step, so the chain's interceptors also see the calls that
    // it then refuses.
    return chain_->Unary(sc, method, req, resp, [&](const ContextPtr& ctx) {
      return access_(ctx, *req, resp, info, handler);
    });
  }

  std::shared_ptr<const cx_interceptor::ServerChain> chain_;
  std::shared_ptr<const workerService> impl_;
  cx_interceptor::UnaryServerInterceptor access_;
};

}  // namespace

std::shared_ptr<grpc::Service> NewWorkerServiceAdapter(std::shared_ptr<const cx_interceptor::ServerChain> chain,
                                                       std::shared_ptr<const workerService> impl, std::string token) {
  // Handed out as the base type, which keeps Adapter and the generated header private to this
  // source.
  return std::make_shared<Adapter>(std::move(chain), std::move(impl), std::move(token));
}

void RegisterWorkerService(cx_boot::GrpcRegistrar& registrar, const WorkerServiceSettings& settings,
                           std::shared_ptr<const workerService> impl, const cx_logger::Logger& log) {
  if (!settings.Open) {
    log.Info("WorkerService is off: frags are only pulled and grants only asked for");
    return;
  }
  log.Info("WorkerService on: " + cx_interceptor::auth::Describe(settings.Token));
  registrar.AddService(NewWorkerServiceAdapter(registrar.Chain(), std::move(impl), settings.Token));
}

}  // namespace worker::service
