/*
 * Runs raw SQL through an Ormer and moves the rows into the caller's variables, records, maps or
 * lists. A read first builds the dialect's text, sends it with flattened arguments, then takes
 * rows one by one, converting each value by the destination's field kind before a member's setter
 * stores it. Results gather in sinks or local containers and reach the caller only after the last
 * step that can fail, so an error midway changes nothing there. Misuse such as a wrong destination
 * throws Panic, while database and conversion failures come back as results. Prepared statements
 * take a separate, shorter path without row reading.
 */
#include "tavesk/components/yelt/raw_set.h"

#include <limits>
#include <type_traits>
#include <map>
#include <string>
#include <variant>

#include "framework/cx_common/datezone/datezone.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/sqldb/timezone_impl.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {

// Gives one column name per field, in field order, because fillRecord pairs a record's fields and
// columns by position. A non-empty column tag wins over the name: a field Total tagged
// column(sum_total) gives sum_total, while an untagged UserName gives user_name.
std::vector<std::string> recordColumns(std::span<const recordField> fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const recordField& f : fields) {
    auto tags = parseStructTag(f.tag).tags;
    auto column = tags.find("column");
    // A column tag with an empty value counts as no tag, so the field still gets a usable name.
    // fillUnregisteredModel applies the same rule and has to change together with this one.
    out.push_back(column != tags.end() && !column->second.empty() ? column->second : snakeString(f.name));
  }
  return out;
}

namespace {

using raw_detail::dest;

// What a conversion needs of the Ormer: the dialect (for times the database gives as times) and
// the alias's zone.
struct convertContext {
  // Not null by the time a context is built: each reader calls query() first, and text() throws
  // when the alias has no dialect.
  const dbBaser* dialect;
  const sqldb::TimeZone& tz;
};

// The destination's kind as the conversion messages name it.
std::string kindName(int kind) {
  switch (kind) {
    case TypeBooleanField: return "bool";
    case TypeBitField: return "int8";
    case TypeSmallIntegerField: return "int16";
    case TypeIntegerField: return "int32";
    case TypeBigIntegerField: return "int64";
    case TypePositiveBitField: return "uint8";
    case TypePositiveSmallIntegerField: return "uint16";
    case TypePositiveIntegerField: return "uint32";
    case TypePositiveBigIntegerField: return "uint64";
    case TypeFloatField:
    case TypeDecimalField: return "float64";
    default: return (kind & IsTimeField) ? "time" : "string";
  }
}

// The bits of an integer kind.
int integerBits(int kind) {
  // The default covers both 64-bit kinds, and integerValue takes 64 to mean that no range check is
  // needed. A new narrow kind must be listed here, or its values would pass unchecked.
  switch (kind) {
    case TypeBitField:
    case TypePositiveBitField: return 8;
    case TypeSmallIntegerField:
    case TypePositiveSmallIntegerField: return 16;
    case TypeIntegerField:
    case TypePositiveIntegerField: return 32;
    default: return 64;
  }
}

// Quotes the value as the database gave it, not its converted form, so callers pass the original
// `v` even when the later store is what failed.
cx_common::Error cannotConvert(const sqldb::Value& v, int kind) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                          "<RawSeter> cannot convert `" + valueText(v) + "` to " + kindName(kind));
}

