// A lister for the worker's tests: a real gRPC server on a loopback port chosen at run time that
// serves MigrationService, answers each call as the test scripts it (a default answer otherwise)
// and keeps a copy of every request with the access token it carried.
//
// It speaks the wire through the generated service alone and shares nothing with the worker's
// client. Scripts and records are guarded by one mutex: tests script and read while the worker
// calls from many tasks.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "testing/support/grpc_server.h"

namespace testing_listerstub {

class ScriptedLister {
 public:
  // One call's answer: fill `resp` and return the status.
  using Handler = std::function<grpc::Status(const google::protobuf::Message& req, google::protobuf::Message* resp)>;

  ScriptedLister();
  ~ScriptedLister();
  ScriptedLister(const ScriptedLister&) = delete;
  ScriptedLister& operator=(const ScriptedLister&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stops serving (calls then fail as with a lister that is down) and serves again on the same port.
  void Stop();
  bool Restart();

  // Scripts the method ("ReceiveWork", "ReceiveFrag", ...); an empty function restores the
  // default answer (OK with an empty message).
  template <typename Req, typename Resp>
  void On(const std::string& method, std::function<grpc::Status(const Req&, Resp*)> fn) {
    Handler h;
    if (fn)
      h = [fn](const google::protobuf::Message& q, google::protobuf::Message* r) {
        return fn(static_cast<const Req&>(q), static_cast<Resp*>(r));
      };
    std::lock_guard lock(mu_);
    handlers_[method] = std::move(h);
  }

  int64_t Calls(const std::string& method) const;
  // Waits until the method was called at least `n` times; false when `timeout` passed first.
  bool WaitCalls(const std::string& method, int64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Copies of the requests of the method, in arrival order.
  template <typename Req>
  std::vector<Req> Requests(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<Req> out;
    auto it = calls_.find(method);
    if (it == calls_.end()) return out;
    for (const auto& c : it->second) {
      Req r;
      r.CopyFrom(*c.req);
      out.push_back(std::move(r));
    }
    return out;
  }
  // The access tokens the calls of the method carried ("" for none), in arrival order.
  std::vector<std::string> Tokens(const std::string& method) const;

  // Called by the service for every call.
  grpc::Status Serve(grpc::ServerContext* ctx, const std::string& method, const google::protobuf::Message& req,
                     google::protobuf::Message* resp);

 private:
  struct Call {
    std::unique_ptr<google::protobuf::Message> req;
    std::string token;
  };
  bool Start(int port);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<Call>> calls_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<testing_support::LoopbackGrpcServer> server_;
  int port_ = 0;
};

}  // namespace testing_listerstub
