#include "tavesk/components/yelt/ormer.h"

#include <utility>

#include "tavesk/components/yelt/errors.h"

namespace tavesk::components::yelt {

orm::orm(cx_common::ClockPtr clock) : clock_(cx_common::OrSystemClock(std::move(clock))) {}

cx_common::Status orm::Using(std::string_view name) {
  if (isTx) throw Panic("<Ormer.Using> transaction has been start, cannot change db");

  // The split querier reads shardingTable when it is asked, so that a later ShardingTable holds.
  auto split = std::make_shared<dbQueryRWSplit>(
      std::string(name),
      [this](std::string_view table) { return shardingTable ? shardingTable(table) : std::string(table); }, clock_);
  setDbName = [s = split.get()](std::string n) { s->SetDbName(std::move(n)); };
  if (Debug) {
    auto logged = std::make_shared<dbQueryLog>(nullptr, split, clock_);
    split->SetCallback([l = logged.get()](std::shared_ptr<const yelt::alias> chosen) { l->SetAlias(std::move(chosen)); });
    db = std::move(logged);
  } else {
    db = std::move(split);
  }

  auto dr = drivers.find("mysql");
  if (dr == drivers.end()) {
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "driver name `mysql` have not registered");
  }
  yelt::alias al;
  al.Name = std::string(name);
  if (auto registered = dataBaseCache.get(name)) {
    // The registered alias's own driver and dialect, so that its SQL is its database's, and
    // its zone, so that a raw query before any record operation has one.
    al.Driver = registered->Driver;
    al.DriverName = registered->DriverName;
    al.DbBaser = registered->DbBaser;
    al.TZ = registered->TZ;
  } else {
    al.Driver = dr->second;
    al.DriverName = "mysql";
    al.DbBaser = dbBasers.at(dr->second);
  }
  alias = std::move(al);
  return cx_common::Ok();
}

void orm::ReadySharding() {
  std::string n = alias.Name;
  if (shardingDB) {
    n = shardingDB(n);
    if (setDbName) setDbName(n);
  }
  if (auto registered = dataBaseCache.get(n)) {
    alias.TZ = registered->TZ;
    alias.Driver = registered->Driver;
    alias.DriverName = registered->DriverName;
    alias.DbBaser = registered->DbBaser;
  }
}

cx_common::Status orm::Begin() {
  if (isTx) return cx_common::Fail(ErrTxHasBegan);
  auto* t = dynamic_cast<txer*>(db.get());
  if (t == nullptr) return cx_common::Fail(cx_common::ErrorKind::kInternal, "<Ormer.Begin> the querier starts no transactions");
  if (auto st = t->Begin(); !st) return st;
  isTx = true;
  return cx_common::Ok();
}

cx_common::Status orm::end(bool commit) {
  if (!isTx) return cx_common::Fail(ErrTxDone);
  auto* t = dynamic_cast<txEnder*>(db.get());
  if (t == nullptr) {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "<Ormer.Commit/Rollback> the querier ends no transactions");
  }
  auto st = commit ? t->Commit() : t->Rollback();
  // The querier has ended the transaction whatever the outcome: so does the Ormer.
  isTx = false;
  if (!st && sqldb::IsTxDone(st.error())) return cx_common::Fail(ErrTxDone);
  return st;
}

cx_common::Status orm::Commit() { return end(true); }
cx_common::Status orm::Rollback() { return end(false); }

std::unique_ptr<orm> NewOrm(cx_common::ClockPtr clock) {
  auto o = std::make_unique<orm>(std::move(clock));
  if (auto st = o->Using("default"); !st) {
    // Using fails only when the MySQL driver is missing from the driver table, which is fixed.
    throw Panic(st.error());
  }
  return o;
}

}  // namespace tavesk::components::yelt
