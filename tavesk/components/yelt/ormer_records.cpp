// The Ormer's record operations, relation lookups, table queries and raw SQL, the many-to-many
// query and the prepared inserter: each finds the record's model, readies the sharding and hands
// the work to the engine of the alias's dialect.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/insert_set.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/query_m2m.h"
#include "tavesk/components/yelt/query_set.h"
#include "tavesk/components/yelt/raw_set.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {

namespace {

// Both pointers are borrowed: `mi` belongs to modelCache and `ind` to the caller's record. The
// pair is looked up afresh for each operation and should not outlive it.
struct modelAndRecord {
  const modelInfo* mi;
  void* ind;
};

// The model of a record and the record itself. `needPtr`: the record must have come by
// reference (the operation writes into it).
modelAndRecord getMiInd(const recordRef& md, bool needPtr, std::string_view who = "<Ormer>") {
  // The lookup goes by the full name in the record's descriptor, so a struct that has a descriptor
  // but was left out of registration, like the fixture's Stray, ends in the panic below.
  const std::string name = getFullName(*md.desc());
  if (needPtr && !md.byRef()) throw Panic(std::string(who) + " cannot use non-ptr model struct `" + name + "`");
  const modelInfo* mi = modelCache.getByFullName(name);
  if (mi == nullptr) {
    throw Panic("<Ormer> table: `" + name + "` not found, make sure it was registered with `RegisterModel()`");
  }
  // With this check passed, the returned `ind` is never null, and the callers use it without
  // testing it again.
  if (md.ind() == nullptr) throw Panic(std::string(who) + " cannot use a null reference to model struct `" + name + "`");
  return {mi, md.ind()};
}

// Throws on an unknown name instead of returning null, so callers may use the result at once.
const fieldInfo* getFieldInfo(const modelInfo* mi, std::string_view name) {
  const fieldInfo* fi = mi->fields.GetByAny(name);
  if (fi == nullptr) {
    throw Panic("<Ormer> cannot find field `" + std::string(name) + "` for model `" + mi->fullName + "`");
  }
  return fi;
}

// `v` as the integer kind of `fi`: unsigned for the positive kinds, signed otherwise.
sqldb::Value integerFor(const fieldInfo* fi, int64_t v) {
  // The cast keeps the bits, so a negative `v` would turn into a very large unsigned number.
  if (fi->fieldType & IsPositiveIntegerField) return sqldb::Value(static_cast<uint64_t>(v));
  return sqldb::Value(v);
}

// Writes a key given by the database into the record. A model whose key is not auto is left alone:
// a Counter inserted with Id 1 keeps that 1, whatever id the insert reported. Delete passes 0 to
// clear the key.
void setPk(const modelInfo* mi, void* ind, int64_t id) {
  const fieldInfo* pk = mi->fields.pk;
  if (pk == nullptr || !pk->auto_) return;
  // An id the key's type cannot hold leaves the key as it was.
  (void)pk->SetValue(ind, integerFor(pk, id));
}

// Raises the version in memory by one without reading the row again: a User inserted with Ver 0
// holds 1 afterwards, and 2 after an update that matched. It must run once for each write that
// succeeded, or the record drifts away from its row.
void setVer(const modelInfo* mi, void* ind) {
  const fieldInfo* ver = mi->fields.ver;
  if (ver == nullptr) return;
  auto v = ver->GetValue(ind);
  if (!v) return;
  // A value of neither integer kind counts as 0, so the version becomes 1.
  const int64_t now = v->kind() == sqldb::Kind::kUint64 ? static_cast<int64_t>(v->AsUint64())
                      : v->kind() == sqldb::Kind::kInt64 ? v->AsInt64()
                                                          : 0;
  (void)ver->SetValue(ind, integerFor(ver, now + 1));
}

// Where a read of one related record, or of a list of them, puts what it reads: records of the
// related model, kept as the read made them.
class relatedTarget final : public rowsTarget {
 public:
  // `many` tells the read which way to deliver: through setOne into `one_`, or through append into
  // `list_`. loadRelated moves the result out once the read is over.
  relatedTarget(const modelInfo* mi, bool many) : mi_(mi), many_(many) {}
  bool many() const override { return many_; }
  std::string typeName() const override { return mi_->fullName; }
  std::string modelName() const override { return mi_->fullName; }
  // The raw pointer gives no ownership, so a new record of the model is made and assigned from it.
  // append is handed a shared_ptr and can simply keep it.
  void setOne(void* record) override {
    one_ = mi_->desc->make();
    mi_->desc->assign(one_.get(), record);
  }
  void start() override {}
  void append(std::shared_ptr<void> record) override { list_.push_back(std::move(record)); }
  void done(int64_t) override {}

