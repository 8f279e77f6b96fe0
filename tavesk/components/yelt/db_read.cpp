// The engine's read half: reading and deleting one record, the batch statements over the rows a
// condition matches (update, delete with the related-record rules, count), and the conversion
// of database values back into record fields.
#include <absl/strings/str_join.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <type_traits>
#include <variant>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/datezone/datezone.h"
#include "framework/cx_common/secret.h"
#include "tavesk/components/yelt/condition.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_tables.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/timezone_impl.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {

namespace {

// Field kinds are bits, so a group of kinds is their OR, and "kind & group" tells whether a field
// belongs to it.
constexpr int kReadTimeKinds = TypeTimeField | TypeDateField | TypeDateTimeField;
constexpr int kReadTextKinds = TypeCharField | TypeTextField | TypeJSONField | TypeJsonbField;
// The most keys one DELETE (or one related-record condition) carries: under every server's
// parameter limit.
constexpr size_t kDeleteChunk = 1000;

cx_common::Error invalid(std::string text) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::move(text));
}

// A condition's parameters appended to `args`, each marked secret as getCondSQL flagged it.
void appendCondArgs(Args& args, std::vector<sqldb::Value>& values, const std::vector<bool>& secret) {
  // The values are moved out, so the caller's list must not be read afterwards. A flag list
  // shorter than the values leaves the remaining ones unmarked.
  for (size_t i = 0; i < values.size(); ++i) args.push_back(Arg(std::move(values[i]), i < secret.size() && secret[i]));
}

// "`a` = ? AND `b` = ?" without its outer quotes.
std::string condList(const std::vector<std::string>& columns, const std::string& Q) {
  return absl::StrJoin(columns, Q + " = ? AND " + Q);
}

// Null settings add no related tables; the statements that run the delete rules pass null for this
// reason.
void applyRelated(const querySettings* qs, dbTables& tables) {
  if (qs) tables.parseRelated(qs->related, qs->relDepth);
}

// The model's fields that point at it with a rule to run when its rows go.
bool hasDeleteRules(const modelInfo* mi) {
  // The three rules tested here must stay the same as those deleteRels acts on. Delete relies on
  // it: when this returns false it may hand deleteRels values that are not primary keys, which is
  // harmless only while deleteRels finds no rule to run.
  for (const fieldInfo* fi : mi->fields.fieldsReverse) {
    const fieldInfo* other = fi->reverseFieldInfo;
    if (!other) continue;
    if (other->onDelete == odCascade || other->onDelete == odSetNULL || other->onDelete == odSetDefault) return true;
  }
  return false;
}

}  // namespace

// ---- one record --------------------------------------------------------------------------------

cx_common::Status dbBase::Read(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz, bool lock,
                               std::span<const std::string> cols) const {
  // The row is found by the named columns or else by the record's primary key. Either way
  // whereCols and args must stay in step, one value for each column and in the same order, since
  // the WHERE text is made from the first and bound with the second.
  std::vector<std::string> whereCols;
  Args args;
  if (!cols.empty()) {
    if (auto st = ins->collectValues(mi, ind, cols, false, false, &whereCols, args, tz); !st) return st;
    if (whereCols.empty()) throw Panic("no condition column for model `" + mi->fullName + "`");
  } else {
    // A record without a primary key value ends here with ErrMissPK, before any statement is sent.
    pkValue key = ins->getExistPk(mi, ind);
    if (!key.exist) return cx_common::Fail(ErrMissPK);
    whereCols.push_back(key.column);
    args.push_back(Arg(std::move(key.value)));
  }
  const std::string Q = ins->TableQuote();
  // The joined lists leave their outer quotes to this text. With a backtick as Q, columns id and
  // name, table user and id as the key, it reads SELECT `id`, `name` FROM `user` WHERE `id` = ?
  // and a blank, after which FOR UPDATE can follow.
  std::string query = "SELECT " + Q + absl::StrJoin(mi->fields.dbcols, Q + ", " + Q) + Q + " FROM " + Q +
                      q->Sharding(mi->table) + Q + " WHERE " + Q + condList(whereCols, Q) + Q + " = ? " +
                      (lock ? "FOR UPDATE" : "");
  ins->ReplaceMarks(query);
  // One slot for each entry of dbcols, in the order of the SELECT list; setColsValues pairs the
  // two by position.
  std::vector<sqldb::Value> values(mi->fields.dbcols.size());
  if (auto st = q->QueryRow(query, args).Scan(values); !st) {
    // A missing row becomes the ORM's own ErrNoRows, while other errors go back as they came.
    if (sqldb::IsNoRows(st.error())) return cx_common::Fail(ErrNoRows);
    return st;
  }
  if (!mi->desc || !mi->desc->make || !mi->desc->assign) {
    return cx_common::Fail(invalid("model `" + mi->fullName + "` has no record type to read into"));
  }
  // The row is converted into a new record, which is assigned to ind at the end. If a conversion
  // throws, the caller's record is still as it was. It also means that a NULL relation or time,
  // which setFieldValue does not store, cannot leave an old value from ind standing.
  std::shared_ptr<void> fresh = mi->desc->make();
  ins->setColsValues(mi, fresh.get(), mi->fields.dbcols, values, tz);
  mi->desc->assign(ind, fresh.get());
  return cx_common::Ok();
}

