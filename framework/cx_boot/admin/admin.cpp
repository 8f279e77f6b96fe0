#include "framework/cx_boot/admin/admin.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/date.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "framework/cx_logger/level.h"

namespace cx_boot::admin {
namespace {

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

constexpr const char* kNotPermitted = "common service is only available for whitelisted IPs.";
constexpr const char* kNoConfig =
    "the configuration reader is missing: the configuration may not have been initialised with cx_config";
constexpr const char* kNoLoggerConfig = "logger config is nil, logger may not initialized with cx_boot";
constexpr const char* kUnknownLevel = "unknown level, should be one of [info, warn,error, dpanic, panic, fatal]";
constexpr const char* kNoBootstrapper = "failed to find cx bootstrapper, system may not started with cx_boot.";
constexpr const char* kReload =
    "Config reloading is automatically supported, please change config file at configs/cx_config.yaml directly.";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool IsLoopback(std::string_view a) {
  if (a == "::1" || a == "localhost") return true;
  in_addr v4{};
  std::string s(a);
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Parses an IPv4 or IPv6 address into 16 bytes (IPv4 as its mapped form) and says how many of
// the leading bits a prefix of the address's own family counts from.
bool ParseIp(std::string_view text, unsigned char (&out)[16], int& familyOffsetBits) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    familyOffsetBits = 96;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    familyOffsetBits = 0;
    return true;
  }
  return false;
}

bool InBlock(std::string_view cidr, std::string_view address) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || p != bitsText.data() + bitsText.size() || bitsText.empty()) return false;
  unsigned char net[16], ip[16];
  int netOffset = 0, ipOffset = 0;
  if (!ParseIp(cidr.substr(0, slash), net, netOffset) || !ParseIp(address, ip, ipOffset)) return false;
  if (bits < 0 || bits > 128 - netOffset) return false;
  // An IPv4 block holds only IPv4 addresses (and their mapped forms); an IPv6 block compares all 128 bits.
  int total = netOffset + bits;
  for (int i = 0; i < total; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Process-wide trim counts: the memory figures of "GC" are the process's, not the call's.
struct TrimStats {
  std::mutex mu;
  uint32_t trims = 0;
  cx_common::WallTime last{};
};
TrimStats& Trims() {
  static TrimStats* t = new TrimStats();
  return *t;
}

::api::MemStats ReadMemStats(std::vector<cx_logger::Field>& fields, const std::string& prefix) {
  struct mallinfo2 mi = mallinfo2();
  uint64_t inUse = (mi.uordblks + mi.hblkhd) >> 20;
  uint64_t fromSystem = (mi.arena + mi.hblkhd) >> 20;
  uint32_t n;
  cx_common::WallTime last;
  {
    std::lock_guard lock(Trims().mu);
    n = Trims().trims;
    last = Trims().last;
  }
  ::api::MemStats s;
  s.set_mem_alloc_mb(inUse);
  s.set_sys_mem_mb(fromSystem);
  s.set_last_gc_timestamp(cx_common::FormatRFC3339(last, {.zone = cx_common::Zone::kLocal}));
  s.set_num_gc(n);
  s.set_num_force_gc(n);
  fields.push_back(cx_logger::Uint(prefix + "MemAllocMB", inUse));
  fields.push_back(cx_logger::Uint(prefix + "SysMemMB", fromSystem));
  fields.push_back(cx_logger::Time(prefix + "LastGCTimestamp", last));
  fields.push_back(cx_logger::Uint(prefix + "NumGC", n));
  fields.push_back(cx_logger::Uint(prefix + "NumForceGC", n));
  return s;
}

void Leaves(const cx_config::ValuePtr& v, const std::string& path, std::vector<std::string>& out) {
  if (v && v->IsMap()) {
    for (const auto& [k, child] : v->AsMap()) Leaves(child, path.empty() ? Lower(k) : path + "." + Lower(k), out);
    return;
  }
  std::string value = ValueText(v);
  if (IsCredentialKey(path) || HoldsCredentials(value)) value = std::string(cx_common::kSecretMask);
  out.push_back(path + ":" + value);
}

cx_config::ValuePtr Lookup(const cx_config::ValuePtr& root, std::string_view dotted) {
  cx_config::ValuePtr v = root;
  while (v) {
    size_t dot = dotted.find('.');
    std::string_view seg = dotted.substr(0, dot);
    if (!v->IsMap()) return nullptr;
    cx_config::ValuePtr next;
    for (const auto& [k, child] : v->AsMap()) {
      if (Lower(k) == Lower(seg)) {
        next = child;
        break;
      }
    }
    v = next;
    if (dot == std::string_view::npos) return v;
    dotted.remove_prefix(dot + 1);
  }
  return nullptr;
}

// The level rule of "Log": one of the seven names sets the shared level.
std::string SetLevel(const cx_logger::LoggerConfig& config, const std::string& name) {
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return kUnknownLevel;
  auto level = cx_logger::ParseLevel(name);
  if (!level) return kUnknownLevel;
  config.level.Set(*level);
  return name;
}

}  // namespace

