#include "framework/cx_boot/bootstrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "api/cx_common_service.pb.h"
#include "framework/cx_boot/admin/admin.h"
#include "framework/cx_boot/admin/nimbrel_v3.h"
#include "framework/cx_boot/flags.h"
#include "framework/cx_boot/gateway/gateway.h"
#include "framework/cx_boot/health/health.h"
#include "framework/cx_boot/host.h"
#include "framework/cx_boot/process.h"
#include "framework/cx_boot/settings.h"
#include "framework/cx_boot/tracer.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/date.h"
#include "framework/cx_common/pprof/pprof.h"
#include "framework/cx_common/recover.h"
#include "framework/cx_common/ticker.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/yaml_tree.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "framework/cx_interceptor/panichandler/panichandler.h"
#include "framework/cx_interceptor/tracing/tracing.h"
#include "framework/cx_interceptor/validate/validate.h"
#include "framework/cx_logger/applog.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/server.h"
#include "framework/cx_prom/cx_prom.h"
#include "framework/cxgrpc/discovery/consul/agent_http.h"
#include "framework/cxgrpc/discovery/consul/consul.h"
#include "framework/cxgrpc/discovery/vestrel/register.h"

namespace cx_boot {
namespace {

namespace consul = cxgrpc::discovery::consul;
namespace registry = cxgrpc::discovery::vestrel;
namespace zap = cx_interceptor::logging::zap;

AppContext& MutableAppCtx() {
  static AppContext* ctx = new AppContext();
  return *ctx;
}

int g_signalPipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = write(g_signalPipe[1], &b, 1);
  errno = saved;
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(signo);
  }
}

int PortNumber(const std::string& port) {
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && p == port.data() + port.size() ? n : 0;
}

// Binding first gives the operating system's reason when the port is taken; gRPC only says
// that it could not bind.
cx_common::Status CheckListen(const std::string& port) {
  int n = PortNumber(port);
  if (port.empty() || (n == 0 && port != "0") || n < 0 || n > 65535) {
    return cx_common::Fail("listen tcp: address :" + port + ": invalid port");
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return cx_common::Fail(std::string("listen tcp :") + port + ": socket: " + std::strerror(errno));
  int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(n));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = std::strerror(errno);
    close(s);
    return cx_common::Fail("listen tcp :" + port + ": bind: " + err);
  }
  close(s);
  return cx_common::Ok();
}

// What -h says besides the flags: what the program is and where its configuration comes from.
std::string HelpHeader(const std::string& program, const std::string& description, const std::string& root) {
  std::string name = std::filesystem::path(program).filename().string();
  std::string out = description.empty() ? name + ": a service on the cx framework." : description;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  out += "\n\nConfiguration:\n  -config names the file, by default " + std::string(kDefaultConfigPath) +
         " under the working directory";
  if (!ec) out += "\n    (now " + (std::filesystem::path(cwd) / "configs" / "cx_config.yaml").string() + ")";
  out += ".\n  An empty -config= reads <root>/configs/cx_config.yaml";
  if (!root.empty()) out += "\n    (" + (std::filesystem::path(root) / "configs" / "cx_config.yaml").string() + ")";
  out += ", <root> being the parent of the directory\n    that holds the program.\n"
         "  Settings sit below four levels: realm, domain, region and zone (\"*\" for any).\n"
         "  Logger files named there by relative paths, and the logs they name, are under <root>.\n\n";
  return out;
}

}  // namespace

const AppContext& AppCtx() { return MutableAppCtx(); }

std::vector<cx_logger::Field> ProcessFields() {
  return {cx_logger::String("realm", EnvField("REALM")),       cx_logger::String("region", EnvField("REGION")),
          cx_logger::String("az", EnvField("AZ")),             cx_logger::String("domain", EnvField("DOMAIN")),
          cx_logger::String("local.IP", GetLocalIp()),         cx_logger::String("local.hostname", GetLocalHostname())};
}

struct Bootstrapper::ConsulState {
  std::unique_ptr<consul::Register> reg;
  std::unique_ptr<cx_common::Ticker> retry;
  std::unique_ptr<cx_common::Ticker> ttl;
  std::atomic<bool> registered{false};
};

struct Bootstrapper::VestrelState {
  std::unique_ptr<registry::Registration> registration;
};

struct Bootstrapper::TraceState {
  std::shared_ptr<cx_interceptor::tracing::Tracer> tracer;
};

Bootstrapper::Bootstrapper() = default;
Bootstrapper::~Bootstrapper() = default;

