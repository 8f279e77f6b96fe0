// The engine's write half: collecting a record's values, key and version lookups, inserts (one
// row, many rows, prepared), the generic insert-or-update, updates with optimistic versions, the
// flattening of condition and raw-statement arguments, and the alias lookup.
#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <absl/time/time.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/datezone/datezone.h"
#include "framework/cx_common/secret.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/sqldb/timezone_impl.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {

namespace {

// Hands out a reference to one function-local static, so SetStampClock can replace the clock by
// assigning through it and later stamps read the new one. The static starts as the system clock on
// first use.
cx_common::ClockPtr& stampClock() {
  static cx_common::ClockPtr clock = cx_common::SystemClock();
  return clock;
}

// "?, ?, ?" for `n` columns.
std::string marksFor(size_t n) {
  // With n = 0 the text is empty and "VALUES ()" would follow, which is why the three statement
  // builders check for an empty name list first.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The field of `mi` that `name` names (field name, lower-cased field name or column); throws
// when none.
const fieldInfo* fieldByAny(const modelInfo* mi, std::string_view name) {
  const fieldInfo* fi = mi->fields.GetByAny(name);
  if (!fi) {
    throw Panic("wrong db field/column name `" + std::string(name) + "` for model `" + mi->fullName + "`");
  }
  return fi;
}

// Reached when collecting leaves no name at all, for instance when a model's single column is auto
// and so is left to the database.
cx_common::Error noColumns(const modelInfo* mi) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                          "model `" + mi->fullName + "` has no column to insert");
}

// The id a RETURNING statement answers with.
cx_common::Result<int64_t> scanId(sqldb::Row row) {
  // Integer ids go through ToInt64 and text ids are parsed as a number, with a parse error passed
  // on. Another kind, NULL included, becomes an internal error that names the kind received.
  sqldb::Value v;
  if (auto st = row.Scan({&v}); !st) return cx_common::Fail(st.error());
  switch (v.kind()) {
    case sqldb::Kind::kInt64:
    case sqldb::Kind::kUint64: return ToInt64(v);
    case sqldb::Kind::kText: {
      auto n = StrTo(v.AsText()).Int64();
      if (!n) return cx_common::Fail(n.error());
      return *n;
    }
    default:
      return cx_common::Fail(cx_common::ErrorKind::kInternal,
                             "the new id came back as " + std::string(sqldb::KindName(v.kind())));
  }
}

// Driver errors that the engine reports in its own words: the driver's exact text, and the text
// to give instead.
const std::map<std::string, std::string, std::less<>>& rewrittenErrors() {
  // Keys are compared with the whole error text, so a message that differs by one character is not
  // rewritten. The entry here concerns the ON CONFLICT clause of InsertOrUpdate, which PostgreSQL
  // servers before 9.5 cannot parse.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"pq: syntax error at or near \"ON\"", "postgres version must 9.5 or higher"},
  };
  return table;
}

// Swaps the text but keeps the error's kind, so callers that branch on the kind see no difference.
// An error that is not in the table passes through unchanged.
cx_common::Error rewriteError(cx_common::Error err) {
  auto it = rewrittenErrors().find(err.Text());
  if (it == rewrittenErrors().end()) return err;
  return cx_common::Error(err.Kind(), it->second);
}

// The zero time: a time field that was never set.
bool isZeroTime(const sqldb::Time& t) { return t.instant == cx_common::WallTime{}; }

const absl::TimeZone& abslZone(const sqldb::TimeZone& tz) { return tz.impl().zone; }

// Compares for equality, so it expects one single field type and not a mask. Type 0, which flatten
// uses when there is no field, falls to the full date and time.
cx_common::LocalForm formOf(int fieldType) {
  switch (fieldType) {
    case TypeDateField: return cx_common::LocalForm::kDate;
    case TypeTimeField: return cx_common::LocalForm::kClock;
    default: return cx_common::LocalForm::kDateTime;
  }
}

}  // namespace

void SetStampClock(cx_common::ClockPtr clock) { stampClock() = cx_common::OrSystemClock(std::move(clock)); }

// ---- values ------------------------------------------------------------------------------------

