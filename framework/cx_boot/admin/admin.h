// The admin service "api.CXCommonService" that every process serves on its gRPC port (and, through
// the REST gateway, under "/v1/cx/"): memory trim, configuration dump and lookup, log levels,
// process information, liveness and the list of calls.
//
// Every call is open only to callers on the white list (exact address texts or CIDR blocks).
// The caller is the call's transport peer; a loopback peer stands for the address that one of
// the process's own gateways saw (the last "x-forwarded-for" entry), and a loopback address
// there counts as local only when no proxy forwarded the request to that gateway, so a local
// reverse proxy does not make every outside caller local.
//
// "GC": this runtime has no collector. A forced collection is mapped to the C allocator's trim
// (malloc_trim), which hands freed memory back to the system; "bytes in use" is the allocator's
// in-use count (mallinfo2 uordblks + hblkhd), "bytes from the system" its arena and mapped
// bytes (arena + hblkhd), a collection is a trim, and every trim is a forced one, so num_gc and
// num_force_gc count the trims this process made and last_gc_timestamp is the end of the last
// one (the epoch before any).
//
// The service keeps no state besides those trim counts and is safe for concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/cx_common_service.grpc.pb.h"
#include "framework/cx_config/value.h"
#include "framework/cx_interceptor/chain.h"
#include "framework/cx_logger/config.h"

namespace cx_boot::admin {

// What the calls read, all owned by the process; every source is asked at each call.
struct Sources {
  // The white list ("commonServiceWhiteList").
  std::function<std::vector<std::string>()> whiteList;
  // The configuration file's whole tree; null when no file was loaded.
  std::function<cx_config::ValuePtr()> config;
  // The loggers' settings, whose levels are shared with the built loggers; null when missing.
  const cx_logger::LoggerConfig* appLoggerConfig = nullptr;
  const cx_logger::LoggerConfig* queryLoggerConfig = nullptr;
  // The process's servers and registrations; nothing when the process was not started by the
  // bootstrapper.
  std::function<std::optional<::api::InfoResponse>()> info;
};

// The caller's address: the host of `peer` (gRPC's "ipv4:1.2.3.4:5" / "ipv6:[::1]:5"), "0.0.0.0"
// without one; for a loopback peer, the last address of the "x-forwarded-for" values that is not
// a loopback address (the entries are read from the right, "::1" counting as "127.0.0.1"), or
// "127.0.0.1" when every entry is local.
std::string CallerAddress(std::string_view peer, const std::vector<std::string>& forwardedFor);
// True when `address` equals an entry or lies in an entry's CIDR block.
bool WhiteListed(const std::vector<std::string>& list, std::string_view address);

// A configuration key (a dotted path) whose value is never answered in the clear, and a value
// that holds credentials itself (user:password@ in an address).
bool IsCredentialKey(std::string_view dottedPath);
bool HoldsCredentials(std::string_view value);
// The value as the configuration calls answer it: text as is, booleans, integers in decimal,
// floats in their shortest form; a null, a section or a list gives "".
std::string ValueText(const cx_config::ValuePtr& v);

// "1h2m3.5s", "1m30s", "1.5ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

class CXCommonService final : public ::api::CXCommonService::Service {
 public:
  CXCommonService(std::shared_ptr<const cx_interceptor::ServerChain> chain, Sources sources);

  grpc::Status GC(grpc::ServerContext* sc, const ::api::GCRequest* req, ::api::GCResponse* resp) override;
  grpc::Status DumpConfig(grpc::ServerContext* sc, const ::api::DumpConfigRequest* req,
                          ::api::DumpConfigResponse* resp) override;
  grpc::Status GetConfig(grpc::ServerContext* sc, const ::api::GetConfigRequest* req,
                         ::api::GetConfigResponse* resp) override;
  grpc::Status ReloadConfig(grpc::ServerContext* sc, const ::api::ReloadConfigRequest* req,
                            ::api::ReloadConfigResponse* resp) override;
  grpc::Status Ping(grpc::ServerContext* sc, const ::api::PingRequest* req, ::api::PongResponse* resp) override;
  grpc::Status Log(grpc::ServerContext* sc, const ::api::LogRequest* req, ::api::LogResponse* resp) override;
  grpc::Status Info(grpc::ServerContext* sc, const ::api::InfoRequest* req, ::api::InfoResponse* resp) override;
  grpc::Status Healthy(grpc::ServerContext* sc, const ::api::HealthyRequest* req,
                       ::api::HealthyResponse* resp) override;
  grpc::Status Help(grpc::ServerContext* sc, const ::api::HelpRequest* req, ::api::HelpResponse* resp) override;

 private:
  using Body = std::function<grpc::Status(const cx_common::ContextPtr& ctx)>;
  // The steps every call shares (request id, white list, timer) around `body`.
  grpc::Status Serve(grpc::ServerContext* sc, const char* method, const char* timer, const google::protobuf::Message* req,
                     google::protobuf::Message* resp, const std::function<void(const cx_common::ContextPtr&)>& before,
                     const Body& body);

  std::shared_ptr<const cx_interceptor::ServerChain> chain_;
  Sources sources_;
};

}  // namespace cx_boot::admin
