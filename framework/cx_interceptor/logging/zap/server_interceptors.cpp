/*
 * Wraps each served unary call in a logger that builds the call's context, runs the rest of the
 * chain and then reports the outcome. Options are applied and process-wide state (environment
 * values, event factory, metric families) is set up when the interceptor is made. For each call
 * the request's metadata and peer become log fields, the context is handed to the next handler,
 * and its status then picks the code, level, payload rendering and metric series. The handler
 * shares the event and the outgoing metadata map with this code, so both are read after it
 * returns.
 */
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/date.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/server.h"
#include "nimbrel/apiv3/v3.pb.h"
#include "framework/cx_prom/cx_prom.h"
#include "framework/cx_query/querylogger/event_data.h"
#include "framework/cxgrpc/utils/local_ip.h"

namespace cx_interceptor::logging::zap {
namespace {

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;
namespace v3 = cx_nimbrelapi_v3::nimbrel::v3;
using cx_logger::Field;
using cx_logger::Level;

// Label values are given by position, so the vector built in CallMetricsCache::Get must keep this
// order; a new label needs a value at the same place there.
const std::vector<std::string> kMetricLabels = {"realm",       "region",   "az",     "domain",     "appVersion",
                                                "application", "hostname", "method", "server_code"};

// A variable that is set but empty counts as unset: an empty REALM gives "unknown", not an empty
// label.
std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? std::string(def) : std::string(v);
}

// Worked out once, before the configuration is read.
struct ProcessValues {
  std::string realm = EnvOr("REALM", "unknown");
  std::string region = EnvOr("REGION", "unknown");
  std::string az = EnvOr("AZ", "unknown");
  std::string domain = EnvOr("DOMAIN", "unknown");
  std::string appVersion = EnvOr("APP_VERSION", "latest");
  std::string localIP = cxgrpc::utils::GetLocalIP();
  std::string hostname = [] {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return std::string("unknown");
    return std::string(name);
  }();
};

const ProcessValues& Process() {
  // Built by the first caller, with concurrent ones waiting for it, and never deleted, so that
  // calls still running at process exit can read it.
  static const ProcessValues* v = new ProcessValues();
  return *v;
}

std::string ApplicationName() {
  std::string name = cx_config::ToText(cx_config::Get("applicationName"));
  return name.empty() ? "unknown" : name;
}

// The shared event factory, made by the first call logger with its query logger.
std::mutex& FactoryMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::shared_ptr<cx_query::querylogger::EventDataFactory>& Factory() {
  static auto* f = new std::shared_ptr<cx_query::querylogger::EventDataFactory>();
  return *f;
}

// The first call that gets a factory decides it for the process: a later interceptor's query
// logger is not used for events. A failed attempt leaves the pointer empty, so the next
// interceptor made tries again.
void EnsureFactory(const cx_logger::Logger& queryLogger) {
  std::lock_guard lock(FactoryMutex());
  if (Factory()) return;
  auto f = cx_query::querylogger::NewEventDataFactoryDefault(queryLogger);
  if (f) Factory() = std::make_shared<cx_query::querylogger::EventDataFactory>(std::move(*f));
}

std::shared_ptr<const cx_query::querylogger::EventDataFactory> SharedFactory() {
  std::lock_guard lock(FactoryMutex());
  return Factory();
}

std::string StatusText(const grpc::Status& st) {
  return "rpc error: code = " + CodeName(st.error_code()) + " desc = " + st.error_message();
}

// "ipv4:1.2.3.4:5", "ipv6:[::1]:5" -> network, host, port.
void SplitPeer(const std::string& peer, std::string& net, std::string& host, std::string& port) {
  net.clear();
  host.clear();
  port.clear();
  size_t colon = peer.find(':');
  if (colon == std::string::npos) return;
  std::string scheme = peer.substr(0, colon);
  std::string addr = peer.substr(colon + 1);
  // Both IP schemes are reported as "tcp"; others keep their own name. "unix:/tmp/s" gives the
  // network "unix" with host and port empty, as no further colon follows.
  net = scheme == "ipv4" || scheme == "ipv6" ? "tcp" : scheme;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return;
    // For "[::1]:5" the bracket closes at index 4: the host is the 3 characters from index 1 and
    // the port starts at index 6.
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return;
  }
  size_t last = addr.rfind(':');
  if (last == std::string::npos) return;
  host = addr.substr(0, last);
  port = addr.substr(last + 1);
}

// A 32-bit float shown as its own shortest digits (1.2345, not 1.2345000505447388).
double Float32Value(float f) {
  char buf[32];
  // Without a precision, to_chars writes the fewest digits that read back as the same float. It
  // adds no terminator, which is why the digits pass through a std::string before strtod.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
}

