/*
 * Builds the SQL text that creates, extends and drops the tables of the registered models, without
 * running any of it. Table creation walks the models in the cache and puts together one CREATE
 * TABLE for each, with types from getColumnTyp and defaults from getColumnDefault, while index
 * statements are gathered separately under the table's name. Adding a single column uses the same
 * two functions, so both routes agree on types and defaults. What differs between databases comes
 * from the alias: its dialect gives the quote and the type templates, and its driver picks the
 * special cases. The models must be registered first, or creating and dropping fail with
 * ErrNoModel.
 */
#include "tavesk/components/yelt/ddl.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"

namespace tavesk::components::yelt {

const cx_common::Error ErrNoModel =
    cx_common::Error(cx_common::ErrorKind::kNotFound, "no Model found, need register your model")
        .WithDetail(std::make_shared<const ErrorValue>("ErrNoModel"));

namespace ddl_text {

// The dialect's column type of `key`; empty when it has none.
std::string typeOf(const alias& al, const char* key) {
  // A dialect may have no type table at all. That and a missing key both give an empty string,
  // which lets callers supply a fallback of their own.
  const auto* types = al.DbBaser->DbTypes();
  if (types == nullptr) return {};
  auto it = types->find(key);
  return it == types->end() ? std::string() : it->second;
}

// `text` with its first "%d" replaced by `n`.
std::string fillNumber(std::string text, int n) {
  // Only the first placeholder is filled, so a template with two takes two calls: numeric(%d, %d)
  // with 8 and then 2 becomes numeric(8, 2). Text without a placeholder comes back unchanged.
  if (const size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

bool mysqlFamily(const alias& al) { return al.Driver == DRMySQL || al.Driver == DRTiDB; }

// `text` as the inside of a single-quoted literal: quotes doubled, and where a backslash escapes
// (MySQL and TiDB), backslashes doubled too.
std::string literalBody(const alias& al, std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The character is written once here and once more below, so it's becomes it''s. Outside the
    // MySQL family a backslash must stay single, or the stored default would gain an extra one.
    if (c == '\'' || (c == '\\' && mysqlFamily(al))) out += c;
    out += c;
  }
  return out;
}

// `names` resolved to the model's columns; the first name that is not one of its database
// fields comes back as the error.
cx_common::Result<std::vector<std::string>> columnsOf(const modelInfo& mi, const std::vector<std::string>& names,
                                                      const char* what, const char* hook) {
  std::vector<std::string> cols;
  for (const std::string& name : names) {
    const fieldInfo* fi = mi.fields.GetByAny(name);
    if (fi == nullptr || !fi->dbcol) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "cannot found column `" + name +
                                                                          "` when parse " + what + " in `" +
                                                                          mi.fullName + "." + hook + "`");
    }
    cols.push_back(fi->column);
  }
  return cols;
}

}  // namespace ddl_text