std::string CallerAddress(std::string_view peer, const std::vector<std::string>& forwardedFor) {
  std::string host;
  if (peer.starts_with("ipv4:")) {
    std::string_view rest = peer.substr(5);
    host = std::string(rest.substr(0, rest.rfind(':')));
  } else if (peer.starts_with("ipv6:")) {
    std::string_view rest = peer.substr(5);
    if (rest.starts_with("[")) {
      size_t close = rest.find(']');
      host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      host = std::string(rest);
    }
  }
  // The in-process channel is reachable from this process only: one of its gateways relays the
  // call (while the server speaks TLS), as a loopback peer would. Every network transport names
  // its peer; the in-process one names none ("unknown"; "inproc" in some releases).
  if (peer == "unknown" || peer == "inproc") host = "127.0.0.1";
  if (host.empty()) return "0.0.0.0";
  if (!IsLoopback(host)) return host;
  // A call relayed by one of the process's own gateways: the gateway appended the address it saw
  // last. Only a loopback address there may be a proxy on this host; its own entries stand
  // before it, and the nearest outside address among them is the caller.
  std::vector<std::string> entries;
  if (!forwardedFor.empty()) {
    std::string_view v = forwardedFor.back();
    for (size_t start = 0;;) {
      size_t comma = v.find(',', start);
      entries.push_back(Trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->empty()) continue;
    if (!IsLoopback(*it)) return *it;
  }
  return "127.0.0.1";
}

bool WhiteListed(const std::vector<std::string>& list, std::string_view address) {
  for (const std::string& entry : list) {
    if (entry == address) return true;
    if (InBlock(entry, address)) return true;
  }
  return false;
}

bool IsCredentialKey(std::string_view dottedPath) {
  for (size_t start = 0;;) {
    size_t dot = dottedPath.find('.', start);
    std::string seg = Lower(dottedPath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    std::string folded;
    for (char c : seg) {
      if (c != '_' && c != '-') folded.push_back(c);
    }
    if (cx_common::IsSecretName(seg) || folded.find("secret") != std::string::npos ||
        folded.find("pwd") != std::string::npos || folded.find("accesskey") != std::string::npos || folded == "ak" ||
        folded == "sk") {
      return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

bool HoldsCredentials(std::string_view value) {
  // scheme://user:password@host: a colon in the part before the first "@" after "://".
  for (size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    std::string_view rest = value.substr(at + 3);
    size_t end = rest.find_first_of("/?# ");
    std::string_view authority = rest.substr(0, end);
    size_t atSign = authority.rfind('@');
    if (atSign != std::string_view::npos && authority.substr(0, atSign).find(':') != std::string_view::npos) return true;
  }
  return cx_common::HoldsSecretPair(value);
}

std::string ValueText(const cx_config::ValuePtr& v) {
  if (!v) return "";
  switch (v->kind()) {
    case cx_config::Value::Kind::Text: return v->AsText();
    case cx_config::Value::Kind::Bool: return v->AsBool() ? "true" : "false";
    case cx_config::Value::Kind::Int: return std::to_string(v->AsInt());
    case cx_config::Value::Kind::Float: {
      char buf[40];
      auto r = std::to_chars(buf, buf + sizeof buf, v->AsFloat());
      return std::string(buf, r.ptr);
    }
    default: return "";
  }
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t whole, uint64_t frac, int digits) {
    std::string out = std::to_string(whole);
    if (frac == 0) return out;
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return out + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fraction(s, frac, 9) + "s";
}

CXCommonService::CXCommonService(std::shared_ptr<const cx_interceptor::ServerChain> chain, Sources sources)
    : chain_(std::move(chain)), sources_(std::move(sources)) {}

grpc::Status CXCommonService::Serve(grpc::ServerContext* sc, const char* method, const char* timer,
                                    const google::protobuf::Message* req, google::protobuf::Message* resp,
                                    const std::function<void(const cx_common::ContextPtr&)>& before, const Body& body) {
  std::string fullMethod = std::string("/api.CXCommonService/") + method;
  return chain_->Unary(sc, fullMethod, req, resp, [&](const cx_common::ContextPtr& ctx) -> grpc::Status {
    ctxzap::AddRequestIdToOutgoingMD(ctx);
    if (before) before(ctx);
    auto event = ctxzap::ExtractEventData(ctx);
    std::vector<std::string> forwarded;
    std::string peer;
    if (sc != nullptr) {
      peer = sc->peer();
      auto range = sc->client_metadata().equal_range("x-forwarded-for");
      for (auto it = range.first; it != range.second; ++it) forwarded.emplace_back(it->second.data(), it->second.size());
    }
    const std::vector<std::string> list = sources_.whiteList ? sources_.whiteList() : std::vector<std::string>{};
    if (!WhiteListed(list, CallerAddress(peer, forwarded))) {
      event->InCCounter("cx_common_service_not_permitted", 1);
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kNotPermitted);
    }
    (void)event->StartTimer(timer);  // a timer of an event that records nothing always "fails"
    grpc::Status st = body(ctx);
    (void)event->EndTimer(timer);
    return st;
  });
}

grpc::Status CXCommonService::GC(grpc::ServerContext* sc, const ::api::GCRequest* req, ::api::GCResponse* resp) {
  return Serve(sc, "GC", "gc", req, resp, nullptr, [&](const cx_common::ContextPtr& ctx) {
    std::vector<cx_logger::Field> fields;
    *resp->mutable_mem_stats_before() = ReadMemStats(fields, "Before_");
    malloc_trim(0);
    {
      std::lock_guard lock(Trims().mu);
      ++Trims().trims;
      Trims().last = cx_common::SystemClock()->WallNow();
    }
    *resp->mutable_mem_stats_after() = ReadMemStats(fields, "After_");
    ctxzap::AddFields(ctx, fields);
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::DumpConfig(grpc::ServerContext* sc, const ::api::DumpConfigRequest* req,
                                         ::api::DumpConfigResponse* resp) {
  return Serve(sc, "DumpConfig", "DumpConfig", req, resp, nullptr, [&](const cx_common::ContextPtr& ctx) {
    cx_config::ValuePtr tree = sources_.config ? sources_.config() : nullptr;
    if (!tree) {
      ctxzap::AddFields(ctx, {cx_logger::String("error", "no configuration reader")});
      ctxzap::ExtractAppLogger(ctx).Warn(kNoConfig);
      resp->set_config(kNoConfig);
      return grpc::Status::OK;
    }
    std::vector<std::string> entries;
    Leaves(tree, "", entries);
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      out += entries[i];
    }
    resp->set_config(out);
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::GetConfig(grpc::ServerContext* sc, const ::api::GetConfigRequest* req,
                                        ::api::GetConfigResponse* resp) {
  return Serve(sc, "GetConfig", "GetConfig", req, resp, nullptr, [&](const cx_common::ContextPtr& ctx) {
    cx_config::ValuePtr tree = sources_.config ? sources_.config() : nullptr;
    if (!tree) {
      ctxzap::AddFields(ctx, {cx_logger::String("error", "no configuration reader")});
      ctxzap::ExtractAppLogger(ctx).Warn(kNoConfig);
      resp->set_name("error");
      resp->set_value(kNoConfig);
      return grpc::Status::OK;
    }
    std::string value = ValueText(Lookup(tree, req->name()));
    if (IsCredentialKey(req->name()) || HoldsCredentials(value)) value = std::string(cx_common::kSecretMask);
    resp->set_name(req->name());
    resp->set_value(value);
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::ReloadConfig(grpc::ServerContext* sc, const ::api::ReloadConfigRequest* req,
                                           ::api::ReloadConfigResponse* resp) {
  return Serve(sc, "ReloadConfig", "ReloadConfig", req, resp, nullptr, [&](const cx_common::ContextPtr&) {
    resp->set_message(kReload);
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::Ping(grpc::ServerContext* sc, const ::api::PingRequest* req, ::api::PongResponse* resp) {
  return Serve(sc, "Ping", "Ping", req, resp, nullptr, [&](const cx_common::ContextPtr&) {
    resp->set_message("pong");
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::Log(grpc::ServerContext* sc, const ::api::LogRequest* req, ::api::LogResponse* resp) {
  const std::string app = Lower(req->app_level()), query = Lower(req->query_level());
  auto fields = [&](const cx_common::ContextPtr& ctx) {
    ctxzap::AddFields(ctx, {cx_logger::String("appLevel", app), cx_logger::String("queryLevel", query)});
  };
  return Serve(sc, "Log", "Log", req, resp, fields, [&](const cx_common::ContextPtr&) {
    if (sources_.appLoggerConfig == nullptr || sources_.queryLoggerConfig == nullptr) {
      resp->set_app_level(kNoLoggerConfig);
      resp->set_query_level(kNoLoggerConfig);
      return grpc::Status::OK;
    }
    resp->set_app_level(SetLevel(*sources_.appLoggerConfig, app));
    resp->set_query_level(SetLevel(*sources_.queryLoggerConfig, query));
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::Info(grpc::ServerContext* sc, const ::api::InfoRequest* req, ::api::InfoResponse* resp) {
  return Serve(sc, "Info", "Info", req, resp, nullptr, [&](const cx_common::ContextPtr& ctx) {
    std::optional<::api::InfoResponse> info = sources_.info ? sources_.info() : std::nullopt;
    if (!info) {
      ctxzap::ExtractEventData(ctx)->InCCounter("cx_common_service_boot_nil", 1);
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNoBootstrapper);
    }
    *resp = std::move(*info);
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::Healthy(grpc::ServerContext* sc, const ::api::HealthyRequest* req,
                                      ::api::HealthyResponse* resp) {
  return Serve(sc, "Healthy", "Healthy", req, resp, nullptr, [&](const cx_common::ContextPtr&) {
    resp->set_healthy(true);
    return grpc::Status::OK;
  });
}

grpc::Status CXCommonService::Help(grpc::ServerContext* sc, const ::api::HelpRequest* req, ::api::HelpResponse* resp) {
  return Serve(sc, "Help", "Help", req, resp, nullptr, [&](const cx_common::ContextPtr&) {
    static const struct {
      const char *name, *description, *usage;
    } kStubs[] = {
        {"info", "Describes service status including RPC and up time and etc.", "GET /v1/cx/info"},
        {"gc", "Trigger GC, it may cause program halt.", "POST /v1/cx/gc"},
        {"config", "Dump current configs in memory.", "GET /v1/cx/config"},
        {"reloadConfig", "Reload config in file.", "POST /v1/cx/reloadConfig"},
        {"getConfig", "Get config with key in memory.", "GET /v1/cx/config/{key}"},
        {"healthy", "Returns healthy status of process, by default, returns true.", "GET /v1/cx/healthy"},
        {"help", "List available stubs in common services.", "GET /v1/cx/help"},
        {"log", "Set logger level for appLogger and queryLogger.",
         "POST /v1/cx/log -d '{\"app_level\":\"info\", \"query_level\":\"debug\"}'"},
        {"ping", "Ping service.", "POST /v1/cx/ping"},
        {"shutdown", "Shutdown service by sending interruption signal.", "POST /v1/cx/shutdown -d '{\"operator\":\"xxx\"}'"},
    };
    for (const auto& s : kStubs) {
      ::api::Stub* stub = resp->add_stubs();
      stub->set_name(s.name);
      stub->set_description(s.description);
      stub->set_usage(s.usage);
    }
    return grpc::Status::OK;
  });
}

}  // namespace cx_boot::admin