cx_common::Status dbBase::collectValues(const modelInfo* mi, void* ind, std::span<const std::string> cols,
                                        bool skipAuto, bool insert, std::vector<std::string>* names, Args& values,
                                        const sqldb::TimeZone& tz) const {
  // Names and values are appended in step and in the order of cols, because the statements bind by
  // position. A name the model doesn't know throws out of fieldByAny, while a value that can't be
  // read returns a failure.
  for (const std::string& name : cols) {
    const fieldInfo* fi = fieldByAny(mi, name);
    if (!fi->dbcol || fi->auto_) continue;
    // Update and InsertOrUpdate pass skipAuto to keep the version out of the collected columns.
    // Update then writes it itself as column + 1, and a second assignment of the same column would
    // clash with that.
    if (skipAuto && fi->version) continue;
    sqldb::Value value;
    // A new row starts at version 1 whatever the record holds, and the record's own version field
    // is not touched.
    if (insert && fi->version) {
      value = sqldb::Value(int64_t{1});
    } else {
      auto v = ins->collectFieldValue(mi, fi, ind, insert, tz);
      if (!v) return cx_common::Fail(v.error());
      value = std::move(*v);
    }
    if (names) names->push_back(fi->column);
    // Either name is enough to mark the argument secret, so a field with a harmless name over a
    // sensitive column, or the reverse, is still marked.
    values.push_back(Arg(std::move(value), cx_common::IsSecretName(fi->name) || cx_common::IsSecretName(fi->column)));
  }
  return cx_common::Ok();
}

cx_common::Result<sqldb::Value> dbBase::collectFieldValue(const modelInfo* mi, const fieldInfo* fi, void* ind,
                                                          bool insert, const sqldb::TimeZone& tz) const {
  // The order of the branches matters: a key is read through getExistPk even if it is also a
  // relation or a custom field, and a custom field wins over its column type. Calls go through ins
  // so that a dialect's replacement is the one that runs.
  sqldb::Value value;
  const fieldShape shape = fi->sf ? fi->sf->shape : fieldShape::plain;
  if (fi->pk) {
    value = ins->getExistPk(mi, ind).value;
  } else if (fi->isFielder) {
    auto v = fi->GetValue(ind);
    if (!v) return cx_common::Fail(v.error());
    value = std::move(*v);
  } else if (fi->fieldType & IsRelField) {
    // A relation is stored as the related record's key. No related record, or one whose key
    // doesn't count as set, leaves the value NULL, which is accepted only if the field allows
    // NULL.
    std::shared_ptr<void> related = fi->sf && fi->sf->getRel ? fi->sf->getRel(ind) : nullptr;
    if (related && fi->relModelInfo) {
      pkValue key = ins->getExistPk(fi->relModelInfo, related.get());
      if (key.exist) value = std::move(key.value);
    }
    if (value.IsNull() && !fi->null) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "field `" + fi->fullName + "` cannot be NULL");
    }
  } else if (fi->fieldType & (TypeBooleanField | IsTextField | IsIntegerField | TypeFloatField | TypeDecimalField |
                              IsTimeField)) {
    auto v = fi->GetValue(ind);
    if (!v) return cx_common::Fail(v.error());
    value = std::move(*v);
    // Widening the float nearest to 0.1 gives 0.10000000149011612 as a double. Printing it as a
    // float and parsing that text gives 0.1, which is what gets stored. If the parse fails, the
    // widened value stays.
    if ((fi->fieldType & (TypeFloatField | TypeDecimalField)) && shape == fieldShape::plain &&
        fi->addrValue == "float" && value.kind() == sqldb::Kind::kDouble) {
      // The digits the single-precision number prints, not its binary expansion.
      auto d = StrTo(ToStr(static_cast<float>(value.AsDouble()))).Float64();
      if (d) value = sqldb::Value(*d);
    }
    // A time that was never set is written as NULL instead of as the zero instant. Another time is
    // handed to the dialect's TimeToDB, working on a copy so the record keeps its own zone.
    if ((fi->fieldType & IsTimeField) && shape == fieldShape::plain && value.kind() == sqldb::Kind::kTime) {
      if (isZeroTime(value.AsTime())) {
        value = sqldb::Value();
      } else {
        sqldb::Time t = value.AsTime();
        ins->TimeToDB(t, tz);
        value = sqldb::Value(std::move(t));
      }
    }
  }

  // auto_now fields are stamped on inserts and updates, auto_now_add fields on inserts alone. On
  // insert a time the caller has already set is kept, but on update an auto_now field is
  // overwritten even if it was set.
  if ((fi->fieldType & IsTimeField) && (fi->autoNow || (fi->autoNowAdd && insert))) {
    const bool setTime = value.kind() == sqldb::Kind::kTime && !isZeroTime(value.AsTime());
    if (!(insert && setTime)) {
      // The clock is read once so that the row and the record carry the same instant: the row in
      // tz, the record in DefaultTimeLoc. The caller's record is changed here, before the
      // statement runs, and stays changed if the statement fails.
      const cx_common::WallTime now = stampClock()->WallNow();
      sqldb::Time t{now, tz};
      ins->TimeToDB(t, tz);
      value = sqldb::Value(std::move(t));
      if (auto st = fi->SetValue(ind, sqldb::Value(sqldb::Time{now, DefaultTimeLoc})); !st) {
        return cx_common::Fail(st.error());
      }
    }
  }

  // Empty text is not valid JSON, so it is treated like NULL: the declared default is used if the
  // column has one, otherwise NULL is written.
  if ((fi->fieldType & (TypeJSONField | TypeJsonbField)) &&
      (value.IsNull() || (value.kind() == sqldb::Kind::kText && value.AsText().empty()))) {
    value = fi->colDefault && fi->initial.Exist() ? sqldb::Value(fi->initial.String()) : sqldb::Value();
  }
  return value;
}

