// The Ormer: the object through which a program uses the ORM. It holds the alias it is pointed
// at, the querier that runs its statements, its transaction and its sharding hooks, and reads,
// inserts, updates and deletes records, loads their related records, and opens query sets,
// many-to-many queries and raw SQL.
//
//   auto o = yelt::NewOrm();            // pointed at "default"
//   o->Using("reports");                // another alias (refused inside a transaction)
//   User u;
//   u.Name = "ann";
//   auto id = o->Insert(&u);            // u.Id holds the new id
//   u.Age = 31;
//   auto n = o->Update(&u);             // 1, and u.Ver advanced; 0 when another writer won
//   if (auto st = o->Begin(); !st) ...
//   o->Raw("UPDATE job SET n = ? WHERE id = ?", {n, id}).Exec();
//   if (auto st = o->Commit(); !st) ...
//
// Records go to the operations by reference (a pointer or std::shared_ptr), through which keys,
// versions and loaded relations are written back; the operations that write back throw Panic
// "<Ormer> cannot use non-ptr model struct `<full name>`" for a record given by value. Misuse (an
// unregistered model, an unknown field, a record without key where one is needed) throws Panic;
// database failures come back as results.
//
// An Ormer is used by one task at a time and carries no lock; Ormers of different tasks share
// only the registries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/db_write.h"
#include "tavesk/components/yelt/model.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sql.h"

namespace tavesk::components::yelt {

class querySet;
class queryM2M;
class rawSet;

// A record handed to an operation: by reference (a pointer or std::shared_ptr to a record of a
// model type) or by value (the record itself, which nothing is written back to). It refers to
// the record for the call only.
class recordRef {
 public:
  template <typename T>
    requires modelType<T>
  recordRef(T* p) : desc_(&yeltModelDesc(static_cast<const T*>(nullptr))), ind_(p), byRef_(true) {}
  template <typename T>
    requires modelType<T>
  recordRef(const std::shared_ptr<T>& p) : recordRef(p.get()) {}
  template <typename T>
    requires modelType<T>
  recordRef(const T& r)
      : desc_(&yeltModelDesc(static_cast<const T*>(nullptr))), ind_(const_cast<T*>(&r)), byRef_(false) {}
  // A record of the type `desc` describes.
  recordRef(const modelDesc* desc, void* ind, bool byRef) : desc_(desc), ind_(ind), byRef_(byRef) {}

  const modelDesc* desc() const { return desc_; }
  // The record; null for a null reference.
  void* ind() const { return ind_; }
  bool byRef() const { return byRef_; }

 private:
  const modelDesc* desc_;
  void* ind_;
  bool byRef_;
};

// The list InsertMulti takes: a std::vector of records, of pointers or of std::shared_ptr to
// records (or a pointer to such a vector), each element reached by reference so that keys and
// versions are written back. Anything else is no list.
class recordList {
 public:
  recordList() = default;
  template <typename E>
  recordList(std::vector<E>& list) : list_(true) {
    for (auto& e : list) {
      if constexpr (modelType<E>) {
        refs_.emplace_back(&e);
      } else {
        refs_.emplace_back(e);
      }
    }
  }
  template <typename E>
  recordList(std::vector<E>* list) : recordList(list ? recordList(*list) : recordList()) {}

  bool isList() const { return list_; }
  const std::vector<recordRef>& refs() const { return refs_; }

 private:
  bool list_ = false;
  std::vector<recordRef> refs_;
};

// The created flag and key of ReadOrCreate.
struct readOrCreated {
  bool created = false;
  int64_t id = 0;
};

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