  std::shared_ptr<void> one_;
  std::vector<std::shared_ptr<void>> list_;

 private:
  const modelInfo* mi_;
  bool many_;
};

// A mask to be tested with `&`: it covers the kinds of field that hold a single record.
constexpr int kToOne = RelForeignKey | RelOneToOne | RelReverseOne;

}  // namespace

// The record operations call this after ReadySharding, and the same holds for `db` and `alias`.
// Keep that order, so that a call uses what ReadySharding leaves behind.
const dbBaser& orm::dialect() const {
  if (alias.DbBaser == nullptr) throw Panic("<Ormer> the alias `" + alias.Name + "` has no dialect");
  return *alias.DbBaser;
}

// ---- records ------------------------------------------------------------------------------------

cx_common::Status orm::read(const recordRef& md, const std::vector<std::string>& cols, bool lock) {
  auto [mi, ind] = getMiInd(md, true);
  ReadySharding();
  return dialect().Read(db.get(), mi, ind, alias.TZ, lock, cols);
}

cx_common::Status orm::Read(recordRef md, const std::vector<std::string>& cols) { return read(md, cols, false); }

// The lock lasts no longer than the transaction around it, so a caller who wants to keep the row
// calls Begin first.
cx_common::Status orm::ReadForUpdate(recordRef md, const std::vector<std::string>& cols) {
  return read(md, cols, true);
}

// Reads by the named columns and inserts the record when no row matches. Taking `col` apart from
// `cols` makes at least one column compulsory, so the read is not left to go by a key that the
// record may not have yet.
cx_common::Result<readOrCreated> orm::ReadOrCreate(recordRef md, std::string col,
                                                   const std::vector<std::string>& cols) {
  std::vector<std::string> names{std::move(col)};
  names.insert(names.end(), cols.begin(), cols.end());
  auto [mi, ind] = getMiInd(md, true);
  ReadySharding();
  auto st = dialect().Read(db.get(), mi, ind, alias.TZ, false, names);
  // Only ErrNoRows leads to an insert. Any other failure says nothing about whether the row
  // exists, so it is returned below. Insert also writes the new key and version into the record.
  if (!st && Is(st.error(), ErrNoRows)) {
    auto id = Insert(md);
    if (!id) return cx_common::Fail(id.error());
    return readOrCreated{true, *id};
  }
  if (!st) return cx_common::Fail(st.error());
  const fieldInfo* pk = mi->fields.pk;
  if (pk->fieldType & IsRelField) {
    // The key is the related record's: read or create that one by its own key.
    std::shared_ptr<void> related = pk->sf && pk->sf->getRel ? pk->sf->getRel(ind) : nullptr;
    const modelInfo* rel = pk->relModelInfo;
    if (!related || rel == nullptr || rel->desc == nullptr) return cx_common::Fail(ErrMissPK);
    // The result then describes the related record: `created` and `id` are about that one, not
    // about `md`. The recursion goes on for as long as the key found is itself a relation.
    return ReadOrCreate(recordRef(rel->desc, related.get(), true), rel->fields.pk->name);
  }
  readOrCreated out;
  // A key of neither integer kind, such as text, leaves `out.id` at its initial value.
  auto v = pk->GetValue(ind);
  if (v && v->kind() == sqldb::Kind::kUint64) out.id = static_cast<int64_t>(v->AsUint64());
  if (v && v->kind() == sqldb::Kind::kInt64) out.id = v->AsInt64();
  return out;
}

// The record is written to only after the dialect reports success, so a failed insert changes
// neither its key nor its version here.
cx_common::Result<int64_t> orm::Insert(recordRef md) {
  auto [mi, ind] = getMiInd(md, true);
  ReadySharding();
  auto id = dialect().Insert(db.get(), mi, ind, alias.TZ);
  if (!id) return id;
  setPk(mi, ind, *id);
  setVer(mi, ind);
  return id;
}

