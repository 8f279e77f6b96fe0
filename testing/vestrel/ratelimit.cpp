/*
 * Answers the rate-limit stream and the time call from counters kept in memory. The stream loop
 * reads a request, records it, counts it as an init or a report, and then lets a scripted reply
 * change, delay or replace the answer. Counters, scripts, recorded calls and open streams are
 * shared by all streams under one mutex, while a client key belongs to the stream that received
 * it. That mutex is not recursive, so helpers that lock it must be called without it, and pauses,
 * callbacks and network writes happen outside it.
 */
#include "testing/vestrel/ratelimit.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "metric/v2/ratelimit_v2.pb.h"
#include "testing/vestrel/json.h"

namespace testing_vestrel {

namespace {

namespace v2 = ::vestrel::metric::v2;

// The paths as the rate-limit servers serve them, written here rather than taken from the
// client's binding, so that a wrong path on the client's side fails against this server.
constexpr char kStreamPath[] = "/vestrel.metric.v2.RateLimitGRPCV2/Service";
constexpr char kTimeAdjustPath[] = "/vestrel.metric.v2.RateLimitGRPCV2/TimeAdjust";

// Stream compares an answer's code with this one: any other code is a refusal, and no scripted
// reply is taken for it.
constexpr uint32_t kOk = 200000;
constexpr uint32_t kInvalidServiceName = 400201;
constexpr uint32_t kInvalidNamespace = 400202;
constexpr uint32_t kInvalidClientId = 400203;
constexpr uint32_t kInvalidTotalLimit = 400204;
constexpr uint32_t kInvalidDuration = 400205;
constexpr uint32_t kInvalidClientKey = 400213;
constexpr uint32_t kInvalidCounterKey = 400214;

// These strings go into the record and are matched against the cmd of scripted replies. A number
// other than 0 and 1 is kept as text, so 5 becomes "5".
std::string CmdName(v2::RateLimitCmd cmd) {
  switch (static_cast<int>(cmd)) {
    case 0:
      return "INIT";
    case 1:
      return "ACQUIRE";
    default:
      return std::to_string(static_cast<int>(cmd));
  }
}

using CounterId = std::tuple<std::string, std::string, std::string, uint32_t>;

struct Counter {
  // 0 marks an entry that counters[id] has just created; Init then gives it a key.
  uint32_t key = 0;
  uint32_t maxAmount = 0;
  // Period starts are multiples of at least 1000, so -1 equals none of them and the first Roll
  // always sets the period.
  int64_t periodStart = -1;
  int64_t used = 0;
  // Holds client ids, so a second init with the same id does not raise the client count. Ids stay
  // after their stream ends.
  std::set<std::string> clients;
};

}  // namespace

struct RateLimitStandin::Impl {
  class GrpcService;

  // Set once in the constructor, before the service exists, and read without the lock afterwards.
  std::function<void(const RateLimitCall&)> onCall;
  std::unique_ptr<GrpcService> service;

  // Mutable, as is the condition variable, because const readers such as Calls and WaitCalls lock
  // and wait.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::chrono::milliseconds offset{0};
  // When set, it wins over the system clock and the offset alike.
  std::optional<int64_t> fixed;
  std::vector<RateLimitReply> replies;
  std::vector<RateLimitCall> calls;
  std::map<CounterId, Counter> counters;
  // Finds a counter from the key a report carries. Init fills it together with counters and
  // neither is erased from, so a key found here has its counter.
  std::map<uint32_t, CounterId> byKey;
  // Neither kind of key starts at 0, because 0 means "not given yet" for counters and streams
  // alike.
  uint32_t nextCounterKey = 100;
  uint32_t nextClientKey = 1;
  uint64_t nextStream = 1;
  int opened = 0;
  // The contexts belong to gRPC and live only as long as their handler runs. Stream adds its own
  // on entry and removes it under mu before returning, so each pointer found here under the lock
  // is valid.
  std::set<grpc::ServerContext*> open;

  // Locks mu itself, so Init and Report, which hold it, are handed the time as an argument.
  int64_t Now() const {
    const int64_t sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(mu);
    return fixed ? *fixed : sys + offset.count();
  }

  void Record(RateLimitCall call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    arrived.notify_all();
    if (onCall) onCall(call);
  }

