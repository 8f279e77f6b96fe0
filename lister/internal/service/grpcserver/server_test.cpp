// MigrationService through a real gRPC server on a loopback port, behind the framework's chain in
// the bootstrapper's order (validation, call logger, crash guard) and the access check, called
// with the worker's own client stubs.
#include "lister/internal/service/grpcserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "framework/cx_interceptor/panichandler/panichandler.h"
#include "framework/cx_interceptor/validate/validate.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/jobinfo.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/frag_cycle_testing.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"
#include "lister/internal/service/scheduler/speed_allocator_v2.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/scheduler/token_bucket_map.h"
#include "lister/internal/service/scheduler/worker_group.h"
#include "lister/pkg/metrics/metrics.h"
#include "testing/cloudapi/log_capture.h"
#include "testing/support/grpc_server.h"
#include "testing/support/ports.h"
#include "api/listerclient/client.h"

namespace lister::service::grpcserver {
namespace {

using namespace std::chrono_literals;
using models::task::Task;
using api::listerclient::MigrationServiceClient;
namespace zap = cx_interceptor::logging::zap;

// The server's access check and the worker's client are both given this value. The wrong token in
// CallsWithoutTheRightTokenReachNoHandler is a literal that starts with this text, so a check that
// compared just the beginning would let it in; change the two together.
constexpr const char* kToken = "svc-token-for-tests";
// Hold writes both keys into the job record, and the TaskInfo test searches the answer and the log
// for them. They must differ from each other and from anything else that is logged, or a search
// would prove nothing.
constexpr const char* kSrcKey = "SRC-secret-key-9f3a";
constexpr const char* kDstKey = "DST-secret-key-77c1";
// The status code of a refused request. It lies outside gRPC's standard codes 0 to 16, so it can't
// be mistaken for a transport failure.
constexpr int kValidation = 50;

// Records what is asked of it and grants what is asked.
class RecordingBuckets final : public scheduler::TokenBucketAdmin {
 public:
  void CloseTokenBucket(const std::string&) override {}
  // Grants the full amount, so a handler that passes the grant on answers exactly what it asked
  // for, and a test can read the amount from either side. The lock is needed because handlers run
  // on the server's threads.
  int64_t ConsumeToken(const std::string& jobId, int64_t n) override {
    std::lock_guard l(mu);
    asked.emplace_back(jobId, n);
    return n;
  }
  void CreateBucket(const std::string&, int64_t) override {}
  void UpdateRate(const std::string&, int64_t) override {}
  // Guards `asked` while handlers append to it; the tests read it once their calls have returned.
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> asked;
};

// The service on a loopback port behind the access check and the chain in the bootstrapper's
// order (the call logger with `extra` options), and a worker's client holding the token.
struct Served {
  // Builds from the inside out: the chain, the service wrapped in it, the server over the wrapped
  // service, then a channel and a client that sends the token with its calls.
  Served(std::shared_ptr<const MigrationServiceImpl> impl, const cx_logger::Logger& logger,
         const std::vector<zap::Option>& extra = {}) {
    std::vector<zap::Option> opts = zap::CxServerOpts();
    opts.insert(opts.end(), extra.begin(), extra.end());
    // The panic handlers live outside this object and one process builds many servers. Clearing
    // before installing leaves one handler in place however many servers came before.
    cx_interceptor::panichandler::ClearPanicHandlersForTest();
    cx_interceptor::panichandler::InstallPanicHandler(cx_interceptor::panichandler::LogPanicWithStackTrace);
    // The order decides what a caller sees. The access check stands before validation, so a call
    // without the token is refused before its request is judged. The crash guard stands last, next
    // to the handler, so the logger before it meets an error and not a flying exception.
    std::vector<cx_interceptor::UnaryServerInterceptor> chain = {
        cx_interceptor::auth::UnaryServerInterceptor(kToken),
        cx_interceptor::validate::UnaryServerInterceptor(),
        zap::CxUnaryServerInterceptor(logger, logger, opts),
        cx_interceptor::panichandler::UnaryServerInterceptor(),
    };
    // The registrar fills `services` with the wrapped service. The server below is given raw
    // pointers to these objects, so the vector has to keep them alive for as long as the server
    // runs.
    cx_boot::CollectingRegistrar reg(std::make_shared<cx_interceptor::ServerChain>(chain), services);
    RegisterMigrationService(reg, std::move(impl));
    std::vector<grpc::Service*> raw;
    for (auto& s : services) raw.push_back(s.get());
    server.emplace(raw);
    // EXPECT and not ASSERT, because gtest's fatal assertions can't be used in a constructor. A
    // server that failed to start is recorded as a failure and construction goes on.
    EXPECT_TRUE(server->ok());
    channel = server->Channel();
    client = std::make_unique<MigrationServiceClient>(
        channel, api::worker::CallOptions{.timeout = 30s, .metadata = {{std::string(cx_interceptor::auth::kTokenMetadataKey), kToken}}});
  }
  // Members are destroyed in reverse order, so the client, the channel and the server go before
  // the services the server points to. Keep this one declared first.
  std::vector<std::shared_ptr<grpc::Service>> services;
  std::optional<testing_support::LoopbackGrpcServer> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<MigrationServiceClient> client;
};

// Serves the real job admin, scheduler, worker group and speed allocator, with recorders in place
// of the token buckets, the frag heartbeat and the result intake. Tests put jobs in with Hold,
// call through client_, and then look at the recorders or at the real objects.
class MigrationServiceTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, not before each test as SetUp does.
  static void SetUpTestSuite() { metrics::RegisterListerMetrics(); }