// An integer destination's value (T: int64_t or uint64_t): an integer as it is, the other
// signedness reinterpreted; anything else read as decimal text; NULL 0. It must fit the kind's
// width.
template <typename T>
cx_common::Result<sqldb::Value> integerValue(int kind, const sqldb::Value& v) {
  T n = 0;
  if (v.kind() == sqldb::Kind::kInt64) {
    // The cast comes before the range check, which therefore sees the reinterpreted number. For a
    // uint8 destination, -1 becomes 18446744073709551615, exceeds 255 and is refused; a uint64
    // destination has no narrower limit and takes that number.
    n = static_cast<T>(v.AsInt64());
  } else if (v.kind() == sqldb::Kind::kUint64) {
    n = static_cast<T>(v.AsUint64());
  } else if (!v.IsNull()) {
    const StrTo text(valueText(v));
    auto r = [&] {
      if constexpr (std::is_signed_v<T>) {
        return text.Int64();
      } else {
        return text.Uint64();
      }
    }();
    // Text that does not parse fails here, before the width is looked at. Text such as "300" for
    // an int8 parses well and is refused by the range check below.
    if (!r) return cx_common::Fail(cannotConvert(v, kind));
    n = *r;
  }
  const int bits = integerBits(kind);
  // Skipped for 64 bits, where whatever T holds fits and shifting a 64-bit one by 64 would be
  // undefined.
  if (bits < 64) {
    // One bit goes to the sign. For int8, valueBits is 7, so most is (1 << 7) - 1 = 127 and least
    // is -127 - 1 = -128; for uint16, valueBits is 16, most is 65535 and least is 0.
    const int valueBits = std::is_signed_v<T> ? bits - 1 : bits;
    const T most = static_cast<T>((uint64_t{1} << valueBits) - 1);
    const T least = std::is_signed_v<T> ? static_cast<T>(-static_cast<int64_t>(most) - 1) : T{0};
    if (n > most || n < least) return cx_common::Fail(cannotConvert(v, kind));
  }
  return sqldb::Value(n);
}

// The value a destination of field kind `kind` takes from the database value `v`, as a value of
// the kind's own type (NULL: that type's zero value); an error when `v` does not convert.
cx_common::Result<sqldb::Value> convertRaw(int kind, const sqldb::Value& v, const convertContext& ctx) {
  using sqldb::Kind;
  const bool isText = v.kind() == Kind::kText || v.kind() == Kind::kBytes;
  // Compared as a whole value, while the integer, float, time and text kinds below are tested as
  // groups of bits. A kind that matches no branch reaches the error at the end, even for NULL.
  if (kind == TypeBooleanField) {
    if (v.IsNull()) return sqldb::Value(false);
    if (v.kind() == Kind::kBool) return v;
    // Numbers go through their text as well, so an integer 1 is read as "1" and gives true, while
    // 2 is not a boolean word and fails.
    auto b = StrTo(valueText(v)).Bool();
    if (!b) return cx_common::Fail(cannotConvert(v, kind));
    return sqldb::Value(*b);
  }
  if (kind & IsPositiveIntegerField) return integerValue<uint64_t>(kind, v);
  if (kind & IsIntegerField) return integerValue<int64_t>(kind, v);
  if (kind & (TypeFloatField | TypeDecimalField)) {
    if (v.IsNull()) return sqldb::Value(0.0);
    if (v.kind() == Kind::kDouble) return v;
    auto d = StrTo(valueText(v)).Float64();
    if (!d) return cx_common::Fail(cannotConvert(v, kind));
    return sqldb::Value(*d);
  }
  if (kind & IsTimeField) {
    // A destination that cannot be empty gets the zero time, in the default zone like the times
    // parsed from text below.
    if (v.IsNull()) return sqldb::Value(sqldb::Time{cx_common::WallTime{}, DefaultTimeLoc});
    if (v.kind() == Kind::kTime) {
      sqldb::Time t = v.AsTime();
      // The dialect adjusts a copy of the time in place, using the alias's zone; the row's own
      // value stays as it was scanned.
      ctx.dialect->TimeFromDB(t, ctx.tz);
      return sqldb::Value(std::move(t));
    }
    if (!isText) return cx_common::Fail(cannotConvert(v, kind));
    const std::string_view text = v.AsText();
    // A date and time is read on the alias's clock, a date alone on the default zone's.
    cx_common::Result<cx_common::WallTime> at = cx_common::Fail(cannotConvert(v, kind));
    // Only the first 19 characters count, so "2024-05-06 07:08:09.123" loses its fraction. Text of
    // 10 to 18 characters is read as a date alone: "2024-05-06 07:08" gives the date and drops the
    // 07:08. Anything shorter leaves `at` at the error it started with.
    if (text.size() >= 19) {
      at = cx_common::ParseInZone(text.substr(0, 19), cx_common::LocalForm::kDateTime, ctx.tz.impl().zone);
    } else if (text.size() >= 10) {
      at = cx_common::ParseInZone(text.substr(0, 10), cx_common::LocalForm::kDate, DefaultTimeLoc.impl().zone);
    }
    if (!at) return cx_common::Fail(cannotConvert(v, kind));
    // The alias's zone matters only for reading the text; the stored time carries the default zone
    // in either case.
    return sqldb::Value(sqldb::Time{*at, DefaultTimeLoc});
  }
  if (kind & IsTextField) {
    if (v.IsNull()) return sqldb::Value(std::string());
    return sqldb::Value(valueText(v));
  }
  return cx_common::Fail(cannotConvert(v, kind));
}