namespace {

// Shared by the key and version lookups. Without a field it answers 0, no column name and exist
// false. A field that can't be read also counts as not set, so the read error itself is not
// reported.
pkValue existOf(const dbBaser* ins, const fieldInfo* fi, const void* ind) {
  pkValue out;
  if (!fi) {
    out.value = sqldb::Value(int64_t{0});
    return out;
  }
  out.column = fi->column;
  if (fi->fieldType & IsRelField) {
    // A key that is a relation: the related record's key; no related record, no key.
    std::shared_ptr<void> related = fi->sf && fi->sf->getRel ? fi->sf->getRel(ind) : nullptr;
    if (related && fi->relModelInfo) {
      // The nested lookup supplies the value and the exist flag, but the column stays this model's
      // own, since that is the one the WHERE clause names.
      pkValue inner = ins->getExistPk(fi->relModelInfo, related.get());
      out.value = std::move(inner.value);
      out.exist = inner.exist;
    }
    return out;
  }
  auto v = fi->GetValue(ind);
  if (!v) return out;
  // An unsigned 0 means not set, while a signed number counts as set even at 0. So Update stops
  // with ErrMissPK for an unsigned key of 0 but runs its statement for a signed key of 0.
  if (fi->fieldType & IsPositiveIntegerField) {
    const uint64_t u = v->kind() == sqldb::Kind::kUint64 ? v->AsUint64() : 0;
    out.value = sqldb::Value(u);
    out.exist = u > 0;
  } else if (fi->fieldType & IsIntegerField) {
    out.value = sqldb::Value(v->kind() == sqldb::Kind::kInt64 ? v->AsInt64() : int64_t{0});
    out.exist = true;
  } else {
    // Text counts as set when it isn't empty. A value of another kind is turned into empty text
    // and so counts as not set.
    std::string s = v->kind() == sqldb::Kind::kText ? v->AsText() : std::string();
    out.exist = !s.empty();
    out.value = sqldb::Value(std::move(s));
  }
  return out;
}

}  // namespace

pkValue dbBase::getExistPk(const modelInfo* mi, const void* ind) const {
  return existOf(ins, mi->fields.pk, ind);
}

// Update adds its version check only when this says exist. By the rules of existOf, a signed
// version of 0 is still checked, whereas an unsigned 0 or a model without a version field gives an
// update by key alone.
pkValue dbBase::getExistVersion(const modelInfo* mi, const void* ind) const {
  if (!mi->fields.ver) {
    pkValue none;
    none.value = sqldb::Value(int64_t{0});
    return none;
  }
  return existOf(ins, mi->fields.ver, ind);
}

