#include "tavesk/components/yelt/raw_set.h"

#include <string>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/orm.h"

namespace tavesk::components::yelt {

std::string rawSet::text() const {
  if (orm_->alias.DbBaser == nullptr) {
    throw Panic("<RawSeter> the Ormer's alias `" + orm_->alias.Name + "` has no dialect");
  }
  std::string query(query_.Text());
  orm_->alias.DbBaser->ReplaceMarks(query);
  return query;
}

cx_common::Result<sqldb::Result> rawSet::Exec() const {
  const std::string query = text();
  sqldb::Args flat = orm_->alias.DbBaser->getFlatParams(nullptr, args_, orm_->alias.TZ);
  return orm_->db->Exec(query, Args(std::move(flat)));
}

cx_common::Result<std::unique_ptr<rawPrepare>> rawSet::Prepare() const {
  std::string query = text();
  auto stmt = orm_->db->Prepare(query);
  if (!stmt) return cx_common::Fail(stmt.error());
  std::unique_ptr<stmtQuerier> s = std::move(*stmt);
  if (Debug) {
    s = std::make_unique<stmtQueryLog>(std::make_shared<const alias>(orm_->alias), std::move(query), std::move(s));
  }
  return std::make_unique<rawPrepare>(std::move(s));
}

cx_common::Result<sqldb::Result> rawPrepare::Exec(const Args& args) {
  if (closed_) return cx_common::Fail(ErrStmtClosed);
  return stmt_->Exec(args);
}

cx_common::Status rawPrepare::Close() {
  closed_ = true;
  return stmt_->Close();
}

}  // namespace tavesk::components::yelt
