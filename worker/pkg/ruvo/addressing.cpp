#include "worker/pkg/ruvo/addressing.h"

#include <charconv>
#include <mutex>

#include "framework/fennic/safe.h"
#include "worker/tools/tools.h"

namespace worker::ruvo {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_logger::String;

// A whole decimal number that fits 32 signed bits, and nothing else.
std::optional<int32_t> ParseId(std::string_view text) {
  int32_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::mutex processMu;
std::shared_ptr<Addressing> process;  // set by InitRuvo while addressing is on

std::shared_ptr<Addressing> Process() {
  std::lock_guard lock(processMu);
  return process;
}

Error Off() { return Error(ErrorKind::kInvalidArgument, "route-service addressing is off"); }

// No rate can be made of a Qps below 1: every permit would either never wait or wait for ever.
cx_common::Status CheckQps(const conf::RuvoConfig& conf) {
  if (!conf.Open || conf.Qps >= 1) return cx_common::Ok();
  return cx_common::Fail(ErrorKind::kInvalidArgument,
                         "ruvoConf: Qps must be at least 1 when Open is set, got " + std::to_string(conf.Qps));
}

}  // namespace

cx_common::Result<std::shared_ptr<Addressing>> Addressing::Make(conf::RuvoConfig conf, ApiPtr api,
                                                                 cx_logger::Logger log, cx_common::ClockPtr clock) {
  if (auto st = CheckQps(conf); !st) return cx_common::Fail(st.error());
  if (conf.Open && !api) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "ruvoConf: Open without a route-service handle");
  }
  return std::shared_ptr<Addressing>(
      new Addressing(std::move(conf), std::move(api), std::move(log), cx_common::OrSystemClock(std::move(clock))));
}

Addressing::Addressing(conf::RuvoConfig conf, ApiPtr api, cx_logger::Logger log, cx_common::ClockPtr clock)
    : conf_(std::move(conf)), api_(std::move(api)), log_(std::move(log)), clock_(std::move(clock)) {}

cx_common::Result<Addressing::RouteId> Addressing::Route(const std::string& region) const {
  if (!conf_.Open) return cx_common::Fail(Off());
  const std::string normal = tools::NormalizeRegion(region);
  auto it = conf_.RuvoMap.find(normal);
  if (it == conf_.RuvoMap.end()) return cx_common::Fail(ErrorKind::kNotFound, "RegionHasNoRuvoConfig:" + normal);
  const std::string& id = it->second;
  const size_t colon = id.find(':');
  std::optional<int32_t> mod, cmd;
  if (colon != std::string::npos && id.find(':', colon + 1) == std::string::npos) {
    mod = ParseId(std::string_view(id).substr(0, colon));
    cmd = ParseId(std::string_view(id).substr(colon + 1));
  }
  // A part that is no number is refused too: read as 0 it would ask for some other route.
  if (!mod || !cmd) {
    Error e(ErrorKind::kInvalidArgument, "RuvoAddrFormatError, Region:" + normal + ", Addr:" + id);
    log_.Info("GetVaboClientFromRuvoException", {cx_logger::ErrorField(e)});
    return cx_common::Fail(std::move(e));
  }
  return RouteId{*mod, *cmd};
}

std::string Addressing::Admit(const ServerPtr& server) {
  std::string addr = server->String();
  // The first entry of an address stays: its limiter is already shared by the address's clients.
  (void)ruvoIpControl_.LoadOrCompute(addr, [&] {
    auto limiter = std::make_shared<cx_common::RateLimiter>(conf_.Qps, cx_common::RateLimiter::kDefaultSlack, clock_);
    return std::make_shared<const RuvoIpControl>(RuvoIpControl{std::move(limiter), server});
  });  // whether it was there already does not matter here
  return addr;
}

cx_common::Result<std::string> Addressing::GenRuvoAddrByRegion(const std::string& region) {
  auto route = Route(region);
  if (!route) return cx_common::Fail(route.error());
  auto server = api_->GetServerBySid(route->mod, route->cmd);
  if (!server) {
    log_.Error("GetVaboClientFromRuvoException", {cx_logger::ErrorField(server.error())});
    return cx_common::Fail(server.error());
  }
  std::string addr = Admit(*server);
  log_.Info("GenRuvoAddrByRegion Result", {String("region", region), String("ip", fennic::FormatIP((*server)->Ip())),
                                           cx_logger::Int("port", (*server)->Port())});
  return addr;
}