// The value for a destination of `kind`: NULL as it is when `nullable` (it empties the
// destination), else converted.
cx_common::Result<sqldb::Value> destValue(int kind, bool nullable, const sqldb::Value& v, const convertContext& ctx) {
  // This is where NULL splits: a std::optional<int64_t> receives NULL and becomes empty, while a
  // plain int64_t goes on to convertRaw and receives 0.
  if (v.IsNull() && nullable) return v;
  return convertRaw(kind, v, ctx);
}

// Stores one value in one destination: `v` converted for `kind`, through `set` (a member's store).
cx_common::Status setFieldValue(int kind, bool nullable, cx_common::Status (*set)(void*, const sqldb::Value&),
                           void* record, const sqldb::Value& v, const convertContext& ctx) {
  auto converted = destValue(kind, nullable, v, ctx);
  if (!converted) return cx_common::Fail(converted.error());
  // The setter can still refuse a converted value. Its own error is replaced, so both failures
  // read alike and show the original value.
  if (auto st = set(record, *converted); !st) return cx_common::Fail(cannotConvert(v, kind));
  return cx_common::Ok();
}

// A model field's store, as a member's.
cx_common::Status storeField(const fieldInfo* fi, void* record, const sqldb::Value& v, const convertContext& ctx) {
  // NULL passes through unconverted when the model marks the field null or when the member's shape
  // can itself be empty; otherwise the field gets its kind's zero value.
  auto converted = destValue(fi->fieldType, fi->null || (fi->sf && fi->sf->shape != fieldShape::plain), v, ctx);
  if (!converted) return cx_common::Fail(converted.error());
  if (auto st = fi->SetValue(record, *converted); !st) return cx_common::Fail(cannotConvert(v, fi->fieldType));
  return cx_common::Ok();
}

// The result's columns by name, the last of a repeated name counting.
std::map<std::string_view, size_t> columnIndex(const std::vector<std::string>& columns) {
  std::map<std::string_view, size_t> out;
  // Later positions overwrite earlier ones: id, name, id gives id 2 and name 1. The keys are views
  // into `columns`, so that vector has to outlive the map and keep its strings unchanged.
  for (size_t i = 0; i < columns.size(); ++i) out[columns[i]] = i;
  return out;
}

