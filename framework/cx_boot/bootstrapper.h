// The process lifecycle of both services.
//
//   cx_boot::Bootstrapper boot;
//   boot.RegisterAppContext(argc, argv);         // flags, configuration, both loggers
//   boot.RegisterGRPCRegFunc(...);               // the service
//   boot.RegisterQuitter("close backup db", ...);
//   auto quit = boot.Bootstrap();                // servers, registration, "app_status"
//   quit(std::chrono::seconds(2));               // waits for a signal, stops, exits 0
//
// The lists are filled before Bootstrap and only read afterwards; a Bootstrapper is used by the
// entry point's thread alone. A fatal start-up error is logged at fatal level and ends the
// process with exit code 1; nothing else runs then.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_config/cx_config.h"
#include "framework/cxgrpc/utils/tls.h"
#include "framework/cx_interceptor/chain.h"
#include "framework/cx_logger/builder.h"
#include "framework/cx_logger/logger.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace cx_prom {
class PromServer;
}

namespace api {
class InfoResponse;
}

namespace httplib {
class Server;
}

namespace cx_boot::gateway {
class RestServer;
}

namespace cxgrpc::discovery::consul {
class Register;
}

namespace cx_nimbrelapi_v3::nimbrel::v3 {
class ApiServer;
}

namespace cx_boot {

class Bootstrapper;

// Where a service puts its gRPC services: every method runs through Chain().
class GrpcRegistrar {
 public:
  virtual ~GrpcRegistrar() = default;
  virtual std::shared_ptr<const cx_interceptor::ServerChain> Chain() const = 0;
  // The bootstrapper keeps the service alive as long as the server.
  virtual void AddService(std::shared_ptr<grpc::Service> service) = 0;
};

// Puts each service into `services`, its methods to run through `chain`: the bootstrapper's own
// registrar, and that of a server a test or a benchmark builds by hand.
class CollectingRegistrar final : public GrpcRegistrar {
 public:
  CollectingRegistrar(std::shared_ptr<const cx_interceptor::ServerChain> chain,
                      std::vector<std::shared_ptr<grpc::Service>>& services)
      : chain_(std::move(chain)), services_(services) {}
  std::shared_ptr<const cx_interceptor::ServerChain> Chain() const override { return chain_; }
  void AddService(std::shared_ptr<grpc::Service> service) override {
    if (service) services_.push_back(std::move(service));
  }

 private:
  std::shared_ptr<const cx_interceptor::ServerChain> chain_;
  std::vector<std::shared_ptr<grpc::Service>>& services_;
};

using GRPCRegFunc = std::function<void(GrpcRegistrar&)>;
// Adds plain HTTP routes (such as "/candelete") to the REST gateway's server, before the
// gateway's own catch-all routes: `s.Get("/candelete", handler)`.
using HttpHandlerRegFunc = std::function<void(httplib::Server& s)>;
using QuitterFunc = std::function<void()>;
// Waits for a shutdown signal, stops everything and ends the process with exit code 0.
using Quitter = std::function<void(std::chrono::nanoseconds drainingTime)>;

// The process-wide record made once by RegisterAppContext; read-only afterwards.
struct AppContext {
  std::shared_ptr<cx_config::ConfigReader> cxConfigRaw;
  cx_logger::Logger appLogger;
  cx_logger::LoggerConfig appLoggerConfig;
  cx_logger::Logger queryLogger;
  cx_logger::LoggerConfig queryLoggerConfig;
  Bootstrapper* boot = nullptr;
  std::optional<cx_logger::Payload> payloadConfig;          // of the query logger's file
  std::optional<cx_logger::MetadataConfig> metadataConfig;  // of the query logger's file
};
// The process's context; empty loggers (which discard) before RegisterAppContext.
const AppContext& AppCtx();

// The six process fields of start and shutdown records: realm, region, az, domain (the
// environment, "unknown" when unset or empty), local.IP and local.hostname.
std::vector<cx_logger::Field> ProcessFields();

class Bootstrapper {
 public:
  Bootstrapper();
  Bootstrapper(const Bootstrapper&) = delete;
  Bootstrapper& operator=(const Bootstrapper&) = delete;
  ~Bootstrapper();

  // What "-h" says the program is, before the flags (set before RegisterAppContext).
  void SetDescription(std::string description) { description_ = std::move(description); }

  // Parses the command line (exit 0 for -h, 2 for a bad flag), loads the configuration and
  // builds both loggers; a configuration that cannot be loaded ends the process (exit 1).
  // From here on, a crash caught by a background task's guard is logged on the application
  // logger with its stack.
  void RegisterAppContext(int argc, char** argv, std::vector<cx_logger::Option> extraLoggerOptions = {});

