/*
 * Drives the gateway end to end over loopback: an HTTP client calls a RestServer, whose Mux calls
 * a real gRPC server holding the admin service and an echo service. The Gateway fixture builds
 * that chain with a whitelist and a time-out chosen by each test. The echo returns the metadata it
 * received as text, which lets a test read from the HTTP answer what the gateway sent on. Further
 * tests check port handling, route registration, status mapping, the swagger routes and the
 * runtime routes, some of them with a Mux that has no routes.
 */
#include "framework/cx_boot/gateway/gateway.h"
#include "framework/cx_common/json.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "cxtest/echo.grpc.pb.h"
#include "framework/cx_boot/admin/admin.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/grpc_server.h"

namespace cx_boot::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Answers with the metadata it was called with, one "key=value" per line, in order.
class MetadataEcho final : public cxtest::Echo::Service {
 public:
  // The request's text picks the outcome, so a test steers it through the path: "/echo/fail" gives
  // NOT_FOUND, "/echo/slow" a late answer, and other texts succeed at once.
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    std::string out;
    for (const auto& [k, v] : sc->client_metadata()) {
      out += std::string(k.data(), k.size()) + "=" + std::string(v.data(), v.size()) + "\n";
    }
    resp->set_text(out);
    resp->set_dstsecretkey(req->srcsecretkey());  // the caller's own data comes back unmasked
    // Set before the status is chosen, so failed calls carry it as well.
    sc->AddInitialMetadata("request-id", "rid-1");
    // The quotes in the message make the gateway escape them in its JSON error body.
    if (req->text() == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such \"thing\"");
    // Longer than the 200 ms time-out and shorter than the 5 s header that the time-out test sets
    // against it.
    if (req->text() == "slow") std::this_thread::sleep_for(500ms);
    return grpc::Status::OK;
  }
};

// A gRPC port with the admin service (behind the call logger, as the bootstrapper has it) and the
// echo, and a REST port in front of it, both on loopback ports chosen now.
class Gateway {
 public:
  // Built from the back to the front, because each part needs the one before: the gRPC server
  // picks its port, the mux is pointed at it, and the REST server takes the filled mux. Checks are
  // EXPECT, since gtest's ASSERT cannot be used in a constructor.
  explicit Gateway(std::vector<std::string> whiteList, std::chrono::nanoseconds timeout = 10s) {
    auto chain = std::make_shared<const cx_interceptor::ServerChain>(std::vector<cx_interceptor::UnaryServerInterceptor>{
        cx_interceptor::logging::zap::CxUnaryServerInterceptor({}, {}, cx_interceptor::logging::zap::CxServerOpts())});
    admin::Sources s;
    s.whiteList = [whiteList] { return whiteList; };
    // The service gets pointers to the fixture's own configs, so a level set over HTTP can be read
    // back from them.
    s.appLoggerConfig = &app;
    s.queryLoggerConfig = &query;
    admin_ = std::make_unique<admin::CXCommonService>(chain, std::move(s));
    server_.emplace(std::vector<grpc::Service*>{admin_.get(), &echo_});
    grpcPort = server_->port();
    auto mux = std::make_shared<Mux>(timeout);
    const std::string endpoint = "0.0.0.0:" + std::to_string(grpcPort);
    EXPECT_TRUE(mux->Handle(CXCommonServiceRoutes(), endpoint).has_value());
    // Two patterns are needed because the number of segments must match exactly: "/echo/{text}"
    // does not serve "/echo". This second Handle call reuses the endpoint's channel.
    EXPECT_TRUE(mux->Handle({{"POST", "/echo/{text}", "/cxtest.Echo/Echo"}, {"POST", "/echo", "/cxtest.Echo/Echo"}}, endpoint)
                    .has_value());
    // A route that the HTTP server answers itself, without the mux or a gRPC call.
    auto plain = [](httplib::Server& s) {
      s.Get("/candelete", [](const httplib::Request&, httplib::Response& w) { w.set_content("yes", "text/plain"); });
    };
    auto rest = RestServer::Start("restAPI", "0", mux, {plain});
    EXPECT_TRUE(rest.has_value()) << (rest ? "" : rest.error().Text());
    if (rest) rest_ = std::move(*rest);
    // If the server did not start, port 1 stands in, so the client is never null and a test fails
    // at its request instead of crashing.
    client = std::make_unique<httplib::Client>("127.0.0.1", rest_ ? rest_->Port() : 1);
    client->set_read_timeout(10, 0);
  }
  // The REST server has to stop first: by member order the gRPC server would be destroyed before
  // it, while requests could still be calling it.
  ~Gateway() {
    if (rest_) rest_->Stop();
  }