void Bootstrapper::Abnormal(const std::string& message, const std::string& error) {
  cx_logger::Logger l = MutableAppCtx().appLogger;
  if (l.IsNop()) l = cx_logger::NewDevelopment();
  if (error.empty()) {
    l.WithOptions({cx_logger::OnFatal([] {})}).Fatal(message);
  } else {
    l.WithOptions({cx_logger::OnFatal([] {})}).Fatal(message, {cx_logger::String("error", error)});
  }
  (void)l.Sync();
  std::fflush(nullptr);
  std::_Exit(1);
}

void Bootstrapper::RegisterAppContext(int argc, char** argv, std::vector<cx_logger::Option> extraLoggerOptions) {
  std::string program = argc > 0 ? argv[0] : "service";
  auto root = RootPath(program);
  FlagSet flags = ServiceFlags(program);
  flags.SetHeader(HelpHeader(program, description_, root ? *root : std::string()));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.Message().c_str(), flags.Usage().c_str());
      std::exit(2);
    case FlagSet::Outcome::Ok:
      break;
  }
  if (!root) Abnormal("failed to get current directory, shutting down...");
  cx_logger::SetRootPath(*root);
  cx_common::Status st;
  if (const std::string& path = flags.Get("config"); !path.empty()) st = cx_config::InitConfigCXWithFullPath(path);
  else st = cx_config::InitConfigCX(*root);
  if (!st) Abnormal(st.error().Text());

  AppContext& ctx = MutableAppCtx();
  ctx.cxConfigRaw = cx_config::GetViper();
  std::vector<cx_logger::Option> options = extraLoggerOptions;
  options.push_back(cx_logger::AddCaller());
  // Logger files named by relative paths live with the program, wherever it is started from.
  auto underRoot = [&root](std::string path) {
    if (!path.empty() && path[0] != '/') path = (std::filesystem::path(*root) / path).string();
    return path;
  };
  auto app = cx_logger::NewLoggerOrDevelopment(cx_logger::LoggerRole::Application, underRoot(GetAppLoggerConfigPath()), options);
  auto query = cx_logger::NewLoggerOrDevelopment(cx_logger::LoggerRole::Query, underRoot(GetQueryLoggerConfigPath()), options);
  std::vector<cx_logger::Field> appField = {cx_logger::String("application", GetApplicationName())};
  ctx.appLogger = app.logger.With(appField);
  ctx.appLoggerConfig = app.config;
  ctx.queryLogger = query.logger.With(appField);
  ctx.queryLoggerConfig = query.config;
  ctx.payloadConfig = query.payload;
  ctx.metadataConfig = query.metadata;
  ctx.boot = this;
  // The start-up diagnostics hide warnings; a logger file that could not be used must be seen.
  for (const auto* setup : {&app, &query}) {
    if (setup->fellBack) ctx.appLogger.Warn(setup->fallbackWarning);
  }
  for (const std::string& line : CheckFrameworkSettings()) ctx.appLogger.Warn("configuration: " + line);
  // Code below the bootstrapper logs, and the crash guard reports, through the application logger.
  cx_logger::SetAppLogger(ctx.appLogger);
  cx_prom::SetLogger([l = ctx.appLogger](cx_prom::LogLevel level, std::string_view msg) {
    if (level == cx_prom::LogLevel::Error) l.Error(msg);
    else if (level == cx_prom::LogLevel::Warn) l.Warn(msg);
    else l.Info(msg);
  });
}

void Bootstrapper::RegisterGRPCRegFunc(GRPCRegFunc f, std::string name) {
  if (name.empty()) name = "GRPCRegFunc" + std::to_string(gRPCRegFunc_.size() + 1);
  gRPCRegFunc_.push_back(std::move(f));
  gRPCRegFuncNames_.push_back(std::move(name));
}

void Bootstrapper::RegisterHttpHandlerRegFunc(HttpHandlerRegFunc f, std::string name) {
  if (name.empty()) name = "HttpHandlerRegFunc" + std::to_string(httpHandlerRegFunc_.size() + 1);
  httpHandlerRegFunc_.push_back(std::move(f));
  httpHandlerRegFuncNames_.push_back(std::move(name));
}


int Bootstrapper::BoundRestPort() const { return restServer_ ? restServer_->Port() : 0; }