  // The first pending scripted reply for `cmd`, used up by one.
  std::optional<RateLimitReply> Take(const std::string& cmd) {
    // Replies are tried in the order they were added, and "*" matches any command. One with times
    // 2 serves two requests and is then removed; one that is not above 0 is never used up.
    std::lock_guard lock(mu);
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      if (it->cmd != "*" && it->cmd != cmd) continue;
      // Copied first, because the erase below invalidates the iterator.
      RateLimitReply r = *it;
      if (it->times > 0 && --it->times == 0) replies.erase(it);
      return r;
    }
    return std::nullopt;
  }

  // The keys and values are views into the call, so they are copied. For a repeated key the last
  // value stays.
  static std::map<std::string, std::string> Metadata(const grpc::ServerContext* ctx) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : ctx->client_metadata()) out[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    return out;
  }

  // Brings the counter into the period of `now` (server ms).
  static void Roll(Counter& c, uint32_t durationSeconds, int64_t now) {
    // Needs a duration above 0, which Init ensures by refusing 0, and the caller must hold mu. The
    // product is 64-bit, as a large uint32 of seconds would overflow in milliseconds.
    const int64_t d = static_cast<int64_t>(durationSeconds) * 1000;
    // The double remainder rounds down for negative times too. With d 1000, 12345 starts at 12000;
    // -300 gives a remainder of 700 and starts at -1000.
    const int64_t start = now - ((now % d) + d) % d;
    // Compares for difference, not for later, so a clock that is set back opens a fresh period as
    // well.
    if (c.periodStart != start) {
      c.periodStart = start;
      c.used = 0;
    }
  }

  // Waits `d`, or less when the call is cancelled.
  static void Pause(grpc::ServerContext* ctx, std::chrono::milliseconds d) {
    // Uses the steady clock, so neither the offset nor a fixed time affects the wait. Looking
    // every 2 ms lets a cancelled call end early.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  v2::RateLimitInitResponse Init(const v2::RateLimitInitRequest& req, uint32_t& clientKey, int64_t now) {
    v2::RateLimitInitResponse rsp;
    *rsp.mutable_target() = req.target();
    rsp.set_timestamp(now);
    // All checks come before any state changes, so a refused init creates no counter and hands out
    // no key. Its answer still carries the target and the timestamp.
    uint32_t refusal = 0;
    if (req.target().namespace_().empty()) {
      refusal = kInvalidNamespace;
    } else if (req.target().service().empty()) {
      refusal = kInvalidServiceName;
    } else if (req.clientid().empty()) {
      refusal = kInvalidClientId;
    } else if (req.totals().empty()) {
      refusal = kInvalidTotalLimit;
    } else {
      for (const auto& t : req.totals()) {
        if (t.duration() == 0) refusal = kInvalidDuration;
      }
    }
    if (refusal != 0) {
      rsp.set_code(refusal);
      return rsp;
    }
    std::lock_guard lock(mu);
    // clientKey is the stream's own variable, so a further init on the same stream keeps the key
    // from the first.
    if (clientKey == 0) clientKey = nextClientKey++;
    rsp.set_code(kOk);
    rsp.set_clientkey(clientKey);
    for (const auto& t : req.totals()) {
      CounterId id{req.target().namespace_(), req.target().service(), req.target().labels(), t.duration()};
      Counter& c = counters[id];
      if (c.key == 0) {
        c.key = nextCounterKey++;
        byKey[c.key] = id;
      }
      // The latest init sets the amount for every client of the counter.
      c.maxAmount = t.maxamount();
      c.clients.insert(req.clientid());
      // Must come before the quota left is worked out, or use from a past period would still be
      // subtracted.
      Roll(c, t.duration(), now);
      auto* out = rsp.add_counters();
      out->set_duration(t.duration());
      out->set_counterkey(c.key);
      out->set_left(static_cast<int64_t>(c.maxAmount) - c.used);
      out->set_clientcount(static_cast<uint32_t>(c.clients.size()));
    }
    return rsp;
  }

  v2::RateLimitReportResponse Report(const v2::RateLimitReportRequest& req, uint32_t clientKey, int64_t now) {
    v2::RateLimitReportResponse rsp;
    rsp.set_timestamp(now);
    // The test for 0 matters: without it a report with key 0 would match a stream that has had no
    // init.
    if (clientKey == 0 || req.clientkey() != clientKey) {
      rsp.set_code(kInvalidClientKey);
      return rsp;
    }
    std::lock_guard lock(mu);
    for (const auto& use : req.quotauses()) {
      if (!byKey.contains(use.counterkey())) {
        // One unknown counter key refuses the request, so quotas already added to the answer are
        // taken out again.
        rsp.clear_quotalefts();
        rsp.set_code(kInvalidCounterKey);
        return rsp;
      }
      const CounterId& id = byKey[use.counterkey()];
      Counter& c = counters[id];
      Roll(c, std::get<3>(id), now);
      // Use is added even beyond the limit, and the quota left is signed: 12 used of 10 leaves -2.
      c.used += use.used();
      auto* left = rsp.add_quotalefts();
      left->set_counterkey(c.key);
      left->set_left(static_cast<int64_t>(c.maxAmount) - c.used);
      left->set_clientcount(static_cast<uint32_t>(c.clients.size()));
    }
    rsp.set_code(kOk);
    return rsp;
  }

  grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<v2::RateLimitResponse, v2::RateLimitRequest>* rw) {
    uint64_t stream = 0;
    {
      std::lock_guard lock(mu);
      stream = nextStream++;
      ++opened;
      open.insert(ctx);
    }
    const auto metadata = Metadata(ctx);
    uint32_t clientKey = 0;
    grpc::Status end = grpc::Status::OK;
    v2::RateLimitRequest req;
    while (rw->Read(&req)) {
      const std::string cmd = CmdName(req.cmd());
      // Recorded before anything is decided, so unanswered, refused and unserved requests appear
      // in the record too.
      Record(RateLimitCall{cmd, metadata, ctx->peer(), Json(req), stream});
      if (cmd != "INIT" && cmd != "ACQUIRE") continue;  // batch commands are not served here
      // Read once, so the timestamp in the answer and the period counted in agree.
      const int64_t now = Now();
      v2::RateLimitResponse rsp;
      rsp.set_cmd(req.cmd());
      uint32_t answerCode = 0;
      if (cmd == "INIT") {
        *rsp.mutable_ratelimitinitresponse() = Init(req.ratelimitinitrequest(), clientKey, now);
        answerCode = rsp.ratelimitinitresponse().code();
      } else {
        *rsp.mutable_ratelimitreportresponse() = Report(req.ratelimitreportrequest(), clientKey, now);
        answerCode = rsp.ratelimitreportresponse().code();
      }
      // A refusal is the server's own answer, before any scripted one.
      std::optional<RateLimitReply> reply = answerCode == kOk ? Take(cmd) : std::nullopt;
      // Counting is already done here. A report of 3 that a script leaves unanswered still lowers
      // the quota by 3.
      if (reply) {
        if (reply->kind == RateLimitReplyKind::kNone) continue;
        if (reply->kind == RateLimitReplyKind::kEndStream) {
          end = grpc::Status(static_cast<grpc::StatusCode>(reply->status), "ended by the rate-limit stand-in");
          break;
        }
        if (reply->kind == RateLimitReplyKind::kDelay) Pause(ctx, reply->delay);
        if (reply->kind == RateLimitReplyKind::kCode) {
          if (cmd == "INIT") {
            rsp.mutable_ratelimitinitresponse()->set_code(reply->code);
          } else {
            rsp.mutable_ratelimitreportresponse()->set_code(reply->code);
          }
        }
      }
      if (!rw->Write(rsp)) break;
    }
    // Every way out of the loop leads here, so the context leaves the open set before gRPC
    // destroys it.
    std::lock_guard lock(mu);
    open.erase(ctx);
    return end;
  }

  grpc::Status TimeAdjust(grpc::ServerContext* ctx, v2::TimeAdjustResponse* rsp) {
    Record(RateLimitCall{"TimeAdjust", Metadata(ctx), ctx->peer(), "{}", 0});
    if (auto reply = Take("TimeAdjust")) {
      if (reply->kind == RateLimitReplyKind::kEndStream) {
        return grpc::Status(static_cast<grpc::StatusCode>(reply->status), "ended by the rate-limit stand-in");
      }
      if (reply->kind == RateLimitReplyKind::kNone) {
        // A unary handler cannot return without answering, so it holds the call until the client
        // cancels or its deadline passes, for an hour at most.
        Pause(ctx, std::chrono::hours(1));
        return grpc::Status(grpc::StatusCode::CANCELLED, "no answer");
      }
      if (reply->kind == RateLimitReplyKind::kDelay) Pause(ctx, reply->delay);
    }
    // Read after any delay, so the client gets the time of the answer, not of the request.
    rsp->set_servertimestamp(Now());
    return grpc::Status::OK;
  }
};