// Deletes by the named columns or by primary key. A failing related-record rule comes back as an
// error status together with the number of rows already removed, so a caller has to look at both
// parts of the result.
writeCount dbBase::Delete(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz,
                          std::span<const std::string> cols) const {
  writeCount out;
  std::vector<std::string> whereCols;
  Args args;
  if (!cols.empty()) {
    if (auto st = ins->collectValues(mi, ind, cols, false, false, &whereCols, args, tz); !st) {
      out.status = st;
      return out;
    }
    if (whereCols.empty()) throw Panic("no condition column for model `" + mi->fullName + "`");
    if (hasDeleteRules(mi)) {
      // The rules need the keys of the rows that go, not the values of the named columns: read
      // them, delete by them and run the rules with them.
      Condition cond;
      for (size_t i = 0; i < whereCols.size(); ++i) {
        // collectValues answers with column names while the condition is built from field names,
        // so each column is mapped back. Two columns holding 1 and 2 give a condition that
        // requires both values.
        const fieldInfo* fi = mi->fields.GetByColumn(whereCols[i]);
        cond = cond.And(fi->name, args.values()[i]);
      }
      // DeleteBatch runs the rules itself with the keys it read, so this branch returns without
      // calling deleteRels again.
      out = ins->DeleteBatch(q, nullptr, mi, &cond, tz);
      // An automatic key goes back to 0 because its row is gone. The test looks at rows and not at
      // status, so the key is also reset when a rule failed after the row was deleted.
      if (out.rows > 0 && mi->fields.pk && mi->fields.pk->auto_) {
        (void)mi->fields.pk->SetValue(ind, sqldb::Value(int64_t{0}));
      }
      return out;
    }
  } else {
    pkValue key = ins->getExistPk(mi, ind);
    if (!key.exist) {
      out.status = cx_common::Fail(ErrMissPK);
      return out;
    }
    whereCols.push_back(key.column);
    args.push_back(Arg(std::move(key.value)));
  }
  const std::string Q = ins->TableQuote();
  std::string query = "DELETE FROM " + Q + q->Sharding(mi->table) + Q + " WHERE " + Q + condList(whereCols, Q) + Q +
                      " = ?";
  ins->ReplaceMarks(query);
  auto res = q->Exec(query, args);
  if (!res) {
    out.status = cx_common::Fail(res.error());
    return out;
  }
  auto n = res->RowsAffected();
  if (!n) {
    out.status = cx_common::Fail(n.error());
    return out;
  }
  out.rows = *n;
  if (out.rows > 0) {
    if (mi->fields.pk && mi->fields.pk->auto_) (void)mi->fields.pk->SetValue(ind, sqldb::Value(int64_t{0}));
    // Whenever there is a rule to run, args holds the primary key here: a delete by columns on a
    // model with rules has already returned through DeleteBatch. Without rules the call changes
    // nothing.
    out.status = ins->deleteRels(q, mi, args.values(), tz);
  }
  return out;
}

// ---- batches -----------------------------------------------------------------------------------

cx_common::Result<int64_t> dbBase::UpdateBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                               const Condition* cond, const UpdateParams& params,
                                               const sqldb::TimeZone& tz) const {
  // An assignment points into params instead of copying the value, which works because params
  // outlives the whole call.
  struct assignment {
    const fieldInfo* fi;
    const updateValue* value;
    size_t position;
  };
  std::vector<assignment> sets;
  for (const auto& [name, value] : params) {
    const fieldInfo* fi = mi->fields.GetByAny(name);
    // A field without a database column is refused like an unknown name. Both throw, as mistakes
    // in the calling code, whereas database failures come back as a Result.
    if (!fi || !fi->dbcol) throw Panic("wrong field/column name `" + name + "`");
    const auto& order = mi->fields.fieldsDB;
    const size_t position = std::find(order.begin(), order.end(), fi) - order.begin();
    sets.push_back({fi, &value, position});
  }
  if (sets.empty()) throw Panic("update params cannot empty");
  // Column order, so that the statement does not depend on how the names were spelt.
  std::sort(sets.begin(), sets.end(), [](const assignment& a, const assignment& b) { return a.position < b.position; });

  dbTables tables(mi, ins);
  applyRelated(qs, tables);
  std::vector<bool> condSecret;
  auto [where, condArgs] = tables.getCondSQL(cond, false, tz, &condSecret);
  // The join text is asked for after the condition is built, although it stands before it in the
  // statement, because the field paths in the condition decide which tables are needed.
  const std::string join = tables.getJoinSQL();

  const std::string Q = ins->TableQuote();
  const bool updateJoin = ins->SupportUpdateJoin();
  Args args;
  std::vector<std::string> parts;
  for (const assignment& a : sets) {
    // The T0 prefix fits only the joined form, where the updated table carries that alias. The
    // other form updates the table under its own name.
    const std::string col = (updateJoin ? "T0." : "") + Q + a.fi->column + Q;
    if (const auto& c = a.value->col()) {
      // The operator number picks the text: 0 gives n = n + ?, 1 subtracts, 2 multiplies and 3
      // divides. The mask keeps the index inside these four entries. The database computes from
      // its stored value, so the row need not be read first.
      static constexpr const char* kOps[] = {" + ?", " - ?", " * ?", " / ?"};
      parts.push_back(col + " = " + col + kOps[c->opt & 3]);
      args.push_back(Arg(sqldb::Value(c->value)));
    } else {
      parts.push_back(col + " = ?");
      // Either name is enough to mark the value secret, so a field with a plain name on a column
      // with a telling one is still covered.
      const bool secret = cx_common::IsSecretName(a.fi->name) || cx_common::IsSecretName(a.fi->column);
      args.push_back(Arg(a.value->value(), secret));
    }
  }
  // The SET marks stand before the condition's marks in both statement forms, so the condition
  // values must be appended after the SET values.
  appendCondArgs(args, condArgs, condSecret);
  const std::string setPart = absl::StrJoin(parts, ", ") + " ";
  const std::string table = q->Sharding(mi->table);
  std::string query;
  if (updateJoin) {
    query = "UPDATE " + Q + table + Q + " T0 " + join + "SET " + setPart + where;
  } else {
    // Without a joined UPDATE, the joins and the condition move into a sub-select that yields
    // primary keys, and the outer statement updates the rows with those keys: UPDATE t SET n = ?
    // WHERE id IN ( SELECT T0.id FROM t T0 ... ), with the names quoted.
    const std::string pk = mi->fields.pk ? mi->fields.pk->column : std::string();
    const std::string sub = "SELECT T0." + Q + pk + Q + " FROM " + Q + table + Q + " T0 " + join + where;
    query = "UPDATE " + Q + table + Q + " SET " + setPart + "WHERE " + Q + pk + Q + " IN ( " + sub + " )";
  }
  ins->ReplaceMarks(query);
  auto res = q->Exec(query, args);
  if (!res) return cx_common::Fail(res.error());
  return res->RowsAffected();
}