cx_common::Result<std::vector<std::string>> Addressing::GenerateAllByRegion(const std::string& region) {
  auto route = Route(region);
  if (!route) return cx_common::Fail(route.error());
  auto servers = api_->GetServersBySid(route->mod, route->cmd);
  if (!servers) {
    log_.Error("GetVaboClientFromRuvoException", {cx_logger::ErrorField(servers.error())});
    return cx_common::Fail(servers.error());
  }
  std::vector<std::string> addrs;
  for (const ServerPtr& s : *servers) addrs.push_back(Admit(s));
  log_.Info("All GenRuvoAddrByRegion Result", {String("region", region), cx_logger::Strings("addrs", addrs)});
  return addrs;
}

void Addressing::Close() {
  if (api_) api_->Close();
}

bool Addressing::RuvoQpsTake(const std::string& addr) {
  if (!conf_.Open) return true;
  auto control = ruvoIpControl_.Load(addr);
  if (!control) {
    log_.Warn("addr has no control", {String("addr", addr)});
    return false;
  }
  // The background context never ends, so the wait for the slot cannot fail.
  return (*control)->Limiter->Take(cx_common::Background()).has_value();
}

void Addressing::UpdateSvr(const std::string& addr, int32_t code, uint64_t costMs) {
  if (!conf_.Open) return;
  auto control = ruvoIpControl_.Load(addr);
  if (!control) {
    log_.Warn("addr has no control", {String("addr", addr)});
    return;
  }
  if (auto st = (*control)->Svr->StatUpdate(code, costMs); !st) {
    // The call itself is over; only the route service's view of it is lost.
    log_.Warn("UpdateSvr StatUpdate error", {String("addr", addr), cx_logger::ErrorField(st.error())});
  }
}

cx_common::Status InitRuvo(const conf::RuvoConfig& conf, const cx_logger::Logger& log, InitOptions options) {
  // The older registry client's own loggers write files of their own: the worker keeps them
  // quiet, whether addressing is on or not. A refusal leaves them as they were.
  (void)vestrel::api::SetLoggersLevel(vestrel::api::kLoggerLevelOff);
  if (!conf.Open) {
    std::lock_guard lock(processMu);
    process.reset();
    return cx_common::Ok();
  }
  if (auto st = CheckQps(conf); !st) return cx_common::Fail(st.error());
  auto api = options.newApi ? options.newApi() : NewDefaultApi();
  if (!api) return cx_common::Fail(Error(api.error().Kind(), "GetVaboClientFromRuvoException:" + api.error().Text()));
  auto made = Addressing::Make(conf, *std::move(api), log, std::move(options.clock));
  if (!made) return cx_common::Fail(made.error());
  std::lock_guard lock(processMu);
  process = *std::move(made);
  return cx_common::Ok();
}

void CloseRuvo() {
  std::shared_ptr<Addressing> p;
  {
    std::lock_guard lock(processMu);
    p = std::move(process);
    process.reset();
  }
  if (p) p->Close();
}

RouteServicePtr Route() { return Process(); }

cx_common::Result<std::string> GenRuvoAddrByRegion(const std::string& region) {
  auto p = Process();
  if (!p) return cx_common::Fail(Off());
  return p->GenRuvoAddrByRegion(region);
}

cx_common::Result<std::vector<std::string>> GenerateAllByRegion(const std::string& region) {
  auto p = Process();
  if (!p) return cx_common::Fail(Off());
  return p->GenerateAllByRegion(region);
}

bool RuvoQpsTake(const std::string& addr) {
  auto p = Process();
  return !p || p->RuvoQpsTake(addr);
}

void UpdateSvr(const std::string& addr, int32_t code, uint64_t costMs) {
  if (auto p = Process()) p->UpdateSvr(addr, code, costMs);
}

}  // namespace worker::ruvo