  cx_logger::LoggerConfig app, query;
  int grpcPort = 0;
  std::unique_ptr<httplib::Client> client;
  std::unique_ptr<RestServer> rest_;

 private:
  std::unique_ptr<admin::CXCommonService> admin_;
  MetadataEcho echo_;
  // Declared after the services, so it is destroyed before them and never serves through a dead
  // one. It is optional because it can be built only once admin_ exists.
  std::optional<testing_support::LoopbackGrpcServer> server_;
};

// Never throws: no answer gives a null value, and a body that is not JSON comes back as a string.
// Both fail the is_object checks, and the raw text shows in the failure message.
json Body(const httplib::Result& r) {
  if (!r) return json();
  json j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json(r->body) : j;
}

// The caller's loopback address is on the whitelist, so the admin service itself answers each row.
TEST(RestGateway, EveryAdminCallAnswersOverHttp) {
  Gateway g({"127.0.0.1"});
  // A row with an empty member or value checks only the status and that the body is an object. The
  // order of the rows matters, because the log rows change the level that is checked after the
  // loop.
  struct Case {
    std::string method, path, body;
    int status;
    std::string member;  // a member of the answer and its JSON text
    std::string value;
  } cases[] = {
      {"POST", "/v1/cx/ping", "", 200, "message", "\"pong\""},
      {"GET", "/v1/cx/healthy", "", 200, "healthy", "true"},
      {"POST", "/v1/cx/reloadConfig", "{}", 200, "message",
       "\"Config reloading is automatically supported, please change config file at configs/cx_config.yaml directly.\""},
      {"POST", "/v1/cx/log", R"({"app_level":"DEBUG","query_level":"verbose"})", 200, "app_level", "\"debug\""},
      {"POST", "/v1/cx/log", R"({"appLevel":"warn","extra":1})", 200, "app_level", "\"warn\""},
      {"POST", "/v1/cx/log", "", 200, "query_level",
       "\"unknown level, should be one of [info, warn,error, dpanic, panic, fatal]\""},
      {"GET", "/v1/cx/config", "", 200, "config", ""},
      {"GET", "/v1/cx/config/a.b.c?x=1", "", 200, "name", "\"error\""},
      {"GET", "/v1/cx/info", "", 501, "code", "12"},
      {"GET", "/v1/cx/help", "", 200, "", ""},
      {"POST", "/v1/cx/gc", "{\"operator\":\"me\"}", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = c.method == "GET" ? g.client->Get(c.path.c_str()) : g.client->Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    json j = Body(r);
    ASSERT_TRUE(j.is_object()) << r->body;
    if (!c.member.empty() && !c.value.empty()) {
      // Compares JSON text, so an expected string includes its quotes: "\"pong\"" against "true"
      // for a boolean.
      EXPECT_EQ(j[c.member].dump(), c.value) << r->body;
    }
    if (c.status == 200) {
      EXPECT_EQ(r->get_header_value("request-id").size(), 36u) << "the call's request id as a header";
    }
  }
  // The rows set "debug" and then "warn". The log row with an empty body comes later but sets no
  // level, so "warn" must be what remains.
  EXPECT_EQ(g.app.level.Get(), cx_logger::Level::Warn) << "Log through the gateway set the level";

  auto help = Body(g.client->Get("/v1/cx/help"));
  // One more than the nine HTTP routes: "shutdown" is listed here but has no route, and the next
  // test expects 404 for it.
  ASSERT_EQ(help["stubs"].size(), 10u);
  EXPECT_EQ(help["stubs"][9]["name"], "shutdown");
  auto gc = Body(g.client->Post("/v1/cx/gc", "", "application/json"));
  // Checks types and not values, as the figures change from run to run.
  EXPECT_TRUE(gc["mem_stats_after"]["mem_alloc_mb"].is_string()) << gc.dump();
  EXPECT_TRUE(gc["mem_stats_after"]["num_gc"].is_number()) << gc.dump();
}

TEST(RestGateway, StatusesAndErrorBodies) {
  // Loopback is not in this range, so a call that reaches the admin service ends in 403. A 400,
  // 404 or 405 on one of its paths therefore shows that the gateway answered without making the
  // call.
  Gateway g({"10.0.0.0/8"});
  struct Case {
    std::string method, path, body;
    int status, code;
    std::string message;
  } cases[] = {
      {"POST", "/v1/cx/ping", "", 403, 7, "common service is only available for whitelisted IPs."},
      {"POST", "/v1/cx/log", "{nope", 400, 3, ""},  // refused before the service runs
      {"POST", "/v1/cx/log", "[1]", 400, 3, ""},
      {"GET", "/v1/cx/gc", "", 405, 12, "Method Not Allowed"},
      {"POST", "/v1/cx/shutdown", "{}", 404, 5, "Not Found"},
      {"GET", "/v1/cx/config/a:b", "", 404, 5, "Not Found"},
      {"GET", "/v1/cx/config/%FF%FEapp.yaml", "", 400, 3, "parameter name is not UTF-8 text"},  // no call made
      {"POST", "/echo/fail", "", 404, 5, "no such \"thing\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = c.method == "GET" ? g.client->Get(c.path.c_str()) : g.client->Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    json j = Body(r);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j["code"], c.code) << r->body;
    // An empty message means that the text is not compared, as for the bodies that do not decode.
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message);
      // Both members carry the same text. For "/echo/fail" this also shows that the quotes survive
      // escaping and parsing.
      EXPECT_EQ(j["error"], c.message);
    }
    EXPECT_TRUE(j["details"].is_array() && j["details"].empty()) << r->body;
  }
}