// Loops over a switch because some kinds are answered as another kind: the case changes fieldType
// and continues, which starts the next round of the loop. A foreign key to a 64-bit key on SQLite
// takes three rounds: relation, big integer, integer. An empty result means that the dialect has
// no such type or that the relation is not wired.
std::string getColumnTyp(const alias& al, const fieldInfo& fi) {
  using ddl_text::typeOf;
  int fieldType = fi.fieldType;
  int fieldSize = fi.size;
  // A key that is a relation itself is followed to the key it refers to; registration refuses a
  // chain that comes back to where it began, and the bound stops one that was never wired.
  const fieldInfo* key = &fi;
  for (int hops = 0; hops < 64; ++hops) {
    switch (fieldType) {
      case TypeBooleanField: return typeOf(al, "bool");
      case TypeCharField:
        if (al.Driver == DRPostgres && fi.toText) return typeOf(al, "string-text");
        return ddl_text::fillNumber(typeOf(al, "string"), fieldSize);
      case TypeTextField: return al.Driver == DROracle ? std::string("CLOB") : typeOf(al, "string-text");
      case TypeTimeField: {
        std::string t = typeOf(al, "time.Time-clock");
        if (t.empty()) t = al.Driver == DROracle ? "VARCHAR2(8)" : "time";
        return t;
      }
      case TypeDateField: return typeOf(al, "time.Time-date");
      case TypeDateTimeField: return typeOf(al, "time.Time");
      case TypeBitField: return typeOf(al, "int8");
      case TypeSmallIntegerField: return typeOf(al, "int16");
      case TypeIntegerField: return typeOf(al, "int32");
      case TypeBigIntegerField:
        if (al.Driver == DRSqlite) {
          fieldType = TypeIntegerField;
          continue;
        }
        return typeOf(al, "int64");
      case TypePositiveBitField: return typeOf(al, "uint8");
      case TypePositiveSmallIntegerField: return typeOf(al, "uint16");
      case TypePositiveIntegerField: return typeOf(al, "uint32");
      case TypePositiveBigIntegerField: return typeOf(al, "uint64");
      case TypeFloatField: return typeOf(al, "float64");
      case TypeDecimalField: {
        std::string t = typeOf(al, "float64-decimal");
        // The inner call fills the total digits and the outer one the decimals, so their order has
        // to match the template. The numbers come from key, which for a relation is the key it
        // refers to.
        if (t.find("%d") != std::string::npos) t = ddl_text::fillNumber(ddl_text::fillNumber(t, key->digits), key->decimals);
        return t;
      }
      case TypeJSONField:
      case TypeJsonbField:
        if (al.Driver == DRPostgres) return typeOf(al, fieldType == TypeJSONField ? "json" : "jsonb");
        // Outside PostgreSQL, JSON is stored as a character column of the field's own size.
        fieldType = TypeCharField;
        continue;
      case RelForeignKey:
      case RelOneToOne:
        if (key->relModelInfo == nullptr || key->relModelInfo->fields.pk == nullptr) return {};
        key = key->relModelInfo->fields.pk;
        // Kind and size are both taken from the referred key, so that the referring column can
        // hold the same values.
        fieldType = key->fieldType;
        fieldSize = key->size;
        continue;
      default: return {};
    }
  }
  return {};
}

// The result carries its own leading space and can be appended straight to a column's type.
// Relations, text and time kinds get no DEFAULT clause at all, even when the field declares one.
std::string getColumnDefault(const alias& al, const fieldInfo& fi) {
  if (fi.rel || fi.reverse) return {};
  std::string_view tmpl;
  std::string builtIn;
  switch (fi.fieldType) {
    case TypeTextField:
    case TypeTimeField:
    case TypeDateField:
    case TypeDateTimeField: return {};
    case TypeBooleanField:
      tmpl = " DEFAULT %s ";
      builtIn = "FALSE";
      break;
    case TypeFloatField:
    case TypeDecimalField:
      tmpl = " DEFAULT %s ";
      builtIn = "0";
      break;
    case TypeJSONField:
    case TypeJsonbField:
      tmpl = " DEFAULT '%s' ";
      builtIn = "{}";
      break;
    default:
      // IsIntegerField is tested as a bit mask, so one check covers all integer kinds. What
      // remains is quoted and has an empty built-in value, which gives DEFAULT ''.
      if (fi.fieldType & IsIntegerField) {
        tmpl = " DEFAULT %s ";
        builtIn = "0";
      } else {
        tmpl = " DEFAULT '%s' ";
      }
      break;
  }
  std::string value;
  // A declared default comes first, even on a nullable column. A nullable column without one gets
  // no clause, and a NOT NULL column falls back to the built-in value, which also gives existing
  // rows something to hold when the column is added later.
  if (fi.colDefault) {
    value = fi.initial.String();
  } else if (fi.null) {
    return {};
  } else {
    value = builtIn;
  }
  // Registration takes only numbers and boolean words as the defaults of the unquoted kinds.
  if (tmpl.find('\'') != std::string_view::npos) value = ddl_text::literalBody(al, value);
  std::string clause(tmpl);
  // The value goes in after escaping, so the template's own quotes are not doubled, and a %s
  // inside the value is not replaced again.
  clause.replace(clause.find("%s"), 2, value);
  return clause;
}

std::string getColumnAddQuery(const alias& al, const fieldInfo& fi) {
  const std::string Q = al.DbBaser->TableQuote();
  std::string typ = getColumnTyp(al, fi);
  if (!fi.null) typ += " NOT NULL";
  // Type templates may refer to the column by %COL%, and the name is only known here. Table
  // creation does the same replacement on each of its lines.
  typ = absl::StrReplaceAll(typ, {{"%COL%", fi.column}});
  return "ALTER TABLE " + Q + fi.mi->table + Q + " ADD COLUMN " + Q + fi.column + Q + " " + typ + " " +
         getColumnDefault(al, fi);
}

