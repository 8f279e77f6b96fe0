/*
 * Serves the monitor's gRPC calls and answers each record by script. The generated service class
 * only forwards: streaming calls go to Stream, unary ones to Unary, and both pass each record to
 * Take, which keeps it and picks a reply, and then, where an answer is due, to Answer, which
 * builds it. Handlers run on gRPC's threads while a test adds replies and reads records, so the
 * state they share sits behind one mutex, which Take and Answer lock separately.
 */
#include "testing/vestrel/monitor.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "monitor/vestrel/v1/grpcapi.grpc.pb.h"
#include "testing/vestrel/digest.h"
#include "testing/vestrel/json.h"

namespace testing_vestrel {

namespace {

constexpr std::string_view kPrefix = "/v1.GrpcAPI/";

// Brings a short name to the form records are stored under: "CollectSDKCache" becomes
// "/v1.GrpcAPI/CollectSDKCache". The empty name and "*" pass unchanged, but they are not
// interchangeable: record queries take the empty name for every call, scripted replies take "*".
std::string FullPath(const std::string& method) {
  if (method.empty() || method == "*" || method.starts_with(kPrefix)) return method;
  return std::string(kPrefix) + method;
}

// The paths on which the client signs what it sends.
bool SignedPath(const std::string& path) {
  static const std::set<std::string> paths = {
      "/v1.GrpcAPI/CollectSDKConfiguration", "/v1.GrpcAPI/CollectSDKAPIStatistics",
      "/v1.GrpcAPI/CollectServiceStatistics", "/v1.GrpcAPI/CollectSDKCache",
      "/v1.GrpcAPI/CollectCircuitBreak",      "/v1.GrpcAPI/CollectRateLimitRecord",
      "/v1.GrpcAPI/CollectRouteRecord",
  };
  return paths.contains(path);
}

// The id a record is answered and signed under, read through reflection: a plain or wrapped
// `id`, or the token's uid of a configuration report.
std::string RecordId(const google::protobuf::Message& m) {
  // Checked first because this message carries its identity in the token, not in an `id` field.
  if (const auto* config = dynamic_cast<const v1::SDKConfig*>(&m)) return config->token().uid();
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  const auto* f = d->FindFieldByName("id");
  if (f == nullptr) return {};
  if (f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) return r->GetString(m, f);
  // An unset wrapper falls through to the empty id, the same result as a wrapper holding an empty
  // string.
  if (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE && r->HasField(m, f)) {
    const auto& wrapped = r->GetMessage(m, f);
    if (const auto* sv = dynamic_cast<const google::protobuf::StringValue*>(&wrapped)) return sv->value();
  }
  return {};
}

const v1::MonitorSignature* SignatureOf(const google::protobuf::Message& m) {
  const auto* f = m.GetDescriptor()->FindFieldByName("signature");
  if (f == nullptr || f->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) return nullptr;
  // Without this check an unset signature would come back as the default message and count as
  // present.
  if (!m.GetReflection()->HasField(m, f)) return nullptr;
  return dynamic_cast<const v1::MonitorSignature*>(&m.GetReflection()->GetMessage(m, f));
}

}  // namespace

struct MonitorStandin::Impl {
  // These three are set in the constructor and only read afterwards, so Take uses them without the
  // lock.
  std::string appId;
  std::string appToken;
  std::function<void(MonitorCall)> onRecord;

  // Guards the reply script, the records, the stream counts and the refuse switch.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  bool refuse = true;
  std::vector<MonitorReply> replies;
  std::vector<MonitorRecord> records;
  // Keyed by full method path; only streaming calls are counted.
  std::map<std::string, int> opened, closed;

  class Service;
  std::unique_ptr<Service> service;

  // Keeps the record and decides its answer.
  std::pair<MonitorReply, size_t> Take(const std::string& path, grpc::ServerContext* ctx,
                                       const google::protobuf::Message& m) {
    MonitorRecord rec;
    rec.method = path;
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      // By gRPC convention these keys carry binary values, which do not belong in a map of text.
      if (key.ends_with("-bin")) continue;
      // A key sent more than once keeps the value seen last.
      rec.metadata[key] = std::string(v.data(), v.size());
    }
    rec.peer = ctx->peer();
    rec.id = RecordId(m);
    rec.json = Json(m);
    const v1::MonitorSignature* sig = SignatureOf(m);
    rec.hasSignature = sig != nullptr;
    if (sig != nullptr && !appId.empty()) {
      // All three must hold. For id "svc-1" and timestamp 1700000000 the digested text is
      // "svc-1#1700000000#" followed by the token. The timestamp only feeds the digest and is not
      // compared with the clock, so tests can use fixed values.
      rec.signatureValid = sig->app_id() == appId && sig->id() == rec.id &&
                           sig->signature() == Sha256Hex(rec.id + "#" + std::to_string(sig->timestamp()) + "#" + appToken);
    }
    // Called before mu is taken, so the callback may query this object without deadlock, and it
    // has seen the record by the time WaitRecords can count it.
    if (onRecord) onRecord(MonitorCall{rec.method, rec.metadata, rec.peer, rec.json});

