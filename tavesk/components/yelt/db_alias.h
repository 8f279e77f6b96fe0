// Database aliases: the named databases the ORM works on, their registry, and the database
// address DbConfig, whose GetFullUrl makes a MySQL connection text from a host and port or from a
// route lookup.
//
// The registry is safe for concurrent use (a reader/writer lock); a registered alias record is
// shared by everything that looks it up and does not change. A DbConfig is not: GetFullUrl writes
// its defaults into the record, so one record is used by one task at a time, or its first call
// happens before it is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace tavesk::components::yelt {

// The address of a MySQL database: found by host and port ("ip", the default) or through the
// route client ("ruvo", by Modid and Cmdid).
class DbConfig {
 public:
  std::string DNSType;  // "ip" or "ruvo"; empty means "ip"
  std::string DbName;
  std::string Host;
  int Port = 0;  // 0 means 3306 ("ip" only)
  std::string UserName;
  std::string Password;
  int Modid = 0;
  int Cmdid = 0;
  int MaxIdle = 0;
  int MaxOpen = 0;
  // Connection parameters after the "?"; empty means "timeout=2s&charset=utf8&loc=Asia%2FShanghai".
  std::string Args;

  // The connection text "user:password@tcp(host:port)/db?args". It fills the defaults into the
  // record (Args, DNSType, and for "ip" Port). For "ip" the text is made once and then returned
  // unchanged, whatever fields change afterwards; for "ruvo" every call looks the server up again
  // and may give another one, and a failed lookup's error comes back unchanged. Any other DNSType
  // (the match is exact: "IP" is not "ip") is refused.
  //
  // The password may hold any character (the text's reader takes it up to the last "@tcp(").
  // A user name holding ":" or "@", a host (given or looked up) or database name holding "/",
  // "?", "(", ")" or "@", and parameters holding "@tcp(" are refused, naming the field but not
  // its value: such text would make the connection go to another host or database.
  cx_common::Result<std::string> GetFullUrl();

 private:
  std::string fullUrl;
};

// What a route lookup answers: a server's address text and port.
struct RouteAddress {
  std::string host;
  uint16_t port = 0;
};
using RouteLookup = std::function<cx_common::Result<RouteAddress>(int64_t modid, int64_t cmdid)>;
// The lookup GetFullUrl asks for "ruvo": the route binding's GetRoute, unless replaced (tests
// give their own; null restores the binding's). Set at start only, like the switches.
void SetRouteLookup(RouteLookup lookup);

// One named database.
struct alias {
  std::string Name;
  DriverType Driver = DriverType{0};
  // The SQL access layer's driver name (for example "mysql").
  std::string DriverName;
  std::string DataSource;
  int MaxIdleConns = 0;
  int MaxOpenConns = 0;
  std::optional<sqldb::DB> DB;
  const dbBaser* DbBaser = nullptr;
  // The zone in which times are written to and read from this database.
  sqldb::TimeZone TZ;
  // The database's default table engine (MySQL-protocol databases; empty for the others).
  std::string Engine;
  // The address the alias was made from, if any.
  std::shared_ptr<const DbConfig> Conf;
};

// The registry of aliases by name.
class _dbCache {
 public:
  // Adds `al` under `name`; false when the name is taken (the registry then keeps the first).
  bool add(const std::string& name, std::shared_ptr<const alias> al);
  // The alias registered under `name`, or null. Never creates an entry.
  std::shared_ptr<const alias> get(std::string_view name) const;

 private:
  mutable std::shared_mutex mux;
  std::map<std::string, std::shared_ptr<const alias>, std::less<>> cache;
};

// Lives as long as the process: nothing is torn down, not even at exit.
extern _dbCache& dataBaseCache;

// A handle on an alias by its name.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string Name() const = 0;
  virtual DriverType Type() const = 0;
};

class driver final : public Driver {
 public:
  explicit driver(std::string name) : name_(std::move(name)) {}
  // The alias name.
  std::string Name() const override { return name_; }
  // The driver type of the registered alias of that name; 0 when none is registered.
  DriverType Type() const override;

 private:
  std::string name_;
};

// Registers the alias `aliasName` on a database opened by the SQL access layer's driver
// `driverName` (one of `drivers`) on `dataSource`: opens it and pings it, applies the pool limits
// (maxIdle idle connections, at most maxOpen open ones; 0 or less: no limit on open ones), and
// fills the record: Driver and DbBaser by the driver name, TZ `tz` or DefaultTimeLoc, and for
// "mysql" and "tidb" Engine, the server's default table engine. A replica of alias A is
// registered as "A-slave".
//
// A taken name, an unknown driver name, a failed open or ping or a failed engine query is an
// error (the data source in it masked, never the password); nothing is registered then.
cx_common::Status RegisterDataBase(std::string_view aliasName, std::string_view driverName, std::string_view dataSource,
                                   int maxIdle, int maxOpen, std::optional<sqldb::TimeZone> tz = std::nullopt);

}  // namespace tavesk::components::yelt