// One row into a registered model's record: each column into the field of that column.
cx_common::Status fillModel(const modelInfo* mi, void* record, const std::vector<std::string>& columns,
                            const std::vector<sqldb::Value>& row, const convertContext& ctx) {
  // Walks the result's columns rather than the model's fields, so fields the result does not name
  // keep what the record held. A repeated column is stored each time and the last one stays, which
  // agrees with columnIndex, though here the earlier values must convert too.
  for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    const fieldInfo* fi = mi->fields.GetByColumn(columns[i]);
    // Extra columns, such as a computed one with no field behind it, are passed over without an
    // error.
    if (fi == nullptr) continue;
    if (fi->fieldType & IsRelField) {
      // A list of related records cannot take one key.
      if (fi->fieldType & (RelManyToMany | RelReverseMany)) continue;
      if (!fi->sf || !fi->sf->setRel) continue;
      // A NULL key clears the relation instead of making a related record with a zero key.
      if (row[i].IsNull()) {
        fi->sf->setRel(record, nullptr);
        continue;
      }
      const modelInfo* rel = fi->relModelInfo;
      if (!rel || !rel->desc || !rel->desc->make || !rel->fields.pk) continue;
      // The related record is new and gets only its primary key from the row: a key column holding
      // 7 gives a record whose key is 7 and whose other fields are as make() left them. Nothing
      // more is queried.
      std::shared_ptr<void> related = rel->desc->make();
      // The key is converted by the related model's key field, not by the relation field, and
      // before setRel, so a bad key leaves the relation as it was.
      if (auto st = storeField(rel->fields.pk, related.get(), row[i], ctx); !st) return st;
      fi->sf->setRel(record, std::move(related));
      continue;
    }
    if (auto st = storeField(fi, record, row[i], ctx); !st) return st;
  }
  return cx_common::Ok();
}

// One row into a record of YELT_RECORD by its fields' columns; nested records first when
// `descend`.
cx_common::Status fillRecord(const recordDesc& desc, void* record, const std::map<std::string_view, size_t>& index,
                             const std::vector<sqldb::Value>& row, const convertContext& ctx, bool descend) {
  for (size_t f = 0; f < desc.fields.size(); ++f) {
    const recordField& field = desc.fields[f];
    if (field.nested && descend) {
      // The nested record is matched against the same index, with no prefix for the outer field.
      // In the test record Entry, the columns owner_name and owner_age fill Who directly, and a
      // nested field sharing a column name with an outer one receives the same value.
      if (auto st = fillRecord(*field.nested(), field.member(record), index, row, ctx, descend); !st) return st;
    }
    // Needs desc.columns to run parallel to desc.fields, one name for each field in the same
    // order.
    auto at = index.find(desc.columns[f]);
    // A field without a column in the result keeps its present value, which for a single record is
    // the caller's own.
    if (at == index.end() || at->second >= row.size()) continue;
    const sqldb::Value& v = row[at->second];
    if (field.nested) {
      // A record takes no value; NULL gives it anew.
      if (v.IsNull()) field.reset(record);
      continue;
    }
    if (auto st = setFieldValue(field.kind, field.nullable, field.set, record, v, ctx); !st) return st;
  }
  return cx_common::Ok();
}

// One row into a record of a model that is not registered, by its fields' columns.
cx_common::Status fillUnregisteredModel(const modelDesc& desc, void* record,
                                        const std::map<std::string_view, size_t>& index,
                                        const std::vector<sqldb::Value>& row, const convertContext& ctx) {
  for (const fieldDesc& field : desc.fields) {
    if (!field.set) continue;  // a relation
    auto tags = parseStructTag(field.tag).tags;
    auto column = tags.find("column");
    // The lookup goes from field to column, the reverse of fillModel, so a repeated column is read
    // once, at its last position.
    auto at = index.find(column != tags.end() && !column->second.empty() ? column->second : snakeString(field.name));
    if (at == index.end() || at->second >= row.size()) continue;
    const bool nullable = field.shape != fieldShape::plain;
    if (auto st = setFieldValue(field.kind(), nullable, field.set, record, row[at->second], ctx); !st) return st;
  }
  return cx_common::Ok();
}

// The result's columns, and the same by name.
struct resultColumns {
  // The index holds views into these strings. Build it once `names` is in place, and do not change
  // `names` afterwards; a copy of the struct would have an index that still points into the
  // original.
  std::vector<std::string> names;
  std::map<std::string_view, size_t> index;
};

