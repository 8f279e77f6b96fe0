/*
 * Runs the call logger inside a real loopback gRPC server and checks what a caller and an operator
 * would see. A ChainServer puts validation, the logger, the crash guard and a test's own
 * interceptors around a test-supplied handler; the tests call the stub, then read the JSON records
 * in the sink, the response headers or the gathered metrics. Records and metrics are complete when
 * the stub returns, as the logger writes them before the response is sent. A sink belongs to one
 * server, while metrics, panic handlers and validators outlive a test.
 */
#include "framework/cx_common/json.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "cxtest/echo.grpc.pb.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "framework/cx_interceptor/panichandler/panichandler.h"
#include "framework/cx_interceptor/validate/validate.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/writer.h"
#include "framework/cx_prom/cx_prom.h"
#include "nimbrel/apiv3/v3.pb.h"
#include "testing/support/grpc_server.h"

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;
namespace zap = cx_interceptor::logging::zap;
using nlohmann::json;

namespace {

// Keeps what the logger writes as raw text, so a test can search all of it for a secret as well as
// parse it. Server threads write while the test thread reads, hence the lock; tests that touch
// `text` directly do so between calls.
class JsonSink : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return cx_common::Ok();
  }
  std::vector<json> Records() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    size_t start = 0;
    while (start < text.size()) {
      // The encoder must end each record with a newline: the character after it is where the next
      // record starts.
      size_t end = text.find('\n', start);
      out.push_back(json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::mutex mu;
  std::string text;
};

cx_logger::Logger JsonLogger(std::shared_ptr<JsonSink> sink) {
  cx_logger::EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  auto core = cx_logger::NewIOCore(cx_logger::NewJSONEncoder(c), sink, cx_logger::AtLeast(cx_logger::AtomicLevel(cx_logger::Level::Debug)));
  return cx_logger::Logger(core, {});
}

using Handler = std::function<grpc::Status(const cx_common::ContextPtr&, const cxtest::EchoRequest&, cxtest::EchoResponse*)>;

class EchoAdapter final : public cxtest::Echo::Service {
 public:
  EchoAdapter(std::shared_ptr<cx_interceptor::ServerChain> chain, Handler h) : chain_(std::move(chain)), h_(std::move(h)) {}
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    // The method name passed here is what the logger splits into api.service and api.verb.
    // Capturing by reference works because Unary returns the call's final status, so the handler
    // has finished by then.
    return chain_->Unary(sc, "/cxtest.Echo/Echo", req, resp,
                         [&](const cx_common::ContextPtr& ctx) { return h_(ctx, *req, resp); });
  }

 private:
  std::shared_ptr<cx_interceptor::ServerChain> chain_;
  Handler h_;
};

// A loopback gRPC server whose calls run through the framework's chain in the bootstrapper's
// order: validation, call logger, crash guard, then the test's own interceptors.
class ChainServer {
 public:
  ChainServer(Handler h, std::vector<zap::Option> options = {}, std::vector<cx_interceptor::UnaryServerInterceptor> own = {})
      : sink(std::make_shared<JsonSink>()) {
    auto logger = JsonLogger(sink);
    // Panic handlers are shared by the whole process; clearing them first leaves exactly one, so a
    // crash writes one "recovered from panic" record however many servers earlier tests made.
    cx_interceptor::panichandler::ClearPanicHandlersForTest();
    cx_interceptor::panichandler::InstallPanicHandler(cx_interceptor::panichandler::LogPanicWithStackTrace);
    std::vector<zap::Option> opts = zap::CxServerOpts();
    // Later options win, so a test's own ones go after the defaults.
    opts.insert(opts.end(), options.begin(), options.end());
    // Listed from the outside in. The validator refuses a request before it is logged, and the
    // guard sits inside the logger, so a crash comes back to the logger as a status and still gets
    // its call record.
    std::vector<cx_interceptor::UnaryServerInterceptor> chain = {
        cx_interceptor::validate::UnaryServerInterceptor(),
        zap::CxUnaryServerInterceptor(logger, logger, opts),
        cx_interceptor::panichandler::UnaryServerInterceptor(),
    };
    chain.insert(chain.end(), own.begin(), own.end());
    adapter_ = std::make_unique<EchoAdapter>(std::make_shared<cx_interceptor::ServerChain>(chain), std::move(h));
    server_.emplace(std::vector<grpc::Service*>{adapter_.get()});
    stub = cxtest::Echo::NewStub(server_->Channel());
  }