// Reads the keys of the matching rows, deletes by these keys and then runs the related-record
// rules with them. The keys have to be read first, because once the rows are gone the condition no
// longer finds them. Of qs just the relation settings are used, so a limit or order in it does not
// narrow what is deleted.
writeCount dbBase::DeleteBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi, const Condition* cond,
                               const sqldb::TimeZone& tz) const {
  writeCount out;
  dbTables tables(mi, ins);
  tables.skipEnd = true;
  applyRelated(qs, tables);
  // A missing condition would match the whole table, so it throws before any statement is sent.
  if (!cond || cond->IsEmpty()) throw Panic("delete operation cannot execute without condition");
  std::vector<bool> condSecret;
  auto [where, condArgs] = tables.getCondSQL(cond, false, tz, &condSecret);
  const std::string join = tables.getJoinSQL();

  const std::string Q = ins->TableQuote();
  const fieldInfo* pk = mi->fields.pk;
  const std::string table = q->Sharding(mi->table);
  std::string query = "SELECT T0." + Q + pk->column + Q + " FROM " + Q + table + Q + " T0 " + join + where;
  ins->ReplaceMarks(query);
  Args keyArgs;
  appendCondArgs(keyArgs, condArgs, condSecret);

  std::vector<sqldb::Value> keys;
  {
    // The block ends the key query before the DELETEs use the same querier, so its result set is
    // not left open while they run.
    auto rows = q->Query(query, keyArgs);
    if (!rows) {
      out.status = cx_common::Fail(rows.error());
      return out;
    }
    // Rows closes itself when it leaves this block, on every way out.
    while (rows->Next()) {
      sqldb::Value raw;
      if (auto st = rows->Scan({&raw}); !st) {
        out.status = st;
        return out;
      }
      // Keys are converted to the primary key field's type, since the same values are bound again
      // in the DELETE and in the conditions of the related-record rules.
      auto key = ins->convertValueFromDB(pk, raw, tz);
      if (!key) {
        out.status = cx_common::Fail(key.error());
        return out;
      }
      keys.push_back(std::move(*key));
    }
    if (auto st = rows->Err(); !st) {
      out.status = st;
      return out;
    }
  }
  // This return also ends the recursion through deleteRels. Rows are deleted before their
  // dependants are looked up, so when two records refer to each other, the search that comes back
  // to the first one finds it gone.
  if (keys.empty()) return out;

  // With 2500 keys the rounds carry 1000, 1000 and 500. A failing round ends the call with its
  // error, and out.rows then holds what the earlier rounds removed.
  for (size_t at = 0; at < keys.size(); at += kDeleteChunk) {
    const size_t n = std::min(kDeleteChunk, keys.size() - at);
    std::string marks;
    Args args;
    for (size_t i = 0; i < n; ++i) {
      marks += i ? ", ?" : "?";
      args.push_back(Arg(keys[at + i]));
    }
    std::string del = "DELETE FROM " + Q + table + Q + " WHERE " + Q + pk->column + Q + " IN (" + marks + ")";
    ins->ReplaceMarks(del);
    auto res = q->Exec(del, args);
    if (!res) {
      out.status = cx_common::Fail(res.error());
      return out;
    }
    auto affected = res->RowsAffected();
    if (!affected) {
      out.status = cx_common::Fail(affected.error());
      return out;
    }
    out.rows += *affected;
  }
  if (out.rows > 0) out.status = ins->deleteRels(q, mi, keys, tz);
  return out;
}