cx_common::Status fill(const raw_detail::recordType& type, void* record, const resultColumns& columns,
                       const std::vector<sqldb::Value>& row, const convertContext& ctx, bool descend) {
  if (type.model != nullptr) {
    // Registration decides the path: a registered model goes through its field infos, which can
    // also set relations, while an unregistered one has only its description and skips them.
    // `descend` has no effect on either, only on YELT_RECORD types.
    if (const modelInfo* mi = modelCache.getByType(type.model->key)) {
      return fillModel(mi, record, columns.names, row, ctx);
    }
    return fillUnregisteredModel(*type.model, record, columns.index, row, ctx);
  }
  return fillRecord(*type.record, record, columns.index, row, ctx, descend);
}

// The row's column count is the expected number: two columns read into one variable give "expected
// 2 destination arguments in Scan, not 1".
cx_common::Error columnCount(size_t columns, size_t dests) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                          "sql: expected " + std::to_string(columns) + " destination arguments in Scan, not " +
                              std::to_string(dests));
}

// A record destination's field `name` (a member's name) stores `v`; false when it has none.
cx_common::Result<bool> storeByName(const raw_detail::recordType& type, void* record, std::string_view name,
                                    const sqldb::Value& v, const convertContext& ctx) {
  if (type.model != nullptr) {
    for (const fieldDesc& field : type.model->fields) {
      // Compares member names and never the column tag. The test record's Total is found as Total,
      // although QueryRow would fill it from the column sum_total.
      if (field.name != name) continue;
      if (!field.set) return false;  // a relation takes no raw value
      auto st = setFieldValue(field.kind(), field.shape != fieldShape::plain, field.set, record, v, ctx);
      if (!st) return cx_common::Fail(st.error());
      return true;
    }
    return false;
  }
  for (const recordField& field : type.record->fields) {
    if (field.name != name) continue;
    if (field.nested) {
      if (v.IsNull()) field.reset(record);
      // Reports true even when a value other than NULL was ignored, since the name did match a
      // field.
      return true;
    }
    auto st = setFieldValue(field.kind, field.nullable, field.set, record, v, ctx);
    if (!st) return cx_common::Fail(st.error());
    return true;
  }
  return false;
}

// The key and value columns of RowsTo (the last of a repeated name); throws when either is
// missing.
std::pair<size_t, size_t> keyValueColumns(const std::vector<std::string>& columns, std::string_view keyCol,
                                          std::string_view valueCol) {
  // The views in this local index end with the function, so positions are returned rather than
  // names. Callers come here on the first row only; a result without rows does not have its column
  // names checked.
  const auto index = columnIndex(columns);
  auto k = index.find(keyCol);
  auto v = index.find(valueCol);
  if (k == index.end() || v == index.end()) {
    throw Panic("<RawSeter> RowsTo unknown key, value column name `" + std::string(keyCol) + ": " +
                std::string(valueCol) + "`");
  }
  return {k->second, v->second};
}

// A column value as the text readers give it: no value for NULL, else its text.
sqldb::Value textValue(const sqldb::Value& v) { return v.IsNull() ? sqldb::Value() : sqldb::Value(valueText(v)); }

}  // namespace

std::string rawSet::text() const {
  // Exec and query() call this before they use DbBaser for the arguments, so this check also
  // protects that later use. Keep that order.
  if (orm_->alias.DbBaser == nullptr) {
    throw Panic("<RawSeter> the Ormer's alias `" + orm_->alias.Name + "` has no dialect");
  }
  // The marks are replaced in a copy, which leaves query_ unchanged for other calls and for the
  // rawSet that SetArgs makes.
  std::string query(query_.Text());
  orm_->alias.DbBaser->ReplaceMarks(query);
  return query;
}

cx_common::Result<sqldb::Result> rawSet::Exec() const {
  const std::string query = text();
  sqldb::Args flat = orm_->alias.DbBaser->getFlatParams(nullptr, args_, orm_->alias.TZ);
  return orm_->db->Exec(query, Args(std::move(flat)));
}