std::shared_ptr<grpc::Channel> Bootstrapper::GatewayChannel(const grpc::ChannelArguments& args) const {
  if (tls_.Enabled()) return grpcServer_->InProcessChannel(args);
  return grpc::CreateCustomChannel("0.0.0.0:" + grpcPort_, grpc::InsecureChannelCredentials(), args);
}

void Bootstrapper::StartRestAPI(const cx_logger::Logger& fields) {
  restPort_ = GetRestfulAPIPort();
  if (restPort_.empty()) Abnormal("failed to register restful API", "invalid restAPI HttpPort:" + restPort_);
  if (restPort_ == grpcPort_) Abnormal("failed to register restful API", "restAPI http port already in use, port:" + restPort_);
  auto mux = std::make_shared<gateway::Mux>(GetRestfulTimeout());
  if (auto st = mux->Handle(gateway::CXCommonServiceRoutes(), GatewayChannel({})); !st) {
    Abnormal("failed to register restful API",
             "failed to register rest API with gRPCPort:" + grpcPort_ + ", httpPort:" + restPort_);
  }
  std::vector<HttpHandlerRegFunc> plain = httpHandlerRegFunc_;
  if (IsRealtimeProfileEnabled()) plain.push_back(gateway::RuntimeRoutes());
  auto server = gateway::RestServer::Start("restAPI", restPort_, std::move(mux), plain);
  if (!server) Abnormal("failed to register restful API", server.error().Text());
  restServer_ = std::move(*server);
  fields.Info("starting restful API service at port:" + restPort_);
}

int Bootstrapper::BoundNimbrelPort() const { return nimbrelServer_ ? nimbrelServer_->Port() : 0; }

void Bootstrapper::StartNimbrelAPI(const cx_logger::Logger& fields) {
  namespace v3 = cx_nimbrelapi_v3::nimbrel::v3;
  const std::string fatal = "failed to register nimbrel API v3";
  const AppContext& app = AppCtx();
  nimbrelPort_ = GetNimbrelAPIPort();
  if (nimbrelPort_.empty()) Abnormal(fatal, "invalid nimbrel api WebPort:" + nimbrelPort_);
  std::vector<v3::Option> opts = {v3::WithLogger(app.queryLogger)};
  if (IsAutoTransEnabled()) opts.push_back(v3::EnableAutoTrans());
  opts.push_back(v3::EnableHeaderForward(IsNimbrelApiHeaderToMetadataEnabled()));
  opts.push_back(v3::WithEnumToString(IsEnumToStringEnabled()));
  if (app.payloadConfig) opts.push_back(v3::WithPayload(app.payloadConfig->Truncate, app.payloadConfig->MaxLength));
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix("nimbrel-api-v3");
  // The empty router behind the gateway answers 404 for every path without actions.
  nimbrelApi_ = v3::NewApiServer(nullptr, opts);
  admin::RegisterCXCommonServiceNimbrelV3ApiConn(*nimbrelApi_, GatewayChannel(args));
  cx_interceptor::tracing::HttpHandler serve = [api = nimbrelApi_.get()](const cx_common::ContextPtr& ctx,
                                                                          const httplib::Request& r, httplib::Response& w) {
    api->ServeHTTP(ctx, r, w);
  };
  if (IsTracerConfigEnabled()) serve = cx_interceptor::tracing::HttpTracingWrapper(std::move(serve), "nimbrel-api-v3");
  auto handler = [serve](const httplib::Request& r, httplib::Response& w) { serve(nullptr, r, w); };
  auto server = gateway::RestServer::Start(nimbrelPort_, handler, {},
                                           {.invalidPort = "invalid nimbrel api WebPort:",
                                            .takenPort = "nimbrel api port already in use, port:",
                                            .answerHead = true});
  // The port was never tested before: a clash shows only here, as the server's own failure.
  if (!server && server.error().Is(cx_common::ErrorKind::kInvalidArgument)) Abnormal(fatal, server.error().Text());
  if (!server) Abnormal("failed to nimbrel api service with err:listen tcp :" + nimbrelPort_ + ": bind: address already in use.");
  nimbrelServer_ = std::move(*server);
  fields.Info("starting nimbrel api service at port:" + nimbrelPort_ + " corespond to gRPCPort:" + grpcPort_);
}