// The metric children of one application, method and code, looked up once: a lookup joins and
// hashes the nine label values under the registry's lock, five times per call.
struct CallMetrics {
  std::shared_ptr<cx_prom::Observer> elapsed;
  std::shared_ptr<cx_prom::Counter> errors, codes, bytesIn, bytesOut;
};

class CallMetricsCache {
 public:
  std::shared_ptr<const CallMetrics> Get(const std::string& application, const std::string& verb, int code) {
    // The zero bytes keep neighbouring parts apart: without them "ab" with "c" and "a" with "bc"
    // would share an entry. The process values are left out because they are fixed once made.
    std::string key = application;
    key.push_back('\0');
    key += verb;
    key.push_back('\0');
    key += std::to_string(code);
    {
      std::shared_lock lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    }
    // Reached on a miss, with no cache lock held during the registry lookups. Two threads may both
    // get here for one key; try_emplace below keeps the entry stored first and gives it to both.
    const ProcessValues& pv = Process();
    std::vector<std::string> labels = {pv.realm, pv.region, pv.az, pv.domain, pv.appVersion, application, pv.hostname, verb, CodeName(code)};
    auto m = std::make_shared<CallMetrics>();
    m->elapsed = cx_prom::GetSummaryWithValues("server_elapsed_ms", labels);
    m->errors = cx_prom::GetCounterWithValues("server_errors", labels);
    m->codes = cx_prom::GetCounterWithValues("server_code", labels);
    m->bytesIn = cx_prom::GetCounterWithValues("server_bytes_transferred_in", labels);
    m->bytesOut = cx_prom::GetCounterWithValues("server_bytes_transferred_out", labels);
    std::unique_lock lock(mu_);
    // Methods and codes are few; the bound is a guard against a caller that names many methods
    // (the registry itself keeps every child it made, so a cleared entry is found again).
    if (entries_.size() >= kMaxEntries) entries_.clear();
    // The caller gets shared ownership, so a set it is using outlives a later clear() by another
    // thread.
    return entries_.try_emplace(std::move(key), std::move(m)).first->second;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CallMetrics>> entries_;
};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cx_common::SystemClock()->WallNow().time_since_epoch()).count();
}

}  // namespace

// Outcomes such as 3 InvalidArgument, 5 NotFound and 16 Unauthenticated stay at Info, and states
// like 4 DeadlineExceeded or 14 Unavailable are Warn. What falls through is Error: 2, 12, 13, 15
// and a service's own codes outside 0 to 16, such as 50.
Level CxServerCodeToLevel(int code) {
  switch (code) {
    case 0: case 1: case 3: case 5: case 6: case 16: return Level::Info;
    case 4: case 7: case 8: case 9: case 10: case 11: case 14: return Level::Warn;
    default: return Level::Error;
  }
}

// Quieter than the server's mapping: no code reaches Error. The default puts 0, 2, 4, 7 and 16 at
// Info, together with codes above 16.
Level CxClientCodeToLevel(int code) {
  switch (code) {
    case 1: case 3: case 5: case 6: case 8: case 9: case 10: case 11: return Level::Debug;
    case 12: case 13: case 14: case 15: return Level::Warn;
    default: return Level::Info;
  }
}

Field CxDuration(std::chrono::nanoseconds elapsed) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // Below a second the value has at most six significant digits, which a 32-bit float keeps
  // exactly, so its shortest form is the decimal itself: no text round trip per call.
  if (us >= 0 && us < 1000000) return cx_logger::Float("elapsed_ms", static_cast<double>(us) / 1000.0);
  // Taken from one second up and for negative values. 1234567 µs gives 1234.567, where widening
  // the float directly would show 1234.5670166015625.
  return cx_logger::Float("elapsed_ms", Float32Value(static_cast<float>(us) / 1000.0f));
}

