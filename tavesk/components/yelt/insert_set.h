// Prepared inserts: many records of one model inserted through one prepared statement. A query
// set's PrepareInsert makes one; Close releases the statement and is final.
//
//   auto ins = o->QueryTable("user").PrepareInsert();
//   for (auto& u : users) auto id = (*ins)->Insert(&u);   // each key written back
//   (void)(*ins)->Close();
//
// An inserter belongs to its Ormer's task; the Ormer outlives it.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/querier.h"

namespace tavesk::components::yelt {

class insertSet {
 public:
  insertSet(const modelInfo* mi, orm* o, std::unique_ptr<stmtQuerier> stmt)
      : mi_(mi), orm_(o), stmt_(std::move(stmt)) {}
  insertSet(const insertSet&) = delete;
  insertSet& operator=(const insertSet&) = delete;

  // Inserts the record (by reference, of the inserter's model) and writes the new id into an
  // auto key; the version is not counted. ErrStmtClosed after Close. Throws Panic
  // "<Inserter.Insert> cannot use non-ptr model struct `<name>`" for a record by value and
  // "<Inserter.Insert> need model `<model>` but found `<name>`" for one of another model.
  cx_common::Result<int64_t> Insert(recordRef md);
  // Closes the statement: its result the first time, ErrStmtClosed after.
  cx_common::Status Close();

 private:
  const modelInfo* mi_;
  orm* orm_;
  std::unique_ptr<stmtQuerier> stmt_;
  bool closed_ = false;
};

// Prepares the insert of `mi`'s records on `o` (after its ReadySharding), logged per run when
// Debug is on.
cx_common::Result<std::unique_ptr<insertSet>> newInsertSet(orm* o, const modelInfo* mi);

}  // namespace tavesk::components::yelt
