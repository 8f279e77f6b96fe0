/*
 * Answers the workers' gRPC calls. A call enters through Adapter, runs through the interceptor
 * chain and reaches the MigrationServiceImpl method of the same name, which fetches the tables it
 * needs through the functions in Deps and fills the response. The tables are fetched anew in each
 * call and tested for null, so an absent one leads to an error status or a fallback answer. Some
 * refusals travel as a gRPC status and others inside an OK response, so a change to either is a
 * change to what workers must read.
 */
#include "lister/internal/service/grpcserver/server.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_interceptor/chain.h"
#include "framework/cx_interceptor/validate/validate.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/deal/deal.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"
#include "lister/internal/service/scheduler/speed_allocator_v2.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/scheduler/token_bucket_map.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace lister::service::grpcserver {

namespace {

using cx_logger::Int;
using cx_logger::String;

// The framework's validation code is 50, outside gRPC's named codes 0 to 16, hence the cast from a
// plain number.
grpc::Status Invalid(std::string_view text) {
  return {static_cast<grpc::StatusCode>(cx_interceptor::kValidationCode), std::string(text)};
}

// An error of a called table goes to the worker with its text; only the context's own ends keep
// their gRPC meaning.
grpc::Status FromError(const cx_common::Error& e) {
  switch (e.Kind()) {
    case cx_common::ErrorKind::kCancelled:
      return {grpc::StatusCode::CANCELLED, e.Message()};
    case cx_common::ErrorKind::kDeadline:
      return {grpc::StatusCode::DEADLINE_EXCEEDED, e.Message()};
    // Every other kind becomes UNKNOWN, so the worker can tell those errors apart by their text
    // alone.
    default:
      return {grpc::StatusCode::UNKNOWN, e.Message()};
  }
}

// Shared by ReceiveTaskInfo and ReceiveJobNextSpeed, so that a worker gets the same code and text
// from both.
grpc::Status NoRunningTask() { return {grpc::StatusCode::UNKNOWN, std::string(kNoRunningTask)}; }

// Whole messages are logged through this one function, so what the log shows of a request or
// response is settled in one place. Fields logged singly do not pass through it.
std::string Json(const google::protobuf::Message& m) { return cx_common::pbmask::MaskedJson(m); }

// The request checks, one place for the validator and the handler.
std::optional<std::string_view> CheckFragResult(const ::api::ReceiveFragResultRequest& r) {
  // Tested first because protobuf reads an unset submessage as a default one: without this line an
  // absent result would be reported as an empty taskId.
  if (!r.has_fragresult()) return "taskResult cant empty";
  if (r.fragresult().taskid().empty()) return "taskId cant empty";
  return std::nullopt;
}
// As in the other checks, no value means the request passes, and a text becomes the message of the
// refusal. The texts are string literals, so the returned view stays valid after the call.
std::optional<std::string_view> CheckTaskState(const ::api::ReceiveTaskStateRequest& r) {
  if (r.taskid().empty()) return "JobId cant empty";
  return std::nullopt;
}
// One template for the three request types whose task id is all there is to check.
template <typename R>
std::optional<std::string_view> CheckTaskId(const R& r) {
  if (r.taskid().empty()) return "TaskId cant empty";
  return std::nullopt;
}

// Turns a check into a validator of the framework: no value becomes Ok, a text becomes a
// kInvalidArgument error. The inner lambda copies `check`, a plain function pointer here, so it
// may outlive this call.
template <typename M, typename F>
void Register(F check) {
  cx_interceptor::validate::RegisterFor<M>([check](const M& m) -> cx_common::Status {
    if (auto bad = check(m)) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(*bad));
    return cx_common::Ok();
  });
}

}  // namespace

// These are the same functions the handlers call, so both places refuse the same requests with the
// same text. A new check needs a line here and a call in its handler.
void RegisterValidators() {
  Register<::api::ReceiveFragResultRequest>(CheckFragResult);
  Register<::api::ReceiveTaskStateRequest>(CheckTaskState);
  Register<::api::ReceiveTaskQpsConsumeRequest>(CheckTaskId<::api::ReceiveTaskQpsConsumeRequest>);
  Register<::api::ReceiveTaskFlowConsumeRequest>(CheckTaskId<::api::ReceiveTaskFlowConsumeRequest>);
  Register<::api::ReceiveTaskInfoRequest>(CheckTaskId<::api::ReceiveTaskInfoRequest>);
}

