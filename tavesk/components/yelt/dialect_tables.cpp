/*
 * Gives each dialect two constant maps: one from a lookup's name to the SQL comparison that
 * carries it out, one from a field kind to its column type. The values are templates: `?` is the
 * bound argument, `%d` a size or the digits and decimals, `%COL%` the column's name. The dialects
 * share the keys, and a kind or lookup that one of them lacks has no entry there, so a reader has
 * to allow for a miss.
 */
#include "tavesk/components/yelt/dialect_tables.h"

namespace tavesk::components::yelt {

// BINARY makes a match case-sensitive; without it LIKE follows the column's collation. That is the
// whole difference between `contains` and `icontains`.
const std::map<std::string, std::string> mysqlOperators = {
    {"exact", "= ?"},          {"iexact", "LIKE ?"},      {"contains", "LIKE BINARY ?"},
    {"icontains", "LIKE ?"},   {"gt", "> ?"},             {"gte", ">= ?"},
    {"lt", "< ?"},             {"lte", "<= ?"},           {"eq", "= ?"},
    {"ne", "!= ?"},            {"startswith", "LIKE BINARY ?"}, {"endswith", "LIKE BINARY ?"},
    {"istartswith", "LIKE ?"}, {"iendswith", "LIKE ?"},
};

// `auto` holds no type because it follows one, as in `bigint AUTO_INCREMENT NOT NULL PRIMARY KEY`.
const std::map<std::string, std::string> mysqlTypes = {
    {"auto", "AUTO_INCREMENT NOT NULL PRIMARY KEY"},
    {"pk", "NOT NULL PRIMARY KEY"},
    {"bool", "bool"},
    {"string", "varchar(%d)"},
    {"string-text", "longtext"},
    {"time.Time-date", "date"},
    {"time.Time", "datetime"},
    {"int8", "tinyint"},
    {"int16", "smallint"},
    {"int32", "integer"},
    {"int64", "bigint"},
    {"uint8", "tinyint unsigned"},
    {"uint16", "smallint unsigned"},
    {"uint32", "integer unsigned"},
    {"uint64", "bigint unsigned"},
    {"float64", "double precision"},
    {"float64-decimal", "numeric(%d, %d)"},
};

const std::map<std::string, std::string> oracleOperators = {
    {"exact", "= ?"}, {"gt", "> ?"}, {"gte", ">= ?"}, {"lt", "< ?"}, {"lte", "<= ?"},
};

// There is no `auto` entry, and both text kinds take a size.
const std::map<std::string, std::string> oracleTypes = {
    {"pk", "NOT NULL PRIMARY KEY"},
    {"bool", "bool"},
    {"string", "VARCHAR2(%d)"},
    {"string-text", "VARCHAR2(%d)"},
    {"time.Time-date", "DATE"},
    {"time.Time", "TIMESTAMP"},
    {"int8", "INTEGER"},
    {"int16", "INTEGER"},
    {"int32", "INTEGER"},
    {"int64", "INTEGER"},
    {"uint8", "INTEGER"},
    {"uint16", "INTEGER"},
    {"uint32", "INTEGER"},
    {"uint64", "INTEGER"},
    {"float64", "NUMBER"},
    {"float64-decimal", "NUMBER(%d, %d)"},
};

// UPPER covers the argument only, so these lookups ignore case only if the column side is
// upper-cased too.
const std::map<std::string, std::string> postgresOperators = {
    {"exact", "= ?"},
    {"iexact", "= UPPER(?)"},
    {"contains", "LIKE ?"},
    {"icontains", "LIKE UPPER(?)"},
    {"gt", "> ?"},
    {"gte", ">= ?"},
    {"lt", "< ?"},
    {"lte", "<= ?"},
    {"eq", "= ?"},
    {"ne", "!= ?"},
    {"startswith", "LIKE ?"},
    {"endswith", "LIKE ?"},
    {"istartswith", "LIKE UPPER(?)"},
    {"iendswith", "LIKE UPPER(?)"},
};

// Postgres has no unsigned integers, so each takes a signed type with a CHECK. A uint16 reaches
// 65535, beyond smallint's 32767, and so becomes integer.
const std::map<std::string, std::string> postgresTypes = {
    {"auto", "serial NOT NULL PRIMARY KEY"},
    {"pk", "NOT NULL PRIMARY KEY"},
    {"bool", "bool"},
    {"string", "varchar(%d)"},
    {"string-text", "text"},
    {"time.Time-date", "date"},
    {"time.Time", "timestamp with time zone"},
    {"int8", R"(smallint CHECK("%COL%" >= -128 AND "%COL%" <= 127))"},
    {"int16", "smallint"},
    {"int32", "integer"},
    {"int64", "bigint"},
    {"uint8", R"(smallint CHECK("%COL%" >= 0 AND "%COL%" <= 255))"},
    {"uint16", R"(integer CHECK("%COL%" >= 0))"},
    {"uint32", R"(bigint CHECK("%COL%" >= 0))"},
    {"uint64", R"(bigint CHECK("%COL%" >= 0))"},
    {"float64", "double precision"},
    {"float64-decimal", "numeric(%d, %d)"},
    {"json", "json"},
    {"jsonb", "jsonb"},
};

// SQLite's LIKE has no escape character unless the statement names one, hence the ESCAPE clause on
// each pattern.
const std::map<std::string, std::string> sqliteOperators = {
    {"exact", "= ?"},
    {"iexact", R"(LIKE ? ESCAPE '\')"},
    {"contains", R"(LIKE ? ESCAPE '\')"},
    {"icontains", R"(LIKE ? ESCAPE '\')"},
    {"gt", "> ?"},
    {"gte", ">= ?"},
    {"lt", "< ?"},
    {"lte", "<= ?"},
    {"eq", "= ?"},
    {"ne", "!= ?"},
    {"startswith", R"(LIKE ? ESCAPE '\')"},
    {"endswith", R"(LIKE ? ESCAPE '\')"},
    {"istartswith", R"(LIKE ? ESCAPE '\')"},
    {"iendswith", R"(LIKE ? ESCAPE '\')"},
};

// `auto` brings its own type, because SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY.
const std::map<std::string, std::string> sqliteTypes = {
    {"auto", "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
    {"pk", "NOT NULL PRIMARY KEY"},
    {"bool", "bool"},
    {"string", "varchar(%d)"},
    {"string-text", "text"},
    {"time.Time-date", "date"},
    {"time.Time", "datetime"},
    {"int8", "tinyint"},
    {"int16", "smallint"},
    {"int32", "integer"},
    {"int64", "bigint"},
    {"uint8", "tinyint unsigned"},
    {"uint16", "smallint unsigned"},
    {"uint32", "integer unsigned"},
    {"uint64", "bigint unsigned"},
    {"float64", "real"},
    {"float64-decimal", "decimal"},
};

}  // namespace tavesk::components::yelt
