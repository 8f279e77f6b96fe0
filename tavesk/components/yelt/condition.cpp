/*
 * Builds and compares immutable lists of WHERE terms. The term builders check their input, fill a
 * condValue and hand it to with(), which links it in front of the receiver's chain, so conditions
 * derived from one another share nodes. Reading walks that chain backwards from the newest term,
 * and params() restores the order of insertion.
 */
#include "tavesk/components/yelt/condition.h"

#include "tavesk/components/yelt/errors.h"

namespace tavesk::components::yelt {

const std::set<std::string, std::less<>> operators = {
    "exact",      "iexact",      "contains", "icontains", "gt", "gte", "lt",      "lte",    "eq",
    "nq",         "ne",          "startswith", "endswith", "istartswith", "iendswith", "in", "between", "isnull",
};

std::vector<std::string> splitExpr(std::string_view expr) {
  // The result holds at least one element: "age__gte" gives {"age", "gte"}, "age__" gives {"age",
  // ""} and an empty text gives {""}.
  std::vector<std::string> out;
  for (;;) {
    const std::size_t at = expr.find(ExprSep);
    if (at == std::string_view::npos) {
      out.emplace_back(expr);
      return out;
    }
    out.emplace_back(expr.substr(0, at));
    expr.remove_prefix(at + ExprSep.size());
  }
}

bool condValue::operator==(const condValue& other) const {
  if (exprs != other.exprs || args != other.args || isOr != other.isOr || isExpr != other.isExpr ||
      isNot != other.isNot || isCond != other.isCond) {
    return false;
  }
  // Two nulls are equal and one null is not; otherwise nested conditions are compared term by
  // term, recursively.
  if (cond == nullptr || other.cond == nullptr) return cond == other.cond;
  return *cond == *other.cond;
}

Condition::~Condition() {
  std::shared_ptr<const node> n = std::move(last_);
  // A node held by this condition alone goes now; its parent is taken over first.
  while (n != nullptr && n.use_count() == 1) n = std::move(n->parent);
}

std::size_t Condition::Size() const { return last_ ? last_->size : 0; }

std::vector<const condValue*> Condition::params() const {
  std::vector<const condValue*> out(Size());
  std::size_t i = out.size();
  // Filled from the back because the chain starts at the newest term. The pointers borrow from the
  // nodes, so a condition holding them must outlive the result.
  for (const node* n = last_.get(); n != nullptr; n = n->parent.get()) out[--i] = &n->term;
  return out;
}

bool Condition::operator==(const Condition& other) const {
  if (last_ == other.last_) return true;
  const auto a = params();
  const auto b = other.params();
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(*a[i] == *b[i])) return false;
  }
  return true;
}

Condition Condition::with(condValue term) const {
  auto n = std::make_shared<node>();
  n->parent = last_;
  n->size = Size() + 1;
  n->term = std::move(term);
  Condition c;
  c.last_ = std::move(n);
  return c;
}

Condition Condition::fieldTerm(std::string_view who, std::string_view expr, bool isOr, bool isNot, bool given,
                               std::vector<sqldb::Value> args) const {
  // `given` rather than args.empty() is tested, so an empty list passes and yields a term without
  // values.
  if (expr.empty() || !given) throw Panic(std::string(who) + " args cannot empty");
  condValue v;
  v.exprs = splitExpr(expr);
  v.args = std::move(args);
  v.isOr = isOr;
  v.isNot = isNot;
  return with(std::move(v));
}

Condition Condition::exprTerm(const Sql& expr, bool given, std::vector<sqldb::Value> args) const {
  if (expr.Text().empty() || !given) throw Panic("<Condition.AndExpr> args cannot empty");
  condValue v;
  v.exprs = {std::string(expr.Text())};
  v.args = std::move(args);
  v.isExpr = true;
  return with(std::move(v));
}

Condition Condition::condTerm(std::string_view who, const Condition* cond, bool isOr, bool isNot) const {
  // Compares addresses, so an equal copy of this condition is accepted.
  if (cond == this) throw Panic(std::string(who) + " cannot use self as sub cond");
  if (cond == nullptr) return *this;
  condValue v;
  // The copy shares the nodes of `cond`, so the term stays valid after the caller's object is
  // gone.
  v.cond = std::make_shared<const Condition>(*cond);
  v.isOr = isOr;
  v.isNot = isNot;
  v.isCond = true;
  return with(std::move(v));
}

}  // namespace tavesk::components::yelt