class RateLimitStandin::Impl::GrpcService final : public grpc::Service {
 public:
  explicit GrpcService(Impl* s) {
    using Stream = grpc::ServerReaderWriter<v2::RateLimitResponse, v2::RateLimitRequest>;
    // The methods are registered by hand under the paths above. The service takes ownership of the
    // method object, and the lambda's pointer stays valid because Impl owns this service.
    AddMethod(new grpc::internal::RpcServiceMethod(
        kStreamPath, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<GrpcService, v2::RateLimitRequest, v2::RateLimitResponse>(
            [s](GrpcService*, grpc::ServerContext* ctx, Stream* rw) { return s->Stream(ctx, rw); }, this)));
    AddMethod(new grpc::internal::RpcServiceMethod(
        kTimeAdjustPath, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<GrpcService, v2::TimeAdjustRequest, v2::TimeAdjustResponse,
                                             google::protobuf::MessageLite, google::protobuf::MessageLite>(
            [s](GrpcService*, grpc::ServerContext* ctx, const v2::TimeAdjustRequest*, v2::TimeAdjustResponse* rsp) {
              return s->TimeAdjust(ctx, rsp);
            },
            this)));
  }
};

RateLimitStandin::RateLimitStandin(std::function<void(const RateLimitCall&)> onCall) : impl_(std::make_unique<Impl>()) {
  impl_->onCall = std::move(onCall);
  impl_->service = std::make_unique<Impl::GrpcService>(impl_.get());
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
RateLimitStandin::~RateLimitStandin() = default;

grpc::Service* RateLimitStandin::Service() { return impl_->service.get(); }

void RateLimitStandin::SetClockOffset(std::chrono::milliseconds offset) {
  std::lock_guard lock(impl_->mu);
  impl_->offset = offset;
}

void RateLimitStandin::SetFixedTime(std::optional<int64_t> milli) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed = milli;
}