cx_common::Result<sqldb::Rows> rawSet::query() const {
  const std::string query = text();
  sqldb::Args flat = orm_->alias.DbBaser->getFlatParams(nullptr, args_, orm_->alias.TZ);
  return orm_->db->Query(query, Args(std::move(flat)));
}

cx_common::Status rawSet::queryRow(std::vector<dest>& dests) const {
  bool recordMode = false;
  for (const dest& d : dests) {
    // A null pointer ends up here as well, because makeDest leaves its mode at kNotPointer. The
    // checks run before query(), so a misuse costs no trip to the database.
    if (d.mode == dest::Mode::kNotPointer) throw Panic("<RawSeter.QueryRow> all args must be use ptr");
    if (d.mode == dest::Mode::kRecord) recordMode = true;
  }
  if (recordMode && dests.size() > 1) throw Panic("<RawSeter.QueryRow> now support one struct only. see #384");

  auto rows = query();
  if (!rows) return cx_common::Fail(rows.error());
  if (!rows->Next()) {
    // Next() returning false can mean the end or a failure, so the error is asked for first;
    // otherwise a broken read would look like ErrNoRows.
    if (auto st = rows->Err(); !st) return st;
    return cx_common::Fail(ErrNoRows);
  }
  std::vector<sqldb::Value> row;
  if (auto st = rows->Scan(row); !st) return st;
  const convertContext ctx{orm_->alias.DbBaser, orm_->alias.TZ};
  if (recordMode) {
    auto names = rows->Columns();
    if (!names) return cx_common::Fail(names.error());
    resultColumns columns{std::move(*names), {}};
    columns.index = columnIndex(columns.names);
    raw_detail::recordSink& sink = *dests[0].records;
    // next() stages a copy of the caller's record, so fields without a column keep their values
    // after the commit. Passing false leaves nested records out, unlike queryRows.
    if (auto st = fill(sink.type(), sink.next(), columns, row, ctx, false); !st) return st;
    (void)rows->Close();
    sink.commit();
    return cx_common::Ok();
  }
  if (row.size() != dests.size()) return cx_common::Fail(columnCount(row.size(), dests.size()));
  // Staging and committing are separate loops on purpose. With an id and a count, where the count
  // reads "abc", the id is already staged when the count fails, and neither variable changes.
  for (size_t i = 0; i < dests.size(); ++i) {
    raw_detail::valueSink& sink = *dests[i].values;
    auto v = destValue(sink.kind(), sink.nullable(), row[i], ctx);
    if (!v) return cx_common::Fail(v.error());
    if (auto st = sink.stage(*v); !st) return cx_common::Fail(cannotConvert(row[i], sink.kind()));
  }
  (void)rows->Close();
  for (dest& d : dests) d.values->commit();
  return cx_common::Ok();
}

