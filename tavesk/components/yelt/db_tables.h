// The tables of one statement: dbTables resolves field paths to table aliases ("T0" for the
// queried model, "T1", "T2", ... for joined tables, numbered in the order paths are first seen),
// records every join a path needs, and renders the JOIN, WHERE, GROUP BY, ORDER BY and LIMIT
// pieces of the statement. Each piece but LIMIT ends in one blank.
//
// The engine makes one dbTables per statement and renders JOIN last, so that it covers every
// table the other pieces added. Misuse (an unknown name in a path, arguments that do not suit an
// operator) throws Panic before anything reaches the database. A dbTables belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavesk/components/yelt/condition.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/models.h"

namespace tavesk::components::yelt {

// One joined table.
struct dbTable {
  int id = 0;
  std::string index;               // "T<id>"
  std::string name;                // the relation path that leads here, names joined by "__"
  std::vector<std::string> names;  // the same path
  bool sel = false;                // its columns are selected too
  bool inner = false;              // INNER JOIN, else LEFT OUTER JOIN
  const modelInfo* mi = nullptr;   // the joined model
  const fieldInfo* fi = nullptr;   // the relation field that leads here
  dbTable* jtl = nullptr;          // the table of the path's previous relation
};

class dbTables {
 public:
  dbTables(const modelInfo* mi, const dbBaser* base) : mi(mi), base(base) {}
  dbTables(const dbTables&) = delete;
  dbTables& operator=(const dbTables&) = delete;

  // The table of `names`, made, or overwritten with the new model, field and join kind.
  dbTable* set(const std::vector<std::string>& names, const modelInfo* mi, const fieldInfo* fi, bool inner);
  // The table of `names` and whether it was made now; an existing one stays as it is.
  std::pair<dbTable*, bool> add(const std::vector<std::string>& names, const modelInfo* mi, const fieldInfo* fi,
                                bool inner);
  // Appends to `related` the paths of `fi` and of the relations after it, `depth` levels deep;
  // many-to-many relations are not followed.
  void loopDepth(int depth, const std::string& prefix, const fieldInfo* fi, std::vector<std::string>& related) const;
  // Registers the tables of the relation paths `rels` (selected); without paths, of every
  // relation `depth` levels deep. Throws "unknown model/table name `x`" for a name that is not a
  // forward relation other than many-to-many.
  void parseRelated(const std::vector<std::string>& rels, int depth);

  struct exprResult {
    std::string index;  // the alias of the table holding the column
    std::string name;   // the path's name
    const fieldInfo* info = nullptr;
    bool success = false;
  };
  // Resolves the path `exprs` (no operator) from `mi`, joining what it needs.
  exprResult parseExprs(const modelInfo* mi, const std::vector<std::string>& exprs);

  std::string getJoinSQL() const;
  // The WHERE text ("WHERE ..." at the top, bare when `sub`) and its parameters in mark order.
  // With `secret`, one flag per parameter is appended to it: true for the value of a field whose
  // name or column says it holds a secret (the query log masks those).
  std::pair<std::string, std::vector<sqldb::Value>> getCondSQL(const Condition* cond, bool sub,
                                                               const sqldb::TimeZone& tz,
                                                               std::vector<bool>* secret = nullptr);
  std::string getGroupSQL(const std::vector<std::string>& groups);
  // Paths led by "-" sort descending.
  std::string getOrderSQL(const std::vector<std::string>& orders);
  // A limit of 0 means DefaultRowsLimit, one below 0 no limit.
  std::string getLimitSQL(const modelInfo* mi, int64_t offset, int64_t limit) const;

  std::map<std::string, dbTable*, std::less<>> tablesM;
  std::vector<std::unique_ptr<dbTable>> tables;  // in the order of the JOIN clauses
  const modelInfo* mi;
  const dbBaser* base;
  bool skipEnd = false;  // delete mode: every join LEFT, no join for a key compared on the owner

 private:
  dbTable* make(const std::vector<std::string>& names, const modelInfo* mi, const fieldInfo* fi, bool inner);
  // The alias and quoted column of a GROUP or ORDER path; throws when it does not resolve.
  std::string column(std::string_view path);
  std::string quote(std::string_view name) const;
};

}  // namespace tavesk::components::yelt
