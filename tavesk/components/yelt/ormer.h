// The Ormer's state: the alias it is pointed at, the querier that runs its statements, its
// transaction, and its sharding hooks. Record operations, query sets, raw SQL and prepared
// inserts stand on it.
//
//   auto o = yelt::NewOrm();            // pointed at "default"
//   o->Using("reports");                // another alias (refused inside a transaction)
//   if (auto st = o->Begin(); !st) ...
//   o->db->Exec("UPDATE job SET n = ? WHERE id = ?", {n, id});
//   if (auto st = o->Commit(); !st) ...
//
// An Ormer is used by one task at a time and carries no lock; Ormers of different tasks share
// only the registries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/querier.h"

namespace tavesk::components::yelt {

class orm {
 public:
  using NameFunc = std::function<std::string(std::string_view name)>;

  // Not pointed at any alias yet (see NewOrm). The queriers read the time from `clock` (null:
  // the system clock).
  explicit orm(cx_common::ClockPtr clock = nullptr);
  // The querier refers to its Ormer (for the table sharding), which therefore stays in place.
  orm(const orm&) = delete;
  orm& operator=(const orm&) = delete;

  // Points the Ormer at the alias `name` with a new read/write split querier (under the query
  // log when Debug is on) and a new alias record of its own. A registered alias gives the record
  // its driver, driver name, dialect and zone; one that is not registered gets the MySQL driver
  // and dialect, and its statements fail at the querier. The sharding hooks stay.
  // Throws Panic "<Ormer.Using> transaction has been start, cannot change db" inside a
  // transaction.
  cx_common::Status Using(std::string_view name);

  // Database sharding: the alias name each following statement runs on, from the name given to
  // Using; null clears it.
  void ShardingDB(NameFunc f) { shardingDB = std::move(f); }
  // Table sharding: the table name to use, from a model's; null clears it.
  void ShardingTable(NameFunc f) { shardingTable = std::move(f); }
  // The preparation before each record operation: applies the database sharding to the querier
  // and takes the zone, driver and dialect of the alias it picks when that one is registered.
  void ReadySharding();

  // ErrTxHasBegan while a transaction is open; otherwise the querier's error, if any.
  cx_common::Status Begin();
  // ErrTxDone without a transaction (and for the access layer's ended-transaction error); any
  // other error as the database gave it. Once the querier was asked, the transaction is over
  // whatever the outcome, and the Ormer may begin again.
  cx_common::Status Commit();
  cx_common::Status Rollback();

  // A handle on the alias the Ormer is pointed at.
  driver Driver() const { return driver(alias.Name); }

  // ---- the state, for the operations built on it -------------------------------------------
  // The Ormer's own alias record (not the registered one).
  yelt::alias alias;
  // The querier that runs every statement.
  std::shared_ptr<dbQuerier> db;
  // A transaction was begun and has not ended.
  bool isTx = false;
  NameFunc shardingDB;
  NameFunc shardingTable;
  // Points the querier at another primary alias name.
  std::function<void(std::string name)> setDbName;

 private:
  cx_common::Status end(bool commit);
  cx_common::ClockPtr clock_;
};

// An Ormer pointed at the alias "default", without transaction. `clock` as for orm.
std::unique_ptr<orm> NewOrm(cx_common::ClockPtr clock = nullptr);

}  // namespace tavesk::components::yelt
