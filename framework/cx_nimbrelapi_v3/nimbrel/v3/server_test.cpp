/*
 * Checks the JSON gateway end to end over loopback sockets: an HTTP client posts a body, the
 * gateway turns it into a gRPC call to a port in the same process, and the assertions look at the
 * returned envelope, the metadata the service received and the captured log text. V3Gateway
 * assembles that whole path, and TestService stands at its far end, reflecting a call or failing
 * it on demand. The later tests need no sockets and exercise registration, the codec, the meta
 * decoder and the code table directly. Building a gateway sets the process-wide codec, so the
 * gateway built last decides how enumerations are written.
 */
#include "framework/cx_common/json.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>

#include "framework/cx_boot/admin/admin.h"
#include "framework/cx_boot/admin/nimbrel_v3.h"
#include "framework/cx_boot/gateway/gateway.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/binding.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/codec.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "nimbrel/apiv3/v3.pb.h"
#include "testing/support/grpc_server.h"
#include "testing/support/log_sink.h"
#include "v3test/v3test.grpc.pb.h"

namespace cx_nimbrelapi_v3::nimbrel::v3 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Answers with what the call carried; fails as a FailRequest says.
class TestService final : public v3test::V3Test::Service {
 public:
  explicit TestService(std::shared_ptr<const cx_interceptor::ServerChain> chain) : chain_(std::move(chain)) {}

  // Reflects the request fields and also reports what arrived beside them, so a test can read the
  // call's metadata and context out of an ordinary JSON answer.
  grpc::Status Echo(grpc::ServerContext* sc, const v3test::EchoRequest* req, v3test::EchoResponse* resp) override {
    // The work runs inside the chain because the request id is looked up in ctx, the context the
    // interceptors prepared, and not in the raw ServerContext.
    return chain_->Unary(sc, "/v3test.V3Test/Echo", req, resp, [&](const cx_common::ContextPtr& ctx) {
      resp->set_job_id(req->job_id());
      resp->set_big(req->big());
      resp->set_level(req->level());
      // Copying only a present message keeps an absent one absent in the response, which the
      // envelope test relies on to see null.
      if (req->has_inner()) *resp->mutable_inner() = req->inner();
      resp->set_text(req->text());
      // This value must not reach the client: the gateway's own RequestId takes the same place in
      // the envelope, and the envelope test checks which one wins.
      resp->set_requestid("from-the-service");
      std::string md;
      for (const auto& [k, v] : sc->client_metadata()) {
        // gRPC's string_ref is not null-terminated, so key and value are both copied with their
        // explicit sizes.
        std::string key(k.data(), k.size());
        // Keys ending in "-bin" may hold arbitrary bytes, which do not belong in a text field, so
        // only their length is reported. The raw request is the exception: its bytes are the
        // posted JSON text, and a test compares them with the body.
        if (key.ends_with("-bin") && key != "nimbrelv3raw-request-bin") {
          md += key + "=(" + std::to_string(v.size()) + " bytes)\n";
        } else {
          md += key + "=" + std::string(v.data(), v.size()) + "\n";
        }
      }
      resp->set_metadata(md);
      resp->set_meta_request_id(ExtractRequestId(ctx).value_or("(none)"));
      // Reports the length of the token instead of its text, which is enough to show that it
      // arrived uncut: "tok-SECRET-1" gives "Echo/token of 12".
      if (auto meta = ExtractRequestFromMd(ctx)) resp->set_meta_action(meta->action() + "/token of " + std::to_string(meta->token().size()));
      return grpc::Status::OK;
    });
  }

  // Returns the status the request describes, without going through the chain. The code is cast
  // unchecked, so numbers beyond gRPC's own 0-16, such as 62, can be sent to see how the gateway
  // maps them. An empty violation_field means a status without details.
  grpc::Status Fail(grpc::ServerContext*, const v3test::FailRequest* req, v3test::FailResponse*) override {
    std::string details;
    if (!req->violation_field().empty()) {
      google::rpc::BadRequest br;
      // An unrelated violation comes first, so the gateway finds the prefixed code only if it
      // looks past the first entry.
      auto* other = br.add_field_violations();
      other->set_field("plain");
      other->set_description("not a code");
      auto* v = br.add_field_violations();
      v->set_field(req->violation_field());
      v->set_description(req->violation_description());
      google::rpc::Status st;
      st.set_code(req->code());
      st.set_message(req->message());
      // The details follow the google.rpc.Status convention: the BadRequest is packed into an Any
      // inside a Status, and the serialized Status travels as the third argument of grpc::Status.
      st.add_details()->PackFrom(br);
      details = st.SerializeAsString();
    }
    return grpc::Status(static_cast<grpc::StatusCode>(req->code()), req->message(), details);
  }

 private:
  std::shared_ptr<const cx_interceptor::ServerChain> chain_;
};

