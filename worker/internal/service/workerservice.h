// The worker's gRPC service WorkerService: SendFrag pushes a frag to the worker, SpeedAllocate
// sets a job's speed grant. Both lead into the service layer and have the same effects as the
// frag pull and the speed exchange.
//
// The calls carry job work for held credentials, so the service is served only when the
// configuration enables it, and then behind the access check of the lister's own service: the
// shared token in every call's metadata, or, with no token configured, loopback callers only.
//
// Handlers keep no state and are safe for concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_logger/logger.h"
#include "worker/internal/service/service.h"

namespace api {
class FragRequest;
class FragResponse;
class SpeedAllocateRequest;
class SpeedAllocateResponse;
}  // namespace api
namespace grpc {
class Service;
class Status;
}  // namespace grpc
namespace cx_boot {
class GrpcRegistrar;
}
namespace cx_interceptor {
class ServerChain;
}

namespace worker::service {

inline constexpr std::string_view kOverload = "process is overload";

class workerService {
 public:
  workerService(std::shared_ptr<Worker> w, std::shared_ptr<loadmanager::LoadStatistic> load, cx_logger::Logger log);
  grpc::Status SendFrag(const ContextPtr& ctx, const ::api::FragRequest& req, ::api::FragResponse* resp) const;
  grpc::Status SpeedAllocate(const ContextPtr& ctx, const ::api::SpeedAllocateRequest& req,
                             ::api::SpeedAllocateResponse* resp) const;

 private:
  std::shared_ptr<Worker> w_;
  std::shared_ptr<loadmanager::LoadStatistic> load_;
  cx_logger::Logger log_;
};

struct WorkerServiceSettings {
  bool Open = false;      // off unless the configuration turns it on
  std::string Token = {};  // the shared service token; empty: loopback callers only
};

// The generated service over `chain`, every call checked for the token before its handler runs.
std::shared_ptr<grpc::Service> NewWorkerServiceAdapter(std::shared_ptr<const cx_interceptor::ServerChain> chain,
                                                       std::shared_ptr<const workerService> impl, std::string token);

// Registers the service when `settings.Open`, logging which access rule holds; otherwise logs
// that it is off and registers nothing (its calls are then answered UNIMPLEMENTED).
void RegisterWorkerService(cx_boot::GrpcRegistrar& registrar, const WorkerServiceSettings& settings,
                           std::shared_ptr<const workerService> impl, const cx_logger::Logger& log);

}  // namespace worker::service