TEST(RestGateway, HeadersBecomeMetadataByTheRules) {
  Gateway g({"127.0.0.1"});
  // Each header that must not travel carries the word LEAK in its value, so a single search of the
  // echoed metadata covers them all.
  httplib::Headers h = {{"Authorization", "Bearer LEAK"}, {"cookie", "s=LEAK"}, {"Proxy-Authorization", "LEAK"},
                        {"X-Custom", "v1"},              {"Ignore", "LEAK"},  {"X-Forwarded-For", "203.0.113.5"},
                        {"Accept-Language", "de-DE"}};
  // The language is given twice, by parameter and by header, to show which one wins.
  auto r = g.client->Post("/echo?lang=fr", h, R"({"SrcSecretKey":"own"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json j = Body(r);
  const std::string md = j["text"];
  EXPECT_EQ(md.find("LEAK"), std::string::npos) << md;
  EXPECT_NE(md.find("x-custom=v1\n"), std::string::npos) << md;
  EXPECT_NE(md.find("x-forwarded-for=203.0.113.5, 127.0.0.1\n"), std::string::npos) << "the gateway's peer last: " << md;
  // No line end is expected here, because the Host value goes on with the port.
  EXPECT_NE(md.find("x-forwarded-host=127.0.0.1"), std::string::npos) << md;
  EXPECT_NE(md.find("uber-trace-id=<nil>\n"), std::string::npos) << md;
  EXPECT_NE(md.find("lang=fr\n"), std::string::npos) << "the query parameter before Accept-Language: " << md;
  EXPECT_EQ(j["DstSecretKey"], "own") << "answers are the caller's own, not masked";
  EXPECT_EQ(r->get_header_value("request-id"), "rid-1");

  // A bare request shows the defaults: the peer's address alone in x-forwarded-for, and "en" as
  // the language.
  auto plain = g.client->Post("/echo", "", "application/json");
  ASSERT_TRUE(plain);
  const std::string md2 = Body(plain)["text"];
  EXPECT_NE(md2.find("x-forwarded-for=127.0.0.1\n"), std::string::npos) << md2;
  EXPECT_NE(md2.find("lang=en\n"), std::string::npos) << md2;
  httplib::Headers de = {{"Accept-Language", "de-DE, en;q=0.5"}};
  const std::string md3 = Body(g.client->Post("/echo", de, "", "application/json"))["text"];
  // The first preference is passed on as a full tag, region included, and the weighted one is
  // dropped.
  EXPECT_NE(md3.find("lang=de-DE\n"), std::string::npos) << md3;
}

TEST(RestGateway, ForwardedCallersAreJudgedByTheAddressBeforeTheLocalProxy) {
  struct Case {
    std::vector<std::string> list;
    std::string forwardedFor;  // "" sends none
    int status;
  } cases[] = {
      {{"127.0.0.1"}, "", 200},
      {{"127.0.0.1"}, "203.0.113.5", 403},  // a local proxy relayed an outside caller
      {{"203.0.113.0/24"}, "203.0.113.5", 200},
      {{"127.0.0.1"}, "127.0.0.1", 200},
  };
  for (const auto& c : cases) {
    // The whitelist is fixed when the fixture is built, so each row needs a gateway of its own.
    Gateway g(c.list);
    httplib::Headers h;
    if (!c.forwardedFor.empty()) h.emplace("X-Forwarded-For", c.forwardedFor);
    auto r = g.client->Post("/v1/cx/ping", h, "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.forwardedFor << " " << r->body;
  }
}

TEST(RestGateway, HeadTimeOutAndPlainRoutes) {
  // The 200 ms time-out is below the echo's 500 ms delay, so "/echo/slow" runs into the deadline
  // unless a header extends it.
  Gateway g({"127.0.0.1"}, 200ms);
  // No route has this path, so the 200 can come only from the HEAD rule, which runs ahead of
  // routing.
  auto head = g.client->Head("/no/such/path");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto plain = g.client->Get("/candelete");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "yes");
  auto slow = g.client->Post("/echo/slow", "", "application/json");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 504) << slow->body;
  // Five seconds replace the mux's 200 ms for this one call, and the same slow echo now succeeds.
  httplib::Headers longer = {{"Grpc-Timeout", "5S"}};
  auto allowed = g.client->Post("/echo/slow", longer, "", "application/json");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200) << allowed->body;
}