// Each option overwrites one member, so of two that set the same one the later in the list wins.
// The two metadata-list functions may be empty, which counts as an empty list; the other seven are
// called without a check and must be callable.
Option WithCxLevels(std::function<Level(int)> f) { return [f](cxOptions& o) { o.levelFunc = f; }; }
Option WithCxMetricsDecider(std::function<bool(const std::string&, const grpc::Status&)> f) {
  return [f](cxOptions& o) { o.shouldMetrics = f; };
}
Option WithCxLogDecider(std::function<bool(const std::string&, const grpc::Status&)> f) {
  return [f](cxOptions& o) { o.shouldLog = f; };
}
Option WithCxCodes(std::function<int(const grpc::Status&)> f) { return [f](cxOptions& o) { o.codeFunc = f; }; }
Option WithCxDurationField(std::function<Field(std::chrono::nanoseconds)> f) {
  return [f](cxOptions& o) { o.durationFunc = f; };
}
Option WithCxLogPayloadSize(std::function<int64_t(const std::string&, const grpc::Status&)> f) {
  return [f](cxOptions& o) { o.logPayloadSize = f; };
}
Option WithCxLogPayloadDecider(std::function<bool(const std::string&, const grpc::Status&)> f) {
  return [f](cxOptions& o) { o.shouldTruncate = f; };
}
Option WithCxNeedLogMetadatas(std::function<std::vector<std::string>()> f) {
  return [f](cxOptions& o) { o.needLogMetadatas = f; };
}
Option WithCxAllowTransmitMetadatas(std::function<std::vector<std::string>()> f) {
  return [f](cxOptions& o) { o.allowTransmitMetadatas = f; };
}

// The size of 102400 bytes has no effect while the payload decider returns false, as it does here:
// payloads are then written whole in JSON. Replacing just the decider is enough to make the size
// apply.
std::vector<Option> CxServerOpts() {
  return {
      WithCxLevels(CxServerCodeToLevel),
      WithCxMetricsDecider([](const std::string&, const grpc::Status&) { return true; }),
      WithCxLogDecider([](const std::string&, const grpc::Status&) { return true; }),
      WithCxCodes([](const grpc::Status& st) { return static_cast<int>(st.error_code()); }),
      WithCxDurationField(CxDuration),
      WithCxLogPayloadSize([](const std::string&, const grpc::Status&) -> int64_t { return 102400; }),
      WithCxLogPayloadDecider([](const std::string&, const grpc::Status&) { return false; }),
      WithCxNeedLogMetadatas([] { return std::vector<std::string>{}; }),
      WithCxAllowTransmitMetadatas([] { return std::vector<std::string>{}; }),
  };
}

void RegisterServerMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)cx_prom::RegisterSummary("server_elapsed_ms", cx_prom::CxSummaryObjectives(), kMetricLabels);
    for (const char* name : {"server_errors", "server_code", "server_bytes_transferred_in", "server_bytes_transferred_out"}) {
      (void)cx_prom::RegisterCounter(name, kMetricLabels);
    }
    // Registered for dashboards that expect them; no client interceptor feeds them.
    (void)cx_prom::RegisterSummary("client_elapsed_ms", cx_prom::CxSummaryObjectives(), kMetricLabels);
    for (const char* name : {"client_errors", "client_bytes_transferred_in", "client_bytes_transferred_out", "client_res_code"}) {
      (void)cx_prom::RegisterCounter(name, kMetricLabels);
    }
  });
}

std::string RenderPayload(const google::protobuf::Message* msg, bool truncate, int64_t limit) {
  if (msg == nullptr) return "nil";
  if (truncate) {
    // Masking comes before the cut, since cutting first could split a secret or its field name and
    // leave a part unrecognised. With a limit of 10, a longer text becomes 10 bytes plus the 13 of
    // the suffix. A text that fits, or a negative limit, goes on to the JSON form.
    std::string text = cx_common::pbmask::MaskedText(*msg, true);
    if (limit >= 0 && static_cast<int64_t>(text.size()) > limit) {
      return text.substr(0, static_cast<size_t>(limit)) + " ...TRUNCATED";
    }
  }
  // The protocol-buffer JSON form (schema names, zero values shown, 64-bit integers quoted),
  // masked while it is written.
  std::string json;
  cx_common::pbmask::AppendMaskedJson(json, *msg, {.include_defaults = true, .int64_as_string = true});
  return json;
}