// The defaults are functions, not table pointers: the process's table is looked up at each call,
// so the service may be built before its tables exist. A function already set by the caller is
// kept.
MigrationServiceImpl::MigrationServiceImpl(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.admin) deps_.admin = [] { return scheduler::GetTaskAdmin(); };
  if (!deps_.scheduler) deps_.scheduler = [] { return scheduler::Sch(); };
  if (!deps_.workers) deps_.workers = []() -> std::shared_ptr<scheduler::WorkerAdmin> { return scheduler::wa(); };
  if (!deps_.speed) deps_.speed = [] { return scheduler::SpeedAdminV2(); };
  if (!deps_.buckets) deps_.buckets = [] { return scheduler::tokenBucketAdmin(); };
  if (!deps_.apiCall) deps_.apiCall = [] { return apicall::GetApiCall(); };
  // A hook set by the caller wins over `fragCycle`. With neither, the hook stays null, which the
  // handlers test for. The lambda captures its own shared_ptr, so the cycle lives as long as the
  // hook does.
  if (deps_.fragCycle && !deps_.updateFragHeart) {
    deps_.updateFragHeart = [cycle = deps_.fragCycle](const std::string& jobId, int64_t fragId,
                                                      const cx_logger::Logger& logger) {
      cycle->UpdateFragHeart(jobId, fragId, logger);
    };
  }
  if (deps_.fragCycle && !deps_.addFragResult) {
    deps_.addFragResult = [cycle = deps_.fragCycle](const models::task::FragResult& r, const cx_logger::Logger& logger,
                                                    const cx_common::ContextPtr& ctx) {
      return cycle->AddFragResult(r, logger, ctx);
    };
  }
  // A policy object is made for each call, which is cheap as it holds just a logger, two defaults
  // and a clock. The logger is captured by value, so the function does not depend on this object's
  // address.
  if (!deps_.qpsLimit) {
    deps_.qpsLimit = [logger = deps_.logger](const models::task::Task& t) {
      return deal::NEWCroServiceDeal(logger).GetQpsLimit(t);
    };
  }
}

// The cycle must be in `deps` before the other constructor runs, because that one derives the two
// frag hooks from it; setting it in a body here would come too late. The argument replaces a
// `fragCycle` already in `deps`, even when it is null.
MigrationServiceImpl::MigrationServiceImpl(std::shared_ptr<scheduler::FragCycle> fragCycle, Deps deps)
    : MigrationServiceImpl([&] {
        deps.fragCycle = std::move(fragCycle);
        return std::move(deps);
      }()) {}

// The function is set by the constructor, but the table it returns may be null, so each caller
// tests the result.
std::shared_ptr<scheduler::TaskAdminInterface> MigrationServiceImpl::Admin() const { return deps_.admin(); }

grpc::Status MigrationServiceImpl::ReceiveWork(const Ctx&, const ::api::ReceiveWorkRequest& req,
                                               ::api::ReceiveWorkResponse& resp) const {
  const auto& log = deps_.logger;
  log.Info("ReceiveWork request", {String("work", Json(req))});
  // The worker always sends both; a report without them records what it has and refreshes no frag.
  const ::api::WorkInfo& w = req.work();
  if (auto workers = deps_.workers()) {
    // Null pointers tell the registry that a part was not sent; passing the accessors' results
    // directly would hand it default messages full of zeros and empty strings.
    workers->UpdateWorker(w.workerip(), w.workerport(), w.has_baseinfo() ? &w.baseinfo() : nullptr,
                          w.has_taskinfo() ? &w.taskinfo() : nullptr, w.isquarl(), w.region());
  } else {
    log.Warn("ReceiveWork worker registry is nil");
  }
  // Runs whether or not there is a worker registry. A report naming frags 7 and 9 makes two calls
  // under the same task id.
  if (w.has_taskinfo() && deps_.updateFragHeart) {
    for (int64_t fragId : w.taskinfo().fragidset()) deps_.updateFragHeart(w.taskinfo().taskid(), fragId, log);
  }
  // Acknowledges the report as received; a null registry is logged but does not change the answer.
  resp.set_res(true);
  return grpc::Status::OK;
}

