#include "framework/cx_interceptor/chain.h"

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/metadata.h"

namespace cx_interceptor {

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

UnaryServerInterceptor ChainUnaryServer(std::vector<UnaryServerInterceptor> interceptors) {
  auto list = std::make_shared<const std::vector<UnaryServerInterceptor>>(std::move(interceptors));
  return [list](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req, google::protobuf::Message* resp,
                const UnaryServerInfo& info, const UnaryHandler& handler) -> grpc::Status {
    // Step i calls interceptor i with a `next` that runs step i + 1; past the last, the handler.
    std::function<grpc::Status(size_t, const cx_common::ContextPtr&, const google::protobuf::Message&,
                               google::protobuf::Message*)>
        step = [&](size_t i, const cx_common::ContextPtr& c, const google::protobuf::Message& rq,
                   google::protobuf::Message* rs) -> grpc::Status {
      if (i == list->size()) return handler(c, rq, rs);
      UnaryHandler next = [&step, i](const cx_common::ContextPtr& c2, const google::protobuf::Message& rq2,
                                     google::protobuf::Message* rs2) { return step(i + 1, c2, rq2, rs2); };
      return (*list)[i](c, rq, rs, info, next);
    };
    return step(0, ctx, req, resp);
  };
}

namespace {

// gRPC's synchronous API tells a handler that its call was cancelled only when asked
// (ServerContext::IsCancelled), so one thread asks for every call in flight and ends the
// contexts of those the client gave up on. Calls are added when their handler starts and
// removed before it returns, so no ServerContext is asked after its call ended.
class CancelWatcher {
 public:
  static CancelWatcher& Instance() {
    // Never destroyed: calls may still end while static objects go away.
    static CancelWatcher* w = new CancelWatcher();
    return *w;
  }

  uint64_t Add(grpc::ServerContext* server, cx_common::CancelFunc cancel) {
    uint64_t id;
    auto deadline = server->deadline();
    {
      std::lock_guard lock(mu_);
      id = next_++;
      calls_.emplace(id, Entry{server, deadline, std::move(cancel)});
    }
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* server;
    std::chrono::system_clock::time_point deadline;
    cx_common::CancelFunc cancel;
  };
  static constexpr auto kPollInterval = std::chrono::milliseconds(10);
  static constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);

  // The thread lives as long as the watcher, which is the process.
  CancelWatcher() : thread_([this] { Run(); }) {}

  void Run() {
    std::vector<cx_common::CancelFunc> ended;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !calls_.empty(); });
        for (auto it = calls_.begin(); it != calls_.end();) {
          if (it->second.server->IsCancelled()) {
            // A call is also marked cancelled when its deadline passes: by the server's own
            // timer, or a little before it by the client's, whose deadline runs from the moment
            // it sent the call. The handler must see that end as a deadline, so a cancel that
            // close to the deadline is left to the context's own deadline, which is due.
            if (cx_common::SystemClock()->WallNow() < it->second.deadline - kDeadlineSlack) {
              ended.push_back(std::move(it->second.cancel));
            }
            it = calls_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Outside the lock: ending a context runs its waiters' callbacks.
      for (auto& cancel : ended) cancel();
      ended.clear();
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Entry> calls_;
  uint64_t next_ = 1;
  std::jthread thread_;  // last: it starts once the rest is built
};

}  // namespace

std::pair<cx_common::ContextPtr, cx_common::CancelFunc> NewServerCallContext(const cx_common::ContextPtr& parent,
                                                                             grpc::ServerContext* server) {
  auto [ctx, cancel] = cx_common::WithCancel(parent ? parent : cx_common::Background());
  if (server == nullptr) return {ctx, cancel};
  auto deadline = server->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - cx_common::SystemClock()->WallNow();
    // The deadline's own context ends with the call's: cancelling the outer one reaches it.
    ctx = cx_common::WithTimeout(ctx, std::chrono::duration_cast<cx_common::Duration>(left)).first;
  }
  auto md = std::make_shared<ctxzap::MD>();
  for (const auto& [k, v] : server->client_metadata()) {
    md->emplace(ctxzap::LowerKey(std::string_view(k.data(), k.size())), std::string(v.data(), v.size()));
  }
  return {ctxzap::NewIncomingContext(ctx, std::move(md)), cancel};
}

ServerChain::ServerChain(std::vector<UnaryServerInterceptor> unary) : chain_(ChainUnaryServer(std::move(unary))) {
  std::tie(serving_, stop_) = cx_common::WithCancel(cx_common::Background());
}

ServerChain::~ServerChain() { stop_(); }

void ServerChain::Stop() const { stop_(); }

int ServerChain::InFlight() const { return inFlight_.load(); }

grpc::Status ServerChain::Run(grpc::ServerContext* server, std::string_view fullMethod, const google::protobuf::Message& req,
                              google::protobuf::Message* resp, const UnaryHandler& handler) const {
  UnaryServerInfo info{std::string(fullMethod), server};
  auto [ctx, cancel] = NewServerCallContext(serving_, server);
  uint64_t watch = server != nullptr ? CancelWatcher::Instance().Add(server, cancel) : 0;
  inFlight_.fetch_add(1);
  // Whatever way the handler leaves, its call is over: stop watching it and end its context,
  // so that nothing the handler started on it outlives the call unnoticed.
  struct Finish {
    uint64_t watch;
    const cx_common::CancelFunc& cancel;
    std::atomic<int>& inFlight;
    ~Finish() {
      if (watch != 0) CancelWatcher::Instance().Remove(watch);
      cancel();
      inFlight.fetch_sub(1);
    }
  } finish{watch, cancel, inFlight_};
  return chain_(ctx, req, resp, info, handler);
}

std::string CodeName(int code) {
  static const char* const kNames[] = {"OK",       "Canceled",         "Unknown",           "InvalidArgument",
                                       "DeadlineExceeded", "NotFound",  "AlreadyExists",     "PermissionDenied",
                                       "ResourceExhausted", "FailedPrecondition", "Aborted",  "OutOfRange",
                                       "Unimplemented", "Internal",     "Unavailable",       "DataLoss",
                                       "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

}  // namespace cx_interceptor