void Bootstrapper::InitTracer(const cx_logger::Logger& fields) {
  if (!IsTracerConfigEnabled()) return;
  std::string addr = TracerAgentAddress(GetTracerConfigJaegerAddress(), GetTracerConfigJaegerAgentStrategy(),
                                        std::getenv("JAEGER_AGENT_HOST"));
  auto tracer = NewTracer(GetApplicationName(), addr);
  if (!tracer) {
    // The process serves on, without the tracing interceptors.
    fields.Error("failed to register trace", {cx_logger::String("error", tracer.error().Text())});
    return;
  }
  trace_ = std::make_shared<TraceState>();
  trace_->tracer = *tracer;
  cx_interceptor::tracing::SetGlobalTracer(*tracer);
  fields.Info("registered jaeger tracer, agent:" + addr);
}

int Bootstrapper::BoundSwaggerPort() const { return swaggerServer_ ? swaggerServer_->Port() : 0; }

void Bootstrapper::StartSwagger(const cx_logger::Logger& fields) {
  const std::string fatal = "failed to register swagger";
  swaggerPort_ = GetSwaggerWebPort();
  if (swaggerPort_.empty()) Abnormal(fatal, "invalid swagger WebPort:" + swaggerPort_);
  if (swaggerPort_ == grpcPort_ || (restServer_ && swaggerPort_ == restPort_)) {
    Abnormal(fatal, "swagger web port already in use, port:" + swaggerPort_);
  }
  swaggerJSONPath_ = GetSwaggerJSONPath();
  if (swaggerJSONPath_.empty()) Abnormal(fatal, "empty swagger json file path");
  auto path = gateway::NormalizeSwaggerWebPath(GetSwaggerWebPath());
  if (!path) Abnormal(fatal, path.error().Text());
  swaggerPath_ = *path;
  auto mux = std::make_shared<gateway::Mux>(GetRestfulTimeout());
  if (auto st = mux->Handle(gateway::CXCommonServiceRoutes(), GatewayChannel({})); !st) {
    Abnormal(fatal, "failed to register swagger with gRPCPort:" + grpcPort_ + ", webPort:" + swaggerPort_);
  }
  auto routes = gateway::SwaggerRoutes({.webPath = swaggerPath_, .jsonDir = swaggerJSONPath_, .uiDir = "./assets/swagger-ui"});
  auto server = gateway::RestServer::Start(swaggerPort_, std::move(mux), {routes},
                                           {.invalidPort = "invalid swagger WebPort:",
                                            .takenPort = "swagger web port already in use, port:",
                                            .answerHead = false});
  if (!server) Abnormal(fatal, server.error().Text());
  swaggerServer_ = std::move(*server);
  fields.Info("starting swagger service at port:" + swaggerPort_ + ", path:" + swaggerPath_);
}

void Bootstrapper::FillInfo(::api::InfoResponse* out) const {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  ::api::BasicInfo* basic = out->mutable_basic_info();
  basic->set_application_name(GetApplicationName());
  basic->set_start_time(cx_common::FormatRFC3339(startTime_, {.zone = cx_common::Zone::kLocal}));
  basic->set_up_time(admin::DurationText(GetUpTime()));
  basic->set_realm(env("REALM"));
  basic->set_region(env("REGION"));
  basic->set_az(env("AZ"));
  basic->set_domain(env("DOMAIN"));
  if (grpcServer_) {
    ::api::GRPCInfo* g = out->add_grpc_infos();
    g->set_port(grpcPort_);
    for (const auto& n : gRPCRegFuncNames_) g->add_reg_func(n);
    g->add_reg_func("RegisterCXCommonServiceServer");
  }
  if (restServer_) {
    ::api::RestAPIInfo* r = out->add_rest_api_infos();
    r->set_http_port(restPort_);
    r->set_grpc_port(grpcPort_);
    r->add_reg_func("RegisterCXCommonServiceHandlerFromEndpoint");
    for (const auto& n : httpHandlerRegFuncNames_) r->add_reg_func(n);
    r->set_trace_enalbed(IsTracerConfigEnabled());
  }
  if (nimbrelServer_) {
    ::api::NimbrelAPIInfo* n = out->add_nimbrel_api_infos();
    n->set_nimbrel_port(nimbrelPort_);
    n->set_grpc_port(grpcPort_);
    n->add_reg_func("RegisterCXCommonServiceNimbrelV3ApiFromEndpoint");
  }
  if (swaggerServer_) {
    ::api::SwaggerInfo* sw = out->mutable_swagger_info();
    sw->set_web_port(swaggerPort_);
    sw->set_web_path(swaggerPath_);
    sw->set_grpc_port(grpcPort_);
    sw->add_reg_func("RegisterCXCommonServiceHandlerFromEndpoint");
    sw->set_json_path(swaggerJSONPath_);
    sw->set_trace_enabled(IsTracerConfigEnabled());
  }
  if (promServer_) {
    out->mutable_prom_info()->set_port(promPort_);
    out->mutable_prom_info()->set_path(GetPromPath());
  }
  if (consul_ && consul_->reg) {
    const auto& r = *consul_->reg;
    ::api::ConsulInfo* c = out->mutable_consul_info();
    c->set_consul_addr(GetConsulAddress());
    c->set_service_addr(r.ServiceAddr);
    c->set_service_name(r.ServiceName);
    c->set_service_port(std::to_string(r.ServicePort));
    for (const auto& t : r.Tags) c->add_service_tags(t);
    c->set_hc(r.HealthCheckEnable);
    c->set_hc_target(GetHealthCheckTarget());
    c->set_hc_type(GetHealthCheckType());
  }
}