// Inserts in batches when `bulk` is above 1, otherwise record by record. Only the second way
// writes keys and versions back, so a caller who needs the new keys passes 1. The result carries a
// row count next to the status, because a failure can come after some rows went in.
writeCount orm::insertMulti(int bulk, const recordList& list) {
  ReadySharding();
  writeCount out;
  // An empty list has to be turned away before front() is called on it.
  if (!list.isList() || list.refs().empty()) {
    out.status = cx_common::Fail(ErrArgs);
    return out;
  }
  if (bulk > 1) {
    // The first record's model serves for the whole list, which must therefore hold records of one
    // model.
    const modelInfo* mi = getMiInd(list.refs().front(), false).mi;
    std::vector<void*> inds;
    inds.reserve(list.refs().size());
    for (const recordRef& r : list.refs()) inds.push_back(r.ind());
    return dialect().InsertMulti(db.get(), mi, inds, bulk, alias.TZ);
  }
  for (const recordRef& r : list.refs()) {
    auto [mi, ind] = getMiInd(r, false);
    auto id = dialect().Insert(db.get(), mi, ind, alias.TZ);
    // Stops at the first failure and keeps the count so far. For names d, a, e where a is a
    // duplicate, `rows` is 1 and e is never tried. Nothing is rolled back here.
    if (!id) {
      out.status = cx_common::Fail(id.error());
      return out;
    }
    setPk(mi, ind, *id);
    setVer(mi, ind);
    ++out.rows;
  }
  return out;
}

// The dialect gets the whole alias and the caller's `args`, for example {"id", "count=count+1"}.
// Where the dialect has no such statement the error comes back and the record stays as it was.
cx_common::Result<int64_t> orm::InsertOrUpdate(recordRef md, const std::vector<Sql>& args) {
  auto [mi, ind] = getMiInd(md, true);
  ReadySharding();
  auto id = dialect().InsertOrUpdate(db.get(), mi, ind, &alias, args);
  if (!id) return id;
  setPk(mi, ind, *id);
  setVer(mi, ind);
  return id;
}

cx_common::Result<int64_t> orm::Update(recordRef md, const std::vector<std::string>& cols) {
  auto [mi, ind] = getMiInd(md, true);
  ReadySharding();
  auto n = dialect().Update(db.get(), mi, ind, alias.TZ, cols);
  // Zero rows can mean that the version was stale, and then it must not move. If a record at
  // version 1 met a row at version 2 and were raised to 2 all the same, a retry would match and
  // overwrite the other writer's change.
  if (n && *n == 1) setVer(mi, ind);
  return n;
}

writeCount orm::Delete(recordRef md, const std::vector<std::string>& cols) {
  auto [mi, ind] = getMiInd(md, true);
  ReadySharding();
  writeCount out = dialect().Delete(db.get(), mi, ind, alias.TZ, cols);
  if (!out.status) return out;
  // Clears an auto key only if a row really went. A delete that matched nothing leaves the record
  // its key.
  if (out.rows > 0) setPk(mi, ind, 0);
  return out;
}

// ---- relations ----------------------------------------------------------------------------------

namespace {

// The query set over the records related to `key` through `fi` (the field's related model, or
// for a reverse field the model of its forward field), and the field.
querySet relatedSet(orm* o, const modelInfo* mi, const fieldInfo* fi, const sqldb::Value& key) {
  const bool forward = fi->fieldType & (RelForeignKey | RelOneToOne | RelManyToMany);
  const bool reverse = fi->fieldType & (RelReverseOne | RelReverseMany);
  // Both directions read `reverseFieldInfo` below, so a field without one is refused here together
  // with the plain columns.
  if (!fi->inModel || (!forward && !reverse) || fi->reverseFieldInfo == nullptr) {
    throw Panic("<Ormer> name `" + fi->name + "` for model `" + mi->fullName +
                "` is not an available rel/reverse field");
  }
  // Builds the query on `on` with a filter of two steps: across the link model first, then to the
  // column that holds the owner's key.
  auto through = [&](const modelInfo* on) {
    if (fi->reverseFieldInfoM2M == nullptr) {
      throw Panic("<Ormer> name `" + fi->name + "` for model `" + mi->fullName +
                  "` is not an available rel/reverse field");
    }
    return querySet(on, o).Filter(fi->reverseFieldInfoM2M->column + std::string(ExprSep) + fi->reverseFieldInfo->column,
                                  key);
  };
  if (forward) {  // getRelQs
    // Many-to-many comes first because the two sides share no column: only the link rows connect
    // them.
    if (fi->fieldType == RelManyToMany) return through(fi->relModelInfo);
    // Filters by the key of the record that holds the field, not by the related key. That is why a
    // Post with nothing but its Id set can still load its User.
    return querySet(fi->relModelInfo, o).Filter(fi->reverseFieldInfo->column, key);
  }
  // getReverseQs
  if (fi->fieldType == RelReverseMany && fi->reverseFieldInfo->mi->isThrough) return through(fi->relModelInfo);
  // A plain reverse field needs no link: User.Posts becomes the posts whose user column equals
  // this user's key.
  return querySet(fi->reverseFieldInfo->mi, o).Filter(fi->reverseFieldInfo->column, key);
}

}  // namespace