// ---- inserts -----------------------------------------------------------------------------------

cx_common::Result<int64_t> dbBase::Insert(dbQuerier* q, const modelInfo* mi, void* ind,
                                          const sqldb::TimeZone& tz) const {
  // Collecting with skipAuto false and insert true includes the version, set to 1, and stamps the
  // time fields in the record. The new id is returned and not stored in the record.
  std::vector<std::string> names;
  Args values;
  if (auto st = ins->collectValues(mi, ind, mi->fields.dbcols, false, true, &names, values, tz); !st) {
    return cx_common::Fail(st.error());
  }
  return ins->InsertValue(q, mi, false, names, values);
}

cx_common::Result<int64_t> dbBase::InsertValue(dbQuerier* q, const modelInfo* mi, bool isMulti,
                                               std::span<const std::string> names, const Args& values) const {
  // This check must come before the row count below, which divides by the number of names.
  if (names.empty()) return cx_common::Fail(noColumns(mi));
  const std::string Q = ins->TableQuote();
  const std::string marks = marksFor(names.size());
  // Values lie row after row, so 6 values for 2 names are 3 rows. The loop then builds "?, ?), (?,
  // ?), (?, ?", and the outer parentheses come from the query text.
  const size_t rows = values.size() / names.size();
  std::string qmarks = marks;
  if (isMulti && rows > 1) {
    qmarks.clear();
    for (size_t i = 0; i + 1 < rows; ++i) qmarks += marks + "), (";
    qmarks += marks;
  }
  std::string query = "INSERT INTO " + Q + q->Sharding(mi->table) + Q + " (" + Q +
                      absl::StrJoin(names, Q + ", " + Q) + Q + ") VALUES (" +
                      qmarks + ")";
  ins->ReplaceMarks(query);
  // A multi-row insert answers with the rows affected, so the short circuit keeps HasReturningID
  // from touching its query. A single row answers with its id, either scanned from the returned
  // row or taken from the driver's result.
  if (isMulti || !ins->HasReturningID(mi, query)) {
    auto res = q->Exec(query, values);
    if (!res) return cx_common::Fail(res.error());
    return isMulti ? res->RowsAffected() : ins->insertedId(*res);
  }
  return scanId(q->QueryRow(query, values));
}

// Records are gathered into shared statements, and the first failure ends the loop with the rows
// counted so far still in out. An empty list runs no statement and gives 0 rows.
writeCount dbBase::InsertMulti(dbQuerier* q, const modelInfo* mi, std::span<void* const> inds, int bulk,
                               const sqldb::TimeZone& tz) const {
  writeCount out;
  std::vector<std::string> names;
  Args values;
  const size_t n = inds.size();
  for (size_t i = 1; i <= n; ++i) {
    void* ind = inds[i - 1];
    if (!ind) {
      out.status = cx_common::Fail(ErrArgs);
      return out;
    }
    Args row;
    // The first record fixes the column names for all the statements. Later records supply values
    // only, and the size check below rejects a row that would shift the positions of those after
    // it.
    if (auto st = ins->collectValues(mi, ind, mi->fields.dbcols, false, true, i == 1 ? &names : nullptr, row, tz);
        !st) {
      out.status = st;
      return out;
    }
    if (i > 1 && row.size() != names.size()) {
      out.status = cx_common::Fail(ErrArgs);
      return out;
    }
    for (size_t k = 0; k < row.size(); ++k) values.push_back(Arg(row[k], row.secret(k)));
    // i counts from 1, so 5 records with bulk 2 are written at i = 2, 4 and 5, as statements of 2,
    // 2 and 1 rows. bulk is a divisor here and must not be 0.
    if ((i > 1 && i % static_cast<size_t>(bulk) == 0) || i == n) {
      auto r = ins->InsertValue(q, mi, true, names, values);
      if (!r) {
        out.status = cx_common::Fail(r.error());
        return out;
      }
      out.rows += *r;
      // Without this reset the next statement would insert the rows already written once more.
      values = Args();
    }
  }
  return out;
}