// Applies the onDelete rule of the fields that refer to mi to the rows that held one of the
// deleted keys. It stops at the first failure and leaves earlier changes in place, so a caller who
// wants all or nothing needs a transaction around the whole delete.
cx_common::Status dbBase::deleteRels(dbQuerier* q, const modelInfo* mi, std::span<const sqldb::Value> keys,
                                     const sqldb::TimeZone& tz) const {
  for (const fieldInfo* rev : mi->fields.fieldsReverse) {
    const fieldInfo* fi = rev->reverseFieldInfo;
    // The reverse field on mi leads to the field in the other model that holds the reference, and
    // the rule is read from that one. Its other settings leave the related rows alone.
    if (!fi) continue;
    const bool cascade = fi->onDelete == odCascade;
    const bool setNull = fi->onDelete == odSetNULL;
    const bool setDefault = fi->onDelete == odSetDefault;
    if (!cascade && !setNull && !setDefault) continue;
    for (size_t at = 0; at < keys.size(); at += kDeleteChunk) {
      const size_t n = std::min(kDeleteChunk, keys.size() - at);
      const std::vector<sqldb::Value> chunk(keys.begin() + at, keys.begin() + at + n);
      // For a field Owner and keys 7 and 9 the condition is Owner__in with both values, which
      // becomes IN (?, ?). A chunk has at least one key here, and it must, because the "in"
      // operator throws on an empty list.
      const Condition cond = Condition().And(fi->name + "__in", chunk);
      if (cascade) {
        // Going through DeleteBatch makes the dependants' own rules run as well, so a cascade
        // continues level by level.
        writeCount wc = ins->DeleteBatch(q, nullptr, fi->mi, &cond, tz);
        if (!wc.status) return wc.status;
      } else {
        UpdateParams params;
        if (setNull) {
          params.emplace(fi->column, sqldb::Value());
        } else {
          // The default is written as text. A field that has none gets an empty text, not NULL, so
          // the column type has to accept that.
          params.emplace(fi->column, sqldb::Value(fi->initial.Exist() ? fi->initial.String() : std::string()));
        }
        auto r = ins->UpdateBatch(q, nullptr, fi->mi, &cond, params, tz);
        if (!r) return cx_common::Fail(r.error());
      }
    }
  }
  return cx_common::Ok();
}

// Counts the rows the condition matches or, with grouping, the number of groups. The limit and
// offset of qs are not applied.
cx_common::Result<int64_t> dbBase::Count(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                         const Condition* cond, const sqldb::TimeZone& tz) const {
  dbTables tables(mi, ins);
  applyRelated(qs, tables);
  std::vector<bool> condSecret;
  auto [where, condArgs] = tables.getCondSQL(cond, false, tz, &condSecret);
  const std::string group = qs ? tables.getGroupSQL(qs->groups) : std::string();
  // A count needs no ordering, so the text is dropped. The call still comes before getJoinSQL, so
  // tables has handled the order's names by the time the joins are written, as in ReadBatch.
  if (qs) (void)tables.getOrderSQL(qs->orders);
  const std::string join = tables.getJoinSQL();
  const std::string Q = ins->TableQuote();
  std::string query = "SELECT COUNT(*) FROM " + Q + q->Sharding(mi->table) + Q + " T0 " + join + where + group;
  // A grouped query returns one count for each group. Wrapping it counts those rows: three groups
  // make three inner rows and the answer 3, where the first inner row alone would give the size of
  // one group.
  if (!group.empty()) query = "SELECT COUNT(*) FROM (" + query + ") AS T";
  ins->ReplaceMarks(query);
  Args args;
  appendCondArgs(args, condArgs, condSecret);
  sqldb::Value n;
  if (auto st = q->QueryRow(query, args).Scan({&n}); !st) return cx_common::Fail(st.error());
  // The count can arrive as text instead of a number and is parsed then. Kinds other than text and
  // the two integers are refused, so a NULL does not pass as 0.
  if (n.kind() == sqldb::Kind::kText) {
    auto parsed = StrTo(n.AsText()).Int64();
    if (!parsed) return cx_common::Fail(parsed.error());
    return *parsed;
  }
  if (n.kind() != sqldb::Kind::kInt64 && n.kind() != sqldb::Kind::kUint64) {
    return cx_common::Fail(invalid("the count came back as " + std::string(sqldb::KindName(n.kind()))));
  }
  return ToInt64(n);
}

