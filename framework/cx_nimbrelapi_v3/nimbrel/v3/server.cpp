/*
 * Answers HTTP calls by passing their JSON bodies to registered actions. The constructor applies
 * the options and sets the process-wide marshaler; Register then fills paths_, the table from URL
 * path to action name. ServeHTTP reads that table without the lock, so registration must be over
 * before requests are served. For a known path, Process reads the meta, finds the action and calls
 * its handler, and WriteAnswer turns the resulting Outcome into the JSON envelope; other paths go
 * to the next handler. On the gRPC side the interceptor restores the meta that Process sent as
 * metadata.
 */
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/server.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>

#include "framework/cx_boot/gateway/gateway.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "framework/cx_logger/writer.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/codec.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "nimbrel/apiv3/v3.pb.h"

namespace cx_nimbrelapi_v3::nimbrel::v3 {

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;
namespace pbmask = cx_common::pbmask;
using cx_logger::Int;
using cx_logger::String;
using nlohmann::json;

namespace {

constexpr std::string_view kMetaCtxKey = "cx_nimbrelapi_v3.meta";
constexpr std::string_view kRequestIdCtxKey = "cx_nimbrelapi_v3.request_id";

// Codes outside 0 to 16 pass through unchanged, because the gateway's own failures already use the
// v3 numbers. Both kinds can therefore share one field: 5 becomes 62, and 62 stays 62.
int V3CodeOfGrpc(int code) {
  switch (code) {
    case 0: return 0;
    case 1: return 66;   // Canceled -> FailedOperation
    case 2: return 55;   // Unknown -> InternalError
    case 3: return 50;   // InvalidArgument -> InvalidParameter
    case 4: return 66;   // DeadlineExceeded -> FailedOperation
    case 5: return 62;   // NotFound -> ResourceNotFound
    case 6: return 67;   // AlreadyExists -> ResourceInUse
    case 7: return 57;   // PermissionDenied -> UnauthorizedOperation
    case 8: return 65;   // ResourceExhausted -> ResourceInsufficient
    case 9: return 57;   // FailedPrecondition -> UnauthorizedOperation
    case 10: return 66;  // Aborted -> FailedOperation
    case 11: return 50;  // OutOfRange -> InvalidParameter
    case 12: return 61;  // Unimplemented -> UnsupportedOperation
    case 13: return 55;  // Internal -> InternalError
    case 14: return 64;  // Unavailable -> ResourceUnavailable
    case 15: return 66;  // DataLoss -> FailedOperation
    case 16: return 54;  // Unauthenticated -> AuthFailure
    default: return code;
  }
}

bool IsErrCodeName(std::string_view name) {
  return apiv3::ErrCode_descriptor()->FindValueByName(std::string(name)) != nullptr;
}

// Go's encoding/json writes these inside strings as escapes so that the answer is safe in HTML.
std::string HtmlSafe(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // None of these characters is part of JSON's own syntax, so outside strings they do not occur
    // and the whole text can be treated alike.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9. The first byte is matched at
      // i, and the skip plus the loop's own step passes over all three.
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Object members come out sorted by name: nlohmann's objects are ordered maps.
std::string Encode(const json& j) { return HtmlSafe(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

// A text under a secret name is replaced whole. A text elsewhere is searched for name and value
// pairs inside it, and objects and arrays are walked down to their members.
void MaskJsonTree(json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (v.is_string() && cx_common::IsSecretName(k)) v = std::string(cx_common::kSecretMask);
      else MaskJsonTree(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskJsonTree(v);
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (cx_common::HoldsSecretPair(s)) j = cx_common::MaskSecretsInText(s);
  }
}

// A body as the log shows it: the secrets of a JSON body masked member by member, any other
// text through the text masker.
std::string MaskedBody(std::string_view body) {
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  // Also the way taken by a log text that WriteAnswer has cut off, since the cut leaves it invalid
  // as JSON.
  if (j.is_discarded()) return cx_common::MaskSecretsInText(body);
  MaskJsonTree(j);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `fmt` must take exactly one int. `text` is appended after formatting, so percent signs in it
// have no effect and the buffer size does not limit it.
std::string Printf(const char* fmt, int code, const std::string& text) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, code);
  return buf + text;
}

cx_logger::Field ErrField(const std::string& text) { return String("error", cx_common::MaskSecretsInText(text)); }

}  // namespace

// The code, the bare message and the raw details travel in the attached detail, so Process decides
// by these values and need not take the error text apart.
cx_common::Error GrpcStatusError(int code, std::string message, std::string details) {
  auto d = std::make_shared<GrpcStatusDetail>();
  d->code = code;
  d->message = message;
  d->details = std::move(details);
  std::string text = "rpc error: code = " + cx_interceptor::CodeName(code) + " desc = " + message;
  return cx_common::Error::Peer(code, std::move(text)).WithDetail(std::move(d));
}

Option WithLogger(cx_logger::Logger logger) {
  return [logger](v3Options& o) { o.logger.logger = logger; };
}
Option EnableAutoTrans() {
  return [](v3Options& o) { o.autoTrans = true; };
}
Option EnableHeaderForward(bool enabled) {
  return [enabled](v3Options& o) { o.headerForward = enabled; };
}
Option WithEnumToString(bool enabled) {
  return [enabled](v3Options& o) { o.enumToString = enabled; };
}
// Sets how much of an answer is logged; the answer itself is sent whole. A negative length turns
// the cut off even with `truncate` set.
Option WithPayload(bool truncate, int64_t maxLength) {
  return [truncate, maxLength](v3Options& o) {
    o.logger.truncate = truncate;
    o.logger.maxLength = maxLength;
  };
}

// Takes a gRPC code or a v3 code. A number the ErrCode enumeration lacks gives "InternalError", so
// the answer still carries a name.
std::string ErrCodeName(int code) {
  int v3 = V3CodeOfGrpc(code);
  if (const auto* v = apiv3::ErrCode_descriptor()->FindValueByNumber(v3)) return v->name();
  return "InternalError";
}

// `code` may be a gRPC code or a v3 code; it is translated when the answer is written. `message`
// goes to the client while `cause` stays in the log.
struct ApiServer::Failure {
  std::string requestId;
  int code = 0;
  std::string message;
  std::string secondaryCode;
  std::string secondaryMessage;
  std::string cause;  // the action's error, for the log

  std::string Text() const {
    return "requestId: " + requestId + ",err: " + cause + "(" + message + ")";
  }
};

// Holds either a failure or a response. With neither, WriteAnswer sends a 500. The logger travels
// along so that the final log lines carry the fields added for this request.
struct ApiServer::Outcome {
  std::optional<Failure> failure;
  std::string requestId;
  std::unique_ptr<google::protobuf::Message> response;
  cx_logger::Logger logger;
};

ApiServer::ApiServer(HttpHandler next, const std::vector<Option>& options) : next_(std::move(next)) {
  for (const auto& o : options) {
    // Options run in the order given, so a later one overrides an earlier one that sets the same
    // field. An empty function is skipped.
    if (o) o(opts_);
  }
  logger_ = opts_.logger.logger ? *opts_.logger.logger : cx_logger::NewConsoleLogger(cx_logger::StderrWriter(), cx_logger::Level::Debug);
  if (!next_) {
    next_ = [](const cx_common::ContextPtr&, const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      w.set_content("404 page not found\n", "text/plain; charset=utf-8");
    };
  }
  // The marshaler belongs to the process and not to this server: where several servers are built,
  // the last one decides how all of them write enumerations.
  SetCurrentMarshaler(opts_.enumToString ? EnumAsName() : EnumAsNumber());
}

std::unique_ptr<ApiServer> NewApiServer(HttpHandler next, const std::vector<Option>& options) {
  return std::make_unique<ApiServer>(std::move(next), options);
}

void ApiServer::Register(const ServiceDesc& desc) {
  std::lock_guard lock(mu_);
  auto fatal = [this](std::string_view message, std::vector<cx_logger::Field> fields) {
    // The lines below count on Fatal coming back, which is what the empty fatal hook is given for.
    // The log is synced and stdio flushed before _Exit, which does neither.
    logger_.WithOptions({cx_logger::OnFatal([] {})}).Fatal(message, std::move(fields));
    (void)logger_.Sync();
    std::fflush(nullptr);
    std::_Exit(1);
  };
  if (!services_.insert(desc.GrpcServiceName).second) {
    fatal("register:v3api service duplication", {String("ServiceName", desc.GrpcServiceName)});
  }
  logger_.Info("register:grpc-service", {String("Name", desc.GrpcServiceName)});
  for (const ActionDesc& a : desc.Actions) {
    std::string err;
    size_t colon = a.ActionPath.find(':');
    // Exactly one colon is required: "/v3/user:GetUser" registers the action "GetUser" under the
    // path "/v3/user", while "/v3:user:GetUser" is refused.
    if (colon == std::string::npos || a.ActionPath.find(':', colon + 1) != std::string::npos) {
      err = "actionPath [url:action] format err";
    } else {
      // The first action of a path creates its table. Services may share a path as long as their
      // action names differ there.
      auto& table = paths_[a.ActionPath.substr(0, colon)];
      if (!table.emplace(a.ActionPath.substr(colon + 1), a).second) err = "duplication ActionPath register";
    }
    if (!err.empty()) {
      fatal("register:v3api service path err",
            {String("ServiceName", desc.GrpcServiceName), String("ActionPath", a.ActionPath), String("error", err)});
    }
    logger_.Info("register:v3api : " + a.ActionPath + " <==rpc==> grpc[" + a.GrpcFullMethod + "]");
  }
}

void ApiServer::ServeHTTP(const cx_common::ContextPtr& ctx, const httplib::Request& r, httplib::Response& w) const {
  auto it = paths_.find(r.path);
  if (it == paths_.end()) {
    // Set beforehand, so a next handler that touches no status answers with 200. The checks for -1
    // cover httplib's mark for a status not set.
    w.status = 200;
    next_(ctx, r, w);
    std::string line = "HttpAPI(NO-V3) " + r.get_header_value("Host") + r.path + " " + r.method +
                       " StatusCode:" + std::to_string(w.status == -1 ? 200 : w.status);
    std::vector<cx_logger::Field> f = {String("Remote", r.remote_addr + ":" + std::to_string(r.remote_port))};
    if (w.status == 200 || w.status == -1) logger_.Debug(line, f);
    else logger_.Info(line, f);
    return;
  }
  Outcome o = Process(ctx, it->second, r);
  if (o.failure) {
    o.logger.Debug("v3-process-action-err",
                   {String("apiResponse", "{}"), ErrField(o.failure->Text())});
  } else {
    o.logger.Debug("v3-process-result", {String("apiResponse", o.response ? pbmask::MaskedJson(*o.response) : "null")});
  }
  WriteAnswer(o, w);
}

ApiServer::Outcome ApiServer::Process(const cx_common::ContextPtr& parent, const std::map<std::string, ActionDesc>& actions,
                                      const httplib::Request& r) const {
  Outcome o;
  o.logger = logger_;
  // Moves the whole outcome out, so its result must be returned at once and `o` not used
  // afterwards. The id is copied into the outcome before it is moved into the failure.
  auto fail = [&o](std::string id, int code, std::string message, std::string cause, std::string secondary = "",
                   std::string secondaryMessage = "") {
    o.requestId = id;
    o.failure = Failure{std::move(id), code, std::move(message), std::move(secondary), std::move(secondaryMessage), std::move(cause)};
    return std::move(o);
  };
  // A crash in decoding or in the call is answered, never let out of the handler.
  try {
    // httplib has read the whole body before the handler runs; a body it could not read never
    // reaches here.
    const std::string_view raw = r.body;
    apiv3::RequestMeta meta;
    cx_common::Status decoded = DecodeRequestMeta(raw, &meta);
    // The result of decoding is checked further down on purpose: a request that failed to decode
    // still needs an id for the log and the answer. A missing id becomes "s" followed by the wall
    // clock in nanoseconds.
    if (meta.requestid().empty()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cx_common::SystemClock()->WallNow().time_since_epoch());
      meta.set_requestid("s" + std::to_string(ns.count()));
    }
    const std::string id = meta.requestid();
    o.requestId = id;
    o.logger = logger_.With({String("RequestId", id), String("v3.path", r.path + ":" + meta.action())});
    o.logger.Debug("HttpBody", {String("requestUrl", cx_common::MaskSecretsInText(r.target)),
                                String("input-body", MaskedBody(raw))});
    if (!decoded) {
      o.logger.Error("v3 request body DecodeInput err", {String("body", MaskedBody(raw)), ErrField(decoded.error().Text())});
      return fail(id, 50, "requestParam err", decoded.error().Text());
    }
    o.logger.Debug("request-meta", {String("v3 meta", pbmask::MaskedJson(meta))});
    auto action = actions.find(meta.action());
    if (action == actions.end()) {
      o.logger.Error("v3 api action not found", {String("Action", meta.action())});
      return fail(id, 62, "action not exist", "action " + meta.action() + " not found");
    }
    o.logger = o.logger.With({String("grpc", action->second.GrpcFullMethod)});

    ctxzap::KeyValues md;
    md.emplace_back(std::string(kRequestIdMDKey), id);
    if (std::string bin; meta.SerializeToString(&bin)) md.emplace_back(std::string(kMetaMDKey), std::move(bin));
    cx_common::ContextPtr base = parent ? parent : cx_common::Background();
    if (const auto* span = ctxzap::SpanFromContext(base); span != nullptr && span->jaeger) {
      // The trace goes along just when the context holds a span with the jaeger mark; without one
      // the call is made untraced.
      md.emplace_back(std::string(kTraceMDKey), ctxzap::SpanHeaderText(*span));
    }
    // This is the text as it arrived, before autoTrans renames members, so the called service can
    // see the caller's own spelling.
    md.emplace_back(std::string(kRawRequestMDKey), std::string(raw));
    if (!meta.language().empty()) md.emplace_back(std::string(kLangMDKey), meta.language());
    if (opts_.headerForward) {
      std::string last;
      for (const auto& [name, value] : r.headers) {
        if (name == last) continue;  // the first value only
        last = name;
        std::string key = cx_boot::gateway::HeaderToMetadata(name);
        std::string first = r.get_header_value(name);
        bool printable = true;
        // gRPC allows bytes from 0x20 to 0x7e in text metadata. A header with a tab or a non-ASCII
        // byte is left out, so that it cannot spoil the whole call. The cast matters where char is
        // signed, since bytes from 0x80 up would compare as negative.
        for (char c : first) printable = printable && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
        if (!key.empty() && !first.empty() && printable) md.emplace_back(std::move(key), std::move(first));
      }
    }
    // Last, so that the called service judges the gateway's own view of the caller, whatever
    // the headers said.
    md.emplace_back("x-forwarded-for", r.remote_addr);
    cx_common::ContextPtr ctx = ctxzap::AppendToOutgoingContext(base, md);

    std::string body(raw);
    o.logger.Debug("before trans: " + MaskedBody(body));
    auto [callCtx, cancel] = cx_common::WithTimeout(ctx, kCallDeadline);
    // The destructor releases the timeout context on each way out of the block, the early returns
    // and exceptions included.
    struct Release {
      cx_common::CancelFunc f;
      ~Release() { f(); }
    } release{cancel};
    if (opts_.autoTrans) {
      json j = json::parse(body, nullptr, false);
      // JSON null is let through, as the meta reader accepts it too. An array, a text or a number
      // has no members to rename and is refused.
      if (j.is_discarded() || !(j.is_object() || j.is_null())) {
        o.logger.Error("json decode error");
        return fail(id, 55, "json decode failed", "the body is no JSON object");
      }
      // Turns names into snake case on the way in, "userName" into "user_name"; WriteAnswer does
      // the reverse for the response.
      CamelCaseToUnderScoreRecursive(j, false);
      body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    o.logger.Debug("after trans: " + MaskedBody(body));

    auto result = action->second.Handler(callCtx, action->second.Client, body);
    if (result) {
      o.response = std::move(*result);
      return o;
    }
    const cx_common::Error& e = result.error();
    if (const auto* g = e.Detail<GrpcStatusDetail>()) {
      // Codes 1 and 16, and numbers above them, skip this branch: their message goes to the client
      // as it is and no secondary code is looked for.
      if (g->code >= 2 && g->code <= 15) {
        std::string secondary, secondaryMessage;
        google::rpc::Status st;
        if (!g->details.empty() && st.ParseFromString(g->details)) {
          for (const auto& any : st.details()) {
            google::rpc::BadRequest br;
            // The details are a list of packed messages of different types; those that are no
            // BadRequest are passed over.
            if (!any.Is<google::rpc::BadRequest>() || !any.UnpackTo(&br)) continue;
            for (const auto& v : br.field_violations()) {
              if (v.field().starts_with(kSecondaryCodePrefix)) {
                // The service hides its finer error code in the field name of a violation, behind
                // the prefix. The description beside it becomes the message for the client. The
                // break ends the search in this BadRequest, not in the details after it.
                secondary = v.field().substr(kSecondaryCodePrefix.size());
                secondaryMessage = v.description();
                break;
              }
            }
          }
        }
        std::string httpRetMsg = Printf("rpc err code= %d desc= ", g->code, g->message);
        o.logger.Error("v3-api-call-grpc-err grpc code",
                       {Int("grpcCode", g->code), String("grpcSvrRetErr", cx_common::MaskSecretsInText(e.Text())),
                        String("httpRetMsg", cx_common::MaskSecretsInText(httpRetMsg)), String("detail error code", secondary),
                        String("detail error message", cx_common::MaskSecretsInText(secondaryMessage)), ErrField(e.Text())});
        // The client gets the code and its name; what the called service wrote goes to the log and
        // the cause.
        return fail(id, g->code, Printf("rpc err code= %d desc= ", g->code, cx_interceptor::CodeName(g->code)), e.Text(),
                    secondary, secondaryMessage);
      }
      o.logger.Error("v3-api-call-grpc-err nimbrel code",
                     {Int("code", g->code), String("httpRetMsg", cx_common::MaskSecretsInText(g->message)), ErrField(e.Text())});
      return fail(id, g->code, g->message, e.Text());
    }
    const auto* d = e.Detail<pbmask::JsonDecodeDetail>();
    using Class = pbmask::JsonDecodeDetail::Class;
    // `d` is null for errors that did not come from decoding. A value of the wrong type names the
    // parameter, broken JSON is reported without a place, and the rest falls through to the text
    // check below.
    if (d != nullptr && d->cls == Class::kType) {
      o.logger.Error("v3 api client err inputJson to PB [v3.Unmarshal(reqBody, &protoReq)] err", {ErrField(e.Text())});
      return fail(id, 51, "parameter " + d->path + " error", e.Text());
    }
    if (d != nullptr && d->cls == Class::kSyntax) {
      o.logger.Error("v3 api client err input json SyntaxError", {ErrField(e.Text())});
      return fail(id, 50, "invalid parameter json syntax err", e.Text());
    }
    o.logger.Error("v3 api client err", {String("errType", d ? "decode error" : "error"), ErrField(e.Text())});
    const std::string& text = e.Message();
    // Matches the wording made by Marshaler::Unmarshal. The marker is 9 characters long, so at + 9
    // is where the full name starts: 'unknown value "X" for enum pkg.Color' is shortened to
    // 'unknown value "X" for enum Color'.
    if (size_t at = text.find("for enum "); text.starts_with("unknown value") && at != std::string::npos) {
      std::string full = text.substr(at + 9);
      size_t dot = full.rfind('.');
      return fail(id, 51, text.substr(0, at + 9) + (dot == std::string::npos ? full : full.substr(dot + 1)), e.Text());
    }
    return fail(id, 55, "v3 api parameter", e.Text());
  } catch (const std::exception& ex) {
    logger_.Error("v3 request process err", {String("error", ex.what())});
    // The request id belongs to the try block and cannot be reached here, so a fixed text stands
    // in for it.
    return fail("auto-create", 55, "unknown err", ex.what());
  } catch (...) {
    logger_.Error("v3 request process err", {String("error", "unknown exception")});
    return fail("auto-create", 55, "unknown err", "unknown exception");
  }
}

void ApiServer::WriteAnswer(const Outcome& o, httplib::Response& w) const {
  // Failures are answered with 200 as well; a client has to look for the Error member in the
  // envelope. The 500 below is kept for responses that cannot be encoded.
  w.status = 200;
  if (o.failure) {
    const Failure& f = *o.failure;
    std::string code = ErrCodeName(f.code);
    std::string message = f.message;
    if (!f.secondaryCode.empty()) {
      // A secondary code replaces the main one if its part before the separator is a known ErrCode
      // name. Without a separator the whole code is looked up. An unknown one is ignored together
      // with its message.
      std::string first = f.secondaryCode.substr(0, f.secondaryCode.find(kSecondaryCodeSeparator));
      if (IsErrCodeName(first)) {
        code = f.secondaryCode;
        if (!f.secondaryMessage.empty()) message = f.secondaryMessage;
      }
    }
    json error = json::object();
    if (!code.empty()) error["Code"] = code;
    if (!message.empty()) error["Message"] = message;
    json envelope = {{"Response", {{"Error", error}, {"RequestId", f.requestId}}}};
    std::string data = Encode(envelope);
    o.logger.Error("v3-http-result-err", {String("data", cx_common::MaskSecretsInText(data)), ErrField(f.Text())});
    w.body = std::move(data);
    return;
  }
  std::string body;
  bool encoded = false;
  if (o.response) {
    auto marshalled = CurrentMarshaler().Marshal(*o.response);
    if (marshalled) {
      // The message is parsed back so that RequestId can be placed beside its own members; a
      // member of that name is overwritten. A result that is no object has no room for the id and
      // counts as not encoded.
      json inner = json::parse(*marshalled, nullptr, false);
      if (inner.is_object()) {
        inner["RequestId"] = o.requestId;
        body = Encode(json{{"Response", std::move(inner)}});
        encoded = true;
      }
    }
  }
  if (!encoded) {
    // There is no envelope in this case, so the id travels in a header.
    w.set_header("Requestid", o.requestId);
    w.status = 500;
    o.logger.Error("v3 response to MarshalJSON", {String("error", "the response does not encode as a JSON object")});
    w.body = opts_.autoTrans ? "{}" : "";
    return;
  }
  if (opts_.autoTrans) {
    json j = json::parse(body, nullptr, false);
    // Renames the whole envelope, not just the message: "user_name" becomes "UserName", while
    // "Response" and "RequestId" come out as they were.
    CamelCaseToUnderScoreRecursive(j, true);
    // Parsing has turned the HTML escapes back into plain characters, so the text must pass
    // through Encode again.
    body = Encode(j);
  }
  std::string logged = body;
  // The length counts bytes. With a limit of 10, a body of 25 bytes is logged as its first 10 and
  // the mark; with 0 just the mark is left.
  if (opts_.logger.truncate && opts_.logger.maxLength >= 0 && static_cast<int64_t>(body.size()) > opts_.logger.maxLength) {
    logged = body.substr(0, static_cast<size_t>(opts_.logger.maxLength)) + "...TRUNCATED";
  }
  o.logger.Info("v3-http-result", {String("json", MaskedBody(logged))});
  w.body = std::move(body);
}

// ---- the gRPC side ----

std::optional<apiv3::RequestMeta> ExtractRequestFromMd(const cx_common::ContextPtr& ctx) {
  const ctxzap::MD* md = ctxzap::IncomingOf(ctx);
  if (md == nullptr) return std::nullopt;
  auto it = md->find(ctxzap::LowerKey(kMetaMDKey));
  if (it == md->end() || it->second.empty()) return std::nullopt;
  // Reads the bytes that Process serialized under this key. A missing, empty or unreadable value
  // gives nullopt, which callers treat as a call that did not come through the gateway.
  apiv3::RequestMeta meta;
  if (!meta.ParseFromString(it->second)) return std::nullopt;
  return meta;
}

std::optional<std::string> ExtractRequestId(const cx_common::ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  if (const auto* id = ctx->ValueAs<std::string>(kRequestIdCtxKey)) return *id;
  return std::nullopt;
}

cx_common::ContextPtr RequestIdToContext(const cx_common::ContextPtr& ctx, std::string requestId) {
  // The value is stored as std::string, the type ExtractRequestId asks for, so the two have to
  // change together.
  return cx_common::WithValue(ctx, std::string(kRequestIdCtxKey), std::move(requestId));
}

cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor() {
  return [](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req, google::protobuf::Message* resp,
            const cx_interceptor::UnaryServerInfo&, const cx_interceptor::UnaryHandler& next) {
    auto meta = ExtractRequestFromMd(ctx);
    // A direct gRPC call has no meta and goes on with its context unchanged.
    if (!meta) return next(ctx, req, resp);
    // The id is copied out before the meta is moved into the context.
    std::string id = meta->requestid();
    auto withMeta = cx_common::WithValue(ctx, std::string(kMetaCtxKey), std::move(*meta));
    return next(RequestIdToContext(withMeta, std::move(id)), req, resp);
  };
}

// ---- member names ----

namespace {
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return Upper(c) || Lower(c); }
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool Separator(char c) { return Blank(c) || c == '-' || c == '.' || c == '_'; }
std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string ToSnakeCase(std::string_view name) {
  std::string_view s = Trim(name);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A zero byte stands for the missing neighbour at either end; it belongs to no character
    // class, so no underscore is added there.
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    char prev = i > 0 ? s[i - 1] : '\0';
    if (Separator(c)) {
      out.push_back('_');
      continue;
    }
    // Ends a run of capitals before the word that follows it. "HTTPServer2Go" becomes
    // "http_server_2_go": this line sets the underscore before "Server", the one below those
    // around the digit.
    if (Upper(c) && Upper(prev) && Lower(next)) out.push_back('_');
    out.push_back(Upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    if ((Lower(c) && (Upper(next) || Digit(next))) || (Digit(c) && Letter(next)) || (Upper(c) && Digit(next))) {
      out.push_back('_');
    }
  }
  return out;
}

std::string ToUpperCamelCase(std::string_view name) {
  std::string_view s = Trim(name);
  std::string out;
  bool seenLetter = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char prev = i > 0 ? s[i - 1] : '\0';
    if (Digit(c)) {
      out.push_back(c);
      continue;
    }
    if (!Letter(c)) continue;
    // A letter is raised at the start, after a digit and after a separator: "user_id" gives
    // "UserId" and "v2api" gives "V2Api". In a run of capitals those after the first are lowered,
    // so "HTTPServer" gives "Httpserver". The original spelling cannot be recovered: "userID"
    // comes back from snake case as "UserId".
    bool upper = !seenLetter || Digit(prev) || Separator(prev);
    seenLetter = true;
    if (upper) out.push_back(Lower(c) ? static_cast<char>(c - 'a' + 'A') : c);
    else if (Upper(c) && Upper(prev)) out.push_back(static_cast<char>(c - 'A' + 'a'));
    else out.push_back(c);
  }
  return out;
}

// Renames members at all depths and leaves values alone; a scalar is returned as it is. `toCamel`
// picks upper camel case, otherwise snake case.
void CamelCaseToUnderScoreRecursive(json& obj, bool toCamel) {
  if (obj.is_object()) {
    json out = json::object();
    for (auto& [k, v] : obj.items()) {
      CamelCaseToUnderScoreRecursive(v, toCamel);
      // Two names may become one, and then the later in sorted order wins: of "userId" and
      // "user_id" the value of "user_id" is kept.
      out[toCamel ? ToUpperCamelCase(k) : ToSnakeCase(k)] = std::move(v);
    }
    obj = std::move(out);
  } else if (obj.is_array()) {
    for (auto& v : obj) CamelCaseToUnderScoreRecursive(v, toCamel);
  }
}

}  // namespace cx_nimbrelapi_v3::nimbrel::v3