cx_common::Result<int64_t> rawSet::queryRows(std::vector<dest>& dests) const {
  if (dests.empty()) throw Panic("<RawSeter.QueryRows> needs a destination");
  bool recordMode = false;
  for (const dest& d : dests) {
    if (d.mode != dest::Mode::kValueList && d.mode != dest::Mode::kRecordList) {
      throw Panic("<RawSeter.QueryRows> all args must be use ptr slice");
    }
    if (d.mode == dest::Mode::kRecordList) recordMode = true;
  }
  // A list of records takes the whole row, so no columns would be left for a second destination;
  // below, only dests[0] is used in record mode.
  if (recordMode && dests.size() > 1) throw Panic("<RawSeter.QueryRow> now support one struct only. see #384");

  auto rows = query();
  if (!rows) return cx_common::Fail(rows.error());
  const convertContext ctx{orm_->alias.DbBaser, orm_->alias.TZ};
  resultColumns columns;
  std::vector<sqldb::Value> row;
  int64_t count = 0;
  while (rows->Next()) {
    if (auto st = rows->Scan(row); !st) return cx_common::Fail(st.error());
    if (recordMode) {
      // Column names are the same for the whole result, so they are read and indexed once, on the
      // first row.
      if (count == 0) {
        auto c = rows->Columns();
        if (!c) return cx_common::Fail(c.error());
        columns.names = std::move(*c);
        columns.index = columnIndex(columns.names);
      }
      raw_detail::recordSink& sink = *dests[0].records;
      if (auto st = fill(sink.type(), sink.next(), columns, row, ctx, true); !st) return cx_common::Fail(st.error());
    } else {
      // Checked for each row before staging, so that dests[i] and row[i] pair up and the lists
      // grow in step.
      if (row.size() != dests.size()) return cx_common::Fail(columnCount(row.size(), dests.size()));
      for (size_t i = 0; i < dests.size(); ++i) {
        raw_detail::valueSink& sink = *dests[i].values;
        auto v = destValue(sink.kind(), sink.nullable(), row[i], ctx);
        if (!v) return cx_common::Fail(v.error());
        if (auto st = sink.stage(*v); !st) return cx_common::Fail(cannotConvert(row[i], sink.kind()));
      }
    }
    ++count;
  }
  // A connection lost after some rows ends the loop like a normal end does. Checking before the
  // commit keeps a partial result out of the caller's lists.
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  // Without this test an empty result would swap the caller's lists for the empty staged ones.
  if (count > 0) {
    for (dest& d : dests) {
      // A destination has one sink or the other, depending on its mode, hence the two null tests.
      if (d.values) d.values->commit();
      if (d.records) d.records->commit();
    }
  }
  return count;
}

cx_common::Result<int64_t> rawSet::readValues(valuesContainer container, const std::vector<std::string>& cols) const {
  auto rows = query();
  if (!rows) return cx_common::Fail(rows.error());
  std::vector<Params> maps;
  std::vector<ParamsList> lists;
  ParamsList flat;
  std::vector<std::string> columns;
  std::vector<size_t> taken;
  std::vector<sqldb::Value> row;
  int64_t count = 0;
  while (rows->Next()) {
    if (count == 0) {
      auto c = rows->Columns();
      if (!c) return cx_common::Fail(c.error());
      columns = std::move(*c);
      // The outer loop runs over the result, which fixes the order and repeats. With result
      // columns id, name and the request name, id, id, position 0 matches twice and position 1
      // once, so `taken` is 0, 0, 1. A requested name the result lacks adds nothing.
      for (size_t i = 0; i < columns.size(); ++i) {
        if (cols.empty()) {
          taken.push_back(i);
          continue;
        }
        for (const std::string& name : cols) {
          if (name == columns[i]) taken.push_back(i);
        }
      }
    }
    if (auto st = rows->Scan(row); !st) return cx_common::Fail(st.error());
    ++count;
    if (std::holds_alternative<std::vector<Params>*>(container)) {
      Params& map = maps.emplace_back();
      // Keyed by name, so columns that share a name collapse into one entry holding the last
      // value; the two list forms keep them all.
      for (size_t i : taken) map[columns[i]] = textValue(row[i]);
    } else if (std::holds_alternative<std::vector<ParamsList>*>(container)) {
      ParamsList& list = lists.emplace_back();
      for (size_t i : taken) list.push_back(textValue(row[i]));
    } else {
      // Rows run on without separators: two rows of three taken columns give six values, while the
      // returned count is 2.
      for (size_t i : taken) flat.push_back(textValue(row[i]));
    }
  }
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  // Reached with no rows too, so unlike queryRows an empty result replaces the container. A failed
  // read returns earlier and leaves it alone.
  storeValues(container, std::move(maps), std::move(lists), std::move(flat));
  return count;
}