querySet orm::QueryRelated(recordRef md, std::string_view name) {
  auto [mi, ind] = getMiInd(md, true);
  const fieldInfo* fi = getFieldInfo(mi, name);
  const pkValue key = dialect().getExistPk(mi, ind);
  // A panic, because the function returns a query set and has no status to carry an error in.
  if (!key.exist) throw Panic(ErrMissPK);
  return relatedSet(this, mi, fi, key.value);
}

// `options` goes by position: depth, limit, offset, order. QueryRelated is built first, so a field
// that is no relation panics before anything is read.
cx_common::Result<int64_t> orm::loadRelated(const recordRef& md, std::string_view name,
                                            std::vector<sqldb::Value> options) {
  auto [mi, ind] = getMiInd(md, true);
  const fieldInfo* fi = getFieldInfo(mi, name);
  querySet qs = QueryRelated(md, name);
  const bool one = fi->fieldType & kToOne;
  if (one && fi->sf && fi->sf->shape == fieldShape::relBack) {
    throw Panic("<Ormer> name `" + fi->name + "` for model `" + mi->fullName +
                "` is a back-reference (yelt::BackRel), which cannot hold a loaded record");
  }

  int depth = 0;
  int64_t limit = 0, offset = 0;
  std::string order;
  // Pads or cuts the list to four, so that indexes 0 to 3 are valid however many options were
  // given.
  options.resize(4);
  // A bool switches between no related records and the default depth, while a number is the depth
  // itself. So (false, 2, 1, "-id") gives depth 0, limit 2 and offset 1 in descending id order: of
  // posts p0 to p3 it loads p2 and p1.
  if (options[0].kind() == sqldb::Kind::kBool) depth = options[0].AsBool() ? DefaultRelsDepth : 0;
  if (options[0].kind() == sqldb::Kind::kInt64 || options[0].kind() == sqldb::Kind::kUint64) {
    depth = static_cast<int>(ToInt64(options[0]));
  }
  if (!options[1].IsNull()) limit = ToInt64(options[1]);
  if (!options[2].IsNull()) offset = ToInt64(options[2]);
  if (options[3].kind() == sqldb::Kind::kText) order = options[3].AsText();
  // A field for one record overrides what the caller asked for: a limit of 5 still becomes 1.
  if (one) {
    limit = 1;
    offset = 0;
  }
  qs = qs.Limit(limit, offset).RelatedSel(depth);
  if (!order.empty()) qs = qs.OrderBy(order);

  const modelInfo* rel = qs.model();
  if (rel->desc == nullptr || !fi->sf) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "field `" + fi->fullName + "` cannot hold the records of `" + rel->fullName + "`");
  }
  relatedTarget target(rel, !one);
  ReadySharding();
  auto n = dialect().ReadBatch(db.get(), &qs.settings(), rel, qs.GetCond(), target, alias.TZ, {});
  if (!n) return n;
  if (one) {
    // For a single record, no row is an error and the field keeps its old content. For a list, no
    // rows is a success that returns 0 and replaces the old list with an empty one.
    if (*n == 0) return cx_common::Fail(ErrNoRows);
    fi->sf->setRel(ind, std::move(target.one_));
    return int64_t{1};
  }
  fi->sf->setRels(ind, std::move(target.list_));
  return n;
}

// The result keeps plain pointers to the record and to this Ormer, so both must outlive it. The
// record's key is read when an operation runs, not here.
queryM2M orm::QueryM2M(recordRef md, std::string_view name) {
  auto [mi, ind] = getMiInd(md, true);
  const fieldInfo* fi = getFieldInfo(mi, name);
  // A reverse field counts only if its forward field sits in a link model: Tag.Posts does, while
  // User.Posts, the other end of a foreign key, does not.
  const bool m2m = fi->fieldType == RelManyToMany ||
                   (fi->fieldType == RelReverseMany && fi->reverseFieldInfo && fi->reverseFieldInfo->mi->isThrough);
  if (!m2m || fi->relThroughModelInfo == nullptr || fi->reverseFieldInfo == nullptr ||
      fi->reverseFieldInfoTwo == nullptr) {
    throw Panic("<Ormer.QueryM2M> model `" + mi->fullName + "` . name `" + std::string(name) + "` is not a m2m field");
  }
  return queryM2M(mi, fi, ind, querySet(fi->relThroughModelInfo, this), this);
}