  void SetUp() override {
    auto [sink, logger] = testing_cloudapi::LogCapture::Make();
    sink_ = sink;
    logger_ = logger;
    // A control plane that cannot be reached: a reserved port nobody listens on.
    apicall::Options ao0;
    ao0.logger = logger;
    api_ = std::make_shared<apicall::ApiCall>(
        apicall::BuildClient({"AKIDgrpcserverTEST", "k", "127.0.0.1:" + std::to_string(deadPort_.port())}, nullptr, "HTTP"),
        ao0);
    scheduler::FragAndSpeedScheduler::Options so;
    so.logger = logger;
    sch_ = std::make_shared<scheduler::FragAndSpeedScheduler>(so);
    workers_ = std::make_shared<scheduler::WorkGroup>();
    speed_ = std::make_shared<scheduler::SpeedAllocatorV2>(workers_);
    buckets_ = std::make_shared<RecordingBuckets>();
    scheduler::TasksAdmin::Options ao;
    ao.logger = logger;
    // The providers capture `this` and read the member when they are called, so the fixture's
    // members must outlive the running server.
    ao.apiCall = [this] { return std::shared_ptr<apicall::ApiCallIf>(api_); };
    ao.scheduler = [this] { return std::shared_ptr<scheduler::Scheduler>(sch_); };
    ao.buckets = buckets_;
    // The effective limit: a record with 30 gives 30, a record with 0 gives 42. The service gets
    // the same rule below, and the task state test expects the 42.
    ao.qpsLimit = [](const Task& t) { return t.QpsLimit() > 0 ? t.QpsLimit() : 42; };
    admin_ = std::make_shared<scheduler::TasksAdmin>(ao);

    Deps d;
    d.logger = logger;
    d.admin = [this] { return std::shared_ptr<scheduler::TaskAdminInterface>(admin_); };
    d.scheduler = [this] { return std::shared_ptr<scheduler::Scheduler>(sch_); };
    d.workers = [this] { return std::shared_ptr<scheduler::WorkerAdmin>(workers_); };
    d.speed = [this] { return speed_; };
    d.buckets = [this] { return std::shared_ptr<scheduler::TokenBucketAdmin>(buckets_); };
    d.apiCall = [this] { return std::shared_ptr<apicall::ApiCallIf>(api_); };
    d.qpsLimit = [](const Task& t) { return t.QpsLimit() > 0 ? t.QpsLimit() : 42; };
    // Called on a server thread, hence the lock. Pairs are kept in the order they arrive, which
    // the ReceiveWork test compares.
    d.updateFragHeart = [this](const std::string& job, int64_t frag, const cx_logger::Logger&) {
      std::lock_guard l(mu_);
      hearts_.emplace_back(job, frag);
    };
    // Frag id 666 throws, to drive the crash guard; other ids are recorded and answered true. The
    // throw comes before the lock and the record, so a failed intake leaves no trace in results_.
    d.addFragResult = [this](const models::task::FragResult& r, const cx_logger::Logger&, const cx_common::ContextPtr&) {
      if (r.BaseInfo->fragid() == 666) throw std::runtime_error("intake broke");
      std::lock_guard l(mu_);
      results_.push_back(r.BaseInfo->fragid());
      return true;
    };

    // Kept so that a test can change one dependency and serve the service again with StartServer.
    deps_ = d;
    StartServer({});
  }

  // Serves the service again, the call logger with `extra` options.
  void StartServer(const std::vector<zap::Option>& extra) {
    // The old server is gone before the new one is built, because building one clears and
    // reinstalls the panic handlers, which a server still running would be using.
    served_.reset();
    served_ = std::make_unique<Served>(std::make_shared<MigrationServiceImpl>(deps_), logger_, extra);
    channel_ = served_->channel;
    // Points into served_, so a pointer taken from client_ before another StartServer is dangling
    // after it.
    client_ = served_->client.get();
  }
  // Gives the admin a running job whose record carries `qps` unchanged; 0 therefore means a job
  // without a limit of its own. The id goes into the JSON text unescaped, so it must hold no
  // quotes or backslashes.
  std::shared_ptr<Task> Hold(const std::string& id, int64_t qps) {
    auto t = std::make_shared<Task>();
    (void)t->SetId(id);  // no store attached: only the record matters
    (void)t->SetQpsLimit(qps);
    (void)t->SetState(::api::RUNNING);
    auto job = models::task::JobInfo::FromJson(std::string(R"({"JobId":")") + id + R"(","SrcSecretId":"AKIDsrc","SrcSecretKey":")" +
                                                kSrcKey + R"(","DstSecretId":"AKIDdst","DstSecretKey":")" + kDstKey + R"("})");
    EXPECT_TRUE(job.has_value());
    if (job) (void)t->SetJobInfo(std::make_shared<models::task::JobInfo>(*job));
    // The admin gets the job's context together with the function that cancels it. The test keeps
    // neither, just the returned task, through which it can read what the service writes into the
    // job.
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    EXPECT_TRUE(admin_->AddTask(t, ctx, cancel));
    return t;
  }

  cx_common::ContextPtr Ctx() const { return cx_common::Background(); }