  std::shared_ptr<JsonSink> sink;
  std::unique_ptr<cxtest::Echo::Stub> stub;

 private:
  // Declared before server_, and so destroyed after it: the server is given a plain pointer to the
  // adapter.
  std::unique_ptr<EchoAdapter> adapter_;
  std::optional<testing_support::LoopbackGrpcServer> server_;
};

std::vector<std::string> StrList(const json& j) { return j.get<std::vector<std::string>>(); }

// Tests that make several calls clear the sink in between, so that one record is left to find.
// EXPECT_EQ is used because the ASSERT forms return void and cannot stand in a function with a
// result; without a record a null JSON value comes back.
json OnlyCallRecord(JsonSink& sink) {
  auto recs = sink.Records();
  EXPECT_EQ(recs.size(), 1u) << sink.text;
  return recs.empty() ? json{} : recs.back();
}

}  // namespace

TEST(CallLoggerTest, RequestIdsTravelAndAreRecorded) {
  std::vector<std::string> seenOutgoing;
  std::string added;
  ChainServer s([&](const cx_common::ContextPtr& ctx, const cxtest::EchoRequest& req, cxtest::EchoResponse* resp) {
    // By the time the handler runs, CopyRequestIdToOutgoingMD has put the incoming id among the
    // outgoing entries.
    if (auto md = ctxzap::FromOutgoingContext(ctx)) seenOutgoing = ctxzap::MDGet(*md, "request-id");
    if (req.text() == "add") added = ctxzap::AddRequestIdToOutgoingMD(ctx);
    resp->set_text(req.text());
    return grpc::Status::OK;
  });
  grpc::ClientContext cc;
  cc.AddMetadata("request-id", "r1");
  cxtest::EchoRequest req;
  req.set_text("hi");
  cxtest::EchoResponse resp;
  ASSERT_TRUE(s.stub->Echo(&cc, req, &resp).ok());
  EXPECT_EQ(seenOutgoing, std::vector<std::string>{"r1"}) << "the handler's own outgoing calls carry the id";
  auto headers = cc.GetServerInitialMetadata();
  auto it = headers.find("request-id");
  ASSERT_NE(it, headers.end());
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), "r1");
  json rec = OnlyCallRecord(*s.sink);
  EXPECT_EQ(rec["msg"], "gRPC_request");
  EXPECT_EQ(rec["level"], "info");
  EXPECT_EQ(StrList(rec["incoming_request_id"]), std::vector<std::string>{"r1"});
  // Empty because this field is read before the id is copied, while server_request_id below is
  // read after the handler.
  EXPECT_EQ(StrList(rec["outgoing_request_id"]), std::vector<std::string>{});
  EXPECT_EQ(StrList(rec["client_request_id"]), std::vector<std::string>{"r1"});
  EXPECT_EQ(StrList(rec["server_request_id"]), std::vector<std::string>{"r1"});
  EXPECT_EQ(rec["server_code"], "OK");
  EXPECT_EQ(rec["api.service"], "cxtest.Echo");
  EXPECT_EQ(rec["api.verb"], "Echo");
  EXPECT_EQ(rec["api.role"], "unary_server");
  EXPECT_EQ(rec["remote.IP"], "127.0.0.1");
  EXPECT_EQ(rec["remote.net_type"], "tcp");
  EXPECT_FALSE(rec.contains("deadline"));
  EXPECT_FALSE(rec.contains("error"));

  // An id the handler adds reaches the response headers and the record, not the incoming list.
  s.sink->text.clear();
  grpc::ClientContext cc2;
  cc2.AddMetadata("request-id", "r1");
  cc2.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
  req.set_text("add");
  ASSERT_TRUE(s.stub->Echo(&cc2, req, &resp).ok());
  ASSERT_EQ(added.size(), 36u);
  rec = OnlyCallRecord(*s.sink);
  EXPECT_EQ(StrList(rec["server_request_id"]), (std::vector<std::string>{"r1", added}));
  EXPECT_TRUE(rec.contains("deadline"));
}

