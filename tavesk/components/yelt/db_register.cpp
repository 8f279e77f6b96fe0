// Registration of aliases on databases opened through the SQL access layer.
#include <memory>
#include <string>
#include <utility>

#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/sqldb/datasource.h"

namespace tavesk::components::yelt {

// Refuses an unknown driver or a taken alias before touching the database, then opens it, pings
// it, sets the pool limits, and fills a record that becomes visible to others only when
// dataBaseCache accepts it. Errors returned once the database is open go through `fail`, which
// closes the handle first, so a refused alias keeps no connections. Every error text starts with
// `where()`, which shows the data source through MaskDataSource.
cx_common::Status RegisterDataBase(std::string_view aliasName, std::string_view driverName, std::string_view dataSource,
                                   int maxIdle, int maxOpen, std::optional<sqldb::TimeZone> tz) {
  const std::string name(aliasName);
  auto where = [&] {
    return "database alias `" + name + "` (" + std::string(driverName) + " " +
           sqldb::MaskDataSource(driverName, dataSource) + ")";
  };
  auto dt = drivers.find(driverName);
  if (dt == drivers.end()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           where() + ": unknown driver name `" + std::string(driverName) + "`");
  }
  // A taken name is caught here without opening a connection. The `add` at the end still decides,
  // because another caller can register the name in between.
  if (dataBaseCache.get(name)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, where() + ": the name is registered already");
  }
  auto db = sqldb::Open(driverName, dataSource);
  if (!db) return cx_common::Fail(cx_common::Error::Wrap(where() + ": open", db.error()));
  auto fail = [&](std::string what, cx_common::Error err) {
    (void)db->Close();
    return cx_common::Fail(cx_common::Error::Wrap(where() + ": " + what, std::move(err)));
  };
  // Open can succeed on a database that cannot be used: an SQLite path in a missing directory is
  // refused only here.
  if (auto st = db->Ping(); !st) return fail("ping", st.error());
  db->SetMaxIdleConns(maxIdle);
  db->SetMaxOpenConns(maxOpen);

  auto al = std::make_shared<alias>();
  al->Name = name;
  al->Driver = dt->second;
  al->DriverName = std::string(driverName);
  al->DataSource = std::string(dataSource);
  al->MaxIdleConns = maxIdle;
  al->MaxOpenConns = maxOpen;
  al->DbBaser = dbBasers.at(dt->second);
  al->TZ = tz ? *tz : DefaultTimeLoc;
  // For other drivers Engine keeps its initial value.
  if (al->Driver == DRMySQL || al->Driver == DRTiDB) {
    sqldb::Value engine;
    auto st = db->QueryRow("SELECT ENGINE FROM INFORMATION_SCHEMA.ENGINES WHERE SUPPORT = 'DEFAULT'").Scan({&engine});
    if (!st) return fail("reading the default engine", st.error());
    if (engine.kind() == sqldb::Kind::kText || engine.kind() == sqldb::Kind::kBytes) al->Engine = engine.AsText();
  }
  al->DB = *db;
  if (!dataBaseCache.add(name, std::move(al))) {
    return fail("registering",
                cx_common::Error(cx_common::ErrorKind::kInvalidArgument, "the name is registered already"));
  }
  return cx_common::Ok();
}

}  // namespace tavesk::components::yelt
