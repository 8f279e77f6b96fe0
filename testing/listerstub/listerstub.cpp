/*
 * Funnels each RPC declared through the macro into Serve, which records a copy of the request and
 * its token under the method's name and then runs the handler scripted for that name. Calls,
 * WaitCalls and Tokens read those records under the same mutex, and each new record wakes the
 * waiters. The service object is made once and outlives the servers built around it, so scripts
 * and records survive a Stop and Restart.
 */
#include "testing/listerstub/listerstub.h"

#include <thread>
#include <vector>

namespace testing_listerstub {

namespace {

// The stand-in's own name of the access token's metadata key; gRPC keys are lower case.
constexpr const char* kTokenKey = "x-service-token";

class Service final : public api::MigrationService::Service {
 public:
  explicit Service(ScriptedLister* lister) : lister_(lister) {}

// The RPC's own name, turned into a string, is the key of both scripts and records, so a test must
// spell it the same way: "ReceiveJobNextSpeed", though its messages are called NextSpeed.
#define CX_STUB_METHOD(Name, Req, Resp)                                                             \
  grpc::Status Name(grpc::ServerContext* c, const api::Req* q, api::Resp* r) override {             \
    return lister_->Serve(c, #Name, *q, r);                                                          \
  }
  CX_STUB_METHOD(ReceiveWork, ReceiveWorkRequest, ReceiveWorkResponse)
  CX_STUB_METHOD(ReceiveFragResult, ReceiveFragResultRequest, ReceiveFragResultResponse)
  CX_STUB_METHOD(ReceiveTaskState, ReceiveTaskStateRequest, ReceiveTaskStateResponse)
  CX_STUB_METHOD(ReceiveTaskQpsConsume, ReceiveTaskQpsConsumeRequest, ReceiveTaskQpsConsumeResponse)
  CX_STUB_METHOD(ReceiveTaskFlowConsume, ReceiveTaskFlowConsumeRequest, ReceiveTaskFlowConsumeResponse)
  CX_STUB_METHOD(ReceiveTaskInfo, ReceiveTaskInfoRequest, ReceiveTaskInfoResponse)
  CX_STUB_METHOD(ReceiveJobNextSpeed, NextSpeedRequest, NextSpeedResponse)
  CX_STUB_METHOD(ReceiveExecutedJobInfo, ReceiveExecutedJobInfoRequest, ReceiveExecutedJobInfoResponse)
  CX_STUB_METHOD(ReceiveFrag, ReceiveFragRequest, ReceiveFragResponse)
#undef CX_STUB_METHOD

 private:
  ScriptedLister* lister_;
};

}  // namespace

// Starts in the body, after all members are initialised, so the port_ that Start sets is not
// overwritten. A failed start is not reported here; ok() then returns false.
ScriptedLister::ScriptedLister() : service_(std::make_unique<Service>(this)) { (void)Start(0); }

ScriptedLister::~ScriptedLister() { Stop(); }

bool ScriptedLister::Start(int port) {
  // Held in a local until it is known to run, so a failed attempt leaves port_ as it was and
  // Restart can try the same port again.
  auto s = std::make_unique<testing_support::LoopbackGrpcServer>(std::vector<grpc::Service*>{service_.get()}, nullptr,
                                                                 "127.0.0.1", port);
  if (!s->ok()) return false;
  port_ = s->port();
  server_ = std::move(s);
  return true;
}

// Keeps port_, which Restart and hostPort() still need.
void ScriptedLister::Stop() { server_.reset(); }

bool ScriptedLister::Restart() {
  Stop();
  // The port may stay taken for a moment after the last connection to it closed.
  for (int i = 0; i < 100; ++i) {
    // At most 100 attempts with 50 ms between them, so about 5 seconds of waiting before giving
    // up.
    if (Start(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int64_t ScriptedLister::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

bool ScriptedLister::WaitCalls(const std::string& method, int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so calls that came earlier count. `n` is a
  // total, not an increment: after 3 calls, waiting for one more takes n = 4.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = calls_.find(method);
    return it != calls_.end() && static_cast<int64_t>(it->second.size()) >= n;
  });
}

std::vector<std::string> ScriptedLister::Tokens(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto it = calls_.find(method);
  if (it == calls_.end()) return out;
  for (const auto& c : it->second) out.push_back(c.token);
  return out;
}

grpc::Status ScriptedLister::Serve(grpc::ServerContext* ctx, const std::string& method,
                                   const google::protobuf::Message& req, google::protobuf::Message* resp) {
  Call call;
  // New() gives an empty message of the request's concrete type, which CopyFrom requires. The copy
  // is needed because the request belongs to gRPC and ends with the call.
  call.req.reset(req.New());
  call.req->CopyFrom(req);
  const auto& md = ctx->client_metadata();
  if (auto it = md.find(kTokenKey); it != md.end()) call.token.assign(it->second.data(), it->second.size());
  Handler h;
  {
    // The handler is copied out and run after the lock is released, so it may call back into the
    // lister, and a slow one does not block other calls. As the record comes first, WaitCalls can
    // return while the handler is still running.
    std::lock_guard lock(mu_);
    calls_[method].push_back(std::move(call));
    if (auto it = handlers_.find(method); it != handlers_.end()) h = it->second;
  }
  cv_.notify_all();
  return h ? h(req, resp) : grpc::Status::OK;
}

}  // namespace testing_listerstub