TEST(CallLoggerTest, CodesLevelsAndPayloads) {
  ChainServer s([](const cx_common::ContextPtr&, const cxtest::EchoRequest& req, cxtest::EchoResponse*) {
    if (req.text() == "missing") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such job");
    // Code 50 lies outside gRPC's own 0 to 16. It reaches the client unchanged, is named
    // "Code(50)" and takes the error level from the default case of CxServerCodeToLevel.
    return grpc::Status(static_cast<grpc::StatusCode>(50), "bad frag id");
  });
  struct Case {
    std::string text;
    int code;
    std::string level, serverCode;
  };
  for (const Case& c : {Case{"missing", 5, "info", "NotFound"}, Case{"other", 50, "error", "Code(50)"}}) {
    s.sink->text.clear();
    grpc::ClientContext cc;
    cxtest::EchoRequest req;
    req.set_text(c.text);
    cxtest::EchoResponse resp;
    auto st = s.stub->Echo(&cc, req, &resp);
    EXPECT_EQ(static_cast<int>(st.error_code()), c.code);
    json rec = OnlyCallRecord(*s.sink);
    EXPECT_EQ(rec["level"], c.level) << c.text;
    EXPECT_EQ(rec["server_code"], c.serverCode);
    EXPECT_TRUE(rec.contains("error"));
    EXPECT_EQ(rec["response_payload"], "parse_failure");
    EXPECT_EQ(json::parse(rec["request_payload"].get<std::string>())["text"], c.text);
  }
}

TEST(CallLoggerTest, CrashBecomesInternalWithTwoRecordsInOrder) {
  // The return type is spelled out because a body that just throws would be deduced as void, which
  // does not fit Handler.
  ChainServer s([](const cx_common::ContextPtr&, const cxtest::EchoRequest&, cxtest::EchoResponse*) -> grpc::Status {
    throw std::runtime_error("frag index out of range");
  });
  grpc::ClientContext cc;
  cxtest::EchoRequest req;
  cxtest::EchoResponse resp;
  auto st = s.stub->Echo(&cc, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "panic: frag index out of range");
  auto recs = s.sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  // The guard writes its record while it handles the exception, before the status gets back to the
  // call logger, which fixes the order.
  EXPECT_EQ(recs[0]["msg"], "recovered from panic");
  EXPECT_EQ(recs[0]["panic"], "frag index out of range");
  ASSERT_TRUE(recs[0]["stacktrace"].is_array());
  EXPECT_FALSE(recs[0]["stacktrace"].empty());
  EXPECT_EQ(recs[0]["api.verb"], "Echo") << "the crash record carries the call's fields";
  EXPECT_EQ(recs[1]["msg"], "gRPC_request");
  EXPECT_EQ(recs[1]["level"], "error");
  EXPECT_EQ(recs[1]["server_code"], "Internal");
  // "nil" and not "parse_failure", since the status message begins with "panic: ".
  EXPECT_EQ(recs[1]["response_payload"], "nil");
}