cx_common::Result<preparedInsert> dbBase::PrepareInsert(dbQuerier* q, const modelInfo* mi) const {
  const std::string Q = ins->TableQuote();
  std::vector<std::string> names;
  // These names have to come out in the same order as the values that InsertStmt collects from
  // dbcols, because a prepared statement binds by position alone.
  for (const fieldInfo* fi : mi->fields.fieldsDB) {
    if (!fi->auto_) names.push_back(fi->column);
  }
  if (names.empty()) return cx_common::Fail(noColumns(mi));
  std::string query = "INSERT INTO " + Q + q->Sharding(mi->table) + Q + " (" + Q +
                      absl::StrJoin(names, Q + ", " + Q) + Q +
                      ") VALUES (" + marksFor(names.size()) + ")";
  ins->ReplaceMarks(query);
  // Called for what it may do to the query text, so it has to run before Prepare. The answer is
  // dropped here, and InsertStmt asks again.
  ins->HasReturningID(mi, query);
  auto stmt = q->Prepare(query);
  if (!stmt) return cx_common::Fail(stmt.error());
  return preparedInsert{std::move(*stmt), std::move(query)};
}

cx_common::Result<int64_t> dbBase::InsertStmt(stmtQuerier* stmt, const modelInfo* mi, void* ind,
                                              const sqldb::TimeZone& tz) const {
  Args values;
  if (auto st = ins->collectValues(mi, ind, mi->fields.dbcols, false, true, nullptr, values, tz); !st) {
    return cx_common::Fail(st.error());
  }
  // The statement is already prepared, so a scratch string takes any text the dialect adds and
  // only the yes or no is used. The answer has to agree with the one PrepareInsert got.
  std::string none;
  if (ins->HasReturningID(mi, none)) return scanId(stmt->QueryRow(values));
  auto res = stmt->Exec(values);
  if (!res) return cx_common::Fail(res.error());
  return ins->insertedId(*res);
}

cx_common::Result<int64_t> dbBase::InsertOrUpdate(dbQuerier* q, const modelInfo* mi, void* ind, const alias* a,
                                                  std::span<const Sql> args) const {
  if (a->Driver != DRPostgres) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "`" + a->DriverName + "` nonsupport InsertOrUpdate in drelm");
  }
  if (args.empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "`" + a->DriverName + "` use InsertOrUpdate must have a conflict column");
  }
  // Every name is one of the model's columns, written quoted; only the expressions are SQL, and
  // those are constant texts of the program (Sql).
  const std::string Q = ins->TableQuote();
  // The first argument names the conflict column, lower-cased before the lookup. An unknown name
  // throws instead of returning a failure.
  const fieldInfo* conflict = fieldByAny(mi, absl::AsciiStrToLower(std::string(args[0].Text())));
  const std::string conflictColumn = conflict->column;
  std::map<std::string, std::string_view> exprs;  // by column
  for (const Sql& arg : args) {
    const std::string_view text = arg.Text();
    // Only arguments with exactly one '=' are expressions: "age=age+1" is stored as age with the
    // text "age+1", while "name" and "a=b=c" are passed over. The stored views point into the
    // caller's args, which outlive this call.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || text.find('=', eq + 1) != std::string_view::npos) continue;
    const fieldInfo* fi = fieldByAny(mi, absl::AsciiStrToLower(std::string(text.substr(0, eq))));
    exprs[fi->column] = text.substr(eq + 1);
  }

  std::vector<std::string> names;
  Args values;
  if (auto st = ins->collectValues(mi, ind, mi->fields.dbcols, true, true, &names, values, a->TZ); !st) {
    return cx_common::Fail(st.error());
  }
  if (names.empty()) return cx_common::Fail(noColumns(mi));

  const std::string table = q->Sharding(mi->table);
  std::vector<std::string> assignments;
  Args updates;
  std::optional<size_t> conflictAt;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& column = names[i];
    if (column == conflictColumn) conflictAt = i;
    auto it = exprs.find(column);
    if (it != exprs.end()) {
      // The subselect binds the conflict column's value, so that column must already have been met
      // in field order. An auto conflict column is not among the names, so any expression then
      // ends in this error.
      if (!conflictAt) {
        return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                               "`" + conflictColumn + "` must be in front of `" + column + "` in your struct");
      }
      // With conflict column name and "age=age+1" on table user, this gives "age"=(select age+1
      // from "user" where "name" = ? ), so the expression works on the stored row and not on the
      // new values.
      assignments.push_back(Q + column + Q + "=(select " + std::string(it->second) + " from " + Q + table + Q +
                            " where " + Q + conflictColumn + Q + " = ? )");
      updates.push_back(Arg(values[*conflictAt], values.secret(*conflictAt)));
    } else {
      assignments.push_back(Q + column + Q + "=?");
      updates.push_back(Arg(values[i], values.secret(i)));
    }
  }
  // The marks of VALUES come before those of SET, so the update values go last. For name = ann and
  // age = 30 with "age=age+1", the list is ann, 30, ann, ann: two inserted values, the new name,
  // and the name for the subselect.
  for (size_t i = 0; i < updates.size(); ++i) values.push_back(Arg(updates[i], updates.secret(i)));

  std::string query = "INSERT INTO " + Q + table + Q + " (" + Q + absl::StrJoin(names, Q + ", " + Q) + Q +
                      ") VALUES (" +
                      marksFor(names.size()) + ") ON CONFLICT (" + Q + conflictColumn + Q + ") DO UPDATE SET " +
                      absl::StrJoin(assignments, ", ");
  ins->ReplaceMarks(query);
  if (ins->HasReturningID(mi, query)) {
    auto id = scanId(q->QueryRow(query, values));
    if (!id) return cx_common::Fail(rewriteError(id.error()));
    return id;
  }
  auto res = q->Exec(query, values);
  if (!res) return cx_common::Fail(rewriteError(res.error()));
  return ins->insertedId(*res);
}

