// The five dialects: one class per database, each the generic engine with the operations in
// which its database differs replaced. One object of each is made at package start and held in
// dbBasers (orm.h).
#pragma once

#include "tavesk/components/yelt/db.h"

namespace tavesk::components::yelt {

class dbBaseMysql : public dbBase {};
class dbBaseSqlite : public dbBase {};
class dbBaseOracle : public dbBase {};
class dbBasePostgres : public dbBase {};
class dbBaseTidb : public dbBase {};

}  // namespace tavesk::components::yelt