void Bootstrapper::RegisterQuitter(const std::string& name, QuitterFunc f) {
  if (!f) return;
  for (const auto& [n, q] : quitters_) {
    if (n == name) return;
  }
  quitters_.emplace_back(name, std::move(f));
}

void Bootstrapper::AddUnaryServerInterceptor(cx_interceptor::UnaryServerInterceptor i) {
  unaryServerInterceptors_.push_back(std::move(i));
}

void Bootstrapper::SetAccessToken(std::string token) { accessToken_ = std::move(token); }

void Bootstrapper::SetTls(cxgrpc::utils::ServerTls tls) { tls_ = std::move(tls); }

std::chrono::nanoseconds Bootstrapper::GetUpTime() const { return cx_common::SystemClock()->Now() - startSteady_; }

void Bootstrapper::StartGRPC(const cx_logger::Logger& fields) {
  const AppContext& app = AppCtx();
  grpcPort_ = GetGRPCPort();
  if (auto st = CheckListen(grpcPort_); !st) Abnormal(st.error().Text());
  InitTracer(fields);

  // Call logger options: the defaults, then what the query logger's file and the configuration ask.
  std::vector<zap::Option> opts = zap::CxServerOpts();
  if (app.payloadConfig && app.payloadConfig->Truncate) {
    opts.push_back(zap::WithCxLogPayloadDecider([](const std::string&, const grpc::Status&) {
      return AppCtx().payloadConfig && AppCtx().payloadConfig->Truncate;
    }));
    opts.push_back(zap::WithCxLogPayloadSize([](const std::string&, const grpc::Status&) -> int64_t {
      return AppCtx().payloadConfig ? AppCtx().payloadConfig->MaxLength : 0;
    }));
  }
  if (app.metadataConfig) {
    opts.push_back(zap::WithCxNeedLogMetadatas([] {
      return AppCtx().metadataConfig ? AppCtx().metadataConfig->NeedLogMetadata : std::vector<std::string>{};
    }));
  }
  if (!GetAllowTransmissionMetadataList().empty()) {
    opts.push_back(zap::WithCxAllowTransmitMetadatas([] { return GetAllowTransmissionMetadataList(); }));
  }
  cx_interceptor::panichandler::InstallPanicHandler(cx_interceptor::panichandler::LogPanicWithStackTrace);
  std::vector<cx_interceptor::UnaryServerInterceptor> chain = {
      cx_interceptor::validate::UnaryServerInterceptor(),
      zap::CxUnaryServerInterceptor(app.queryLogger, app.appLogger, opts),
      cx_interceptor::panichandler::UnaryServerInterceptor(),
      cx_nimbrelapi_v3::nimbrel::v3::UnaryServerInterceptor(),
  };
  // Tracing is outermost: every call the process serves gets its span.
  if (trace_ && trace_->tracer) chain.insert(chain.begin(), cx_interceptor::tracing::CxTraceUnaryServerInterceptor(trace_->tracer));
  adminChain_ = std::make_shared<const cx_interceptor::ServerChain>(chain);
  // A stranger is turned away before anything else looks at the call, validation included.
  if (accessToken_) {
    fields.Info(cx_interceptor::auth::Describe(*accessToken_));
    chain.insert(chain.begin(), cx_interceptor::auth::UnaryServerInterceptor(*accessToken_));
  }
  chain.insert(chain.end(), unaryServerInterceptors_.begin(), unaryServerInterceptors_.end());
  serverChain_ = std::make_shared<const cx_interceptor::ServerChain>(std::move(chain));

  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);  // a taken port must fail, not be shared
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
  auto ms = [](std::chrono::seconds s) { return static_cast<int>(std::min<int64_t>(s.count() * 1000, INT32_MAX)); };
  // Zero means no limit, as for the settings' readers.
  if (auto v = GetMaxConnectionIdle(); v.count() > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, ms(v));
  if (auto v = GetMaxConnectionAge(); v.count() > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, ms(v));
  if (auto v = GetMaxConnectionAgeGrace(); v.count() > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, ms(v));
  auto creds = cxgrpc::utils::ServerCredentials(tls_);
  if (!creds) Abnormal("failed to start gRPC service with err:" + creds.error().Text());
  fields.Info(cxgrpc::utils::Describe(tls_));
  builder.AddListeningPort("0.0.0.0:" + grpcPort_, *creds, &boundGrpcPort_);

  CollectingRegistrar registrar(serverChain_, services_);
  for (const auto& f : gRPCRegFunc_) f(registrar);
  // Only a Consul entry that checks this very port gets the health service.
  if (consul_ && consul_->reg->HealthCheckEnable && std::to_string(consul_->reg->ServicePort) == grpcPort_) {
    fields.Info("registering gRPC health check gRPCPort: " + grpcPort_);
    services_.push_back(NewHealthChecker());
  }
  // The admin service comes last, on every process.
  admin::Sources sources;
  sources.whiteList = [] { return GetCommonServiceWhiteList(); };
  sources.config = [] {
    const auto& reader = AppCtx().cxConfigRaw;
    return reader ? reader->AllSettings() : nullptr;
  };
  sources.appLoggerConfig = &app.appLoggerConfig;
  sources.queryLoggerConfig = &app.queryLoggerConfig;
  sources.info = [this]() -> std::optional<::api::InfoResponse> {
    ::api::InfoResponse info;
    FillInfo(&info);
    return info;
  };
  services_.push_back(std::make_shared<admin::CXCommonService>(adminChain_, std::move(sources)));
  for (const auto& s : services_) builder.RegisterService(s.get());
  grpcServer_ = std::shared_ptr<grpc::Server>(builder.BuildAndStart());
  if (!grpcServer_ || boundGrpcPort_ == 0) Abnormal("failed to start gRPC service with err:could not serve port " + grpcPort_ + ".");
  fields.Info("starting gRPC service at port:" + grpcPort_);
}