cx_common::Result<int64_t> dbBase::ReadBatch(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                             const Condition* cond, rowsTarget& container,
                                             const sqldb::TimeZone& tz, std::span<const std::string> cols) const {
  // Records are handed to the container as untyped pointers, so the model names have to agree
  // before one is filled. The two messages differ only in the type they ask for.
  if (container.modelName() != mi->fullName) {
    if (container.many()) {
      throw Panic("wrong object type `" + container.typeName() + "` for rows scan, need *[]*" + mi->fullName +
                  " or *[]" + mi->fullName);
    }
    throw Panic("wrong object type `" + container.typeName() + "` for rows scan, need *" + mi->fullName);
  }
  const querySettings none;
  const querySettings& s = qs ? *qs : none;

  std::vector<std::string> t0;
  if (!cols.empty()) {
    for (const std::string& name : cols) {
      const fieldInfo* fi = mi->fields.GetByAny(name);
      if (!fi || !fi->dbcol) throw Panic("wrong field/column name `" + name + "`");
      t0.push_back(fi->column);
    }
    // A caller's column list gets the relation columns added when related records are wanted.
    // Storing such a column is what creates the related record in setFieldValue; without it the
    // walk further down would find nothing to fill.
    if (!s.related.empty() || s.relDepth > 0) {
      for (const fieldInfo* fi : mi->fields.fieldsDB) {
        if (!(fi->fieldType & IsRelField)) continue;
        if (std::find(t0.begin(), t0.end(), fi->column) == t0.end()) t0.push_back(fi->column);
      }
    }
  } else {
    t0 = mi->fields.dbcols;
  }
  const std::string Q = ins->TableQuote();
  std::string sels = "T0." + Q + absl::StrJoin(t0, Q + ", T0." + Q) + Q;

  dbTables tables(mi, ins);
  tables.parseRelated(s.related, s.relDepth);
  std::vector<bool> condSecret;
  auto [where, condArgs] = tables.getCondSQL(cond, false, tz, &condSecret);
  const std::string group = tables.getGroupSQL(s.groups);
  const std::string order = tables.getOrderSQL(s.orders);
  const std::string limit = tables.getLimitSQL(mi, s.offset, s.limit);
  const std::string join = tables.getJoinSQL();
  // The slots of a row hold the main table's columns first, then those of each selected table in
  // the order of tables.tables. With 4 own columns and joined tables of 3 and 5 the total is 12,
  // and the joined parts start at 4 and 7. The filling loop must go through the tables in this
  // same order.
  size_t total = t0.size();
  for (const auto& t : tables.tables) {
    if (!t->sel) continue;
    sels += ", " + t->index + "." + Q + absl::StrJoin(t->mi->fields.dbcols, Q + ", " + t->index + "." + Q) + Q;
    total += t->mi->fields.dbcols.size();
  }
  std::string query = std::string(s.distinct ? "SELECT DISTINCT" : "SELECT") + " " + sels + " FROM " + Q +
                      q->Sharding(mi->table) + Q + " T0 " + join + where + group + order + limit;
  ins->ReplaceMarks(query);
  Args args;
  appendCondArgs(args, condArgs, condSecret);
  if (!mi->desc || !mi->desc->make) {
    return cx_common::Fail(invalid("model `" + mi->fullName + "` has no record type to read into"));
  }

  auto rows = q->Query(query, args);
  if (!rows) return cx_common::Fail(rows.error());
  int64_t count = 0;
  std::vector<sqldb::Value> slots(total);
  while (rows->Next()) {
    ++count;
    // A single target takes the first row. Further rows are counted without being converted, so
    // the caller can tell from the result that more than one matched.
    if (!container.many() && count > 1) continue;
    if (auto st = rows->Scan(slots); !st) return cx_common::Fail(st.error());
    std::shared_ptr<void> record = mi->desc->make();
    ins->setColsValues(mi, record.get(), t0, std::span<const sqldb::Value>(slots).subspan(0, t0.size()), tz);
    // The related records the joined tables fill, each path walked from the new record; the
    // records reached are cached by the names walked so far.
    size_t at = t0.size();
    // A path Profile, City is stored under "Profile" and "ProfileCity". The cache belongs to one
    // row and is made anew for the next, because it points at that row's records.
    std::map<std::string, std::pair<std::shared_ptr<void>, const modelInfo*>> reached;
    for (const auto& t : tables.tables) {
      if (!t->sel) continue;
      std::shared_ptr<void> cur = record;
      const modelInfo* curMi = mi;
      std::string key;
      for (const std::string& name : t->names) {
        key += name;
        // A record already reached is passed through and not filled again, as the slots at this
        // position belong to the last name of the path. So the table for Profile has to come
        // earlier in tables.tables than the one for Profile, City.
        if (auto it = reached.find(key); it != reached.end()) {
          std::tie(cur, curMi) = it->second;
          continue;
        }
        const fieldInfo* fi = curMi->fields.GetByName(name);
        const modelInfo* relMi = fi ? fi->relModelInfo : nullptr;
        std::shared_ptr<void> next;
        // A NULL relation column stored no related record, so next can be null. That is cached
        // too, and longer paths through it then stay null without touching their slots.
        if (cur && fi && fi->sf && fi->sf->getRel) next = fi->sf->getRel(cur.get());
        if (next && relMi) {
          // The related record so far holds just its key, set while the main columns were stored.
          // The joined table's columns now fill in the rest.
          ins->setColsValues(relMi, next.get(), relMi->fields.dbcols,
                             std::span<const sqldb::Value>(slots).subspan(at, relMi->fields.dbcols.size()), tz);
          // The related record's back-references to the record that holds it; only the ones that
          // do not own it (see BackRel), or the two would keep each other alive.
          for (const fieldInfo* back : relMi->fields.fieldsReverse) {
            if (!back->inModel || back->relModelInfo != curMi || !back->sf) continue;
            if (back->sf->shape != fieldShape::relBack || !back->sf->setRel) continue;
            back->sf->setRel(next.get(), cur);
          }
        }
        cur = next;
        curMi = relMi;
        reached[key] = {cur, curMi};
        if (!curMi) break;
      }
      // The position moves on by the table's full width even when no record was there to fill;
      // otherwise the following tables would read their neighbour's columns.
      at += t->mi->fields.dbcols.size();
    }
    if (!container.many()) {
      container.setOne(record.get());
    } else {
      // The container is started on the first row and not before the loop, so an error ahead of
      // that row leaves it unstarted.
      if (count == 1) container.start();
      container.append(std::move(record));
    }
  }
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  // Called for zero rows as well, in which case start was not. A failed read returns before this
  // point.
  if (container.many()) container.done(count);
  return count;
}