TEST(CallLoggerTest, TruncationAndMaskingInBothRenderings) {
  const std::string secret = "s3cr3t-KEY-value";
  auto handler = [&](const cx_common::ContextPtr&, const cxtest::EchoRequest& req, cxtest::EchoResponse* resp) {
    resp->set_text(req.text());
    // The secret goes into request and response, so the search of the whole log covers both
    // renderings.
    resp->set_dstsecretkey(secret);
    return grpc::Status::OK;
  };
  ChainServer s(handler, {zap::WithCxLogPayloadDecider([](const std::string&, const grpc::Status&) { return true; }),
                          zap::WithCxLogPayloadSize([](const std::string&, const grpc::Status&) -> int64_t { return 10; })});
  grpc::ClientContext cc;
  cxtest::EchoRequest req;
  req.set_text("a fairly long text of forty bytes or so");  // the text form is longer than 10 bytes
  req.set_srcsecretkey(secret);
  cxtest::EchoResponse resp;
  ASSERT_TRUE(s.stub->Echo(&cc, req, &resp).ok());
  json rec = OnlyCallRecord(*s.sink);
  std::string rp = rec["request_payload"];
  EXPECT_TRUE(rp.ends_with(" ...TRUNCATED")) << rp;
  // The 10 bytes of the limit plus the 13 of the suffix: 23.
  EXPECT_EQ(rp.size(), 10 + std::string(" ...TRUNCATED").size());
  EXPECT_EQ(s.sink->text.find(secret), std::string::npos) << s.sink->text;

  // A short text form falls through to the JSON form, masked too, defaults included.
  ChainServer s2(handler, {zap::WithCxLogPayloadDecider([](const std::string&, const grpc::Status&) { return true; }),
                           zap::WithCxLogPayloadSize([](const std::string&, const grpc::Status&) -> int64_t { return 1000; })});
  grpc::ClientContext cc2;
  ASSERT_TRUE(s2.stub->Echo(&cc2, req, &resp).ok());
  rec = OnlyCallRecord(*s2.sink);
  json reqJson = json::parse(rec["request_payload"].get<std::string>());
  EXPECT_EQ(reqJson["SrcSecretKey"], "******");
  // `count` is not set by the test, and its 0 is quoted because 64-bit integers are written as
  // strings.
  EXPECT_EQ(reqJson["count"], "0") << "default values are included";
  EXPECT_EQ(json::parse(rec["response_payload"].get<std::string>())["DstSecretKey"], "******");
  EXPECT_EQ(s2.sink->text.find(secret), std::string::npos);
  // Text rendering alone, masked.
  std::string text = zap::RenderPayload(&req, true, 5);
  EXPECT_EQ(text, zap::RenderPayload(&req, true, 5));
  EXPECT_EQ(zap::RenderPayload(nullptr, false, 0), "nil");
  EXPECT_EQ(zap::RenderPayload(&req, true, 100000).find(secret), std::string::npos);
}

TEST(CallLoggerTest, PayloadsAreMaskedByMeaning) {
  ChainServer s([](const cx_common::ContextPtr&, const cxtest::EchoRequest& req, cxtest::EchoResponse* resp) {
    // The address is echoed into `text`, a field whose name says nothing of secrets, so its
    // masking has to come from the value.
    resp->set_text(req.source_url());
    return grpc::Status::OK;
  });
  grpc::ClientContext cc;
  cxtest::EchoRequest req;
  req.set_needqpstoken(5);
  req.set_srcsecretkey("v-secret");
  req.set_source_url("https://b.example.com/k?X-Amz-Credential=AKID&X-Amz-Signature=v-sig&sign=v-sign2&part=3");
  cxtest::EchoResponse resp;
  ASSERT_TRUE(s.stub->Echo(&cc, req, &resp).ok());
  json rec = OnlyCallRecord(*s.sink);
  json reqJson = json::parse(rec["request_payload"].get<std::string>());
  // The field's name contains "Token", but its value is a number; it is quoted like other 64-bit
  // integers, not masked.
  EXPECT_EQ(reqJson["NeedQpsToken"], "5") << "a count stays readable";
  EXPECT_EQ(reqJson["SrcSecretKey"], "******");
  // Each sensitive parameter loses just its value; names, order and `part=3` stay readable.
  EXPECT_EQ(reqJson["source_url"], "https://b.example.com/k?X-Amz-Credential=******&X-Amz-Signature=******&sign=******&part=3");
  EXPECT_EQ(json::parse(rec["response_payload"].get<std::string>())["text"], reqJson["source_url"]);
  for (const char* secret : {"v-secret", "v-sig", "v-sign2"}) EXPECT_EQ(s.sink->text.find(secret), std::string::npos) << secret;
}