// An answer goes out as its header and then its body: without TCP_NODELAY the body waits for
// the client's delayed ACK (40 ms on Linux) on most calls of a kept-alive connection. The
// accepted connection itself is asked for the option; a call's time cannot tell on a loaded
// machine (a median of 54 ms was seen with the option set).
TEST(RestServer, AcceptedConnectionsSendWithoutWaitingForAcks) {
  Gateway g({"127.0.0.1"});
  ASSERT_TRUE(g.rest_);
  g.client->set_keep_alive(true);
  // The request makes sure that the server has accepted the connection before the descriptors are
  // searched.
  ASSERT_TRUE(g.client->Post("/v1/cx/ping", "", "application/json"));  // the connection stays open
  int accepted = 0;
  // Client and server share this process, so its own descriptor list, which Linux has under /proc,
  // includes the server's end of the connection.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Files, pipes and sockets of other families drop out here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET) continue;
    // Only the server's side has the REST port as its local port; the client's end has it as the
    // peer's.
    if (ntohs(local.sin_port) != g.rest_->Port()) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;  // the listening socket
    int on = 0;
    socklen_t onLen = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLen), 0);
    EXPECT_NE(on, 0) << "the connection on descriptor " << fd << " waits for acknowledgements";
    ++accepted;
  }
  // Guards against a loop that found nothing and so checked nothing.
  EXPECT_EQ(accepted, 1) << "the client's one kept-alive connection";
  g.client->stop();  // else the server's stop waits out the idle connection's keep-alive (5 s)
}

