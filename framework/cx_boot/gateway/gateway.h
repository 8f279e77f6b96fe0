// The REST gateway: HTTP requests on a table of routes turned into unary gRPC calls on a local
// gRPC port, and their answers into JSON.
//
// Per request: a deadline (the "Grpc-Timeout" header, else the mux's time-out); the request's
// headers as call metadata under their lower-case names (never Authorization, Cookie,
// Proxy-Authorization, "ignore", the connection's own headers or gRPC's reserved ones);
// "x-forwarded-host" (that header, else Host) and "x-forwarded-for" (the peer address appended
// to any header the request carried); "uber-trace-id" and "lang". A POST body is decoded into
// the request message (field or JSON names, unknown members ignored, an undecodable body is
// InvalidArgument and no call is made); path variables fill their fields. The answer is the
// response in JSON with the schema's field names, every field shown, 64-bit integers as texts
// and absent messages as null; the call's header metadata become response headers of the same
// names. An error is answered with the HTTP status of its gRPC code and the body
// {"error","code","message","details"}.
//
// A Mux is filled before serving and is then safe for concurrent requests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/cx_common/error.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class Channel;
}
namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace cx_boot::gateway {

// One route: an HTTP method and a path pattern ("/v1/cx/config/{name}": a variable takes one
// path segment, no colon in it) to a unary method ("/api.CXCommonService/GetConfig").
struct Route {
  std::string method;
  std::string pattern;
  std::string fullMethod;
};

// The HTTP status of a gRPC code, as REST gateways map them (3 -> 400, 4 -> 504, 7 -> 403, ...).
int HTTPStatusFromCode(int code);
// The metadata key a request header becomes, or "" when the header must not travel.
std::string HeaderToMetadata(const std::string& header);

// The request message of a call, a new `prototype`: `body` (a POST's; "" for other methods)
// decoded into it as JSON (cx_common::pbmask::FromJson), then each path variable into the string
// field of its name. A body that does not decode, a variable without a singular string field or
// one that is not UTF-8 text is an error with a text; the mux answers it InvalidArgument and
// makes no call.
cx_common::Result<std::unique_ptr<google::protobuf::Message>> DecodeRequest(
    const google::protobuf::Message& prototype, std::string_view body, const std::map<std::string, std::string>& vars);

class Mux {
 public:
  explicit Mux(std::chrono::nanoseconds timeout);
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;
  ~Mux();

  // Adds `routes`, each served by a call on a connection to `endpoint` (plain text). Fails for a
  // pattern that does not compile or a method that no linked schema has.
  cx_common::Status Handle(const std::vector<Route>& routes, const std::string& endpoint);
  // The same over a channel of the caller's (e.g. the gRPC server's in-process channel).
  cx_common::Status Handle(const std::vector<Route>& routes, std::shared_ptr<grpc::Channel> channel);
  // Answers one request; a path no route has gets 404, a known path under another method 405.
  void Serve(const httplib::Request& r, httplib::Response& w) const;

 private:
  struct Entry;
  std::chrono::nanoseconds timeout_;
  std::vector<std::shared_ptr<const Entry>> entries_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;
};

// The admin service's nine routes under "/v1/cx/".
std::vector<Route> CXCommonServiceRoutes();

// An HTTP server on "0.0.0.0:<port>" that answers HEAD with an empty 200, serves the plain routes
// its registration functions add, and hands every other request to a mux. A taken port fails at
// once (SO_REUSEPORT is off); port "0" takes a free one.
class RestServer {
 public:
  using HttpHandlerRegFunc = std::function<void(httplib::Server&)>;

  struct Options {
    std::string invalidPort;  // error text before the port when it is no port number
    std::string takenPort;    // error text before the port when it cannot be bound
    bool answerHead = true;   // HEAD gets an empty 200 whatever the path
  };

  // `what` names the server in errors ("restAPI" gives "invalid restAPI HttpPort:%s" and
  // "restAPI http port already in use, port:%s").
  static cx_common::Result<std::unique_ptr<RestServer>> Start(const std::string& what, const std::string& port,
                                                              std::shared_ptr<const Mux> mux,
                                                              const std::vector<HttpHandlerRegFunc>& plain);
  static cx_common::Result<std::unique_ptr<RestServer>> Start(const std::string& port, std::shared_ptr<const Mux> mux,
                                                              const std::vector<HttpHandlerRegFunc>& plain,
                                                              const Options& options);
  // The same server with `handler` in place of a mux (the API-v3 gateway's).
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  static cx_common::Result<std::unique_ptr<RestServer>> Start(const std::string& port, Handler handler,
                                                              const std::vector<HttpHandlerRegFunc>& plain,
                                                              const Options& options);
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;
  ~RestServer();

  int Port() const { return port_; }
  void Stop();

 private:
  RestServer() = default;
  std::unique_ptr<httplib::Server> server_;
  Handler handler_;
  std::thread thread_;
  int port_ = 0;
};

// The swagger server's own routes: "/swagger/<name>.swagger.json" (the admin service's
// description from memory as "cx-common.swagger.json", any other name from the file under
// `jsonDir`) and the UI files of `uiDir` under `webPath`. Paths with a ".." segment are refused,
// so nothing outside the two directories is served; everything else answers 404
// "404 page not found".
struct SwaggerConfig {
  std::string webPath;  // as NormalizeSwaggerWebPath returns it
  std::string jsonDir;
  std::string uiDir;
};
RestServer::HttpHandlerRegFunc SwaggerRoutes(SwaggerConfig config);
// "/sw/" from "sw", "/sw" or "/sw/"; a path of fewer than two characters is refused with
// "swagger web path should not be /".
cx_common::Result<std::string> NormalizeSwaggerWebPath(const std::string& path);
// The admin service's OpenAPI 2.0 description ("cx_common_service", "v1.0.0"): its nine routes
// with their request and response schemas, made from the linked schema.
std::string CXCommonSwaggerJSON();

// Runtime routes under "/debug/pprof/" (index, cmdline, profile, symbol, trace), answered only to
// loopback callers. This runtime has no sampling profiler: profile and trace say so (501); the
// index lists the routes and cmdline gives the command line, NUL-separated.
RestServer::HttpHandlerRegFunc RuntimeRoutes();

}  // namespace cx_boot::gateway