  Deps deps_;
  testing_support::ReservedPort deadPort_;
  std::shared_ptr<testing_cloudapi::LogCapture> sink_;
  cx_logger::Logger logger_;
  std::shared_ptr<apicall::ApiCall> api_;
  std::shared_ptr<scheduler::FragAndSpeedScheduler> sch_;
  std::shared_ptr<scheduler::WorkGroup> workers_;
  std::shared_ptr<scheduler::SpeedAllocatorV2> speed_;
  std::shared_ptr<RecordingBuckets> buckets_;
  std::shared_ptr<scheduler::TasksAdmin> admin_;
  // Guards hearts_ and results_, which the server's threads write through the two hooks set in
  // SetUp.
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> hearts_;
  std::vector<int64_t> results_;
  // Declared after the objects its handlers use, so it is destroyed before them and no handler can
  // run on a dead scheduler or admin.
  std::unique_ptr<Served> served_;
  std::shared_ptr<grpc::Channel> channel_;
  MigrationServiceClient* client_ = nullptr;
};

// The client gives a failed call's gRPC code as the error's peer status.
int CodeOf(const cx_common::Error& e) { return e.PeerStatus(); }

// Drops the response and keeps just the error, so that calls with different response types fit one
// table or one loop. A success becomes nullopt.
template <typename R>
std::optional<cx_common::Error> Err(const R& r) {
  if (r.has_value()) return std::nullopt;
  return r.error();
}