// ---- tables and raw SQL ------------------------------------------------------------------------

querySet orm::QueryTable(std::string_view name) {
  // The cache is searched by table name, so the argument is put into snake case first.
  const std::string table = snakeString(name);
  const modelInfo* mi = modelCache.get(table);
  if (mi == nullptr) throw Panic("<Ormer.QueryTable> table name: `" + table + "` not exists");
  return querySet(mi, this);
}

// Only the descriptor is used, never the record's content, so an empty temporary such as `Tag{}`
// will do.
querySet orm::QueryTable(recordRef md) {
  const std::string name = getFullName(*md.desc());
  const modelInfo* mi = modelCache.getByFullName(name);
  if (mi == nullptr) throw Panic("<Ormer.QueryTable> table name: `" + name + "` not exists");
  return querySet(mi, this);
}

rawSet orm::Raw(Sql query, std::vector<FlatArg> args) { return rawSet(std::move(query), std::move(args), this); }

// ---- many-to-many -------------------------------------------------------------------------------

namespace {

// `args` with the lists opened up.
void expand(const linkArg& a, std::vector<const linkArg*>& out) {
  // Lists may be nested to any depth, their order is kept and an empty one adds nothing. `out`
  // points into the arguments, which must stay alive while it is used.
  if (a.kind() != linkArg::Kind::kList) {
    out.push_back(&a);
    return;
  }
  for (const linkArg& e : a.list()) expand(e, out);
}

}  // namespace

sqldb::Value queryM2M::otherKey(const linkArg& a, std::string_view who) const {
  // A bare value is taken as the key as it stands. Only records go through the model and key
  // checks below.
  if (a.kind() == linkArg::Kind::kValue) return a.value();
  const modelInfo* rel = fi_->relModelInfo;
  const std::string name = getFullName(*a.record().desc());
  // A record of another model would have its key read by the related model's accessors.
  if (name != rel->fullName) {
    throw Panic(std::string(who) + " need model `" + rel->fullName + "` but found `" + name + "`");
  }
  if (a.record().ind() == nullptr) throw Panic(ErrMissPK);
  const pkValue key = orm_->alias.DbBaser->getExistPk(rel, a.record().ind());
  if (!key.exist) throw Panic(ErrMissPK);
  return key.value;
}

// The link rows of this owner. Filter returns a narrowed set and leaves `qs_` alone, so one
// queryM2M can serve many operations.
querySet queryM2M::mine() const {
  const pkValue key = orm_->alias.DbBaser->getExistPk(mi_, ind_);
  if (!key.exist) throw Panic(ErrMissPK);
  return qs_.Filter(fi_->reverseFieldInfo->name, key.value);
}

cx_common::Result<int64_t> queryM2M::add(std::vector<linkArg> args) const {
  const modelInfo* link = fi_->relThroughModelInfo;
  const fieldInfo* own = fi_->reverseFieldInfo;
  const fieldInfo* other = fi_->reverseFieldInfoTwo;
  std::vector<std::string> extraCols;
  for (const std::string& col : link->fields.dbcols) {
    // What remains are the columns the caller must supply. Of PostTag's id, post_id, tag_id and
    // note, only note is left.
    if (col == own->column || col == other->column || col == mi_->fields.pk->column) continue;
    if (link->fields.GetByColumn(col) == link->fields.pk) continue;
    extraCols.push_back(col);
  }
  std::vector<const linkArg*> links;
  std::vector<sqldb::Value> extras;
  for (size_t i = 0; i < args.size(); ++i) {
    // The first argument always names links, even as a bare key; after it a record is one more
    // link and a bare value fills a column. Add(&a, &b, "pair") therefore gives two links and one
    // extra value.
    if (i == 0 || args[i].kind() == linkArg::Kind::kRecord) {
      expand(args[i], links);
    } else if (args[i].kind() == linkArg::Kind::kValue) {
      extras.push_back(args[i].value());
    } else {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                             "<QueryM2Mer.Add> a list after the first argument cannot be a column value");
    }
  }
  orm_->ReadySharding();
  const dbBaser& d = *orm_->alias.DbBaser;
  const pkValue key = d.getExistPk(mi_, ind_);
  if (!key.exist) throw Panic(ErrMissPK);
  if (links.empty()) return cx_common::Fail(ErrArgs);
  // The values are laid out flat, so a wrong number would shift every later one into another
  // column.
  if (extras.size() != extraCols.size()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "<QueryM2Mer.Add> model `" + link->fullName + "` has " + std::to_string(extraCols.size()) +
                               " other columns, given " + std::to_string(extras.size()) + " values");
  }
  // Every row: the two keys, then the other columns' values (the same in every row).
  Args values;
  for (const linkArg* l : links) {
    // The order must match `names` below. Two links and one extra column make six values for three
    // names, hence two rows.
    values.push_back(Arg(key.value));
    values.push_back(Arg(otherKey(*l, "<QueryM2Mer.Add>")));
    for (const sqldb::Value& v : extras) values.push_back(Arg(v));
  }
  std::vector<std::string> names{own->column, other->column};
  names.insert(names.end(), extraCols.begin(), extraCols.end());
  return d.InsertValue(orm_->db.get(), link, true, names, values);
}