TEST(CallLoggerTest, ForwardedForAndMetadataFields) {
  ChainServer s([](const cx_common::ContextPtr&, const cxtest::EchoRequest&, cxtest::EchoResponse*) { return grpc::Status::OK; },
                {zap::WithCxNeedLogMetadatas([] { return std::vector<std::string>{"x-tenant", "x-absent"}; })});
  // The first pair checks the one address that is rewritten. In the second the header's value is
  // kept as a whole, comma included, not cut to its first address.
  for (const auto& [xff, want] : std::vector<std::pair<std::string, std::string>>{{"::1", "127.0.0.1"},
                                                                                   {"10.0.0.1, 10.0.0.2", "10.0.0.1, 10.0.0.2"}}) {
    s.sink->text.clear();
    grpc::ClientContext cc;
    cc.AddMetadata("x-forwarded-for", xff);
    cc.AddMetadata("x-tenant", "t1");
    cc.AddMetadata("x-tenant", "t2");
    cxtest::EchoRequest req;
    cxtest::EchoResponse resp;
    ASSERT_TRUE(s.stub->Echo(&cc, req, &resp).ok());
    json rec = OnlyCallRecord(*s.sink);
    EXPECT_EQ(rec["remote.IP"], want);
    EXPECT_EQ(StrList(rec["x-tenant"]), (std::vector<std::string>{"t1", "t2"}));
    // Asked for but not sent: the field is there with an empty list.
    EXPECT_EQ(StrList(rec["x-absent"]), std::vector<std::string>{});
  }
}

// The API-v3 meta listed under its key gives the record its v3 fields; binary entries, and
// with them the gateway's copy of the request body and its Token, never reach the record.
TEST(CallLoggerTest, ApiV3MetaFieldsAndNoBinaryMetadata) {
  ChainServer s([](const cx_common::ContextPtr&, const cxtest::EchoRequest&, cxtest::EchoResponse*) { return grpc::Status::OK; },
                {zap::WithCxNeedLogMetadatas([] {
                  // The first key differs in letter case from the one sent below, as gRPC metadata
                  // keys must be lower case; the lookup has to bridge that.
                  return std::vector<std::string>{"NimbrelV3Meta-bin", "nimbrelv3raw-request-bin", "x-tenant"};
                })});
  cx_nimbrelapi_v3::nimbrel::apiv3::RequestMeta meta;
  meta.set_appid(7);
  meta.set_uin("u-1");
  meta.set_subaccountuin("sub-1");
  meta.set_requestid("r-1");
  meta.set_clientip("203.0.113.9");
  // The same token is placed in the meta and in the raw request copy, so the final search of the
  // log covers both ways it could get there.
  meta.set_token("tok-LEAK");
  grpc::ClientContext cc;
  cc.AddMetadata("nimbrelv3meta-bin", meta.SerializeAsString());
  cc.AddMetadata("nimbrelv3raw-request-bin", R"({"Action":"Echo","Token":"tok-LEAK"})");
  cc.AddMetadata("x-tenant", "t1");
  cxtest::EchoRequest req;
  cxtest::EchoResponse resp;
  ASSERT_TRUE(s.stub->Echo(&cc, req, &resp).ok());
  json rec = OnlyCallRecord(*s.sink);
  EXPECT_EQ(rec["v3.appId"], 7) << rec.dump();
  EXPECT_EQ(rec["v3.Uin"], "u-1");
  EXPECT_EQ(rec["v3.subAccountUin"], "sub-1");
  EXPECT_EQ(rec["v3.requestId"], "r-1");
  EXPECT_EQ(rec["v3.clientIp"], "203.0.113.9");
  EXPECT_FALSE(rec.contains("nimbrelv3raw-request-bin")) << rec.dump();
  EXPECT_EQ(StrList(rec["x-tenant"]), std::vector<std::string>{"t1"});
  EXPECT_EQ(s.sink->text.find("tok-LEAK"), std::string::npos) << s.sink->text;

  // Without the meta the key adds nothing.
  s.sink->text.clear();
  grpc::ClientContext plain;
  ASSERT_TRUE(s.stub->Echo(&plain, req, &resp).ok());
  json rec2 = OnlyCallRecord(*s.sink);
  EXPECT_FALSE(rec2.contains("v3.appId")) << rec2.dump();
  EXPECT_FALSE(rec2.contains("NimbrelV3Meta-bin")) << rec2.dump();
}