// The texts are compared exactly, down to the different spellings "JobId", "TaskId" and "taskId",
// since a caller receives them as they stand.
TEST_F(MigrationServiceTest, ValidationAnswersCode50WithItsText) {
  struct Case {
    const char* name;
    std::function<std::optional<cx_common::Error>()> call;
    const char* text;
  };
  ::api::ReceiveFragResultRequest noResult;
  ::api::ReceiveFragResultRequest noTaskId;
  // Setting a frag id makes the nested result present while its task id stays empty. The request
  // so gets past the first rule (result absent) and fails on the second.
  noTaskId.mutable_fragresult()->set_fragid(3);
  const std::vector<Case> cases = {
      {"frag result absent", [&] { return Err(client_->ReceiveFragResult(Ctx(), noResult)); },
       "taskResult cant empty"},
      {"frag result without job", [&] { return Err(client_->ReceiveFragResult(Ctx(), noTaskId)); },
       "taskId cant empty"},
      {"task state", [&] { return Err(client_->ReceiveTaskState(Ctx(), {})); }, "JobId cant empty"},
      {"qps consume", [&] { return Err(client_->ReceiveTaskQpsConsume(Ctx(), {})); },
       "TaskId cant empty"},
      {"flow consume", [&] { return Err(client_->ReceiveTaskFlowConsume(Ctx(), {})); },
       "TaskId cant empty"},
      {"task info", [&] { return Err(client_->ReceiveTaskInfo(Ctx(), {})); }, "TaskId cant empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.call();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(CodeOf(*err), kValidation);
    EXPECT_EQ(err->Message(), c.text);
  }
  // results_ is filled by the intake hook alone, so an empty list shows that neither bad frag
  // result got through to the handler's work.
  std::lock_guard l(mu_);
  EXPECT_TRUE(results_.empty()) << "a refused result was passed on";
  EXPECT_TRUE(buckets_->asked.empty());
}

// The job id is given, so validation lets both requests through and the handler itself must find
// that the job is not held. Code 2 is gRPC's UNKNOWN.
TEST_F(MigrationServiceTest, JobNotHeldIsNoRunningTaskCode2) {
  ::api::ReceiveTaskInfoRequest info;
  info.set_taskid("missing");
  ::api::NextSpeedRequest speed;
  speed.set_jobid("missing");
  speed.set_workerip("10.0.0.9");
  // Both calls are made while the list is being built, before the loop body runs for the first
  // time.
  for (auto err : {Err(client_->ReceiveTaskInfo(Ctx(), info)), Err(client_->ReceiveJobNextSpeed(Ctx(), speed))}) {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(CodeOf(*err), 2);
    EXPECT_EQ(err->Message(), "no running task");
  }
}

// Frag id 666 makes the intake hook throw. Code 13 is gRPC's INTERNAL; the message keeps the
// exception's text behind a "panic: " prefix. A second call on the same client then shows that the
// throw ended one call and not the server.
TEST_F(MigrationServiceTest, HandlerThatThrowsIsCode13Panic) {
  ::api::ReceiveFragResultRequest r;
  r.mutable_fragresult()->set_taskid("j1");
  r.mutable_fragresult()->set_fragid(666);
  auto st = client_->ReceiveFragResult(Ctx(), r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()), 13);
  // rfind with position 0 can match at the start alone, so this is a starts-with test.
  EXPECT_EQ(st.error().Message().rfind("panic: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("intake broke"), std::string::npos);
  // The server lives on.
  r.mutable_fragresult()->set_fragid(4);
  auto ok = client_->ReceiveFragResult(Ctx(), r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(ok->res());
}

TEST_F(MigrationServiceTest, QpsConsumeCutsTheAmountTo32Bits) {
  struct Case {
    int64_t need;
    int64_t asked;
  };
  // The low 32 bits are kept and read as a signed number. 2^32 + 5 leaves 5, 7 stays 7, and 2^32 -
  // 1 has all 32 bits set, which reads as -1.
  const Case cases[] = {{(int64_t{1} << 32) + 5, 5}, {7, 7}, {(int64_t{1} << 32) - 1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.need);
    // No call is in flight here, as the previous round's call has returned, so the list can be
    // emptied without the lock.
    buckets_->asked.clear();
    ::api::ReceiveTaskQpsConsumeRequest r;
    r.set_taskid("j1");
    r.set_needqpstoken(c.need);
    auto resp = client_->ReceiveTaskQpsConsume(Ctx(), r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(buckets_->asked.size(), 1u);
    EXPECT_EQ(buckets_->asked[0].first, "j1");
    EXPECT_EQ(buckets_->asked[0].second, c.asked);
    // The recording bucket grants what it is asked, so the cut amount comes back in the answer
    // too, -1 included.
    EXPECT_EQ(resp->taskqpslimit(), c.asked);
  }
}

// The amount asked, 7, comes back for a job the admin holds and for one it has never seen, and the
// token buckets are not consulted for either.
TEST_F(MigrationServiceTest, FlowConsumeEchoesWhetherOrNotTheJobIsHeld) {
  Hold("held", 10);
  for (const char* job : {"held", "absent"}) {
    ::api::ReceiveTaskFlowConsumeRequest r;
    r.set_taskid(job);
    r.set_needflowtoken(7);
    auto resp = client_->ReceiveTaskFlowConsume(Ctx(), r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->taskflowlimit(), 7) << job;
  }
  EXPECT_TRUE(buckets_->asked.empty());
}

TEST_F(MigrationServiceTest, ReceiveWorkRecordsTheWorkerAndBeatsEachNamedFrag) {
  struct Case {
    const char* name;
    std::vector<int64_t> frags;
  };
  // The empty set matters as much as the full one: a worker with no frags must still be recorded,
  // with no heartbeat passed on.
  const Case cases[] = {{"empty frag set", {}}, {"three frags", {4, 9, 2}}};
  int port = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu_);
      hearts_.clear();
    }
    ::api::ReceiveWorkRequest r;
    auto* w = r.mutable_work();
    w->set_workerip("10.1.2.3");
    // The port moves on with each case, 7001 and then 7002, so the lookup by address below can
    // find just the entry made by this case's call.
    w->set_workerport(++port);
    w->set_region("ap-x");
    w->set_isquarl(true);
    w->mutable_baseinfo()->set_timestamp(1700000000);
    w->mutable_taskinfo()->set_taskid("j1");
    for (int64_t f : c.frags) w->mutable_taskinfo()->add_fragidset(f);
    auto resp = client_->ReceiveWork(Ctx(), r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_TRUE(resp->res());
    auto snap = workers_->GetWorkerByAddr("10.1.2.3:" + std::to_string(port));
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->Region, "ap-x");
    EXPECT_TRUE(snap->IsQuarl);
    std::vector<std::pair<std::string, int64_t>> want;
    // The expected pairs keep the request's order 4, 9, 2, so a service that sorted or merged the
    // frag ids would fail here.
    for (int64_t f : c.frags) want.emplace_back("j1", f);
    std::lock_guard l(mu_);
    EXPECT_EQ(hearts_, want);
  }
}

TEST_F(MigrationServiceTest, ReceiveFragWithNothingQueuedIsOkWithoutFrag) {
  for (const char* job : {"absent", "held"}) {
    // The first round asks for a job nobody holds, the second for a held job with an empty queue.
    // A worker gets the same answer to both: success with the frag field unset.
    if (std::string(job) == "held") Hold("held", 10);
    ::api::ReceiveFragRequest r;
    r.set_jobid(job);
    auto resp = client_->ReceiveFrag(Ctx(), r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_FALSE(resp->has_frag()) << job;
  }
}

TEST_F(MigrationServiceTest, ReceiveFragHandsOutTheQueuedFrag) {
  Hold("held", 10);
  models::Frag f;
  f.BaseInfo->TaskId = "held";
  f.BaseInfo->FragId = 12;
  // Puts the frag straight into the scheduler the service pulls from, with no frag cycle in
  // between.
  ASSERT_TRUE(sch_->commitFrag(cx_common::Background(), f).has_value());
  ::api::ReceiveFragRequest r;
  r.set_jobid("held");
  auto resp = client_->ReceiveFrag(Ctx(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_TRUE(resp->has_frag());
  EXPECT_EQ(resp->frag().fragid(), 12);
  EXPECT_EQ(resp->frag().taskid(), "held");
}

TEST_F(MigrationServiceTest, ReceiveFragOfASuspendedJobHandsOutNothingUntilItRunsAgain) {
  // Atomic because the hook reads it on a server thread while the test changes it on its own.
  std::atomic<bool> suspended{true};
  // The server started in SetUp was built before this hook was set, so the service is served again
  // with it. The hook looks at the flag on each call, which lets the test resume the job without
  // another restart.
  deps_.jobSuspended = [&](const std::string& id) { return id == "held" && suspended.load(); };
  StartServer({});
  Hold("held", 10);
  models::Frag f;
  f.BaseInfo->TaskId = "held";
  f.BaseInfo->FragId = 13;
  ASSERT_TRUE(sch_->commitFrag(cx_common::Background(), f).has_value());
  ::api::ReceiveFragRequest r;
  r.set_jobid("held");
  auto held = client_->ReceiveFrag(Ctx(), r);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  // The pull succeeds but hands out nothing, and it must not take the frag off the queue: the
  // second pull below expects the same frag 13.
  EXPECT_FALSE(held->has_frag());
  suspended = false;
  auto resumed = client_->ReceiveFrag(Ctx(), r);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  ASSERT_TRUE(resumed->has_frag()) << "the frag stayed queued";
  EXPECT_EQ(resumed->frag().fragid(), 13);
}

TEST_F(MigrationServiceTest, TaskStateOfHeldAndUnknownJobs) {
  struct Case {
    const char* name;
    std::string job;
    int64_t recordQps;  // <0: not held
    int wantState;
    int64_t wantQps;
  };
  // With the limit rule of SetUp, 30 is answered as 30 and 0 as 42. The third job is not held and
  // the control plane's port has no listener, yet the call succeeds, with UNKNOWN and a limit of
  // -1.
  const Case cases[] = {
      {"held job with a limit", "held-a", 30, ::api::RUNNING, 30},
      // The record's raw 0 would stall the worker: the effective limit is answered.
      {"held job without a limit", "held-b", 0, ::api::RUNNING, 42},
      {"unknown job, control plane down", "gone", -1, ::api::UNKNOWN, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative recordQps marks the job that must stay unknown to the admin.
    if (c.recordQps >= 0) Hold(c.job, c.recordQps);
    ::api::ReceiveTaskStateRequest r;
    r.set_taskid(c.job);
    auto resp = client_->ReceiveTaskState(Ctx(), r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(static_cast<int>(resp->taskstate()), c.wantState);
    EXPECT_EQ(resp->qpslimit(), c.wantQps);
  }
}

TEST_F(MigrationServiceTest, TaskInfoAnswersTheCredentialsButNeverLogsThem) {
  Hold("j-secret", 10);
  // Text logged before this point, such as what Hold caused, is cut off, so the searches below
  // judge this one call.
  const size_t before = sink_->Text().size();
  ::api::ReceiveTaskInfoRequest r;
  r.set_taskid("j-secret");
  auto resp = client_->ReceiveTaskInfo(Ctx(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->jobinfo().jobid(), "j-secret");
  // The answer must carry the real keys, so the masking may touch the logged copy of the response
  // and never the response itself.
  EXPECT_EQ(resp->jobinfo().srcsecretkey(), kSrcKey);
  EXPECT_EQ(resp->jobinfo().dstsecretkey(), kDstKey);
  const std::string logged = sink_->Text().substr(before);
  // The call was logged: the handler's line and the query record, whose response payload holds
  // the answer (its public key halves show it) with both secret keys masked.
  EXPECT_NE(logged.find("ReceiveTaskInfo request"), std::string::npos) << logged;
  EXPECT_NE(logged.find("response_payload"), std::string::npos) << logged;
  EXPECT_NE(logged.find("AKIDsrc"), std::string::npos) << logged;
  EXPECT_NE(logged.find("AKIDdst"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kSrcKey), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kDstKey), std::string::npos) << logged;
}

TEST_F(MigrationServiceTest, NextSpeedRecordsTheWorkersSpeedInTheJob) {
  // The task is kept because the speeds are written into the job's own record, where the test
  // reads them back.
  auto t = Hold("j-speed", 10);
  ::api::NextSpeedRequest r;
  r.set_jobid("j-speed");
  r.set_workerip("10.4.4.4");
  r.set_workerport(9);
  r.set_realspeed(123);
  r.set_allocatedspeed(456);
  auto resp = client_->ReceiveJobNextSpeed(Ctx(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // The entry is found by the worker's ip alone; the port 9 sent with the request is not part of
  // the key. The real speed 123 is stored as the speed in use, the allocated 456 as the limit.
  auto rec = t->WorkSpeedInfo.Load("10.4.4.4");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->SpeedInUse, 123);
  EXPECT_EQ(rec->SpeedLimit, 456);
}

TEST_F(MigrationServiceTest, CallsWithoutTheRightTokenReachNoHandler) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metadata;
  };
  const Case cases[] = {
      {"no token", {}},
      {"wrong token", {{std::string(cx_interceptor::auth::kTokenMetadataKey), "svc-token-for-tests-not"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shares the channel of the good client and differs from it just in the metadata, so the
    // refusal can come from nothing but the token. The token travels with the call, not with the
    // connection.
    MigrationServiceClient stranger(channel_, api::worker::CallOptions{.timeout = 30s, .metadata = c.metadata});
    ::api::ReceiveTaskQpsConsumeRequest q;
    q.set_taskid("j1");
    q.set_needqpstoken(3);
    auto st = stranger.ReceiveTaskQpsConsume(Ctx(), q);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(CodeOf(st.error()), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
    // Validation comes after the access check: a stranger learns nothing of the request rules.
    auto v = stranger.ReceiveTaskInfo(Ctx(), {});
    ASSERT_FALSE(v.has_value());
    // The same empty request gets code 50 from a caller with the token. Here it must be
    // UNAUTHENTICATED, which is 16.
    EXPECT_EQ(CodeOf(v.error()), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
  }
  EXPECT_TRUE(buckets_->asked.empty());
}

// The server of a running lister over the job engine's frag life cycle: real job stores, the
// frag scheduler the worker pulls from, and the test's result-file writer.
class MigrationServiceFragCycleTest : public scheduler::testutil::FragCycleFixture {
 protected:
  void SetUp() override {
    // The base fixture must be set up first, as it creates the cycle, admin, scheduler and logger
    // used below.
    FragCycleFixture::SetUp();
    Deps d;
    d.logger = logger_;
    d.admin = [this] { return std::shared_ptr<scheduler::TaskAdminInterface>(admin_); };
    d.scheduler = [this] { return std::shared_ptr<scheduler::Scheduler>(sched_); };
    d.apiCall = [this] { return std::shared_ptr<apicall::ApiCallIf>(api_); };
    // Passing the cycle takes the place of the heartbeat and result hooks of the other fixture.
    // Workers, speed and buckets are left unset in these Deps; the tests here call ReceiveFrag,
    // ReceiveFragResult and ReceiveWork.
    served_ = std::make_unique<Served>(std::make_shared<MigrationServiceImpl>(cycle_, d), logger_);
  }
  void TearDown() override {
    // The server is stopped before the base fixture takes down the objects its handlers use.
    served_.reset();
    FragCycleFixture::TearDown();
  }
  std::unique_ptr<Served> served_;
};

// A worker pulls the frag, names it in its reports and hands in its result twice (its answer to
// the first was lost): the heartbeat reaches the frag, the first result is taken and counted,
// the second answered true and counted never.
TEST_F(MigrationServiceFragCycleTest, APulledFragBeatsAndItsResultIsTakenOnce) {
  auto job = AddJob("job-g");
  auto frag = MakeFrag("job-g", 3, 4, 6);
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
  // Frag 4 is the control: it is never pulled, named or reported, so it must come through the test
  // unchanged.
  ASSERT_TRUE(cycle_->HandleFrag(MakeFrag("job-g", 4, 1), logger_).has_value());
  auto& client = *served_->client;

  ::api::ReceiveFragRequest pull;
  pull.set_jobid("job-g");
  auto got = client.ReceiveFrag(cx_common::Background(), pull);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_frag());
  EXPECT_EQ(got->frag().fragid(), 3);

  // Both frags were handled without the test clock moving, so the time read from frag 3 also
  // stands for frag 4, which is compared with it further down.
  const auto dispatched = Unfinished("job-g", 3)->RuntimeInfo.LastHeart.Load();
  // Without this step a fresh heartbeat would carry the same time as the dispatch and could not be
  // told from none.
  clock_->Advance(std::chrono::seconds(100));
  ::api::ReceiveWorkRequest work;
  work.mutable_work()->set_workerip("10.0.0.9");
  work.mutable_work()->set_workerport(9000);
  work.mutable_work()->mutable_taskinfo()->set_taskid("job-g");
  work.mutable_work()->mutable_taskinfo()->add_fragidset(3);
  work.mutable_work()->mutable_taskinfo()->add_fragidset(77);  // no such frag: left alone
  auto beat = client.ReceiveWork(cx_common::Background(), work);
  ASSERT_TRUE(beat.has_value()) << beat.error().Message();
  EXPECT_TRUE(beat->res());
  EXPECT_EQ(Unfinished("job-g", 3)->RuntimeInfo.LastHeart.Load(), clock_->WallNow()) << "the named frag beats";
  EXPECT_EQ(Unfinished("job-g", 4)->RuntimeInfo.LastHeart.Load(), dispatched) << "a frag not named keeps its time";

  ::api::ReceiveFragResultRequest req;
  *req.mutable_fragresult() = *ResultFor(frag, got->frag().retrynum(), 1).BaseInfo;
  // The identical request is sent twice, and both rounds check the same totals, so a result
  // counted again would show in the second.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first" : "duplicate");
    auto resp = client.ReceiveFragResult(cx_common::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_TRUE(resp->res());
    // The frag has 4 files and the result reports 1 failed, which leaves 3 successful. A duplicate
    // that was counted would make these 6 and 2.
    EXPECT_EQ(job.task->SuccessfulFileNum(), 3);
    EXPECT_EQ(job.task->FailedFileNum(), 1);
    EXPECT_EQ(job.task->SuccessfulFragNum(), 1);
    EXPECT_EQ(files_->rowCalls.load(), 1) << "the duplicate writes no rows";
    // Once its result is taken, the frag is gone from the unfinished set and from the job's store.
    EXPECT_EQ(Unfinished("job-g", 3), nullptr);
    EXPECT_FALSE(Stored(job, 3).has_value());
  }
  EXPECT_NE(Unfinished("job-g", 4), nullptr);
}

// The pull names its worker: when that worker is found gone, the frag it pulled is sent again,
// and the one another worker pulled is not.
TEST_F(MigrationServiceFragCycleTest, APulledFragIsSentAgainWhenItsWorkerIsGone) {
  auto job = AddJob("job-h");
  ASSERT_TRUE(cycle_->HandleFrag(MakeFrag("job-h", 3, 1), logger_).has_value());
  ASSERT_TRUE(cycle_->HandleFrag(MakeFrag("job-h", 4, 1), logger_).has_value());
  auto& client = *served_->client;
  for (const char* ip : {"10.0.0.9", "10.0.0.8"}) {
    ::api::ReceiveFragRequest pull;
    pull.set_jobid("job-h");
    pull.set_workerip(ip);
    pull.set_workerport(9000);
    auto got = client.ReceiveFrag(cx_common::Background(), pull);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_frag());
  }
  // The holder's name is the pull's ip and port joined by a colon; a pull that did not pass both
  // on would leave nothing to release under this name.
  cycle_->ReleaseHolder("10.0.0.9:9000", logger_);
  ASSERT_TRUE(cycle_->RedistributeOnce("job-h", logger_).has_value());
  auto again = Pull("job-h");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->fragid(), 3);
  // Sending the frag again raises its retry number from 0 to 1, while frag 4, still with its
  // worker, keeps 0 below.
  EXPECT_EQ(again->retrynum(), 1);
  EXPECT_EQ(Pull("job-h"), nullptr);
  EXPECT_EQ(Unfinished("job-h", 4)->RuntimeInfo.Retry.load(), 0);
}

// A worker hands in a job's last result over the wire while the job's heartbeat cron sleeps
// through its 30 s round on a clock that never moves. With both passes over, the job's final
// state reaches the control plane all the same, once, soon after the answer; with its slow pass
// still going, the last result concludes nothing and the round does once the pass is over.
TEST_F(MigrationServiceFragCycleTest, TheLastResultOfAJobWhosePassesAreOverConcludesItAtOnce) {
  struct Case {
    const char* name;
    bool slowOver;  // when the last result comes
  };
  const Case cases[] = {
      {"passes over: concluded by the last result", true},
      {"slow pass going: left to the round", false},
  };
  // Set before the finalizer and the crons are made. The 30 s is the same span the slow-pass case
  // later advances the clock by to make the round due.
  SetTimings([](scheduler::FragTimings& t) { t.heartbeatCron = 30s; });
  auto fin = MakeFinalizer();
  fin->Start();
  auto& client = *served_->client;
  // Numbers the job ids and, once raised, is also the count of conclusions expected in the log,
  // which gathers over both cases: 1 after the first, 2 after the second.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-end" + std::to_string(n++);
    auto job = AddJob(id);
    std::vector<models::FragPtr> frags;
    for (int64_t f = 1; f <= 2; ++f) {
      // Ids start at 1 and the frags are stored in that order, so frag f sits at index f - 1. The
      // result below is built from that lookup.
      frags.push_back(std::make_shared<models::Frag>(MakeFrag(id, f, 2).BaseInfo));
      ASSERT_TRUE(cycle_->HandleFrag(*frags.back(), logger_).has_value());
    }
    ASSERT_TRUE(job.task->SetQuickListOver(true).has_value());
    ASSERT_TRUE(job.task->SetSlowListOver(c.slowOver).has_value());
    auto cron = StartHBCron(*cycle_, job);
    // The results must not be handed in before the cron is asleep, or one of its own rounds could
    // conclude the job and be taken for the early conclusion.
    ASSERT_TRUE(cron->sleeping) << "the cron sleeps through its round";
    // The control plane double keeps its reports across the cases, so the checks compare with the
    // counts taken here and not with zero.
    const size_t statuses = cp_->Reports("MAReportJobStatus").size();
    const size_t progress = cp_->Reports("MAReportJobProgress").size();

    ::api::ReceiveFragRequest pull;
    pull.set_jobid(id);
    for (size_t i = 0; i < frags.size(); ++i) {
      auto got = client.ReceiveFrag(cx_common::Background(), pull);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_TRUE(got->has_frag());
      ::api::ReceiveFragResultRequest req;
      *req.mutable_fragresult() = *ResultFor(*frags[got->frag().fragid() - 1], got->frag().retrynum()).BaseInfo;
      auto resp = client.ReceiveFragResult(cx_common::Background(), req);
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_TRUE(resp->res());
    }
    EXPECT_EQ(job.task->SuccessfulFragNum(), 2);

    if (!c.slowOver) {
      // Real time, not the test clock: half a second in which a wrong early conclusion would have
      // the chance to show.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(cp_->JobStatus(id), "") << "a job still listing is not concluded by its last result";
      EXPECT_TRUE(admin_->GetTask(id) != nullptr);
      EXPECT_EQ(cp_->Reports("MAReportJobProgress").size(), progress) << "no round ran";
      // Ending the slow pass is followed by advancing the clock by a full round, so that the
      // sleeping cron wakes and finds nothing left to list or finish.
      ASSERT_TRUE(job.task->SetSlowListOver(true).has_value());
      clock_->Advance(30s);
    }
    // The clock stands still unless the round was due: only an early round concludes the job.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (admin_->GetTask(id) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The job can leave the admin while the finalizer is still at work, so it is waited for before
    // the reports are counted.
    fin->WaitIdle();
    EXPECT_TRUE(admin_->GetTask(id) == nullptr) << "the job is not concluded";
    EXPECT_EQ(cp_->JobStatus(id), std::to_string(scheduler::testutil::kSuccess));
    EXPECT_EQ(cp_->Reports("MAReportJobStatus").size(), statuses + 1) << "the state is reported once";
    // The cron must end by itself after the conclusion; the wait is bounded so that a stuck cron
    // fails the test and does not hang it.
    ASSERT_EQ(cron->done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(cron->done.get().has_value()) << "the cron ended with the conclusion it sent";
    EXPECT_EQ(sink_->With("task quick & slow list over, 0 unfinished frags, will be marked success").size(),
              static_cast<size_t>(n))
        << "one conclusion per job";
  }
}

// The threads of this process now.
size_t ThreadCount() {
  size_t n = 0;
  // Linux keeps one directory entry per thread of the process here, so this works on Linux alone.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The control plane refuses every call while a job concludes, so that the conclusion's state
// report keeps retrying until the job ends. The workers' 50 results of the job are all answered
// (of no use now: the worker must not send them again) while it still retries, no handler thread
// stays behind, and a worker's heartbeat is answered meanwhile. The calls' deadline is generous
// (a loaded machine runs 50 sanitized calls at once); a result held until the control plane
// answers would wait for ever, since it answers only after the test has ended the job.
TEST_F(MigrationServiceFragCycleTest, ResultsAndHeartbeatsAreAnsweredWhileTheControlPlaneHoldsAConclusion) {
  auto job = AddJob("job-cp-down");
  std::vector<::api::ReceiveFragResultRequest> requests;
  for (int64_t id = 1; id <= 50; ++id) {
    // Each of the 50 frags has 2 files, so a job that took in their results would count 100
    // successful files. The check after the calls expects 0.
    auto frag = MakeFrag("job-cp-down", id, 2);
    ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
    *requests.emplace_back().mutable_fragresult() = *ResultFor(frag, 0).BaseInfo;
  }
  for (const char* action : {"MADescribeJobInfo", "MAReportJobStatus", "MAReportJobStopReason"}) {
    // A million refusals is more than the retries can use up during the test, so the control plane
    // stays down until the job is cancelled.
    cp_->FailNext(action, 1'000'000, testing_cloudapi::Answer::ServiceError("InternalError", "down for the test"));
  }
  auto fin = MakeFinalizer();
  // finalizeTask does not return while its report is refused, so it runs on a thread of its own.
  // The finalizer and the job are declared earlier and so outlive this future.
  auto conclusion = std::async(std::launch::async, [&] { return fin->finalizeTask({scheduler::testutil::kSuccess, "", "job-cp-down"}, logger_); });
  // Whatever happens below, the conclusion ends with the job's context.
  struct EndJob {
    Job& j;
    // A future from std::async waits for its thread when destroyed. endJob is declared after
    // `conclusion` and so destroyed first: the cancel lets the thread end, where a failed ASSERT
    // would otherwise hang the test. On a passing run cancel is called a second time here, so it
    // must bear repeating.
    ~EndJob() { j.cancel(); }
  } endJob{job};
  const auto begun = std::chrono::steady_clock::now() + 10s;
  while (files_->completions.load() == 0 && std::chrono::steady_clock::now() < begun) std::this_thread::sleep_for(10ms);
  // Shows that the conclusion has got as far as ending the result files, so the results sent below
  // meet a job that is really being concluded.
  ASSERT_GT(files_->completions.load(), 0) << "the conclusion never ended the result files";
  ASSERT_EQ(conclusion.wait_for(200ms), std::future_status::timeout) << "the refusals do not hold the conclusion";
  // Taken while the conclusion's thread is running, so that thread is part of the baseline.
  const size_t threadsBefore = ThreadCount();

  MigrationServiceClient worker(served_->channel,
                                api::worker::CallOptions{.timeout = 30s, .metadata = {{std::string(cx_interceptor::auth::kTokenMetadataKey), kToken}}});
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<cx_common::Result<::api::ReceiveFragResultResponse>>> calls;
  for (const auto& req : requests) {
    // Captures references to the request and the client. Both are declared before `calls` and
    // `requests` no longer grows, so they stay valid until the futures are done.
    calls.push_back(std::async(std::launch::async, [&] { return worker.ReceiveFragResult(cx_common::Background(), req); }));
  }
  ::api::ReceiveWorkRequest work;
  work.mutable_work()->set_workerip("10.0.0.9");
  work.mutable_work()->set_workerport(9000);
  work.mutable_work()->mutable_taskinfo()->set_taskid("job-cp-down");
  work.mutable_work()->mutable_taskinfo()->add_fragidset(7);
  // Sent while the 50 results may still be in flight, so a server whose handlers were all blocked
  // would leave it unanswered.
  auto beat = worker.ReceiveWork(cx_common::Background(), work);
  ASSERT_TRUE(beat.has_value()) << beat.error().Message();
  EXPECT_TRUE(beat->res());
  for (auto& c : calls) {
    // The limit is counted from one common start, so the 50 calls share 30 s and do not get 30 s
    // each.
    ASSERT_EQ(c.wait_until(start + 30s), std::future_status::ready) << "a frag result waited for the control plane";
    auto r = c.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->res());
  }
  EXPECT_EQ(job.task->SuccessfulFileNum(), 0) << "nothing is folded into a concluding job";
  // The server's handler threads: none is left waiting on the job.
  const auto settle = std::chrono::steady_clock::now() + 15s;
  while (ThreadCount() > threadsBefore + 8 && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(20ms);
  // Eight extra threads are allowed for the server's own pool to vary. If each result had left a
  // handler waiting, there would be some 50 more.
  EXPECT_LE(ThreadCount(), threadsBefore + 8);
  // Checked after the answers are in: the conclusion was held the whole time, so none of them had
  // to wait for it to finish.
  EXPECT_EQ(conclusion.wait_for(0s), std::future_status::timeout) << "the control plane still refuses";

  job.cancel();
  ASSERT_EQ(conclusion.wait_for(10s), std::future_status::ready) << "the job's end ends the conclusion's tries";
  // Cancelling the job's context breaks off the retries, and finalizeTask still returns a value
  // and not an error, with the job gone from the admin.
  EXPECT_TRUE(conclusion.get().has_value());
  EXPECT_EQ(admin_->GetTask("job-cp-down"), nullptr);
}

}  // namespace
}  // namespace lister::service::grpcserver