// ---- updates -----------------------------------------------------------------------------------

cx_common::Result<int64_t> dbBase::Update(dbQuerier* q, const modelInfo* mi, void* ind, const sqldb::TimeZone& tz,
                                          std::span<const std::string> cols) const {
  // The key is checked first, so a record without one is refused before collectValues can stamp
  // its time fields.
  const pkValue key = ins->getExistPk(mi, ind);
  if (!key.exist) return cx_common::Fail(ErrMissPK);
  std::vector<std::string> names;
  Args values;
  if (auto st = ins->collectValues(mi, ind, cols.empty() ? std::span<const std::string>(mi->fields.dbcols) : cols,
                                   true, false, &names, values, tz);
      !st) {
    return cx_common::Fail(st.error());
  }
  // Arguments follow the marks: the SET values, then the key, then the version if there is one.
  // The key doesn't pass through collectValues at this point, so its secret mark is worked out
  // here.
  values.push_back(Arg(key.value, mi->fields.pk && (cx_common::IsSecretName(mi->fields.pk->name) ||
                                                    cx_common::IsSecretName(mi->fields.pk->column))));
  const std::string Q = ins->TableQuote();
  // The joined text lacks its first quote and its last quote and mark, which the query adds. For
  // name and age it is name` = ?, `age, which becomes `name` = ?, `age` = ?.
  const std::string setList = absl::StrJoin(names, Q + " = ?, " + Q);
  const std::string table = q->Sharding(mi->table);
  std::string query;
  const pkValue ver = ins->getExistVersion(mi, ind);
  if (ver.exist) {
    // The database raises the version and matches the old one in a single statement, so of two
    // writers holding version 1 only the first finds a row. The other gets 0 rows and no error.
    // The record's own version is not advanced.
    query = "UPDATE " + Q + table + Q + " SET " + Q + setList + Q + " = ?, " + Q + ver.column + Q + " = " + Q +
            ver.column + Q + " + 1 WHERE " + Q + key.column + Q + " = ? AND " + Q + ver.column + Q + " = ?";
    values.push_back(ver.value);
  } else {
    query = "UPDATE " + Q + table + Q + " SET " + Q + setList + Q + " = ? WHERE " + Q + key.column + Q + " = ?";
  }
  ins->ReplaceMarks(query);
  auto res = q->Exec(query, values);
  if (!res) return cx_common::Fail(res.error());
  return res->RowsAffected();
}

