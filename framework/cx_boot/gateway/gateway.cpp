/*
 * Resolves each route once, at registration, to a method descriptor and a generic stub, so a
 * request needs only a path match, a JSON decode by reflection and one call on raw bytes.
 * Mux::Handle appends to the entries that Mux::Serve later reads without a lock, so all routes
 * have to be added before requests arrive. RestServer runs a Mux, or another handler, in an
 * httplib server on its own thread: the port is checked, routes are registered, the socket is
 * bound and only then does the thread start. Errors found before the call and the status of a
 * failed call both leave through WriteError.
 */
#include "framework/cx_boot/gateway/gateway.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <future>
#include <optional>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/lang/lang.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_common/utf8.h"

namespace cx_boot::gateway {

namespace pb = google::protobuf;

namespace {

// Patterns and request paths both pass through here, so their segments compare one to one. Only
// one leading slash is dropped and empty segments stay: "/v1/cx/" gives "v1", "cx" and "", which
// does not match the pattern "/v1/cx".
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with("/")) path.remove_prefix(1);
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Builds the JSON by hand: quotes and backslashes are escaped and control bytes dropped. A
// non-zero httpStatus replaces the mapped status, so that Serve can answer 405 with code 12, which
// would otherwise map to 501.
void WriteError(httplib::Response& w, int code, const std::string& message, int httpStatus = 0) {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be dropped as control bytes.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    escaped.push_back(c);
  }
  w.status = httpStatus != 0 ? httpStatus : HTTPStatusFromCode(code);
  w.set_content("{\"error\":\"" + escaped + "\",\"code\":" + std::to_string(code) + ",\"message\":\"" + escaped +
                    "\",\"details\":[]}",
                "application/json");
}

// "Grpc-Timeout": digits and a unit letter (H, M, S, m, u, n).
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view v) {
  // The shortest valid value is one digit and a unit.
  if (v.size() < 2) return std::nullopt;
  int64_t n = 0;
  // The number must fill everything before the unit: "5S" gives 5, while "5xS" stops at the x and
  // is refused.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size() - 1, n);
  if (ec != std::errc() || p != v.data() + v.size() - 1 || n < 0) return std::nullopt;
  // Case matters here: "5M" is five minutes and "5m" five milliseconds.
  switch (v.back()) {
    case 'H': return std::chrono::hours(n);
    case 'M': return std::chrono::minutes(n);
    case 'S': return std::chrono::seconds(n);
    case 'm': return std::chrono::milliseconds(n);
    case 'u': return std::chrono::microseconds(n);
    case 'n': return std::chrono::nanoseconds(n);
    default: return std::nullopt;
  }
}

// gRPC allows only the bytes 0x20 to 0x7e in a text metadata value, so Serve tests outside values
// with this before adding them. A tab or a UTF-8 letter fails, and an empty value passes.
bool PrintableValue(std::string_view v) {
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  }
  return true;
}

}  // namespace

struct Mux::Entry {
  Route route;
  std::vector<std::string> segments;  // "{name}" for a variable
  // Points into the generated descriptor pool, which lives as long as the process, so the entry
  // does not own it.
  const pb::MethodDescriptor* method = nullptr;
  std::shared_ptr<grpc::GenericStub> stub;
};

// Takes the numeric gRPC status codes. Several share an HTTP status (3, 9 and 11 all give 400),
// which is why the error body carries the code as well. Numbers outside 0 to 16 fall to 500.
int HTTPStatusFromCode(int code) {
  switch (code) {
    case 0: return 200;
    case 1: return 499;
    case 2: return 500;
    case 3: return 400;
    case 4: return 504;
    case 5: return 404;
    case 6: return 409;
    case 7: return 403;
    case 8: return 429;
    case 9: return 400;
    case 10: return 409;
    case 11: return 400;
    case 12: return 501;
    case 13: return 500;
    case 14: return 503;
    case 15: return 500;
    case 16: return 401;
    default: return 500;
  }
}

// The name is lowered first, so the comparisons below need only lower-case forms: "X-Custom"
// becomes "x-custom", and "AUTHORIZATION" is dropped just as "authorization" is.
std::string HeaderToMetadata(const std::string& header) {
  std::string key = Lower(header);
  // Credentials of the HTTP side never become call metadata, and neither do the connection's
  // own headers nor gRPC's reserved keys (which the call sets itself).
  static const char* kDropped[] = {"authorization", "cookie", "proxy-authorization", "ignore", "connection",
                                   "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "host",
                                   "content-length", "content-type", "user-agent", "accept-encoding",
                                   "x-forwarded-for", "x-forwarded-host"};
  // The two x-forwarded names are in the list because Serve adds its own values under those keys;
  // passing the headers on too would send each key twice.
  for (const char* d : kDropped) {
    if (key == d) return "";
  }
  // Keys ending in "-bin" are reserved by gRPC for binary values, which a plain header value is
  // not.
  if (key.empty() || key.starts_with("grpc-") || key.starts_with(":") || key.ends_with("-bin")) return "";
  // HTTP allows more characters in a header name than gRPC does in a key, so a name such as "x!y"
  // is dropped here.
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return "";
  }
  return key;
}

