// The lister's MigrationService: the nine calls through which workers register and report, pull
// frags, job descriptions, speed grants, request tokens and job offers, and hand in frag results.
// The handlers keep no state: each validates its request, asks the job table, the frag
// scheduler, the worker registry, the bandwidth allocator or the request-token table, and shapes
// the answer. ReceiveTaskInfo hands out a job's deciphered credentials, so the service is served
// only behind the access check (cx_interceptor::auth) and its answer is never logged.
//
// Safe for concurrent calls; all locking lies in the tables it calls.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "api/migrate_rpc_lister_fwd.h"

namespace cx_boot {
class GrpcRegistrar;
}
namespace lister::service::apicall {
class ApiCallIf;
}
namespace lister::service::models::task {
class Task;
class FragResult;
}  // namespace lister::service::models::task

namespace lister::service::scheduler {
class TaskAdminInterface;
class Scheduler;
class WorkerAdmin;
class SpeedAllocatorV2;
class TokenBucketAdmin;
class FragCycle;
}  // namespace lister::service::scheduler

namespace lister::service::grpcserver {

// The text of the answer about a job this lister does not hold; it reaches the worker as code 2.
inline constexpr std::string_view kNoRunningTask = "no running task";

// What the handlers call. Every null member falls back to the process's own table.
struct Deps {
  cx_logger::Logger logger = cx_logger::Logger::Nop();
  std::function<std::shared_ptr<scheduler::TaskAdminInterface>()> admin;  // GetTaskAdmin
  std::function<std::shared_ptr<scheduler::Scheduler>()> scheduler;       // Sch
  std::function<std::shared_ptr<scheduler::WorkerAdmin>()> workers;       // wa
  std::function<std::shared_ptr<scheduler::SpeedAllocatorV2>()> speed;    // SpeedAdminV2
  std::function<std::shared_ptr<scheduler::TokenBucketAdmin>()> buckets;  // tokenBucketAdmin
  std::function<std::shared_ptr<apicall::ApiCallIf>()> apiCall;           // GetApiCall
  // A held job's request-rate limit now (never below 1). Null: the limit policy.
  std::function<int64_t(const models::task::Task&)> qpsLimit;
  // The process's one frag life cycle, made by the lister's start-up: the heartbeats of
  // ReceiveWork and the results of ReceiveFragResult go to it unless the two hooks below are set.
  std::shared_ptr<scheduler::FragCycle> fragCycle;
  // A worker names a frag it holds (its heartbeat), and hands in a frag's result (true: the
  // lister is done with it; false: the worker sends it again). Null, and no fragCycle: the
  // heartbeat is dropped and every result is refused, so that none is lost.
  std::function<void(const std::string& jobId, int64_t fragId, const cx_logger::Logger&)> updateFragHeart;
  std::function<bool(const models::task::FragResult&, const cx_logger::Logger&, const cx_common::ContextPtr&)> addFragResult;
  // True while the control plane holds the job suspended: a worker's pull gets no frag. Null: none
  // is.
  std::function<bool(const std::string& jobId)> jobSuspended;
};

class MigrationServiceImpl {
 public:
  explicit MigrationServiceImpl(Deps deps = {});
  // The server of a running lister: heartbeats and results go to `fragCycle`, everything else to
  // the process's tables unless `deps` names others.
  MigrationServiceImpl(std::shared_ptr<scheduler::FragCycle> fragCycle, Deps deps);

  using Ctx = cx_common::ContextPtr;
  grpc::Status ReceiveExecutedJobInfo(const Ctx& ctx, const ::api::ReceiveExecutedJobInfoRequest& req,
                                      ::api::ReceiveExecutedJobInfoResponse& resp) const;
  grpc::Status ReceiveFrag(const Ctx& ctx, const ::api::ReceiveFragRequest& req, ::api::ReceiveFragResponse& resp) const;
  grpc::Status ReceiveFragResult(const Ctx& ctx, const ::api::ReceiveFragResultRequest& req,
                                 ::api::ReceiveFragResultResponse& resp) const;
  grpc::Status ReceiveJobNextSpeed(const Ctx& ctx, const ::api::NextSpeedRequest& req, ::api::NextSpeedResponse& resp) const;
  grpc::Status ReceiveTaskFlowConsume(const Ctx& ctx, const ::api::ReceiveTaskFlowConsumeRequest& req,
                                      ::api::ReceiveTaskFlowConsumeResponse& resp) const;
  grpc::Status ReceiveTaskInfo(const Ctx& ctx, const ::api::ReceiveTaskInfoRequest& req,
                               ::api::ReceiveTaskInfoResponse& resp) const;
  grpc::Status ReceiveTaskQpsConsume(const Ctx& ctx, const ::api::ReceiveTaskQpsConsumeRequest& req,
                                     ::api::ReceiveTaskQpsConsumeResponse& resp) const;
  grpc::Status ReceiveTaskState(const Ctx& ctx, const ::api::ReceiveTaskStateRequest& req,
                                ::api::ReceiveTaskStateResponse& resp) const;
  grpc::Status ReceiveWork(const Ctx& ctx, const ::api::ReceiveWorkRequest& req, ::api::ReceiveWorkResponse& resp) const;

  // The job's state: the held job's own, else the control plane's (UNKNOWN when it fails).
  int32_t queryTaskState(const std::string& jobId, const cx_logger::Logger& logger) const;
  // The grant of the job's bucket for the amount asked, both cut to 32 bits as workers send them.
  int32_t consumeTaskQpsToken(const std::string& jobId, int64_t need, const cx_logger::Logger& logger) const;
  // No bucket is consulted: the amount asked, cut to 32 bits.
  int32_t consumeTaskFlowToken(const std::string& jobId, int64_t need, const cx_logger::Logger& logger) const;

 private:
  std::shared_ptr<scheduler::TaskAdminInterface> Admin() const;
  Deps deps_;
};

// The request checks answered with the framework's validation code 50, registered with the
// framework's validation (the handlers check again, for chains without it).
void RegisterValidators();

// Registers the service with the framework's gRPC server: every method runs through the
// registrar's chain, then `impl`.
void RegisterMigrationService(cx_boot::GrpcRegistrar& registrar, std::shared_ptr<const MigrationServiceImpl> impl);

}  // namespace lister::service::grpcserver