void Bootstrapper::InitConsul(const cx_logger::Logger& fields) {
  std::string addr = GetConsulAddress();
  std::string name = GetApplicationName();
  int port = PortNumber(GetGRPCPort());
  cx_common::Status st;
  if (addr.empty()) st = cx_common::Fail("empty consul address");
  else if (name.empty()) st = cx_common::Fail("empty service name");
  else if (port < 1 || port > 65535) st = cx_common::Fail("invalid service port:" + std::to_string(port));
  std::optional<consul::HealthCheckConfig> hc;
  if (IsHealthCheckEnabled()) {
    hc = consul::HealthCheckConfig{true, GetHealthCheckType(), GetHealthCheckTarget(), GetConsulDeregisterAfter(),
                                   GetConsulHealthCheckInterval()};
  }
  auto state = std::make_shared<ConsulState>();
  if (st) {
    consul::SetDefaultAgentClientFactory([](const consul::ClientConfig& c) -> cx_common::Result<std::shared_ptr<consul::AgentClient>> {
      return consul::NewHttpAgentClient(c);
    });
    auto reg = consul::NewConsulRegister(addr, "localhost", name, port, GetServiceTags(), hc);
    if (!reg) st = cx_common::Fail("failed register service to consul:" + reg.error().Text());
    else state->reg = std::move(*reg);
  }
  if (!st) {
    fields.Error("failed to register consul", {cx_logger::ErrorField(st.error())});
    return;
  }
  consul_ = state;
}

void Bootstrapper::InitVestrel(const cx_logger::Logger& fields) {
  std::string name = GetApplicationName();
  std::string token = GetVestrelServiceToken();
  int port = PortNumber(GetGRPCPort());
  cx_common::Status st = registry::CheckRegistration(name, token, port);
  auto state = std::make_shared<VestrelState>();
  if (st) {
    auto reg = registry::NewRegister(registry::NamespaceForDomain(std::getenv("DOMAIN")), name, token, GetLocalIp(),
                                     port, registry::DefaultProviderFactory());
    if (!reg) st = cx_common::Fail(reg.error());
    else state->registration = std::make_unique<registry::Registration>(std::move(*reg));
  }
  if (!st) {
    fields.Error("failed to register vestrel", {cx_logger::ErrorField(st.error())});
    return;
  }
  vestrel_ = state;
}