// Reads single columns instead of records, into a list of maps, a list of lists or one flat list.
// cols and infos grow together, so slot i of a row is always converted by the rules of infos[i].
cx_common::Result<int64_t> dbBase::ReadValues(dbQuerier* q, const querySettings* qs, const modelInfo* mi,
                                              const Condition* cond, std::span<const std::string> exprs,
                                              valuesContainer container, const sqldb::TimeZone& tz) const {
  const querySettings none;
  const querySettings& s = qs ? *qs : none;
  const std::string Q = ins->TableQuote();
  dbTables tables(mi, ins);
  std::vector<std::string> cols;
  std::vector<const fieldInfo*> infos;
  if (!exprs.empty()) {
    for (const std::string& expr : exprs) {
      auto r = tables.parseExprs(mi, splitExpr(expr));
      if (!r.success || !r.info) throw Panic("unknown field/column name `" + expr + "`");
      // The name after the column is its alias in the result, and the maps are keyed by the names
      // the result reports.
      cols.push_back(r.index + "." + Q + r.info->column + Q + " " + Q + r.name + Q);
      infos.push_back(r.info);
    }
  } else {
    for (const fieldInfo* fi : mi->fields.fieldsDB) {
      // Without expressions the model's own columns are read under their field names: column
      // user_name of field UserName becomes T0.user_name UserName, both quoted.
      cols.push_back("T0." + Q + fi->column + Q + " " + Q + fi->name + Q);
      infos.push_back(fi);
    }
  }
  std::vector<bool> condSecret;
  auto [where, condArgs] = tables.getCondSQL(cond, false, tz, &condSecret);
  const std::string group = tables.getGroupSQL(s.groups);
  const std::string order = tables.getOrderSQL(s.orders);
  const std::string limit = tables.getLimitSQL(mi, s.offset, s.limit);
  const std::string join = tables.getJoinSQL();
  std::string query = std::string(s.distinct ? "SELECT DISTINCT" : "SELECT") + " " + absl::StrJoin(cols, ", ") +
                      " FROM " + Q + q->Sharding(mi->table) + Q + " T0 " + join + where + group + order + limit;
  ins->ReplaceMarks(query);
  Args args;
  appendCondArgs(args, condArgs, condSecret);

  auto rows = q->Query(query, args);
  if (!rows) return cx_common::Fail(rows.error());
  std::vector<Params> maps;
  std::vector<ParamsList> lists;
  ParamsList flat;
  // An empty container's own storage is filled; one that holds values gets a new list.
  std::visit(
      [&](auto* c) {
        using C = std::remove_pointer_t<decltype(c)>;
        // The swap leaves the caller's container empty until storeValues fills it at the end. A
        // read that fails on the way therefore leaves an empty container empty and a filled one
        // with its old values.
        if (!c->empty()) return;
        if constexpr (std::is_same_v<C, std::vector<Params>>) maps.swap(*c);
        if constexpr (std::is_same_v<C, std::vector<ParamsList>>) lists.swap(*c);
        if constexpr (std::is_same_v<C, ParamsList>) flat.swap(*c);
      },
      container);
  std::vector<std::string> names;
  std::vector<sqldb::Value> slots(cols.size());
  int64_t count = 0;
  while (rows->Next()) {
    // Column names are the same for all rows, so they are fetched once, on the first. With no rows
    // they are not needed.
    if (count == 0) {
      auto c = rows->Columns();
      if (!c) return cx_common::Fail(c.error());
      names = std::move(*c);
    }
    ++count;
    if (auto st = rows->Scan(slots); !st) return cx_common::Fail(st.error());
    Params map;
    ParamsList list;
    for (size_t i = 0; i < slots.size(); ++i) {
      auto v = ins->convertValueFromDB(infos[i], slots[i], tz);
      if (!v) throw Panic("db value convert failed `" + valueText(slots[i]) + "` " + v.error().Text());
      if (std::holds_alternative<std::vector<Params>*>(container)) {
        // The field's name stands in if the result reports fewer names than there are slots. When
        // two columns share a name, the later value replaces the earlier one.
        map[i < names.size() ? names[i] : infos[i]->name] = std::move(*v);
      } else if (std::holds_alternative<std::vector<ParamsList>*>(container)) {
        list.push_back(std::move(*v));
      } else {
        // The flat form keeps no row borders: 2 rows of 3 columns give 6 values, row by row.
        flat.push_back(std::move(*v));
      }
    }
    if (std::holds_alternative<std::vector<Params>*>(container)) maps.push_back(std::move(map));
    if (std::holds_alternative<std::vector<ParamsList>*>(container)) lists.push_back(std::move(list));
  }
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  storeValues(container, std::move(maps), std::move(lists), std::move(flat));
  return count;
}