  // `name` is how the admin service's Info call lists the function ("" lists it by its place).
  void RegisterGRPCRegFunc(GRPCRegFunc f, std::string name = "");
  // Plain routes of the REST port (only when the REST gateway is enabled); `name` as for gRPC.
  void RegisterHttpHandlerRegFunc(HttpHandlerRegFunc f, std::string name = "");
  // The first registration of a name wins; an empty function is ignored.
  void RegisterQuitter(const std::string& name, QuitterFunc f);
  // The service's own interceptors, innermost in the chain.
  void AddUnaryServerInterceptor(cx_interceptor::UnaryServerInterceptor i);
  // Serves the service's calls only with this shared token in their metadata, or, when it is
  // empty, only from loopback peers (cx_interceptor::auth); the check is outermost in the chain
  // and the start-up log says which rule holds. Without a call, every caller is served.
  void SetAccessToken(std::string token);
  // Serves gRPC over TLS with these PEM files (mutual TLS when a client CA is named); nothing set:
  // plain text. The start-up log says which rule holds; a file that cannot be used ends the
  // process at start-up.
  void SetTls(cxgrpc::utils::ServerTls tls);

  // Builds and starts every server, registers the process, writes the start record.
  Quitter Bootstrap();

  std::chrono::system_clock::time_point GetStartTime() const { return startTime_; }
  std::chrono::nanoseconds GetUpTime() const;
  // The gRPC port actually bound (tests start on port "0").
  int BoundGRPCPort() const { return boundGrpcPort_; }
  // The REST and swagger ports actually bound; 0 without that server.
  int BoundRestPort() const;
  int BoundSwaggerPort() const;
  int BoundNimbrelPort() const;
  // The servers and registrations as the admin service's Info call answers them.
  void FillInfo(::api::InfoResponse* out) const;

 private:
  // `error`, when given, goes into the fatal record's "error" field.
  [[noreturn]] void Abnormal(const std::string& message, const std::string& error = "");
  void StartGRPC(const cx_logger::Logger& fields);
  void StartRestAPI(const cx_logger::Logger& fields);
  // The gateways' connection to this process's gRPC service: the port on the local host in plain
  // text, or, while the server speaks TLS, its in-process channel (which needs no certificate
  // of the gateway's own and is refused to no one).
  std::shared_ptr<grpc::Channel> GatewayChannel(const grpc::ChannelArguments& args) const;
  void StartSwagger(const cx_logger::Logger& fields);
  void StartNimbrelAPI(const cx_logger::Logger& fields);
  // The process-wide tracer and the tracing interceptors; nothing when it cannot be built.
  void InitTracer(const cx_logger::Logger& fields);
  void InitConsul(const cx_logger::Logger& fields);
  void StartConsul(const cx_logger::Logger& fields);
  void InitVestrel(const cx_logger::Logger& fields);
  void StartVestrel(const cx_logger::Logger& fields);
  void StopVestrel(const cx_logger::Logger& fields);
  void StopGRPC(const cx_logger::Logger& fields);
  [[noreturn]] void Quit(std::chrono::nanoseconds drainingTime);

  std::string description_;
  std::vector<GRPCRegFunc> gRPCRegFunc_;
  std::vector<std::string> gRPCRegFuncNames_;
  std::vector<HttpHandlerRegFunc> httpHandlerRegFunc_;
  std::vector<std::string> httpHandlerRegFuncNames_;
  std::vector<cx_interceptor::UnaryServerInterceptor> unaryServerInterceptors_;
  std::optional<std::string> accessToken_;
  cxgrpc::utils::ServerTls tls_;
  std::vector<std::pair<std::string, QuitterFunc>> quitters_;
  std::chrono::system_clock::time_point startTime_;
  std::chrono::steady_clock::time_point startSteady_;

  std::string grpcPort_;
  int boundGrpcPort_ = 0;
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::shared_ptr<const cx_interceptor::ServerChain> serverChain_;
  // The admin service's chain: the same without the access token check, since the admin
  // service is guarded by its white list and reached through the process's own gateways.
  std::shared_ptr<const cx_interceptor::ServerChain> adminChain_;
  std::shared_ptr<grpc::Server> grpcServer_;
  std::unique_ptr<cx_prom::PromServer> promServer_;
  std::string restPort_;
  std::unique_ptr<gateway::RestServer> restServer_;
  std::string swaggerPort_, swaggerPath_, swaggerJSONPath_;
  std::unique_ptr<gateway::RestServer> swaggerServer_;
  std::string nimbrelPort_;
  std::unique_ptr<cx_nimbrelapi_v3::nimbrel::v3::ApiServer> nimbrelApi_;
  std::unique_ptr<gateway::RestServer> nimbrelServer_;
  struct TraceState;
  std::shared_ptr<TraceState> trace_;
  std::string promPort_;
  struct ConsulState;
  std::shared_ptr<ConsulState> consul_;
  struct VestrelState;
  std::shared_ptr<VestrelState> vestrel_;
};

}  // namespace cx_boot