void Bootstrapper::StartVestrel(const cx_logger::Logger& fields) {
  fields.Info("registering service to default vestrel");
  // A refused registration starts no heartbeat.
  if (auto st = vestrel_->registration->Start(); !st) {
    fields.Error("registering service to default vestrel err:" + st.error().Text());
  }
}

void Bootstrapper::StopVestrel(const cx_logger::Logger& fields) {
  // The heartbeat ends before the deregistration (see Registration::Stop).
  if (auto st = vestrel_->registration->Stop(); !st) {
    fields.Warn("failed to deregister vestrel service with err:" + st.error().Text());
  } else {
    fields.Info("deregister vestrel service successfully");
  }
}

void Bootstrapper::StartConsul(const cx_logger::Logger& fields) {
  std::shared_ptr<ConsulState> state = consul_;
  fields.Info("registering service to consul:" + GetConsulAddress());
  auto attempt = [state, fields] {
    if (state->registered.load()) return;
    if (auto r = state->reg->RegisterService(); !r) {
      fields.Error("registering service to consul err:" + r.error().Text());
      return;
    }
    state->registered.store(true);
    fields.Info("registered service to consul");
  };
  attempt();
  // A registration the agent refused, or an agent that was down, is tried again in the
  // background instead of leaving the process unregistered for its whole life.
  auto retry = std::chrono::seconds(5);
  if (auto v = cx_config::Get("consulRetryInterval")) retry = std::max(cx_config::ToSeconds(v), std::chrono::seconds(1));
  state->retry = std::make_unique<cx_common::Ticker>(cx_common::Background(), retry, attempt,
                                                     cx_common::Ticker::Options{.name = "consul registration"});
  if (state->reg->HealthCheckEnable && cx_config::AsciiLower(state->reg->HealthCheckType) == "ttl") {
    // The agent turns a TTL check critical 5 s after its last pass: report one every 2 s.
    state->ttl = std::make_unique<cx_common::Ticker>(
        cx_common::Background(), std::chrono::seconds(2),
        [state] {
          if (state->registered.load()) (void)state->reg->client->Put("/v1/agent/check/pass/" + state->reg->CheckID, "");
        },
        cx_common::Ticker::Options{.name = "consul ttl"});
  }
}

Quitter Bootstrapper::Bootstrap() {
  startTime_ = cx_common::SystemClock()->WallNow();
  startSteady_ = cx_common::SystemClock()->Now();
  const AppContext& app = AppCtx();
  std::vector<cx_logger::Field> pf = ProcessFields();
  pf.push_back(cx_logger::String("application", GetApplicationName()));
  cx_logger::Logger fields = app.appLogger.With(pf);

  if (IsPromEnabled()) {
    promPort_ = GetPromPort();
    if (promPort_.empty()) Abnormal("failed to register prometheus client: invalid prometheus port:" + promPort_);
    if (promPort_ == GetGRPCPort()) Abnormal("failed to register prometheus client: port already in use, port:" + promPort_);
  }

  if (IsProfileEnabled()) {
    auto profile = std::make_shared<cx_common::pprof::PerformanceProfile>();
    if (auto st = profile->InitProfile({}); !st) Abnormal("failed to initialize profile", st.error().Text());
    RegisterQuitter("profileCollection", [profile] { profile->FinishProfile(); });
  }
  if (IsConsulEnabled()) InitConsul(fields);
  if (IsVestrelEnabled()) InitVestrel(fields);

  StartGRPC(fields);
  if (IsRestfulAPIEnabled()) StartRestAPI(fields);
  if (IsNimbrelAPIEnabled()) StartNimbrelAPI(fields);
  if (IsSwaggerEnabled()) StartSwagger(fields);
  if (IsPromEnabled()) {
    fields.Info("starting prometheus service at port:" + promPort_ + ", path:" + GetPromPath());
    promServer_ = cx_prom::StartProm(promPort_, GetPromPath());
  }
  if (consul_) StartConsul(fields);
  if (vestrel_) StartVestrel(fields);

  std::vector<cx_logger::Field> start = ProcessFields();
  start.push_back(cx_logger::Time("app_start_time", startTime_));
  start.push_back(cx_logger::String("action", "start"));
  start.push_back(cx_logger::String("application", GetApplicationName()));
  app.queryLogger.Info("app_status", start);

  // The handlers are installed here, when the quitter subscribes: a signal that comes earlier
  // takes its default action.
  if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC) != 0) Abnormal("failed to create the signal pipe");
  return [this](std::chrono::nanoseconds drainingTime) { Quit(drainingTime); };
}