TEST(RestServer, PortChecks) {
  // No request is sent in this test, so a mux without routes is enough.
  auto mux = std::make_shared<Mux>(1s);
  auto empty = RestServer::Start("restAPI", "", mux, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid restAPI HttpPort:");
  auto first = RestServer::Start("restAPI", "0", mux, {});
  ASSERT_TRUE(first) << first.error().Text();
  const std::string port = std::to_string((*first)->Port());
  // The first server still holds the port at this point, so the second bind has to fail.
  auto second = RestServer::Start("restAPI", port, mux, {});
  ASSERT_FALSE(second) << "a taken port must not bind twice";
  EXPECT_EQ(second.error().Text(), "restAPI http port already in use, port:" + port);
}

TEST(RestGateway, RouteTableRefusesBadPatternsAndUnknownMethods) {
  // Nothing has to listen on the endpoint, since registering a route makes no call. The three
  // refusals are for a missing leading slash, a colon in a segment and a method that the schema
  // lacks.
  Mux mux(1s);
  EXPECT_FALSE(mux.Handle({{"GET", "v1/x", "/api.CXCommonService/Ping"}}, "127.0.0.1:1"));
  EXPECT_FALSE(mux.Handle({{"GET", "/v1/x:verb", "/api.CXCommonService/Ping"}}, "127.0.0.1:1"));
  EXPECT_FALSE(mux.Handle({{"GET", "/v1/x", "/api.CXCommonService/Nope"}}, "127.0.0.1:1"));
  // The same mux still accepts a valid route after the refusals.
  EXPECT_TRUE(mux.Handle({{"GET", "/v1/x/{name}", "/api.CXCommonService/GetConfig"}}, "127.0.0.1:1"));
}

TEST(RestGateway, StatusMapping) {
  // Covers each code from 0 to 16, and 50 for the default branch.
  struct Case {
    int code, status;
  } cases[] = {{0, 200}, {1, 499}, {2, 500},  {3, 400},  {4, 504},  {5, 404},  {6, 409},  {7, 403}, {8, 429},
               {9, 400}, {10, 409}, {11, 400}, {12, 501}, {13, 500}, {14, 503}, {15, 500}, {16, 401}, {50, 500}};
  for (const auto& c : cases) EXPECT_EQ(HTTPStatusFromCode(c.code), c.status) << c.code;
}

TEST(Swagger, WebPathRule) {
  // An empty expected path means that the input is refused. "x" is refused as well as "/", because
  // the rule goes by length.
  struct Case {
    std::string in, out;
  } cases[] = {{"sw", "/sw/"}, {"/sw", "/sw/"}, {"/sw/", "/sw/"}, {"/a/b", "/a/b/"}, {"/", ""}, {"x", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto p = NormalizeSwaggerWebPath(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().Text(), "swagger web path should not be /");
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(*p, c.out);
    }
  }
}

// The swagger server: the description files, the UI, and the REST routes once more, without the
// REST port's HEAD rule.
TEST(Swagger, DescriptionsUiAndTheRestRoutes) {
  // Supplies only the gRPC port here; the swagger server below is a second HTTP server with its
  // own mux in front of the same services.
  Gateway g({"127.0.0.1"});
  auto mux = std::make_shared<Mux>(5s);
  ASSERT_TRUE(mux->Handle(CXCommonServiceRoutes(), "127.0.0.1:" + std::to_string(g.grpcPort)));
  const std::string dir = CX_TESTDATA_DIR;
  // The swagger routes go in as plain routes and are therefore tried before the mux, while a path
  // they do not claim, such as "/v1/cx/healthy", still reaches it.
  auto server = RestServer::Start("0", mux, {SwaggerRoutes({.webPath = "/sw/", .jsonDir = dir + "/api", .uiDir = dir + "/ui"})},
                                  {.invalidPort = "invalid swagger WebPort:", .takenPort = "swagger web port already in use, port:",
                                   .answerHead = false});
  ASSERT_TRUE(server) << server.error().Text();
  httplib::Client http("127.0.0.1", (*server)->Port());
  http.set_read_timeout(10, 0);

  auto admin = http.Get("/swagger/cx-common.swagger.json");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 200);
  json doc = Body(admin);
  EXPECT_EQ(doc["info"]["title"], "cx_common_service");
  EXPECT_EQ(doc["info"]["version"], "v1.0.0");
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["paths"].size(), 9u) << "one path per admin route";
  EXPECT_TRUE(doc["paths"]["/v1/cx/config/{name}"]["get"].is_object());
  EXPECT_TRUE(doc["paths"]["/v1/cx/log"]["post"].is_object());
  // The name is expected exactly as spelled here, so tidying the spelling would break the check.
  EXPECT_TRUE(doc["definitions"]["api.RestAPIInfo"]["properties"].contains("trace_enalbed"));
  EXPECT_FALSE(admin->get_header_value("Last-Modified").empty());

  // The rows with ".." try to leave the two directories, once literally and once %-escaped, and
  // must look no different from a file that does not exist.
  struct Case {
    std::string path;
    int status;
    std::string body;  // a part of it
  } cases[] = {
      {"/swagger/demo.swagger.json", 200, "\"title\":\"demo\""},
      {"/swagger/x.json", 404, "404 page not found"},
      {"/swagger/none.swagger.json", 404, "404 page not found"},
      {"/swagger/../secret.swagger.json", 404, "404 page not found"},
      {"/swagger/%2e%2e/secret.swagger.json", 404, "404 page not found"},
      {"/sw/", 200, "swagger ui fixture"},
      {"/sw/index.html", 200, "swagger ui fixture"},
      {"/sw/../secret.swagger.json", 404, "404 page not found"},
      {"/v1/cx/healthy", 200, "\"healthy\":true"},
  };
  for (const auto& c : cases) {
    auto r = http.Get(c.path.c_str());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
    EXPECT_NE(r->body.find(c.body), std::string::npos) << c.path << " " << r->body;
    // Checked for each row whatever its status, so a 404 whose body held this text would fail too.
    EXPECT_EQ(r->body.find("not for the web"), std::string::npos) << c.path;
  }
  auto head = http.Head("/no/such/path");
  ASSERT_TRUE(head);
  // With answerHead off the request reaches the mux, which has no such path. The REST server in
  // the time-out test answers 200 to the same request.
  EXPECT_EQ(head->status, 404) << "HEAD is routed as any request here";
  (*server)->Stop();
}

// The client connects over loopback, the only place these routes answer to. The mux is empty, so
// nothing but the runtime routes can give a 200 here.
TEST(RuntimeRoutes, AnswerLocalCallers) {
  auto mux = std::make_shared<Mux>(1s);
  auto server = RestServer::Start("restAPI", "0", mux, {RuntimeRoutes()});
  ASSERT_TRUE(server) << server.error().Text();
  httplib::Client http("127.0.0.1", (*server)->Port());
  auto index = http.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);
  auto cmdline = http.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // Looks for the name of the test program in its own command line, so renaming the test binary
  // means changing this text.
  EXPECT_NE(cmdline->body.find("cx_boot_gateway_test"), std::string::npos) << cmdline->body;
  auto profile = http.Get("/debug/pprof/profile");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 501);
  // An unknown name under the prefix must not fall back to the index.
  auto none = http.Get("/debug/pprof/nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

}  // namespace
}  // namespace cx_boot::gateway
