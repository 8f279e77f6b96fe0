/*
 * Runs what the query set templates hand over. The builders copy the receiver, change one part of
 * the copy and return it, so nothing is shared between a query set and its derivations but the
 * model and the Ormer they point to. Counts, updates, deletes and reads call ready() first and
 * then pass the connection, settings, model, condition and time zone to the dialect it returns.
 * Exist and readOne add their own verdict on top of Count and readBatch.
 */
#include "tavesk/components/yelt/query_set.h"

#include <string>
#include <utility>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/insert_set.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {

querySet querySet::SetCond(const Condition* cond) const {
  querySet out = *this;
  if (cond) {
    // The condition is copied into the optional, so the pointer is not kept and the caller's
    // object may go after this call.
    out.cond_ = *cond;
  } else {
    out.cond_.reset();
  }
  return out;
}

querySet querySet::withLimit(const sqldb::Value& limit, const sqldb::Value* offset) const {
  querySet out = *this;
  out.settings_.limit = ToInt64(limit);
  // Without a second argument an earlier offset survives: Offset(5).Limit(10) keeps offset 5.
  if (offset) out.settings_.offset = ToInt64(*offset);
  return out;
}

querySet querySet::Offset(const sqldb::Value& offset) const {
  querySet out = *this;
  out.settings_.offset = ToInt64(offset);
  return out;
}

querySet querySet::withGroups(std::vector<std::string> groups) const {
  querySet out = *this;
  out.settings_.groups = std::move(groups);
  return out;
}

querySet querySet::withOrders(std::vector<std::string> orders) const {
  querySet out = *this;
  out.settings_.orders = std::move(orders);
  return out;
}

querySet querySet::Distinct() const {
  querySet out = *this;
  out.settings_.distinct = true;
  return out;
}

querySet querySet::withRelated(std::vector<sqldb::Value> params) const {
  querySet out = *this;
  if (params.empty()) {
    // Only the depth changes here; relation paths named by an earlier call stay in the list.
    out.settings_.relDepth = DefaultRelsDepth;
    return out;
  }
  for (const sqldb::Value& p : params) {
    switch (p.kind()) {
      case sqldb::Kind::kText:
        out.settings_.related.push_back(p.AsText());
        break;
      case sqldb::Kind::kInt64:
      case sqldb::Kind::kUint64:
        // A later integer overwrites an earlier one: (1, 3) leaves depth 3, while paths
        // accumulate.
        out.settings_.relDepth = static_cast<int>(ToInt64(p));
        break;
      default: {
        std::string shown = p.kind() == sqldb::Kind::kDouble ? ToStr(p.AsDouble()) : p.DebugString();
        throw Panic("<QuerySeter.RelatedSel> wrong param kind: " + shown);
      }
    }
  }
  return out;
}

const dbBaser& querySet::ready() const {
  // Runs before the alias is looked at, so the null check and the returned dialect both concern
  // the alias this step leaves in place. Callers read the connection and the time zone after it
  // for the same reason.
  orm_->ReadySharding();
  if (orm_->alias.DbBaser == nullptr) {
    throw Panic("<QuerySeter> the Ormer's alias `" + orm_->alias.Name + "` has no dialect");
  }
  return *orm_->alias.DbBaser;
}

cx_common::Result<int64_t> querySet::Count() const {
  const dbBaser& d = ready();
  return d.Count(orm_->db.get(), &settings_, mi_, GetCond(), orm_->alias.TZ);
}

cx_common::Result<bool> querySet::Exist() const {
  auto n = Count();
  if (!n) return cx_common::Fail(n.error());
  return *n > 0;
}

cx_common::Result<int64_t> querySet::Update(const UpdateParams& values) const {
  const dbBaser& d = ready();
  return d.UpdateBatch(orm_->db.get(), &settings_, mi_, GetCond(), values, orm_->alias.TZ);
}

writeCount querySet::Delete() const {
  const dbBaser& d = ready();
  return d.DeleteBatch(orm_->db.get(), &settings_, mi_, GetCond(), orm_->alias.TZ);
}

cx_common::Result<int64_t> querySet::readBatch(rowsTarget& target, std::vector<std::string> cols) const {
  const dbBaser& d = ready();
  return d.ReadBatch(orm_->db.get(), &settings_, mi_, GetCond(), target, orm_->alias.TZ, cols);
}

cx_common::Status querySet::readOne(rowsTarget& target, std::vector<std::string> cols) const {
  // Two rows at most tell "one" from "more than one". The limit applies to a copy: this query
  // set keeps its own for later reads.
  querySet one = *this;
  // Replaces a smaller limit too, so Limit(1) followed by One still finds a second match. An
  // offset set by the caller stays in force.
  one.settings_.limit = 2;
  auto n = one.readBatch(target, std::move(cols));
  if (!n) return cx_common::Fail(n.error());
  if (*n == 0) return cx_common::Fail(ErrNoRows);
  if (*n > 1) return cx_common::Fail(ErrMultiRows);
  return cx_common::Ok();
}

cx_common::Result<int64_t> querySet::readValues(valuesContainer container, std::vector<std::string> exprs) const {
  const dbBaser& d = ready();
  return d.ReadValues(orm_->db.get(), &settings_, mi_, GetCond(), exprs, container, orm_->alias.TZ);
}

cx_common::Result<int64_t> querySet::ValuesFlat(ParamsList& result, std::string_view expr) const {
  return readValues(&result, {std::string(expr)});
}

// Only the Ormer and the model go along: the condition, limit and ordering play no part in an
// insert.
cx_common::Result<std::unique_ptr<insertSet>> querySet::PrepareInsert() const { return newInsertSet(orm_, mi_); }

cx_common::Result<int64_t> querySet::RowsToMap(Params& /*result*/, std::string_view keyCol,
                                               std::string_view valueCol) const {
  notImplemented(keyCol, valueCol);
}

// Being noreturn, it lets RowsToMap and RowsToStruct end without a return statement although they
// declare a result.
void querySet::notImplemented(std::string_view /*keyCol*/, std::string_view /*valueCol*/) {
  throw Panic(ErrNotImplement);
}

}  // namespace tavesk::components::yelt