cx_interceptor::UnaryServerInterceptor CxUnaryServerInterceptor(cx_logger::Logger queryLogger, cx_logger::Logger appLogger,
                                                                const std::vector<Option>& options) {
  auto o = std::make_shared<cxOptions>();
  for (const auto& opt : CxServerOpts()) opt(*o);
  o->levelFunc = CxServerCodeToLevel;
  // Applied after the defaults, so a caller names just what it changes.
  for (const auto& opt : options) opt(*o);
  EnsureFactory(queryLogger);
  RegisterServerMetrics();
  // The fields that are the same on every record of this process are masked once, here.
  const ProcessValues& values = Process();
  cx_logger::Logger processLogger = queryLogger.With({
      cx_logger::String("realm", values.realm),           cx_logger::String("region", values.region),
      cx_logger::String("az", values.az),                 cx_logger::String("domain", values.domain),
      cx_logger::String("appVersion", values.appVersion), cx_logger::String("local.IP", values.localIP),
      cx_logger::String("local.hostname", values.hostname),
  });
  auto metrics = std::make_shared<CallMetricsCache>();

  return [o, processLogger, appLogger, metrics](const cx_common::ContextPtr& ctx0, const google::protobuf::Message& req,
                                                google::protobuf::Message* resp, const UnaryServerInfo& info,
                                                const UnaryHandler& next) -> grpc::Status {
    // `start` serves for differences (elapsed time, time left until the deadline), `startWall` for
    // the times shown in the record.
    auto start = cx_common::SystemClock()->Now();
    auto startWall = cx_common::SystemClock()->WallNow();
    // Read from ctx0, before the copying below, so these are the ids as they arrived. An incoming
    // "r1" is then absent from outgoing_request_id but present in server_request_id, which is read
    // after the handler.
    std::vector<std::string> inIds = ctxzap::ExtractRequestIdFromIncomingMD(ctx0);
    std::vector<std::string> outIds = ctxzap::ExtractRequestIdFromOutgoingMD(ctx0);

    std::string net, ip = "0.0.0.0", port = "0";
    // SplitPeer clears its outputs, so the defaults above remain just for a call without a server
    // context.
    if (info.server != nullptr) SplitPeer(info.server->peer(), net, ip, port);
    const ctxzap::MD* md = ctxzap::IncomingOf(ctx0);
    if (md != nullptr) {
      if (auto xff = ctxzap::MDGet(*md, "x-forwarded-for"); !xff.empty()) ip = xff.front() == "::1" ? "127.0.0.1" : xff.front();
    }
    const std::string& method = info.fullMethod;
    // "/cxtest.Echo/Echo" gives the service "cxtest.Echo" and the verb "Echo". Without a slash the
    // whole name is the verb and the service is empty.
    size_t lastSlash = method.rfind('/');
    std::string service = lastSlash == std::string::npos ? "" : method.substr(0, lastSlash);
    if (!service.empty() && service[0] == '/') service.erase(0, 1);
    std::string verb = lastSlash == std::string::npos ? method : method.substr(lastSlash + 1);

    const std::string application = ApplicationName();
    std::vector<Field> fields = {
        cx_logger::String("remote.IP", ip),
        cx_logger::String("remote.port", port),       cx_logger::String("remote.net_type", net),
        cx_logger::String("api.service", service),    cx_logger::String("api.verb", verb),
        cx_logger::String("api.role", "unary_server"), cx_logger::String("application", application),
        cx_logger::Time("start_time", startWall),     cx_logger::Strings("incoming_request_id", inIds),
        cx_logger::Strings("outgoing_request_id", outIds), cx_logger::String("tracing_id", ctxzap::ExtractTracingID(ctx0)),
    };
    for (const auto& key : o->needLogMetadatas ? o->needLogMetadatas() : std::vector<std::string>{}) {
      // Must stay ahead of the "-bin" filter: this key has that ending too and would be skipped.
      // Just the five chosen values are logged, not the token the message also holds; without the
      // message the key adds no field.
      if (key == v3::kMetaMDKey) {
        if (auto meta = v3::ExtractRequestFromMd(ctx0)) {
          fields.push_back(cx_logger::Int("v3.appId", meta->appid()));
          fields.push_back(cx_logger::String("v3.Uin", meta->uin()));
          fields.push_back(cx_logger::String("v3.subAccountUin", meta->subaccountuin()));
          fields.push_back(cx_logger::String("v3.requestId", meta->requestid()));
          fields.push_back(cx_logger::String("v3.clientIp", meta->clientip()));
        }
        continue;
      }
      // Binary entries are raw bytes, and the gateway's copy of the request body holds the
      // caller's credentials: neither is ever written to the log.
      if (ctxzap::LowerKey(key).ends_with("-bin")) continue;
      fields.push_back(cx_logger::Strings(key, md ? ctxzap::MDGet(*md, key) : std::vector<std::string>{}));
    }
    if (auto dl = ctx0->Deadline()) {
      // The deadline is on the clock of `start`, so its distance from `start` is carried over to
      // the wall clock: 5 s after `start` is shown as startWall plus 5 s.
      auto wall = startWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(*dl - start);
      fields.push_back(cx_logger::String("deadline", cx_common::FormatRFC3339(wall, {cx_common::Zone::kLocal})));
    }

    cx_query::querylogger::EventDataPtr event;
    if (auto f = SharedFactory()) event = f->CreateEventData();
    if (event) (void)event->SetStartTime(NowMillis());

    // Each step returns the context the next one builds on, so each result must be passed along,
    // and the outgoing map is read only after the last.
    cx_common::ContextPtr ctx = ctxzap::AddTracingToOutgoingMD(ctx0);
    ctx = ctxzap::CopyRequestIdToOutgoingMD(ctx);
    ctx = ctxzap::AddAllowTransmitMetadataToOutgoingMD(
        ctx, o->allowTransmitMetadatas ? o->allowTransmitMetadatas() : std::vector<std::string>{});
    // The served call's incoming map is only read from here on: shared, not copied.
    ctxzap::MDPtr incoming = ctxzap::IncomingPtrOf(ctx);
    if (!incoming) incoming = std::make_shared<ctxzap::MD>();
    // A map of this call's own, shared with the handler through the context: entries the handler
    // adds show up here, for the response headers and server_request_id.
    auto outgoing = std::make_shared<ctxzap::MD>(ctxzap::FromOutgoingContext(ctx).value_or(ctxzap::MD{}));
    // `fields` is moved into the call's logger and must not be used below.
    ctx = ctxzap::ToCxContext(ctx, processLogger.WithFields(std::move(fields)), appLogger, event, incoming, outgoing);

    // Nothing here catches an exception: one that left `next` would skip headers, record and
    // metrics. The crash guard therefore belongs inside this logger in the chain, where it turns a
    // throw into an INTERNAL status.
    grpc::Status st = next(ctx, req, resp);

    // Taken before payloads are rendered, so the cost of logging is not counted.
    auto elapsed = cx_common::SystemClock()->Now() - start;
    int code = o->codeFunc(st);
    Level level = o->levelFunc(code);
    if (info.server != nullptr) {
      // Must follow `next` to include what the handler added. It is still in time, because a unary
      // call's headers go out with its response, after this function returns.
      for (const auto& [k, v] : *outgoing) info.server->AddInitialMetadata(k, v);
    }
    if (o->shouldLog(method, st)) {
      std::vector<Field> rec;
      if (!st.ok()) rec.push_back(cx_logger::String("error", StatusText(st)));
      rec.push_back(cx_logger::String("server_code", CodeName(code)));
      rec.push_back(cx_logger::Time("end_time", cx_common::SystemClock()->WallNow()));
      bool truncate = o->shouldTruncate(method, st);
      int64_t limit = o->logPayloadSize(method, st);
      // Rendered payloads are masked by the renderer, which knows each value's type.
      rec.push_back(cx_logger::MaskedString("request_payload", RenderPayload(&req, truncate, limit)));
      std::string response;
      if (st.ok()) response = RenderPayload(resp, truncate, limit);
      else if (st.error_code() == grpc::StatusCode::INTERNAL && st.error_message().starts_with("panic: ")) response = "nil";
      else response = "parse_failure";  // a failed call has no response to show
      rec.push_back(cx_logger::MaskedString("response_payload", response));
      rec.push_back(o->durationFunc(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
      if (event) {
        for (auto& f : event->ToZapFields()) rec.push_back(std::move(f));
      }
      // The call's context ends when the client cancels (the chain watches the call for that),
      // so it alone answers. Asking the server context here would cost more than the rest of
      // the record: on a synchronous server every IsCancelled polls the call's queue.
      if (ctx->Done()) rec.push_back(cx_logger::String("client_error", ctx->Err().error().Text()));
      rec.push_back(cx_logger::Strings("client_request_id", inIds));
      rec.push_back(cx_logger::Strings("server_request_id", ctxzap::ExtractRequestIdFromOutgoingMD(ctx)));
      ctxzap::ExtractLogger(ctx).Log(level, "gRPC_request", rec);
    }
    // Independent of shouldLog: a call left out of the log can still be measured.
    if (o->shouldMetrics(method, st)) {
      std::shared_ptr<const CallMetrics> m = metrics->Get(application, verb, code);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
      if (m->elapsed) m->elapsed->Observe(static_cast<double>(us) / 1000.0);
      // Whether the call counts as an error follows the status, while the label follows codeFunc:
      // a codeFunc that maps a code to another moves the call to another series but leaves it an
      // error.
      if (!st.ok() && m->errors) m->errors->Inc();
      if (m->codes) m->codes->Inc();
      // Real message sizes, not a fixed amount per call.
      if (m->bytesIn) m->bytesIn->Add(static_cast<double>(req.ByteSizeLong()));
      if (m->bytesOut) m->bytesOut->Add(st.ok() && resp != nullptr ? static_cast<double>(resp->ByteSizeLong()) : 0.0);
    }
    return st;
  };
}

}  // namespace cx_interceptor::logging::zap
