// The dialects' data: the operator texts of conditions and the column types of the DDL builder,
// one map of each per database family (MySQL and TiDB share theirs). An operator absent from a
// map gives an empty text; a type key absent gives none.
#pragma once

#include <map>
#include <string>

namespace tavesk::components::yelt {

extern const std::map<std::string, std::string> mysqlOperators;
extern const std::map<std::string, std::string> mysqlTypes;
extern const std::map<std::string, std::string> oracleOperators;
extern const std::map<std::string, std::string> oracleTypes;
extern const std::map<std::string, std::string> postgresOperators;
extern const std::map<std::string, std::string> postgresTypes;
extern const std::map<std::string, std::string> sqliteOperators;
extern const std::map<std::string, std::string> sqliteTypes;

}  // namespace tavesk::components::yelt