writeCount queryM2M::remove(std::vector<linkArg> args) const {
  std::vector<const linkArg*> links;
  for (const linkArg& a : args) expand(a, links);
  std::vector<sqldb::Value> keys;
  // All keys are resolved before the delete runs, so a record without a key panics while every
  // link is still in place.
  for (const linkArg* l : links) keys.push_back(otherKey(*l, "<QueryM2Mer.Remove>"));
  return mine().Filter(fi_->reverseFieldInfoTwo->name + std::string(ExprSep) + "in", keys).Delete();
}

cx_common::Result<bool> queryM2M::Exist(linkArg other) const {
  std::vector<const linkArg*> links;
  expand(other, links);
  // A list of one is accepted; an empty or longer one fails with ErrArgs.
  if (links.size() != 1) return cx_common::Fail(ErrArgs);
  return mine().Filter(fi_->reverseFieldInfoTwo->name, otherKey(*links[0], "<QueryM2Mer.Exist>")).Exist();
}

// Deletes link rows only: the records on the other side stay.
writeCount queryM2M::Clear() const { return mine().Delete(); }

cx_common::Result<int64_t> queryM2M::Count() const { return mine().Count(); }

// ---- prepared inserts ---------------------------------------------------------------------------

cx_common::Result<std::unique_ptr<insertSet>> newInsertSet(orm* o, const modelInfo* mi) {
  o->ReadySharding();
  if (o->alias.DbBaser == nullptr) throw Panic("<Ormer> the alias `" + o->alias.Name + "` has no dialect");
  auto p = o->alias.DbBaser->PrepareInsert(o->db.get(), mi);
  if (!p) return cx_common::Fail(p.error());
  std::unique_ptr<stmtQuerier> stmt = std::move(p->stmt);
  if (Debug) {
    // The logging wrapper takes over the statement and gets its own copy of the alias, so it does
    // not depend on the Ormer's.
    stmt = std::make_unique<stmtQueryLog>(std::make_shared<const alias>(o->alias), std::move(p->query), std::move(stmt));
  }
  // The set keeps a plain pointer to the Ormer, which must outlive it.
  return std::make_unique<insertSet>(mi, o, std::move(stmt));
}

cx_common::Result<int64_t> insertSet::Insert(recordRef md) {
  if (closed_) return cx_common::Fail(ErrStmtClosed);
  const std::string name = getFullName(*md.desc());
  if (!md.byRef()) throw Panic("<Inserter.Insert> cannot use non-ptr model struct `" + name + "`");
  // The statement was prepared for one model, and its accessors would misread a record of another.
  if (name != mi_->fullName) {
    throw Panic("<Inserter.Insert> need model `" + mi_->fullName + "` but found `" + name + "`");
  }
  if (md.ind() == nullptr) throw Panic("<Inserter.Insert> cannot use a null reference to model struct `" + name + "`");
  auto id = orm_->alias.DbBaser->InsertStmt(stmt_.get(), mi_, md.ind(), orm_->alias.TZ);
  if (!id) return id;
  // Only a positive id is written back, so a reported 0 does not wipe a key the record already
  // has.
  if (*id > 0) setPk(mi_, md.ind(), *id);
  return id;
}

cx_common::Status insertSet::Close() {
  if (closed_) return cx_common::Fail(ErrStmtClosed);
  // Marked before the statement is closed, so even after a failed close a second Close returns
  // ErrStmtClosed.
  closed_ = true;
  return stmt_->Close();
}

}  // namespace tavesk::components::yelt
