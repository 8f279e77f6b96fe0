/*
 * Turns field paths of a model into the tables, aliases and SQL fragments of one query. A relation
 * step that needs a join becomes an entry in `tables`, found again through `tablesM` by its joined
 * names, so paths with a common prefix share one alias; T0 stands for the base model's own table.
 * Resolving related models, conditions, groups and orders can add entries, while getJoinSQL only
 * reads them, so the JOIN text has to be built after those or it would lack aliases they use.
 */
#include "tavesk/components/yelt/db_tables.h"

#include <string_view>
#include <tuple>

#include "framework/cx_common/secret.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/orm.h"

namespace tavesk::components::yelt {

namespace {

std::string_view piece(std::string_view s) { return s; }
std::string piece(int64_t n) { return std::to_string(n); }
std::string piece(uint64_t n) { return std::to_string(n); }
// Without this overload an int argument would be ambiguous between the two 64-bit ones.
std::string piece(int n) { return std::to_string(n); }

template <typename... P>
std::string strCat(const P&... p) {
  std::string out;
  (out.append(piece(p)), ...);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) { return join(names, ExprSep); }

bool isForwardKey(const fieldInfo* fi) {
  return fi->fieldType == RelForeignKey || fi->fieldType == RelOneToOne;
}

[[noreturn]] void unknownField(std::string_view path) {
  throw Panic(strCat("unknown field/column name `", path, "`"));
}

}  // namespace

std::string dbTables::quote(std::string_view name) const {
  const std::string q = base->TableQuote();
  return strCat(q, name, q);
}

// Callers look the key up first: `emplace` would leave an existing entry in place and the new
// table would be unreachable by name.
dbTable* dbTables::make(const std::vector<std::string>& names, const modelInfo* tmi, const fieldInfo* fi,
                        bool inner) {
  auto t = std::make_unique<dbTable>();
  // Numbering starts at 1 because T0 is taken by the base table, so the first join is T1. Aliases
  // stay unique as long as nothing is removed from `tables`.
  t->id = static_cast<int>(tables.size()) + 1;
  t->index = strCat("T", t->id);
  t->name = joinNames(names);
  t->names = names;
  t->mi = tmi;
  t->fi = fi;
  t->inner = inner;
  dbTable* out = t.get();
  // `tables` owns the entry and `tablesM` holds a plain pointer to it, which stays valid when the
  // vector grows because the object itself does not move.
  tables.push_back(std::move(t));
  tablesM.emplace(out->name, out);
  return out;
}

// An existing entry is overwritten in place but keeps its alias and its position, so references to
// the alias made earlier still hold.
dbTable* dbTables::set(const std::vector<std::string>& names, const modelInfo* tmi, const fieldInfo* fi,
                       bool inner) {
  const std::string key = joinNames(names);
  if (auto it = tablesM.find(key); it != tablesM.end()) {
    dbTable* t = it->second;
    t->name = key;
    t->names = names;
    t->mi = tmi;
    t->fi = fi;
    t->inner = inner;
    return t;
  }
  return make(names, tmi, fi, inner);
}

// Unlike `set`, this leaves an existing entry as it is, including its join kind; the bool tells
// whether a table was made.
std::pair<dbTable*, bool> dbTables::add(const std::vector<std::string>& names, const modelInfo* tmi,
                                        const fieldInfo* fi, bool inner) {
  if (auto it = tablesM.find(joinNames(names)); it != tablesM.end()) return {it->second, false};
  return {make(names, tmi, fi, inner), true};
}

void dbTables::loopDepth(int depth, const std::string& prefix, const fieldInfo* fi,
                         std::vector<std::string>& related) const {
  // The depth bound is what ends the recursion when models refer to each other in a circle.
  // Many-to-many fields are left out because parseRelated panics on them.
  if (depth < 0 || fi->fieldType == RelManyToMany) return;
  const std::string path = prefix.empty() ? fi->name : strCat(prefix, ExprSep, fi->name);
  related.push_back(path);
  for (const fieldInfo* next : fi->relModelInfo->fields.fieldsRel) loopDepth(depth - 1, path, next, related);
}

void dbTables::parseRelated(const std::vector<std::string>& rels, int depth) {
  const std::size_t relsNum = rels.size();
  std::vector<std::string> related = rels;
  // Explicit paths switch the automatic walk off, since -1 makes loopDepth return at once. Without
  // them, depth 1 gives 0, which lists the direct relations only, and depth 2 also lists the
  // relations of those.
  const int relDepth = relsNum > 0 ? -1 : depth - 1;
  for (const fieldInfo* fi : mi->fields.fieldsRel) loopDepth(relDepth, "", fi, related);

  for (std::size_t i = 0; i < related.size(); ++i) {
    const modelInfo* cur = mi;
    std::vector<std::string> names;
    bool inner = true;
    dbTable* jtl = nullptr;
    for (const std::string& ex : splitExpr(related[i])) {
      const fieldInfo* fi = cur->fields.GetByAny(ex);
      if (fi == nullptr || !fi->rel || fi->fieldType == RelManyToMany) {
        throw Panic(strCat("unknown model/table name `", ex, "`"));
      }
      names.push_back(fi->name);
      cur = fi->relModelInfo;
      // Once a step is nullable, the joins after it on the path are outer too; an inner join there
      // would drop the rows the outer one kept.
      if (fi->null || skipEnd) inner = false;
      dbTable* t = set(names, cur, fi, inner);
      t->jtl = jtl;
      t->sel = depth > 0 || i < relsNum;
      jtl = t;
    }
  }
}

// Walks the path one name at a time, joining tables as it goes, and returns the alias and field to
// compare. For a relation `profile` followed by a plain field `age`, the first pass joins T1 and
// the second ends with index T1 and the `age` field. An empty path or an unknown name returns with
// `success` false, though tables joined before the unknown name stay in the list.
dbTables::exprResult dbTables::parseExprs(const modelInfo* qmi, const std::vector<std::string>& exprs) {
  exprResult out;
  if (exprs.empty()) return out;

  const modelInfo* cur = qmi;
  std::vector<std::string> names;
  dbTable* jtl = nullptr;      // the last table joined
  dbTable* beforeF = nullptr;  // the last table joined before the current field
  bool inner = true;
  const fieldInfo* fi = qmi->fields.GetByAny(exprs[0]);

  for (std::size_t i = 0;; ++i) {
    if (fi == nullptr) return out;
    const bool last = i + 1 == exprs.size();
    names.push_back(fi->name);
    if (fi->rel) {
      // A many-to-many step moves to the link model, so the next name is looked up there and not
      // in the model at the far end.
      cur = fi->fieldType == RelManyToMany ? fi->relThroughModelInfo : fi->relModelInfo;
    } else if (fi->reverse) {
      cur = fi->reverseFieldInfo->mi;
    }
    const fieldInfo* next = last ? nullptr : cur->fields.GetByAny(exprs[i + 1]);
    // Saved before this step can join anything, so that a path ending on a key can still name the
    // table that holds the key column.
    beforeF = jtl;
    bool endHere = last;
    // A path that ends on a key to one other record compares that key's own column: a join
    // would only drop the rows whose related row is missing.
    const bool ownColumn = last && fi->rel && fi->fieldType != RelManyToMany;
    if ((fi->rel || fi->reverse) && !(fi->mi->isThrough && last) && !ownColumn) {
      if (fi->null || skipEnd) inner = false;
      if (skipEnd && (next == nullptr || next->pk)) {
        // The key of the related model is the owner's own column: no join.
        if (next != nullptr) endHere = true;
      } else {
        dbTable* t = add(names, cur, fi, inner).first;
        t->jtl = jtl;
        jtl = t;
      }
    }
    if (!endHere) {
      fi = next;
      continue;
    }

    if (fi->rel) {
      out.index = beforeF != nullptr ? beforeF->index : "T0";
      out.name = joinNames(names);
      out.info = fi;
    } else if (fi->reverse && isForwardKey(fi->reverseFieldInfo)) {
      // Without a table joined for the relation itself (delete mode, a link model's field) there
      // is no alias to compare the other model's key on.
      if (jtl != nullptr && jtl != beforeF) out.index = jtl->index;
      out.info = cur->fields.pk;
      if (out.info != nullptr) out.name = out.info->name;
    } else {
      out.index = exprs.size() == 1 || jtl == nullptr ? "T0" : jtl->index;
      out.name = jtl != nullptr ? strCat(jtl->name, ExprSep, fi->name) : fi->name;
      out.info = fi;
    }
    out.success = !out.index.empty() && out.info != nullptr;
    return out;
  }
}

// Writes one clause per table in list order, which works because a path adds each table after the
// one it hangs on. A key column `profile_id` to a model with key `id` gives `INNER JOIN profile T1
// ON T1.id = T0.profile_id `, with the names quoted.
std::string dbTables::getJoinSQL() const {
  std::string out;
  for (const auto& t : tables) {
    const fieldInfo* fi = t->fi;
    std::string c1, c2;
    const bool m2m = fi->fieldType == RelManyToMany || fi->fieldType == RelReverseMany ||
                     (fi->reverse && fi->reverseFieldInfo->fieldType == RelManyToMany);
    if (m2m) {
      c1 = fi->mi->fields.pk->column;
      // The link table's side of the join is its first relation that points back to the model
      // owning the field.
      for (const fieldInfo* ffi : t->mi->fields.fieldsRel) {
        if (ffi->relModelInfo == fi->mi) {
          c2 = ffi->column;
          break;
        }
      }
    } else if (fi->rel) {
      c1 = fi->column;
      c2 = fi->relModelInfo->fields.pk->column;
    } else {
      c1 = fi->mi->fields.pk->column;
      c2 = fi->reverseFieldInfo->column;
    }
    // The conditional yields a temporary string, which this reference keeps alive until the end of
    // the loop pass.
    const std::string& previous = t->jtl != nullptr ? t->jtl->index : std::string("T0");
    out += strCat(t->inner ? "INNER JOIN " : "LEFT OUTER JOIN ", quote(t->mi->table), " ", t->index, " ON ",
                    t->index, ".", quote(c2), " = ", previous, ".", quote(c1), " ");
  }
  return out;
}

// Builds text and parameters side by side in term order, so each value lines up with its place in
// the SQL. When `secret` is given it gets one flag per parameter, in the same order. Only the
// outermost call adds WHERE; nested calls pass `sub` as true.
std::pair<std::string, std::vector<sqldb::Value>> dbTables::getCondSQL(const Condition* cond, bool sub,
                                                                       const sqldb::TimeZone& tz,
                                                                       std::vector<bool>* secret) {
  std::pair<std::string, std::vector<sqldb::Value>> out;
  if (cond == nullptr || cond->IsEmpty()) return out;
  auto& [where, params] = out;

  bool first = true;
  for (const condValue* p : cond->params()) {
    std::string text;
    std::vector<sqldb::Value> args;
    bool secretField = false;
    if (p->isCond) {
      std::tie(text, args) = getCondSQL(p->cond.get(), true, tz, secret);
      // A nested condition without terms adds nothing, not even its connector.
      if (text.empty()) continue;
      text = strCat("( ", text, ") ");
    } else if (p->isExpr) {
      text = strCat(p->exprs.front(), " ");
      args = p->args;
    } else {
      std::vector<std::string> exprs = p->exprs;
      std::string op = "exact";
      // A last name that is an operator is always taken as one, even if a field has that name. If
      // it was the only name, the path left is empty and the term is refused as unknown.
      if (operators.contains(exprs.back())) {
        op = exprs.back();
        exprs.pop_back();
      }
      const exprResult r = parseExprs(mi, exprs);
      if (!r.success) unknownField(joinNames(p->exprs));
      std::string leftCol = strCat(r.index, ".", quote(r.info->column));
      base->GenerateOperatorLeftCol(r.info, op, leftCol);
      auto [operSQL, operArgs] = base->GenerateOperatorSQL(mi, r.info, op, p->args, tz);
      text = strCat(leftCol, " ", operSQL, " ");
      args = std::move(operArgs);
      secretField = cx_common::IsSecretName(r.info->name) || cx_common::IsSecretName(r.info->column);
    }
    // A nested condition has appended its own flags.
    if (secret && !p->isCond) secret->insert(secret->end(), args.size(), secretField);
    // The connector belongs to the term it precedes and is left out for the first term that yields
    // text, so a skipped empty group never leaves a leading AND or OR.
    if (!first) where += p->isOr ? "OR " : "AND ";
    if (p->isNot) where += "NOT ";
    first = false;
    where += text;
    params.insert(params.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  }
  if (!sub && !where.empty()) where = "WHERE " + where;
  return out;
}

// Resolving the path may join tables, so grouping or ordering by a related field also extends the
// JOIN list.
std::string dbTables::column(std::string_view path) {
  const exprResult r = parseExprs(mi, splitExpr(path));
  if (!r.success) unknownField(path);
  return strCat(r.index, ".", quote(r.info->column));
}

std::string dbTables::getGroupSQL(const std::vector<std::string>& groups) {
  if (groups.empty()) return "";
  std::vector<std::string> items;
  for (const std::string& g : groups) items.push_back(column(g));
  return strCat("GROUP BY ", join(items, ", "), " ");
}

std::string dbTables::getOrderSQL(const std::vector<std::string>& orders) {
  if (orders.empty()) return "";
  std::vector<std::string> items;
  for (std::string_view o : orders) {
    // An empty path (or "-" alone) resolves to nothing and is refused like any unknown name.
    const bool desc = !o.empty() && o.front() == '-';
    if (desc) o.remove_prefix(1);
    items.push_back(strCat(column(o), desc ? " DESC" : " ASC"));
  }
  return strCat("ORDER BY ", join(items, ", "), " ");
}

// Zero means the default limit and a negative limit means no limit, so zero must be replaced
// before the sign is tested. Limit 10 with offset 20 gives `LIMIT 10 OFFSET 20`; limit -1 with
// offset 0 gives an empty string. A negative offset counts as none.
std::string dbTables::getLimitSQL(const modelInfo*, int64_t offset, int64_t limit) const {
  if (limit == 0) limit = DefaultRowsLimit;
  if (limit < 0) {
    if (offset <= 0) return "";
    // A MaxLimit of 0 selects a bare OFFSET; otherwise that largest value fills a LIMIT in front
    // of it.
    const uint64_t most = base->MaxLimit();
    if (most == 0) return strCat("OFFSET ", offset);
    return strCat("LIMIT ", most, " OFFSET ", offset);
  }
  if (offset <= 0) return strCat("LIMIT ", limit);
  return strCat("LIMIT ", limit, " OFFSET ", offset);
}

}  // namespace tavesk::components::yelt