    std::lock_guard lock(mu);
    MonitorReply reply;
    // Refusal comes before the script, so a refused record does not use up a scripted reply.
    if (refuse && !appId.empty() && SignedPath(path) && !rec.signatureValid) {
      reply.kind = MonitorReplyKind::kCode;
      reply.code = 401001;
    } else {
      // The first match in the order of adding wins; with no match the default reply accepts the
      // record.
      for (auto it = replies.begin(); it != replies.end(); ++it) {
        if (it->method == "*" || it->method == path) {
          reply = *it;
          // The reply was copied out above, and the loop ends right after the erase, which
          // invalidates the iterator.
          if (it->times > 0 && --it->times == 0) replies.erase(it);
          break;
        }
      }
    }
    records.push_back(std::move(rec));
    arrived.notify_all();
    // The index is taken under the same lock as the push, so it belongs to this record. It stays
    // right because records are never removed, while a pointer would break when the vector grows.
    return {reply, records.size() - 1};
  }

  // The answer to the record at `index`; none for kNone and kStreamError.
  std::optional<v1::StatResponse> Answer(const MonitorReply& reply, size_t index) {
    std::lock_guard lock(mu);
    MonitorRecord& rec = records[index];
    v1::StatResponse out;
    switch (reply.kind) {
      case MonitorReplyKind::kNone:
      // These leave answeredCode at 0.
      case MonitorReplyKind::kStreamError:
        return std::nullopt;
      case MonitorReplyKind::kAccept:
        out.mutable_id()->set_value(rec.id);
        out.mutable_code()->set_value(200000);
        out.mutable_info()->set_value("receive success");
        break;
      case MonitorReplyKind::kOtherId:
        out.mutable_id()->set_value(rec.id + "-other");
        out.mutable_code()->set_value(200000);
        out.mutable_info()->set_value("receive success");
        break;
      case MonitorReplyKind::kCode:
        out.mutable_id()->set_value(rec.id);
        out.mutable_code()->set_value(reply.code);
        out.mutable_info()->set_value(reply.code == 401001 ? "access is not approved" : "execute exception");
        break;
    }
    // Stored before the answer is written, so a client that has read its answer finds the code in
    // the record.
    rec.answeredCode = out.code().value();
    return out;
  }

  template <class Req>
  grpc::Status Stream(const char* name, grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<v1::StatResponse, Req>* rw) {
    const std::string path = std::string(kPrefix) + name;
    {
      std::lock_guard lock(mu);
      // Counted before the first read, so a stream that carries no record counts as well.
      ++opened[path];
    }
    Req req;
    // One record at a time: it is kept and answered before the next is read. After kNone nothing
    // is written and the loop simply waits for the next record, or for the client to end or
    // cancel.
    while (rw->Read(&req)) {
      auto [reply, index] = Take(path, ctx, req);
      // Ends the call from this side, so the stream is not counted as closed.
      if (reply.kind == MonitorReplyKind::kStreamError) {
        return grpc::Status(static_cast<grpc::StatusCode>(reply.status), reply.message);
      }
      auto answer = Answer(reply, index);
      // A failed write means the stream is already broken; returning here also skips the closed
      // count.
      if (answer && !rw->Write(*answer)) return grpc::Status::OK;
    }
    // The client ended its side; a cancelled call ends here too, but is not a clean close.
    if (!ctx->IsCancelled()) {
      std::lock_guard lock(mu);
      ++closed[path];
    }
    return grpc::Status::OK;
  }

  template <class Req>
  grpc::Status Unary(const char* name, grpc::ServerContext* ctx, const Req& req, v1::StatResponse* out) {
    const std::string path = std::string(kPrefix) + name;
    auto [reply, index] = Take(path, ctx, req);
    if (reply.kind == MonitorReplyKind::kStreamError) {
      return grpc::Status(static_cast<grpc::StatusCode>(reply.status), reply.message);
    }
    // Has to be handled before Answer, which returns nothing for this kind. The call is held,
    // without mu, until the client cancels or its deadline passes.
    if (reply.kind == MonitorReplyKind::kNone) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return grpc::Status(grpc::StatusCode::CANCELLED, "no answer");
    }
    *out = *Answer(reply, index);
    return grpc::Status::OK;
  }
};

