// Conditions: the terms of a WHERE clause over field paths ("age__gte", "user__profile__city"),
// raw SQL expressions and nested conditions, joined by AND / OR and each optionally negated.
//
// A field path is a list of field names joined by "__", each name after a relation continuing in
// the related model, optionally ended by one of the names of `operators`; without one the
// operator is "exact".
//
// A Condition is a value that never changes: each operation returns a new condition made of the
// receiver's terms followed by one more, sharing the receiver's terms (a list of nodes, each with
// its parent), so a derivation costs the same however many terms the receiver holds. Conditions
// may be shared between query sets and threads freely.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavesk/components/yelt/sql.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

// The separator of the names of a field path.
inline constexpr std::string_view ExprSep = "__";

// The 18 operator names a field path may end in (matched case-sensitively).
extern const std::set<std::string, std::less<>> operators;

// `expr` split on every "__".
std::vector<std::string> splitExpr(std::string_view expr);

class Condition;

// One term of a condition.
struct condValue {
  // The path names and the operator of a field term; the SQL text (one element) of a raw
  // expression term.
  std::vector<std::string> exprs;
  std::vector<sqldb::Value> args;
  // The nested condition of a nested term.
  std::shared_ptr<const Condition> cond;
  bool isOr = false;
  bool isExpr = false;
  bool isNot = false;
  bool isCond = false;

  bool operator==(const condValue& other) const;
};

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = default;
  Condition(Condition&&) = default;
  Condition& operator=(const Condition&) = default;
  Condition& operator=(Condition&&) = default;
  // Lets go of the terms one by one, so that a long condition does not unwind a deep recursion.
  ~Condition();

  // A field term joined by AND, AND NOT, OR, OR NOT. Each argument is a value, or a list of values
  // (std::vector<sqldb::Value>) that stands for its elements. Throws Panic
  // "<Condition.And> args cannot empty" (and so on) when `expr` is empty or no argument is given.
  template <typename... A>
  Condition And(std::string_view expr, A&&... args) const {
    return fieldTerm("<Condition.And>", expr, false, false, sizeof...(A) > 0, values(std::forward<A>(args)...));
  }
  template <typename... A>
  Condition AndNot(std::string_view expr, A&&... args) const {
    return fieldTerm("<Condition.AndNot>", expr, false, true, sizeof...(A) > 0, values(std::forward<A>(args)...));
  }
  template <typename... A>
  Condition Or(std::string_view expr, A&&... args) const {
    return fieldTerm("<Condition.Or>", expr, true, false, sizeof...(A) > 0, values(std::forward<A>(args)...));
  }
  template <typename... A>
  Condition OrNot(std::string_view expr, A&&... args) const {
    return fieldTerm("<Condition.OrNot>", expr, true, true, sizeof...(A) > 0, values(std::forward<A>(args)...));
  }
  // A raw SQL expression joined by AND; its arguments are parameters of the text's "?" marks and
  // reach the database as given. Needs at least one argument.
  template <typename... A>
  Condition AndExpr(const Sql& expr, A&&... args) const {
    return exprTerm(expr, sizeof...(A) > 0, values(std::forward<A>(args)...));
  }
  // A nested condition joined by AND, AND NOT, OR, OR NOT. A null `cond` gives an equal copy of
  // this condition; this condition itself throws Panic "<Condition.AndCond> cannot use self as
  // sub cond" (and so on).
  Condition AndCond(const Condition* cond) const { return condTerm("<Condition.AndCond>", cond, false, false); }
  Condition AndNotCond(const Condition* cond) const {
    return condTerm("<Condition.AndNotCond>", cond, false, true);
  }
  Condition OrCond(const Condition* cond) const { return condTerm("<Condition.OrCond>", cond, true, false); }
  Condition OrNotCond(const Condition* cond) const { return condTerm("<Condition.OrNotCond>", cond, true, true); }

  // True when the condition holds no term.
  bool IsEmpty() const { return last_ == nullptr; }
  std::size_t Size() const;
  // The terms in order.
  std::vector<const condValue*> params() const;

  // The same terms.
  bool operator==(const Condition& other) const;

 private:
  struct node {
    mutable std::shared_ptr<const node> parent;
    condValue term;
    std::size_t size = 0;
  };

  static void append(std::vector<sqldb::Value>& out, const std::vector<sqldb::Value>& list) {
    out.insert(out.end(), list.begin(), list.end());
  }
  static void append(std::vector<sqldb::Value>& out, sqldb::Value v) { out.push_back(std::move(v)); }
  template <typename... A>
  static std::vector<sqldb::Value> values(A&&... args) {
    std::vector<sqldb::Value> out;
    (append(out, std::forward<A>(args)), ...);
    return out;
  }

  // `given`: at least one argument was given (a list may have brought no value).
  Condition fieldTerm(std::string_view who, std::string_view expr, bool isOr, bool isNot, bool given,
                      std::vector<sqldb::Value> args) const;
  Condition exprTerm(const Sql& expr, bool given, std::vector<sqldb::Value> args) const;
  Condition condTerm(std::string_view who, const Condition* cond, bool isOr, bool isNot) const;
  Condition with(condValue term) const;

  std::shared_ptr<const node> last_;
};

// An empty condition.
inline Condition NewCondition() { return Condition(); }

}  // namespace tavesk::components::yelt