cx_common::Result<std::vector<std::string>> getDbDropSQL(const alias& al) {
  const std::vector<modelInfo*> models = modelCache.all();
  if (models.empty()) return cx_common::Fail(ErrNoModel);
  const std::string Q = al.DbBaser->TableQuote();
  std::vector<std::string> out;
  for (const modelInfo* mi : models) out.push_back("DROP TABLE IF EXISTS " + Q + mi->table + Q);
  return out;
}

cx_common::Result<dbCreateSQL> getDbCreateSQL(const alias& al) {
  const std::vector<modelInfo*> models = modelCache.all();
  if (models.empty()) return cx_common::Fail(ErrNoModel);
  const std::string Q = al.DbBaser->TableQuote();
  const std::string sep = Q + ", " + Q;
  const std::string dashes(50, '-');
  // On these two drivers the dialect's auto entry is the whole column type and replaces the
  // computed one. On the others it is a suffix that follows the type.
  const bool pasteAuto = al.Driver == DRSqlite || al.Driver == DRPostgres;
  dbCreateSQL out;
  for (const modelInfo* mi : models) {
    std::string sql = "-- " + dashes + "\n";
    sql += "--  Table Structure for `" + mi->fullName + "`\n";
    sql += "-- " + dashes + "\n";
    sql += "CREATE TABLE IF NOT EXISTS " + Q + mi->table + Q + " (\n";

    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> indexSets;
    for (const fieldInfo* fi : mi->fields.fieldsDB) {
      std::string line = "    " + Q + fi->column + Q + " ";
      const std::string typ = getColumnTyp(al, *fi);
      // Auto is tested before pk because a key can be both, and the auto entry then has to stand
      // for the key as well. Neither branch adds NOT NULL, a default, UNIQUE or a single-column
      // index.
      if (fi->auto_) {
        line += pasteAuto ? ddl_text::typeOf(al, "auto") : typ + " " + ddl_text::typeOf(al, "auto");
      } else if (fi->pk) {
        line += typ + " " + ddl_text::typeOf(al, "pk");
      } else {
        line += typ;
        if (!fi->null) line += " NOT NULL";
        line += getColumnDefault(al, *fi);
        if (fi->unique) line += " UNIQUE";
        if (fi->index) indexSets.push_back({fi->column});
      }
      lines.push_back(absl::StrReplaceAll(line, {{"%COL%", fi->column}}));
    }

    // The TableUnique hook's sets, and the model's own unique pair: a generated link model has
    // no record type of its own, but its two keys are unique together all the same.
    std::vector<std::vector<std::string>> uniqueSets;
    if (mi->desc != nullptr) uniqueSets = getTableUnique(*mi);
    if (!mi->manual && !mi->uniques.empty()) uniqueSets.push_back(mi->uniques);
    for (const auto& set : uniqueSets) {
      auto cols = ddl_text::columnsOf(*mi, set, "UNIQUE", "TableUnique");
      // One unknown name ends the whole run with an error, and the statements already built for
      // earlier models are dropped with it.
      if (!cols) return cx_common::Fail(cols.error());
      lines.push_back("    UNIQUE (" + Q + absl::StrJoin(*cols, sep) + Q + ")");
    }

    sql += absl::StrJoin(lines, ",\n");
    sql += "\n)";
    if (al.Driver == DRMySQL) {
      std::string engine = getTableEngine(*mi);
      if (engine.empty()) engine = al.Engine;
      sql += " ENGINE=" + engine;
    }
    sql += ";";
    // Models and tables grow together, so an index into one finds its partner in the other.
    out.models.push_back(mi);
    out.tables.push_back(std::move(sql));

    if (mi->desc != nullptr) {
      for (const auto& set : getTableIndex(*mi)) {
        auto cols = ddl_text::columnsOf(*mi, set, "INDEX", "TableIndex");
        if (!cols) return cx_common::Fail(cols.error());
        indexSets.push_back(std::move(*cols));
      }
    }
    for (const auto& cols : indexSets) {
      dbIndex idx;
      idx.Table = mi->table;
      // Table and column names make up the index name, so an index on name and age of user is
      // called user_name_age. Declaring the same column set twice for one table would give two
      // statements with the same name.
      idx.Name = mi->table + "_" + absl::StrJoin(cols, "_");
      idx.SQL = "CREATE INDEX " + Q + idx.Name + Q + " ON " + Q + mi->table + Q + " (" + Q + absl::StrJoin(cols, sep) +
                Q + ");";
      out.indexes[mi->table].push_back(std::move(idx));
    }
  }
  return out;
}

}  // namespace tavesk::components::yelt