// A gRPC port with the admin service and the test service behind the call logger and the meta
// interceptor, and the API-v3 gateway on an HTTP port in front of it, both on loopback.
class V3Gateway {
 public:
  // Builds the path from back to front: the services, the gRPC port, the gateway with its
  // registrations, the HTTP port, then the client. Each step needs the one before it, and the
  // actions must be in the path table before HTTP requests are served.
  explicit V3Gateway(std::vector<Option> options = {}, std::vector<std::string> whiteList = {"127.0.0.1"}) {
    auto chain = std::make_shared<const cx_interceptor::ServerChain>(std::vector<cx_interceptor::UnaryServerInterceptor>{
        cx_interceptor::logging::zap::CxUnaryServerInterceptor({}, {}, cx_interceptor::logging::zap::CxServerOpts()),
        UnaryServerInterceptor()});
    cx_boot::admin::Sources s;
    // The list is captured by value because the admin service calls this function long after the
    // constructor's parameter is gone.
    s.whiteList = [whiteList] { return whiteList; };
    s.appLoggerConfig = &app_;
    s.queryLoggerConfig = &query_;
    admin_ = std::make_unique<cx_boot::admin::CXCommonService>(chain, std::move(s));
    service_ = std::make_unique<TestService>(chain);
    // The server receives plain pointers, so both services must outlive it. The member order
    // ensures that, as server_ is declared after them and is destroyed first.
    server_.emplace(std::vector<grpc::Service*>{admin_.get(), service_.get()});

    // Options apply in order, so putting the logger first lets a test's own options override it.
    // Its sink is what the tests search for log text.
    options.insert(options.begin(), WithLogger(cx_logger::NewConsoleLogger(sink, cx_logger::Level::Debug)));
    // No fallback handler is given; the fallback test shows that a path without actions then
    // answers 404.
    api = NewApiServer(nullptr, options);
    const std::string endpoint = server_->hostPort();
    grpc::ChannelArguments args;
    // The metadata test looks for this prefix in the user-agent the service receives, which shows
    // that the channel was made with these arguments.
    args.SetUserAgentPrefix("nimbrel-api-v3");
    EXPECT_TRUE(cx_boot::admin::RegisterCXCommonServiceNimbrelV3ApiFromEndpoint(cx_common::Background(), *api, endpoint, args)
                    .has_value());
    EXPECT_TRUE(RegisterServiceFromEndpoint(cx_common::Background(), *api, "v3test.V3Test", endpoint, args).has_value());
    // Port "0" asks the system for a free one, which is read back through Port() below. The
    // handler holds a bare pointer to the gateway, so the HTTP server has to stop before api goes
    // away. It passes a null context, meaning no tracing span.
    auto rest = cx_boot::gateway::RestServer::Start(
        "0", [a = api.get()](const httplib::Request& r, httplib::Response& w) { a->ServeHTTP(nullptr, r, w); }, {},
        {.invalidPort = "invalid nimbrel api WebPort:", .takenPort = "nimbrel api port already in use, port:"});
    EXPECT_TRUE(rest.has_value());
    if (rest) http_ = std::move(*rest);
    // If the HTTP server did not start, the client still gets a port number, so a test reports a
    // missing answer instead of dereferencing null.
    client = std::make_unique<httplib::Client>("127.0.0.1", http_ ? http_->Port() : 1);
    client->set_read_timeout(10, 0);
  }
  ~V3Gateway() {
    // Stops serving while the gateway, the gRPC port and the services still exist, because a
    // request in progress uses all of them.
    if (http_) http_->Stop();
  }

  // The raw answer of a POST.
  httplib::Result Post(const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
    return client->Post(path.c_str(), h, body, "application/json");
  }
  // Returns the object inside the envelope. When there was no answer or the body is no envelope,
  // it returns a JSON string with the text instead, so a caller's is_object() check fails and
  // prints what came back.
  json Response(const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
    auto r = Post(path, body, h);
    if (!r) return json("no answer");
    EXPECT_EQ(r->status, 200) << r->body;
    // With exceptions off, a body that is not JSON parses to a discarded value, which the next
    // line treats like any other non-envelope.
    json j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("Response")) return json(r->body);
    return j["Response"];
  }

  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  std::unique_ptr<ApiServer> api;
  std::unique_ptr<httplib::Client> client;

 private:
  // The admin service keeps pointers to both configurations, so they are declared before it and
  // outlive it.
  cx_logger::LoggerConfig app_, query_;
  std::unique_ptr<cx_boot::admin::CXCommonService> admin_;
  std::unique_ptr<TestService> service_;
  // Optional because the server can only be constructed once the services exist, in the
  // constructor's body.
  std::optional<testing_support::LoopbackGrpcServer> server_;
  std::unique_ptr<cx_boot::gateway::RestServer> http_;
};