void storeValues(valuesContainer container, std::vector<Params>&& maps, std::vector<ParamsList>&& lists,
                 ParamsList&& flat) {
  std::visit(
      [&](auto* c) {
        using C = std::remove_pointer_t<decltype(c)>;
        // The constexpr tests compile just the assignment that fits the container's type, so the
        // other two lists are ignored.
        if constexpr (std::is_same_v<C, std::vector<Params>>) *c = std::move(maps);
        if constexpr (std::is_same_v<C, std::vector<ParamsList>>) *c = std::move(lists);
        if constexpr (std::is_same_v<C, ParamsList>) *c = std::move(flat);
      },
      container);
}

// ---- values into records -------------------------------------------------------------------------

void dbBase::setColsValues(const modelInfo* mi, void* ind, std::span<const std::string> cols,
                           std::span<const sqldb::Value> values, const sqldb::TimeZone& tz) const {
  // Columns and values are paired by position and the shorter list ends the loop. An unknown
  // column or a value that does not fit throws, naming the raw value, since the callers have no
  // partial result to give back.
  for (size_t i = 0; i < cols.size() && i < values.size(); ++i) {
    const sqldb::Value& raw = values[i];
    const fieldInfo* fi = mi->fields.GetByColumn(cols[i]);
    if (!fi) throw Panic("Raw value: `" + valueText(raw) + "` unknown column `" + cols[i] + "`");
    auto v = ins->convertValueFromDB(fi, raw, tz);
    if (!v) throw Panic("Raw value: `" + valueText(raw) + "` " + v.error().Text());
    auto stored = ins->setFieldValue(fi, *v, ind);
    if (!stored) throw Panic("Raw value: `" + valueText(raw) + "` " + stored.error().Text());
  }
}

// Turns what the driver returned into the kind of value that the field's type calls for. The
// branches go by the field's kind first and by the value's kind second, because one column may
// arrive as text or as a typed value. NULL stays NULL for all fields.
cx_common::Result<sqldb::Value> dbBase::convertValueFromDB(const fieldInfo* fi, const sqldb::Value& v,
                                                           const sqldb::TimeZone& tz) const {
  if (v.IsNull()) return sqldb::Value();
  // A relation converts as the key of its related model, through every level.
  const fieldInfo* target = fi;
  // If the related model's key is itself a relation, the loop goes on to that model's key, until
  // it reaches a plain field or one without a usable related key.
  while ((target->fieldType & IsRelField) && target->relModelInfo && target->relModelInfo->fields.pk) {
    target = target->relModelInfo->fields.pk;
  }
  const int kind = target->fieldType;
  const bool isText = v.kind() == sqldb::Kind::kText || v.kind() == sqldb::Kind::kBytes;
  const std::string text = isText ? v.AsText() : valueText(v);
  auto fail = [&](const std::string& err) -> cx_common::Result<sqldb::Value> {
    return cx_common::Fail(
        invalid("convert to `" + target->addrValue + "` failed, field: " + target->fullName + " err: " + err));
  };

  if (kind == TypeBooleanField) {
    if (v.kind() == sqldb::Kind::kBool) return v;
    // An integer is true only when it is 1, so 2 reads as false, whereas the text "2" is in
    // neither list below and is an error.
    if (v.kind() == sqldb::Kind::kInt64) return sqldb::Value(v.AsInt64() == 1);
    static const std::set<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
    if (yes.contains(text)) return sqldb::Value(true);
    if (no.contains(text)) return sqldb::Value(false);
    return fail("StrTo.Bool: parsing \"" + text + "\": invalid syntax");
  }
  if (kind & kReadTextKinds) {
    // A text made up of the single byte 0x1E reads as empty; the same byte inside a longer text is
    // kept.
    if (text == "\x1e") return sqldb::Value(std::string());
    return sqldb::Value(text);
  }
  if (kind & kReadTimeKinds) {
    if (v.kind() == sqldb::Kind::kTime) {
      sqldb::Time t = v.AsTime();
      // TimeFromDB adjusts the driver's time in place with the database's zone. Setting the zone
      // afterwards makes the result carry DefaultTimeLoc, like the times parsed from text below.
      ins->TimeFromDB(t, tz);
      t.zone = DefaultTimeLoc;
      return sqldb::Value(std::move(t));
    }
    const absl::TimeZone& zone = tz.impl().zone;
    std::string_view part;
    cx_common::LocalForm form;
    // The length alone decides how the text is read: "2024-05-06 07:08:09.123" is cut to 19
    // characters and loses its fraction, and "2024-05-06 07:08" has 16, so only its date is used.
    // A text under 8 characters gives the zero time.
    if (text.size() >= 19) {
      part = std::string_view(text).substr(0, 19);
      form = cx_common::LocalForm::kDateTime;
    } else if (text.size() >= 10) {
      part = std::string_view(text).substr(0, 10);
      form = cx_common::LocalForm::kDate;
    } else if (text.size() >= 8) {
      part = std::string_view(text).substr(0, 8);
      form = cx_common::LocalForm::kClock;
    } else {
      return sqldb::Value(sqldb::Time{cx_common::WallTime{}, DefaultTimeLoc});
    }
    // The all-zero date is no calendar day and could not be parsed, so it becomes the zero time. A
    // clock value of exactly midnight takes the same way.
    if (part == "00:00:00" || part == "0000-00-00" || part == "0000-00-00 00:00:00") {
      return sqldb::Value(sqldb::Time{cx_common::WallTime{}, DefaultTimeLoc});
    }
    auto t = cx_common::ParseInZone(part, form, zone);
    if (!t) return fail(t.error().Text());
    return sqldb::Value(sqldb::Time{*t, DefaultTimeLoc});
  }
  if (kind & IsIntegerField) {
    const StrTo s(text);
    cx_common::Status st = cx_common::Ok();
    // check keeps the error of a failed parse in st. It is generic because the calls below pass
    // results of different integer types.
    auto check = [&](auto r) -> bool {
      if (!r) st = cx_common::Fail(r.error());
      return static_cast<bool>(r);
    };
    bool ok = true;
    // The parse in the field's own width is there for its range check, and its result is not used:
    // "300" fails for the unsigned 8-bit kind although it fits the 64-bit value returned below.
    // Kinds not listed are limited by that 64-bit parse alone.
    switch (kind) {
      case TypeBitField: ok = check(s.Int8()); break;
      case TypeSmallIntegerField: ok = check(s.Int16()); break;
      case TypeIntegerField: ok = check(s.Int32()); break;
      case TypePositiveBitField: ok = check(s.Uint8()); break;
      case TypePositiveSmallIntegerField: ok = check(s.Uint16()); break;
      case TypePositiveIntegerField: ok = check(s.Uint32()); break;
      default: break;
    }
    if (!ok) return fail(st.error().Text());
    // Positive kinds return an unsigned value, so numbers above the signed 64-bit maximum are
    // kept.
    if (kind & IsPositiveIntegerField) {
      auto u = s.Uint64();
      if (!u) return fail(u.error().Text());
      return sqldb::Value(*u);
    }
    auto i = s.Int64();
    if (!i) return fail(i.error().Text());
    return sqldb::Value(*i);
  }
  if (kind & (TypeFloatField | TypeDecimalField)) {
    if (v.kind() == sqldb::Kind::kDouble) return v;
    auto d = StrTo(text).Float64();
    if (!d) return fail(d.error().Text());
    return sqldb::Value(*d);
  }
  // A field kind that no branch above handles converts to NULL, not to an error.
  return sqldb::Value();
}