TEST(ChainOrderTest, ValidationOutsideTheLoggerAndServiceInterceptorsInsideTheGuard) {
  std::vector<std::string> order;
  // Registered for the message type in the whole process, so the test replaces it with null at its
  // end; other tests send EchoRequest as well.
  cx_interceptor::validate::RegisterFor<cxtest::EchoRequest>([](const cxtest::EchoRequest& r) -> cx_common::Status {
    if (r.text() == "invalid") return cx_common::Fail("text must not be invalid");
    return cx_common::Ok();
  });
  // `name` is captured by value because the returned interceptor outlives this call, `order` by
  // reference so that all of them write to one list.
  auto recorder = [&](std::string name) -> cx_interceptor::UnaryServerInterceptor {
    return [&order, name](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req, google::protobuf::Message* resp,
                          const cx_interceptor::UnaryServerInfo&, const cx_interceptor::UnaryHandler& next) {
      order.push_back(name + ">");
      if (name == "own-crash" && static_cast<const cxtest::EchoRequest&>(req).text() == "crash-in-interceptor") {
        // Thrown before `next`, so the handler does not run, and from an interceptor, to show that
        // the guard covers more than the handler.
        throw std::logic_error("interceptor broke");
      }
      auto st = next(ctx, req, resp);
      order.push_back("<" + name);
      return st;
    };
  };
  ChainServer s(
      [&](const cx_common::ContextPtr&, const cxtest::EchoRequest&, cxtest::EchoResponse*) {
        order.push_back("handler");
        return grpc::Status::OK;
      },
      {}, {recorder("own-1"), recorder("own-crash")});

  auto call = [&](const std::string& text) {
    grpc::ClientContext cc;
    cxtest::EchoRequest req;
    req.set_text(text);
    cxtest::EchoResponse resp;
    return s.stub->Echo(&cc, req, &resp);
  };
  ASSERT_TRUE(call("fine").ok());
  // Entered in list order and left in reverse, with the handler in the middle.
  EXPECT_EQ(order, (std::vector<std::string>{"own-1>", "own-crash>", "handler", "<own-crash", "<own-1"}));
  EXPECT_EQ(s.sink->Records().size(), 1u);

  order.clear();
  s.sink->text.clear();
  auto bad = call("invalid");
  EXPECT_EQ(static_cast<int>(bad.error_code()), 50);
  EXPECT_EQ(bad.error_message(), "text must not be invalid");
  EXPECT_TRUE(order.empty()) << "a refused request reaches nothing inside the validator";
  EXPECT_TRUE(s.sink->text.empty()) << "and is not logged by the call logger";

  auto crashed = call("crash-in-interceptor");
  EXPECT_EQ(crashed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(crashed.error_message(), "panic: interceptor broke");
  // The sink was cleared before the refused call, which wrote nothing, so both records come from
  // the crash.
  auto recs = s.sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["msg"], "recovered from panic");
  cx_interceptor::validate::RegisterValidator("cxtest.EchoRequest", nullptr);
}