grpc::Status MigrationServiceImpl::ReceiveFragResult(const Ctx& ctx, const ::api::ReceiveFragResultRequest& req,
                                                     ::api::ReceiveFragResultResponse& resp) const {
  if (auto bad = CheckFragResult(req)) return Invalid(*bad);
  const auto& log = deps_.logger;
  const ::api::FragResult& r = req.fragresult();
  log.Info("ReceiveFragResult request param",
           {Int("fragId", r.fragid()), String("taskId", r.taskid()), Int("RetryNum", r.retrynum()),
            Int("WaitMigrateNum", r.waitmigratenum()), Int("FailedSize", r.failedsize()), Int("FailedNum", r.failednum()),
            Int("SuccessfulNum", r.successfulnum()), Int("SuccessfulSize", r.successfulsize())});
  // The result gets its own copy of the message, because `req` belongs to the gRPC call and ends
  // with it, while the result can be kept longer.
  models::task::FragResult result(std::make_shared<::api::FragResult>(r));
  // Request and converted figures stand side by side, so a difference between them shows in a
  // single log line.
  log.Info("ReceiveFragResult.ConvertToFragResult",
           {Int("fragId", r.fragid()), String("taskId", r.taskid()), Int("request.SuccessfulNum", r.successfulnum()),
            Int("request.SuccessfulSize", r.successfulsize()), Int("result.SuccessfulSize", result.BaseInfo->successfulsize()),
            Int("result.SuccessfulNum", result.BaseInfo->successfulnum())});
  // Without the intake the result is refused: the worker keeps it and sends it again.
  resp.set_res(deps_.addFragResult ? deps_.addFragResult(result, log, ctx) : false);
  // A refused result is an OK status with `res` false, not an error: the worker has to read the
  // field to know whether it must send the result again.
  return grpc::Status::OK;
}

int32_t MigrationServiceImpl::queryTaskState(const std::string& jobId, const cx_logger::Logger& logger) const {
  // The job table is asked first, so the control plane is called just for jobs not held here. A
  // null table and an unheld job take the same path.
  if (auto admin = Admin()) {
    if (auto task = admin->GetTask(jobId)) return task->GetState();
  }
  logger.Info("queryTaskState task is nil, invoke api");
  auto api = deps_.apiCall();
  if (!api) {
    logger.Error("queryTaskState err", {String("error", "no control-plane client")});
    // This is the job state of that name, not the gRPC status: ReceiveTaskState still answers OK
    // with it.
    return ::api::UNKNOWN;
  }
  auto st = api->GetStatus(jobId);
  if (!st) {
    logger.Error("queryTaskState err", {String("error", st.error().Message())});
    return ::api::UNKNOWN;
  }
  return *st;
}

grpc::Status MigrationServiceImpl::ReceiveTaskState(const Ctx&, const ::api::ReceiveTaskStateRequest& req,
                                                    ::api::ReceiveTaskStateResponse& resp) const {
  if (auto bad = CheckTaskState(req)) return Invalid(*bad);
  auto log = deps_.logger.With({String("taskId", req.taskid())});
  log.Info("ReceiveTaskState request", {String("req", Json(req))});
  resp.set_taskstate(static_cast<::api::TaskState>(queryTaskState(req.taskid(), log)));
  // The effective limit, never the record's raw 0 of a job whose limit is not set: the worker
  // takes the answer as its request rate, and a rate of 0 stalls every source request.
  auto admin = Admin();
  // A second lookup, apart from the one in queryTaskState. For a job not held here the state can
  // still come from the control plane, while the limit is -1. A job that leaves the table between
  // the two lookups gives the same mix.
  auto task = admin ? admin->GetTask(req.taskid()) : nullptr;
  // For a held job with a plain limit of 200 and no rule, the default policy answers 200. The -1
  // stands for a job not held here and keeps that case apart from a real limit, which is at least
  // 1.
  resp.set_qpslimit(task ? deps_.qpsLimit(*task) : -1);
  log.Info("ReceiveTaskState response", {String("resp", Json(resp))});
  return grpc::Status::OK;
}