// ---- flattening arguments ------------------------------------------------------------------------

namespace {

// Appends to out, so one argument can add several parameters or none. inList is true below a list,
// where NULL is dropped: the list 1, NULL, 2 adds 1 and 2, but a NULL standing alone is kept.
void flatten(const dbBaser* ins, const fieldInfo* fi, const FlatArg& arg, const sqldb::TimeZone& tz,
             sqldb::Args& out, bool inList) {
  switch (arg.kind()) {
    case FlatArg::Kind::kFloat32: {
      auto d = StrTo(ToStr(arg.float32())).Float64();
      out.push_back(sqldb::Value(d ? *d : static_cast<double>(arg.float32())));
      return;
    }
    case FlatArg::Kind::kList:
      for (const FlatArg& e : arg.list()) flatten(ins, fi, e, tz, out, true);
      return;
    case FlatArg::Kind::kRecord: {
      // A record stands for its key. Both an unregistered type and a record whose key doesn't
      // count as set end in the throw below.
      const modelInfo* mi = modelCache.getByFullName(arg.recordType());
      if (mi) {
        pkValue key = ins->getExistPk(mi, arg.record());
        if (key.exist) {
          out.push_back(std::move(key.value));
          return;
        }
      }
      throw Panic("need a valid args value, unknown table or value `" + arg.recordType() + "`");
    }
    case FlatArg::Kind::kValue: break;
  }
  const sqldb::Value& v = arg.value();
  const int kind = fi ? fi->fieldType : 0;
  switch (v.kind()) {
    case sqldb::Kind::kNull:
      if (!inList) out.push_back(v);
      return;
    case sqldb::Kind::kBytes: return;
    case sqldb::Kind::kText: {
      if (!(kind & IsTimeField)) break;
      const std::string& s = v.AsText();
      cx_common::Result<cx_common::WallTime> t = cx_common::Fail("no time");
      // The length picks the form: 19 or more characters are cut to a date and time read in
      // DefaultTimeLoc, 10 to 18 to a date read in tz, and shorter text is read as a clock time in
      // tz. The result is then written in tz in the field's own form.
      if (s.size() >= 19) {
        t = cx_common::ParseInZone(std::string_view(s).substr(0, 19), cx_common::LocalForm::kDateTime,
                                   abslZone(DefaultTimeLoc));
      } else if (s.size() >= 10) {
        t = cx_common::ParseInZone(std::string_view(s).substr(0, 10), cx_common::LocalForm::kDate, abslZone(tz));
      } else {
        t = cx_common::ParseInZone(std::string_view(s).substr(0, 8), cx_common::LocalForm::kClock, abslZone(tz));
      }
      // Text that doesn't parse is not an error here. It leaves the switch and is passed on as it
      // was given.
      if (!t) break;
      out.push_back(sqldb::Value(cx_common::FormatInZone(*t, formOf(kind), abslZone(tz))));
      return;
    }
    case sqldb::Kind::kTime:
      // The instant 1709618829 with tz Asia/Shanghai becomes "2024-03-05 14:07:09", or just
      // "2024-03-05" for a date field.
      out.push_back(sqldb::Value(cx_common::FormatInZone(v.AsTime().instant, formOf(kind), abslZone(tz))));
      return;
    default: break;
  }
  out.push_back(v);
}

}  // namespace

// The result may be longer or shorter than args, so a caller that writes one mark per parameter
// has to count the result.
sqldb::Args dbBase::getFlatParams(const fieldInfo* fi, std::span<const FlatArg> args,
                                  const sqldb::TimeZone& tz) const {
  sqldb::Args out;
  for (const FlatArg& a : args) flatten(ins, fi, a, tz, out, false);
  return out;
}

std::shared_ptr<const alias> dbBase::getDbAlias(std::string_view name) const {
  auto al = dataBaseCache.get(name);
  if (!al) throw Panic("unknown DataBase alias name " + std::string(name));
  return al;
}

}  // namespace tavesk::components::yelt