TEST(CallLoggerTest, ServerMetrics) {
  // The value of the series of `family` for the Echo method and `code`, 0 when absent.
  auto value = [](const std::string& family, const std::string& code) {
    std::string text = cx_prom::DefaultRegistry().Gather();
    // `method` and `server_code` are the last two of the metric labels, so this is how the series'
    // label list ends; the number follows the space.
    std::string tail = "method=\"Echo\",server_code=\"" + code + "\"} ";
    // The brace ends the family name, so a longer name with the same beginning does not match.
    for (size_t at = text.find(family + "{"); at != std::string::npos; at = text.find(family + "{", at + 1)) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      if (size_t t = line.find(tail); t != std::string::npos) return std::stod(line.substr(t + tail.size()));
    }
    return 0.0;
  };
  // The registry lives as long as the process and other tests call Echo too, so just the
  // differences are compared.
  double errorsBefore = value("cx_service_server_errors", "Unavailable");
  double codesBefore = value("cx_service_server_code", "OK");
  double outBefore = value("cx_service_server_bytes_transferred_out", "OK");
  double inBefore = value("cx_service_server_bytes_transferred_in", "Unavailable");
  ChainServer s([](const cx_common::ContextPtr&, const cxtest::EchoRequest& req, cxtest::EchoResponse* resp) {
    resp->set_text(req.text());
    return req.text() == "fail" ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "down") : grpc::Status::OK;
  });
  // Each method and code twice: the second call of each goes to the series the first made.
  for (const std::string t : {"abc", "fail", "abc", "fail"}) {
    grpc::ClientContext cc;
    cxtest::EchoRequest req;
    req.set_text(t);
    cxtest::EchoResponse resp;
    (void)s.stub->Echo(&cc, req, &resp);
  }
  EXPECT_EQ(value("cx_service_server_errors", "Unavailable") - errorsBefore, 2);
  EXPECT_EQ(value("cx_service_server_code", "OK") - codesBefore, 2);
  // The messages' own sizes: "abc" is 5 bytes (tag, length, 3 bytes), "fail" 6.
  EXPECT_EQ(value("cx_service_server_bytes_transferred_out", "OK") - outBefore, 10);
  // Two calls of each kind: 2 × 5 = 10 bytes out for "abc" and 2 × 6 = 12 bytes in for "fail".
  EXPECT_EQ(value("cx_service_server_bytes_transferred_in", "Unavailable") - inBefore, 12);
  EXPECT_NE(cx_prom::DefaultRegistry().Gather().find("cx_service_server_elapsed_ms{"), std::string::npos);
}

// The duration field shows the 32-bit float's own shortest digits (what a reader of the record
// sees as "elapsed_ms"), whichever way the value is worked out.
TEST(CallLoggerTest, ElapsedMillisecondsAreTheFloatsShortestDigits) {
  // Goes through the float's text for each value, while CxDuration skips that below a second; the
  // comparison shows that both ways give the same double. For 1234 µs both give 1.234.
  auto expected = [](int64_t us) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(us) / 1000.0f);
    return std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
  };
  std::vector<int64_t> cases;
  // Each microsecond up to 20 ms, then each seventh one past the one-second mark, where CxDuration
  // changes its method.
  for (int64_t us = 0; us < 20000; ++us) cases.push_back(us);
  for (int64_t us = 20000; us < 1100000; us += 7) cases.push_back(us);
  // 999999 is the last value of the short way and 1000000 the first of the float way. 16777217 is
  // 2^24 + 1, the first whole number a 32-bit float cannot hold.
  for (int64_t us : {999999LL, 1000000LL, 1000001LL, 16777217LL, 123456789LL}) cases.push_back(us);
  for (int64_t us : cases) {
    auto f = zap::CxDuration(std::chrono::microseconds(us));
    ASSERT_EQ(f.key, "elapsed_ms");
    ASSERT_EQ(f.f, expected(us)) << us << " µs";
  }
}