int32_t MigrationServiceImpl::consumeTaskQpsToken(const std::string& jobId, int64_t need,
                                                  const cx_logger::Logger& logger) const {
  // The cut keeps the low 32 bits: 4294967301, which is 2^32 + 5, counts as 5.
  auto n = static_cast<int32_t>(need);  // workers send a 32-bit amount in a 64-bit field
  logger.Info("consumeTaskQpsTokenReq", {String("jobId", jobId), Int("needQpsToken", n)});
  auto buckets = deps_.buckets();
  // Without a bucket table nothing is granted: the answer is 0 tokens, not the amount asked.
  int64_t got = buckets ? buckets->ConsumeToken(jobId, n) : 0;
  logger.Info("consumeTaskQpsTokenResp", {Int("needQpsToken", n), Int("result", got)});
  return static_cast<int32_t>(got);
}

grpc::Status MigrationServiceImpl::ReceiveTaskQpsConsume(const Ctx&, const ::api::ReceiveTaskQpsConsumeRequest& req,
                                                         ::api::ReceiveTaskQpsConsumeResponse& resp) const {
  if (auto bad = CheckTaskId(req)) return Invalid(*bad);
  auto log = deps_.logger.With({String("taskId", req.taskid())});
  log.Info("ReceiveTaskQpsConsume request", {String("req", Json(req))});
  // Despite the field's name this is the number of tokens granted to this one call, not the job's
  // limit.
  resp.set_taskqpslimit(consumeTaskQpsToken(req.taskid(), req.needqpstoken(), log));
  log.Info("ReceiveTaskQpsConsume response", {String("resp", Json(resp))});
  return grpc::Status::OK;
}

int32_t MigrationServiceImpl::consumeTaskFlowToken(const std::string& jobId, int64_t need,
                                                   const cx_logger::Logger& logger) const {
  // The same cut as for request tokens, so the answer to 4294967301 is 5.
  auto n = static_cast<int32_t>(need);
  logger.Info("consumeTaskFlowTokenReq", {String("jobId", jobId), Int("needQpsToken", n)});
  logger.Info("consumeTaskFlowTokenResp", {Int("needQpsToken", n), Int("result", n)});
  return n;
}

grpc::Status MigrationServiceImpl::ReceiveTaskFlowConsume(const Ctx&, const ::api::ReceiveTaskFlowConsumeRequest& req,
                                                          ::api::ReceiveTaskFlowConsumeResponse& resp) const {
  if (auto bad = CheckTaskId(req)) return Invalid(*bad);
  deps_.logger.Info("ReceiveTaskFlowConsume request param",
                    {String("TaskId", req.taskid()), Int("NeedFlowToken", req.needflowtoken())});
  // This answer holds nothing back: a worker asking for 1000 gets 1000. The bandwidth allocator is
  // consulted in ReceiveJobNextSpeed and ReceiveExecutedJobInfo instead.
  resp.set_taskflowlimit(consumeTaskFlowToken(req.taskid(), req.needflowtoken(), deps_.logger));
  return grpc::Status::OK;
}

grpc::Status MigrationServiceImpl::ReceiveTaskInfo(const Ctx&, const ::api::ReceiveTaskInfoRequest& req,
                                                   ::api::ReceiveTaskInfoResponse& resp) const {
  if (auto bad = CheckTaskId(req)) return Invalid(*bad);
  auto log = deps_.logger.With({String("taskId", req.taskid())});
  log.Info("ReceiveTaskInfo request", {String("req", Json(req))});
  auto admin = Admin();
  auto task = admin ? admin->GetTask(req.taskid()) : nullptr;
  // A task can be found only through a non-null table, so past this test `admin` needs no test of
  // its own.
  if (!task) {
    log.Warn("ReceiveTaskInfo task is nil");
    return NoRunningTask();
  }
  // The answer carries the job's credentials: it is never logged.
  admin->FillJobInfo(*resp.mutable_jobinfo(), *task);
  return grpc::Status::OK;
}