cx_common::Result<int64_t> rawSet::RowsToMap(Params& result, std::string_view keyCol, std::string_view valueCol) const {
  auto rows = query();
  if (!rows) return cx_common::Fail(rows.error());
  Params map;
  std::pair<size_t, size_t> kv;
  std::vector<sqldb::Value> row;
  int64_t count = 0;
  while (rows->Next()) {
    if (count == 0) {
      auto c = rows->Columns();
      if (!c) return cx_common::Fail(c.error());
      kv = keyValueColumns(*c, keyCol, valueCol);
    }
    if (auto st = rows->Scan(row); !st) return cx_common::Fail(st.error());
    ++count;
    const sqldb::Value& key = row[kv.first];
    // Assignment makes the last row win: rows (a, 1) and (a, 2) leave a with "2", while the count
    // is 2 because it counts rows, not keys. NULL keys share the entry "" with empty text.
    map[key.IsNull() ? std::string() : valueText(key)] = textValue(row[kv.second]);
  }
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  // Happens only after the read ended without error; a result with no rows empties the caller's
  // map.
  result = std::move(map);
  return count;
}

cx_common::Result<int64_t> rawSet::rowsToStruct(raw_detail::recordSink& sink, std::string_view keyCol,
                                                std::string_view valueCol) const {
  auto rows = query();
  if (!rows) return cx_common::Fail(rows.error());
  const convertContext ctx{orm_->alias.DbBaser, orm_->alias.TZ};
  // Taken once, before the loop. Each call to next() on a single record copies the caller's record
  // afresh, so calling it per row would lose the fields stored by earlier rows.
  void* record = sink.next();
  std::pair<size_t, size_t> kv;
  std::vector<sqldb::Value> row;
  int64_t count = 0;
  while (rows->Next()) {
    if (count == 0) {
      auto c = rows->Columns();
      if (!c) return cx_common::Fail(c.error());
      kv = keyValueColumns(*c, keyCol, valueCol);
    }
    if (auto st = rows->Scan(row); !st) return cx_common::Fail(st.error());
    ++count;
    const sqldb::Value& key = row[kv.first];
    auto stored = storeByName(sink.type(), record, camelString(key.IsNull() ? std::string() : valueText(key)),
                              row[kv.second], ctx);
    // Only an error stops the read. The false that storeByName gives for an unknown key is passed
    // over, and the row still counts.
    if (!stored) return cx_common::Fail(stored.error());
  }
  if (auto st = rows->Err(); !st) return cx_common::Fail(st.error());
  sink.commit();
  return count;
}

// Also reached for a null pointer to a record, so the message can name a type that would otherwise
// be accepted. It must not return, because RowsToStruct has no return statement after calling it.
void rawSet::unsupportedRowsTo(const std::string& typeName) {
  throw Panic("<RawSeter> RowsTo unsupport type `" + typeName + "` need ptr struct");
}

// Uses only the text; this rawSet's own arguments play no part, and each rawPrepare::Exec brings
// its own.
cx_common::Result<std::unique_ptr<rawPrepare>> rawSet::Prepare() const {
  std::string query = text();
  auto stmt = orm_->db->Prepare(query);
  if (!stmt) return cx_common::Fail(stmt.error());
  std::unique_ptr<stmtQuerier> s = std::move(*stmt);
  if (Debug) {
    // The log wraps the real statement and gets its own copy of the alias, so it does not rely on
    // the Ormer's. The text is moved only here, after Prepare has used it. Debug is read once, so
    // changing it later does not affect a statement already made.
    s = std::make_unique<stmtQueryLog>(std::make_shared<const alias>(orm_->alias), std::move(query), std::move(s));
  }
  return std::make_unique<rawPrepare>(std::move(s));
}

cx_common::Result<sqldb::Result> rawPrepare::Exec(const Args& args) {
  if (closed_) return cx_common::Fail(ErrStmtClosed);
  // The arguments go on unflattened, unlike in rawSet::Exec, so a list is not spread over several
  // marks here.
  return stmt_->Exec(args);
}

cx_common::Status rawPrepare::Close() {
  // Set before the statement is closed, so Exec is refused from then on even when closing reports
  // an error.
  closed_ = true;
  return stmt_->Close();
}

}  // namespace tavesk::components::yelt
