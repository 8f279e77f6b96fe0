// The schema of the registered models as SQL, per database: column types and default clauses,
// column additions, table drops, and table creation with unique sets and index statements. The
// schema commands (commands.h) run what these make.
//
// Every generator reads the model registry and the alias it is given and keeps nothing between
// calls; they run once the models are registered and wired (BootStrap), like every reader of the
// registry. Failures are returned, never ended with: a caller decides what becomes of them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace tavesk::components::yelt {

struct alias;
struct fieldInfo;
struct modelInfo;

// The generators' error when no model is registered: "no Model found, need register your model".
// Compared by identity (Is, errors.h).
extern const cx_common::Error ErrNoModel;

// One index to create: its table, its name and its complete CREATE INDEX statement.
struct dbIndex {
  std::string Table;
  std::string Name;
  std::string SQL;
};

// The index statements of each table, in the order they are to run.
using dbIndexes = std::map<std::string, std::vector<dbIndex>, std::less<>>;

// What getDbCreateSQL makes: the models in registration order, the CREATE TABLE statement of each
// (in the same order), and the index statements by table.
struct dbCreateSQL {
  std::vector<const modelInfo*> models;
  std::vector<std::string> tables;
  dbIndexes indexes;
};

// The column type of `fi` on the alias's database; empty when the dialect has no type for it (a
// many-to-many or reverse relation). A foreign key takes the type of the related model's key,
// following keys that are relations themselves to the first plain one. A time of day is "time"
// ("VARCHAR2(8)" on Oracle), and Oracle's long text is "CLOB": the dialects' tables have no entry
// for the one and a sized one for the other.
std::string getColumnTyp(const alias& al, const fieldInfo& fi);

// The default clause of `fi` (" DEFAULT 0 ", " DEFAULT 'x' "; empty when it has none). A default
// text of the field's tag between quotes has its quotes doubled, and on MySQL and TiDB its
// backslashes too, so that it stays one literal whatever it holds.
std::string getColumnDefault(const alias& al, const fieldInfo& fi);

// "ALTER TABLE `t` ADD COLUMN `c` <type>[ NOT NULL] <default>".
std::string getColumnAddQuery(const alias& al, const fieldInfo& fi);

// "DROP TABLE IF EXISTS `t`" for each model in registration order; ErrNoModel when none is
// registered.
cx_common::Result<std::vector<std::string>> getDbDropSQL(const alias& al);

// The CREATE TABLE statement of each model and its indexes; ErrNoModel when none is registered,
// and an invalid-argument error naming the model when a unique or index set names a column the
// model does not have.
cx_common::Result<dbCreateSQL> getDbCreateSQL(const alias& al);

}  // namespace tavesk::components::yelt