grpc::Status MigrationServiceImpl::ReceiveJobNextSpeed(const Ctx&, const ::api::NextSpeedRequest& req,
                                                       ::api::NextSpeedResponse& resp) const {
  auto log = deps_.logger.With({String("taskId", req.jobid())});
  log.Info("ReceiveJobNextSpeed request", {String("req", Json(req))});
  auto speed = deps_.speed();
  if (!speed) {
    log.Error("ReceiveJobNextSpeed err", {String("error", "bandwidth allocator is nil"), String("request", Json(req))});
    return {grpc::StatusCode::UNKNOWN, "bandwidth allocator is nil"};
  }
  // The allocator is asked before the job is looked up, so it receives the worker's report even
  // when the job is not held here; the computed grant is then dropped and the call ends with
  // kNoRunningTask.
  int64_t next = speed->NextSpeed(req);
  auto admin = Admin();
  auto task = admin ? admin->GetTask(req.jobid()) : nullptr;
  if (!task) {
    log.Warn("ReceiveJobNextSpeed task is nil");
    return NoRunningTask();
  }
  // Stored are the two figures the worker sent, its real speed and the limit it ran under, not the
  // grant just computed. The key is the worker's IP without its port, unlike the WorkerKey used in
  // ReceiveFrag.
  task->WorkSpeedInfo.Store(req.workerip(), models::WorkerSpeedInfo{.SpeedInUse = req.realspeed(),
                                                                     .SpeedLimit = req.allocatedspeed()});
  resp.set_nextspeed(next);
  log.Info("ReceiveJobNextSpeed response", {String("resp", Json(resp))});
  return grpc::Status::OK;
}

grpc::Status MigrationServiceImpl::ReceiveExecutedJobInfo(const Ctx&, const ::api::ReceiveExecutedJobInfoRequest& req,
                                                          ::api::ReceiveExecutedJobInfoResponse& resp) const {
  const auto& log = deps_.logger;
  log.Info("ReceiveExecutedJobInfo request", {String("req", Json(req))});
  auto speed = deps_.speed();
  if (!speed) {
    log.Error("ReceiveExecutedJobInfo err", {String("error", "bandwidth allocator is nil"), String("request", Json(req))});
    return {grpc::StatusCode::UNKNOWN, "bandwidth allocator is nil"};
  }
  // Each grant is copied into the response map under its id. When the allocator returns none, the
  // map stays empty and the status is still OK.
  for (const auto& [id, grant] : speed->ExecutedJobInfo(req)) (*resp.mutable_newjobs())[id] = grant;
  log.Info("ReceiveExecutedJobInfo response", {String("resp", Json(resp))});
  return grpc::Status::OK;
}

// Ends in one of three ways: an error status, OK with a frag, or OK with no frag set, for a
// suspended job or when the scheduler has none to give. A worker must test for the frag's
// presence.
grpc::Status MigrationServiceImpl::ReceiveFrag(const Ctx& ctx, const ::api::ReceiveFragRequest& req,
                                               ::api::ReceiveFragResponse& resp) const {
  auto log = deps_.logger.With({String("taskId", req.jobid())});
  log.Info("ReceiveFrag request", {String("req", Json(req))});
  auto sch = deps_.scheduler();
  if (!sch) {
    log.Error("ReceiveFrag err", {String("error", "scheduler is nil"), String("request", Json(req))});
    return {grpc::StatusCode::UNKNOWN, "scheduler is nil"};
  }
  // Must come before the scheduler is asked, since a frag taken there would no longer be waiting
  // in the queue.
  if (deps_.jobSuspended && deps_.jobSuspended(req.jobid())) {
    // The frags stay queued for when the job runs again.
    log.Info("ReceiveFrag job is suspended, no frag handed out");
    return grpc::Status::OK;
  }
  auto frag = sch->ConsumerFragByApi(ctx, req.jobid());
  if (!frag) {
    log.Error("ReceiveFrag err", {String("error", frag.error().Message()), String("request", Json(req))});
    return FromError(frag.error());
  }
  // Two layers: `frag` itself was tested above for an error, and `*frag` is null when the
  // scheduler succeeded but had nothing to hand out.
  if (*frag) {
    *resp.mutable_frag() = **frag;
    // Recorded before the worker has it: if the worker is found gone, the frag is sent again.
    if (deps_.fragCycle) {
      // The retry number is recorded with the id, so the record tells which attempt went out. The
      // holder's address is the one the request names, not that of the connection.
      deps_.fragCycle->FragHandedOut(req.jobid(), (*frag)->fragid(), (*frag)->retrynum(),
                                     scheduler::WorkerKey(req.workerip(), req.workerport()));
    }
  }
  log.Info("ReceiveFrag response", {String("resp", Json(resp))});
  return grpc::Status::OK;
}