// Variables are set after the body, so the path wins over a member of the same name: with the
// pattern "/echo/{text}", a POST to "/echo/a" with {"text":"b"} sends "a".
cx_common::Result<std::unique_ptr<pb::Message>> DecodeRequest(const pb::Message& prototype, std::string_view body,
                                                              const std::map<std::string, std::string>& vars) {
  std::unique_ptr<pb::Message> req(prototype.New());
  // An empty body has to decode as an empty message, since Serve passes one for each method but
  // POST.
  if (auto st = cx_common::pbmask::FromJson(body, req.get()); !st) return cx_common::Fail(st.error());
  for (const auto& [name, value] : vars) {
    const pb::FieldDescriptor* f = req->GetDescriptor()->FindFieldByName(name);
    // SetString through reflection aborts the process on a field of another type or a repeated
    // one, so this check must come before it.
    if (f == nullptr || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING || f->is_repeated()) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "missing parameter " + name);
    }
    // A path segment is decoded from its %-escapes into any bytes; a string field holds UTF-8
    // only, and a message with other bytes in one does not reach the service.
    if (!cx_common::IsUtf8(value)) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "parameter " + name + " is not UTF-8 text");
    }
    req->GetReflection()->SetString(req.get(), f, value);
  }
  return req;
}

Mux::Mux(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
Mux::~Mux() = default;

// Keeps one channel per endpoint, so further calls for the same endpoint share it. Creating a
// channel does not connect yet, so an endpoint nobody listens on is no error here.
cx_common::Status Mux::Handle(const std::vector<Route>& routes, const std::string& endpoint) {
  auto& channel = channels_[endpoint];
  if (!channel) channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  return Handle(routes, channel);
}

// The order of routes counts, as Serve takes the first match. Entries are added one by one, so
// after a failure the routes before the bad one remain registered.
cx_common::Status Mux::Handle(const std::vector<Route>& routes, std::shared_ptr<grpc::Channel> channel) {
  auto stub = std::make_shared<grpc::GenericStub>(std::move(channel));
  for (const Route& r : routes) {
    auto e = std::make_shared<Entry>();
    e->route = r;
    if (!r.pattern.starts_with("/")) return cx_common::Fail("Pattern initialization failed: " + r.pattern);
    e->segments = Split(r.pattern);
    for (const auto& s : e->segments) {
      // Braces must enclose the whole segment: "{name}" is accepted, "a{name}" is refused, and so
      // is "x:verb" for its colon.
      bool var = s.starts_with("{") && s.ends_with("}");
      if ((s.find_first_of("{}") != std::string::npos && !var) || s.find(':') != std::string::npos) {
        return cx_common::Fail("Pattern initialization failed: " + r.pattern);
      }
    }
    // The pool looks methods up by dotted name, so "/api.CXCommonService/GetConfig" becomes
    // "api.CXCommonService.GetConfig".
    std::string name = r.fullMethod;
    if (name.starts_with("/")) name.erase(0, 1);
    if (auto slash = name.find('/'); slash != std::string::npos) name[slash] = '.';
    e->method = pb::DescriptorPool::generated_pool()->FindMethodByName(name);
    if (e->method == nullptr) return cx_common::Fail("no schema has the method " + r.fullMethod);
    e->stub = stub;
    entries_.push_back(std::move(e));
  }
  return cx_common::Ok();
}

// Matches the route, decodes, calls and encodes on the calling thread, which blocks until the call
// has ended.
void Mux::Serve(const httplib::Request& r, httplib::Response& w) const {
  const std::vector<std::string> path = Split(r.path);
  const Entry* hit = nullptr;
  bool otherMethod = false;
  std::map<std::string, std::string> vars;
  // The first entry that fits both path and HTTP method wins, and a literal segment gets no
  // preference over a variable. A path that fits under another method only sets otherMethod, as a
  // later entry may still serve it.
  for (const auto& e : entries_) {
    if (e->segments.size() != path.size()) continue;
    // Collected afresh for each entry, so that captures from a pattern that fails halfway do not
    // reach the request.
    std::map<std::string, std::string> v;
    bool match = true;
    for (size_t i = 0; i < path.size() && match; ++i) {
      const std::string& s = e->segments[i];
      if (s.starts_with("{")) {
        if (path[i].find(':') != std::string::npos) match = false;
        else v[s.substr(1, s.size() - 2)] = path[i];
      } else {
        match = s == path[i];
      }
    }
    if (!match) continue;
    if (e->route.method != r.method) {
      otherMethod = true;
      continue;
    }
    hit = e.get();
    vars = std::move(v);
    break;
  }
  if (hit == nullptr) {
    if (otherMethod) return WriteError(w, 12, "Method Not Allowed", 405);
    return WriteError(w, 5, "Not Found");
  }

  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(hit->method->input_type());
  const pb::Message* respPrototype = pb::MessageFactory::generated_factory()->GetPrototype(hit->method->output_type());
  if (prototype == nullptr || respPrototype == nullptr) return WriteError(w, 12, "no message type for " + hit->route.fullMethod);
  auto decoded = DecodeRequest(*prototype, r.method == "POST" ? std::string_view(r.body) : std::string_view(), vars);
  if (!decoded) return WriteError(w, 3, decoded.error().Text());
  std::unique_ptr<pb::Message> req = std::move(*decoded);

  grpc::ClientContext cc;
  auto timeout = timeout_;
  if (r.has_header("Grpc-Timeout")) {
    // A header that does not parse leaves the mux's time-out in force. One that parses replaces it
    // in either direction, so "5S" lengthens a default of 200 ms.
    if (auto t = ParseGrpcTimeout(r.get_header_value("Grpc-Timeout"))) timeout = *t;
  }
  // Zero, from the mux or from a header such as "0S", means no deadline at all.
  if (timeout.count() > 0) cc.set_deadline(cx_common::SystemClock()->WallNow() + timeout);
  for (const auto& [name, value] : r.headers) {
    std::string key = HeaderToMetadata(name);
    // "lang" is left out because it is settled below. An unprintable value costs only its own
    // header, not the whole call.
    if (!key.empty() && key != "lang" && PrintableValue(value)) cc.AddMetadata(key, value);
  }
  std::string host = r.has_header("X-Forwarded-Host") ? r.get_header_value("X-Forwarded-Host") : r.get_header_value("Host");
  if (PrintableValue(host)) cc.AddMetadata("x-forwarded-host", host);
  std::string forwarded = r.remote_addr;
  if (r.has_header("X-Forwarded-For")) {
    std::string prior = r.get_header_value("X-Forwarded-For");
    if (PrintableValue(prior)) forwarded = prior + ", " + r.remote_addr;
  }
  cc.AddMetadata("x-forwarded-for", forwarded);
  cc.AddMetadata("uber-trace-id", "<nil>");  // no tracer on this gateway
  // The query parameter goes before Accept-Language, and "en" is the last resort.
  std::string lang = r.get_param_value("lang");
  if (lang.empty()) lang = cx_common::lang::HandleAcceptLanguage(r.get_header_value("Accept-Language"));
  if (lang.empty()) lang = "en";
  if (PrintableValue(lang)) cc.AddMetadata("lang", lang);

  std::string bytes;
  if (!req->SerializeToString(&bytes)) return WriteError(w, 13, "request does not serialize");
  grpc::Slice slice(bytes);
  grpc::ByteBuffer in(&slice, 1), out;
  // The generic stub reports through a callback, and the promise turns that into a wait. The wait
  // is needed for lifetime too: cc, in, out and done are locals that the running call still uses.
  std::promise<grpc::Status> done;
  hit->stub->UnaryCall(&cc, hit->route.fullMethod, grpc::StubOptions(), &in, &out,
                       [&done](grpc::Status st) { done.set_value(std::move(st)); });
  grpc::Status st = done.get_future().get();

  // Copied before the status is checked, so error answers carry the call's header metadata too.
  // Binary values are left out, as they are not header text.
  for (const auto& [k, v] : cc.GetServerInitialMetadata()) {
    std::string key(k.data(), k.size());
    if (!key.ends_with("-bin")) w.set_header(key, std::string(v.data(), v.size()));
  }
  if (!st.ok()) return WriteError(w, st.error_code(), st.error_message());
  std::unique_ptr<pb::Message> resp(respPrototype->New());
  std::vector<grpc::Slice> slices;
  std::string raw;
  if (out.Dump(&slices).ok()) {
    // A response may arrive in several slices, and parsing needs them joined.
    for (const auto& s : slices) raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  if (!resp->ParseFromString(raw)) return WriteError(w, 13, "the answer does not parse as " + respPrototype->GetTypeName());
  std::string json;
  cx_common::pbmask::AppendMaskedJson(
      json, *resp, {.include_defaults = true, .int64_as_string = true, .mask = false, .null_absent_messages = true});
  w.status = 200;
  w.set_content(json, "application/json");
}

// Each variable must name a string field of its method's request message, or DecodeRequest refuses
// the request.
std::vector<Route> CXCommonServiceRoutes() {
  const std::string s = "/api.CXCommonService/";
  return {
      {"POST", "/v1/cx/gc", s + "GC"},
      {"GET", "/v1/cx/config", s + "DumpConfig"},
      {"GET", "/v1/cx/config/{name}", s + "GetConfig"},
      {"POST", "/v1/cx/reloadConfig", s + "ReloadConfig"},
      {"POST", "/v1/cx/ping", s + "Ping"},
      {"POST", "/v1/cx/log", s + "Log"},
      {"GET", "/v1/cx/info", s + "Info"},
      {"GET", "/v1/cx/healthy", s + "Healthy"},
      {"GET", "/v1/cx/help", s + "Help"},
  };
}

cx_common::Result<std::unique_ptr<RestServer>> RestServer::Start(const std::string& what, const std::string& port,
                                                                 std::shared_ptr<const Mux> mux,
                                                                 const std::vector<HttpHandlerRegFunc>& plain) {
  return Start(port, std::move(mux), plain,
               {.invalidPort = "invalid " + what + " HttpPort:", .takenPort = what + " http port already in use, port:"});
}

// The lambda holds a share of the mux, which keeps it alive as long as the server.
cx_common::Result<std::unique_ptr<RestServer>> RestServer::Start(const std::string& port, std::shared_ptr<const Mux> mux,
                                                                 const std::vector<HttpHandlerRegFunc>& plain,
                                                                 const Options& options) {
  return Start(port, Handler([m = std::move(mux)](const httplib::Request& r, httplib::Response& w) { m->Serve(r, w); }), plain,
               options);
}

cx_common::Result<std::unique_ptr<RestServer>> RestServer::Start(const std::string& port, Handler handler,
                                                                 const std::vector<HttpHandlerRegFunc>& plain,
                                                                 const Options& options) {
  int n = -1;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be a number from 0 to 65535: "8080x" fails on the rest after the digits
  // and "70000" on the range.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n < 0 || n > 65535) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, options.invalidPort + port);
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<RestServer> s(new RestServer());
  s->handler_ = std::move(handler);
  s->server_ = std::make_unique<httplib::Server>();
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a taken port bind twice.
  // TCP_NODELAY (taken over by every accepted connection): an answer is written as its header
  // and then its body, and the second write would otherwise wait for the peer's delayed ACK.
  s->server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  if (options.answerHead) {
    // Runs before route matching, so HEAD gets its 200 even on unknown paths. Without it httplib
    // hands HEAD to the Get handlers.
    s->server_->set_pre_routing_handler([](const httplib::Request& r, httplib::Response& w) {
      if (r.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
      w.status = 200;
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  // httplib tries handlers in the order they were added, so the plain routes must precede the ".*"
  // routes below, which would otherwise catch their requests.
  for (const auto& f : plain) {
    if (f) f(*s->server_);
  }
  auto route = [h = s->handler_](const httplib::Request& r, httplib::Response& w) { h(r, w); };
  s->server_->Get(".*", route);
  s->server_->Post(".*", route);
  s->server_->Put(".*", route);
  s->server_->Delete(".*", route);
  s->server_->Patch(".*", route);
  s->server_->Options(".*", route);
  if (n == 0) {
    s->port_ = s->server_->bind_to_any_port("0.0.0.0");
  } else {
    s->port_ = s->server_->bind_to_port("0.0.0.0", n) ? n : -1;
  }
  // Both ways of binding report failure as a port that is not positive.
  if (s->port_ <= 0) {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, options.takenPort + port);
  }
  // The thread uses a bare pointer to the server, which holds because Stop joins the thread before
  // the server is destroyed.
  s->thread_ = std::thread([srv = s->server_.get()] { srv->listen_after_bind(); });
  // A stop before the loop runs would be missed by it (and the join would wait for ever), so
  // the server is handed out only once it accepts.
  for (int i = 0; i < 5000 && !s->server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

// May be called repeatedly: after the first join the thread is no longer joinable, so the
// destructor's own call does nothing more to it.
void RestServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Destroying a std::thread that is still joinable would terminate the process.
RestServer::~RestServer() { Stop(); }

}  // namespace cx_boot::gateway