int64_t RateLimitStandin::NowMilli() const { return impl_->Now(); }

void RateLimitStandin::AddReply(RateLimitReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

void RateLimitStandin::ClearReplies() {
  std::lock_guard lock(impl_->mu);
  impl_->replies.clear();
}

void RateLimitStandin::DropStreams() {
  std::lock_guard lock(impl_->mu);
  // Holding mu keeps the handlers from removing their contexts during the loop. The set is not
  // emptied here; each stream leaves it when its handler returns.
  for (grpc::ServerContext* ctx : impl_->open) ctx->TryCancel();
}

std::vector<RateLimitCall> RateLimitStandin::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

bool RateLimitStandin::WaitCalls(const std::string& cmd, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts all requests recorded so far, so those that arrived before the call count too and a
  // wait cannot miss them.
  return impl_->arrived.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& c : impl_->calls) seen += cmd.empty() || c.cmd == cmd;
    return seen >= n;
  });
}

int RateLimitStandin::StreamsOpened() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

int RateLimitStandin::StreamsOpen() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->open.size());
}

std::vector<RateLimitCounter> RateLimitStandin::Counters() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RateLimitCounter> out;
  // Listed in the order of the map key: namespace, service, labels, duration. Counters are not
  // rolled here, so used may belong to a period that is over.
  for (const auto& [id, c] : impl_->counters) {
    out.push_back(RateLimitCounter{std::get<0>(id), std::get<1>(id), std::get<2>(id), std::get<3>(id), c.key,
                                   c.maxAmount, c.used, static_cast<uint32_t>(c.clients.size())});
  }
  return out;
}

}  // namespace testing_vestrel
