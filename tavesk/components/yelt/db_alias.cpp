/*
 * Builds the MySQL connection text for a database address and keeps the process's named database
 * records. DbConfig::GetFullUrl fills in defaults, checks the fields that could break the text
 * apart, and has connText join them with either the configured host or one from the current route
 * lookup. That lookup sits in a static slot which SetRouteLookup replaces without a lock, so it
 * must be set before other threads ask for addresses. The registry has its own lock: add takes it
 * exclusively and get shares it, and driver::Type reads through get on each call.
 */
#include "tavesk/components/yelt/db_alias.h"

#include <mutex>
#include <utility>

#include "tavesk/components/nameservice/ruvo/cruvo.h"

namespace tavesk::components::yelt {
namespace {

constexpr std::string_view kDefaultArgs = "timeout=2s&charset=utf8&loc=Asia%2FShanghai";

cx_common::Result<RouteAddress> bindingLookup(int64_t modid, int64_t cmdid) {
  RouteAddress addr;
  if (auto st = cruvo::GetRoute(modid, cmdid, addr.host, addr.port); !st) return cx_common::Fail(st.error());
  return addr;
}

// The slot is a function-local static made on first use, so a caller running during another file's
// static initialization still finds bindingLookup in it.
RouteLookup& routeLookup() {
  static RouteLookup lookup = bindingLookup;
  return lookup;
}

// Refuses a field that holds one of `chars`, naming the field only: the value may be private.
cx_common::Status refuseChars(std::string_view field, std::string_view value, std::string_view chars,
                              std::string_view shown) {
  if (value.find_first_of(chars) == std::string_view::npos) return cx_common::Ok();
  return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                         std::string("DbConfig ") + std::string(field) + " may not hold " + std::string(shown));
}

constexpr std::string_view kPlaceChars = "/?()@";
constexpr std::string_view kPlaceShown = "\"/\", \"?\", \"(\", \")\" or \"@\"";

// user:password@tcp(host:port)/db?args, the form the MySQL driver reads.
std::string connText(const DbConfig& c, std::string_view host, int port) {
  std::string s;
  // The fixed marks take 10 characters and a port such as 3306 takes 4, so the 20 extra ones keep
  // the string from growing while it is built.
  s.reserve(c.UserName.size() + c.Password.size() + host.size() + c.DbName.size() + c.Args.size() + 20);
  s += c.UserName;
  s += ':';
  s += c.Password;
  s += "@tcp(";
  s += host;
  s += ':';
  s += std::to_string(port);
  s += ")/";
  s += c.DbName;
  s += '?';
  s += c.Args;
  return s;
}

}  // namespace

void SetRouteLookup(RouteLookup lookup) { routeLookup() = lookup ? std::move(lookup) : RouteLookup(bindingLookup); }

cx_common::Result<std::string> DbConfig::GetFullUrl() {
  if (Args.empty()) Args = kDefaultArgs;
  if (DNSType.empty()) DNSType = "ip";
  if (DNSType != "ip" && DNSType != "ruvo") {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "not support db protocol type " + DNSType);
  }
  if (DNSType == "ip") {
    if (Port == 0) Port = 3306;
    // The stored text returns ahead of the field checks, because the fields it was made from
    // passed them before it was stored.
    if (!fullUrl.empty()) return fullUrl;
  }
  if (auto st = refuseChars("UserName", UserName, ":@", "\":\" or \"@\""); !st) return cx_common::Fail(st.error());
  if (auto st = refuseChars("DbName", DbName, kPlaceChars, kPlaceShown); !st) return cx_common::Fail(st.error());
  if (Args.find("@tcp(") != std::string::npos) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "DbConfig Args may not hold \"@tcp(\"");
  }
  if (DNSType == "ip") {
    if (auto st = refuseChars("Host", Host, kPlaceChars, kPlaceShown); !st) return cx_common::Fail(st.error());
    fullUrl = connText(*this, Host, Port);
    return fullUrl;
  }
  auto addr = routeLookup()(Modid, Cmdid);
  if (!addr) return cx_common::Fail(addr.error());
  if (auto st = refuseChars("route lookup's host", addr->host, kPlaceChars, kPlaceShown); !st) {
    return cx_common::Fail(st.error());
  }
  return connText(*this, addr->host, addr->port);
}

// ---- the registry -----------------------------------------------------------------------------

bool _dbCache::add(const std::string& name, std::shared_ptr<const alias> al) {
  std::unique_lock lock(mux);
  return cache.emplace(name, std::move(al)).second;
}

std::shared_ptr<const alias> _dbCache::get(std::string_view name) const {
  std::shared_lock lock(mux);
  auto it = cache.find(name);
  return it == cache.end() ? nullptr : it->second;
}

DriverType driver::Type() const {
  auto al = dataBaseCache.get(name_);
  return al ? al->Driver : DriverType{0};
}

}  // namespace tavesk::components::yelt