class MonitorStandin::Impl::Service final : public v1::GrpcAPI::Service {
 public:
  explicit Service(Impl* s) : s_(s) {}

// The method name is also turned into the string that forms the path, so the two cannot drift
// apart; `override` makes a wrong name or message type fail to compile.
#define CX_MONITOR_STREAM(Name, Req)                                                                       \
  grpc::Status Name(grpc::ServerContext* ctx, grpc::ServerReaderWriter<v1::StatResponse, v1::Req>* rw) override { \
    return s_->Stream(#Name, ctx, rw);                                                                    \
  }
  CX_MONITOR_STREAM(CollectServerStatistics, ServerStatistics)
  CX_MONITOR_STREAM(CollectSDKAPIStatistics, SDKAPIStatistics)
  CX_MONITOR_STREAM(CollectServiceStatistics, ServiceStatistics)
  CX_MONITOR_STREAM(CollectSDKCache, ServiceInfo)
  CX_MONITOR_STREAM(CollectCircuitBreak, ServiceCircuitbreak)
  CX_MONITOR_STREAM(CollectPluginStatistics, PluginAPIStatistics)
  CX_MONITOR_STREAM(CollectLoadBalanceInfo, ServiceLoadBalanceInfo)
  CX_MONITOR_STREAM(CollectRateLimitRecord, RateLimitRecord)
  CX_MONITOR_STREAM(CollectRouteRecord, ServiceRouteRecord)
  CX_MONITOR_STREAM(CollectMeshConfig, MeshInfo)
  CX_MONITOR_STREAM(CollectMeshResource, MeshResourceInfo)
#undef CX_MONITOR_STREAM

  grpc::Status CollectSDKConfiguration(grpc::ServerContext* ctx, const v1::SDKConfig* req,
                                       v1::StatResponse* out) override {
    return s_->Unary("CollectSDKConfiguration", ctx, *req, out);
  }
  grpc::Status AggregateServiceStatistics(grpc::ServerContext* ctx, const v1::ServiceStatistics* req,
                                          v1::StatResponse* out) override {
    return s_->Unary("AggregateServiceStatistics", ctx, *req, out);
  }
  grpc::Status AggregateBatchServiceStatistics(grpc::ServerContext* ctx, const v1::BatchServiceStatistics* req,
                                               v1::StatResponse* out) override {
    return s_->Unary("AggregateBatchServiceStatistics", ctx, *req, out);
  }

 private:
  // Not owned: the Impl owns this service and so outlives it.
  Impl* s_;
};

MonitorStandin::MonitorStandin(std::string appId, std::string appToken, std::function<void(MonitorCall)> onRecord)
    : impl_(std::make_unique<Impl>()) {
  impl_->appId = std::move(appId);
  impl_->appToken = std::move(appToken);
  impl_->onRecord = std::move(onRecord);
  impl_->service = std::make_unique<Impl::Service>(impl_.get());
}

// Defined here, where Impl and its Service are complete types, as unique_ptr needs in order to
// delete them.
MonitorStandin::~MonitorStandin() = default;

// gRPC does not take ownership, so the server has to be gone before this object is destroyed.
grpc::Service* MonitorStandin::Service() { return impl_->service.get(); }

// Affects records taken from now on. With refusal off the script applies to badly signed records
// too, and signatureValid is still worked out.
void MonitorStandin::RefuseBadSignatures(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
}

void MonitorStandin::AddReply(MonitorReply reply) {
  reply.method = FullPath(reply.method);
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

void MonitorStandin::ClearReplies() {
  std::lock_guard lock(impl_->mu);
  impl_->replies.clear();
}

// Returns copies in order of arrival. One taken between Take and Answer still shows answeredCode
// 0.
std::vector<MonitorRecord> MonitorStandin::Records(const std::string& method) const {
  const std::string path = FullPath(method);
  std::lock_guard lock(impl_->mu);
  std::vector<MonitorRecord> out;
  for (const auto& r : impl_->records) {
    if (path.empty() || r.method == path) out.push_back(r);
  }
  return out;
}

// Records already kept count, so this returns at once if there are enough. On timeout it returns
// whether the count has been reached by then. It tells of arrival, not of an answer having been
// sent.
bool MonitorStandin::WaitRecords(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  const std::string path = FullPath(method);
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : impl_->records) count += path.empty() || r.method == path;
    return count >= n;
  });
}

int MonitorStandin::StreamsOpened(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->opened.find(FullPath(method));
  // Uses find so that asking about an unknown path adds no entry.
  return it == impl_->opened.end() ? 0 : it->second;
}

int MonitorStandin::StreamsClosed(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->closed.find(FullPath(method));
  return it == impl_->closed.end() ? 0 : it->second;
}

}  // namespace testing_vestrel