TEST(ApiV3Gateway, EveryAdminActionAnswersThroughTheGateway) {
  V3Gateway g;
  struct Case {
    std::string action;
    std::string member;  // a member of the answer and its JSON text ("" only checks for no error)
    std::string value;
  } cases[] = {
      {"GC", "", ""},
      {"DumpConfig", "", ""},
      {"GetConfig", "name", "\"error\""},
      {"ReloadConfig", "message",
       "\"Config reloading is automatically supported, please change config file at configs/cx_config.yaml directly.\""},
      {"Ping", "message", "\"pong\""},
      {"Log", "app_level", "\"debug\""},
      {"Health", "healthy", "true"},
      {"Help", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // One body serves every action, since the decoder ignores members that a request message does
    // not have. Each action gets its own id, so an answer can be tied to its request.
    std::string body = R"({"Action":")" + c.action + R"(","RequestId":"id-)" + c.action + R"(","app_level":"debug","name":"a.b"})";
    json resp = g.Response("/nimbrelapi", body);
    ASSERT_TRUE(resp.is_object()) << resp.dump();
    EXPECT_FALSE(resp.contains("Error")) << resp.dump();
    EXPECT_EQ(resp["RequestId"], "id-" + c.action);
    if (!c.member.empty()) {
      // Comparing JSON text keeps types apart: the boolean true is not the string "true". A
      // missing member would be created as null by operator[] and show up as a mismatch.
      EXPECT_EQ(resp[c.member].dump(), c.value) << resp.dump();
    }
  }
  // Info needs the bootstrapper; its refusal comes back mapped.
  json info = g.Response("/nimbrelapi", R"({"Action":"Info"})");
  EXPECT_EQ(info["Error"]["Code"], "UnsupportedOperation") << info.dump();
  // The message is built from the status code, 12 here, and does not repeat any text of the
  // service.
  EXPECT_EQ(info["Error"]["Message"], "rpc err code= 12 desc= Unimplemented");
  // The method's name is not its action.
  json healthy = g.Response("/nimbrelapi", R"({"Action":"Healthy","RequestId":"h"})");
  EXPECT_EQ(healthy.dump(), R"({"Error":{"Code":"ResourceNotFound","Message":"action not exist"},"RequestId":"h"})");
}

TEST(ApiV3Gateway, PingEnvelopeIsExactWithAndWithoutConversion) {
  {
    V3Gateway g;
    auto r = g.Post("/nimbrelapi", R"({"Action":"Ping","RequestId":"r1"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Members stand in byte order, where upper case sorts before lower case, so "RequestId"
    // precedes "message".
    EXPECT_EQ(r->body, R"({"Response":{"RequestId":"r1","message":"pong"}})");
  }
  {
    V3Gateway g({EnableAutoTrans()});
    auto r = g.Post("/nimbrelapi", R"({"Action":"Ping","RequestId":"r1"})");
    ASSERT_TRUE(r);
    // After conversion the order flips, because "Message" now sorts before "RequestId": the
    // envelope is sorted by its final names.
    EXPECT_EQ(r->body, R"({"Response":{"Message":"pong","RequestId":"r1"}})");
  }
}

// A generated id is "s" followed by the nanoseconds since the epoch, so it must lie between two
// clock readings taken around the call.
TEST(ApiV3Gateway, RequestIdIsMadeWhenTheBodyHasNone) {
  V3Gateway g;
  auto before = std::chrono::system_clock::now().time_since_epoch();
  json resp = g.Response("/nimbrelapi", R"({"Action":"Ping"})");
  auto after = std::chrono::system_clock::now().time_since_epoch();
  std::string id = resp["RequestId"];
  ASSERT_TRUE(id.starts_with("s")) << id;
  long long ns = std::stoll(id.substr(1));
  EXPECT_GE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
  EXPECT_LE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
}

TEST(ApiV3Gateway, BadBodiesAnswerTheirCodes) {
  V3Gateway g;
  // The rows follow the stages of a request. A bad meta fails before any action is looked up, an
  // unknown action fails before its message is decoded, and only then do field errors appear. A
  // lower-case "action" is no meta member, so the lookup finds nothing. For the integer field big,
  // "twelve" and 1.5 give InternalError, while a wrong type in job_id names the parameter.
  struct Case {
    std::string path, body, code, message;
  } cases[] = {
      // the meta itself
      {"/nimbrelapi", "", "InvalidParameter", "requestParam err"},
      {"/nimbrelapi", "[1]", "InvalidParameter", "requestParam err"},
      {"/nimbrelapi", R"({"Action":"Ping","AppId":"12"})", "InvalidParameter", "requestParam err"},
      {"/nimbrelapi", R"({"Action":"Ping","Uin":7})", "InvalidParameter", "requestParam err"},
      {"/nimbrelapi", R"({"Action":"Ping"} {})", "InvalidParameter", "requestParam err"},
      {"/nimbrelapi", R"({"Action":"Ping",)", "InvalidParameter", "requestParam err"},
      // the action
      {"/nimbrelapi", R"({"action":"Ping"})", "ResourceNotFound", "action not exist"},
      {"/nimbrelapi", R"({"Action":"Nope"})", "ResourceNotFound", "action not exist"},
      {"/v3test", R"({"Action":"Ping"})", "ResourceNotFound", "action not exist"},
      {"/v3test", R"({"Action":"Unbound"})", "ResourceNotFound", "action not exist"},
      // the request message
      {"/v3test", R"({"Action":"Echo","job_id":5})", "InvalidParameterValue", "parameter job_id error"},
      {"/v3test", R"({"Action":"Echo","inner":{"job_id":true}})", "InvalidParameterValue", "parameter inner.job_id error"},
      {"/v3test", R"({"Action":"Echo","tags":"one"})", "InvalidParameterValue", "parameter tags error"},
      {"/v3test", R"({"Action":"Echo","level":"NOPE"})", "InvalidParameterValue", R"(unknown value "\"NOPE\"" for enum Level)"},
      {"/v3test", R"({"Action":"Echo","big":"twelve"})", "InternalError", "v3 api parameter"},
      {"/v3test", R"({"Action":"Echo","big":1.5})", "InternalError", "v3 api parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    json resp = g.Response(c.path, c.body);
    ASSERT_TRUE(resp.is_object()) << resp.dump();
    EXPECT_EQ(resp["Error"]["Code"], c.code) << resp.dump();
    EXPECT_EQ(resp["Error"]["Message"], c.message) << resp.dump();
    // No row sends a RequestId, so this checks that failures carry a generated one too, even when
    // the meta could not be read.
    EXPECT_TRUE(resp["RequestId"].is_string() && !resp["RequestId"].get<std::string>().empty());
  }
}

TEST(ApiV3Gateway, DecodeErrorKindsOfAHandMadeActionMapToTheirCodes) {
  V3Gateway g;
  // Malformed JSON behind a valid meta can only come from a handler that reads another text.
  auto decodeOf = [](std::string text) -> ActionHandler {
    // The handler ignores the posted body and decodes its own copy of the text. The error of
    // Unmarshal is passed on unchanged, because the gateway picks the code from the decode details
    // attached to it.
    return [text](const cx_common::ContextPtr&, const std::shared_ptr<void>&,
                  std::string_view) -> cx_common::Result<std::unique_ptr<google::protobuf::Message>> {
      auto m = std::make_unique<v3test::EchoRequest>();
      if (auto st = Unmarshal(text, m.get()); !st) return cx_common::Fail(st.error());
      return std::unique_ptr<google::protobuf::Message>(std::move(m));
    };
  };
  g.api->Register({"hand.Made",
                   {{"/hand.Made/A", nullptr, "/hand:Syntax", decodeOf("{\"job_id\": ")},
                    {"/hand.Made/B", nullptr, "/hand:Type", decodeOf(R"({"inner":{"children":[{"job_id":[1]}]}})")},
                    {"/hand.Made/C", nullptr, "/hand:Enum", decodeOf(R"({"level":"a\"b"})")},
                    {"/hand.Made/D", nullptr, "/hand:Crash",
                     [](const cx_common::ContextPtr&, const std::shared_ptr<void>&,
                        std::string_view) -> cx_common::Result<std::unique_ptr<google::protobuf::Message>> {
                       // An exception leaving a handler must still give an envelope. Its id is the
                       // fixed "auto-create", not the caller's "x", unlike the errors a handler
                       // returns.
                       throw std::runtime_error("boom");
                     }},
                    {"/hand.Made/E", nullptr, "/hand:Ok", decodeOf(R"({"job_id":"j"} trailing ignored)")}}});
  // The Type path leaves out array positions: children[0].job_id is reported as
  // inner.children.job_id. The Enum message quotes the value's raw JSON text once more, so the
  // quotes and the backslash of "a\"b" are each escaped again.
  struct Case {
    std::string action, code, message, requestId;
  } cases[] = {
      {"Syntax", "InvalidParameter", "invalid parameter json syntax err", "x"},
      {"Type", "InvalidParameterValue", "parameter inner.children.job_id error", "x"},
      {"Enum", "InvalidParameterValue", R"(unknown value "\"a\\\"b\"" for enum Level)", "x"},
      {"Crash", "InternalError", "unknown err", "auto-create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    json resp = g.Response("/hand", R"({"Action":")" + c.action + R"(","RequestId":"x"})");
    EXPECT_EQ(resp["Error"]["Code"], c.code) << resp.dump();
    EXPECT_EQ(resp["Error"]["Message"], c.message) << resp.dump();
    EXPECT_EQ(resp["RequestId"], c.requestId);
  }
  json ok = g.Response("/hand", R"({"Action":"Ok","RequestId":"x"})");
  EXPECT_EQ(ok["job_id"], "j") << "the codec reads the first value only: " << ok.dump();
}

TEST(ApiV3Gateway, ServiceErrorsMapToErrCodesAndSecondaryCodes) {
  V3Gateway g;
  // A violation field with the prefix can replace the code, and its description the message; an
  // empty description keeps the code but gives the generic text. Foo.Bar is not accepted, so the
  // name for code 5 is used. For code 13 the service's "secret internals" is withheld, while codes
  // 1, 16, 17, 50 and 62 pass their message through.
  struct Case {
    int code;
    std::string message, field, description;
    std::string wantCode, wantMessage;
  } cases[] = {
      {5, "job j1 missing", "nimbrel-api-error:ResourceNotFound.Job", "no such job", "ResourceNotFound.Job", "no such job"},
      {5, "job j1 missing", "nimbrel-api-error:Foo.Bar", "no such job", "ResourceNotFound", "rpc err code= 5 desc= NotFound"},
      {3, "bad size", "nimbrel-api-error:InvalidParameterValue.Size", "", "InvalidParameterValue.Size",
       "rpc err code= 3 desc= InvalidArgument"},
      {13, "secret internals", "", "", "InternalError", "rpc err code= 13 desc= Internal"},
      {7, "go away", "", "", "UnauthorizedOperation", "rpc err code= 7 desc= PermissionDenied"},
      {9, "not now", "", "", "UnauthorizedOperation", "rpc err code= 9 desc= FailedPrecondition"},
      {11, "too far", "", "", "InvalidParameter", "rpc err code= 11 desc= OutOfRange"},
      {14, "down", "", "", "ResourceUnavailable", "rpc err code= 14 desc= Unavailable"},
      {62, "no such job", "", "", "ResourceNotFound", "no such job"},
      {50, "field x is required", "", "", "InvalidParameter", "field x is required"},
      {17, "odd code", "", "", "InternalError", "odd code"},
      {16, "who are you", "", "", "AuthFailure", "who are you"},
      {1, "cancelled by them", "", "", "FailedOperation", "cancelled by them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.field);
    // Building the body as JSON and dumping it leaves the escaping to the library. An empty field
    // value makes Fail send no details.
    json body = {{"Action", "Fail"}, {"RequestId", "f"}, {"code", c.code}, {"message", c.message},
                 {"violation_field", c.field}, {"violation_description", c.description}};
    json resp = g.Response("/v3test", body.dump());
    EXPECT_EQ(resp["Error"]["Code"], c.wantCode) << resp.dump();
    EXPECT_EQ(resp["Error"]["Message"], c.wantMessage) << resp.dump();
    EXPECT_EQ(resp["RequestId"], "f");
  }
}

TEST(ApiV3Gateway, EnvelopeKeysAreSortedAndHtmlCharactersEscaped) {
  V3Gateway g;
  // The number is 2^53 + 1, the first positive integer a double cannot hold, so any detour through
  // floating point would change its last digit.
  auto r = g.Post("/v3test", R"({"Action":"Echo","RequestId":"e","text":"<b>&amp;</b>","job_id":"j","big":"9007199254740993"})");
  ASSERT_TRUE(r);
  // The raw body is searched because parsing would turn the escapes back into the characters and
  // hide the difference.
  EXPECT_NE(r->body.find(R"("text":"\u003cb\u003e\u0026amp;\u003c/b\u003e")"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find('<'), std::string::npos);
  EXPECT_EQ(r->body.find('&'), std::string::npos);
  // The ordered type keeps members as they stand in the text; plain json sorts them while parsing
  // and would make the order check meaningless.
  ordered j = ordered::parse(r->body);
  // Walks nested objects, comparing each name with the one before it. Anything that is not an
  // object ends the descent, so objects inside arrays are not checked.
  std::function<void(const ordered&)> sorted = [&](const ordered& o) {
    if (!o.is_object()) return;
    std::string last;
    for (auto it = o.begin(); it != o.end(); ++it) {
      EXPECT_LT(last, it.key()) << "members out of byte order in " << o.dump();
      last = it.key();
      sorted(it.value());
    }
  };
  sorted(j);
  const ordered& resp = j["Response"];
  EXPECT_EQ(resp["RequestId"], "e") << "the gateway's id replaces the service's member of that name";
  EXPECT_EQ(resp["big"], "9007199254740993") << "64-bit integers as exact texts";
  EXPECT_TRUE(resp["inner"].is_null()) << "an absent message is null";
  EXPECT_EQ(resp["level"], 0) << "enumerations as numbers by default, defaults written";
}

TEST(ApiV3Gateway, EnumToStringWritesNames) {
  V3Gateway g({WithEnumToString(true)});
  json resp = g.Response("/v3test", R"({"Action":"Echo","level":"HIGH"})");
  EXPECT_EQ(resp["level"], "HIGH") << resp.dump();
  // The codec belongs to the process, so building this gateway also changes how the first one
  // writes enumerations. That is why the first gateway's request is finished before this line.
  V3Gateway n({WithEnumToString(false)});
  EXPECT_EQ(n.Response("/v3test", R"({"Action":"Echo","level":2})")["level"], 2);
}

TEST(ApiV3Gateway, AutoTransConvertsRequestsToSnakeAndResponsesToUpperCamel) {
  V3Gateway g({EnableAutoTrans()});
  // Action and RequestId are read as meta under their original names, while the remaining members
  // must become snake case to match the message's fields, also inside objects and arrays.
  json resp = g.Response(
      "/v3test",
      R"({"Action":"Echo","RequestId":"t","JobId":"j1","Inner":{"JobId":"j2","Children":[{"JobId":"j3"}]},"Big":"12345678901234567"})");
  ASSERT_TRUE(resp.is_object()) << resp.dump();
  EXPECT_EQ(resp["JobId"], "j1") << resp.dump();
  EXPECT_EQ(resp["Big"], "12345678901234567");
  EXPECT_EQ(resp["Inner"]["JobId"], "j2");
  EXPECT_EQ(resp["Inner"]["Children"][0]["JobId"], "j3");
  EXPECT_EQ(resp["MetaRequestId"], "t");
  EXPECT_FALSE(resp.contains("job_id"));
  // An error envelope is never converted.
  auto r = g.Post("/v3test", R"({"Action":"Echo","Level":true})");
  ASSERT_TRUE(r);
  // The caller sent "Level", but the message says "level": names are converted before the message
  // is decoded.
  EXPECT_NE(r->body.find(R"("Message":"parameter level error")"), std::string::npos) << r->body;
}

TEST(ApiV3Gateway, MemberNameConversions) {
  // The conversions are not inverses. JSONData becomes json_data, yet its camel form is Jsondata,
  // because a run of capitals counts as one word. Digits form a word of their own in snake case
  // (v2beta gives v_2_beta), and spaces, dashes and dots act as separators that are dropped at the
  // ends.
  struct Case {
    std::string in, snake, camel;
  } cases[] = {
      {"JobId", "job_id", "JobId"},
      {"JSONData", "json_data", "Jsondata"},
      {"Region2", "region_2", "Region2"},
      {"RequestId", "request_id", "RequestId"},
      {"job_id", "job_id", "JobId"},
      {"mem_alloc_mb", "mem_alloc_mb", "MemAllocMb"},
      {"request_ID", "request_id", "RequestId"},
      {"URLPath", "url_path", "Urlpath"},
      {"  a-b.c d ", "a_b_c_d", "ABCD"},
      {"v2beta", "v_2_beta", "V2Beta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToSnakeCase(c.in), c.snake) << c.in;
    EXPECT_EQ(ToUpperCamelCase(c.in), c.camel) << c.in;
  }
  // Covers an array directly inside an array, and a string value that looks like a name but must
  // stay as it is.
  json j = json::parse(R"({"OuterKey":{"InnerKey":[{"DeepKey":1},[{"DeeperKey":2}]],"Plain":"ValueStays"}})");
  CamelCaseToUnderScoreRecursive(j, false);
  EXPECT_EQ(j.dump(), R"({"outer_key":{"inner_key":[{"deep_key":1},[{"deeper_key":2}]],"plain":"ValueStays"}})");
  // Going back restores the original here because every name consists of simple capitalized words.
  CamelCaseToUnderScoreRecursive(j, true);
  EXPECT_EQ(j.dump(), R"({"OuterKey":{"InnerKey":[{"DeepKey":1},[{"DeeperKey":2}]],"Plain":"ValueStays"}})");
}

TEST(ApiV3Gateway, CallMetadataCarriesTheMetaInOrderAndTheRealCallerLast) {
  V3Gateway g({EnableHeaderForward(true)});
  // Four headers for four outcomes: an ordinary one is forwarded, an empty one is dropped,
  // Authorization is withheld, and X-Forwarded-For must show the connecting address.
  httplib::Headers h = {{"X-Trace-Tag", "a"}, {"X-Empty", ""}, {"X-Forwarded-For", "127.0.0.1"}, {"Authorization", "LEAK"}};
  const std::string body = R"({"Action":"Echo","RequestId":"m1","Language":"fr","Token":"tok-SECRET-1"})";
  json resp = g.Response("/v3test", body, h);
  ASSERT_TRUE(resp.is_object()) << resp.dump();
  const std::string md = resp["metadata"];
  // gRPC metadata keys are lower case, so the gateway's "Request-Id" arrives as "request-id". The
  // newline in the search text pins the end of the value, so an id such as "m12" would not match.
  EXPECT_NE(md.find("request-id=m1\n"), std::string::npos) << md;
  EXPECT_NE(md.find("nimbrelv3meta-bin=("), std::string::npos) << md;
  EXPECT_NE(md.find("nimbrelv3raw-request-bin=" + body + "\n"), std::string::npos) << md;
  EXPECT_NE(md.find("lang=fr\n"), std::string::npos) << md;
  EXPECT_NE(md.find("x-trace-tag=a\n"), std::string::npos) << md;
  EXPECT_EQ(md.find("x-empty"), std::string::npos) << md;
  EXPECT_EQ(md.find("LEAK"), std::string::npos) << md;
  EXPECT_NE(md.find("x-forwarded-for=127.0.0.1\n"), std::string::npos) << md;
  EXPECT_NE(md.find("user-agent=nimbrel-api-v3"), std::string::npos) << md;
  EXPECT_EQ(resp["meta_request_id"], "m1") << "the meta interceptor put the meta's id into the context";
  EXPECT_EQ(resp["meta_action"], "Echo/token of 12") << "the service gets the meta whole";
  EXPECT_EQ(g.sink->Count("tok-SECRET-1"), 0u) << "the meta's Token never reaches the log: " << g.sink->Text();
  // Shows that the meta was logged at all; without this, finding no token in the log would prove
  // nothing.
  EXPECT_GT(g.sink->Count("request-meta"), 0u);
}

TEST(ApiV3Gateway, AdminWhiteListJudgesTheHttpCaller) {
  V3Gateway outside({}, {"10.0.0.0/8"});
  json refused = outside.Response("/nimbrelapi", R"({"Action":"Ping","RequestId":"w"})",
                                  {{"X-Forwarded-For", "10.1.2.3"}});
  EXPECT_EQ(refused.dump(),
            R"({"Error":{"Code":"UnauthorizedOperation","Message":"rpc err code= 7 desc= PermissionDenied"},"RequestId":"w"})");
  V3Gateway local({EnableHeaderForward(true)}, {"127.0.0.1"});
  // The reverse case: with header forwarding on, a claimed address outside the list does not
  // displace the real caller, which is on it.
  EXPECT_EQ(local.Response("/nimbrelapi", R"({"Action":"Ping"})", {{"X-Forwarded-For", "10.1.2.3"}})["message"], "pong");
}

TEST(ApiV3Gateway, PathsWithoutActionsGoToTheFallback) {
  V3Gateway g;
  // Paths match exactly, so the trailing slash makes this a different path, one without actions.
  auto r = g.Post("/nimbrelapi/", R"({"Action":"Ping"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_GT(g.sink->Count("HttpAPI(NO-V3) "), 0u);
  EXPECT_GT(g.sink->Count("/nimbrelapi/ POST StatusCode:404"), 0u) << g.sink->Text();
  auto head = g.client->Head("/nimbrelapi");
  ASSERT_TRUE(head);
  // This path has actions, so even a HEAD, which carries no JSON, gets the gateway's 200 and not
  // the fallback's 404.
  EXPECT_EQ(head->status, 200);
}

TEST(ApiV3Gateway, TruncatedResultLogKeepsTheAnswerWhole) {
  V3Gateway g({WithPayload(true, 10)});
  auto r = g.Post("/nimbrelapi", R"({"Action":"Ping","RequestId":"r1"})");
  ASSERT_TRUE(r);
  const std::string want = R"({"Response":{"RequestId":"r1","message":"pong"}})";
  EXPECT_EQ(r->body, want);
  std::string text = g.sink->Text();
  size_t at = text.find("v3-http-result");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the one result line, so that "pong" elsewhere in the log cannot affect the checks
  // below. Without a newline after it, substr stops at the end of the text.
  std::string line = text.substr(at, text.find('\n', at) - at);
  // The first 10 bytes of the answer are {"Response, counting the brace and the quote, and the
  // marker follows directly.
  EXPECT_NE(line.find("Response...TRUNCATED"), std::string::npos) << line;
  EXPECT_EQ(line.find("pong"), std::string::npos) << "only the first 10 bytes are logged: " << line;
}

TEST(ApiV3Gateway, SecretsOfBodiesAreMaskedInTheLog) {
  V3Gateway g;
  json resp = g.Response("/v3test", R"({"Action":"Echo","SecretKey":"sk-SECRET-2","text":"t"})");
  // SecretKey is masked for its name alone, and the answer shows that the call itself still went
  // through.
  EXPECT_EQ(resp["text"], "t");
  EXPECT_EQ(g.sink->Count("sk-SECRET-2"), 0u) << g.sink->Text();
}

using ApiV3Registration = ::testing::Test;

TEST(ApiV3Registration, FaultsEndTheProcess) {
  // Each death test builds its server inside the statement that runs in the child process.
  // EXPECT_EXIT matches its pattern against standard error, so these tests depend on the default
  // logger writing there.
  auto server = [] {
    return NewApiServer(nullptr, {});  // the default logger writes to standard error
  };
  // The service has no actions, so the repeated name alone must trigger the fault.
  EXPECT_EXIT(
      {
        auto s = server();
        s->Register({"x.Svc", {}});
        s->Register({"x.Svc", {}});
      },
      ::testing::ExitedWithCode(1), "register:v3api service duplication");
  // A gRPC channel connects lazily, so nothing has to listen on this port; the process ends during
  // registration, before any call.
  EXPECT_EXIT(
      {
        auto s = server();
        RegisterServiceConn(*s, "v3test.TwiceBound", grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
      },
      ::testing::ExitedWithCode(1), "register:v3api service path err");
  // An action path needs exactly one colon: the first path has none and the second has two. The
  // null handler does not matter, since no action is called.
  for (std::string path : {"no-colon", "/a:b:c"}) {
    EXPECT_EXIT(
        {
          auto s = server();
          s->Register({"x.Svc", {{"/x.Svc/A", nullptr, path, nullptr}}});
        },
        ::testing::ExitedWithCode(1), "register:v3api service path err.*actionPath \\[url:action\\] format err")
        << path;
  }
}

TEST(ApiV3Registration, LiteralSplitAcceptsEmptyParts) {
  auto s = NewApiServer(nullptr, {WithLogger(cx_logger::Logger::Nop())});
  // ":A" splits into an empty URL path and "A", and "/p:" into "/p" and an empty action. The check
  // is simply that Register returns.
  s->Register({"x.Svc", {{"/x.Svc/A", nullptr, ":A", nullptr}, {"/x.Svc/B", nullptr, "/p:", nullptr}}});
  SUCCEED() << "an empty URL path or action name registers";
}

TEST(ApiV3Codec, EnumsAsNumbersOrNamesAndDefaultsWritten) {
  v3test::EchoResponse m;
  m.set_level(v3test::HIGH);
  auto num = EnumAsNumber().Marshal(m);
  auto name = EnumAsName().Marshal(m);
  ASSERT_TRUE(num && name);
  json a = json::parse(*num), b = json::parse(*name);
  EXPECT_EQ(a["level"], 2);
  EXPECT_EQ(b["level"], "HIGH");
  EXPECT_EQ(a["job_id"], "") << "defaults are written";
  EXPECT_EQ(a["big"], "0");
  v3test::EchoRequest in;
  // Names are accepted for enumerations even by the codec that writes numbers. Ignoring unknown
  // members is what lets "Action" share one JSON object with the request's own fields.
  ASSERT_TRUE(EnumAsNumber().Unmarshal(R"({"jobId":"camel","level":"LOW","Unknown":1,"Action":"x"})", &in));
  EXPECT_EQ(in.job_id(), "camel") << "the lower-camel JSON name is taken too";
  EXPECT_EQ(in.level(), v3test::LOW);
}

TEST(ApiV3Codec, TheGatewaySetsTheProcessCodec) {
  // Both gateways stay alive through the test, so the second check shows that the newest gateway
  // sets the codec and not that the older one was destroyed.
  auto a = NewApiServer(nullptr, {WithLogger(cx_logger::Logger::Nop()), WithEnumToString(true)});
  EXPECT_TRUE(CurrentMarshaler().EnumAsName());
  auto b = NewApiServer(nullptr, {WithLogger(cx_logger::Logger::Nop()), WithEnumToString(true), WithEnumToString(false)});
  EXPECT_FALSE(CurrentMarshaler().EnumAsName()) << "a later option overrides an earlier one";
}

TEST(ApiV3Codec, MetaDecoderIsStrict) {
  // Unlike the message decoder, this one refuses text after the first value and does not convert
  // between strings and numbers. A JSON null is accepted, and a member with the wrong letter case
  // is skipped without an error.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"Action":"A","AppId":12,"Canary":1})", true},
      {R"({"action":"A"})", true},  // ignored, not an error
      {"null", true},
      {R"({"AppId":"12"})", false},
      {R"({"AppId":1.5})", false},
      {R"({"Canary":"Checked"})", false},
      {R"({"Action":1})", false},
      {R"({} x)", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    apiv3::RequestMeta m;
    EXPECT_EQ(DecodeRequestMeta(c.body, &m).has_value(), c.ok) << c.body;
  }
  apiv3::RequestMeta m;
  // Both spellings appear together to show that names are matched by exact case, and the large
  // AppId shows that integers keep all 64 bits.
  ASSERT_TRUE(DecodeRequestMeta(R"({"action":"lower","Action":"Upper","AppId":9007199254740993})", &m));
  EXPECT_EQ(m.action(), "Upper");
  EXPECT_EQ(m.appid(), 9007199254740993);
}

TEST(ApiV3Codec, ErrCodeNames) {
  // The rows 17, 72 and -1 lie just outside the two known ranges, 0-16 and 50-71, and must fall
  // back to InternalError. Several codes share a name, 3, 11 and 50 for instance, so a name cannot
  // be turned back into its code.
  struct Case {
    int code;
    std::string name;
  } cases[] = {{0, "OK"},          {1, "FailedOperation"},  {2, "InternalError"},        {3, "InvalidParameter"},
               {4, "FailedOperation"}, {5, "ResourceNotFound"}, {6, "ResourceInUse"},     {7, "UnauthorizedOperation"},
               {8, "ResourceInsufficient"}, {9, "UnauthorizedOperation"}, {10, "FailedOperation"},
               {11, "InvalidParameter"}, {12, "UnsupportedOperation"}, {13, "InternalError"}, {14, "ResourceUnavailable"},
               {15, "FailedOperation"}, {16, "AuthFailure"}, {17, "InternalError"}, {50, "InvalidParameter"},
               {71, "ResourceSoldOut"}, {72, "InternalError"}, {-1, "InternalError"}};
  for (const auto& c : cases) EXPECT_EQ(ErrCodeName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace cx_nimbrelapi_v3::nimbrel::v3