void Bootstrapper::StopGRPC(const cx_logger::Logger& fields) {
  if (!grpcServer_) return;
  // Handlers waiting on their contexts return now; the others get the grace period, after
  // which gRPC cancels their calls. A handler that ignores both still must not hold the
  // process: past the grace (and a second for the cancellations to land) shutdown goes on.
  if (serverChain_) serverChain_->Stop();
  if (adminChain_) adminChain_->Stop();
  auto grace = GetGRPCShutdownGrace();
  auto deadline = cx_common::SystemClock()->WallNow() + grace;
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([server = grpcServer_, deadline, stopped] {
    server->Shutdown(deadline);
    stopped->set_value();
  }).detach();
  if (done.wait_until(deadline + std::chrono::seconds(1)) == std::future_status::ready) {
    fields.Info("shutdown gRPC server at port:" + grpcPort_ + " successfully");
    return;
  }
  int running = (serverChain_ ? serverChain_->InFlight() : 0) + (adminChain_ ? adminChain_->InFlight() : 0);
  fields.Warn("failed to shutdown gRPC server at port:" + grpcPort_ + " gracfully with err:" + std::to_string(running) +
              " calls still running after " + cx_logger::FormatGoDuration(grace) + "; going on without them");
}

void Bootstrapper::Quit(std::chrono::nanoseconds drainingTime) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaction(s, &sa, nullptr);
  int signo = 0;
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(g_signalPipe[0], &b, 1);
    if (n == 1) {
      signo = b;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Only the first signal counts: later ones land in the pipe and are never read.
  const AppContext& app = AppCtx();
  std::vector<cx_logger::Field> pf = ProcessFields();
  pf.push_back(cx_logger::String("application", GetApplicationName()));
  cx_logger::Logger fields = app.appLogger.With(pf);
  std::string signal = SignalName(signo);
  fields.Info("caught shutdown signal:" + signal + ".");

  // Callers that find this instance through the registry stop being sent here before the servers
  // stop taking calls.
  if (vestrel_) StopVestrel(fields);
  // gRPC takes no new calls and finishes the ones in flight before any quitter closes what the
  // handlers write to (the lister's stores): a call answered after its store closed would be lost.
  if (restServer_) {
    restServer_->Stop();
    fields.Info("shutdown restful API service at port:" + restPort_);
  }
  if (swaggerServer_) {
    swaggerServer_->Stop();
    fields.Info("shutdown swagger service at port:" + swaggerPort_);
  }
  if (nimbrelServer_) {
    nimbrelServer_->Stop();
    fields.Info("shutdown nimbrel API server at port:" + nimbrelPort_ + " successfully");
  }
  StopGRPC(fields);
  if (trace_ && trace_->tracer) trace_->tracer->Close();  // the spans of the last calls go out
  for (const auto& [name, f] : quitters_) {
    cx_common::RunWithRecover("quitter " + name, f);
    fields.Info("shutdown quitter:" + name + " successfully");
  }
  if (consul_) {
    consul_->retry.reset();
    consul_->ttl.reset();
  }
  if (promServer_) {
    // The serving task logs "failed to serving, http: Server closed" as it ends.
    promServer_->Shutdown();
    fields.Info("shutdown prometheus server at port:" + promPort_ + " successfully");
  }
  app.appLogger.Info("wait for " + cx_logger::FormatGoDuration(drainingTime) + " draining requests.");
  std::this_thread::sleep_for(drainingTime);

  std::vector<cx_logger::Field> rec = ProcessFields();
  rec.push_back(cx_logger::Duration("app_lifetime_sec", GetUpTime()));
  rec.push_back(cx_logger::Time("app_start_time", startTime_));
  rec.push_back(cx_logger::Time("app_end_time", cx_common::SystemClock()->WallNow()));
  rec.push_back(cx_logger::String("action", "shutdown"));
  rec.push_back(cx_logger::String("signal", signal));
  rec.push_back(cx_logger::String("application", GetApplicationName()));
  app.queryLogger.Info("app_status", rec);
  (void)app.appLogger.Sync();
  (void)app.queryLogger.Sync();
  std::fflush(nullptr);
  // Background tasks are not awaited: leave without running static destructors under them.
  std::_Exit(0);
}

}  // namespace cx_boot