// Stores a converted value in the record and returns what the field now stands for. NULL is
// treated by field type: relations, times and optional fields are left untouched, while other
// fields pass it to SetValue.
cx_common::Result<sqldb::Value> dbBase::setFieldValue(const fieldInfo* fi, const sqldb::Value& v, void* ind) const {
  // A Fielder converts for itself, so it comes before the other rules and is given NULL too.
  if (fi->isFielder) {
    if (auto st = fi->SetValue(ind, v); !st) {
      return cx_common::Fail(invalid("converted value `" + valueText(v) + "` set to Fielder `" + fi->fullName +
                                     "` failed, err: " + st.error().Text()));
    }
    return v;
  }
  if (fi->fieldType & IsRelField) {
    if (v.IsNull()) return v;
    const modelInfo* rel = fi->relModelInfo;
    if (!rel || !rel->desc || !rel->desc->make || !rel->fields.pk || !fi->sf || !fi->sf->setRel) {
      return cx_common::Fail(invalid("field `" + fi->fullName + "` cannot hold a related record"));
    }
    // The column holds only the key of the related record, so a new record with just that key is
    // attached. The call recurses because that key may again be a relation, which then gets a
    // record of its own.
    std::shared_ptr<void> related = rel->desc->make();
    auto stored = ins->setFieldValue(rel->fields.pk, v, related.get());
    if (!stored) return stored;
    fi->sf->setRel(ind, std::move(related));
    return v;
  }
  if ((fi->fieldType & kReadTimeKinds) && v.IsNull()) {
    // The record's field is not written; the returned zero time only tells the caller what a NULL
    // time counts as.
    return sqldb::Value(sqldb::Time{cx_common::WallTime{}, DefaultTimeLoc});
  }
  if (fi->sf && fi->sf->shape == fieldShape::optional && v.IsNull()) return v;
  if (auto st = fi->SetValue(ind, v); !st) return cx_common::Fail(st.error());
  return v;
}

// ---- listings ----------------------------------------------------------------------------------

cx_common::Status dbBase::GetTables(dbQuerier* q, tableSet& out) const {
  auto rows = q->Query(ins->ShowTablesQuery(), Args());
  if (!rows) return cx_common::Fail(rows.error());
  while (rows->Next()) {
    sqldb::Value name;
    if (auto st = rows->Scan({&name}); !st) return st;
    std::string text = valueText(name);
    // NULL and empty names are skipped. Names are added to out without clearing it, so those from
    // an earlier call stay.
    if (!name.IsNull() && !text.empty()) out.insert(std::move(text));
  }
  return rows->Err();
}

}  // namespace tavesk::components::yelt