  // ---- records ------------------------------------------------------------------------------
  // Each runs ReadySharding first, then the engine of the alias's dialect in its zone.
  // Reads the row of the record's key (or of the named columns) into the whole record; ErrNoRows
  // when there is none. ReadForUpdate locks the row until the transaction ends.
  cx_common::Status Read(recordRef md, const std::vector<std::string>& cols = {});
  cx_common::Status ReadForUpdate(recordRef md, const std::vector<std::string>& cols = {});
  // Reads by the named columns; inserts the record when no row matches (created true, the new
  // id), else gives the key of the row read.
  cx_common::Result<readOrCreated> ReadOrCreate(recordRef md, std::string col,
                                                const std::vector<std::string>& cols = {});
  // The new id, written into an auto key; the version field is counted up (0 becomes 1).
  cx_common::Result<int64_t> Insert(recordRef md);
  // With bulk above 1, statements of up to `bulk` rows of the first element's model (keys and
  // versions not written back); else one Insert per element, stopping at the first error. The
  // number inserted; ErrArgs for an empty list or anything that is no list.
  template <typename L>
  writeCount InsertMulti(int bulk, L&& list) {
    static_assert(!std::is_constructible_v<recordList, std::remove_const_t<std::remove_reference_t<L>>&> ||
                      std::is_constructible_v<recordList, L&&>,
                  "InsertMulti writes keys back into the list: give it a list it may change");
    if constexpr (std::is_constructible_v<recordList, L&&>) {
      return insertMulti(bulk, recordList(std::forward<L>(list)));
    } else {
      return insertMulti(bulk, recordList());
    }
  }
  // The dialect's insert-or-update: `args` the conflict column, then "column=expression"
  // assignments (PostgreSQL); the key and version are written back as by Insert.
  cx_common::Result<int64_t> InsertOrUpdate(recordRef md, const std::vector<Sql>& args = {});
  // The rows affected. The version advances only when exactly one row was updated: after a
  // conflict (0 rows) or an error the record keeps its version, so a retry fails again rather
  // than overwrite the other writer's change.
  cx_common::Result<int64_t> Update(recordRef md, const std::vector<std::string>& cols = {});
  // The rows deleted (and the error of the related-record rules); an auto key becomes 0 when a
  // row went.
  writeCount Delete(recordRef md, const std::vector<std::string>& cols = {});

  // ---- relations and tables -----------------------------------------------------------------
  // The many-to-many query of the field `name` (rel(m2m), or reverse(many) through a link model);
  // throws Panic "<Ormer.QueryM2M> model `<model>` . name `<name>` is not a m2m field" otherwise.
  queryM2M QueryM2M(recordRef md, std::string_view name);
  // Reads the related records of the field `name` into it; the number loaded. Options by
  // position: depth (true: DefaultRelsDepth, false: 0, or an int), limit, offset, one ordering
  // expression ("-id"). Fields to one record read one (limit 1, offset 0); ErrNoRows when none.
  // A back-reference (BackRel) cannot hold what it would load: Panic.
  template <typename... A>
    requires(sizeof...(A) <= 4)
  cx_common::Result<int64_t> LoadRelated(recordRef md, std::string_view name, const A&... options) {
    return loadRelated(md, name, {sqldb::Value(options)...});
  }
  // The query set over the related records of the field `name`. Both throw ErrMissPK for a
  // record without key, and "<Ormer> name `<name>` for model `<model>` is not an available
  // rel/reverse field" for any other field.
  querySet QueryRelated(recordRef md, std::string_view name);
  // A query set over the model of table snakeString(name), or of the record's type; throws
  // "<Ormer.QueryTable> table name: `<name>` not exists" when none is registered.
  querySet QueryTable(std::string_view name);
  querySet QueryTable(recordRef md);
  // Raw SQL on this Ormer, in the alias's dialect and zone.
  rawSet Raw(Sql query, std::vector<FlatArg> args = {});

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
  cx_common::Status read(const recordRef& md, const std::vector<std::string>& cols, bool lock);
  writeCount insertMulti(int bulk, const recordList& list);
  cx_common::Result<int64_t> loadRelated(const recordRef& md, std::string_view name, std::vector<sqldb::Value> options);
  // The dialect of the alias; throws Panic when it has none.
  const dbBaser& dialect() const;
  cx_common::ClockPtr clock_;
};

// An Ormer pointed at the alias "default", without transaction. `clock` as for orm.
std::unique_ptr<orm> NewOrm(cx_common::ClockPtr clock = nullptr);

}  // namespace tavesk::components::yelt