namespace {

// The generated service's methods handed to the framework's chain, then to the implementation.
class Adapter final : public ::api::MigrationService::Service {
 public:
  Adapter(std::shared_ptr<const cx_interceptor::ServerChain> chain, std::shared_ptr<const MigrationServiceImpl> impl)
      : chain_(std::move(chain)), impl_(std::move(impl)) {}

// The path is built from the method's name, giving for example
// "/api.MigrationService/ReceiveFrag", so it must match the service's full name in the proto. The
// lambda captures by reference, which holds only as long as the chain runs it before Unary
// returns. `override` turns a name or type that the generated service lacks into a compile error.
#define CX_MIGRATION_METHOD(Name, Req, Resp)                                                                     \
  grpc::Status Name(grpc::ServerContext* sc, const ::api::Req* req, ::api::Resp* resp) override {                \
    return chain_->Unary(sc, "/api.MigrationService/" #Name, req, resp,                                          \
                         [&](const cx_common::ContextPtr& ctx) { return impl_->Name(ctx, *req, *resp); });        \
  }
  // The types are spelled out because they do not all follow the method's name, as with
  // NextSpeedRequest. A method left out of this list would fall back to the generated base, which
  // answers UNIMPLEMENTED.
  CX_MIGRATION_METHOD(ReceiveExecutedJobInfo, ReceiveExecutedJobInfoRequest, ReceiveExecutedJobInfoResponse)
  CX_MIGRATION_METHOD(ReceiveFrag, ReceiveFragRequest, ReceiveFragResponse)
  CX_MIGRATION_METHOD(ReceiveFragResult, ReceiveFragResultRequest, ReceiveFragResultResponse)
  CX_MIGRATION_METHOD(ReceiveJobNextSpeed, NextSpeedRequest, NextSpeedResponse)
  CX_MIGRATION_METHOD(ReceiveTaskFlowConsume, ReceiveTaskFlowConsumeRequest, ReceiveTaskFlowConsumeResponse)
  CX_MIGRATION_METHOD(ReceiveTaskInfo, ReceiveTaskInfoRequest, ReceiveTaskInfoResponse)
  CX_MIGRATION_METHOD(ReceiveTaskQpsConsume, ReceiveTaskQpsConsumeRequest, ReceiveTaskQpsConsumeResponse)
  CX_MIGRATION_METHOD(ReceiveTaskState, ReceiveTaskStateRequest, ReceiveTaskStateResponse)
  CX_MIGRATION_METHOD(ReceiveWork, ReceiveWorkRequest, ReceiveWorkResponse)
#undef CX_MIGRATION_METHOD

 private:
  std::shared_ptr<const cx_interceptor::ServerChain> chain_;
  // Pointer to const: concurrent calls share this one object, so the handlers it can reach are the
  // const ones.
  std::shared_ptr<const MigrationServiceImpl> impl_;
};

}  // namespace

void RegisterMigrationService(cx_boot::GrpcRegistrar& registrar, std::shared_ptr<const MigrationServiceImpl> impl) {
  // Done before the service is added, so the checks are in place by the time the first call can
  // arrive.
  RegisterValidators();
  // The chain is taken from the registrar once, here, and kept by the adapter for all later calls.
  registrar.AddService(std::make_shared<Adapter>(registrar.Chain(), std::move(impl)));
}

}  // namespace lister::service::grpcserver
